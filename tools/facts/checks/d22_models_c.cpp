// Custom fact checks of models g45 to g55 over design set D22: properties of
// their weights, trends and correlation sums that the kinds of the fact
// format do not express. Each check reads its parameters from the fact and
// throws FactFailed when the fact does not hold.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fact_check.h"

namespace tavrel::facts {
namespace {

std::string str(double v) { return format_double(v); }

const std::vector<double>& table_of(const ModelData& m, const std::string& name) {
  if (name == "theta") return m.theta;
  if (name == "beta") return m.beta;
  if (name == "pcoef") return m.pcoef;
  throw FactFailed("no table " + name);
}

// theta(k) w_k^1.9 in extended precision.
long double scaled(const CheckContext& c, int k) {
  return c.model().theta[k - 1] * std::pow(static_cast<long double>(input_spread(c.set(), k)), 1.9L);
}

double round_digits(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*e", digits - 1, v);
  double d;
  parse_double(buf, d);
  return d;
}

// The trend at x with the engine's arithmetic.
double trend_at(const ModelData& m, const std::vector<double>& x) {
  double yj = m.beta[0];
  for (int k = 1; k <= m.nin; ++k) yj = static_cast<double>(static_cast<long double>(m.beta[k]) * x[k - 1] + yj);
  return yj;
}

}  // namespace

// How many entries of a table hold exactly one value.
TAVREL_FACT_CHECK(g45_55_count_equal) {
  const auto& v = table_of(ctx.model(), fact.at("table").get<std::string>());
  const double want = number(fact.at("value"));
  const auto n = std::count(v.begin(), v.end(), want);
  if (n != fact.at("count").get<int>()) throw FactFailed(std::to_string(n) + " entries hold " + str(want));
}

// theta(k) is a / w_k^1.9 rounded to 15 significant digits at the named
// inputs (w_k the spread of input k over the set).
TAVREL_FACT_CHECK(g45_55_theta_rule) {
  const double a = number(fact.at("a"));
  const auto& m = ctx.model();
  for (int k : inputs_of(fact, m.nin)) {
    const double rule = round_digits(a / std::pow(input_spread(ctx.set(), k), 1.9), 15);
    if (m.theta[k - 1] != rule)
      throw FactFailed("theta(" + std::to_string(k) + ") = " + str(m.theta[k - 1]) + ", the rule gives " + str(rule));
  }
}

// The scaled weight theta(k) w_k^1.9 of each named input: within lo..hi (to
// the relative tolerance `rel`), or the stated `value` (tolerance fields).
TAVREL_FACT_CHECK(g45_55_scaled) {
  const auto& m = ctx.model();
  const long double rel = fact.contains("rel") ? number(fact.at("rel")) : 0;
  for (int k : inputs_of(fact, m.nin)) {
    const long double v = scaled(ctx, k);
    if (fact.contains("lo")) {
      const long double lo = number(fact.at("lo")), hi = number(fact.at("hi"));
      const bool strict = fact.value("strict", false);
      const bool ok = strict ? (v > lo * (1 + rel) && v < hi * (1 - rel)) : (v >= lo * (1 - rel) && v <= hi * (1 + rel));
      if (!ok) throw FactFailed("input " + std::to_string(k) + ": scaled weight " + str(static_cast<double>(v)));
    }
    if (fact.contains("value")) expect_value(static_cast<double>(v), fact.at("value"), fact, "scaled weight of input " + std::to_string(k));
  }
}

// The sum over the inputs of theta(k) w_k^1.9: the most any correlation sum
// can reach inside the box of the design ranges; with `min_factor`, exp of
// minus that sum is above the stated bound.
TAVREL_FACT_CHECK(g45_55_scaled_sum) {
  long double t = 0;
  for (int k = 1; k <= ctx.model().nin; ++k) t += scaled(ctx, k);
  if (fact.contains("value")) expect_value(static_cast<double>(t), fact.at("value"), fact, "the sum of the scaled weights");
  if (fact.contains("below") && !(t < number(fact.at("below"))))
    throw FactFailed("the scaled weights add up to " + str(static_cast<double>(t)));
  if (fact.contains("min_term")) {
    // The smallest correlation term inside the box: the weight of least
    // magnitude times the smallest factor exp(-sum).
    double least = std::fabs(ctx.model().pcoef[0]);
    for (double v : ctx.model().pcoef) least = std::min(least, std::fabs(v));
    if (!(least * std::exp(-t) > number(fact.at("min_term"))))
      throw FactFailed("a correlation term can fall to " + str(static_cast<double>(least * std::exp(-t))));
  }
  if (fact.contains("min_factor") && !(std::exp(-t) > number(fact.at("min_factor"))))
    throw FactFailed("exp(-" + str(static_cast<double>(t)) + ") is not above " + fact.at("min_factor").get<std::string>());
}

// The sum of the magnitudes of a table.
TAVREL_FACT_CHECK(g45_55_abs_sum) {
  const auto& v = table_of(ctx.model(), fact.at("table").get<std::string>());
  std::vector<double> a;
  for (double x : v) a.push_back(std::fabs(x));
  expect_value(exact_sum(a), fact.at("value"), fact, "the sum of magnitudes");
}

// The sums of the positive and of the negative entries.
TAVREL_FACT_CHECK(g45_55_sign_sums) {
  const auto& v = table_of(ctx.model(), fact.at("table").get<std::string>());
  std::vector<double> pos, neg;
  for (double x : v) (x > 0 ? pos : neg).push_back(x);
  expect_value(exact_sum(pos), fact.at("positive"), fact, "the sum of the positive entries");
  expect_value(exact_sum(neg), fact.at("negative"), fact, "the sum of the negative entries");
}

// The trend with every input at its lower end ("at": "lower") or its upper
// end ("at": "upper") of the design range.
TAVREL_FACT_CHECK(g45_55_trend_at) {
  const auto& s = ctx.set();
  const bool upper = fact.at("at").get<std::string>() == "upper";
  std::vector<double> x(s.nin);
  for (int k = 1; k <= s.nin; ++k) x[k - 1] = upper ? input_lowest(s, k) + input_spread(s, k) : input_lowest(s, k);
  expect_value(trend_at(ctx.model(), x), fact.at("value"), fact, "the trend");
}

// Share of the trend's variation over the box, sum over the named inputs of
// |beta(k+1)| w_k against the sum over all inputs.
TAVREL_FACT_CHECK(g45_55_trend_share) {
  const auto& m = ctx.model();
  long double all = 0, part = 0;
  for (int k = 1; k <= m.nin; ++k) all += std::fabs(m.beta[k]) * static_cast<long double>(input_spread(ctx.set(), k));
  for (int k : inputs_of(fact, m.nin)) part += std::fabs(m.beta[k]) * static_cast<long double>(input_spread(ctx.set(), k));
  expect_value(static_cast<double>(part / all), fact.at("value"), fact, "the share of the trend's variation");
}

// The sums over the points of |pcoef(i) s(i,k)|, one per input k, run from
// min to max: the smallest and the largest of them, to the stated digits.
TAVREL_FACT_CHECK(g45_55_orth_abs_range) {
  const auto& m = ctx.model();
  const auto& s = ctx.set();
  double lo = INFINITY, hi = -INFINITY;
  for (int k = 1; k <= s.nin; ++k) {
    std::vector<double> a;
    for (int i = 1; i <= s.npts; ++i) a.push_back(std::fabs(static_cast<long double>(m.pcoef[i - 1]) * s.at(i, k)));
    const double t = exact_sum(a);
    lo = std::min(lo, t);
    hi = std::max(hi, t);
  }
  const Json tol{{"digits", fact.at("digits")}};
  expect_value(lo, fact.at("min"), tol, "the smallest sum of magnitudes");
  expect_value(hi, fact.at("max"), tol, "the largest sum of magnitudes");
}

// The weighted column sums sum_i pcoef(i) s(i,k): the largest magnitude and
// its input.
TAVREL_FACT_CHECK(g45_55_column_sum_max) {
  const auto& m = ctx.model();
  const auto& s = ctx.set();
  double best = -1;
  int arg = 0;
  for (int k = 1; k <= s.nin; ++k) {
    std::vector<double> a;
    for (int i = 1; i <= s.npts; ++i) a.push_back(static_cast<double>(static_cast<long double>(m.pcoef[i - 1]) * s.at(i, k)));
    const double t = std::fabs(exact_sum(a));
    if (t > best) best = t, arg = k;
  }
  expect_value(best, fact.at("value"), fact, "the largest weighted column sum");
  if (fact.contains("argmax") && arg != fact.at("argmax").get<int>())
    throw FactFailed("the largest weighted column sum is at input " + std::to_string(arg));
}

// The model called directly on a vector that may hold infinities or NaNs
// ("inf", "-inf", "nan"): the result is the stated non-finite value, or the
// stated decimal within the fact's tolerance.
TAVREL_FACT_CHECK(g45_55_nonfinite_at) {
  auto nonfinite = [](const std::string& t, double& v) {
    if (t == "inf") v = std::numeric_limits<double>::infinity();
    else if (t == "-inf") v = -std::numeric_limits<double>::infinity();
    else if (t == "nan") v = std::numeric_limits<double>::quiet_NaN();
    else return false;
    return true;
  };
  std::vector<double> x;
  for (const auto& e : fact.at("x")) {
    double v;
    if (!nonfinite(e.get<std::string>(), v)) v = number(e);
    x.push_back(v);
  }
  if (static_cast<int>(x.size()) != ctx.model().nin) throw FactFailed("x has " + std::to_string(x.size()) + " values");
  const double y = ctx.predict(x.data());
  const std::string want = fact.at("value").get<std::string>();
  double w;
  if (nonfinite(want, w)) {
    const bool ok = std::isnan(w) ? std::isnan(y) : y == w;
    if (!ok) throw FactFailed("the prediction is " + str(y) + ", not " + want);
    return;
  }
  expect_value(y, fact.at("value"), fact, "the prediction");
}

// How many inputs have the scaled weight theta(k) w_k^1.9 equal to `value`
// within the relative tolerance `rel`.
TAVREL_FACT_CHECK(g45_55_scaled_count) {
  const long double v = number(fact.at("value")), rel = number(fact.at("rel"));
  int n = 0;
  for (int k = 1; k <= ctx.model().nin; ++k) n += std::fabs(scaled(ctx, k) - v) <= rel * v;
  if (n != fact.at("count").get<int>()) throw FactFailed(std::to_string(n) + " inputs have the scaled weight");
}

// The inputs of the largest scaled weights, in decreasing order.
TAVREL_FACT_CHECK(g45_55_scaled_top) {
  std::vector<int> ks;
  for (int k = 1; k <= ctx.model().nin; ++k) ks.push_back(k);
  std::stable_sort(ks.begin(), ks.end(), [&](int a, int b) { return scaled(ctx, a) > scaled(ctx, b); });
  const auto& at = fact.at("at");
  for (std::size_t n = 0; n < at.size(); ++n)
    if (ks[n] != at[n].get<int>())
      throw FactFailed("place " + std::to_string(n + 1) + " of the scaled weights is input " + std::to_string(ks[n]));
}

// Bounds of yj for finite inputs: beta(1) plus the sum of the negative and
// of the positive weights (constant-trend models, every exp(-sum) in 0..1).
TAVREL_FACT_CHECK(g45_55_yj_bounds) {
  const auto& m = ctx.model();
  std::vector<double> pos, neg;
  for (double x : m.pcoef) (x > 0 ? pos : neg).push_back(x);
  expect_value(m.beta[0] + exact_sum(neg), fact.at("low"), fact, "the lower bound of yj");
  expect_value(m.beta[0] + exact_sum(pos), fact.at("high"), fact, "the upper bound of yj");
}

// Points a..b of this set are points a..b of the set `other`, in the same
// order, bit for bit in every input.
TAVREL_FACT_CHECK(g45_55_same_points) {
  const auto& s = ctx.set();
  const auto& o = ctx.set_named(fact.at("other").get<std::string>());
  if (o.nin != s.nin) throw FactFailed("the sets have different numbers of inputs");
  for (int i : over_of(fact, s.npts))
    for (int k = 1; k <= s.nin; ++k)
      if (std::memcmp(&s.s[static_cast<std::size_t>(k - 1) * s.npts + (i - 1)],
                      &o.s[static_cast<std::size_t>(k - 1) * o.npts + (i - 1)], sizeof(double)) != 0)
        throw FactFailed("point " + std::to_string(i) + " differs from the other set's in input " + std::to_string(k));
}

// The model at design point `point` with input `input` replaced by `x`: the
// stated decimal, or "exp_beta1_offset" for exp(beta(1)) + offset rounded
// once (the engine's output rule), bit for bit.
TAVREL_FACT_CHECK(g45_55_point_with_input) {
  const auto& s = ctx.set();
  const auto& m = ctx.model();
  const int point = fact.at("point").get<int>(), input = fact.at("input").get<int>();
  std::vector<double> x(s.nin);
  for (int k = 1; k <= s.nin; ++k) x[k - 1] = s.at(point, k);
  x[input - 1] = number(fact.at("x"));
  const double y = ctx.predict(x.data());
  if (fact.at("value") == "exp_beta1_offset") {
    const double want = static_cast<double>(static_cast<long double>(std::exp(m.beta[0])) + m.offset);
    if (y != want) throw FactFailed("the prediction is " + str(y) + ", not exp(beta(1)) + offset = " + str(want));
    return;
  }
  expect_value(y, fact.at("value"), fact, "the prediction");
}

// How many values of the set (over the named inputs) are not the double
// nearest a multiple of `step` thousandths, the values being three-decimal
// decimals; with `per_point`, the least and most such values in one of the
// named points, and no other point holding any.
TAVREL_FACT_CHECK(g45_55_offgrid_count) {
  const auto& s = ctx.set();
  const long long step = fact.at("thousandths").get<long long>();
  auto on_grid = [&](double v) {
    const long long k = std::llround(v * 1000.0);
    double d;
    parse_double(std::to_string(k) + "e-3", d);
    return d == v && k % step == 0;
  };
  long long n = 0;
  std::vector<int> per(s.npts + 1, 0);
  for (int k : inputs_of(fact, s.nin))
    for (int i = 1; i <= s.npts; ++i)
      if (!on_grid(s.at(i, k))) ++n, ++per[i];
  if (n != fact.at("count").get<long long>()) throw FactFailed(std::to_string(n) + " values off the grid");
  if (fact.contains("points")) {
    std::vector<int> pts;
    for (const auto& p : fact.at("points")) pts.push_back(p.get<int>());
    int lo = 1 << 30, hi = 0;
    for (int i = 1; i <= s.npts; ++i) {
      const bool named = std::find(pts.begin(), pts.end(), i) != pts.end();
      if (!named && per[i]) throw FactFailed("point " + std::to_string(i) + " holds values off the grid");
      if (named) lo = std::min(lo, per[i]), hi = std::max(hi, per[i]);
    }
    if (fact.contains("min") && (lo != fact.at("min").get<int>() || hi != fact.at("max").get<int>()))
      throw FactFailed("the named points hold " + std::to_string(lo) + " to " + std::to_string(hi) + " values off the grid");
  }
}

// The exact sum of the weights is at most `rel` of the sum of their
// magnitudes.
TAVREL_FACT_CHECK(g45_55_sum_rel) {
  const auto& v = table_of(ctx.model(), fact.at("table").get<std::string>());
  std::vector<double> a;
  for (double x : v) a.push_back(std::fabs(x));
  const double sum = exact_sum(v), mag = exact_sum(a);
  if (!(std::fabs(sum) <= number(fact.at("rel")) * mag))
    throw FactFailed("the sum " + str(sum) + " against magnitudes " + str(mag));
}

// Every design point has a neighbour whose correlation factor with it,
// exp(-sum_k theta(k) |s(i,k) - s(j,k)|^p), is at least `min`.
TAVREL_FACT_CHECK(g45_55_nearest_factor) {
  const auto& s = ctx.set();
  const auto& m = ctx.model();
  const double want = number(fact.at("min"));
  for (int i = 1; i <= s.npts; ++i) {
    double best = 0;
    for (int j = 1; j <= s.npts; ++j) {
      if (j == i) continue;
      double sum = 0;
      for (int k = 1; k <= s.nin; ++k) {
        const double d = std::fabs(s.at(i, k) - s.at(j, k));
        sum = static_cast<double>(static_cast<long double>(m.theta[k - 1]) * std::pow(d, m.p) + sum);
      }
      best = std::max(best, std::exp(-sum));
      if (best >= want) break;
    }
    if (best < want) throw FactFailed("point " + std::to_string(i) + ": its nearest neighbour has the factor " + str(best));
  }
}

// Entry `at` is more than `min` times the magnitude of every other entry
// over the named range.
TAVREL_FACT_CHECK(g45_55_ratio) {
  const auto& v = table_of(ctx.model(), fact.at("table").get<std::string>());
  const int at = fact.at("at").get<int>();
  const double big = std::fabs(v[at - 1]), factor = number(fact.at("min"));
  for (int i : over_of(fact, static_cast<int>(v.size())))
    if (i != at && !(big > factor * std::fabs(v[i - 1])))
      throw FactFailed("entry " + std::to_string(i) + " = " + str(v[i - 1]) + " is within the factor");
}

// Every value of a table but the listed ones occurs exactly once.
TAVREL_FACT_CHECK(g45_55_values_once) {
  const auto& v = table_of(ctx.model(), fact.at("table").get<std::string>());
  const auto skip = numbers(fact.at("except_values"));
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (std::find(skip.begin(), skip.end(), v[i]) != skip.end()) continue;
    if (std::count(v.begin(), v.end(), v[i]) != 1)
      throw FactFailed("the value " + str(v[i]) + " of entry " + std::to_string(i + 1) + " occurs more than once");
  }
}

}  // namespace tavrel::facts
