// Checks for the facts of design set D2 and its models g3 to g6 that the
// standard fact kinds do not express: normalised correlation weights, the
// fixed inputs 60 to 96, near-identical point pairs, far-field results and
// the cancellation of the correlation terms through func.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "fact_check.h"

namespace tavrel::facts {
namespace {

using ld = long double;

std::string fmt(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Significant digits written in a decimal string: "0.0037" has 2, "0.140" 3.
int written_digits(const std::string& dec) {
  int n = 0;
  bool started = false;
  for (char c : dec) {
    if (c == 'e' || c == 'E') break;
    if (c < '0' || c > '9') continue;
    if (c != '0') started = true;
    if (started) ++n;
  }
  return n;
}

// Whether `actual` rounds to the stated decimal at `digits` significant digits
// (the digits written in it unless given).
void expect_digits(double actual, const std::string& stated, int digits, const std::string& what) {
  Json tol = {{"digits", digits > 0 ? digits : written_digits(stated)}};
  std::string how;
  if (!within(actual, stated, tol, how)) throw FactFailed(what + " is " + fmt(actual) + ", not " + stated + " (" + how + ")");
}

std::vector<int> int_list(const Json& v) { return v.get<std::vector<int>>(); }

// "inputs": "all" or a list; "inputs": [a, b] ranges go through inputs_of.
std::vector<int> input_list(const Json& fact, int nin) {
  const Json& v = fact.at("inputs");
  if (v.is_string()) {
    std::vector<int> all(nin);
    for (int k = 0; k < nin; ++k) all[k] = k + 1;
    return all;
  }
  return int_list(v);
}

// Design range of input k (from 1): largest minus smallest value, in double.
double design_range(const DesignSetData& s, int k) {
  double lo = s.at(1, k), hi = lo;
  for (int i = 2; i <= s.npts; ++i) {
    lo = std::min(lo, s.at(i, k));
    hi = std::max(hi, s.at(i, k));
  }
  return hi - lo;
}

// Normalised weight theta(k) R(k)^1.9 of the stored doubles, without rounding
// to double on the way, so that tolerances measure the tables only.
ld norm_weight(const CheckContext& ctx, int k) {
  return static_cast<ld>(ctx.model().theta[k - 1]) * std::pow(static_cast<ld>(design_range(ctx.set(), k)), 1.9L);
}

bool near_rel(ld a, ld b, ld rel) { return std::fabs(a - b) <= rel * std::fabs(b); }

// The fixed values that func feeds into inputs 60 to 96: the same for any design.
std::vector<double> fixed_values(const CheckContext& ctx) { return ctx.func_input(0.5); }

// A decimal of at most `digits` significant digits converts to v.
bool has_short_decimal(double v, int digits) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.*g", digits, v);
  return std::strtod(buf, nullptr) == v;
}

// The correlation terms pcoef(i) exp(-sum(i)) at x, as the prediction forms them.
std::vector<double> correlation_terms(const CheckContext& ctx, const std::vector<double>& x) {
  const ModelData& m = ctx.model();
  const DesignSetData& s = ctx.set();
  std::vector<double> terms(s.npts);
  for (int i = 1; i <= s.npts; ++i) {
    double sum = 0.0;
    for (int k = 1; k <= s.nin; ++k) {
      double d = static_cast<double>(std::fabs(static_cast<ld>(x[k - 1]) - s.at(i, k)));
      sum = static_cast<double>(static_cast<ld>(m.theta[k - 1]) * std::pow(d, m.p) + sum);
    }
    terms[i - 1] = static_cast<double>(static_cast<ld>(std::exp(-sum)) * m.pcoef[i - 1]);
  }
  return terms;
}

std::vector<double> design_point(const DesignSetData& s, int i) {
  std::vector<double> x(s.nin);
  for (int k = 1; k <= s.nin; ++k) x[k - 1] = s.at(i, k);
  return x;
}

}  // namespace

// ---- design set ----

// Every value of the set (or of the model's real constants) is the double
// nearest to a decimal of at most "digits" significant digits.
TAVREL_FACT_CHECK(d2_max_sig_digits) {
  const int digits = fact.at("digits").get<int>();
  auto check = [&](const std::vector<double>& v, const std::string& what) {
    for (std::size_t i = 0; i < v.size(); ++i)
      if (!has_short_decimal(v[i], digits))
        throw FactFailed(what + " entry " + std::to_string(i + 1) + " = " + fmt(v[i]) + " needs more than " + std::to_string(digits) + " digits");
  };
  if (!fact.contains("tables")) return check(ctx.set().s, "s");
  const ModelData& m = ctx.model();
  for (const std::string t : fact.at("tables")) {
    if (t == "theta") check(m.theta, t);
    else if (t == "beta") check(m.beta, t);
    else if (t == "pcoef") check(m.pcoef, t);
    else if (t == "scalars") check({m.p, m.evp, m.sigmasqr, m.offset}, "p, evp, sigmasqr, offset");
    else throw FactFailed("unknown table " + t);
  }
}

// Design ranges of groups of inputs, each within the fact's tolerance of its
// stated value.
TAVREL_FACT_CHECK(d2_design_ranges) {
  for (const Json& group : fact.at("ranges"))
    for (int k : int_list(group.at("inputs"))) {
      std::string how;
      double r = design_range(ctx.set(), k);
      if (!within(r, group.at("value").get<std::string>(), fact, how))
        throw FactFailed("range of input " + std::to_string(k) + " is " + fmt(r) + " (" + how + ")");
    }
}

// Smallest or largest design range over "over", taken at exactly the inputs "at".
TAVREL_FACT_CHECK(d2_design_range_extreme) {
  const bool want_min = fact.at("which") == "min";
  std::vector<int> over = int_list(fact.at("over"));
  double best = design_range(ctx.set(), over.front());
  for (int k : over) {
    double r = design_range(ctx.set(), k);
    best = want_min ? std::min(best, r) : std::max(best, r);
  }
  std::vector<int> at;
  for (int k : over)
    if (design_range(ctx.set(), k) == best) at.push_back(k);
  if (at != int_list(fact.at("at"))) throw FactFailed("extreme range " + fmt(best) + " is not at exactly the inputs stated");
  std::string how;
  if (!within(best, fact.at("value").get<std::string>(), fact, how)) throw FactFailed("extreme range is " + fmt(best) + " (" + how + ")");
}

// In each of inputs 60 to 96 the fixed value is a design value; "min"
// (and "max", when given) bound the number of points that hold it, both ends
// occurring when both are given.
TAVREL_FACT_CHECK(d2_fixed_value_counts) {
  const DesignSetData& s = ctx.set();
  const std::vector<double> fixed = fixed_values(ctx);
  int lo = s.npts, hi = 0;
  for (int k = 60; k <= s.nin; ++k) {
    int n = 0;
    for (int i = 1; i <= s.npts; ++i) n += s.at(i, k) == fixed[k - 1];
    lo = std::min(lo, n);
    hi = std::max(hi, n);
  }
  const int want_lo = fact.at("min").get<int>();
  if (lo < want_lo) throw FactFailed("a fixed value is held by only " + std::to_string(lo) + " points");
  if (fact.contains("max") && (lo != want_lo || hi != fact.at("max").get<int>()))
    throw FactFailed("fixed values are held by " + std::to_string(lo) + " to " + std::to_string(hi) + " points");
}

// Points that hold the fixed values in all of inputs 60 to 96.
TAVREL_FACT_CHECK(d2_fixed_points) {
  const DesignSetData& s = ctx.set();
  const std::vector<double> fixed = fixed_values(ctx);
  int count = 0;
  for (int i = 1; i <= s.npts; ++i) {
    bool all = true;
    for (int k = 60; k <= s.nin && all; ++k) all = s.at(i, k) == fixed[k - 1];
    count += all;
  }
  if (count != fact.at("count").get<int>()) throw FactFailed(std::to_string(count) + " points hold every fixed value");
}

// The points of each group differ from one another in exactly "inputs"; any
// two points not in one group differ in at least "others_min" inputs.
TAVREL_FACT_CHECK(d2_near_pairs) {
  const DesignSetData& s = ctx.set();
  std::vector<int> group_of(s.npts + 1, 0);
  int g = 0;
  for (const Json& group : fact.at("groups")) {
    ++g;
    for (int i : int_list(group)) group_of.at(i) = g;
  }
  const std::vector<int> near_inputs = int_list(fact.at("inputs"));
  const int others_min = fact.at("others_min").get<int>();
  for (int i = 1; i <= s.npts; ++i)
    for (int j = i + 1; j <= s.npts; ++j) {
      std::vector<int> differ;
      for (int k = 1; k <= s.nin; ++k)
        if (s.at(i, k) != s.at(j, k)) differ.push_back(k);
      const std::string pair = "points " + std::to_string(i) + " and " + std::to_string(j);
      if (group_of[i] != 0 && group_of[i] == group_of[j]) {
        if (differ != near_inputs) throw FactFailed(pair + " differ in " + std::to_string(differ.size()) + " inputs, not just the stated ones");
      } else if (static_cast<int>(differ.size()) < others_min) {
        throw FactFailed(pair + " differ in only " + std::to_string(differ.size()) + " inputs");
      }
    }
}

// No value of the inputs is the double nearest to a multiple of "step".
TAVREL_FACT_CHECK(d2_off_grid) {
  const DesignSetData& s = ctx.set();
  const double step = number(fact.at("step"));
  const double per_unit = std::round(1.0 / step);  // 20 for 0.05
  for (int k : inputs_of(fact, s.nin))
    for (int i = 1; i <= s.npts; ++i) {
      double v = s.at(i, k);
      if (v == std::round(v * per_unit) / per_unit)
        throw FactFailed("s(" + std::to_string(i) + "," + std::to_string(k) + ") = " + fmt(v) + " is a multiple of the step");
    }
}

// ---- normalised weights t(k) = theta(k) R(k)^1.9 ----

// Every input not in "between" or "hi_inputs" sits at "lo" and every input of
// "hi_inputs" at "hi", within the relative "rel"; the inputs of "between" lie
// strictly inside (above lo, and below hi when hi is given).
TAVREL_FACT_CHECK(d2_norm_weight_levels) {
  const int nin = ctx.model().nin;
  const ld lo = number(fact.at("lo")), rel = number(fact.at("rel"));
  const std::vector<int> between = int_list(fact.at("between"));
  const std::vector<int> hi_inputs = fact.contains("hi_inputs") ? int_list(fact.at("hi_inputs")) : std::vector<int>{};
  const ld hi = fact.contains("hi") ? static_cast<ld>(number(fact.at("hi"))) : std::numeric_limits<ld>::infinity();
  int lo_count = 0;
  for (int k = 1; k <= nin; ++k) {
    const ld t = norm_weight(ctx, k);
    const std::string at = "input " + std::to_string(k) + ": t = " + fmt(static_cast<double>(t));
    if (std::find(between.begin(), between.end(), k) != between.end()) {
      if (!(t > lo * (1 + rel) && t < hi * (1 - rel))) throw FactFailed(at + " is not strictly between the ends");
    } else if (std::find(hi_inputs.begin(), hi_inputs.end(), k) != hi_inputs.end()) {
      if (!near_rel(t, hi, rel)) throw FactFailed(at + " is not at the upper end");
    } else {
      if (!near_rel(t, lo, rel)) throw FactFailed(at + " is not at the lower end");
      ++lo_count;
    }
  }
  if (lo_count != fact.at("lo_count").get<int>()) throw FactFailed(std::to_string(lo_count) + " inputs at the lower end");
}

TAVREL_FACT_CHECK(d2_norm_weight_at) {
  const int k = fact.at("input").get<int>();
  expect_digits(static_cast<double>(norm_weight(ctx, k)), fact.at("value"), fact.value("digits", 0), "t(" + std::to_string(k) + ")");
}

// Smallest or largest normalised weight over "over", at input "at".
TAVREL_FACT_CHECK(d2_norm_weight_extreme) {
  const bool want_min = fact.at("which") == "min";
  int arg = 0;
  ld best = 0;
  for (int k : int_list(fact.at("over"))) {
    const ld t = norm_weight(ctx, k);
    if (arg == 0 || (want_min ? t < best : t > best)) arg = k, best = t;
  }
  if (arg != fact.at("at").get<int>()) throw FactFailed("the extreme is at input " + std::to_string(arg));
  expect_digits(static_cast<double>(best), fact.at("value"), fact.value("digits", 0), "t(" + std::to_string(arg) + ")");
}

// Exactly "inputs" (of "over", default all) have a normalised weight above "threshold".
TAVREL_FACT_CHECK(d2_norm_weight_above) {
  const ld threshold = number(fact.at("threshold"));
  std::vector<int> over = fact.contains("over") ? int_list(fact.at("over")) : inputs_of(Json::object(), ctx.model().nin);
  std::vector<int> above;
  for (int k : over)
    if (norm_weight(ctx, k) > threshold) above.push_back(k);
  std::vector<int> want = int_list(fact.at("inputs"));
  std::sort(want.begin(), want.end());
  if (above != want) throw FactFailed(std::to_string(above.size()) + " inputs lie above the threshold, not the stated ones");
}

// The largest normalised weights over "over", in decreasing order, are those
// of "inputs" with the stated "values" (to their written digits); inputs whose
// stated values are equal may come in either order. With "all", "inputs"
// names every input of "over".
TAVREL_FACT_CHECK(d2_norm_weight_order) {
  std::vector<int> over = int_list(fact.at("over"));
  const std::vector<int> inputs = int_list(fact.at("inputs"));
  const std::vector<std::string> values = fact.at("values").get<std::vector<std::string>>();
  if (fact.value("all", false) && over.size() != inputs.size()) throw FactFailed("the stated inputs are not all of the set");
  std::sort(over.begin(), over.end(), [&](int a, int b) { return norm_weight(ctx, a) > norm_weight(ctx, b); });
  std::set<int> top(over.begin(), over.begin() + static_cast<long>(std::min(over.size(), inputs.size())));
  if (top != std::set<int>(inputs.begin(), inputs.end())) throw FactFailed("the largest weights are not at the stated inputs");
  for (std::size_t j = 0; j < inputs.size(); ++j) {
    expect_digits(static_cast<double>(norm_weight(ctx, inputs[j])), values[j], 0, "t(" + std::to_string(inputs[j]) + ")");
    if (j > 0 && values[j] != values[j - 1] && norm_weight(ctx, inputs[j]) > norm_weight(ctx, inputs[j - 1]))
      throw FactFailed("t(" + std::to_string(inputs[j]) + ") is larger than the weight stated before it");
  }
}

// At the ends (normalised weight within "rel" of "lo" or "hi"), theta(k) is
// end / R(k)^1.9 to within "units" of its "digits"-th significant digit; with
// "same_range_same_value", inputs with equal ranges at the same end hold the
// same theta.
TAVREL_FACT_CHECK(d2_theta_ends) {
  const ModelData& m = ctx.model();
  const ld rel = number(fact.at("rel")), units = number(fact.at("units"));
  const int digits = fact.at("digits").get<int>();
  std::vector<ld> ends = {number(fact.at("lo"))};
  if (fact.contains("hi")) ends.push_back(number(fact.at("hi")));
  std::vector<std::vector<std::pair<double, double>>> seen(ends.size());  // (range, theta) per end
  for (int k = 1; k <= m.nin; ++k)
    for (std::size_t e = 0; e < ends.size(); ++e) {
      if (!near_rel(norm_weight(ctx, k), ends[e], rel)) continue;
      const double r = design_range(ctx.set(), k);
      const ld want = ends[e] / std::pow(static_cast<ld>(r), 1.9L);
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.*Lg", digits, static_cast<ld>(m.theta[k - 1]));
      const ld written = std::strtold(buf, nullptr);  // the decimal behind the stored double
      const ld unit = std::pow(10.0L, std::floor(std::log10(want)) - (digits - 1));
      if (std::fabs(written - want) > units * unit * (1 + 1e-9L))
        throw FactFailed("theta(" + std::to_string(k) + ") = " + fmt(m.theta[k - 1]) + " is not end / R^1.9 = " + fmt(static_cast<double>(want)));
      if (fact.value("same_range_same_value", false))
        for (auto [r2, th2] : seen[e])
          if (r2 == r && th2 != m.theta[k - 1]) throw FactFailed("theta(" + std::to_string(k) + ") differs from another input of the same range");
      seen[e].push_back({r, m.theta[k - 1]});
    }
}

// ---- point weights ----

// The exact sum of pcoef divided by its largest magnitude, to the digits stated.
TAVREL_FACT_CHECK(d2_sum_to_max_abs) {
  const std::vector<double>& p = ctx.model().pcoef;
  double big = 0;
  for (double v : p) big = std::max(big, std::fabs(v));
  expect_digits(std::fabs(exact_sum(p)) / big, fact.at("value"), fact.value("digits", 0), "|sum| / max |pcoef|");
}

TAVREL_FACT_CHECK(d2_abs_sum) {
  ld total = 0;
  for (double v : ctx.model().pcoef) total += std::fabs(v);
  expect_digits(static_cast<double>(total), fact.at("value"), fact.value("digits", 0), "sum of |pcoef|");
}

// ---- far field and non-finite inputs ----

// A weighted distance above "bound" at every point leaves every correlation
// term below half an ulp of beta(1), whose size is stated as "half_ulp".
TAVREL_FACT_CHECK(d2_far_sum_bound) {
  const ModelData& m = ctx.model();
  double big = 0;
  for (double v : m.pcoef) big = std::max(big, std::fabs(v));
  const double b1 = m.beta[0];
  const double half_ulp = (std::nextafter(b1, 2 * b1) - b1) / 2;
  expect_digits(half_ulp, fact.at("half_ulp"), 0, "half an ulp of beta(1)");
  if (!(big * std::exp(-number(fact.at("bound"))) < half_ulp)) throw FactFailed("the largest term at the bound is not below half an ulp");
}

// One input set to each of "values" at the design points "bases" (the other
// inputs as at the point) gives exactly beta(1).
TAVREL_FACT_CHECK(d2_single_input_far) {
  const DesignSetData& s = ctx.set();
  const double b1 = ctx.model().beta[0];
  const std::vector<double> values = numbers(fact.at("values"));
  for (int base : int_list(fact.at("bases"))) {
    std::vector<double> x = design_point(s, base);
    for (int k : input_list(fact, s.nin))
      for (double v : values) {
        const double keep = x[k - 1];
        x[k - 1] = v;
        const double y = ctx.predict(x.data());
        x[k - 1] = keep;
        if (y != b1)
          throw FactFailed("input " + std::to_string(k) + " at " + fmt(v) + " from point " + std::to_string(base) + " gives " + fmt(y));
      }
  }
}

// An infinity of either sign or a NaN in one of "inputs" gives NaN.
TAVREL_FACT_CHECK(d2_nonfinite_gives_nan) {
  const DesignSetData& s = ctx.set();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> x = design_point(s, 1);
  for (int k : int_list(fact.at("inputs")))
    for (double v : {inf, -inf, std::numeric_limits<double>::quiet_NaN()}) {
      const double keep = x[k - 1];
      x[k - 1] = v;
      const double y = ctx.predict(x.data());
      x[k - 1] = keep;
      if (!std::isnan(y)) throw FactFailed("input " + std::to_string(k) + " at " + fmt(v) + " gives " + fmt(y));
    }
}

// ---- cancellation through func ----

// The largest magnitude of a correlation term through func at "design".
TAVREL_FACT_CHECK(d2_term_magnitudes) {
  const std::vector<double> terms = correlation_terms(ctx, ctx.func_input(number(fact.at("design"))));
  double big = 0;
  for (double t : terms) big = std::max(big, std::fabs(t));
  expect_digits(big, fact.at("max_abs"), fact.value("digits", 0), "largest term");
}

// Sum of the term magnitudes over |result| at each func design: the smallest
// and largest of these ratios, to "min_digits" and "max_digits".
TAVREL_FACT_CHECK(d2_cancellation_ratio) {
  double lo = std::numeric_limits<double>::infinity(), hi = 0;
  for (const Json& d : fact.at("designs")) {
    const std::vector<double> x = ctx.func_input(number(d));
    ld total = 0;
    for (double t : correlation_terms(ctx, x)) total += std::fabs(t);
    const double ratio = static_cast<double>(total / std::fabs(static_cast<ld>(ctx.predict(x.data()))));
    lo = std::min(lo, ratio);
    hi = std::max(hi, ratio);
  }
  expect_digits(lo, fact.at("min"), fact.at("min_digits").get<int>(), "smallest ratio");
  expect_digits(hi, fact.at("max"), fact.at("max_digits").get<int>(), "largest ratio");
}

// Plain double evaluation (every operation rounded to double) differs from
// the reference at the design points by less than "max_rel" relative, to one
// significant digit (below 2.5e-12 for "2e-12").
TAVREL_FACT_CHECK(d2_plain_double_deviation) {
  const ModelData& m = ctx.model();
  const DesignSetData& s = ctx.set();
  const double bound = number(fact.at("max_rel")) * 1.25;
  for (int j = 1; j <= s.npts; ++j) {
    double y = m.beta[0];
    for (int i = 1; i <= s.npts; ++i) {
      double sum = 0.0;
      for (int k = 1; k <= s.nin; ++k) sum = m.theta[k - 1] * std::pow(std::fabs(s.at(j, k) - s.at(i, k)), m.p) + sum;
      y = std::exp(-sum) * m.pcoef[i - 1] + y;
    }
    const double ref = ctx.predict_at_point(j);
    if (std::fabs(y - ref) > bound * std::fabs(ref))
      throw FactFailed("at point " + std::to_string(j) + " plain double gives " + fmt(y) + " against " + fmt(ref));
  }
}

}  // namespace tavrel::facts
