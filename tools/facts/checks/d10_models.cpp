// Custom fact checks of the models over design set D10 (g10 to g18): the
// properties of their weights, trends and predictions that the kinds of the
// fact format do not express. Each check reads its parameters from the fact
// and throws FactFailed when the fact does not hold.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fact_check.h"

namespace tavrel::facts {
namespace {

std::string str(double v) { return format_double(v); }

// `actual` against a stated decimal, with the fact's tolerance fields, or at
// the digits of the decimal itself when the fact says "digits_of_text".
void expect_about(double actual, const Json& stated_json, const Json& fact, const std::string& what) {
  const std::string stated = stated_json.get<std::string>();
  Json f = fact;
  if (fact.value("digits_of_text", false)) f["digits"] = significant_digits(stated);
  std::string how;
  if (!within(actual, stated, f, how)) throw FactFailed(what + " is " + str(actual) + ", not " + stated + " (" + how + ")");
}

const std::vector<double>& table_of(const ModelData& m, const std::string& name) {
  if (name == "theta") return m.theta;
  if (name == "beta") return m.beta;
  if (name == "pcoef") return m.pcoef;
  throw FactFailed("no table " + name);
}

std::vector<int> int_list(const Json& f, const char* key) {
  std::vector<int> v;
  if (f.contains(key))
    for (const auto& x : f.at(key)) v.push_back(x.get<int>());
  return v;
}

std::string list(const std::vector<int>& v) {
  std::string s;
  for (std::size_t i = 0; i < v.size() && i < 30; ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s;
}

// theta(k) w_k^1.9, the normalised weight, in extended precision.
long double scaled(const CheckContext& c, int k) {
  return c.model().theta[k - 1] * std::pow(static_cast<long double>(input_spread(c.set(), k)), 1.9L);
}

// The double nearest `v` rounded to `digits` significant digits.
double round_digits(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*e", digits - 1, v);
  double d;
  parse_double(buf, d);
  return d;
}

// Entries a fact names by "over" (default all), from 1.
std::vector<int> entries(const Json& f, int n) { return over_of(f, n); }

// The most any one design point's correlation sum can reach while the input
// stays in the box of the design ranges: each input at the farther bound.
long double box_sum_max(const CheckContext& c) {
  const auto& s = c.set();
  long double best = 0;
  for (int i = 1; i <= s.npts; ++i) {
    long double sum = 0;
    for (int k = 1; k <= s.nin; ++k) {
      const double lo = input_lowest(s, k), w = input_spread(s, k);
      const long double rel = (s.at(i, k) - lo) / w;
      sum += scaled(c, k) * std::pow(std::max(rel, 1 - rel), 1.9L);
    }
    best = std::max(best, sum);
  }
  return best;
}

// Correlation sums of every design point at x, with the engine's arithmetic.
std::vector<double> point_sums(const CheckContext& c, const std::vector<double>& x) {
  const auto& s = c.set();
  const auto& m = c.model();
  std::vector<double> sums(s.npts);
  for (int i = 1; i <= s.npts; ++i) {
    double sum = 0;
    for (int k = 1; k <= s.nin; ++k) {
      const double d = static_cast<double>(std::fabs(static_cast<long double>(x[k - 1]) - s.at(i, k)));
      const double dxp = std::pow(d, m.p);
      sum = static_cast<double>(static_cast<long double>(m.theta[k - 1]) * dxp + sum);
    }
    sums[i - 1] = sum;
  }
  return sums;
}

double trend_at(const ModelData& m, const std::vector<double>& x) {
  double yj = m.beta[0];
  for (int k = 1; k <= m.nin; ++k) yj = static_cast<double>(static_cast<long double>(m.beta[k]) * x[k - 1] + yj);
  return yj;
}

// The input vector lower + t w of the set's ranges, each element rounded once.
std::vector<double> along(const CheckContext& c, long double t) {
  std::vector<double> x(c.set().nin);
  for (int k = 1; k <= c.set().nin; ++k)
    x[k - 1] = static_cast<double>(input_lowest(c.set(), k) + t * static_cast<long double>(input_spread(c.set(), k)));
  return x;
}

std::vector<double> vector_arg(const Json& f, int nin) {
  if (f.contains("x")) return numbers(f.at("x"));
  return std::vector<double>(nin, number(f.value("uniform", Json("1000"))));
}

}  // namespace

// theta(k) is a / w_k^1.9 (double arithmetic, pow) rounded to 15 significant
// digits at the named inputs; with "floor_all" no input lies below its rule
// value; with "exclusive" the rule reproduces none of the listed inputs; with
// "unrounded_equal" the unrounded quotient equals the entry that often.
TAVREL_FACT_CHECK(d10m_theta_rule) {
  const double a = number(fact.at("a"));
  const auto& m = ctx.model();
  auto rule = [&](int k) { return round_digits(a / std::pow(input_spread(ctx.set(), k), 1.9), 15); };
  std::vector<int> bad;
  int unrounded = 0;
  for (int k : inputs_of(fact, m.nin)) {
    if (m.theta[k - 1] != rule(k)) bad.push_back(k);
    unrounded += a / std::pow(input_spread(ctx.set(), k), 1.9) == m.theta[k - 1];
  }
  if (!bad.empty()) throw FactFailed("theta is not the rule value at inputs " + list(bad));
  if (fact.value("floor_all", false))
    for (int k = 1; k <= m.nin; ++k)
      if (m.theta[k - 1] < rule(k)) bad.push_back(k);
  if (!bad.empty()) throw FactFailed("theta is below the rule value at inputs " + list(bad));
  for (int k : int_list(fact, "exclusive"))
    if (m.theta[k - 1] == rule(k)) bad.push_back(k);
  if (!bad.empty()) throw FactFailed("the rule reproduces theta at inputs " + list(bad));
  if (fact.contains("unrounded_equal") && unrounded != fact.at("unrounded_equal").get<int>())
    throw FactFailed("the unrounded quotient equals theta in " + std::to_string(unrounded) + " cases");
}

// Properties of the normalised weights c_k = theta(k) w_k^1.9 over the named
// inputs: bounds lo..hi (to the tolerance "ulps" or "rel"), strict bounds,
// the count at lo, the extremes and where they sit, a lower bound factor
// above the 0.001 rule, and the inputs above a threshold.
TAVREL_FACT_CHECK(d10m_theta_scaled) {
  const auto ins = inputs_of(fact, ctx.model().nin);
  long double tol = 0;
  if (fact.contains("ulps")) tol = fact.at("ulps").get<int>() * std::ldexp(1.0L, -52);
  if (fact.contains("rel")) tol = number(fact.at("rel"));
  std::vector<int> at_lo;
  int amin = ins.front(), amax = ins.front();
  for (int k : ins) {
    const long double v = scaled(ctx, k);
    const std::string at = "input " + std::to_string(k) + ": c = " + str(static_cast<double>(v));
    if (fact.contains("lo") && v < number(fact.at("lo")) * (1 - tol)) throw FactFailed(at + " below lo");
    if (fact.contains("hi") && v > number(fact.at("hi")) * (1 + tol)) throw FactFailed(at + " above hi");
    if (fact.contains("strict_lo") && !(v > number(fact.at("strict_lo")) * (1 + tol))) throw FactFailed(at + " not strictly above");
    if (fact.contains("strict_hi") && !(v < number(fact.at("strict_hi")) * (1 - tol))) throw FactFailed(at + " not strictly below");
    if (fact.value("above_rule", false) && !(v > 0.001L * (1 + 4 * std::ldexp(1.0L, -52)))) throw FactFailed(at + " not above 0.001");
    if (fact.contains("above_rule_factor") && !(v >= 0.001L * number(fact.at("above_rule_factor")))) throw FactFailed(at + " not that far above 0.001");
    if (fact.contains("lo") && std::fabs(v - number(fact.at("lo"))) <= number(fact.at("lo")) * tol) at_lo.push_back(k);
    if (v < scaled(ctx, amin)) amin = k;
    if (v > scaled(ctx, amax)) amax = k;
  }
  if (fact.contains("count_lo") && static_cast<int>(at_lo.size()) != fact.at("count_lo").get<int>())
    throw FactFailed(std::to_string(at_lo.size()) + " inputs at lo");
  if (fact.contains("argmin") && amin != fact.at("argmin").get<int>()) throw FactFailed("the smallest c is at input " + std::to_string(amin));
  if (fact.contains("argmax") && amax != fact.at("argmax").get<int>()) throw FactFailed("the largest c is at input " + std::to_string(amax));
  if (fact.contains("min")) expect_about(static_cast<double>(scaled(ctx, amin)), fact.at("min"), fact, "the smallest c");
  if (fact.contains("max")) expect_about(static_cast<double>(scaled(ctx, amax)), fact.at("max"), fact, "the largest c");
  if (fact.contains("above")) {
    std::vector<int> got;
    for (int k : ins)
      if (scaled(ctx, k) > number(fact.at("above"))) got.push_back(k);
    if (got != int_list(fact, "above_at")) throw FactFailed("inputs above: " + list(got));
  }
}

// The normalised weights of the named inputs, each to the digits stated;
// with "largest" these are the largest ones, in this order.
TAVREL_FACT_CHECK(d10m_theta_scaled_values) {
  const auto ins = inputs_of(fact, ctx.model().nin);
  const auto& vals = fact.at("values");
  for (std::size_t j = 0; j < ins.size(); ++j)
    expect_about(static_cast<double>(scaled(ctx, ins[j])), vals[j], fact, "c of input " + std::to_string(ins[j]));
  if (fact.value("largest", false)) {
    std::vector<int> all(ctx.model().nin);
    for (int k = 1; k <= ctx.model().nin; ++k) all[k - 1] = k;
    std::stable_sort(all.begin(), all.end(), [&](int a, int b) { return scaled(ctx, a) > scaled(ctx, b); });
    all.resize(ins.size());
    if (all != ins) throw FactFailed("the largest are inputs " + list(all));
  }
}

// The normalised weights in plain double arithmetic: below lo at the named
// inputs, above hi at others, each within a few ulps, and no weight below lo
// by more than a relative lo_rel.
TAVREL_FACT_CHECK(d10m_theta_scaled_double) {
  const auto& m = ctx.model();
  const double lo = number(fact.at("lo")), hi = number(fact.at("hi"));
  const int n = fact.at("within_ulps").get<int>();
  auto c = [&](int k) { return m.theta[k - 1] * std::pow(input_spread(ctx.set(), k), 1.9); };
  for (int k : int_list(fact, "below_lo"))
    if (!(c(k) < lo && c(k) >= lo - n * std::ldexp(lo, -52))) throw FactFailed("input " + std::to_string(k) + ": c = " + str(c(k)));
  for (int k : int_list(fact, "above_hi"))
    if (!(c(k) > hi && c(k) - hi <= number(fact.at("hi_tol")))) throw FactFailed("input " + std::to_string(k) + ": c = " + str(c(k)));
  for (int k = 1; k <= m.nin; ++k)
    if (c(k) < lo * (1 - number(fact.at("lo_rel")))) throw FactFailed("input " + std::to_string(k) + " below lo: " + str(c(k)));
}

// The largest entries (by value, or by magnitude with "by": "abs") are at
// the named indices, in this order; "scaled_too": theta w^1.9 ranks alike.
TAVREL_FACT_CHECK(d10m_largest) {
  const auto& v = table_of(ctx.model(), fact.at("table").get<std::string>());
  const bool by_abs = fact.value("by", std::string()) == "abs";
  const auto want = int_list(fact, "at");
  auto rank = [&](std::function<long double(int)> key) {
    std::vector<int> idx = entries(fact, static_cast<int>(v.size()));
    std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) { return key(a) > key(b); });
    idx.resize(want.size());
    // Ties within the list are allowed in any order, as long as the sets agree.
    if (idx != want) {
      std::vector<int> a = idx, b = want;
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      bool tie_ok = a == b;
      for (std::size_t j = 0; tie_ok && j < want.size(); ++j) tie_ok = key(idx[j]) == key(want[j]);
      if (!tie_ok) throw FactFailed("the largest are at " + list(idx));
    }
  };
  rank([&](int i) { return by_abs ? std::fabs(static_cast<long double>(v[i - 1])) : v[i - 1]; });
  if (fact.value("scaled_too", false)) rank([&](int k) { return scaled(ctx, k); });
}

TAVREL_FACT_CHECK(d10m_abs_sum) {
  const auto& v = table_of(ctx.model(), fact.at("table").get<std::string>());
  std::vector<double> a;
  for (double x : v) a.push_back(std::fabs(x));
  expect_value(exact_sum(a), fact.at("value"), fact, "the sum of magnitudes");
}

// The sums of the positive and of the negative entries: stated values, or
// magnitudes within magnitude_lo..magnitude_hi and equal to equal_tol.
TAVREL_FACT_CHECK(d10m_sign_sums) {
  const auto& v = table_of(ctx.model(), fact.at("table").get<std::string>());
  std::vector<double> pos, neg;
  for (double x : v) (x > 0 ? pos : neg).push_back(x);
  const double sp = exact_sum(pos), sn = exact_sum(neg);
  if (fact.contains("positive")) expect_value(sp, fact.at("positive"), fact, "the sum of the positive entries");
  if (fact.contains("negative")) expect_value(sn, fact.at("negative"), fact, "the sum of the negative entries");
  if (fact.contains("magnitude_lo")) {
    const double lo = number(fact.at("magnitude_lo")), hi = number(fact.at("magnitude_hi"));
    if (!(sp >= lo && sp < hi && -sn >= lo && -sn < hi)) throw FactFailed("sums " + str(sp) + " and " + str(sn));
  }
  if (fact.contains("equal_tol") && !(std::fabs(sp + sn) <= number(fact.at("equal_tol"))))
    throw FactFailed("the sums " + str(sp) + " and " + str(sn) + " differ in magnitude");
}

// Bounds of yj for finite inputs: beta(1) plus the sum of the negative and of
// the positive weights (or minus and plus the sum of magnitudes, "by": "abs").
TAVREL_FACT_CHECK(d10m_yj_bounds) {
  const auto& m = ctx.model();
  std::vector<double> pos, neg, mag;
  for (double x : m.pcoef) {
    (x > 0 ? pos : neg).push_back(x);
    mag.push_back(std::fabs(x));
  }
  double low = m.beta[0] + exact_sum(neg), high = m.beta[0] + exact_sum(pos);
  if (fact.value("by", std::string()) == "abs") low = m.beta[0] - exact_sum(mag), high = m.beta[0] + exact_sum(mag);
  expect_value(low, fact.at("low"), fact, "the lower bound of yj");
  expect_value(high, fact.at("high"), fact, "the upper bound of yj");
}

TAVREL_FACT_CHECK(d10m_count_equal) {
  const auto& v = table_of(ctx.model(), fact.at("table").get<std::string>());
  const double want = number(fact.at("value"));
  const auto n = std::count(v.begin(), v.end(), want);
  if (n != fact.at("count").get<int>()) throw FactFailed(std::to_string(n) + " entries hold " + str(want));
}

// The entry of smallest magnitude has the stated magnitude (sign not stated).
TAVREL_FACT_CHECK(d10m_extreme_abs) {
  const auto& v = table_of(ctx.model(), fact.at("table").get<std::string>());
  const auto idx = entries(fact, static_cast<int>(v.size()));
  double best = std::fabs(v[idx[0] - 1]);
  for (int i : idx) best = std::min(best, std::fabs(v[i - 1]));
  expect_value(best, fact.at("magnitude"), fact, "the smallest magnitude");
}

// Orthogonality of pcoef to the constant and every column, summed in index
// order in plain double arithmetic; "worst_rel_input": where it is largest
// relative to the sum of the magnitudes of its terms.
TAVREL_FACT_CHECK(d10m_orthogonal_double) {
  const auto& m = ctx.model();
  const auto& s = ctx.set();
  int worst = 0;
  double worst_rel = -1;
  for (int k = 1; k <= s.nin; ++k) {
    double sum = 0, mag = 0;
    for (int i = 1; i <= s.npts; ++i) {
      const double t = m.pcoef[i - 1] * s.at(i, k);
      sum += t;
      mag += std::fabs(t);
    }
    if (fact.contains("tol") && !(std::fabs(sum) <= number(fact.at("tol")))) throw FactFailed("input " + std::to_string(k) + ": " + str(sum));
    if (fact.contains("rel") && !(std::fabs(sum) <= number(fact.at("rel")) * mag))
      throw FactFailed("input " + std::to_string(k) + ": " + str(sum) + " of " + str(mag));
    if (std::fabs(sum) / mag > worst_rel) worst_rel = std::fabs(sum) / mag, worst = k;
  }
  if (fact.contains("worst_rel_input") && worst != fact.at("worst_rel_input").get<int>())
    throw FactFailed("the relatively largest double sum is at input " + std::to_string(worst));
}

// Where the exact sums of pcoef(i) s(i,k) are relatively largest.
TAVREL_FACT_CHECK(d10m_orthogonal_worst) {
  const auto& m = ctx.model();
  const auto& s = ctx.set();
  int worst = 0;
  long double worst_rel = -1;
  for (int k = 1; k <= s.nin; ++k) {
    std::vector<double> terms;
    long double mag = 0;
    for (int i = 1; i <= s.npts; ++i) {
      const double p = m.pcoef[i - 1] * s.at(i, k);
      terms.push_back(p);
      terms.push_back(std::fma(m.pcoef[i - 1], s.at(i, k), -p));
      mag += std::fabs(p);
    }
    const long double rel = std::fabs(exact_sum(terms)) / mag;
    if (rel > worst_rel) worst_rel = rel, worst = k;
  }
  if (worst != fact.at("input").get<int>()) throw FactFailed("the relatively largest sum is at input " + std::to_string(worst));
}

// The sum over the inputs of theta(k) w_k^1.9.
TAVREL_FACT_CHECK(d10m_scaled_theta_sum) {
  long double sum = 0;
  for (int k = 1; k <= ctx.model().nin; ++k) sum += scaled(ctx, k);
  expect_value(static_cast<double>(sum), fact.at("value"), fact, "the sum of the normalised weights");
}

// Inside the box of the design ranges no design point's correlation sum
// reaches `below`.
TAVREL_FACT_CHECK(d10m_box_sum_max) {
  const long double m = box_sum_max(ctx);
  if (!(m < number(fact.at("below")))) throw FactFailed("a point's sum reaches " + str(static_cast<double>(m)));
}

// The smallest correlation factor exp(-sum) inside the box of the design
// ranges: about `value`, at least it ("at_least"), or above it ("above").
// With "bound": "theta_sum" the bound exp(-sum of theta w^1.9) that holds
// for every set, rather than the smallest over this set's points.
TAVREL_FACT_CHECK(d10m_box_factor_min) {
  long double most = 0;
  if (fact.value("bound", std::string()) == "theta_sum")
    for (int k = 1; k <= ctx.model().nin; ++k) most += scaled(ctx, k);
  else
    most = box_sum_max(ctx);
  const double f = static_cast<double>(std::exp(-most));
  const double v = number(fact.at("value"));
  if (fact.value("at_least", false) && !(f >= v)) throw FactFailed("the smallest factor is " + str(f));
  if (fact.value("above", false) && !(f > v)) throw FactFailed("the smallest factor is " + str(f));
  if (fact.contains("digits")) expect_value(f, fact.at("value"), fact, "the smallest factor");
}

// The slopes beta(k+1) are negative exactly at the named inputs.
TAVREL_FACT_CHECK(d10m_negative_at) {
  const auto& m = ctx.model();
  std::vector<int> got;
  for (int k = 1; k <= m.nin; ++k)
    if (m.beta[k] < 0) got.push_back(k);
  if (got != inputs_of(fact, m.nin)) throw FactFailed("negative slopes at inputs " + list(got));
}

// Entries whose magnitude is above `above` and/or below `below`: their
// indices ("at") or their count.
TAVREL_FACT_CHECK(d10m_abs_count) {
  const auto& v = table_of(ctx.model(), fact.at("table").get<std::string>());
  std::vector<int> got;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double a = std::fabs(v[i]);
    if (fact.contains("above") && !(a > number(fact.at("above")))) continue;
    if (fact.contains("below") && !(a < number(fact.at("below")))) continue;
    got.push_back(static_cast<int>(i) + 1);
  }
  auto want = int_list(fact, "at");
  std::sort(want.begin(), want.end());
  if (fact.contains("at") && got != want) throw FactFailed("at " + list(got));
  if (fact.contains("count") && static_cast<int>(got.size()) != fact.at("count").get<int>())
    throw FactFailed(std::to_string(got.size()) + " entries");
}

// A scalar's bit pattern, in hexadecimal.
TAVREL_FACT_CHECK(d10m_bits) {
  const std::string name = fact.at("field").get<std::string>();
  const double v = name == "offset" ? ctx.model().offset : name == "sigmasqr" ? ctx.model().sigmasqr : NAN;
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(bits));
  if (fact.at("hex").get<std::string>() != buf) throw FactFailed(name + " has bits " + buf);
}

// yj, the value on the logarithmic scale, at x: log(out - offset).
TAVREL_FACT_CHECK(d10m_yj_at) {
  const auto x = vector_arg(fact, ctx.model().nin);
  const double out = ctx.predict(x.data());
  const double yj = static_cast<double>(std::log(static_cast<long double>(out) - ctx.model().offset));
  expect_value(yj, fact.at("value"), fact, "yj");
}

// The correlation terms at x: the sum of their magnitudes and their sum.
TAVREL_FACT_CHECK(d10m_corr_terms_at) {
  const auto x = vector_arg(fact, ctx.model().nin);
  const auto sums = point_sums(ctx, x);
  long double mag = 0, sum = 0;
  for (std::size_t i = 0; i < sums.size(); ++i) {
    const long double t = std::exp(-sums[i]) * static_cast<long double>(ctx.model().pcoef[i]);
    mag += std::fabs(t);
    sum += t;
  }
  expect_value(static_cast<double>(mag), fact.at("abs_sum"), fact, "the sum of the magnitudes of the terms");
  expect_value(static_cast<double>(sum), fact.at("sum"), fact, "the sum of the terms");
}

// The trend along x = lower + t w: a + b t.
TAVREL_FACT_CHECK(d10m_trend_line) {
  const auto& m = ctx.model();
  long double a = m.beta[0], b = 0;
  for (int k = 1; k <= m.nin; ++k) {
    a += m.beta[k] * static_cast<long double>(input_lowest(ctx.set(), k));
    b += m.beta[k] * static_cast<long double>(input_spread(ctx.set(), k));
  }
  expect_value(static_cast<double>(a), fact.at("a"), fact, "the trend at t = 0");
  expect_value(static_cast<double>(b), fact.at("b"), fact, "the slope in t");
}

// Along x = lower + t w, the t from which on (direction +1 upward, -1
// downward) an event holds: "corr_zero" (every exp(-sum) is 0), "inf" (the
// output is +infinity) or "offset" (the output is exactly offset).
TAVREL_FACT_CHECK(d10m_t_threshold) {
  const std::string event = fact.at("event").get<std::string>();
  const int dir = fact.at("direction").get<int>();
  auto holds = [&](long double t) {
    const auto x = along(ctx, t);
    if (event == "corr_zero") {
      for (double s : point_sums(ctx, x))
        if (std::exp(-s) != 0) return false;
      return true;
    }
    const double out = ctx.predict(x.data());
    if (event == "inf") return std::isinf(out) && out > 0;
    return out == ctx.model().offset;
  };
  long double near = 0, far = dir * 1.0L;
  while (!holds(far)) {
    near = far;
    far *= 2;
    if (std::fabs(far) > 1e6L) throw FactFailed("the event never holds");
  }
  for (int it = 0; it < 60; ++it) {
    const long double mid = (near + far) / 2;
    (holds(mid) ? far : near) = mid;
  }
  expect_value(static_cast<double>(far), fact.at("value"), fact, "the threshold t");
}

TAVREL_FACT_CHECK(d10m_median_abs) {
  auto v = table_of(ctx.model(), fact.at("table").get<std::string>());
  for (double& x : v) x = std::fabs(x);
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double med = n % 2 ? v[n / 2] : static_cast<double>((static_cast<long double>(v[n / 2 - 1]) + v[n / 2]) / 2);
  expect_value(med, fact.at("value"), fact, "the median magnitude");
}

// No value of the named tables of this model occurs in the `against` tables
// of any other model whose table file exists.
TAVREL_FACT_CHECK(d10m_values_unique) {
  const auto& m = ctx.model();
  std::set<double> mine;
  for (const auto& t : fact.at("tables")) {
    const std::string name = t.get<std::string>();
    if (name == "sigmasqr") mine.insert(m.sigmasqr);
    else for (double x : table_of(m, name)) mine.insert(x);
  }
  for (int K = 1; K <= 68; ++K) {
    if (K == ctx.model_number()) continue;
    const std::string path = ctx.root() + "/data/models/g" + std::to_string(K) + ".txt";
    if (!std::filesystem::exists(path)) continue;
    const ModelData o = read_model_file(path);
    for (const auto& t : fact.at("against")) {
      const std::string name = t.get<std::string>();
      std::vector<double> vals = name == "sigmasqr" ? std::vector<double>{o.sigmasqr} : table_of(o, name);
      for (double x : vals)
        if (mine.count(x)) throw FactFailed(str(x) + " also occurs in " + name + " of g" + std::to_string(K));
    }
  }
}

// The values of theta that other models hold as well are only those that
// the rule a / w^1.9 (15 digits) gives for some width.
TAVREL_FACT_CHECK(d10m_theta_unique) {
  const auto& m = ctx.model();
  std::set<double> rule;
  for (const auto& a : fact.at("rule_a"))
    for (double w : {0.5, 1.0, 1.5, 1.7, 1.8, 2.0}) rule.insert(round_digits(number(a) / std::pow(w, 1.9), 15));
  for (int K = 1; K <= 68; ++K) {
    if (K == ctx.model_number()) continue;
    const std::string path = ctx.root() + "/data/models/g" + std::to_string(K) + ".txt";
    if (!std::filesystem::exists(path)) continue;
    const ModelData o = read_model_file(path);
    std::set<double> theirs(o.theta.begin(), o.theta.end());
    for (double x : m.theta)
      if (!rule.count(x) && theirs.count(x)) throw FactFailed("theta value " + str(x) + " also in g" + std::to_string(K));
  }
}

// The model called directly at x ("x" or "uniform"), to a tolerance; for
// values stated near but not at the far limit, where the correlations are
// tiny but not zero.
TAVREL_FACT_CHECK(d10m_predict_at) {
  const auto x = vector_arg(fact, ctx.model().nin);
  expect_value(ctx.predict(x.data()), fact.at("value"), fact, "the prediction");
}

// Far from every design point the result is the trend alone.
TAVREL_FACT_CHECK(d10m_far_trend) {
  const auto x = vector_arg(fact, ctx.model().nin);
  for (double s : point_sums(ctx, x))
    if (std::exp(-s) != 0) throw FactFailed("not far: a correlation factor is not 0");
  const double t = trend_at(ctx.model(), x);
  const double out = ctx.predict(x.data());
  const double want = ctx.model().uselog ? static_cast<double>(std::exp(t) + static_cast<long double>(ctx.model().offset)) : t;
  if (out != want) throw FactFailed("far away the model gives " + str(out) + ", the trend " + str(want));
}

// The correlation factor between any two of the named design points, with
// this model's theta, is at least `min`.
TAVREL_FACT_CHECK(d10m_point_factors) {
  const auto pts = int_list(fact, "points");
  const auto& s = ctx.set();
  for (int a : pts) {
    std::vector<double> x(s.nin);
    for (int k = 1; k <= s.nin; ++k) x[k - 1] = s.at(a, k);
    const auto sums = point_sums(ctx, x);
    for (int b : pts)
      if (!(std::exp(-sums[b - 1]) >= number(fact.at("min"))))
        throw FactFailed("points " + std::to_string(a) + " and " + std::to_string(b) + ": factor " + str(std::exp(-sums[b - 1])));
  }
}

// The sum and the sum of magnitudes of the named entries.
TAVREL_FACT_CHECK(d10m_subset_sum) {
  const auto& v = table_of(ctx.model(), fact.at("table").get<std::string>());
  std::vector<double> part, mag;
  for (int i : int_list(fact, "at")) {
    part.push_back(v[i - 1]);
    mag.push_back(std::fabs(v[i - 1]));
  }
  expect_about(exact_sum(part), fact.at("sum"), fact, "the sum");
  expect_about(exact_sum(mag), fact.at("abs_sum"), fact, "the sum of magnitudes");
}

// The exact sum of the table relative to the sum of its magnitudes.
TAVREL_FACT_CHECK(d10m_sum_rel) {
  const auto& v = table_of(ctx.model(), fact.at("table").get<std::string>());
  std::vector<double> mag;
  for (double x : v) mag.push_back(std::fabs(x));
  expect_value(exact_sum(v) / exact_sum(mag), fact.at("value"), fact, "the relative sum");
}

// |beta(k+1)| w_k, the change of the trend across input k: stated values, and
// the number of inputs where it exceeds `count_above`.
TAVREL_FACT_CHECK(d10m_slope_span) {
  const auto& m = ctx.model();
  auto span = [&](int k) { return static_cast<double>(std::fabs(static_cast<long double>(m.beta[k])) * input_spread(ctx.set(), k)); };
  const auto ins = inputs_of(fact, m.nin);
  for (std::size_t j = 0; j < ins.size(); ++j)
    expect_about(span(ins[j]), fact.at("values")[j], fact, "the span of input " + std::to_string(ins[j]));
  int n = 0;
  for (int k = 1; k <= m.nin; ++k) n += span(k) > number(fact.at("count_above"));
  if (n != fact.at("count").get<int>()) throw FactFailed(std::to_string(n) + " inputs above");
}

// The largest deviation of a design-point value from its nearest number of
// `decimals` decimals.
TAVREL_FACT_CHECK(d10m_points_max_dev) {
  const long double scale = std::pow(10.0L, fact.at("decimals").get<int>());
  long double worst = 0;
  for (int i = 1; i <= ctx.set().npts; ++i) {
    const long double v = ctx.predict_at_point(i);
    worst = std::max(worst, std::fabs(v - std::nearbyint(v * scale) / scale));
  }
  expect_value(static_cast<double>(worst), fact.at("value"), fact, "the largest deviation");
}

// The smallest and largest design-point values, each within `tol` of the
// stated value (where they sit is not stated).
TAVREL_FACT_CHECK(d10m_points_range) {
  double lo = ctx.predict_at_point(1), hi = lo;
  for (int i = 2; i <= ctx.set().npts; ++i) lo = std::min(lo, ctx.predict_at_point(i)), hi = std::max(hi, ctx.predict_at_point(i));
  expect_value(lo, fact.at("min"), fact, "the smallest design-point value");
  expect_value(hi, fact.at("max"), fact, "the largest design-point value");
}

// Any two of the named points differ by at most `max` in every input.
TAVREL_FACT_CHECK(d10m_max_input_diff) {
  const auto pts = int_list(fact, "points");
  const long double mx = number(fact.at("max"));
  for (int a : pts)
    for (int b : pts)
      for (int k = 1; k <= ctx.set().nin; ++k)
        if (std::fabs(static_cast<long double>(ctx.set().at(a, k)) - ctx.set().at(b, k)) > mx + 1e-12L)
          throw FactFailed("points " + std::to_string(a) + " and " + std::to_string(b) + " differ in input " + std::to_string(k));
}

}  // namespace tavrel::facts
