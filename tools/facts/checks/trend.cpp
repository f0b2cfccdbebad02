// Checks of the trend shared by the families of linear-trend models.
#include <algorithm>

#include "fact_check.h"

namespace tavrel::facts {

// The range of the trend over the box of the design ranges: each slope
// takes its input to whichever end of its range lowers or raises the trend.
TAVREL_FACT_CHECK(trend_box) {
  const auto& m = ctx.model();
  long double lo = m.beta[0], hi = m.beta[0];
  for (int k = 1; k <= m.nin; ++k) {
    const long double low = input_lowest(ctx.set(), k);
    const long double a = m.beta[k] * low;
    const long double b = m.beta[k] * (low + input_spread(ctx.set(), k));
    lo += std::min(a, b);
    hi += std::max(a, b);
  }
  expect_value(static_cast<double>(lo), fact.at("min"), fact, "the smallest trend");
  expect_value(static_cast<double>(hi), fact.at("max"), fact, "the largest trend");
}

}  // namespace tavrel::facts
