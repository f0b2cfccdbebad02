// Checks of constraint models g1 to g33 that the kinds and the family files
// do not express: non-finite inputs, the ends of the logarithmic output
// scale, the size of the change under plain double arithmetic, calls at the
// variable bounds, and the distances at which every correlation term is 0.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fact_check.h"

namespace tavrel::facts {
namespace {

using ld = long double;

double special_value(const std::string& s) {
  if (s == "+inf") return std::numeric_limits<double>::infinity();
  if (s == "-inf") return -std::numeric_limits<double>::infinity();
  if (s == "nan") return std::numeric_limits<double>::quiet_NaN();
  return number(Json(s));
}

std::vector<double> point_input(const DesignSetData& s, int point) {
  std::vector<double> x(s.nin);
  for (int k = 1; k <= s.nin; ++k) x[k - 1] = s.at(point, k);
  return x;
}

// The output step of a model, as the prediction forms it.
double output_of(const ModelData& m, double yj) {
  if (m.uselog == 0) return yj;
  return static_cast<double>(static_cast<ld>(std::exp(yj)) + m.offset);
}

// The prediction with every operation rounded to double (no extended
// intermediates), in the index order of the model's own prediction.
double predict_plain(const ModelData& m, const DesignSetData& s, const std::vector<double>& x) {
  double yj = m.beta[0];
  for (int k = 0; k < m.nin; ++k) {
    const double term = m.beta[k + 1] * x[k];
    yj = term + yj;
  }
  for (int i = 1; i <= m.nused; ++i) {
    double sum = 0.0;
    for (int k = 1; k <= m.nin; ++k) {
      const double d = std::pow(std::fabs(x[k - 1] - s.at(i, k)), m.p);
      const double term = m.theta[k - 1] * d;
      sum = term + sum;
    }
    const double t = m.pcoef[i - 1] * (1.0 - m.evp);
    const double term = std::exp(-sum) * t;
    yj = term + yj;
  }
  if (m.uselog == 0) return yj;
  const double e = std::exp(yj);
  return e + m.offset;
}

double ulp_of(double v) {
  const double a = std::fabs(v);
  return std::nextafter(a, std::numeric_limits<double>::infinity()) - a;
}

// The smallest sum s (a double) for which exp(-s) is 0.
double underflow_sum() {
  double lo = 700, hi = 800;  // exp(-700) > 0, exp(-800) == 0
  while (std::nextafter(lo, hi) < hi) {
    const double mid = lo + (hi - lo) / 2;
    if (mid <= lo || mid >= hi) break;
    (std::exp(-mid) == 0 ? hi : lo) = mid;
  }
  return hi;
}

}  // namespace

// A non-finite value in one input, the others those of design point `point`
// (default 1). For every input of the fact and every value of "values"
// ("nan", "+inf", "-inf"): "expect": "nan" wants NaN; "trend_sign" wants what
// the trend term beta(k+1) x(k) makes of it once every correlation term is
// 0: an infinity of its sign, or for a model on the logarithmic scale +inf
// (positive) or exactly offset (negative). A zero slope gives NaN there
// and fails the fact.
TAVREL_FACT_CHECK(g1_g33_nonfinite_inputs) {
  const ModelData& m = ctx.model();
  const std::string expect = fact.at("expect").get<std::string>();
  std::vector<double> x = point_input(ctx.set(), fact.value("point", 1));
  for (int k : inputs_of(fact, m.nin))
    for (const Json& v : fact.at("values")) {
      const double value = special_value(v.get<std::string>());
      const double keep = x[k - 1];
      x[k - 1] = value;
      const double y = ctx.predict(x.data());
      x[k - 1] = keep;
      bool ok;
      std::string want;
      if (expect == "nan" || std::isnan(value)) {
        ok = std::isnan(y);
        want = "NaN";
      } else if (expect == "trend_sign") {
        const bool up = (m.beta[k] > 0) == (value > 0);
        const double inf = std::numeric_limits<double>::infinity();
        const double w = m.uselog ? (up ? inf : m.offset) : (up ? inf : -inf);
        ok = y == w;
        want = format_double(w);
      } else {
        throw FactFailed("unknown expectation " + expect);
      }
      if (!ok)
        throw FactFailed("input " + std::to_string(k) + " at " + v.get<std::string>() + " gives " + format_double(y) +
                         ", not " + want);
    }
}

// The ends of the logarithmic output scale, exp(yj) + offset formed as the
// prediction forms it: "event": "offset", the yj below which the output is
// exactly offset (exp(yj) is under half a unit in its last place); "inf",
// the yj above which it is +infinity. The threshold is found by bisection
// over yj and compared with "value" to the fact's tolerance.
TAVREL_FACT_CHECK(g1_g33_log_threshold) {
  const ModelData& m = ctx.model();
  if (m.uselog == 0) throw FactFailed("the model is not on the logarithmic scale");
  const std::string event = fact.at("event").get<std::string>();
  auto holds = [&](double yj) {
    const double out = output_of(m, yj);
    return event == "offset" ? out == m.offset : (std::isinf(out) && out > 0);
  };
  double in, out;  // holds(in), !holds(out)
  if (event == "offset") in = -800, out = 0;
  else if (event == "inf") in = 800, out = 0;
  else throw FactFailed("unknown event " + event);
  if (!holds(in) || holds(out)) throw FactFailed("the event does not change between " + format_double(out) + " and " + format_double(in));
  for (int it = 0; it < 200; ++it) {
    const double mid = out + (in - out) / 2;
    if (mid == out || mid == in) break;
    (holds(mid) ? in : out) = mid;
  }
  expect_value(in, fact.at("value"), fact, "the threshold of yj");
}

// Plain double arithmetic against the prediction's own: at the design points
// "points" (or every point with "all_points") and at the inputs func builds
// from the designs "designs", and at "samples" inputs from the box of the
// design ranges. "max_rel": every relative difference is below
// it. "max_ulps": the largest difference in units in the last place of the
// prediction, to the fact's tolerance ("digits").
TAVREL_FACT_CHECK(g1_g33_plain_double) {
  const ModelData& m = ctx.model();
  const DesignSetData& s = ctx.set();
  std::vector<std::vector<double>> xs;
  if (fact.value("all_points", false))
    for (int i = 1; i <= s.npts; ++i) xs.push_back(point_input(s, i));
  for (const Json& p : list_field(fact, "points")) xs.push_back(point_input(s, p.get<int>()));
  for (const Json& d : list_field(fact, "designs")) xs.push_back(ctx.func_input(number(d)));
  // "samples": that many input vectors drawn uniformly from the box of the
  // design ranges, by a fixed generator.
  for (auto& x : box_draws(s, fact.value("samples", 0))) xs.push_back(std::move(x));
  if (xs.empty()) throw FactFailed("the fact names no input");
  double worst_rel = 0, worst_ulps = 0;
  for (const auto& x : xs) {
    const double ref = ctx.predict(x.data()), plain = predict_plain(m, s, x);
    const double diff = std::fabs(plain - ref);
    worst_rel = std::max(worst_rel, diff / std::fabs(ref));
    worst_ulps = std::max(worst_ulps, diff / ulp_of(ref));
  }
  if (fact.contains("max_rel")) {
    if (!(worst_rel < number(fact.at("max_rel"))))
      throw FactFailed("plain double arithmetic moves the value by " + format_double(worst_rel) + " relative");
  } else {
    expect_value(worst_ulps, fact.at("max_ulps"), fact, "the largest change in units in the last place");
  }
}

// The model called directly with every input at the lower bound, the upper
// bound or the midpoint (lower + upper) / 2 of its variable; for the models
// whose input k is design variable k.
TAVREL_FACT_CHECK(g1_g33_predict_at_bounds) {
  const ModelData& m = ctx.model();
  if (m.nin != 124) throw FactFailed("the model's inputs are not the design variables");
  const ProblemState& ps = filled_problem_tables();
  const std::string at = fact.at("at").get<std::string>();
  std::vector<double> x(124);
  for (int k = 0; k < 124; ++k) {
    if (at == "lower") x[k] = ps.lower[k];
    else if (at == "upper") x[k] = ps.upper[k];
    else if (at == "midpoint") x[k] = (ps.lower[k] + ps.upper[k]) / 2;
    else throw FactFailed("unknown point " + at);
  }
  expect_value(ctx.predict(x.data()), fact.at("value"), fact, "the value at every " + at + " bound");
}

// How many of the stored floor weights differ from the quotient a / r^p
// computed in double arithmetic, r the stated spread: "floors" lists
// [spread, input] pairs, "differ" the count.
TAVREL_FACT_CHECK(g1_g33_floor_quotient) {
  const ModelData& m = ctx.model();
  const double a = number(fact.at("a"));
  int differ = 0;
  for (const Json& f : fact.at("floors")) {
    const double r = number(f.at(0));
    const int k = f.at(1).get<int>();
    const double q = a / std::pow(r, m.p);
    differ += q != m.theta[k - 1];
  }
  if (differ != fact.at("differ").get<int>())
    throw FactFailed(std::to_string(differ) + " of the floor weights differ from the double quotient");
}

// The distance beyond its design range at which one input alone makes every
// correlation term 0, whatever the other inputs: theta(k) d^p reaches the
// smallest sum whose exp(-sum) is 0. With "widths", d in widths of the range.
// Every input of the fact must give "value" to the fact's tolerance.
TAVREL_FACT_CHECK(g1_g33_far_distance) {
  const ModelData& m = ctx.model();
  const double s0 = underflow_sum();
  for (int k : inputs_of(fact, m.nin)) {
    double d = std::pow(s0 / m.theta[k - 1], 1.0 / m.p);
    if (fact.value("widths", false)) d /= input_spread(ctx.set(), k);
    expect_value(d, fact.at("value"), fact, "the distance for input " + std::to_string(k));
  }
}

}  // namespace tavrel::facts
