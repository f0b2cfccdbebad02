// Checks of facts about models g34 to g38 (design set D22) that the common
// kinds and the checks of the D22 family do not express: the floors that the
// output scale and the bounds of the inputs put under a model's values.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fact_check.h"
#include "tables.h"

namespace tavrel::facts {

// The lowest normalised value a log-scale model can report: exp(yj) + offset
// tends to the offset, which func signs and normalises by the threshold
// (each step rounded once, as func rounds it).
TAVREL_FACT_CHECK(g34_g38_normalised_floor) {
  double lower[124], upper[124], thresh[68];
  std::int32_t ssss[68];
  get_bbbb(lower, upper, thresh);
  get_ssss(ssss);
  const auto& m = ctx.model();
  if (!m.uselog) throw FactFailed("the model has no log scale: its values have no floor");
  const int k = ctx.model_number();
  const double signed_off = static_cast<double>(ssss[k - 1] * static_cast<long double>(m.offset));
  const double v = static_cast<double>((signed_off - static_cast<long double>(thresh[k - 1])) / std::fabs(thresh[k - 1]));
  expect_value(v, fact.at("value"), fact, "the normalised offset");
}

// For inputs within the spread of the design set every weighted distance sum
// stays at or below the sum over the inputs of theta(k) r(k)^1.9 (r the
// spread of input k), so every correlation factor is at least exp(-that
// sum): the stated bound, and the factors at the all-lower, all-upper and
// midpoint inputs, which may not fall below it.
TAVREL_FACT_CHECK(g34_g38_factor_floor) {
  const auto& s = ctx.set();
  const auto& m = ctx.model();
  long double total = 0;
  for (int k = 1; k <= s.nin; ++k) total += m.theta[k - 1] * std::pow(static_cast<long double>(input_spread(s, k)), 1.9L);
  const double bound = static_cast<double>(std::exp(-total));
  expect_value(bound, fact.at("value"), fact, "the smallest correlation factor within the bounds");
  std::vector<std::vector<double>> inputs(3, std::vector<double>(s.nin));
  for (int k = 1; k <= s.nin; ++k) {
    double lo = s.at(1, k), hi = lo;
    for (int i = 2; i <= s.npts; ++i) lo = std::min(lo, s.at(i, k)), hi = std::max(hi, s.at(i, k));
    inputs[0][k - 1] = lo, inputs[1][k - 1] = hi, inputs[2][k - 1] = (lo + hi) / 2;
  }
  for (const auto& x : inputs)
    for (int i = 1; i <= s.npts; ++i) {
      double sum = 0;
      for (int k = 1; k <= s.nin; ++k) {
        const double d = std::fabs(static_cast<double>(static_cast<long double>(x[k - 1]) - s.at(i, k)));
        sum = static_cast<double>(static_cast<long double>(m.theta[k - 1]) * std::pow(d, m.p) + sum);
      }
      if (std::exp(-sum) < bound * (1 - 1e-12)) throw FactFailed("a correlation factor of point " + std::to_string(i) + " is below the bound");
    }
}

}  // namespace tavrel::facts
