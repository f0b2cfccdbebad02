// Checks of facts about models g19, g20 and g21 that the common kinds do not
// express: counts of one weight value, scaled weights against the spread or
// the bounds of an input, sums of magnitudes, weighted column sums.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "fact_check.h"
#include "tables.h"

namespace tavrel::facts {
namespace {

long double scaled(double theta, double range) { return theta * std::pow(static_cast<long double>(range), 1.9L); }

std::string str(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

}  // namespace

// How many entries of a table hold exactly one value.
TAVREL_FACT_CHECK(g19_21_count_equal) {
  const auto& v = model_table(ctx.model(), fact.at("table").get<std::string>());
  const double want = number(fact.at("value"));
  const int n = static_cast<int>(std::count(v.begin(), v.end(), want));
  if (n != fact.at("count").get<int>()) throw FactFailed(std::to_string(n) + " entries hold the value");
}

// Inputs whose scaled weight theta(k) * r(k)^1.9 (r the spread over the set)
// lies within lo..hi: exactly `count` of them.
TAVREL_FACT_CHECK(g19_21_scaled_theta_above_floor) {
  const long double lo = number(fact.at("lo")), hi = number(fact.at("hi"));
  int n = 0;
  for (int k = 1; k <= ctx.set().nin; ++k) {
    long double v = scaled(ctx.model().theta[k - 1], input_spread(ctx.set(), k));
    n += v >= lo && v <= hi;
  }
  if (n != fact.at("count").get<int>()) throw FactFailed(std::to_string(n) + " inputs in the range");
}

// The largest scaled weight against the spread, and its input.
TAVREL_FACT_CHECK(g19_21_scaled_theta_max) {
  int best = 1;
  long double best_v = -1;
  for (int k = 1; k <= ctx.set().nin; ++k) {
    long double v = scaled(ctx.model().theta[k - 1], input_spread(ctx.set(), k));
    if (v > best_v) best_v = v, best = k;
  }
  if (best != fact.at("at").get<int>()) throw FactFailed("the largest is at input " + std::to_string(best));
  expect_value(static_cast<double>(best_v), fact.at("value"), fact, "the largest scaled weight");
}

// Weights of the inputs not listed in `except`, scaled by the width of the
// variable's bounds: within lo..hi, with their smallest and largest weight.
TAVREL_FACT_CHECK(g19_21_scaled_theta_by_bounds) {
  double lower[124], upper[124], thresh[68];
  get_bbbb(lower, upper, thresh);
  std::set<int> except;
  for (const auto& k : fact.at("except")) except.insert(k.get<int>());
  const long double lo = number(fact.at("lo")), hi = number(fact.at("hi"));
  const auto& theta = ctx.model().theta;
  int min_at = 0, max_at = 0;
  for (int k = 1; k <= ctx.set().nin; ++k) {
    if (except.count(k)) continue;
    long double v = scaled(theta[k - 1], upper[k - 1] - lower[k - 1]);
    if (v < lo || v > hi) throw FactFailed("input " + std::to_string(k) + " scales to " + str(double(v)));
    if (min_at == 0 || theta[k - 1] < theta[min_at - 1]) min_at = k;
    if (max_at == 0 || theta[k - 1] > theta[max_at - 1]) max_at = k;
  }
  if (min_at == 0) throw FactFailed("no input left");
  expect_value(theta[min_at - 1], fact.at("min"), fact, "the smallest weight");
  expect_value(theta[max_at - 1], fact.at("max"), fact, "the largest weight");
  if (fact.contains("min_at") && min_at != fact.at("min_at").get<int>())
    throw FactFailed("the smallest weight is at input " + std::to_string(min_at));
}

// The sum of the magnitudes of a table, to the digits stated.
TAVREL_FACT_CHECK(g19_21_abs_sum) {
  const auto& v = model_table(ctx.model(), fact.at("table").get<std::string>());
  long double total = 0;
  for (double x : v) total += std::fabs(x);
  expect_value(static_cast<double>(total), fact.at("value"), fact, "the sum of magnitudes");
}

// Every entry of the listed tables (and sigmasqr) is the double nearest a
// decimal of at most `digits` significant digits.
TAVREL_FACT_CHECK(g19_21_table_digits) {
  const int digits = fact.at("digits").get<int>();
  auto check = [&](double v, const std::string& where) {
    char b[40];
    std::snprintf(b, sizeof b, "%.*g", digits, v);
    if (std::strtod(b, nullptr) != v) throw FactFailed(where + " = " + str(v) + " needs more digits");
  };
  for (const auto& name : fact.at("tables")) {
    const auto& v = model_table(ctx.model(), name.get<std::string>());
    for (std::size_t i = 0; i < v.size(); ++i) check(v[i], name.get<std::string>() + "(" + std::to_string(i + 1) + ")");
  }
  if (fact.value("sigmasqr", false)) check(ctx.model().sigmasqr, "sigmasqr");
}

// The prediction at a design point with one input replaced by `x`.
TAVREL_FACT_CHECK(g19_21_predict_point_with_input) {
  const auto& s = ctx.set();
  const int point = fact.at("point").get<int>();
  std::vector<double> x(s.nin);
  for (int k = 1; k <= s.nin; ++k) x[k - 1] = s.at(point, k);
  x[fact.at("input").get<int>() - 1] = number(fact.at("x"));
  expect_value(ctx.predict(x.data()), fact.at("value"), fact, "the prediction");
}

// The weighted column sums |sum_i pcoef(i) * s(i,k)|: none is zero, and the
// smallest and largest sit at the stated inputs with the stated sizes.
TAVREL_FACT_CHECK(g19_21_weighted_column_sums) {
  const auto& s = ctx.set();
  const auto& w = ctx.model().pcoef;
  int min_at = 0, max_at = 0;
  std::vector<double> sums(s.nin + 1);
  for (int k = 1; k <= s.nin; ++k) {
    long double t = 0;
    for (int i = 1; i <= s.npts; ++i) t += static_cast<long double>(w[i - 1]) * s.at(i, k);
    sums[k] = static_cast<double>(std::fabs(t));
    if (sums[k] == 0) throw FactFailed("input " + std::to_string(k) + " has a zero weighted sum");
    if (min_at == 0 || sums[k] < sums[min_at]) min_at = k;
    if (max_at == 0 || sums[k] > sums[max_at]) max_at = k;
  }
  if (min_at != fact.at("min_at").get<int>()) throw FactFailed("the smallest is at input " + std::to_string(min_at));
  if (max_at != fact.at("max_at").get<int>()) throw FactFailed("the largest is at input " + std::to_string(max_at));
  expect_value(sums[min_at], fact.at("min"), fact, "the smallest weighted sum");
  expect_value(sums[max_at], fact.at("max"), fact, "the largest weighted sum");
}

}  // namespace tavrel::facts
