// Checks of facts about models g34 to g44 (design set D22) that the common
// kinds do not express: weights scaled by the spread of their input, ranked
// magnitudes, sums by sign, the log-scale bounds of yj, non-finite inputs, and
// the off-grid structure of D22 and its relation to D10.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fact_check.h"
#include "tables.h"

namespace tavrel::facts {
namespace {

const std::vector<double>& table_of(const Json& fact, const CheckContext& ctx) {
  return model_table(ctx.model(), fact.at("table").get<std::string>());
}

std::string str(long double v) {
  char b[48];
  std::snprintf(b, sizeof b, "%.17Lg", v);
  return b;
}

// theta(k) r(k)^1.9, r the spread of input k over the set, in extended precision.
std::vector<long double> scaled_weights(const CheckContext& ctx) {
  std::vector<long double> v(ctx.set().nin);
  for (int k = 1; k <= ctx.set().nin; ++k)
    v[k - 1] = ctx.model().theta[k - 1] * std::pow(static_cast<long double>(input_spread(ctx.set(), k)), 1.9L);
  return v;
}

std::set<int> int_set(const Json& list) {
  std::set<int> out;
  for (const auto& v : list) out.insert(v.get<int>());
  return out;
}

// Entries of `v` (numbered from 1) within "over", largest or smallest
// magnitude first; ties keep index order.
std::vector<int> by_magnitude(const std::vector<double>& v, const Json& fact, bool largest) {
  std::vector<int> idx = over_of(fact, static_cast<int>(v.size()));
  std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) {
    const double x = std::fabs(v[a - 1]), y = std::fabs(v[b - 1]);
    return largest ? x > y : x < y;
  });
  return idx;
}

// A decimal, or "+inf", "-inf", "nan".
double input_value(const Json& v) {
  if (v == "+inf") return INFINITY;
  if (v == "-inf") return -INFINITY;
  if (v == "nan") return NAN;
  return number(v);
}

// A design point with some inputs replaced: "xs": {"k": "value"}.
std::vector<double> point_with(const CheckContext& ctx, const Json& fact) {
  const auto& s = ctx.set();
  std::vector<double> x(s.nin);
  if (fact.contains("uniform")) {
    std::fill(x.begin(), x.end(), number(fact.at("uniform")));
  } else {
    const int point = fact.value("point", 1);
    for (int k = 1; k <= s.nin; ++k) x[k - 1] = s.at(point, k);
  }
  if (fact.contains("input")) x[fact.at("input").get<int>() - 1] = input_value(fact.at("x"));
  if (fact.contains("xs"))
    for (const auto& [k, v] : fact.at("xs").items()) x[std::stoi(k) - 1] = input_value(v);
  return x;
}

// The weighted distance sums of every design point at x.
std::vector<double> point_sums(const CheckContext& ctx, const std::vector<double>& x) {
  const auto& s = ctx.set();
  const auto& m = ctx.model();
  std::vector<double> sums(s.npts);
  for (int i = 1; i <= s.npts; ++i) {
    double sum = 0;
    for (int k = 1; k <= s.nin; ++k) {
      const double d = std::fabs(static_cast<double>(static_cast<long double>(x[k - 1]) - s.at(i, k)));
      sum = static_cast<double>(static_cast<long double>(m.theta[k - 1]) * std::pow(d, m.p) + sum);
    }
    sums[i - 1] = sum;
  }
  return sums;
}

// A stated value: a decimal, "beta1", or "exp_beta1_offset" (exp(beta(1)) + offset, rounded once).
Json stated_value(const Json& v, const ModelData& m) {
  if (v == "beta1") return Json(str(m.beta[0]));
  if (v == "exp_beta1_offset")
    return Json(str(static_cast<double>(static_cast<long double>(std::exp(m.beta[0])) + m.offset)));
  return v;
}

// Whether v is the double nearest k * step for an integer k (step a decimal
// such as "0.05").
bool on_step(double v, const std::string& step) {
  const std::size_t dot = step.find('.');
  const int places = dot == std::string::npos ? 0 : static_cast<int>(step.size() - dot - 1);
  std::string digits = step;
  if (dot != std::string::npos) digits.erase(dot, 1);
  const long long m = std::stoll(digits);
  const long long k = std::llround(v / std::stod(step));
  const std::string dec = std::to_string(k * m) + "e-" + std::to_string(places);
  return std::strtod(dec.c_str(), nullptr) == v;
}

// The significant digits of the 15-digit decimal form of v.
std::string digit_string(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.14e", v);
  std::string o;
  for (const char* c = b; *c && *c != 'e'; ++c)
    if (*c >= '0' && *c <= '9') o += *c;
  return o;
}

int significant_digits(double v) {
  for (int d = 1; d <= 17; ++d) {
    char b[40];
    std::snprintf(b, sizeof b, "%.*e", d - 1, v);
    if (std::strtod(b, nullptr) == v) return d;
  }
  return 17;
}

}  // namespace

// How many entries of a table hold exactly one value.
TAVREL_FACT_CHECK(g34_44_count_equal) {
  const auto& v = table_of(fact, ctx);
  const int n = static_cast<int>(std::count(v.begin(), v.end(), number(fact.at("value"))));
  if (n != fact.at("count").get<int>()) throw FactFailed(std::to_string(n) + " entries hold the value");
}

// The entry of smallest magnitude (its magnitude stated, not its sign), and where.
TAVREL_FACT_CHECK(g34_44_min_abs) {
  const auto& v = table_of(fact, ctx);
  const int at = by_magnitude(v, fact, false).front();
  if (fact.contains("at") && at != fact.at("at").get<int>())
    throw FactFailed("the smallest magnitude is at " + std::to_string(at));
  expect_value(std::fabs(v[at - 1]), fact.at("value"), fact, "the smallest magnitude");
}

// The entries of largest ("largest") or smallest magnitude, in that order, with their values.
TAVREL_FACT_CHECK(g34_44_ranked_abs) {
  const auto& v = table_of(fact, ctx);
  const auto idx = by_magnitude(v, fact, fact.at("order") == "largest");
  const auto& at = fact.at("at");
  for (std::size_t r = 0; r < at.size(); ++r) {
    if (idx[r] != at[r].get<int>()) throw FactFailed("rank " + std::to_string(r + 1) + " is entry " + std::to_string(idx[r]));
    expect_value(v[idx[r] - 1], fact.at("values")[r], Json::object(), "entry " + std::to_string(idx[r]));
  }
}

// The entry of a given rank in magnitude.
TAVREL_FACT_CHECK(g34_44_abs_rank) {
  const auto& v = table_of(fact, ctx);
  const int at = by_magnitude(v, fact, true)[fact.at("rank").get<int>() - 1];
  if (at != fact.at("at").get<int>()) throw FactFailed("that rank is entry " + std::to_string(at));
  expect_value(v[at - 1], fact.at("value"), fact, "the entry");
}

// How many magnitudes lie in each interval [edges(j), edges(j+1)).
TAVREL_FACT_CHECK(g34_44_abs_bins) {
  const auto& v = table_of(fact, ctx);
  const auto edges = numbers(fact.at("edges"));
  for (std::size_t j = 0; j + 1 < edges.size(); ++j) {
    const int n = static_cast<int>(std::count_if(v.begin(), v.end(), [&](double x) {
      return std::fabs(x) >= edges[j] && std::fabs(x) < edges[j + 1];
    }));
    if (n != fact.at("counts")[j].get<int>())
      throw FactFailed(std::to_string(n) + " magnitudes from " + str(edges[j]) + " to " + str(edges[j + 1]));
  }
}

// The sum of the magnitudes: a value to a tolerance, or a lower bound "min".
TAVREL_FACT_CHECK(g34_44_abs_sum) {
  long double s = 0;
  for (double x : table_of(fact, ctx)) s += std::fabs(x);
  if (fact.contains("min") && !(s > number(fact.at("min")))) throw FactFailed("the magnitudes add up to " + str(s));
  if (fact.contains("value")) expect_value(static_cast<double>(s), fact.at("value"), fact, "the sum of magnitudes");
}

// The positive and the negative point weights, each summed.
TAVREL_FACT_CHECK(g34_44_sign_sums) {
  long double pos = 0, neg = 0;
  for (double x : ctx.model().pcoef) (x > 0 ? pos : neg) += x;
  expect_value(static_cast<double>(pos), fact.at("positive"), fact, "the sum of the positive weights");
  expect_value(static_cast<double>(neg), fact.at("negative"), fact, "the sum of the negative weights");
}

// The exact sum is within "rel" of the sum of magnitudes.
TAVREL_FACT_CHECK(g34_44_sum_rel) {
  long double s = 0, a = 0;
  for (double x : table_of(fact, ctx)) s += x, a += std::fabs(x);
  if (std::fabs(s) > number(fact.at("rel")) * a) throw FactFailed("the sum is " + str(s) + " against " + str(a));
}

// Every value of the tables is the double nearest a decimal of at most "max" significant digits.
TAVREL_FACT_CHECK(g34_44_sig_digits) {
  const int max = fact.at("max").get<int>();
  for (const auto& t : fact.at("tables")) {
    const auto& v = model_table(ctx.model(), t.get<std::string>());
    for (std::size_t i = 0; i < v.size(); ++i)
      if (v[i] != 0 && significant_digits(v[i]) > max)
        throw FactFailed(t.get<std::string>() + "(" + std::to_string(i + 1) + ") = " + str(v[i]) + " needs more digits");
  }
}

// Entries at the named indices: {"k": "value"}.
TAVREL_FACT_CHECK(g34_44_entries_at) {
  const auto& v = table_of(fact, ctx);
  for (const auto& [k, val] : fact.at("values").items())
    expect_value(v[std::stoi(k) - 1], val, Json::object(), "entry " + k);
}

// The weights at these entries differ from "value" but agree with it in
// exactly their first N significant digits: {"k": N}.
TAVREL_FACT_CHECK(g34_44_shared_digits) {
  const auto& v = table_of(fact, ctx);
  const double common = number(fact.at("value"));
  const std::string dc = digit_string(common);
  for (const auto& [k, n] : fact.at("digits").items()) {
    const double x = v[std::stoi(k) - 1];
    if (x == common) throw FactFailed("entry " + k + " holds the common value");
    const std::string dx = digit_string(x);
    int same = 0;
    while (same < 15 && dx[same] == dc[same]) ++same;
    if (same != n.get<int>()) throw FactFailed("entry " + k + " shares " + std::to_string(same) + " digits");
  }
}

// Among the entries not in "except_at": "count" distinct values, and/or the
// smallest "value" at "at".
TAVREL_FACT_CHECK(g34_44_distinct_except) {
  const auto& v = table_of(fact, ctx);
  const auto ex = int_set(fact.at("except_at"));
  std::set<double> vals;
  for (int i = 1; i <= static_cast<int>(v.size()); ++i)
    if (!ex.count(i)) vals.insert(v[i - 1]);
  if (static_cast<int>(vals.size()) != fact.at("count").get<int>())
    throw FactFailed(std::to_string(vals.size()) + " distinct values");
}

TAVREL_FACT_CHECK(g34_44_min_except) {
  const auto& v = table_of(fact, ctx);
  const auto ex = int_set(fact.at("except_at"));
  int best = 0;
  for (int i = 1; i <= static_cast<int>(v.size()); ++i)
    if (!ex.count(i) && (best == 0 || v[i - 1] < v[best - 1])) best = i;
  if (best != fact.at("at").get<int>()) throw FactFailed("the smallest is at " + std::to_string(best));
  expect_value(v[best - 1], fact.at("value"), fact, "the smallest");
}

// Scaled weights theta(k) r(k)^1.9 at named inputs: {"k": "value"}.
TAVREL_FACT_CHECK(g34_44_scaled_values) {
  const auto w = scaled_weights(ctx);
  for (const auto& [k, val] : fact.at("values").items())
    expect_value(static_cast<double>(w[std::stoi(k) - 1]), val, fact, "the scaled weight of input " + k);
}

// The inputs of largest scaled weight, in that order, with their values.
TAVREL_FACT_CHECK(g34_44_scaled_top) {
  const auto w = scaled_weights(ctx);
  std::vector<int> idx(w.size());
  for (std::size_t k = 0; k < w.size(); ++k) idx[k] = static_cast<int>(k) + 1;
  std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) { return w[a - 1] > w[b - 1]; });
  const auto& at = fact.at("at");
  for (std::size_t r = 0; r < at.size(); ++r) {
    if (idx[r] != at[r].get<int>())
      throw FactFailed("rank " + std::to_string(r + 1) + " is input " + std::to_string(idx[r]));
    expect_value(static_cast<double>(w[idx[r] - 1]), fact.at("values")[r], fact, "the scaled weight of input " + std::to_string(idx[r]));
  }
}

// The smallest scaled weight above the floor (beyond "floor_ulps" units of
// the last place, default a relative 5e-15), where it is and its value.
TAVREL_FACT_CHECK(g34_44_scaled_extreme) {
  const auto w = scaled_weights(ctx);
  const long double floor = number(fact.at("floor"));
  const long double margin = fact.contains("floor_ulps")
                                 ? fact.at("floor_ulps").get<int>() * (std::nextafter(0.001, 1.0) - 0.001)
                                 : 5e-15L * floor;
  int best = 0;
  for (int k = 1; k <= static_cast<int>(w.size()); ++k)
    if (w[k - 1] > floor + margin && (best == 0 || w[k - 1] < w[best - 1])) best = k;
  if (best != fact.at("at").get<int>()) throw FactFailed("the smallest above the floor is input " + std::to_string(best));
  if (fact.contains("value")) expect_value(static_cast<double>(w[best - 1]), fact.at("value"), fact, "the scaled weight");
}

// Inputs whose scaled weight exceeds "lo" (by more than a relative
// "exclude_rel", default 5e-15) by less than a relative "rel_above": exactly
// "at" (with "only") or "count" of them.
TAVREL_FACT_CHECK(g34_44_scaled_near_floor) {
  const auto w = scaled_weights(ctx);
  const long double lo = number(fact.at("lo")), rel = number(fact.at("rel_above"));
  const long double ex = fact.contains("exclude_rel") ? number(fact.at("exclude_rel")) : 5e-15L;
  std::set<int> found;
  for (int k = 1; k <= static_cast<int>(w.size()); ++k)
    if (w[k - 1] > lo * (1 + ex) && w[k - 1] < lo * (1 + rel)) found.insert(k);
  if (fact.contains("at")) {
    const auto want = int_set(fact.at("at"));
    for (int k : want)
      if (!found.count(k)) throw FactFailed("input " + std::to_string(k) + " is not just above the floor");
    if (fact.value("only", false) && found != want) throw FactFailed(std::to_string(found.size()) + " inputs just above the floor");
  }
  if (fact.contains("count") && static_cast<int>(found.size()) != fact.at("count").get<int>())
    throw FactFailed(std::to_string(found.size()) + " inputs just above the floor");
}

// How many scaled weights exceed "above".
TAVREL_FACT_CHECK(g34_44_scaled_count) {
  const auto w = scaled_weights(ctx);
  const long double a = number(fact.at("above"));
  const int n = static_cast<int>(std::count_if(w.begin(), w.end(), [&](long double x) { return x > a; }));
  if (n != fact.at("count").get<int>()) throw FactFailed(std::to_string(n) + " scaled weights above");
}

// The sum of the scaled weights: the largest weighted sum inside the bounds.
TAVREL_FACT_CHECK(g34_44_scaled_sum) {
  long double s = 0;
  for (long double x : scaled_weights(ctx)) s += x;
  expect_value(static_cast<double>(s), fact.at("value"), fact, "the sum of the scaled weights");
}

// The extremes of theta(k) (upper(k) - lower(k))^1.9 computed in doubles, bit for bit.
TAVREL_FACT_CHECK(g34_44_scaled_double_extremes) {
  double mn = INFINITY, mx = -INFINITY;
  for (int k = 1; k <= ctx.set().nin; ++k) {
    volatile double r = input_spread(ctx.set(), k);
    volatile double p = std::pow(static_cast<double>(r), 1.9);
    volatile double v = ctx.model().theta[k - 1] * p;
    mn = std::min(mn, static_cast<double>(v)), mx = std::max(mx, static_cast<double>(v));
  }
  expect_value(mn, fact.at("min"), Json::object(), "the smallest, in doubles");
  expect_value(mx, fact.at("max"), Json::object(), "the largest, in doubles");
}

// The model with one input of a design point replaced (or every input
// "uniform"): a decimal, "beta1" or "exp_beta1_offset".
TAVREL_FACT_CHECK(g34_44_predict_with_input) {
  const auto x = point_with(ctx, fact);
  expect_value(ctx.predict(x.data()), stated_value(fact.at("value"), ctx.model()), fact, "the prediction");
}

// Non-finite results at modified points: "expect" is "+inf", "-inf", "nan",
// "finite" or a decimal (bit for bit).
TAVREL_FACT_CHECK(g34_44_predict_nonfinite) {
  const auto x = point_with(ctx, fact);
  const double y = ctx.predict(x.data());
  const std::string e = fact.at("expect").get<std::string>();
  bool ok;
  if (e == "+inf") ok = std::isinf(y) && y > 0;
  else if (e == "-inf") ok = std::isinf(y) && y < 0;
  else if (e == "nan") ok = std::isnan(y);
  else if (e == "finite") ok = std::isfinite(y);
  else ok = y == number(fact.at("expect"));
  if (!ok) throw FactFailed("the prediction is " + str(y));
}

// Every weighted distance sum at the modified point exceeds "min_above".
TAVREL_FACT_CHECK(g34_44_min_sum) {
  const auto sums = point_sums(ctx, point_with(ctx, fact));
  const double mn = *std::min_element(sums.begin(), sums.end());
  if (!(mn > number(fact.at("min_above")))) throw FactFailed("the smallest sum is " + str(mn));
}

// Once every sum exceeds "above", every term lies below half an ulp of
// beta(1), so the prediction is the trend alone.
TAVREL_FACT_CHECK(g34_44_beyond_sum) {
  const auto& m = ctx.model();
  long double mag = 0;
  for (double x : m.pcoef) mag += std::fabs(x);
  const long double bound = mag * std::exp(-static_cast<long double>(number(fact.at("above"))));
  const double half_ulp = (std::nextafter(m.beta[0], INFINITY) - m.beta[0]) / 2;
  if (!(bound < half_ulp)) throw FactFailed("the terms may add up to " + str(bound));
}

// The range of yj for finite inputs, beta(1) plus the negative and plus the
// positive weights, and at the design points a finite result not below offset.
TAVREL_FACT_CHECK(g34_44_yj_bounds) {
  const auto& m = ctx.model();
  long double pos = 0, neg = 0;
  for (double x : m.pcoef) (x > 0 ? pos : neg) += x;
  Json tol = fact;
  if (!tol.contains("digits")) tol["digits"] = static_cast<int>(fact.at("min").get<std::string>().size()) - 2;
  expect_value(static_cast<double>(m.beta[0] + neg), fact.at("min"), tol, "the lowest yj");
  expect_value(static_cast<double>(m.beta[0] + pos), fact.at("max"), tol, "the highest yj");
  for (int i = 1; i <= ctx.set().npts; ++i) {
    const double y = ctx.predict_at_point(i);
    if (!std::isfinite(y) || y < m.offset) throw FactFailed("point " + std::to_string(i) + " gives " + str(y));
  }
}

// exp(yj) + offset, rounded once, is the offset itself for yj = "yj"; and
// the next double above it for yj = "next_at".
TAVREL_FACT_CHECK(g34_44_yj_offset_limit) {
  const double off = ctx.model().offset;
  auto out = [&](const Json& yj) {
    return static_cast<double>(static_cast<long double>(std::exp(number(yj))) + off);
  };
  if (out(fact.at("yj")) != off) throw FactFailed("exp(yj) still changes the offset");
  if (fact.contains("next_at") && out(fact.at("next_at")) != std::nextafter(off, INFINITY))
    throw FactFailed("at next_at the result is not the next double above the offset");
}

// The extremes of the trend over the box between the bounds.
TAVREL_FACT_CHECK(g34_44_trend_box) {
  double lower[124], upper[124], thresh[68];
  get_bbbb(lower, upper, thresh);
  const auto& b = ctx.model().beta;
  long double mn = b[0], mx = b[0];
  for (int k = 1; k <= ctx.model().nin; ++k) {
    const long double a = b[k] * static_cast<long double>(lower[k - 1]), c = b[k] * static_cast<long double>(upper[k - 1]);
    mn += std::min(a, c), mx += std::max(a, c);
  }
  expect_value(static_cast<double>(mn), fact.at("min"), fact, "the smallest trend");
  expect_value(static_cast<double>(mx), fact.at("max"), fact, "the largest trend");
}

// sigmasqr holds the process-variance estimate of the tables,
// sum_i pcoef(i) (y(i) - beta(1)) / npts, y(i) the value at design point i
// (a constant-trend model on the plain scale).
TAVREL_FACT_CHECK(g34_44_sigmasqr_estimate) {
  const auto& m = ctx.model();
  long double total = 0;
  for (int i = 1; i <= m.npts; ++i) total += m.pcoef[i - 1] * (static_cast<long double>(ctx.predict_at_point(i)) - m.beta[0]);
  expect_value(m.sigmasqr, Json(str(static_cast<double>(total / m.npts))), fact, "sigmasqr against the estimate");
}

// func's normalisation of the model's value: (ssss y - thresh) / |thresh|.
static double normalised(const CheckContext& ctx, double y) {
  double lower[124], upper[124], thresh[68];
  std::int32_t ssss[68];
  get_bbbb(lower, upper, thresh);
  get_ssss(ssss);
  const int k = ctx.model_number();
  const double signed_y = static_cast<double>(ssss[k - 1] * static_cast<long double>(y));
  return static_cast<double>((signed_y - static_cast<long double>(thresh[k - 1])) / std::fabs(thresh[k - 1]));
}

TAVREL_FACT_CHECK(g34_44_normalised_at) {
  const auto x = point_with(ctx, fact);
  expect_value(normalised(ctx, ctx.predict(x.data())), fact.at("value"), fact, "the normalised value");
}

TAVREL_FACT_CHECK(g34_44_point_normalised) {
  expect_value(normalised(ctx, ctx.predict_at_point(fact.at("point").get<int>())), fact.at("value"), fact, "the normalised value");
}

// Values off the grid of "step": "count" of them, all in "points"; with
// their split into two and three decimals.
TAVREL_FACT_CHECK(g34_44_off_grid_count) {
  const auto& s = ctx.set();
  const std::string step = fact.at("step").get<std::string>();
  const auto pts = int_set(fact.at("points"));
  int n = 0, two = 0, three = 0;
  for (int i = 1; i <= s.npts; ++i)
    for (int k = 1; k <= s.nin; ++k) {
      const double v = s.at(i, k);
      if (on_step(v, step)) continue;
      if (!pts.count(i)) throw FactFailed("point " + std::to_string(i) + " holds an off-grid value");
      ++n;
      (on_step(v, "0.01") ? two : three)++;
    }
  if (n != fact.at("count").get<int>()) throw FactFailed(std::to_string(n) + " values off the grid");
  if (fact.contains("two_decimals") && two != fact.at("two_decimals").get<int>()) throw FactFailed(std::to_string(two) + " with two decimals");
  if (fact.contains("three_decimals") && three != fact.at("three_decimals").get<int>()) throw FactFailed(std::to_string(three) + " with three decimals");
}

// Each of "points" has "min".."max" values off the grid (both occur), and
// those values lie within value_min..value_max (both occur).
TAVREL_FACT_CHECK(g34_44_off_grid_per_point) {
  const auto& s = ctx.set();
  const std::string step = fact.at("step").get<std::string>();
  int lo = 1 << 30, hi = 0;
  double vmin = INFINITY, vmax = -INFINITY;
  for (const auto& p : fact.at("points")) {
    const int i = p.get<int>();
    int n = 0;
    for (int k = 1; k <= s.nin; ++k)
      if (!on_step(s.at(i, k), step)) ++n, vmin = std::min(vmin, s.at(i, k)), vmax = std::max(vmax, s.at(i, k));
    lo = std::min(lo, n), hi = std::max(hi, n);
  }
  if (lo != fact.at("min").get<int>() || hi != fact.at("max").get<int>())
    throw FactFailed("from " + std::to_string(lo) + " to " + std::to_string(hi) + " off-grid values per point");
  if (fact.contains("value_min")) expect_value(vmin, fact.at("value_min"), Json::object(), "the smallest off-grid value");
  if (fact.contains("value_max")) expect_value(vmax, fact.at("value_max"), Json::object(), "the largest off-grid value");
}

// Every input has "min".."max" values off the grid (both occur).
TAVREL_FACT_CHECK(g34_44_off_grid_per_input) {
  const auto& s = ctx.set();
  const std::string step = fact.at("step").get<std::string>();
  int lo = 1 << 30, hi = 0;
  for (int k = 1; k <= s.nin; ++k) {
    int n = 0;
    for (int i = 1; i <= s.npts; ++i) n += !on_step(s.at(i, k), step);
    lo = std::min(lo, n), hi = std::max(hi, n);
  }
  if (lo != fact.at("min").get<int>() || hi != fact.at("max").get<int>())
    throw FactFailed("from " + std::to_string(lo) + " to " + std::to_string(hi) + " off-grid values per input");
}

// How many values stand at their variable's lower and at its upper bound.
TAVREL_FACT_CHECK(g34_44_at_bound_count) {
  double lower[124], upper[124], thresh[68];
  get_bbbb(lower, upper, thresh);
  const auto& s = ctx.set();
  int lo = 0, up = 0;
  for (int k = 1; k <= s.nin; ++k)
    for (int i = 1; i <= s.npts; ++i) lo += s.at(i, k) == lower[k - 1], up += s.at(i, k) == upper[k - 1];
  if (lo != fact.at("lower").get<int>() || up != fact.at("upper").get<int>())
    throw FactFailed(std::to_string(lo) + " values at the lower bound, " + std::to_string(up) + " at the upper");
}

// The points of the group lie close together: no two differ by more than
// "within" in any input; each differs from every point outside the group by
// at least "apart" in some input.
TAVREL_FACT_CHECK(g34_44_cluster) {
  const auto& s = ctx.set();
  const auto group = int_set(fact.at("points"));
  const double within = number(fact.at("within")), apart = number(fact.at("apart"));
  double widest = 0;
  for (int a : group)
    for (int b : group)
      for (int k = 1; k <= s.nin; ++k) widest = std::max(widest, std::fabs(s.at(a, k) - s.at(b, k)));
  if (widest > within + 1e-12) throw FactFailed("two of the group differ by " + str(widest));
  for (int a : group)
    for (int i = 1; i <= s.npts; ++i) {
      if (group.count(i)) continue;
      double most = 0;
      for (int k = 1; k <= s.nin; ++k) most = std::max(most, std::fabs(s.at(a, k) - s.at(i, k)));
      if (most < apart - 1e-12)
        throw FactFailed("points " + std::to_string(a) + " and " + std::to_string(i) + " differ by at most " + str(most));
    }
}

// Points of this set equal points of "other" in every input, bit for bit:
// the first "count" in the same numbering, or the listed pairs [this, other].
static void expect_same_point(const DesignSetData& s, int i, const DesignSetData& o, int j) {
  for (int k = 1; k <= s.nin; ++k)
    if (s.at(i, k) != o.at(j, k))
      throw FactFailed("point " + std::to_string(i) + " differs from point " + std::to_string(j) + " of " + o.name);
}

TAVREL_FACT_CHECK(g34_44_first_points_of) {
  const auto& o = ctx.set_named(fact.at("other").get<std::string>());
  for (int i = 1; i <= fact.at("count").get<int>(); ++i) expect_same_point(ctx.set(), i, o, i);
}

TAVREL_FACT_CHECK(g34_44_points_in_other) {
  const auto& o = ctx.set_named(fact.at("other").get<std::string>());
  for (const auto& p : fact.at("pairs")) expect_same_point(ctx.set(), p[0].get<int>(), o, p[1].get<int>());
}

}  // namespace tavrel::facts

namespace tavrel::facts {

// The sign and the threshold that func applies to this model's slot.
TAVREL_FACT_CHECK(g34_44_sign_thresh) {
  double lower[124], upper[124], thresh[68];
  std::int32_t ssss[68];
  get_bbbb(lower, upper, thresh);
  get_ssss(ssss);
  const int k = ctx.model_number();
  if (ssss[k - 1] != fact.at("ssss").get<int>()) throw FactFailed("the sign is " + std::to_string(ssss[k - 1]));
  expect_value(thresh[k - 1], fact.at("thresh"), Json::object(), "the threshold");
}

}  // namespace tavrel::facts
