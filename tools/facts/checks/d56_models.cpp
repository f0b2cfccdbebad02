// Custom checks of design set D56 and of the models over it, g56 to g68:
// facts that no kind of the fact format expresses. Each check reads its
// parameters from the fact (see data/facts/sets/D56.json and
// data/facts/models/g56.json .. g68.json).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fact_check.h"
#include "switch_bisection.h"
#include "table_files.h"

namespace tavrel::facts {
namespace {

// Recomputes what the fact files state about a table of design points and about the models built
// on it; a disagreement found here ends in fail(), and a check that returns normally has held.
// Each TAVREL_FACT_CHECK body reads its parameters from `fact` and its data from `ctx`. The set
// checks scan rows and columns of the design values, while the model checks work on the theta,
// beta and pcoef tables or run evaluate(), often on the input that input_of() builds. Facts number
// points, inputs and table entries from 1 but vectors start at 0, hence the many `- 1` offsets. No
// state is carried from one check to the next.
std::string num(double v) { return format_double(v); }
double dec(const Json& f, const char* key) { return number(f.at(key)); }
std::vector<int> ints(const Json& list) {
  std::vector<int> v;
  for (const auto& x : list) v.push_back(x.get<int>());
  return v;
}
// Being noreturn, this can stand as the last statement of functions that return a value, such as
// input_of() and table().
[[noreturn]] void fail(const std::string& why) { throw FactFailed(why); }

// Points a..b of a "points": [a, b] field, from 1.
std::vector<int> point_range(const Json& r) {
  std::vector<int> v;
  // Both ends belong to the range: [3, 5] gives 3, 4, 5. A range whose first number is the larger
  // gives no points, so a check looping over it tests nothing.
  for (int i = r.at(0).get<int>(); i <= r.at(1).get<int>(); ++i) v.push_back(i);
  return v;
}

// Value of a decimal read as a multiple of 0.01 (every D56 value is one).
long long hundredths(double v) { return std::llround(v * 100.0); }

// Starts from point 1, so the set must hold at least one point. The result is one of the stored
// values itself, which is why callers may compare against it with ==.
double col_min(const DesignSetData& s, int k) {
  double m = s.at(1, k);
  for (int i = 2; i <= s.npts; ++i) m = std::min(m, s.at(i, k));
  return m;
}
double col_max(const DesignSetData& s, int k) {
  double m = s.at(1, k);
  for (int i = 2; i <= s.npts; ++i) m = std::max(m, s.at(i, k));
  return m;
}

// ---- design set ----

TAVREL_FACT_CHECK(d56_input_table) {
  const auto& s = ctx.set();
  const auto ks = ints(fact.at("inputs"));
  // The lists in the fact run in parallel: entry n of "smallest", "largest", "at_smallest",
  // "at_largest" and "sum" belongs to the input at entry n of "inputs".
  for (std::size_t n = 0; n < ks.size(); ++n) {
    const int k = ks[n];
    const double lo = col_min(s, k), hi = col_max(s, k);
    const std::string in = "input " + std::to_string(k);
    expect_value(lo, fact.at("smallest")[n], Json::object(), in + ": smallest value");
    expect_value(hi, fact.at("largest")[n], Json::object(), in + ": largest value");
    int at_lo = 0, at_hi = 0;
    long long sum = 0;
    for (int i = 1; i <= s.npts; ++i) {
      // Exact comparison is right here because lo and hi are copies of stored values. Both counts
      // are at least 1, and in a constant column every point counts in both.
      at_lo += s.at(i, k) == lo;
      at_hi += s.at(i, k) == hi;
      // Summing whole hundredths keeps the total exact whatever the order. Rounding matters: 0.29
      // * 100 is 28.999999999999996 in double, which must become 29 and not 28.
      sum += hundredths(s.at(i, k));
    }
    if (at_lo != fact.at("at_smallest")[n].get<int>()) fail(in + ": " + std::to_string(at_lo) + " points at the smallest value");
    if (at_hi != fact.at("at_largest")[n].get<int>()) fail(in + ": " + std::to_string(at_hi) + " points at the largest value");
    if (sum != hundredths(number(fact.at("sum")[n]))) fail(in + ": the values sum to " + std::to_string(sum) + " hundredths");
  }
}

TAVREL_FACT_CHECK(d56_totals) {
  const auto& s = ctx.set();
  long long sum = 0;
  int at_lo = 0, at_hi = 0;
  for (int k = 1; k <= s.nin; ++k) {
    // The extremes are those of each input, not of the whole table, so the two counts are the
    // per-input counts added up.
    const double lo = col_min(s, k), hi = col_max(s, k);
    for (int i = 1; i <= s.npts; ++i) {
      sum += hundredths(s.at(i, k));
      at_lo += s.at(i, k) == lo;
      at_hi += s.at(i, k) == hi;
    }
  }
  if (sum != hundredths(dec(fact, "sum"))) fail("the values sum to " + std::to_string(sum) + " hundredths");
  if (at_lo != fact.at("at_smallest").get<int>()) fail(std::to_string(at_lo) + " values at the smallest of their input");
  if (at_hi != fact.at("at_largest").get<int>()) fail(std::to_string(at_hi) + " values at the largest of their input");
}

TAVREL_FACT_CHECK(d56_storage_elements) {
  const auto& s = ctx.set();
  // These indices start at 0 and address the flat storage, which runs column by column: with 10
  // points, element 12 is point 3 of input 2. The bounds-checked at() throws on an index past the
  // end.
  const auto el = ints(fact.at("elements"));
  for (std::size_t n = 0; n < el.size(); ++n)
    expect_value(s.s.at(el[n]), fact.at("values")[n], Json::object(), "element " + std::to_string(el[n]));
}

TAVREL_FACT_CHECK(d56_pair_differs) {
  const auto& s = ctx.set();
  const auto p = ints(fact.at("pair"));
  std::vector<int> got;
  for (int k = 1; k <= s.nin; ++k)
    if (s.at(p[0], k) != s.at(p[1], k)) got.push_back(k);
  // `got` is in ascending order and the comparison is of whole lists, so the fact must list its
  // inputs in ascending order too.
  if (got != ints(fact.at("inputs"))) {
    std::string t;
    for (int k : got) t += " " + std::to_string(k);
    fail("the points differ in inputs" + t);
  }
}

TAVREL_FACT_CHECK(d56_distinct_columns) {
  const auto& s = ctx.set();
  std::set<std::vector<double>> cols;
  for (int k = 1; k <= s.nin; ++k) {
    // Copies the column of input k, a contiguous run of npts values in the flat storage. This
    // breaks if the storage order ever changes to row by row.
    std::vector<double> c(s.s.begin() + (k - 1) * s.npts, s.s.begin() + k * s.npts);
    if (col_min(s, k) == col_max(s, k)) fail("input " + std::to_string(k) + " is constant");
    // insert() reports false when an equal vector is already present, so a repeated column is
    // caught without comparing every pair.
    if (!cols.insert(c).second) fail("input " + std::to_string(k) + " repeats the column of an earlier input");
  }
}

// Number of inputs of point i at the smallest (largest) value of their input.
int at_extreme(const DesignSetData& s, int i, bool largest) {
  int n = 0;
  // An input that is constant over the set counts both as smallest and as largest.
  for (int k = 1; k <= s.nin; ++k) n += s.at(i, k) == (largest ? col_max(s, k) : col_min(s, k));
  return n;
}

// Tests each point of the group for the number of its inputs that sit at an extreme; points listed
// under "except" are skipped without any test.
void check_counts(const Json& group, const DesignSetData& s, bool largest) {
  std::set<int> except;
  if (group.contains("except")) for (int i : ints(group.at("except"))) except.insert(i);
  for (int i : point_range(group.at("points"))) {
    if (except.count(i)) continue;
    const int n = at_extreme(s, i, largest);
    // An exact "count" takes precedence, and "min" and "max" are then not read. Without it either
    // bound may be left out, the defaults being 0 and the number of inputs.
    const bool ok = group.contains("count") ? n == group.at("count").get<int>()
                                            : n >= group.value("min", 0) && n <= group.value("max", s.nin);
    if (!ok) fail("point " + std::to_string(i) + " has " + std::to_string(n) + " inputs at their " + (largest ? "largest" : "smallest") + " value");
  }
}

// Here the fact holds a list of groups, each with its own points and counts; the check for the
// largest value passes the fact itself as a single group.
TAVREL_FACT_CHECK(d56_points_at_smallest) {
  for (const auto& g : fact.at("groups")) check_counts(g, ctx.set(), false);
}

TAVREL_FACT_CHECK(d56_points_at_largest) { check_counts(fact, ctx.set(), true); }

TAVREL_FACT_CHECK(d56_values_on_points) {
  const auto& s = ctx.set();
  // The design values are looked up by exact equality, so the fact must give decimals that read
  // back to the same doubles.
  const auto allowed = numbers(fact.at("values"));
  for (int k : ints(fact.at("inputs")))
    for (int i : point_range(fact.at("points")))
      if (std::find(allowed.begin(), allowed.end(), s.at(i, k)) == allowed.end())
        fail("s(" + std::to_string(i) + "," + std::to_string(k) + ") = " + num(s.at(i, k)));
}

// The listed points each equal a different point of the other set in the
// variables that feed this set's inputs (the map names them), and no other
// point has such a counterpart.
TAVREL_FACT_CHECK(d56_d10_counterparts) {
  const auto& s = ctx.set();
  const auto& o = ctx.set_named(fact.at("other").get<std::string>());
  // Entry k, counted from 0, is the input of the other set that feeds input k + 1 of this one:
  // input 1 here is compared with input 11 there.
  static const int rrrr2opt[44] = {11, 14, 15, 17, 18, 21, 22, 25, 26, 27, 41, 42, 50, 51, 52, 69, 71, 72, 76, 77, 78, 79,
                                   80, 81, 90, 91, 92, 96, 98, 99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113};
  if (fact.at("map") != "rrrr2opt" || s.nin != 44) fail("only the map rrrr2opt of a 44-input set is known here");
  // Keyed by the 44 mapped values of a point, so a counterpart has to agree in all of them
  // exactly. Points of the other set that share a row are gathered under one key.
  std::map<std::vector<double>, std::vector<int>> theirs;
  for (int j = 1; j <= o.npts; ++j) {
    std::vector<double> r;
    for (int k = 0; k < 44; ++k) r.push_back(o.at(j, rrrr2opt[k]));
    theirs[r].push_back(j);
  }
  std::vector<int> got;
  std::set<int> used;
  for (int i = 1; i <= s.npts; ++i) {
    std::vector<double> r;
    for (int k = 1; k <= 44; ++k) r.push_back(s.at(i, k));
    auto it = theirs.find(r);
    if (it == theirs.end()) continue;
    // The first point under a key stands for all of them, so two points of this set with the same
    // mapped row fail here, even if the other set holds that row twice.
    if (!used.insert(it->second[0]).second) fail("point " + std::to_string(it->second[0]) + " of " + o.name + " is matched twice");
    got.push_back(i);
  }
  // Comparing the whole list proves both directions: the listed points have a counterpart, and the
  // unlisted ones have none.
  if (got != ints(fact.at("points"))) fail(std::to_string(got.size()) + " points have a counterpart in " + o.name);
}


// The theta of model `name` as its fact file states it in full (fact "theta").
std::vector<double> stated_theta(const CheckContext& ctx, const std::string& name) {
  // Read straight from the fact file rather than through ctx.model(), because the callers must
  // work before the model has tables.
  std::ifstream in(ctx.root() + "/data/facts/models/" + name + ".json");
  if (!in) fail("cannot read the facts of " + name);
  const Json doc = Json::parse(in);
  for (const auto& f : doc.at("facts"))
    if (f.at("id") == "theta") return numbers(f.at("values"));
  fail(name + " states no theta in full");
}

// The set against a model's stated theta, before the model has tables: the
// near-duplicate groups of g59 and the uniform inputs where every
// correlation term of g67 vanishes depend on nothing else.
TAVREL_FACT_CHECK(d56_theta_correlated_pairs) {
  const auto& s = ctx.set();
  const auto th = stated_theta(ctx, fact.at("model"));
  for (const auto& p : fact.at("pairs")) {
    double sum = 0;
    // The exponent is written out since no model data is loaded here. For one input with theta 2
    // and a difference of 0.5 the term is 2 * 0.5^1.9 = 0.536, which alone gives a correlation of
    // about 0.585.
    for (int k = 1; k <= s.nin; ++k) sum += th[k - 1] * std::pow(std::fabs(s.at(p[0], k) - s.at(p[1], k)), 1.9);
    const double c = std::exp(-sum);
    // Written as a negated "inside the range" so that a NaN correlation fails too; testing for
    // outside with < and > would let it pass.
    if (!(c >= dec(fact, "min") && c <= dec(fact, "max"))) fail("points " + p[0].dump() + " and " + p[1].dump() + " correlate " + num(c));
  }
}

TAVREL_FACT_CHECK(d56_theta_switch_all_zero) {
  const auto& s = ctx.set();
  const auto th = stated_theta(ctx, fact.at("model"));
  // Every exp(-sum) is 0 at the common input value v, sums formed as the
  // prediction forms them.
  auto vanished = [&](double v) {
    for (int i = 1; i <= s.npts; ++i) {
      double sum = 0;
      for (int k = 1; k <= s.nin; ++k) {
        // The difference is formed in long double and then stored as a double, and the sum below
        // is treated alike. These roundings decide the last digits of the switching value, so they
        // must match the extended branch of evaluate().
        const double d = static_cast<double>(std::fabs(static_cast<long double>(v) - s.at(i, k)));
        sum = static_cast<double>(static_cast<long double>(th[k - 1]) * std::pow(d, 1.9) + sum);
      }
      // The test asks for underflow to a true zero, not for a small value. One surviving term is
      // enough to say no.
      if (std::exp(-sum) != 0) return false;
    }
    return true;
  };
  // Any value of "side" other than "up" selects the other direction.
  const bool up = fact.at("side") == "up";
  const SwitchBracket b = switch_bracket(up);
  expect_value(switch_point(b.inside, b.outside, vanished), fact.at("value"), fact, "the switching value");
}

// ---- models ----

enum class Arith { extended, plain, fma };

// One prediction, step by step as the model makes it, in the named
// arithmetic: `extended` is the rule of the program (64-bit significand in
// each assignment, double at each store), `plain` rounds every operation to
// double, `fma` fuses each product with its addition.
struct Eval {
  // `trend` is the linear part alone, `yj` adds the correlation terms to it, and `out` is the
  // final output after the optional exponential.
  double out = 0, yj = 0, trend = 0;
  std::vector<double> terms;  // e * t of every design point
  bool all_zero = true;       // every exp(-sum) is 0
};

// Needs one value of x per input. It first fills a table of powered distances, then forms the
// trend, then adds one weighted correlation term per used design point. The order of the additions
// is part of the result, because checks compare it to the last bit or to the sixteenth decimal.
Eval evaluate(const ModelData& m, const DesignSetData& s, const std::vector<double>& x, Arith a) {
  using LD = long double;
  auto madd = [a](double p, double q, double r) -> double {  // p * q + r, as one assignment
    if (a == Arith::extended) return static_cast<double>(static_cast<LD>(p) * q + r);
    if (a == Arith::fma) return std::fma(p, q, r);
    // volatile forces the product to be rounded and stored before the addition. Without it the
    // compiler may fuse the two operations, and `plain` could then give the same results as `fma`.
    volatile double prod = p * q;
    return prod + r;
  };
  Eval e;
  std::vector<double> dxp(static_cast<std::size_t>(s.npts) * s.nin);
  for (int k = 0; k < s.nin; ++k)
    for (int i = 0; i < s.npts; ++i) {
      const double v = s.s[static_cast<std::size_t>(k) * s.npts + i];
      const double d = a == Arith::extended ? static_cast<double>(std::fabs(static_cast<LD>(x[k]) - v)) : std::fabs(x[k] - v);
      // Laid out like the design values, column by column, so that the loops below can address
      // input k of point i with the same index.
      dxp[static_cast<std::size_t>(k) * s.npts + i] = std::pow(d, m.p);
    }
  // beta holds one entry more than there are inputs: the constant first, then one slope per input.
  double yj = m.beta[0];
  for (int k = 0; k < s.nin; ++k) yj = madd(m.beta[k + 1], x[k], yj);
  e.trend = yj;
  // Only the first nused points contribute, yet the stride in dxp stays npts, the size of the
  // whole set.
  for (int i = 0; i < m.nused; ++i) {
    double sum = 0;
    for (int k = 0; k < s.nin; ++k) sum = madd(m.theta[k], dxp[static_cast<std::size_t>(k) * s.npts + i], sum);
    // The weight is reduced by the factor 1 - evp before use. In extended arithmetic that factor
    // is not rounded to double on its own; only the product is.
    const double t = a == Arith::extended ? static_cast<double>(static_cast<LD>(m.pcoef[i]) * (1.0L - m.evp)) : m.pcoef[i] * (1.0 - m.evp);
    const double ex = std::exp(-sum);
    if (ex != 0) e.all_zero = false;
    // Each term is rounded separately here, while the next line adds the product within one
    // assignment, so the stored terms need not add up to yj in the last place.
    e.terms.push_back(ex * t);
    yj = madd(ex, t, yj);
  }
  e.yj = yj;
  // The offset is applied only with the exponential. A model without uselog returns yj unchanged,
  // which lets checks compare `out` directly with beta(1) or the trend.
  e.out = m.uselog ? (a == Arith::extended ? static_cast<double>(static_cast<LD>(std::exp(yj)) + m.offset) : std::exp(yj) + m.offset) : yj;
  return e;
}

// The input vector a fact names: "x" (all inputs), "uniform" (one value for
// every input), "point" (a design point) or "uniform_outside" (every input
// that far above its design range).
std::vector<double> input_of(const Json& f, const CheckContext& ctx) {
  const auto& s = ctx.set();
  // The first key found wins, in the order "x", "uniform", "point", "uniform_outside"; a fact that
  // carries two of them has the later one ignored.
  if (f.contains("x")) return numbers(f.at("x"));
  if (f.contains("uniform")) return std::vector<double>(s.nin, number(f.at("uniform")));
  if (f.contains("point")) {
    std::vector<double> x;
    for (int k = 1; k <= s.nin; ++k) x.push_back(s.at(f.at("point").get<int>(), k));
    return x;
  }
  if (f.contains("uniform_outside")) {
    std::vector<double> x;
    // Each input moves the same distance beyond its own largest design value, so the resulting
    // values differ where the ranges do.
    for (int k = 1; k <= s.nin; ++k) x.push_back(col_max(s, k) + number(f.at("uniform_outside")));
    return x;
  }
  fail("the fact names no input vector");
}

Eval eval_of(const Json& f, const CheckContext& ctx, Arith a = Arith::extended) {
  return evaluate(ctx.model(), ctx.set(), input_of(f, ctx), a);
}

std::vector<double> point_x(const DesignSetData& s, int i) {
  std::vector<double> x;
  for (int k = 1; k <= s.nin; ++k) x.push_back(s.at(i, k));
  return x;
}

// theta(k) times the spread of input k over the set, raised to 1.9.
double scaled(const CheckContext& ctx, int k) {
  const auto& s = ctx.set();
  // The most that input k can add to a sum between two places inside the design box. With an
  // exponent of 1.9, a theta of 0.5 and a spread of 4 this is 0.5 * 4^1.9, about 6.96.
  return ctx.model().theta[k - 1] * std::pow(col_max(s, k) - col_min(s, k), ctx.model().p);
}

// Hands out a reference into the model, so nothing is copied and the result must not outlive the
// model. An unknown name fails instead of giving an empty table.
const std::vector<double>& table(const ModelData& m, const std::string& name) {
  if (name == "theta") return m.theta;
  if (name == "beta") return m.beta;
  if (name == "pcoef") return m.pcoef;
  fail("no table " + name);
}

// For facts that state several values with separate precisions: under the key "max_digits", a 6
// becomes {"digits": 6}, the form handed to expect_value(). A missing key gives an empty object.
Json digits_of(const Json& f, const char* key) { return f.contains(key) ? Json{{"digits", f.at(key)}} : Json::object(); }

TAVREL_FACT_CHECK(d56_theta_scaled) {
  std::vector<int> ks;
  std::vector<Json> vals;
  // A fact may name one "input" with its "value" or parallel lists "inputs" and "values". Both
  // forms end up in the same two vectors.
  if (fact.contains("input")) ks = {fact.at("input").get<int>()}, vals = {fact.at("value")};
  else for (std::size_t n = 0; n < fact.at("inputs").size(); ++n) ks.push_back(fact.at("inputs")[n]), vals.push_back(fact.at("values")[n]);
  for (std::size_t n = 0; n < ks.size(); ++n) expect_value(scaled(ctx, ks[n]), vals[n], fact, "theta(" + std::to_string(ks[n]) + ") r^1.9");
}

TAVREL_FACT_CHECK(d56_theta_scaled_count) {
  const double v = dec(fact, "value");
  const int ulps = fact.value("ulps", 4);
  std::vector<int> got;
  for (int k = 1; k <= ctx.set().nin; ++k) {
    const double x = scaled(ctx, k);
    // The tolerance is relative to v. The default of 4 ulps allows 16 times the double epsilon,
    // about 3.6e-15 of v, which absorbs rounding in the power and the product.
    if (std::fabs(x - v) <= ulps * 4 * std::numeric_limits<double>::epsilon() * v) got.push_back(k);
  }
  if (static_cast<int>(got.size()) != fact.at("count").get<int>()) fail(std::to_string(got.size()) + " inputs at " + num(v));
  if (fact.contains("at") && got != ints(fact.at("at"))) fail("the inputs at " + num(v) + " are others");
}

TAVREL_FACT_CHECK(d56_theta_scaled_range) {
  const auto ks = ints(fact.at("over_inputs"));
  int amin = ks[0], amax = ks[0];
  std::set<double> seen;
  for (int k : ks) {
    // Strict comparisons keep the input listed first when two are equal, so the order of
    // "over_inputs" decides a tie.
    if (scaled(ctx, k) < scaled(ctx, amin)) amin = k;
    if (scaled(ctx, k) > scaled(ctx, amax)) amax = k;
    // Distinctness is asked of the raw theta values, compared exactly, and not of the scaled ones.
    if (!seen.insert(ctx.model().theta[k - 1]).second) fail("theta(" + std::to_string(k) + ") repeats a value of the group");
  }
  if (amin != fact.at("argmin").get<int>() || amax != fact.at("argmax").get<int>())
    fail("the extremes are at inputs " + std::to_string(amin) + " and " + std::to_string(amax));
  expect_value(scaled(ctx, amin), fact.at("min"), digits_of(fact, "digits_min"), "the smallest");
  expect_value(scaled(ctx, amax), fact.at("max"), digits_of(fact, "digits_max"), "the largest");
}

TAVREL_FACT_CHECK(d56_theta_scaled_total) {
  double t = 0;
  // This is the sum between two opposite corners of the design box, hence the largest that any two
  // places inside it can have.
  for (int k = 1; k <= ctx.set().nin; ++k) t += scaled(ctx, k);
  expect_value(t, fact.at("value"), fact, "the total of theta(k) r^1.9");
}

TAVREL_FACT_CHECK(d56_theta_sum) {
  double t = 0;
  for (double v : ctx.model().theta) t += v;
  expect_value(t, fact.at("value"), fact, "the sum of theta");
}

TAVREL_FACT_CHECK(d56_theta_above) {
  const auto& th = ctx.model().theta;
  const double v = dec(fact, "value");
  int n = 0, amin = 0;
  for (int k = 1; k <= static_cast<int>(th.size()); ++k)
    if (th[k - 1] > v) {
      ++n;
      // amin is a number counted from 1, and 0 means that nothing has been found yet. An equal
      // later weight does not replace an earlier one.
      if (!amin || th[k - 1] < th[amin - 1]) amin = k;
    }
  if (n != fact.at("count").get<int>()) fail(std::to_string(n) + " weights above " + num(v));
  if (amin != fact.at("argmin").get<int>()) fail("the smallest of them is theta(" + std::to_string(amin) + ")");
  expect_value(th[amin - 1], fact.at("min"), Json::object(), "the smallest of them");
}

TAVREL_FACT_CHECK(d56_largest_entries) {
  const auto& v = table(ctx.model(), fact.at("table"));
  const bool by_abs = fact.value("by", std::string("value")) == "abs";
  std::vector<int> idx(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) idx[i] = static_cast<int>(i) + 1;
  // The sort is stable, so equal entries keep their table order and the result is repeatable. For
  // the values -3, 1, 2 the order is 3, 2, 1 by value but 1, 3, 2 by magnitude.
  std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) { return by_abs ? std::fabs(v[a - 1]) > std::fabs(v[b - 1]) : v[a - 1] > v[b - 1]; });
  const auto want = ints(fact.at("at"));
  // Only the leading entries that the fact lists are compared; the order of the rest is left open.
  for (std::size_t n = 0; n < want.size(); ++n)
    if (idx[n] != want[n]) fail("entry " + std::to_string(n + 1) + " in order is " + std::to_string(idx[n]));
}

TAVREL_FACT_CHECK(d56_abs_sum) {
  long double t = 0;
  for (double v : table(ctx.model(), fact.at("table"))) t += std::fabs(static_cast<long double>(v));
  expect_value(static_cast<double>(t), fact.at("value"), fact, "the sum of magnitudes");
}

void count_abs(const Json& fact, const CheckContext& ctx, bool above) {
  const auto& v = table(ctx.model(), fact.at("table"));
  const double b = dec(fact, "bound");
  std::vector<int> got;
  for (std::size_t i = 0; i < v.size(); ++i)
    if (above ? std::fabs(v[i]) > b : std::fabs(v[i]) < b) got.push_back(static_cast<int>(i) + 1);
  if (static_cast<int>(got.size()) != fact.at("count").get<int>()) fail(std::to_string(got.size()) + " entries " + (above ? "above " : "below ") + num(b));
  if (fact.contains("at")) {
    // The positions found are in ascending order, so the stated ones are sorted first and the fact
    // may list them in any order.
    auto want = ints(fact.at("at"));
    std::sort(want.begin(), want.end());
    if (got != want) fail("the entries are others");
  }
}
TAVREL_FACT_CHECK(d56_count_abs_above) { count_abs(fact, ctx, true); }
TAVREL_FACT_CHECK(d56_count_abs_below) { count_abs(fact, ctx, false); }

// Declared ahead of its definition because the next check already uses it.
void signed_sums(const std::vector<double>& v, double& pos, double& neg);

// The exact sum of the table is below `rel` of the sum of its magnitudes.
TAVREL_FACT_CHECK(d56_sum_rel) {
  double pos, neg;
  signed_sums(table(ctx.model(), fact.at("table")), pos, neg);
  // neg is zero or less, so subtracting it gives the sum of magnitudes: 5 and -3 give a sum of 2
  // against a magnitude of 8.
  const long double sum = static_cast<long double>(pos) + neg, mag = static_cast<long double>(pos) - neg;
  if (!(std::fabs(sum) <= dec(fact, "rel") * mag)) fail("the sum is " + num(static_cast<double>(sum)));
}

TAVREL_FACT_CHECK(d56_mean_abs) {
  const auto& v = table(ctx.model(), fact.at("table"));
  // Both ends of "over" are included, hence the divisor b - a + 1.
  const int a = fact.at("over")[0], b = fact.at("over")[1];
  long double t = 0;
  for (int i = a; i <= b; ++i) t += std::fabs(v[i - 1]);
  expect_value(static_cast<double>(t / (b - a + 1)), fact.at("value"), fact, "the mean magnitude");
}

// Exact sums of the positive and of the negative weights, correctly rounded.
void signed_sums(const std::vector<double>& v, double& pos, double& neg) {
  // Sum in long double pairs with compensation; 218 terms of at most 2^11
  // spread keep the rounding far below a double's last place.
  long double p = 0, n = 0, cp = 0, cn = 0;
  for (double x : v) {
    long double& s = x > 0 ? p : n;
    // References select the running sum and its compensation together, so each sign keeps its own
    // pair. A zero entry goes to the negative side, where it changes nothing.
    long double& c = x > 0 ? cp : cn;
    const long double y = x - c, t = s + y;
    // c recovers what the addition above lost from y, and the next round subtracts it again. The
    // brackets are essential: an optimisation that treats floating-point addition as associative
    // would reduce c to 0 and undo the compensation.
    c = (t - s) - y;
    s = t;
  }
  pos = static_cast<double>(p);
  neg = static_cast<double>(n);
}

TAVREL_FACT_CHECK(d56_signed_sums) {
  double pos, neg;
  signed_sums(ctx.model().pcoef, pos, neg);
  // Only "digits" is passed on as a tolerance; other tolerance keys in the fact have no effect
  // here.
  const Json tol = fact.contains("digits") ? Json{{"digits", fact.at("digits")}} : Json::object();
  // Each of the four statements is optional and tested on its own. The two one-sided bounds are
  // strict.
  if (fact.contains("positive")) expect_value(pos, fact.at("positive"), tol, "the sum of the positive weights");
  if (fact.contains("negative")) expect_value(neg, fact.at("negative"), tol, "the sum of the negative weights");
  if (fact.contains("positive_below") && !(pos < dec(fact, "positive_below"))) fail("the positive weights sum to " + num(pos));
  if (fact.contains("negative_above") && !(neg > dec(fact, "negative_above"))) fail("the negative weights sum to " + num(neg));
}

TAVREL_FACT_CHECK(d56_sign_at) {
  const auto& v = table(ctx.model(), fact.at("table"));
  std::vector<int> got;
  for (int i = fact.at("over")[0].get<int>(); i <= fact.at("over")[1].get<int>(); ++i) {
    // A zero has no sign, and passing over it silently would make it look like a stated negative
    // entry.
    if (v[i - 1] == 0) fail("entry " + std::to_string(i) + " is zero");
    if (v[i - 1] > 0) got.push_back(i);
  }
  if (got != ints(fact.at("positive_at"))) fail(std::to_string(got.size()) + " positive entries, at others");
}

// The exponent of the correlation between points a and b: symmetric in the two, and 0 for a point
// with itself. The order of adding the inputs is fixed, but the arithmetic is ordinary double,
// unlike the extended sums of evaluate().
double pair_sum(const ModelData& m, const DesignSetData& s, int a, int b) {
  double sum = 0;
  for (int k = 1; k <= s.nin; ++k) sum += m.theta[k - 1] * std::pow(std::fabs(s.at(a, k) - s.at(b, k)), m.p);
  return sum;
}

TAVREL_FACT_CHECK(d56_correlated_pairs) {
  for (const auto& p : fact.at("pairs")) {
    const double c = std::exp(-pair_sum(ctx.model(), ctx.set(), p[0], p[1]));
    if (!(c >= dec(fact, "min") && c <= dec(fact, "max")))
      fail("points " + p[0].dump() + " and " + p[1].dump() + " correlate " + num(c));
  }
}

TAVREL_FACT_CHECK(d56_near_neighbours) {
  const auto& s = ctx.set();
  int n = 0;
  for (int i = 1; i <= s.npts; ++i)
    for (int j = 1; j <= s.npts; ++j)
      if (j != i && pair_sum(ctx.model(), s, i, j) < dec(fact, "bound")) {
        ++n;
        // One neighbour is enough, so a point is counted once however many lie close. A point is
        // not compared with itself, since that sum of 0 would pass any positive bound.
        break;
      }
  if (!(n > fact.at("more_than").get<int>())) fail(std::to_string(n) + " points have a neighbour");
}

// The smallest sum over the design points at the input the fact names.
double min_sum(const Json& f, const CheckContext& ctx) {
  // The smallest sum belongs to the largest correlation term, so a lower bound on it limits the
  // terms of all design points at once. The sums are rounded to double at each step, much as the
  // extended prediction does.
  const auto x = input_of(f, ctx);
  const auto& s = ctx.set();
  const auto& m = ctx.model();
  double best = std::numeric_limits<double>::infinity();
  for (int i = 1; i <= s.npts; ++i) {
    double sum = 0;
    for (int k = 1; k <= s.nin; ++k)
      sum = static_cast<double>(static_cast<long double>(m.theta[k - 1]) * std::pow(std::fabs(x[k - 1] - s.at(i, k)), m.p) + sum);
    best = std::min(best, sum);
  }
  return best;
}

TAVREL_FACT_CHECK(d56_min_sum_above) {
  const double v = min_sum(fact, ctx);
  if (!(v > dec(fact, "bound"))) fail("the smallest sum is " + num(v));
}

TAVREL_FACT_CHECK(d56_all_terms_zero) {
  if (!eval_of(fact, ctx).all_zero) fail("some exp(-sum) is not 0");
}

// Where every correlation term vanishes: exp(-sum) is 0 from 1075 ln 2 on.
constexpr double vanish_sum = 745.1332191019412;

TAVREL_FACT_CHECK(d56_far_distance) {
  const auto& th = ctx.model().theta;
  const double bound = fact.contains("bound_sum") ? dec(fact, "bound_sum") : vanish_sum;
  double w;
  const Json& which = fact.at("which");
  if (which == "all") {
    // When all inputs move out by the same distance their weights add up; when a single input
    // moves, only its own theta counts.
    w = 0;
    for (double t : th) w += t;
  } else if (which == "max_theta") w = *std::max_element(th.begin(), th.end());
  else if (which == "min_theta") w = *std::min_element(th.begin(), th.end());
  else w = th[which.get<int>() - 1];
  // Solves w * d^p = bound for d. With w = 1, p = 1.9 and the vanishing sum of about 745.13 the
  // distance is about 32.49.
  const double d = std::pow(bound / w, 1 / ctx.model().p);
  if (fact.value("rounded", std::string()) != "up") return expect_value(d, fact.at("value"), fact, "the distance");
  // Stated rounded up: the smallest decimal of that many digits at or above d.
  const int digits = fact.at("digits");
  // The value of one unit in the last stated digit. For d = 32.49 and 3 digits it is 10^(1 - 3 +
  // 1) = 0.1.
  const double unit = std::pow(10.0, std::floor(std::log10(d)) - digits + 1);
  const double want = dec(fact, "value");
  // With d = 32.49 and a unit of 0.1, a stated 32.5 passes because 32.4 lies below d, while 32.6
  // fails because 32.5 would already do.
  if (!(want >= d && want - unit < d)) fail("the distance is " + num(d));
}

// Inputs that hold infinities ("inf", "-inf") or NaN ("nan"), and the value
// they give ("inf", "-inf", "nan" or a decimal).
TAVREL_FACT_CHECK(d56_predict_nonfinite) {
  std::vector<double> x;
  // JSON has no literals for infinity or NaN, so the inputs come as strings, and strtod reads
  // "inf", "-inf" and "nan" as well as decimals.
  for (const auto& v : fact.at("x")) x.push_back(std::strtod(v.get<std::string>().c_str(), nullptr));
  const double out = evaluate(ctx.model(), ctx.set(), x, Arith::extended).out;
  const std::string want = fact.at("value");
  // NaN equals nothing, itself included, so it needs a test of its own before the comparison
  // below.
  if (want == "nan") {
    if (!std::isnan(out)) fail("the value is " + num(out));
    return;
  }
  const double w = std::strtod(want.c_str(), nullptr);
  if (!(out == w)) fail("the value is " + num(out) + ", not " + want);
}

TAVREL_FACT_CHECK(d56_far_sum) {
  const auto& p = ctx.model().pcoef;
  double mx = 0;
  for (double v : p) mx = std::max(mx, std::fabs(v));
  // The sum at which the term with the largest weight has shrunk to 2^-53. For a largest magnitude
  // of 1 this is 53 ln 2, about 36.74.
  expect_value(std::log(mx / std::ldexp(1.0, -53)), fact.at("value"), fact, "the far-field sum");
}

TAVREL_FACT_CHECK(d56_yj_bounds) {
  double pos, neg;
  signed_sums(ctx.model().pcoef, pos, neg);
  const long double b = ctx.model().beta[0];
  // One "ulps" entry serves both bounds; without it each bound has its own digits key.
  const Json lo = fact.contains("ulps") ? Json{{"ulps", fact.at("ulps")}} : digits_of(fact, "min_digits");
  const Json hi = fact.contains("ulps") ? Json{{"ulps", fact.at("ulps")}} : digits_of(fact, "max_digits");
  // The lowest value puts every correlation term of a negative weight at 1 and of a positive one
  // at 0; the highest does the reverse. The trend enters as its constant alone.
  expect_value(static_cast<double>(b + neg), fact.at("min"), lo, "the lowest yj");
  expect_value(static_cast<double>(b + pos), fact.at("max"), hi, "the highest yj");
}

TAVREL_FACT_CHECK(d56_out_upper_bound) {
  double pos, neg;
  signed_sums(ctx.model().pcoef, pos, neg);
  // The exponential is applied without looking at uselog, so this check suits models whose output
  // is exp(yj) plus the offset.
  expect_value(std::exp(ctx.model().beta[0] + pos) + ctx.model().offset, fact.at("value"), fact, "the largest output");
}

// The line that the result file shows for a raw value with threshold t (sign +1).
std::string line_of(double raw, double t) {
  // The distance above the threshold relative to its size, so t must not be 0. A raw value of 25
  // with t = 20 gives 0.25, printed with 16 decimals as 0.2500000000000000.
  const double g = static_cast<double>((static_cast<long double>(raw) - t) / std::fabs(t));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.16f", g);
  return buf;
}

TAVREL_FACT_CHECK(d56_output_line) {
  const double t = dec(fact, "thresh");
  const std::string got = line_of(eval_of(fact, ctx).out, t);
  if (got != fact.at("line").get<std::string>()) fail("the line is " + got);
  // Optional second statement: the same input evaluated in plain double, for facts that record how
  // the printed line depends on the arithmetic.
  if (fact.contains("plain_line")) {
    const std::string plain = line_of(eval_of(fact, ctx, Arith::plain).out, t);
    if (plain != fact.at("plain_line").get<std::string>()) fail("in plain double the line is " + plain);
  }
}

TAVREL_FACT_CHECK(d56_predict_plain) {
  expect_value(eval_of(fact, ctx, Arith::plain).out, fact.at("value"), Json::object(), "the plain-double value");
  // The fused result is held to the same stated value, so with "fma_too" the fact claims that both
  // arithmetics agree.
  if (fact.value("fma_too", false)) expect_value(eval_of(fact, ctx, Arith::fma).out, fact.at("value"), Json::object(), "the fused value");
}

TAVREL_FACT_CHECK(d56_plain_double_rel) {
  const auto& s = ctx.set();
  double worst = 0;
  for (int i = 1; i <= s.npts; ++i) {
    const auto x = point_x(s, i);
    const double a = evaluate(ctx.model(), s, x, Arith::extended).out, b = evaluate(ctx.model(), s, x, Arith::plain).out;
    // Measured against the extended result, and the worst case over all design points is kept.
    worst = std::max(worst, std::fabs(a - b) / std::fabs(a));
  }
  if (!(worst <= dec(fact, "rel"))) fail("the largest relative difference is " + num(worst));
}

// How often, and by how many units of the 16th decimal, another arithmetic
// changes the line of the result file.
void line_changes(const Json& fact, const CheckContext& ctx, Arith a) {
  const auto& s = ctx.set();
  // The threshold is fixed here and not read from the fact, so the stated fractions and units hold
  // for 20 only.
  const double t = 20.0;
  std::vector<std::vector<double>> xs;
  if (fact.at("inputs") == "points") {
    for (int i = 1; i <= s.npts; ++i) xs.push_back(point_x(s, i));
  } else {
    xs = box_draws(s, fact.at("samples").get<int>());
  }
  int changed = 0;
  long worst = 0;
  for (const auto& x : xs) {
    const std::string l0 = line_of(evaluate(ctx.model(), s, x, Arith::extended).out, t), l1 = line_of(evaluate(ctx.model(), s, x, a).out, t);
    if (l0 != l1) {
      ++changed;
      // The printed lines are compared, not the raw values, so differences below the sixteenth
      // decimal do not count. Lines ending in ...0003 and ...0000 differ by 3 units.
      worst = std::max(worst, std::labs(std::lround((std::stod(l0) - std::stod(l1)) * 1e16)));
    }
  }
  const double frac = double(changed) / xs.size();
  // The fraction is checked on both sides: too few changed lines fail just as too many do.
  if (std::fabs(frac - dec(fact, "fraction")) > dec(fact, "fraction_tol")) fail("the line changes at " + num(frac) + " of the inputs");
  if (fact.contains("max_units") && worst > fact.at("max_units").get<long>()) fail("by up to " + std::to_string(worst) + " units");
}
TAVREL_FACT_CHECK(d56_plain_line_changes) { line_changes(fact, ctx, Arith::plain); }
TAVREL_FACT_CHECK(d56_fma_line_changes) { line_changes(fact, ctx, Arith::fma); }

TAVREL_FACT_CHECK(d56_points_abs_terms) {
  const auto& s = ctx.set();
  std::vector<double> tot;
  for (int i = 1; i <= s.npts; ++i) {
    double t = 0;
    for (double v : evaluate(ctx.model(), s, point_x(s, i), Arith::extended).terms) t += std::fabs(v);
    tot.push_back(t);
  }
  std::vector<double> sorted = tot;
  std::sort(sorted.begin(), sorted.end());
  // For an even number of points this is the upper of the two middle values: of 4 sorted totals,
  // the third.
  expect_value(sorted[sorted.size() / 2], fact.at("median"), digits_of(fact, "median_digits"), "the median total magnitude");
  expect_value(sorted.back(), fact.at("max"), digits_of(fact, "max_digits"), "the largest total magnitude");
}

std::vector<double> point_values(const CheckContext& ctx) {
  std::vector<double> v;
  // Element i - 1 holds the prediction at point i. These values come from the context's own
  // prediction and not from evaluate().
  for (int i = 1; i <= ctx.set().npts; ++i) v.push_back(ctx.predict_at_point(i));
  return v;
}

TAVREL_FACT_CHECK(d56_points_count_above) {
  int n = 0;
  for (double v : point_values(ctx)) n += v > dec(fact, "bound");
  if (n != fact.at("count").get<int>()) fail(std::to_string(n) + " points above");
}
TAVREL_FACT_CHECK(d56_points_count_below) {
  int n = 0;
  for (double v : point_values(ctx)) n += v < dec(fact, "bound");
  if (n != fact.at("count").get<int>()) fail(std::to_string(n) + " points below");
}

TAVREL_FACT_CHECK(d56_points_distinct_values) {
  std::set<long long> seen;
  const double scale = std::pow(10.0, fact.at("decimals").get<int>());
  for (double v : point_values(ctx))
    if (!seen.insert(std::llround(v * scale)).second) fail("two design points share the value " + num(v));
}

TAVREL_FACT_CHECK(d56_points_extreme) {
  const auto v = point_values(ctx);
  const bool mn = fact.at("which") == "min";
  // Both searches return the first of equal extremes, so a tie is reported at the lowest point
  // number.
  const int at = static_cast<int>((mn ? std::min_element(v.begin(), v.end()) : std::max_element(v.begin(), v.end())) - v.begin()) + 1;
  if (at != fact.at("at").get<int>()) fail("the extreme is at point " + std::to_string(at));
  if (fact.contains("value")) expect_value(v[at - 1], fact.at("value"), fact, "the extreme");
}

TAVREL_FACT_CHECK(d56_points_log_range) {
  double lo = 1e300, hi = -1e300;
  for (int i = 1; i <= ctx.set().npts; ++i) {
    // Uses yj, the value before any exponential, so the range is on the log scale for a model with
    // uselog.
    const double yj = evaluate(ctx.model(), ctx.set(), point_x(ctx.set(), i), Arith::extended).yj;
    lo = std::min(lo, yj), hi = std::max(hi, yj);
  }
  expect_value(lo, fact.at("min"), fact, "the smallest yj at the design points");
  expect_value(hi, fact.at("max"), fact, "the largest yj at the design points");
}

TAVREL_FACT_CHECK(d56_predict_below_beta1) {
  expect_value(ctx.model().beta[0] - eval_of(fact, ctx).out, fact.at("value"), fact, "beta(1) minus the value");
}

TAVREL_FACT_CHECK(d56_predict_equals_trend) {
  const auto& s = ctx.set();
  if (!fact.contains("inputs")) {
    const Eval e = eval_of(fact, ctx);
    // Exact equality is meant: the correlation terms must leave the running sum unchanged down to
    // the last bit.
    if (e.out != e.trend) fail("the value " + num(e.out) + " is not the trend " + num(e.trend));
    return;
  }
  // Each listed input that far above its range, the others at the corners and
  // the centre of the box.
  for (int k : ints(fact.at("inputs")))
    for (double u : {0.0, 0.5, 1.0}) {
      std::vector<double> x;
      for (int q = 1; q <= s.nin; ++q) x.push_back(col_min(s, q) + u * (col_max(s, q) - col_min(s, q)));
      // Must follow the fill above, which has also given input k a value inside its range. The
      // other inputs stay together at their smallest, middle or largest values.
      x[k - 1] = col_max(s, k) + number(fact.at("outside"));
      const Eval e = evaluate(ctx.model(), s, x, Arith::extended);
      if (e.out != e.trend) fail("input " + std::to_string(k) + ": the value is not the trend");
    }
}

// The model at the named input gives exactly the stated double. (A
// predict_at fact with no tolerance, kept out of the builder's linear
// conditions: it holds because every correlation term is below half a unit
// in the last place of the result, not by an equation on the weights.)
TAVREL_FACT_CHECK(d56_predict_exact) {
  expect_value(eval_of(fact, ctx).out, fact.at("value"), Json::object(), "the value");
}

// One input at each of the listed values, the others at the centre of
// their ranges: exactly the stated value, for every input.
TAVREL_FACT_CHECK(d56_one_far_input) {
  const auto& s = ctx.set();
  for (int k = 1; k <= s.nin; ++k)
    for (const auto& v : fact.at("values")) {
      std::vector<double> x;
      for (int q = 1; q <= s.nin; ++q) x.push_back(0.5 * (col_min(s, q) + col_max(s, q)));
      // Replaces the centre value of input k, so one input at a time is far out while the rest
      // stay in the middle.
      x[k - 1] = number(v);
      expect_value(evaluate(ctx.model(), s, x, Arith::extended).out, fact.at("value"), Json::object(),
                   "input " + std::to_string(k) + " at " + v.get<std::string>());
    }
}

TAVREL_FACT_CHECK(d56_predict_not) {
  if (eval_of(fact, ctx).out == dec(fact, "value")) fail("the value is " + fact.at("value").get<std::string>());
}

TAVREL_FACT_CHECK(d56_same_bits) {
  std::vector<double> outs;
  for (const auto& u : fact.at("uniforms")) outs.push_back(evaluate(ctx.model(), ctx.set(), std::vector<double>(ctx.set().nin, number(u)), Arith::extended).out);
  for (double o : outs)
    if (std::memcmp(&o, &outs[0], sizeof o) != 0) fail("the values differ: " + num(o) + " and " + num(outs[0]));
}

TAVREL_FACT_CHECK(d56_switch_all_zero) {
  const bool up = fact.at("side") == "up";
  const SwitchBracket b = switch_bracket(up);
  // The condition is tested on vectors with the same value v in every input, between the two ends
  // that the bracket gives.
  const double c = switch_point(b.inside, b.outside, [&](double v) {
    return evaluate(ctx.model(), ctx.set(), std::vector<double>(ctx.set().nin, v), Arith::extended).all_zero;
  });
  expect_value(c, fact.at("value"), fact, "the switching value");
}

TAVREL_FACT_CHECK(d56_switch_beta1) {
  const bool up = fact.at("side") == "up";
  const SwitchBracket b = switch_bracket(up);
  auto find = [&](Arith a) {
    return switch_point(b.inside, b.outside, [&](double v) {
      // This can already hold while some terms are not yet 0, because a term too small to change
      // the last place of beta(1) leaves the sum as it was. The switch can therefore come sooner
      // than the one where all terms vanish.
      return evaluate(ctx.model(), ctx.set(), std::vector<double>(ctx.set().nin, v), a).out == ctx.model().beta[0];
    });
  };
  expect_value(find(Arith::extended), fact.at("value"), fact, "the switching value");
  if (fact.contains("plain_value"))
    expect_value(find(Arith::plain), fact.at("plain_value"), digits_of(fact, "plain_digits"), "the plain-double switching value");
}

TAVREL_FACT_CHECK(d56_terms_nonzero_in_box) {
  double t = 0;
  for (int k = 1; k <= ctx.set().nin; ++k) t += scaled(ctx, k);
  // The total bounds the sum between any two places in the box. Below 700, exp(-sum) stays above
  // about 1e-304, well clear of underflow to 0.
  if (!(t < 700)) fail("a sum inside the box can reach " + num(t));
}

TAVREL_FACT_CHECK(d56_trend_box) {
  const auto& s = ctx.set();
  const auto& b = ctx.model().beta;
  double lo = b[0], hi = b[0];
  for (int k = 1; k <= s.nin; ++k) {
    // Which end of the range gives the smaller product depends on the sign of the slope. With a
    // slope of -2 over the range 1 to 3 the products are -2 and -6, so -6 goes to the lowest trend
    // and -2 to the highest.
    const double a = b[k] * col_min(s, k), c = b[k] * col_max(s, k);
    lo += std::min(a, c), hi += std::max(a, c);
  }
  expect_value(lo, fact.at("min"), fact, "the smallest trend over the box");
  expect_value(hi, fact.at("max"), fact, "the largest trend over the box");
}

TAVREL_FACT_CHECK(d56_trend_at) { expect_value(eval_of(fact, ctx).trend, fact.at("value"), fact, "the trend"); }

}  // namespace
}  // namespace tavrel::facts
