// Custom checks of the models g54, g62, g64 and g68 that no shared check
// expresses.
#include <cmath>
#include <string>

#include "fact_check.h"
#include "table_files.h"

namespace tavrel::facts {
namespace {

// The output of a logarithmic model for a given exp(yj): exp(yj) + offset
// formed in extended precision and rounded once, as the prediction forms it.
double log_output(double e, double offset) { return static_cast<double>(static_cast<long double>(e) + offset); }

// The largest x in [lo, hi] at which `keeps` holds, for a `keeps` that holds
// up to some point and not after it (bisection over the doubles).
template <class Keeps>
double last_kept(double lo, double hi, Keeps keeps) {
  for (;;) {
    const double mid = lo + (hi - lo) / 2;
    if (mid == lo || mid == hi) return lo;
    (keeps(mid) ? lo : hi) = mid;
  }
}

}  // namespace

// The floor of a logarithmic model: every exp(yj) below `exp_below` gives
// exactly offset, and the first exp(yj) that does not lies within `rel` of
// it (a bound of the rounding, not a loose one; the sum rounded first to
// extended precision can turn a value just above it into the tie that
// rounds back to offset); the largest yj that gives offset, to `yj_digits`.
TAVREL_FACT_CHECK(log_offset_floor) {
  const auto& m = ctx.model();
  if (m.uselog != 1) throw FactFailed("the model does not predict on the logarithmic scale");
  const double off = m.offset;
  const double below = number(fact.at("exp_below"));
  if (log_output(std::nextafter(below, 0.0), off) != off)
    throw FactFailed("exp(yj) just below " + fact.at("exp_below").get<std::string>() + " does not give offset");
  const double e_last = last_kept(0.0, 1.0, [&](double e) { return log_output(e, off) == off; });
  const double e_first = std::nextafter(e_last, 1.0);
  if (e_first > below * (1 + number(fact.at("rel"))))
    throw FactFailed("exp(yj) gives offset up to " + format_double(e_last));
  const double y_last = last_kept(-800.0, 0.0, [&](double y) { return log_output(std::exp(y), off) == off; });
  expect_value(y_last, fact.at("yj"), Json{{"digits", fact.at("yj_digits")}}, "the largest yj that gives offset");
}

}  // namespace tavrel::facts
