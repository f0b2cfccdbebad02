// Checks of facts about the models g22 to g33 (design set D22) that the
// common kinds do not express: digit counts of the constants, scaled weights
// by input, design-point values after normalisation, the trend and the
// log-scale sum yj at an input, correlation sums at an input, non-finite inputs,
// exact sums of parts of a table.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <mpfr.h>

#include "fact_check.h"
#include "func.h"

namespace tavrel::facts {
namespace {

std::string str(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

std::string list(const std::vector<int>& v) {
  std::string s;
  for (std::size_t i = 0; i < v.size() && i < 20; ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  if (v.size() > 20) s += ", ... (" + std::to_string(v.size()) + " in all)";
  return s;
}

std::vector<int> ints(const Json& j) {
  std::vector<int> out;
  for (const auto& v : j) out.push_back(v.get<int>());
  return out;
}

// A decimal, or "+inf", "-inf", "inf", "nan".
double value_of(const std::string& s) {
  if (s == "+inf" || s == "inf") return INFINITY;
  if (s == "-inf") return -INFINITY;
  if (s == "nan") return NAN;
  return number(Json(s));
}

// Only the tolerance fields of a fact, or of a part of one.
Json tolerance(const Json& j) {
  Json t = Json::object();
  for (const char* key : {"tol", "rel", "ulps", "digits", "cut"})
    if (j.contains(key)) t[key] = j.at(key);
  return t;
}

Json digits_tol(int d) { return Json{{"digits", d}}; }

// Significant digits of the shortest decimal that reads back to v.
int significant_digits(double v) {
  char b[40];
  for (int p = 1; p <= 17; ++p) {
    std::snprintf(b, sizeof b, "%.*e", p - 1, v);
    if (std::strtod(b, nullptr) == v) {
      std::string mant(b, std::strchr(b, 'e'));
      std::string digits;
      for (char c : mant)
        if (c >= '0' && c <= '9') digits += c;
      while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
      return static_cast<int>(digits.size());
    }
  }
  return 17;
}

// The terms of the exact product a * b: its double and the rounding error.
void push_product(std::vector<double>& terms, double a, double b) {
  const double p = a * b;
  terms.push_back(p);
  terms.push_back(std::fma(a, b, -p));
}

// theta(k) r(k)^1.9, r the spread of input k over the set.
std::vector<long double> scaled_weights(const CheckContext& ctx) {
  std::vector<long double> w;
  for (int k = 1; k <= ctx.set().nin; ++k)
    w.push_back(ctx.model().theta[k - 1] * std::pow(static_cast<long double>(input_spread(ctx.set(), k)), 1.9L));
  return w;
}

bool near_level(long double v, long double level, long double rel) { return std::fabs(v - level) <= level * rel; }

// The model input vector a fact names:
//   "point": i          design point i
//   "design": d         func's xs for a design of all d, with "set": {"k": "v"}
//                       replacing design values before the scaling
//   "uniform": u        every input u
//   "midpoint": true    (lower(k) + upper(k)) / 2, in double
//   "corner": min|max   each input at the bound that lowers (raises) its trend term
// then "xs": {"k": "v"} replaces inputs of the vector itself.
std::vector<double> input_vector(const Json& f, const CheckContext& ctx) {
  const int nin = ctx.set().nin;
  std::vector<double> x(nin);
  if (f.contains("point")) {
    const int p = f.at("point").get<int>();
    for (int k = 1; k <= nin; ++k) x[k - 1] = ctx.set().at(p, k);
  } else if (f.contains("design")) {
    const double d = number(f.at("design"));
    x = ctx.func_input(d);
    if (f.contains("set")) {
      const ProblemState& ps = filled_problem_tables();
      for (const auto& [key, v] : f.at("set").items()) {
        const int k = std::stoi(key);
        const long double lo = ps.lower[k - 1], hi = ps.upper[k - 1];
        x[k - 1] = static_cast<double>(lo + static_cast<long double>(value_of(v.get<std::string>())) * (hi - lo));
      }
    }
  } else if (f.contains("uniform")) {
    x.assign(nin, number(f.at("uniform")));
  } else if (f.value("midpoint", false)) {
    const ProblemState& ps = filled_problem_tables();
    for (int k = 0; k < nin; ++k) x[k] = (ps.lower[k] + ps.upper[k]) / 2;
  } else if (f.contains("corner")) {
    const ProblemState& ps = filled_problem_tables();
    const bool low = f.at("corner").get<std::string>() == "min";
    for (int k = 0; k < nin; ++k) {
      const bool up = (ctx.model().beta[k + 1] > 0) != low;
      x[k] = up ? ps.upper[k] : ps.lower[k];
    }
  } else {
    throw FactFailed("the fact names no input vector");
  }
  if (f.contains("xs"))
    for (const auto& [key, v] : f.at("xs").items()) x[std::stoi(key) - 1] = value_of(v.get<std::string>());
  return x;
}

// The prediction's own arithmetic, step by step: each assignment formed in
// extended precision and rounded to double when stored.
double trend_of(const ModelData& m, const std::vector<double>& x) {
  double yj = m.beta[0];
  for (int k = 0; k < m.nin; ++k)
    yj = static_cast<double>(static_cast<long double>(m.beta[k + 1]) * x[k] + yj);
  return yj;
}

std::vector<double> point_sums(const ModelData& m, const DesignSetData& s, const std::vector<double>& x) {
  std::vector<double> sums(s.npts, 0.0);
  for (int i = 1; i <= s.npts; ++i)
    for (int k = 1; k <= m.nin; ++k) {
      const double d = static_cast<double>(std::fabs(static_cast<long double>(x[k - 1]) - s.at(i, k)));
      const double dxp = std::pow(d, m.p);
      sums[i - 1] = static_cast<double>(static_cast<long double>(m.theta[k - 1]) * dxp + sums[i - 1]);
    }
  return sums;
}

double yj_of(const ModelData& m, const DesignSetData& s, const std::vector<double>& x) {
  double yj = trend_of(m, x);
  const auto sums = point_sums(m, s, x);
  for (int i = 0; i < m.nused; ++i) {
    const double t = static_cast<double>(static_cast<long double>(m.pcoef[i]) * (1.0L - m.evp));
    yj = static_cast<double>(static_cast<long double>(std::exp(-sums[i])) * t + yj);
  }
  return yj;
}

// yj, after making sure that this replica of the prediction writes what the
// program's own prediction writes.
double checked_yj(const CheckContext& ctx, const std::vector<double>& x) {
  const auto& m = ctx.model();
  const double yj = yj_of(m, ctx.set(), x);
  const double out = m.uselog ? static_cast<double>(static_cast<long double>(std::exp(yj)) + m.offset) : yj;
  const double want = ctx.predict(x.data());
  if (std::memcmp(&out, &want, sizeof out) != 0 && !(std::isnan(out) && std::isnan(want)))
    throw FactFailed("the replica of the prediction gives " + str(out) + ", the program " + str(want));
  return yj;
}

double normalised(const CheckContext& ctx, double raw) {
  filled_problem_tables();
  normalise_constraint(ctx.model_number(), raw);
  return raw;
}

}  // namespace

// How many entries of a table hold exactly "value".
TAVREL_FACT_CHECK(d22a_count_equal) {
  const auto& v = model_table(ctx.model(), fact.at("table").get<std::string>());
  const int n = static_cast<int>(std::count(v.begin(), v.end(), number(fact.at("value"))));
  if (n != fact.at("count").get<int>()) throw FactFailed(std::to_string(n) + " entries hold the value");
}

// The sum of the magnitudes of a table, to its tolerance.
TAVREL_FACT_CHECK(d22a_abs_sum) {
  const auto& v = model_table(ctx.model(), fact.at("table").get<std::string>());
  long double total = 0;
  for (double x : v) total += std::fabs(x);
  expect_value(static_cast<double>(total), fact.at("value"), fact, "the sum of magnitudes");
}

// The prediction at design point "point" with input "input" replaced by "x".
TAVREL_FACT_CHECK(d22a_predict_point_with_input) {
  std::vector<double> x(ctx.set().nin);
  for (int k = 1; k <= ctx.set().nin; ++k) x[k - 1] = ctx.set().at(fact.at("point").get<int>(), k);
  x[fact.at("input").get<int>() - 1] = value_of(fact.at("x").get<std::string>());
  expect_value(ctx.predict(x.data()), fact.at("value"), fact, "the prediction");
}

// How many entries have each count of significant digits ("counts":
// {"15": n, ...}, all entries accounted for), or that none has more than "max".
TAVREL_FACT_CHECK(d22a_sig_digits) {
  const auto& v = model_table(ctx.model(), fact.at("table").get<std::string>());
  std::map<int, int> got;
  for (double x : v) ++got[significant_digits(x)];
  if (fact.contains("max") && got.rbegin()->first > fact.at("max").get<int>())
    throw FactFailed(std::to_string(got.rbegin()->second) + " entries have " + std::to_string(got.rbegin()->first) + " digits");
  if (fact.contains("counts")) {
    std::map<int, int> want;
    for (const auto& [d, n] : fact.at("counts").items()) want[std::stoi(d)] = n.get<int>();
    if (got != want) {
      std::string s;
      for (const auto& [d, n] : got) s += " " + std::to_string(n) + " with " + std::to_string(d) + ";";
      throw FactFailed("digit counts:" + s);
    }
  }
}

// The design-point values rounded to "decimals" are all different.
TAVREL_FACT_CHECK(d22a_points_distinct) {
  const long double scale = std::pow(10.0L, fact.at("decimals").get<int>());
  std::map<long double, int> seen;
  for (int i = 1; i <= ctx.set().npts; ++i) {
    const long double r = std::nearbyint(ctx.predict_at_point(i) * scale);
    if (auto [it, fresh] = seen.emplace(r, i); !fresh)
      throw FactFailed("points " + std::to_string(it->second) + " and " + std::to_string(i) + " give the same value");
  }
}

// The mean of the design-point values.
TAVREL_FACT_CHECK(d22a_points_mean) {
  long double total = 0;
  for (int i = 1; i <= ctx.set().npts; ++i) total += ctx.predict_at_point(i);
  expect_value(static_cast<double>(total / ctx.set().npts), fact.at("value"), fact, "the mean design-point value");
}

// The value at a design point after func's normalisation.
TAVREL_FACT_CHECK(d22a_point_normalised) {
  const int p = fact.at("point").get<int>();
  expect_value(normalised(ctx, ctx.predict_at_point(p)), fact.at("value"), fact,
               "the normalised value at point " + std::to_string(p));
}

// How many design points give a negative and a positive normalised value.
TAVREL_FACT_CHECK(d22a_points_sign_counts) {
  std::set<int> skip;
  for (int p : ints(list_field(fact, "except_points"))) skip.insert(p);
  int neg = 0, pos = 0;
  for (int i = 1; i <= ctx.set().npts; ++i) {
    if (skip.count(i)) continue;
    const double v = normalised(ctx, ctx.predict_at_point(i));
    neg += v < 0;
    pos += v > 0;
  }
  if (neg != fact.at("negative").get<int>() || pos != fact.at("positive").get<int>())
    throw FactFailed(std::to_string(neg) + " negative and " + std::to_string(pos) + " positive");
}

// The model's value for a design of all "design" with some values replaced,
// raw or after normalisation.
TAVREL_FACT_CHECK(d22a_func_design) {
  const auto x = input_vector(fact, ctx);
  const double raw = ctx.predict(x.data());
  const bool norm = fact.value("stage", std::string("raw")) == "normalised";
  expect_value(norm ? normalised(ctx, raw) : raw, fact.at("value"), fact, "the value");
}

// The correlation sums at an input vector: every exp(-sum) zero ("all_zero"),
// none zero ("all_nonzero"), every sum above "min_above".
TAVREL_FACT_CHECK(d22a_point_sums) {
  const auto x = input_vector(fact, ctx);
  const auto sums = point_sums(ctx.model(), ctx.set(), x);
  for (int i = 1; i <= ctx.set().npts; ++i) {
    const double e = std::exp(-sums[i - 1]);
    if (fact.value("all_zero", false) && e != 0) throw FactFailed("exp(-sum) of point " + std::to_string(i) + " is " + str(e));
    if (fact.value("all_nonzero", false) && e == 0) throw FactFailed("exp(-sum) of point " + std::to_string(i) + " is 0");
    if (fact.contains("min_above") && !(sums[i - 1] > number(fact.at("min_above"))))
      throw FactFailed("the sum of point " + std::to_string(i) + " is " + str(sums[i - 1]));
  }
}

// Scaled weights of named inputs, to "digits"; with "top", the inputs of the
// largest scaled weights in falling order.
TAVREL_FACT_CHECK(d22a_scaled_theta_values) {
  const auto w = scaled_weights(ctx);
  const Json tol = digits_tol(fact.at("digits").get<int>());
  for (const auto& [key, v] : fact.at("values").items())
    expect_value(static_cast<double>(w[std::stoi(key) - 1]), v, tol, "the scaled weight of input " + key);
  if (fact.contains("top")) {
    std::vector<int> idx(w.size());
    for (std::size_t k = 0; k < w.size(); ++k) idx[k] = static_cast<int>(k) + 1;
    std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) { return w[a - 1] > w[b - 1]; });
    const auto want = ints(fact.at("top"));
    const std::vector<int> got(idx.begin(), idx.begin() + static_cast<long>(want.size()));
    if (got != want) throw FactFailed("the largest scaled weights are at " + list(got));
  }
}

// The largest scaled weight and its input.
TAVREL_FACT_CHECK(d22a_scaled_theta_max) {
  const auto w = scaled_weights(ctx);
  const int at = static_cast<int>(std::max_element(w.begin(), w.end()) - w.begin()) + 1;
  if (at != fact.at("at").get<int>()) throw FactFailed("the largest scaled weight is at input " + std::to_string(at));
  expect_value(static_cast<double>(w[at - 1]), fact.at("value"), fact, "the largest scaled weight");
}

// The sum of the scaled weights over all inputs, optionally below "below".
TAVREL_FACT_CHECK(d22a_scaled_theta_sum) {
  long double total = 0;
  for (long double v : scaled_weights(ctx)) total += v;
  expect_value(static_cast<double>(total), fact.at("value"), fact, "the sum of the scaled weights");
  if (fact.contains("below") && !(total < number(fact.at("below"))))
    throw FactFailed("the sum of the scaled weights is " + str(static_cast<double>(total)));
}

// The named inputs have the scaled weight "value", to a relative "rel".
TAVREL_FACT_CHECK(d22a_scaled_theta_at) {
  const auto w = scaled_weights(ctx);
  const long double level = number(fact.at("value")), rel = number(fact.at("rel"));
  for (int k : ints(fact.at("at")))
    if (!near_level(w[k - 1], level, rel)) throw FactFailed("input " + std::to_string(k) + " scales to " + str(static_cast<double>(w[k - 1])));
}

// Exactly the named inputs have a scaled weight strictly between lo and hi
// (off both ends by more than the relative "rel").
TAVREL_FACT_CHECK(d22a_scaled_theta_between) {
  const auto w = scaled_weights(ctx);
  const long double lo = number(fact.at("lo")), hi = number(fact.at("hi")), rel = number(fact.at("rel"));
  std::vector<int> got;
  for (int k = 1; k <= static_cast<int>(w.size()); ++k)
    if (w[k - 1] > lo && w[k - 1] < hi && !near_level(w[k - 1], lo, rel) && !near_level(w[k - 1], hi, rel)) got.push_back(k);
  if (got != ints(fact.at("at"))) throw FactFailed("strictly between: " + list(got));
}

// The inputs off the floor level (and off "exclude_levels"): how many, and
// their smallest and largest scaled weight with its input.
TAVREL_FACT_CHECK(d22a_scaled_theta_band) {
  const auto w = scaled_weights(ctx);
  const long double floor = number(fact.at("floor")), rel = number(fact.at("rel"));
  std::vector<long double> levels;
  for (const auto& l : list_field(fact, "exclude_levels")) levels.push_back(number(l));
  int n = 0, min_at = 0, max_at = 0;
  for (int k = 1; k <= static_cast<int>(w.size()); ++k) {
    if (near_level(w[k - 1], floor, rel)) continue;
    if (std::any_of(levels.begin(), levels.end(), [&](long double l) { return near_level(w[k - 1], l, rel); })) continue;
    ++n;
    if (min_at == 0 || w[k - 1] < w[min_at - 1]) min_at = k;
    if (max_at == 0 || w[k - 1] > w[max_at - 1]) max_at = k;
  }
  if (n != fact.at("count_others").get<int>()) throw FactFailed(std::to_string(n) + " inputs off the floor");
  if (n == 0) return;
  const int d = fact.value("digits", 3);
  if (fact.contains("min")) expect_value(static_cast<double>(w[min_at - 1]), fact.at("min"), digits_tol(fact.value("min_digits", d)), "the smallest");
  if (fact.contains("max")) expect_value(static_cast<double>(w[max_at - 1]), fact.at("max"), digits_tol(fact.value("max_digits", d)), "the largest");
  if (fact.contains("min_at") && min_at != fact.at("min_at").get<int>()) throw FactFailed("the smallest is at input " + std::to_string(min_at));
  if (fact.contains("max_at") && max_at != fact.at("max_at").get<int>()) throw FactFailed("the largest is at input " + std::to_string(max_at));
}

// Entry (index + shift) is positive exactly for the listed indices and
// negative for every other index of the table beyond the shift.
TAVREL_FACT_CHECK(d22a_positive_at) {
  const auto& v = model_table(ctx.model(), fact.at("table").get<std::string>());
  const int shift = fact.value("shift", 0);
  std::vector<int> got;
  for (int i = 1; i + shift <= static_cast<int>(v.size()); ++i) {
    const double x = v[i + shift - 1];
    if (x > 0) got.push_back(i);
    else if (!(x < 0)) throw FactFailed("entry " + std::to_string(i + shift) + " is " + str(x));
  }
  if (got != ints(fact.at("at"))) throw FactFailed("positive at " + list(got));
}

// Every entry in "over" but those of "except_at" is below "max" in magnitude.
TAVREL_FACT_CHECK(d22a_abs_below) {
  const auto& v = model_table(ctx.model(), fact.at("table").get<std::string>());
  const auto over = over_of(fact, static_cast<int>(v.size()));
  const auto ex = ints(list_field(fact, "except_at"));
  const double max = number(fact.at("max"));
  for (int i : over)
    if (std::find(ex.begin(), ex.end(), i) == ex.end() && !(std::fabs(v[i - 1]) < max))
      throw FactFailed("entry " + std::to_string(i) + " is " + str(v[i - 1]));
}

// Exactly the listed entries exceed "min" in magnitude.
TAVREL_FACT_CHECK(d22a_abs_above) {
  const auto& v = model_table(ctx.model(), fact.at("table").get<std::string>());
  const double min = number(fact.at("min"));
  std::vector<int> got;
  for (int i = 1; i <= static_cast<int>(v.size()); ++i)
    if (std::fabs(v[i - 1]) > min) got.push_back(i);
  if (got != ints(fact.at("at"))) throw FactFailed("above " + str(min) + " at " + list(got));
}

// The smallest (or largest) entries in order, with their values.
TAVREL_FACT_CHECK(d22a_ranked) {
  const auto& v = model_table(ctx.model(), fact.at("table").get<std::string>());
  const bool low = fact.at("which").get<std::string>() == "min";
  std::vector<int> idx(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) idx[i] = static_cast<int>(i) + 1;
  std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) { return low ? v[a - 1] < v[b - 1] : v[a - 1] > v[b - 1]; });
  const auto want = ints(fact.at("at"));
  const std::vector<int> got(idx.begin(), idx.begin() + static_cast<long>(want.size()));
  if (got != want) throw FactFailed("in order: " + list(got));
  for (std::size_t n = 0; n < want.size(); ++n)
    expect_value(v[want[n] - 1], fact.at("values")[n], Json::object(), "entry " + std::to_string(want[n]));
}

// Exact sums of the magnitudes ("abs"), the positive and the negative
// entries, each rounded once; "plus_beta1" adds beta(1) to the signed ones.
TAVREL_FACT_CHECK(d22a_exact_sums) {
  const auto& v = model_table(ctx.model(), fact.at("table").get<std::string>());
  std::vector<double> mag, pos, neg;
  for (double x : v) {
    mag.push_back(std::fabs(x));
    (x > 0 ? pos : neg).push_back(x);
  }
  if (fact.value("plus_beta1", false)) pos.push_back(ctx.model().beta[0]), neg.push_back(ctx.model().beta[0]);
  const Json tol = tolerance(fact);
  if (fact.contains("abs")) expect_value(exact_sum(mag), fact.at("abs"), tol, "the sum of magnitudes");
  if (fact.contains("positive")) expect_value(exact_sum(pos), fact.at("positive"), tol, "the positive sum");
  if (fact.contains("negative")) expect_value(exact_sum(neg), fact.at("negative"), tol, "the negative sum");
}

// The exact sum of the table is at most "rel" of the sum of its magnitudes.
TAVREL_FACT_CHECK(d22a_sum_rel) {
  const auto& v = model_table(ctx.model(), fact.at("table").get<std::string>());
  long double mag = 0;
  for (double x : v) mag += std::fabs(x);
  const double s = exact_sum(v);
  if (!(std::fabs(s) <= number(fact.at("rel")) * mag))
    throw FactFailed("the exact sum is " + str(s) + ", " + str(static_cast<double>(std::fabs(s) / mag)) + " of the magnitudes");
}

// The weighted column sums c(k) = sum_i pcoef(i) s(i,k), exact: the largest
// and smallest |c(k)| with their inputs, the sum of magnitudes of the terms
// at the largest, and the range of those sums of magnitudes.
TAVREL_FACT_CHECK(d22a_column_sums) {
  const auto& m = ctx.model();
  const auto& s = ctx.set();
  std::vector<double> c(s.nin), mag(s.nin);
  for (int k = 1; k <= s.nin; ++k) {
    std::vector<double> terms;
    long double a = 0;
    for (int i = 1; i <= s.npts; ++i) {
      push_product(terms, m.pcoef[i - 1], s.at(i, k));
      a += std::fabs(static_cast<long double>(m.pcoef[i - 1]) * s.at(i, k));
    }
    c[k - 1] = std::fabs(exact_sum(terms));
    mag[k - 1] = static_cast<double>(a);
  }
  const int max_at = static_cast<int>(std::max_element(c.begin(), c.end()) - c.begin()) + 1;
  const int min_at = static_cast<int>(std::min_element(c.begin(), c.end()) - c.begin()) + 1;
  const int d = fact.value("digits", 3);
  if (fact.contains("max_at") && max_at != fact.at("max_at").get<int>()) throw FactFailed("the largest is at input " + std::to_string(max_at));
  if (fact.contains("min_at") && min_at != fact.at("min_at").get<int>()) throw FactFailed("the smallest is at input " + std::to_string(min_at));
  if (fact.contains("max")) expect_value(c[max_at - 1], fact.at("max"), digits_tol(d), "the largest column sum");
  if (fact.contains("min")) expect_value(c[min_at - 1], fact.at("min"), digits_tol(fact.value("min_digits", d)), "the smallest column sum");
  if (fact.contains("max_mag")) expect_value(mag[max_at - 1], fact.at("max_mag"), digits_tol(fact.value("mag_digits", 6)), "its sum of magnitudes");
  const Json mt = digits_tol(fact.value("mag_digits", 2));
  if (fact.contains("mag_min")) expect_value(*std::min_element(mag.begin(), mag.end()), fact.at("mag_min"), mt, "the smallest sum of magnitudes");
  if (fact.contains("mag_max")) expect_value(*std::max_element(mag.begin(), mag.end()), fact.at("mag_max"), mt, "the largest sum of magnitudes");
}

// sum_i pcoef(i) times the trend at design point i, exact.
TAVREL_FACT_CHECK(d22a_trend_cancel) {
  const auto& m = ctx.model();
  const auto& s = ctx.set();
  std::vector<double> terms, x(s.nin);
  for (int i = 1; i <= s.npts; ++i) {
    for (int k = 1; k <= s.nin; ++k) x[k - 1] = s.at(i, k);
    push_product(terms, m.pcoef[i - 1], trend_of(m, x));
  }
  expect_value(exact_sum(terms), fact.at("value"), fact, "the weighted sum of the trend");
}

// The trend part of yj at an input vector.
TAVREL_FACT_CHECK(d22a_trend) {
  expect_value(trend_of(ctx.model(), input_vector(fact, ctx)), fact.at("value"), fact, "the trend");
}

// yj, the value before the output step, at an input vector.
TAVREL_FACT_CHECK(d22a_yj) {
  expect_value(checked_yj(ctx, input_vector(fact, ctx)), fact.at("value"), fact, "yj");
}

// The output at an input vector: "expect" is "finite", "+inf", "-inf",
// "nan", "trend" (exactly the trend at that vector) or a decimal.
TAVREL_FACT_CHECK(d22a_predict_nonfinite) {
  const auto x = input_vector(fact, ctx);
  const double got = ctx.predict(x.data());
  const std::string e = fact.at("expect").get<std::string>();
  bool ok;
  if (e == "finite") ok = std::isfinite(got);
  else if (e == "+inf") ok = got == INFINITY;
  else if (e == "-inf") ok = got == -INFINITY;
  else if (e == "nan") ok = std::isnan(got);
  else if (e == "trend") ok = got == trend_of(ctx.model(), x);
  else {
    expect_value(got, fact.at("expect"), fact, "the prediction");
    return;
  }
  if (!ok) throw FactFailed("the prediction is " + str(got) + ", not " + e);
}

// At every design point the value is within a relative "rel" of a decimal
// with at most "decimals" decimals.
TAVREL_FACT_CHECK(d22a_points_decimals_rel) {
  const long double scale = std::pow(10.0L, fact.at("decimals").get<int>());
  const long double rel = number(fact.at("rel"));
  std::vector<int> bad;
  for (int i = 1; i <= ctx.set().npts; ++i) {
    const long double v = ctx.predict_at_point(i);
    const long double near = std::nearbyint(v * scale) / scale;
    if (!(std::fabs(v - near) <= rel * std::fabs(near))) bad.push_back(i);
  }
  if (!bad.empty()) throw FactFailed("off the decimals at points " + list(bad));
}

// sigmasqr is the process-variance estimate of the model's own tables:
// sum_i pcoef(i) (yj(i) - trend(i)) / npts, yj(i) the value before the
// output step at design point i.
TAVREL_FACT_CHECK(d22a_sigmasqr_estimate) {
  const auto& m = ctx.model();
  const auto& s = ctx.set();
  std::vector<double> x(s.nin);
  long double total = 0;
  for (int i = 1; i <= s.npts; ++i) {
    for (int k = 1; k <= s.nin; ++k) x[k - 1] = s.at(i, k);
    total += static_cast<long double>(m.pcoef[i - 1]) * (yj_of(m, s, x) - static_cast<long double>(trend_of(m, x)));
  }
  expect_value(m.sigmasqr, Json(str(static_cast<double>(total / s.npts))), fact, "sigmasqr against the estimate");
}

// The change of the trend across the width of input k, beta(k+1) w(k): the
// named inputs to their tolerances, every other one at most "max_others" in
// magnitude, and the sum over all inputs.
TAVREL_FACT_CHECK(d22a_slope_spans) {
  const auto& m = ctx.model();
  std::vector<double> span(m.nin);
  long double total = 0;
  for (int k = 1; k <= m.nin; ++k) {
    span[k - 1] = static_cast<double>(static_cast<long double>(m.beta[k]) * input_spread(ctx.set(), k));
    total += span[k - 1];
  }
  std::set<int> named;
  for (const auto& sp : fact.at("spans")) {
    const int k = sp.at("input").get<int>();
    named.insert(k);
    expect_value(span[k - 1], sp.at("value"), tolerance(sp), "the span of input " + std::to_string(k));
  }
  const double max = number(fact.at("max_others"));
  for (int k = 1; k <= m.nin; ++k)
    if (!named.count(k) && !(std::fabs(span[k - 1]) <= max))
      throw FactFailed("the span of input " + std::to_string(k) + " is " + str(span[k - 1]));
  expect_value(static_cast<double>(total), fact.at("total"), Json{{"tol", fact.at("total_tol")}}, "the sum of the spans");
}

}  // namespace tavrel::facts
