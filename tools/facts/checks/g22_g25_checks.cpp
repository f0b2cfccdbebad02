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

// The range of yj and of the slot over the box between the bounds that the
// trend's corners and the sums of each sign of the weights give (every
// exp(-sum) lies in (0, 1]): yj from the smallest trend plus the negative
// weights to the largest plus the positive ones. The stated figures are
// bounds rounded outward: each lies outside the table's value by less than
// its "unit" (one unit of its last digit). Sums in extended precision, enough
// for these digits.
TAVREL_FACT_CHECK(g25_yj_box_bounds) {
  const auto& m = ctx.model();
  const std::vector<double> lower = ctx.func_input(0), upper = ctx.func_input(1);
  double lo = m.beta[0], hi = m.beta[0];
  for (int k = 1; k <= m.nin; ++k) {
    const bool up = m.beta[k] > 0;
    lo = static_cast<double>(static_cast<long double>(m.beta[k]) * (up ? lower : upper)[k - 1] + lo);
    hi = static_cast<double>(static_cast<long double>(m.beta[k]) * (up ? upper : lower)[k - 1] + hi);
  }
  long double neg = 0, pos = 0;
  for (double w : m.pcoef) (w < 0 ? neg : pos) += w;
  const long double yj_min = lo + neg, yj_max = hi + pos;
  auto bound = [&](long double v, const char* key, const char* unit, bool is_min) {
    const long double b = number(fact.at(key)), u = number(fact.at(unit));
    if (is_min ? !(b <= v && v < b + u) : !(b - u < v && v <= b))
      throw FactFailed(std::string(key) + ": the table gives " + std::to_string(static_cast<double>(v)) + ", not within " +
                       fact.at(unit).get<std::string>() + (is_min ? " above " : " below ") + fact.at(key).get<std::string>());
  };
  bound(yj_min, "yj_min", "yj_unit", true);
  bound(yj_max, "yj_max", "yj_unit", false);
  bound(std::exp(yj_min) + m.offset, "slot_min", "slot_min_unit", true);
  bound(std::exp(yj_max) + m.offset, "slot_max", "slot_max_unit", false);
}

}  // namespace tavrel::facts
