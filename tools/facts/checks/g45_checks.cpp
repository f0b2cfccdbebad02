// Checks of model g45 that no fact kind expresses.
#include <cmath>

#include "fact_check.h"

namespace tavrel::facts {
namespace {

// On a logarithmic scale the output exp(yj) + offset (the sum formed in
// extended precision, rounded once) is finite at yj = "finite_at" and +inf at
// yj = "inf_at": exp overflows between the two.
TAVREL_FACT_CHECK(log_output_overflow) {
  const long double off = ctx.model().offset;
  auto out = [&](const char* key) { return static_cast<double>(static_cast<long double>(std::exp(number(fact.at(key)))) + off); };
  if (!std::isfinite(out("finite_at"))) throw FactFailed("the output is not finite at yj = " + fact.at("finite_at").get<std::string>());
  if (out("inf_at") != INFINITY) throw FactFailed("the output is not +inf at yj = " + fact.at("inf_at").get<std::string>());
}

}  // namespace
}  // namespace tavrel::facts
