// Checks of facts about g22 and g25 (design set D22) that the common kinds
// and the D22 checks do not express.
#include <cmath>
#include <string>
#include <vector>

#include "fact_check.h"

namespace tavrel::facts {

// Far out, every correlation term is still non-zero but too small to move
// beta(1): at the input that func builds from a design of all "design", each
// pcoef(i) exp(-sum_i), formed as the prediction forms it, is below half a
// unit in the last place of beta(1) in magnitude.
TAVREL_FACT_CHECK(g22_terms_below_half_ulp) {
  const auto& m = ctx.model();
  const auto& s = ctx.set();
  const std::vector<double> x = ctx.func_input(number(fact.at("design")));
  const double half_ulp = (std::nextafter(m.beta[0], INFINITY) - m.beta[0]) / 2;
  for (int i = 1; i <= m.nused; ++i) {
    double sum = 0;
    for (int k = 1; k <= m.nin; ++k) {
      const double d = static_cast<double>(std::fabs(static_cast<long double>(x[k - 1]) - s.at(i, k)));
      sum = static_cast<double>(static_cast<long double>(m.theta[k - 1]) * std::pow(d, m.p) + sum);
    }
    const double term = static_cast<double>(static_cast<long double>(std::exp(-sum)) * m.pcoef[i - 1]);
    if (!(std::fabs(term) < half_ulp))
      throw FactFailed("the term of point " + std::to_string(i) + " is " + std::to_string(term) + ", not below half an ulp of beta(1)");
  }
}

// The edge of overflow of the output step exp(yj) + offset (formed in
// extended precision, rounded once): finite at "yj", +infinity at "next".
TAVREL_FACT_CHECK(g25_log_output_edge) {
  const double off = ctx.model().offset;
  auto out = [&](const char* key) { return static_cast<double>(static_cast<long double>(std::exp(number(fact.at(key)))) + off); };
  if (!std::isfinite(out("yj"))) throw FactFailed("the output at yj is not finite");
  if (out("next") != INFINITY) throw FactFailed("the output at the next yj is not +infinity");
}

}  // namespace tavrel::facts
