// Custom checks of design set D56 and of the models over it, g56 to g68:
// facts that no kind of the fact format expresses. Each check reads its
// parameters from the fact (see data/facts/sets/D56.json and
// data/facts/models/g56.json .. g68.json).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fact_check.h"
#include "table_files.h"

namespace tavrel::facts {
namespace {

std::string num(double v) { return format_double(v); }
double dec(const Json& f, const char* key) { return number(f.at(key)); }
std::vector<int> ints(const Json& list) {
  std::vector<int> v;
  for (const auto& x : list) v.push_back(x.get<int>());
  return v;
}
[[noreturn]] void fail(const std::string& why) { throw FactFailed(why); }

// Points a..b of a "points": [a, b] field, from 1.
std::vector<int> point_range(const Json& r) {
  std::vector<int> v;
  for (int i = r.at(0).get<int>(); i <= r.at(1).get<int>(); ++i) v.push_back(i);
  return v;
}

// Value of a decimal read as a multiple of 0.01 (every D56 value is one).
long long hundredths(double v) { return std::llround(v * 100.0); }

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
  for (std::size_t n = 0; n < ks.size(); ++n) {
    const int k = ks[n];
    const double lo = col_min(s, k), hi = col_max(s, k);
    const std::string in = "input " + std::to_string(k);
    expect_value(lo, fact.at("smallest")[n], Json::object(), in + ": smallest value");
    expect_value(hi, fact.at("largest")[n], Json::object(), in + ": largest value");
    int at_lo = 0, at_hi = 0;
    long long sum = 0;
    for (int i = 1; i <= s.npts; ++i) {
      at_lo += s.at(i, k) == lo;
      at_hi += s.at(i, k) == hi;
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
    std::vector<double> c(s.s.begin() + (k - 1) * s.npts, s.s.begin() + k * s.npts);
    if (col_min(s, k) == col_max(s, k)) fail("input " + std::to_string(k) + " is constant");
    if (!cols.insert(c).second) fail("input " + std::to_string(k) + " repeats the column of an earlier input");
  }
}

// Number of inputs of point i at the smallest (largest) value of their input.
int at_extreme(const DesignSetData& s, int i, bool largest) {
  int n = 0;
  for (int k = 1; k <= s.nin; ++k) n += s.at(i, k) == (largest ? col_max(s, k) : col_min(s, k));
  return n;
}

void check_counts(const Json& group, const DesignSetData& s, bool largest) {
  std::set<int> except;
  if (group.contains("except")) for (int i : ints(group.at("except"))) except.insert(i);
  for (int i : point_range(group.at("points"))) {
    if (except.count(i)) continue;
    const int n = at_extreme(s, i, largest);
    const bool ok = group.contains("count") ? n == group.at("count").get<int>()
                                            : n >= group.value("min", 0) && n <= group.value("max", s.nin);
    if (!ok) fail("point " + std::to_string(i) + " has " + std::to_string(n) + " inputs at their " + (largest ? "largest" : "smallest") + " value");
  }
}

TAVREL_FACT_CHECK(d56_points_at_smallest) {
  for (const auto& g : fact.at("groups")) check_counts(g, ctx.set(), false);
}

TAVREL_FACT_CHECK(d56_points_at_largest) { check_counts(fact, ctx.set(), true); }

TAVREL_FACT_CHECK(d56_values_on_points) {
  const auto& s = ctx.set();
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
  static const int rrrr2opt[44] = {11, 14, 15, 17, 18, 21, 22, 25, 26, 27, 41, 42, 50, 51, 52, 69, 71, 72, 76, 77, 78, 79,
                                   80, 81, 90, 91, 92, 96, 98, 99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113};
  if (fact.at("map") != "rrrr2opt" || s.nin != 44) fail("only the map rrrr2opt of a 44-input set is known here");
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
    if (!used.insert(it->second[0]).second) fail("point " + std::to_string(it->second[0]) + " of " + o.name + " is matched twice");
    got.push_back(i);
  }
  if (got != ints(fact.at("points"))) fail(std::to_string(got.size()) + " points have a counterpart in " + o.name);
}

}  // namespace
}  // namespace tavrel::facts
