// Checks of design set D7 and of models g7, g8 and g9 that the general fact
// kinds do not express: the levels and configurations of the fixed-value
// inputs, the statistics of the design-variable inputs along the point
// order, and a few properties of the weights.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fact_check.h"
#include "func.h"

namespace tavrel::facts {
namespace {

std::string num(double v) { return format_double(v); }
std::string S(int v) { return std::to_string(v); }

// A missing field becomes a FactFailed that names the key, so an incomplete fact reports as a
// failed check. A field of the wrong type is left to the JSON library's own exception.
int ival(const Json& f, const char* key) {
  if (!f.contains(key)) throw FactFailed(std::string("missing field '") + key + "'");
  return f.at(key).get<int>();
}

// Goes through number() rather than get<double>(), because facts may state a value as decimal
// text; on_grid relies on the same conversion when it wraps its step string in Json.
double dval(const Json& f, const char* key) {
  if (!f.contains(key)) throw FactFailed(std::string("missing field '") + key + "'");
  return number(f.at(key));
}

std::vector<int> ints(const Json& list) {
  std::vector<int> out;
  for (const auto& v : list) out.push_back(v.get<int>());
  return out;
}

// Whether v is the double nearest a multiple of the decimal `step`.
bool on_grid(double v, const std::string& step) {
  // The division only has to land close enough to pick the right integer. The exact comparison
  // below is made against a freshly parsed decimal, so rounding in this quotient does not decide
  // the result.
  const double d = number(Json(step));
  const long long n = std::llround(v / d);
  char text[64];
  std::snprintf(text, sizeof text, "%lld*", n);
  // n * step as a decimal: digits of step without the point, then the exponent.
  std::string digits;
  // e counts the digits after the point, so step equals the integer in digits times 10^-e. For
  // "0.05", digits is "005", which reads as 5, and e is 2.
  int e = 0;
  bool after = false;
  for (char c : step) {
    if (c == '.') after = true;
    else {
      digits += c;
      if (after) ++e;
    }
  }
  double g;
  // Builds the multiple as decimal text and parses it, because multiplying doubles can miss the
  // nearest double. With step "0.05" and v = 0.15, n is 3 and the text "15e-2" parses to 0.15,
  // while 3 * 0.05 in double arithmetic gives 0.15000000000000002 and would wrongly put v off the
  // grid.
  parse_double(std::to_string(n * std::stoll(digits)) + "e-" + std::to_string(e), g);
  return g == v;
}

// `value` printed with `decimals` decimals, as text.
std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// The number of decimals of a stated decimal ("9.9" -> 1).
int decimals_of(const std::string& text) {
  // Counts characters, so trailing zeros matter: "9.90" gives 2 and "9.9" gives 1. d7_stretches
  // uses this to compare at the precision the fact was written with.
  const auto dot = text.find('.');
  return dot == std::string::npos ? 0 : static_cast<int>(text.size() - dot - 1);
}

// Runs func once while the problem state still has its first flag set, so that the tables read by
// these checks hold their values. The outputs f and g are thrown away. Call this before any direct
// read of ssss2opt, aaaa, lower or upper.
void ensure_problem_tables() {
  if (!problem_state().first) return;
  std::vector<double> x(124, 0.5), g(68);
  double f;
  func(124, 68, x.data(), f, g.data());
}

// The value func passes for each input, or NaN for inputs fed by xs.
std::vector<double> func_fixed_values(const Json& f, int nin) {
  ensure_problem_tables();
  const ProblemState& ps = problem_state();
  // A fact without a "map" field counts as naming ssss2opt. Any other map or input count is
  // refused, since the lookup below would read the wrong table or run past its meaning.
  if (f.value("map", std::string("ssss2opt")) != "ssss2opt" || nin != 84)
    throw FactFailed("these checks read the map ssss2opt of an 84-input set");
  std::vector<double> out(nin, std::numeric_limits<double>::quiet_NaN());
  // A negative map entry points into aaaa with a 1-based position: entry -5 selects aaaa[4]. Other
  // entries leave the NaN in place, and callers test for it with isnan or depend on NaN comparing
  // unequal to everything.
  for (int k = 1; k <= nin; ++k)
    if (ps.ssss2opt[k - 1] < 0) out[k - 1] = ps.aaaa[-ps.ssss2opt[k - 1] - 1];
  return out;
}

// Configurations: the values of a point in the fixed-value inputs.
using Config = std::vector<double>;

// of_point and points are inverse views of the same rows. Rows hold values in the order of inputs,
// so position j of a Config belongs to inputs[j], not to input j. Configurations are map keys
// compared by exact double values, with no tolerance.
struct Configs {
  std::vector<int> inputs;                 // the fixed-value inputs
  Config reference;                        // the values func passes
  std::vector<Config> of_point;            // by point - 1
  std::map<Config, std::vector<int>> points;  // points of each configuration
};

Configs configs_of(const Json& f, const DesignSetData& s) {
  Configs c;
  // A fact that also ranges over design-variable inputs uses its plain input fields for those and
  // puts the fixed-value ones under "fixed_inputs". Without that field, the fact's own range
  // selects the fixed-value inputs.
  const Json range = f.contains("fixed_inputs") ? Json{{"inputs", f.at("fixed_inputs")}} : f;
  c.inputs = inputs_of(range, s.nin);
  const auto ref = func_fixed_values(f, s.nin);
  for (int k : c.inputs) {
    // An input fed by xs has no reference level. Letting its NaN into the reference would make no
    // row ever equal to it, so the check stops here instead.
    if (std::isnan(ref[k - 1])) throw FactFailed("input " + S(k) + " is not a fixed-value input");
    c.reference.push_back(ref[k - 1]);
  }
  for (int i = 1; i <= s.npts; ++i) {
    Config row;
    for (int k : c.inputs) row.push_back(s.at(i, k));
    c.of_point.push_back(row);
    // Points are visited in ascending order, so each list in points is sorted. The checks that use
    // front() and back() as first and last point, or compare a list with a stated one, need this.
    c.points[row].push_back(i);
  }
  return c;
}

// The configuration named by a map of inputs off the reference level.
Config config_named(const Configs& c, const Json& off) {
  // Starts from the reference, so only the inputs that leave it need naming, and an empty map
  // names the reference configuration itself.
  Config out = c.reference;
  for (auto it = off.begin(); it != off.end(); ++it) {
    const int k = std::stoi(it.key());
    const auto pos = std::find(c.inputs.begin(), c.inputs.end(), k);
    if (pos == c.inputs.end()) throw FactFailed("input " + it.key() + " is not a fixed-value input");
    // Translates the input number to its position in the row. If inputs were 60, 61, 62 and so on,
    // input 62 would be written at index 2.
    out[pos - c.inputs.begin()] = number(it.value());
  }
  return out;
}

// Adds one for each position whose value differs exactly from the reference. The row must come
// from the same Configs, since both vectors are indexed together; the result runs from 0 to the
// number of fixed-value inputs.
int off_count(const Configs& c, const Config& row) {
  int n = 0;
  for (std::size_t j = 0; j < row.size(); ++j) n += row[j] != c.reference[j];
  return n;
}

// Keys are exact doubles in ascending order, so begin() and rbegin() give the smallest and largest
// value of column k. Callers also index the returned map with operator[], where a value the column
// does not hold reads as a count of 0.
std::map<double, int> frequencies(const DesignSetData& s, int k) {
  std::map<double, int> f;
  for (int i = 1; i <= s.npts; ++i) ++f[s.at(i, k)];
  return f;
}

// Which value of a column is the most common; throws on a tie.
double mode_of(const DesignSetData& s, int k) {
  const auto f = frequencies(s, k);
  double best = 0;
  int n = -1;
  bool tie = false;
  for (auto [v, c] : f) {
    // A larger count clears an earlier tie, so only a tie for first place remains at the end.
    // Counts 3, 3, 5 set tie at the second value and clear it at the third; counts 5, 3, 3 never
    // set it.
    if (c > n) best = v, n = c, tie = false;
    else if (c == n) tie = true;
  }
  if (tie) throw FactFailed("input " + S(k) + " has two most common values");
  return best;
}

// ---------------------------------------------------------------- design set: values and grids

TAVREL_FACT_CHECK(d7_max_decimals) {
  const auto& s = ctx.set();
  const int d = ival(fact, "decimals");
  for (int k : inputs_of(fact, s.nin))
    for (int i = 1; i <= s.npts; ++i) {
      double back;
      // Printing with d decimals and parsing back returns the same double only if d decimals are
      // enough to identify it. With d = 2, 0.25 comes back unchanged, while 0.125 does not.
      parse_double(fixed(s.at(i, k), d), back);
      if (back != s.at(i, k)) throw FactFailed("s(" + S(i) + "," + S(k) + ") = " + num(s.at(i, k)) + " has more decimals");
    }
}

// Checks one point in both directions: each listed input must be off the grid and hold the stated
// value, and each input in range that is not listed must be on the grid.
TAVREL_FACT_CHECK(d7_off_grid) {
  const auto& s = ctx.set();
  const int i = ival(fact, "point");
  const std::string step = fact.at("step").get<std::string>();
  const Json& values = fact.at("values");
  for (int k : inputs_of(fact, s.nin)) {
    const bool listed = values.contains(S(k));
    const bool off = !on_grid(s.at(i, k), step);
    if (listed && s.at(i, k) != number(values.at(S(k))))
      throw FactFailed("s(" + S(i) + "," + S(k) + ") = " + num(s.at(i, k)));
    // The two flags must agree, so this one comparison catches a listed value that is on the grid
    // as well as an off-grid value the fact does not list.
    if (listed != off) throw FactFailed("s(" + S(i) + "," + S(k) + ") = " + num(s.at(i, k)) + (off ? " is off" : " is on") + " the grid");
  }
}

TAVREL_FACT_CHECK(d7_grid_levels_used) {
  const auto& s = ctx.set();
  const std::string step = fact.at("step").get<std::string>();
  const double d = number(fact.at("step"));
  // Both ends count as levels, hence the added 1: from 0 to 1 in steps of 0.05 there are 21.
  // Rounding the quotient keeps a result such as 19.999999 from losing a level.
  const int levels = static_cast<int>(std::llround((dval(fact, "hi") - dval(fact, "lo")) / d)) + 1;
  std::set<int> skip;
  for (int p : ints(fact.value("except_points", Json::array()))) skip.insert(p);
  // The starting values lie outside what a column can reach, so the first column replaces both.
  // all counts the columns that use as many grid levels as the range has.
  int mn = levels + 1, mx = -1, all = 0;
  for (int k : inputs_of(fact, s.nin)) {
    std::set<double> used;
    for (int i = 1; i <= s.npts; ++i)
      if (!skip.count(i) && on_grid(s.at(i, k), step)) used.insert(s.at(i, k));
    const int n = static_cast<int>(used.size());
    mn = std::min(mn, n), mx = std::max(mx, n), all += n == levels;
  }
  if (mn != ival(fact, "min") || mx != ival(fact, "max") || all != ival(fact, "count_all"))
    throw FactFailed("the columns use " + S(mn) + " to " + S(mx) + " levels, " + S(all) + " use all " + S(levels));
}

// Pools the values of all selected columns and checks three things: how many entries there are,
// how often each named value occurs, and the smallest and largest count among the remaining grid
// levels.
TAVREL_FACT_CHECK(d7_value_counts) {
  const auto& s = ctx.set();
  const std::string step = fact.at("others_step").get<std::string>();
  std::map<double, int> count;
  int total = 0;
  for (int k : inputs_of(fact, s.nin))
    for (int i = 1; i <= s.npts; ++i) ++count[s.at(i, k)], ++total;
  if (total != ival(fact, "total")) throw FactFailed(S(total) + " values");
  const Json& named = fact.at("counts");
  for (auto it = named.begin(); it != named.end(); ++it)
    if (count[number(Json(it.key()))] != it.value().get<int>())
      throw FactFailed(it.key() + " occurs " + S(count[number(Json(it.key()))]) + " times");
  int mn = 1 << 30, mx = -1;
  for (auto [v, n] : count) {
    // Keys of "counts" have to be spelled as format_double prints them, because named values are
    // recognised here by text. A level that never occurs has no entry in count, so it does not
    // pull the minimum down to 0.
    if (!on_grid(v, step) || named.contains(format_double(v))) continue;
    mn = std::min(mn, n), mx = std::max(mx, n);
  }
  if (mn != ival(fact, "others_min") || mx != ival(fact, "others_max"))
    throw FactFailed("the other grid levels occur " + S(mn) + " to " + S(mx) + " times");
}

// Sorts columns by their most common value: those whose mode is a key of "modes" are tallied per
// value, and the others are counted together as inner. mode_of throws on a tie, so a column is
// tallied once at most.
TAVREL_FACT_CHECK(d7_column_mode) {
  const auto& s = ctx.set();
  std::map<double, int> modes;
  int inner = 0;
  const Json& want = fact.at("modes");
  for (int k : inputs_of(fact, s.nin)) {
    const double m = mode_of(s, k);
    if (want.contains(format_double(m))) ++modes[m];
    else ++inner;
  }
  for (auto it = want.begin(); it != want.end(); ++it)
    if (modes[number(Json(it.key()))] != it.value().get<int>())
      throw FactFailed(it.key() + " is the most common value of " + S(modes[number(Json(it.key()))]) + " columns");
  if (inner != ival(fact, "inner")) throw FactFailed("an inner value is the most common of " + S(inner) + " columns");
}

TAVREL_FACT_CHECK(d7_column_value_count) {
  const auto& s = ctx.set();
  const double v = dval(fact, "value");
  std::vector<std::pair<int, int>> counts;  // (count, input)
  // The count goes first in the pair so that sorting orders by count and then by input. A column
  // without the value contributes 0.
  for (int k : inputs_of(fact, s.nin)) counts.push_back({frequencies(s, k)[v], k});
  std::sort(counts.begin(), counts.end());
  auto expect = [&](std::pair<int, int> got, std::pair<int, int> next, const char* n, const char* at) {
    // Besides the stated count and input, the neighbour in sorted order must have a different
    // count. Pairs (3, 7) and (3, 9) at the front therefore fail even if the fact names input 7,
    // as the minimum is not unique. At least two inputs are needed.
    if (got.first != ival(fact, n) || got.second != ival(fact, at) || next.first == got.first)
      throw FactFailed("the " + std::string(n) + " count of " + num(v) + " is " + S(got.first) + " at input " + S(got.second));
  };
  expect(counts.front(), counts[1], "min", "argmin");
  expect(counts.back(), counts[counts.size() - 2], "max", "argmax");
}

// ---------------------------------------------------------------- fixed-value inputs: levels

TAVREL_FACT_CHECK(d7_levels) {
  const auto& s = ctx.set();
  const Json& levels = fact.at("levels");
  for (auto it = levels.begin(); it != levels.end(); ++it) {
    // Each key is an input number, and its list holds [value, count] pairs with the most common
    // value first.
    const int k = std::stoi(it.key());
    auto freq = frequencies(s, k);
    int most = 0;
    for (auto [v, n] : freq) most = std::max(most, n);
    // Compare the number of levels before the loop below, because freq[v] inserts an entry for a
    // value the column lacks and would change the size.
    if (freq.size() != it.value().size()) throw FactFailed("input " + it.key() + " takes " + S(static_cast<int>(freq.size())) + " levels");
    for (std::size_t l = 0; l < it.value().size(); ++l) {
      const double v = number(it.value()[l][0]);
      const int n = it.value()[l][1].get<int>();
      if (freq[v] != n) throw FactFailed("input " + it.key() + " holds " + num(v) + " at " + S(freq[v]) + " points");
      // Only the first pair is tied to the largest count. The order of the later pairs is not
      // checked, and a tie for the largest count is accepted.
      if (l == 0 && n != most) throw FactFailed("input " + it.key() + ": the first level is not the most common");
    }
  }
}

// Requires the value func passes to be the strict mode of each selected column, then optionally
// checks the range of its counts. An input fed by xs fails the comparison, since its NaN equals
// nothing.
TAVREL_FACT_CHECK(d7_reference_levels) {
  const auto& s = ctx.set();
  const auto ref = func_fixed_values(fact, s.nin);
  int mn = 1 << 30, mx = -1;
  for (int k : inputs_of(fact, s.nin)) {
    if (mode_of(s, k) != ref[k - 1]) throw FactFailed("in input " + S(k) + " the value func passes is not the most common");
    const int n = frequencies(s, k)[ref[k - 1]];
    mn = std::min(mn, n), mx = std::max(mx, n);
  }
  // "min" decides whether the range is checked at all; a fact that states it must state "max" too.
  if (fact.contains("min") && (mn != ival(fact, "min") || mx != ival(fact, "max")))
    throw FactFailed("the reference level is held by " + S(mn) + " to " + S(mx) + " points");
}

// Places the reference of every fixed-value input within its column: at the largest value, at the
// smallest, or at neither. Only the number of inputs in the first group is checked, while the
// other two groups must match the stated lists in ascending order.
TAVREL_FACT_CHECK(d7_reference_position) {
  const auto& s = ctx.set();
  const auto ref = func_fixed_values(fact, s.nin);
  std::vector<int> largest, smallest, inner;
  for (int k = 1; k <= s.nin; ++k) {
    if (std::isnan(ref[k - 1])) continue;
    const auto f = frequencies(s, k);
    // The largest value is tested first, so a column with a single level would be counted there. A
    // reference that no point holds, when it is neither end of the column, falls into inner.
    if (ref[k - 1] == f.rbegin()->first) largest.push_back(k);
    else if (ref[k - 1] == f.begin()->first) smallest.push_back(k);
    else inner.push_back(k);
  }
  if (static_cast<int>(largest.size()) != ival(fact, "largest_count") || smallest != ints(fact.at("smallest")) ||
      inner != ints(fact.at("inner")))
    throw FactFailed("the reference level is the largest for " + S(static_cast<int>(largest.size())) + " inputs");
}

TAVREL_FACT_CHECK(d7_values_in_aaaa) {
  ensure_problem_tables();
  const auto& s = ctx.set();
  const ProblemState& ps = problem_state();
  // A set answers membership by exact double value. This needs aaaa to be filled already, which is
  // why ensure_problem_tables runs at the top of the check.
  const std::set<double> aaaa(ps.aaaa, ps.aaaa + 124);
  std::set<double> used, want;
  for (int k : inputs_of(fact, s.nin))
    for (int i = 1; i <= s.npts; ++i) used.insert(s.at(i, k));
  for (double v : numbers(fact.at("in_aaaa"))) {
    if (!aaaa.count(v)) throw FactFailed(num(v) + " is not a value of aaaa");
    want.insert(v);
  }
  for (double v : numbers(fact.at("not_in_aaaa"))) {
    if (aaaa.count(v)) throw FactFailed(num(v) + " is a value of aaaa");
    want.insert(v);
  }
  // Comparing whole sets works in both directions: a column value absent from both lists fails,
  // and so does a listed value that no selected column holds.
  if (used != want) throw FactFailed("the columns use other values than the listed ones");
}

// Counts entries of the selected columns on either side of two bounds, the distinct values under
// the lower one, and the inputs whose reference lies under it. Both comparisons are strict, so an
// entry equal to a bound is counted only in entries.
TAVREL_FACT_CHECK(d7_fixed_below) {
  const auto& s = ctx.set();
  const double below = dval(fact, "below"), above = dval(fact, "above");
  const auto ref = func_fixed_values(fact, s.nin);
  std::set<double> distinct;
  int entries = 0, n_below = 0, n_above = 0;
  std::vector<int> ref_below;
  for (int k : inputs_of(fact, s.nin)) {
    for (int i = 1; i <= s.npts; ++i) {
      const double v = s.at(i, k);
      ++entries;
      if (v < below) ++n_below, distinct.insert(v);
      if (v > above) ++n_above;
    }
    // A NaN reference compares false here, so an input fed by xs never enters the list.
    if (ref[k - 1] < below) ref_below.push_back(k);
  }
  if (entries != ival(fact, "entries") || n_below != ival(fact, "entries_below") ||
      static_cast<int>(distinct.size()) != ival(fact, "distinct_below") || n_above != ival(fact, "entries_above") ||
      ref_below != ints(fact.at("reference_below")))
    throw FactFailed(S(n_below) + " of " + S(entries) + " entries and " + S(static_cast<int>(distinct.size())) +
                     " distinct values lie below " + num(below));
}

TAVREL_FACT_CHECK(d7_partners) {
  ensure_problem_tables();
  const auto& s = ctx.set();
  const ProblemState& ps = problem_state();
  const Json& partners = fact.at("partners");
  for (auto it = partners.begin(); it != partners.end(); ++it) {
    const int k = std::stoi(it.key()), p = it.value().get<int>();
    // The entries must be opposite in sign and equal in size. If input k has entry -17, it takes
    // the 17th value of aaaa, and its partner p must have entry 17, which means it reads variable
    // 17.
    if (ps.ssss2opt[p - 1] != -ps.ssss2opt[k - 1])
      throw FactFailed("input " + S(p) + " does not read the variable of input " + S(k));
    // Beyond the map relation, the two columns must differ at every point; one equal value
    // anywhere fails the fact.
    for (int i = 1; i <= s.npts; ++i)
      if (s.at(i, k) == s.at(i, p)) throw FactFailed("point " + S(i) + " holds the same value in inputs " + S(k) + " and " + S(p));
  }
}

// Combines three statements about fixed-value columns: the listed inputs leave their reference at
// exactly the same points, some columns split the points into stated group sizes, and some pairs
// of columns agree everywhere but at listed points.
TAVREL_FACT_CHECK(d7_shared_off_points) {
  const auto& s = ctx.set();
  const auto ref = func_fixed_values(fact, s.nin);
  auto off_points = [&](int k) {
    std::vector<int> out;
    for (int i = 1; i <= s.npts; ++i)
      if (s.at(i, k) != ref[k - 1]) out.push_back(i);
    return out;
  };
  const auto inputs = ints(fact.at("inputs"));
  // The first listed input supplies the set of points, and the others are compared with it. The
  // list in the fact must therefore not be empty.
  const auto first = off_points(inputs[0]);
  if (static_cast<int>(first.size()) != ival(fact, "off_count")) throw FactFailed("input " + S(inputs[0]) + " leaves its reference at " + S(static_cast<int>(first.size())) + " points");
  for (int k : inputs)
    if (off_points(k) != first) throw FactFailed("input " + S(k) + " leaves its reference at other points");
  const auto split = ints(fact.at("split"));
  const int single = ival(fact, "split_single_point");
  for (int k : ints(fact.at("split_inputs"))) {
    std::vector<int> counts;
    for (auto [v, n] : frequencies(s, k)) counts.push_back(n);
    // Sorting through reverse iterators puts the largest group first, so "split" has to be written
    // in descending order and says nothing about which level each group holds.
    std::sort(counts.rbegin(), counts.rend());
    if (counts != split) throw FactFailed("input " + S(k) + " does not split the points as stated");
    const double third = s.at(single, k);
    // The level is read from the stated point itself, so the fact names the point and not the
    // value. A count of 1 means that no other point shares it.
    if (frequencies(s, k)[third] != 1) throw FactFailed("point " + S(single) + " is not alone at a level of input " + S(k));
  }
  const auto except = ints(fact.at("equal_except"));
  for (const auto& pair : fact.at("equal_pairs")) {
    const int a = pair[0].get<int>(), b = pair[1].get<int>();
    for (int i = 1; i <= s.npts; ++i) {
      const bool exempt = std::find(except.begin(), except.end(), i) != except.end();
      // Fails when "equal" and "exempt" have the same truth value: equal at an exempt point, or
      // different at an ordinary one. The exceptions are thus claims too, and a pair that agrees
      // at one of them breaks the fact.
      if ((s.at(i, a) == s.at(i, b)) == exempt)
        throw FactFailed("inputs " + S(a) + " and " + S(b) + (exempt ? " agree" : " differ") + " at point " + S(i));
    }
  }
}

// ---------------------------------------------------------------- configurations

TAVREL_FACT_CHECK(d7_configurations) {
  const auto c = configs_of(fact, ctx.set());
  int singles = 0, shared = 0;
  // Each distinct configuration falls into one of two classes, held by one point or by several.
  // Since the number of shared ones must equal the length of "shared", no shared configuration can
  // go unlisted.
  for (const auto& [row, pts] : c.points) (pts.size() == 1 ? singles : shared)++;
  if (static_cast<int>(c.points.size()) != ival(fact, "distinct") || singles != ival(fact, "singletons") ||
      shared != static_cast<int>(fact.at("shared").size()))
    throw FactFailed(S(static_cast<int>(c.points.size())) + " configurations, " + S(singles) + " of one point");
  for (const auto& sh : fact.at("shared")) {
    const auto it = c.points.find(config_named(c, sh.at("off")));
    const std::string name = sh.at("name").get<std::string>();
    if (it == c.points.end()) throw FactFailed("no point carries configuration " + name);
    const auto& pts = it->second;
    // The point list is ascending, so its ends are the first and last point with this
    // configuration. The points between them may carry others.
    if (static_cast<int>(pts.size()) != ival(sh, "points") || pts.front() != ival(sh, "first") || pts.back() != ival(sh, "last"))
      throw FactFailed("configuration " + name + ": " + S(static_cast<int>(pts.size())) + " points, " + S(pts.front()) + " to " + S(pts.back()));
  }
}

TAVREL_FACT_CHECK(d7_config_points) {
  const auto c = configs_of(fact, ctx.set());
  for (const auto& cf : fact.at("configs")) {
    const auto it = c.points.find(config_named(c, cf.at("off")));
    std::vector<int> pts;
    // A configuration that no point holds leaves pts empty, so a fact can state an empty list for
    // it.
    if (it != c.points.end()) pts = it->second;
    if (cf.contains("within")) {
      const int a = cf.at("within")[0].get<int>(), b = cf.at("within")[1].get<int>();
      // Both ends of "within" belong to the range. Points outside are dropped before the
      // comparison, so the fact then speaks only about that part of the point order.
      std::erase_if(pts, [&](int p) { return p < a || p > b; });
    }
    if (pts != ints(cf.at("points"))) throw FactFailed("the configuration is held by other points");
  }
}

// Collects the points where one input leaves its reference and describes them through their full
// configurations. The input must be a fixed-value one: against a NaN reference every point would
// count as off.
TAVREL_FACT_CHECK(d7_off_reference_points) {
  const auto& s = ctx.set();
  const auto c = configs_of(fact, s);
  const auto ref = func_fixed_values(fact, s.nin);
  const int k = ival(fact, "input");
  std::vector<int> off;
  for (int i = 1; i <= s.npts; ++i)
    if (s.at(i, k) != ref[k - 1]) off.push_back(i);
  if (static_cast<int>(off.size()) != ival(fact, "count")) throw FactFailed(S(static_cast<int>(off.size())) + " points leave the reference");
  int singles = 0;
  std::map<Config, int> by_config;
  for (int p : off) {
    const auto& row = c.of_point[p - 1];
    ++by_config[row];
    // Looks up how many points in the whole set share this row, not how many within off, so
    // singles counts configurations that occur once in the set.
    singles += c.points.at(row).size() == 1;
  }
  // Each configuration listed under "from_configs" must supply the stated number of these points;
  // one that supplies none reads as 0. Configurations that are not listed go unchecked here.
  for (const auto& fc : fact.at("from_configs"))
    if (by_config[config_named(c, fc.at("off"))] != ival(fc, "points")) throw FactFailed("a configuration contributes other points");
  if (singles != ival(fact, "singletons")) throw FactFailed(S(singles) + " of them have a configuration of their own");
  for (int p : ints(fact.at("includes")))
    if (std::find(off.begin(), off.end(), p) == off.end()) throw FactFailed("point " + S(p) + " is not among them");
}

// Finds the points whose row differs from the reference in every position, which is when off_count
// equals the number of fixed-value inputs.
TAVREL_FACT_CHECK(d7_all_off_reference) {
  const auto c = configs_of(fact, ctx.set());
  std::vector<int> all;
  for (int i = 1; i <= ctx.set().npts; ++i)
    if (off_count(c, c.of_point[i - 1]) == static_cast<int>(c.inputs.size())) all.push_back(i);
  if (all != ints(fact.at("points"))) throw FactFailed("other points are off the reference in every fixed-value input");
}

// The points with the reference configuration.
std::vector<int> reference_points(const Configs& c) {
  // Returns an empty list when no point has the reference row, so callers can count or loop
  // without a separate test.
  auto it = c.points.find(c.reference);
  return it == c.points.end() ? std::vector<int>{} : it->second;
}

TAVREL_FACT_CHECK(d7_reference_points) {
  const auto c = configs_of(fact, ctx.set());
  const int n = static_cast<int>(reference_points(c).size());
  if (n != ival(fact, "count")) throw FactFailed(S(n) + " points carry the values that func passes");
}

// Compares, input by input, the range over the reference points with the range over all points.
// Inputs are counted as spanning fully or partly, and the listed narrow ones must have the stated
// ends.
TAVREL_FACT_CHECK(d7_reference_config_spans) {
  const auto& s = ctx.set();
  const auto c = configs_of(fact, s);
  const auto ref = reference_points(c);
  const Json& narrow = fact.at("narrowest");
  int full = 0, partial = 0;
  // These starting values let the final comparison pass when no input is listed or when all are.
  double widest_listed = 0, narrowest_other = 1e9;
  for (int k : inputs_of(fact, s.nin)) {
    double lo = 1e300, hi = -1e300, clo = 1e300, chi = -1e300;
    // The loop starts from an inverted range, so the first point sets both ends. The ends are
    // taken from the stored values, which makes the exact comparison with clo and chi meaningful.
    for (int p : ref) lo = std::min(lo, s.at(p, k)), hi = std::max(hi, s.at(p, k));
    for (int i = 1; i <= s.npts; ++i) clo = std::min(clo, s.at(i, k)), chi = std::max(chi, s.at(i, k));
    (lo == clo && hi == chi ? full : partial)++;
    if (narrow.contains(S(k))) {
      if (lo != number(narrow.at(S(k))[0]) || hi != number(narrow.at(S(k))[1]))
        throw FactFailed("input " + S(k) + " runs from " + num(lo) + " to " + num(hi) + " over the reference points");
      widest_listed = std::max(widest_listed, hi - lo);
    } else {
      narrowest_other = std::min(narrowest_other, hi - lo);
    }
  }
  if (full != ival(fact, "full_span") || partial != ival(fact, "partial"))
    throw FactFailed(S(full) + " inputs span their whole range over the reference points");
  // The listed inputs must be strictly narrower than every other one. If the listed widths are 0.4
  // and 0.5, another input of width 0.5 already fails the fact.
  if (!(narrowest_other > widest_listed)) throw FactFailed("another input is as narrow as the listed ones");
}

TAVREL_FACT_CHECK(d7_reference_points_grid) {
  const auto& s = ctx.set();
  const auto c = configs_of(fact, s);
  const std::string step = fact.at("step").get<std::string>();
  const double lo = dval(fact, "lo"), hi = dval(fact, "hi");
  // Every design-variable value at the reference points has to be on the grid and within lo and
  // hi, both ends included. With no reference points the loop has nothing to test.
  for (int p : reference_points(c))
    for (int k : inputs_of(fact, s.nin)) {
      const double v = s.at(p, k);
      if (!on_grid(v, step) || v < lo || v > hi) throw FactFailed("s(" + S(p) + "," + S(k) + ") = " + num(v));
    }
}

// share07 is a percentage of all cells in the stretch, mean is over the same cells, and spread is
// the average over the inputs of each column's standard deviation.
struct StretchStats {
  double share07, mean, spread;
};

// a and b are both included, so n is b - a + 1. Sums are kept in long double to limit rounding
// before the results are printed to a few decimals. Neither the stretch nor the input list may be
// empty, since both are divided by.
StretchStats stretch_stats(const DesignSetData& s, const std::vector<int>& inputs, int a, int b) {
  const double n = b - a + 1;
  long double total = 0, spread = 0;
  int at07 = 0;
  for (int k : inputs) {
    long double sum = 0, sq = 0;
    for (int i = a; i <= b; ++i) {
      const long double v = s.at(i, k);
      sum += v, sq += v * v;
      // Counts only cells that hold exactly the double of 0.7; a nearby value does not count.
      at07 += s.at(i, k) == 0.7;
    }
    total += sum;
    const long double m = sum / n;
    // Divides by n, not n - 1: for values 0.2 and 0.4 the mean is 0.3, the mean square 0.1 and the
    // deviation sqrt(0.1 - 0.09) = 0.1. In a constant column rounding can make the difference
    // slightly negative, and the maximum with 0 keeps sqrt from returning NaN.
    spread += std::sqrt(std::max(0.0L, sq / n - m * m));
  }
  const double cells = n * static_cast<double>(inputs.size());
  // With 2 inputs over 10 points there are 20 cells, so 3 of them at 0.7 give a share of 15
  // percent.
  return {100.0 * at07 / cells, static_cast<double>(total / cells), static_cast<double>(spread / inputs.size())};
}

// Describes consecutive parts of the point order. For each part it counts the points per named
// configuration and those with a configuration of their own, then compares the statistics of the
// design-variable inputs at the fact's precision.
TAVREL_FACT_CHECK(d7_stretches) {
  const auto& s = ctx.set();
  const auto c = configs_of(fact, s);
  const auto design = inputs_of(fact, s.nin);
  std::map<std::string, Config> named;
  // Names are resolved to full rows once, so the loop over the points can compare rows directly.
  for (auto it = fact.at("configs").begin(); it != fact.at("configs").end(); ++it) named[it.key()] = config_named(c, it.value());
  for (const auto& st : fact.at("stretches")) {
    const int a = st.at("points")[0].get<int>(), b = st.at("points")[1].get<int>();
    const std::string where = "points " + S(a) + " to " + S(b) + ": ";
    std::map<std::string, int> counts;
    int singles = 0, off_lo = 1 << 30, off_hi = -1;
    for (int i = a; i <= b; ++i) {
      const auto& row = c.of_point[i - 1];
      for (const auto& [name, cfg] : named)
        if (row == cfg) ++counts[name];
      // The size comes from the whole set, so a row seen once in this stretch but again in another
      // is not a singleton.
      if (c.points.at(row).size() == 1) {
        ++singles;
        off_lo = std::min(off_lo, off_count(c, row));
        off_hi = std::max(off_hi, off_count(c, row));
      }
    }
    for (auto it = st.at("configs").begin(); it != st.at("configs").end(); ++it)
      if (counts[it.key()] != it.value().get<int>())
        throw FactFailed(where + S(counts[it.key()]) + " points carry configuration " + it.key());
    int listed = singles;
    for (auto [name, n] : counts) listed += n;
    // Named points and singletons must add up to the length of the stretch, which shows that no
    // point carries an unlisted shared configuration. In a stretch of 50 points, 12 singletons
    // need 38 named ones. A named configuration must be held by several points, or it would be
    // counted twice.
    if (singles != ival(st, "singletons") || listed != b - a + 1)
      throw FactFailed(where + S(singles) + " points with a configuration of their own");
    // Optional range of how many inputs the singletons have off the reference. In a stretch
    // without singletons the starting values remain and match no sensible range.
    if (st.contains("singleton_off") &&
        (off_lo != st.at("singleton_off")[0].get<int>() || off_hi != st.at("singleton_off")[1].get<int>()))
      throw FactFailed(where + "those are off the reference in " + S(off_lo) + " to " + S(off_hi) + " inputs");
    const auto stats = stretch_stats(s, design, a, b);
    auto same = [](double v, const Json& stated) {
      const std::string t = stated.get<std::string>();
      // Rounds the computed value to as many decimals as the fact shows and compares text. A
      // stated "0.70" accepts 0.6999, which prints as 0.70, but rejects 0.694.
      return fixed(v, decimals_of(t)) == t;
    };
    if (!same(stats.share07, st.at("at_07_percent")) || !same(stats.mean, st.at("mean")) || !same(stats.spread, st.at("spread")))
      throw FactFailed(where + "share at 0.7 " + fixed(stats.share07, 3) + " %, mean " + fixed(stats.mean, 4) + ", spread " +
                       fixed(stats.spread, 4));
  }
  if (fact.contains("c76_in_first")) {
    // This part needs a configuration named "c76" in "configs"; named.at throws if the fact has
    // none.
    const auto& pts = c.points.at(named.at("c76"));
    std::vector<int> first;
    for (int p : pts)
      if (p <= fact.at("stretches")[0].at("points")[1].get<int>()) first.push_back(p);
    // Exactly one point with that configuration may lie at or before the end of the first stretch,
    // and it must be the stated one.
    if (first != std::vector<int>{ival(fact, "c76_in_first")}) throw FactFailed("the 76-point configuration in the first stretch is elsewhere");
  }
}

TAVREL_FACT_CHECK(d7_last_points) {
  const auto c = configs_of(fact, ctx.set());
  int last_off = 0, last_other = 0;
  const Config c53 = config_named(c, fact.at("configs").at("c53"));
  for (int i = 1; i <= ctx.set().npts; ++i) {
    const auto& row = c.of_point[i - 1];
    // Later points overwrite earlier ones, so after the loop each variable holds the last matching
    // point, or 0 if there was none. last_other ignores c53 as well as the reference and so can
    // never exceed last_off.
    if (row != c.reference) last_off = i;
    if (row != c.reference && row != c53) last_other = i;
  }
  if (last_off != ival(fact, "last_off_reference") || last_other != ival(fact, "last_other"))
    throw FactFailed("the last point off the reference is " + S(last_off) + ", the last of another configuration " + S(last_other));
}

// ---------------------------------------------------------------- rows, runs and pairs

TAVREL_FACT_CHECK(d7_trailing_runs) {
  const auto& s = ctx.set();
  const double v = dval(fact, "value");
  // One list of exceptions serves all runs: at such a point, every run that covers it must hold
  // the exception's value instead of v.
  std::map<int, double> except;
  if (fact.contains("except_points"))
    for (auto it = fact.at("except_points").begin(); it != fact.at("except_points").end(); ++it)
      except[std::stoi(it.key())] = number(it.value());
  for (auto it = fact.at("runs").begin(); it != fact.at("runs").end(); ++it) {
    const int k = std::stoi(it.key()), from = it.value().get<int>();
    // The point just before the run must hold something else, which makes from the true start and
    // not merely a point inside a longer run. A run therefore has to start at point 2 or later.
    if (s.at(from - 1, k) == v) throw FactFailed("input " + S(k) + " already holds " + num(v) + " at point " + S(from - 1));
    for (int i = from; i <= s.npts; ++i) {
      const double want = except.count(i) ? except[i] : v;
      if (s.at(i, k) != want) throw FactFailed("s(" + S(i) + "," + S(k) + ") = " + num(s.at(i, k)));
    }
  }
}

// Compares two points over all inputs of the set, not only those a fact selects. The result is
// ascending, so the "differ" lists in facts must be written in that order.
std::vector<int> differing_inputs(const DesignSetData& s, int a, int b) {
  std::vector<int> out;
  for (int k = 1; k <= s.nin; ++k)
    if (s.at(a, k) != s.at(b, k)) out.push_back(k);
  return out;
}

TAVREL_FACT_CHECK(d7_pairs_equal_in) {
  const auto& s = ctx.set();
  const auto ins = inputs_of(fact, s.nin);
  std::map<std::vector<double>, std::vector<int>> rows;
  for (int i = 1; i <= s.npts; ++i) {
    std::vector<double> r;
    for (int k : ins) r.push_back(s.at(i, k));
    // Points with identical values in the selected inputs meet under one key, which finds all
    // agreeing groups in one pass without comparing every pair.
    rows[r].push_back(i);
  }
  std::set<std::vector<int>> found, want;
  for (const auto& [r, pts] : rows)
    if (pts.size() > 1) found.insert(pts);
  for (const auto& p : fact.at("pairs")) {
    // A group is compared as a whole list of ascending points. Three points that agree would form
    // one entry of three, which a two-point entry in the fact does not match.
    want.insert(ints(p.at("pair")));
    const int a = p.at("pair")[0].get<int>(), b = p.at("pair")[1].get<int>();
    if (differing_inputs(s, a, b) != ints(p.at("differ")))
      throw FactFailed("points " + S(a) + " and " + S(b) + " differ in other inputs");
  }
  if (found != want) throw FactFailed(S(static_cast<int>(found.size())) + " groups of points agree in those inputs");
}

// Checks only the stated pairs and makes no claim about others, unlike d7_pairs_equal_in, which
// also requires that no further agreeing points exist.
TAVREL_FACT_CHECK(d7_pairs_differ_in) {
  for (const auto& p : fact.at("pairs")) {
    const int a = p.at("pair")[0].get<int>(), b = p.at("pair")[1].get<int>();
    if (differing_inputs(ctx.set(), a, b) != ints(p.at("differ")))
      throw FactFailed("points " + S(a) + " and " + S(b) + " differ in other inputs");
  }
}

TAVREL_FACT_CHECK(d7_single_input_pairs) {
  const auto& s = ctx.set();
  const int input = ival(fact, "input");
  std::set<std::pair<int, int>> found, want;
  int closest = s.nin;
  for (int a = 1; a <= s.npts; ++a)
    for (int b = a + 1; b <= s.npts; ++b) {
      int n = 0;
      // Stops at the second difference, as only 0, 1 and more need telling apart. This keeps the
      // loop over all pairs of points cheap, and it means n, and so closest, says nothing about
      // distances above 2.
      for (int k = 1; k <= s.nin && n < 2; ++k) n += s.at(a, k) != s.at(b, k);
      if (n == 1) {
        found.insert({a, b});
        // The pair differs in one input only. If the values of the stated input are equal, the
        // difference must lie elsewhere and the fact is wrong.
        if (s.at(a, input) == s.at(b, input)) throw FactFailed("points " + S(a) + " and " + S(b) + " differ in another input");
      }
      closest = std::min(closest, n);
    }
  for (const auto& g : fact.at("groups")) {
    std::vector<int> pts;
    for (auto it = g.at(S(input)).begin(); it != g.at(S(input)).end(); ++it) {
      const int p = std::stoi(it.key());
      if (s.at(p, input) != number(it.value())) throw FactFailed("s(" + it.key() + "," + S(input) + ") = " + num(s.at(p, input)));
      pts.push_back(p);
    }
    // Object keys are text, where "10" sorts before "9". Pairs in found have the smaller point
    // first, so the points are sorted as numbers before pairs are formed.
    std::sort(pts.begin(), pts.end());
    // All points of a group differ pairwise in this one input, so a group of 3 contributes 3 pairs
    // and a group of 4 contributes 6.
    for (std::size_t x = 0; x < pts.size(); ++x)
      for (std::size_t y = x + 1; y < pts.size(); ++y) want.insert({pts[x], pts[y]});
  }
  if (closest < 1) throw FactFailed("two points are equal");
  if (found != want || static_cast<int>(found.size()) != ival(fact, "pairs"))
    throw FactFailed(S(static_cast<int>(found.size())) + " pairs differ in a single input");
}

TAVREL_FACT_CHECK(d7_agrees_with_set) {
  const auto& s = ctx.set();
  const std::string other = fact.at("other").get<std::string>();
  // Tests for the file first, so a set that has not been generated gives a clear message for this
  // fact.
  if (!std::filesystem::exists(ctx.root() + "/data/sets/" + other + ".txt")) throw FactFailed(other + " is not built yet");
  const auto& o = ctx.set_named(other);
  ensure_problem_tables();
  const auto ins = inputs_of(fact, s.nin);
  std::vector<int> vars;
  // Input k here corresponds to a variable of the other set through the map. The selected inputs
  // must be ones fed by xs, because a negative entry is not a column number.
  for (int k : ins) vars.push_back(problem_state().ssss2opt[k - 1]);
  // Sets a gap between match and no match: a point either agrees with a partner in all selected
  // inputs or differs from its nearest one in at least this many. With need = 5, a nearest
  // distance of 4 fails.
  const int need = ival(fact, "others_min_differ");
  int agree = 0;
  std::set<int> partners;
  const int pa = fact.at("pair")[0].get<int>(), pb = fact.at("pair")[1].get<int>();
  bool pair_seen = false;
  for (int i = 1; i <= s.npts; ++i) {
    int best = 1 << 30, at = 0, equal = 0;
    for (int j = 1; j <= o.npts; ++j) {
      int n = 0;
      for (std::size_t x = 0; x < ins.size(); ++x) n += s.at(i, ins[x]) != o.at(j, vars[x]);
      // Keeps the first point with the smallest number of differences. For an exact match, equal
      // shows whether that partner is the only one.
      if (n < best) best = n, at = j;
      equal += n == 0;
    }
    if (best == 0) {
      if (equal > 1) throw FactFailed("point " + S(i) + " agrees with " + S(equal) + " points of " + other);
      ++agree;
      // insert reports false for a partner already taken, so the matching has to be one to one in
      // both directions together with the test on equal.
      if (!partners.insert(at).second) throw FactFailed("point " + S(at) + " of " + other + " is matched twice");
      // The order in "pair" matters: its first number is a point of this set and its second a
      // point of the other one.
      if (i == pa) pair_seen = at == pb;
    } else if (best < need) {
      throw FactFailed("point " + S(i) + " differs from point " + S(at) + " of " + other + " in only " + S(best) + " variables");
    }
  }
  if (agree != ival(fact, "count") || !pair_seen) throw FactFailed(S(agree) + " points agree with points of " + other);
}

// For each listed input, the value the point holds must occur once in the column, so no other
// point shares it.
TAVREL_FACT_CHECK(d7_unique_in_input) {
  const auto& s = ctx.set();
  const int p = ival(fact, "point");
  for (int k : ints(fact.at("inputs")))
    if (frequencies(s, k)[s.at(p, k)] != 1) throw FactFailed("the value of point " + S(p) + " in input " + S(k) + " occurs elsewhere");
}

TAVREL_FACT_CHECK(d7_occurs_once) {
  const auto& s = ctx.set();
  for (double v : numbers(fact.at("values"))) {
    // Searches the whole stored set, across all points and inputs, for the exact double.
    const int n = static_cast<int>(std::count(s.s.begin(), s.s.end(), v));
    if (n != 1) throw FactFailed(num(v) + " occurs " + S(n) + " times");
  }
}

TAVREL_FACT_CHECK(d7_constant_except) {
  const auto& s = ctx.set();
  const int k = ival(fact, "input");
  const double v = dval(fact, "value");
  const Json& ex = fact.at("except_points");
  for (int i = 1; i <= s.npts; ++i) {
    // An exception replaces the expected value at that point, so listed points are checked as
    // strictly as the others.
    const double want = ex.contains(S(i)) ? number(ex.at(S(i))) : v;
    if (s.at(i, k) != want) throw FactFailed("s(" + S(i) + "," + S(k) + ") = " + num(s.at(i, k)));
  }
}

TAVREL_FACT_CHECK(d7_point_extremes) {
  const auto& s = ctx.set();
  const auto ins = inputs_of(fact, s.nin);
  const double lower = dval(fact, "lower"), upper = dval(fact, "upper");
  // One slot more than there are points, so the vectors can be indexed by the 1-based point
  // number; slot 0 stays unused.
  std::vector<int> at_lo(s.npts + 1), at_hi(s.npts + 1);
  std::vector<long double> mean(s.npts + 1);
  std::vector<int> none_lo;
  for (int i = 1; i <= s.npts; ++i) {
    std::set<double> vals;
    for (int k : ins) {
      at_lo[i] += s.at(i, k) == lower;
      at_hi[i] += s.at(i, k) == upper;
      mean[i] += s.at(i, k);
      vals.insert(s.at(i, k));
    }
    mean[i] /= ins.size();
    if (at_lo[i] == 0) none_lo.push_back(i);
    // This test runs only when the fact asks for it. A set of size 1 means that all selected
    // inputs hold one value at this point.
    if (fact.value("none_all_equal", false) && vals.size() == 1) throw FactFailed("point " + S(i) + " has one value in every input");
  }
  auto unique_max = [&](const std::vector<int>& v, const Json& want, const char* what) {
    const int p = ival(want, "point");
    for (int i = 1; i <= s.npts; ++i)
      if (i != p && v[i] >= v[p]) throw FactFailed("point " + S(i) + " has as many inputs at the " + what + " bound as point " + S(p));
    if (v[p] != ival(want, "count")) throw FactFailed("point " + S(p) + " has " + S(v[p]) + " inputs at the " + what + " bound");
  };
  unique_max(at_lo, fact.at("most_at_lower"), "lower");
  unique_max(at_hi, fact.at("most_at_upper"), "upper");
  const Json& sm = fact.at("smallest_mean");
  const int p = ival(sm, "point");
  for (int i = 1; i <= s.npts; ++i)
    if (i != p && mean[i] <= mean[p]) throw FactFailed("point " + S(i) + " has a mean as small as point " + S(p));
  std::string how;
  if (!within(static_cast<double>(mean[p]), sm.at("value").get<std::string>(), sm, how))
    throw FactFailed("the mean of point " + S(p) + " is " + num(static_cast<double>(mean[p])));
  if (none_lo != ints(fact.at("none_at_lower"))) throw FactFailed("other points have no input at the lower bound");
}

TAVREL_FACT_CHECK(d7_fixed_decimals) {
  const auto& s = ctx.set();
  const std::string step = fact.at("step").get<std::string>();
  int mn = 100, mx = -1;
  std::set<double> seen;
  for (int k : inputs_of(fact, s.nin))
    for (int i = 1; i <= s.npts; ++i) {
      const double v = s.at(i, k);
      // A value already examined is skipped, so each distinct value is tested once and the minimum
      // and maximum run over values, not over cells.
      if (!seen.insert(v).second) continue;
      if (on_grid(v, step)) throw FactFailed(num(v) + " is a multiple of " + step);
      // Counts digits in the text that format_double gives: a value printed as 0.6275 has 4.
      const int d = decimals_of(format_double(v));
      mn = std::min(mn, d), mx = std::max(mx, d);
    }
  if (mn != ival(fact, "min_decimals") || mx != ival(fact, "max_decimals"))
    throw FactFailed("the values have " + S(mn) + " to " + S(mx) + " decimals");
}

TAVREL_FACT_CHECK(d7_models_share_set) {
  for (const auto& m : fact.at("models")) {
    const std::string path = ctx.root() + "/data/models/" + m.get<std::string>() + ".txt";
    if (!std::filesystem::exists(path)) throw FactFailed(m.get<std::string>() + " is not built yet");
    // The model file records the name of its design set. It is read directly here, so the fact can
    // speak about models other than the one in the context.
    if (read_model_file(path).set != ctx.set().name) throw FactFailed(m.get<std::string>() + " names another set");
  }
}

// ---------------------------------------------------------------- models over D7

std::vector<double> spreads(const DesignSetData& s) {
  std::vector<double> r;
  for (int k = 1; k <= s.nin; ++k) {
    double lo = 1e300, hi = -1e300;
    for (int i = 1; i <= s.npts; ++i) lo = std::min(lo, s.at(i, k)), hi = std::max(hi, s.at(i, k));
    r.push_back(hi - lo);
  }
  return r;
}

// Multiplies theta by the input's range to the power 1.9, which makes inputs of different width
// comparable. With theta 2 and a range of 0.5 the result is about 0.536. The exponent is a literal
// and does not follow the model's p. Each call recomputes the ranges of all columns.
long double scaled_theta(const CheckContext& ctx, int k) {
  return ctx.model().theta[k - 1] * std::pow(static_cast<long double>(spreads(ctx.set())[k - 1]), 1.9L);
}

TAVREL_FACT_CHECK(d7_spread) {
  const auto r = spreads(ctx.set());
  for (int k : inputs_of(fact, ctx.set().nin)) {
    std::string how;
    Json tol = fact;
    // The subtraction hi - lo can miss the stated decimal by rounding: 1 - 0.9 gives
    // 0.09999999999999998. Without "digits" the fact therefore gets a tiny relative tolerance. tol
    // is a copy, so the fact itself stays unchanged.
    if (!tol.contains("digits")) tol["rel"] = "1e-15";
    if (!within(r[k - 1], fact.at("value").get<std::string>(), tol, how))
      throw FactFailed("input " + S(k) + " spans " + num(r[k - 1]) + ", not " + how);
  }
}

TAVREL_FACT_CHECK(d7_spread_extremes) {
  const auto r = spreads(ctx.set());
  int amin = 0, amax = 0;
  for (int k : inputs_of(fact, ctx.set().nin)) {
    // Zero means no input has been taken yet. The strict comparison keeps the first input when
    // several share the extreme spread.
    if (amin == 0 || r[k - 1] < r[amin - 1]) amin = k;
    if (amax == 0 || r[k - 1] > r[amax - 1]) amax = k;
  }
  std::string how;
  // The positions are optional, but the values "min" and "max" are always compared, each with its
  // own number of digits.
  if ((fact.contains("argmin") && amin != ival(fact, "argmin")) || (fact.contains("argmax") && amax != ival(fact, "argmax")))
    throw FactFailed("the spreads run from input " + S(amin) + " to input " + S(amax));
  if (!within(r[amin - 1], fact.at("min").get<std::string>(), Json{{"digits", fact.at("digits_min")}}, how) ||
      !within(r[amax - 1], fact.at("max").get<std::string>(), Json{{"digits", fact.at("digits_max")}}, how))
    throw FactFailed("the spreads run from " + num(r[amin - 1]) + " to " + num(r[amax - 1]));
}

TAVREL_FACT_CHECK(d7_theta_scale_abs) {
  const long double lo = dval(fact, "lo"), hi = dval(fact, "hi"), tol = dval(fact, "tol");
  // 2^-52 is the spacing of doubles just above 1, so the slack widens both bounds by a few
  // relative rounding units. With bound_ulps = 4 it is about 8.9e-16.
  const long double slack = ival(fact, "bound_ulps") * std::ldexp(1.0L, -52);
  std::vector<int> at_lo, at_hi;
  for (int k = 1; k <= ctx.model().nin; ++k) {
    const long double v = scaled_theta(ctx, k);
    if (v < lo * (1 - slack) || v > hi * (1 + slack)) throw FactFailed("input " + S(k) + ": scaled theta " + num(static_cast<double>(v)));
    // tol is an absolute distance, unlike the relative slack above, so the same tol is much looser
    // relative to a small lo than to a larger hi.
    if (std::fabs(v - lo) <= tol) at_lo.push_back(k);
    if (std::fabs(v - hi) <= tol) at_hi.push_back(k);
  }
  if (static_cast<int>(at_lo.size()) != ival(fact, "count_lo") || static_cast<int>(at_hi.size()) != ival(fact, "count_hi"))
    throw FactFailed(S(static_cast<int>(at_lo.size())) + " inputs at the low end, " + S(static_cast<int>(at_hi.size())) + " at the high end");
  // At the low end the fact gives a count and some members; at the high end it lists all of them,
  // in ascending order.
  for (int k : ints(fact.at("includes_lo")))
    if (std::find(at_lo.begin(), at_lo.end(), k) == at_lo.end()) throw FactFailed("input " + S(k) + " is not at the low end");
  if (at_hi != ints(fact.at("at_hi"))) throw FactFailed("other inputs at the high end");
}

TAVREL_FACT_CHECK(d7_theta_scale_max) {
  const auto over = over_of(fact, ctx.model().nin);
  long double mx = 0;
  int at_lo = 0;
  for (int k : over) {
    const long double v = scaled_theta(ctx, k);
    mx = std::max(mx, v);
    at_lo += std::fabs(v - 0.001L) <= 0.001L * 3e-15L;
  }
  // "max" is an upper bound and need not be reached. The inputs at the low end are those within a
  // relative 3e-15 of 0.001.
  if (mx > dval(fact, "max") || at_lo != ival(fact, "count_lo"))
    throw FactFailed("the largest scaled value is " + num(static_cast<double>(mx)) + ", " + S(at_lo) + " at 0.001");
}

TAVREL_FACT_CHECK(d7_theta_ratio) {
  const double of = dval(fact, "of"), ratio = dval(fact, "ratio"), rel = dval(fact, "rel");
  for (int k : ints(fact.at("at"))) {
    const double r = ctx.model().theta[k - 1] / of;
    // The tolerance is relative to the stated ratio, which must be positive for the comparison to
    // make sense.
    if (std::fabs(r - ratio) > rel * ratio) throw FactFailed("theta(" + S(k) + ") is " + num(r) + " times the value");
  }
}

// Inputs that share the exact same theta must also share their spread, and the scaled value must
// then be 0.001 or 1 within the tolerance. A theta that occurs once is not examined.
TAVREL_FACT_CHECK(d7_theta_repeats_at_ends) {
  const auto& t = ctx.model().theta;
  const auto r = spreads(ctx.set());
  const long double rel = dval(fact, "rel");
  std::map<double, std::vector<int>> at;
  for (int k = 1; k <= static_cast<int>(t.size()); ++k) at[t[k - 1]].push_back(k);
  for (const auto& [v, ks] : at) {
    if (ks.size() < 2) continue;
    for (int k : ks) {
      if (r[k - 1] != r[ks[0] - 1]) throw FactFailed("inputs " + S(ks[0]) + " and " + S(k) + " share theta but not their spread");
      const long double sc = scaled_theta(ctx, k);
      // At the end near 1 the relative and absolute tolerance coincide, so rel is used there
      // without a factor.
      if (std::fabs(sc - 0.001L) > 0.001L * rel && std::fabs(sc - 1) > rel)
        throw FactFailed("the repeated theta of input " + S(k) + " is not at an end of the scale");
    }
  }
}

// Returns 1-based numbers, while v is indexed from 0. The sort is stable, so equal values keep the
// order they have in over.
std::vector<int> ranked(const std::vector<double>& v, const std::vector<int>& over, bool descending) {
  std::vector<int> idx = over;
  std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) { return descending ? v[a - 1] > v[b - 1] : v[a - 1] < v[b - 1]; });
  return idx;
}

TAVREL_FACT_CHECK(d7_theta_rank) {
  const auto& t = ctx.model().theta;
  const auto idx = ranked(t, over_of(fact, static_cast<int>(t.size())), fact.at("order") == "descending");
  const Json& want = fact.at("ranked");
  for (std::size_t n = 0; n < want.size(); ++n) {
    const int k = want[n][0].get<int>();
    // The next place must hold a different theta, even just past the end of the stated list, so
    // the ranking cannot depend on how ties are broken. Values 5, 5, 3 fail at place 1.
    if (idx[n] != k || t[k - 1] != number(want[n][1]) || (n + 1 < idx.size() && t[idx[n + 1] - 1] == t[k - 1]))
      throw FactFailed("place " + S(static_cast<int>(n) + 1) + " is input " + S(idx[n]) + " with " + num(t[idx[n] - 1]));
  }
}

TAVREL_FACT_CHECK(d7_theta_median) {
  const auto& t = ctx.model().theta;
  const auto idx = ranked(t, over_of(fact, static_cast<int>(t.size())), false);
  if (idx.size() % 2 == 0) throw FactFailed("an even number of values has no middle one");
  // For an odd size this is the middle element: with 7 values the index is 3, the fourth smallest.
  const int m = idx[idx.size() / 2];
  // Uniqueness is tested over all thetas of the model, not only over the selected inputs, so the
  // value also identifies the input.
  if (t[m - 1] != dval(fact, "value") || std::count(t.begin(), t.end(), t[m - 1]) != 1 || m != ival(fact, "at"))
    throw FactFailed("the median is " + num(t[m - 1]) + " at input " + S(m));
}

TAVREL_FACT_CHECK(d7_theta_not_value) {
  const auto& t = ctx.model().theta;
  for (int k : over_of(fact, static_cast<int>(t.size())))
    if (t[k - 1] == dval(fact, "value")) throw FactFailed("theta(" + S(k) + ") holds the value");
}

TAVREL_FACT_CHECK(d7_pcoef_bins) {
  const auto& p = ctx.model().pcoef;
  for (const auto& bin : fact.at("bins")) {
    // A null end leaves the bin open: from 0 at the bottom, to infinity at the top.
    const double lo = bin[0].is_null() ? 0 : number(bin[0]);
    const double hi = bin[1].is_null() ? std::numeric_limits<double>::infinity() : number(bin[1]);
    // Bins include their lower end and exclude the upper one, so a magnitude on a shared edge is
    // counted once. A weight of size 1 belongs to the bin starting at 1, not to the one ending
    // there.
    const int n = static_cast<int>(std::count_if(p.begin(), p.end(), [&](double v) { return std::fabs(v) >= lo && std::fabs(v) < hi; }));
    if (n != bin[2].get<int>()) throw FactFailed(S(n) + " magnitudes from " + num(lo) + " to below " + num(hi));
  }
}

TAVREL_FACT_CHECK(d7_pcoef_exceed) {
  const auto& p = ctx.model().pcoef;
  for (auto it = fact.at("exceed").begin(); it != fact.at("exceed").end(); ++it) {
    const double t = number(Json(it.key()));
    // The comparison is strict, so a magnitude equal to the threshold does not count as exceeding
    // it.
    const int n = static_cast<int>(std::count_if(p.begin(), p.end(), [&](double v) { return std::fabs(v) > t; }));
    if (n != it.value().get<int>()) throw FactFailed(S(n) + " magnitudes exceed " + it.key());
  }
}

TAVREL_FACT_CHECK(d7_pcoef_rank) {
  const auto& p = ctx.model().pcoef;
  const auto all = over_of(Json::object(), static_cast<int>(p.size()));
  // Ranks by signed value, not by magnitude, so "smallest" means the most negative weights. The
  // fact lists smallest upward and largest downward, and the order within each list is checked.
  const auto up = ranked(p, all, false), down = ranked(p, all, true);
  const auto lo = ints(fact.at("smallest")), hi = ints(fact.at("largest"));
  if (!std::equal(lo.begin(), lo.end(), up.begin())) throw FactFailed("the smallest weights are at other points");
  if (!std::equal(hi.begin(), hi.end(), down.begin())) throw FactFailed("the largest weights are at other points");
}

TAVREL_FACT_CHECK(d7_abs_sum) {
  long double sum = 0;
  for (double v : ctx.model().pcoef) sum += std::fabs(v);
  expect_value(static_cast<double>(sum), fact.at("value"), fact, "the sum of the magnitudes");
}

// An input vector in the model's domain: the one func builds from a design of 0.5.
std::vector<double> base_input(const CheckContext& ctx) { return ctx.func_input(0.5); }

// The value of a model whose every correlation term vanishes: the trend alone.
double far_value(const ModelData& m) {
  // The exponential is rounded to double before the offset is added in long double, then the sum
  // is rounded once. d7_far_input compares with this result exactly, so a changed order of
  // roundings could break it.
  return m.uselog ? static_cast<double>(static_cast<long double>(std::exp(m.beta[0])) + m.offset) : m.beta[0];
}

TAVREL_FACT_CHECK(d7_far_input) {
  const auto& m = ctx.model();
  // The fact may give one input or a list, and likewise one value or several; every combination is
  // tested.
  std::vector<int> inputs = fact.contains("inputs") ? ints(fact.at("inputs")) : std::vector<int>{ival(fact, "input")};
  std::vector<double> values = fact.contains("values") ? numbers(fact.at("values")) : std::vector<double>{dval(fact, "value")};
  for (int k : inputs)
    for (double v : values) {
      // Two very different starting vectors show that the result does not depend on the other
      // inputs once this one is far away.
      for (const auto& base : {base_input(ctx), std::vector<double>(m.nin, 1.45)}) {
        auto x = base;
        x[k - 1] = v;
        const double got = ctx.predict(x.data());
        if (got != far_value(m)) throw FactFailed("with input " + S(k) + " at " + num(v) + " the model gives " + num(got));
      }
      if (fact.contains("min_sum")) {
        double nearest = 1e300;
        for (int i = 1; i <= ctx.set().npts; ++i) nearest = std::min(nearest, std::fabs(v - ctx.set().at(i, k)));
        // The smallest amount this input alone can add to the exponent sum of any design point,
        // taken at the point nearest to v. With nearest = 10, theta = 1 and p = 2 it would be 100,
        // and exp(-100) is already about 4e-44.
        const double least = m.theta[k - 1] * std::pow(nearest, m.p);
        if (!(least > dval(fact, "min_sum"))) throw FactFailed("the sum can be as small as " + num(least));
      }
    }
}

TAVREL_FACT_CHECK(d7_nonfinite_input) {
  const int nin = ctx.model().nin;
  const double nonfinite_values[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
  // Tries the first, a middle and the last input, one at a time, so a treatment of non-finite
  // values that covers only part of the vector would show.
  for (int k : {1, nin / 2, nin})
    for (double v : nonfinite_values) {
      auto x = base_input(ctx);
      x[k - 1] = v;
      if (!std::isnan(ctx.predict(x.data()))) throw FactFailed("input " + S(k) + " at " + num(v) + " does not give NaN");
    }
}

TAVREL_FACT_CHECK(d7_bits) {
  const auto& m = ctx.model();
  for (auto it = fact.at("fields").begin(); it != fact.at("fields").end(); ++it) {
    // The throw expression takes the last branch of the conditional, so an unknown field name
    // stops the check before v is used.
    const double v = it.key() == "p" ? m.p : it.key() == "offset" ? m.offset : throw FactFailed("no field " + it.key());
    std::uint64_t bits;
    // memcpy reads the representation without a conversion, so the comparison also separates
    // values that print alike or compare equal, such as 0.0 and -0.0. The stated text must be 16
    // upper-case hexadecimal digits; 1.0 gives 3FF0000000000000.
    std::memcpy(&bits, &v, sizeof bits);
    char hex[32];
    std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(bits));
    if (hex != it.value().get<std::string>()) throw FactFailed(it.key() + " has the bit pattern " + hex);
  }
}

TAVREL_FACT_CHECK(d7_far_value) {
  const auto& m = ctx.model();
  // Applies the logarithmic form without looking at uselog, so this fact is meant for a model
  // whose output is an exponential plus an offset.
  const double v = static_cast<double>(static_cast<long double>(std::exp(m.beta[0])) + m.offset);
  expect_value(v, fact.at("value"), fact, "exp(beta(1)) + offset");
}

TAVREL_FACT_CHECK(d7_log_output) {
  const auto& m = ctx.model();
  const double yj = dval(fact, "yj");
  const double v = static_cast<double>(static_cast<long double>(std::exp(yj)) + m.offset);
  const std::string want = fact.at("result").get<std::string>();
  // Any "result" other than "offset" asks for positive infinity. At yj = 710 the exponential
  // overflows a double; at yj = -746 it underflows to 0 and only the offset remains.
  if (want == "offset" ? v != m.offset : !(std::isinf(v) && v > 0)) throw FactFailed("at yj = " + num(yj) + " the result is " + num(v));
}

TAVREL_FACT_CHECK(d7_predict_points_bounds) {
  const double lo = dval(fact, "min"), hi = dval(fact, "max"), tol = dval(fact, "tol");
  double mn = 1e300, mx = -1e300;
  for (int i = 1; i <= ctx.set().npts; ++i) mn = std::min(mn, ctx.predict_at_point(i)), mx = std::max(mx, ctx.predict_at_point(i));
  // Without "attained" the stated range only has to contain the predictions, within tol. With it,
  // the smallest and largest prediction must also lie within tol of the stated ends.
  const bool inside = mn >= lo - tol && mx <= hi + tol;
  const bool ends = std::fabs(mn - lo) <= tol && std::fabs(mx - hi) <= tol;
  if (!inside || (fact.value("attained", false) && !ends))
    throw FactFailed("the design-point values run from " + num(mn) + " to " + num(mx));
}

TAVREL_FACT_CHECK(d7_fixed_sum) {
  const auto& s = ctx.set();
  const auto& m = ctx.model();
  const auto ref = func_fixed_values(fact, s.nin);
  const auto ins = inputs_of(fact, s.nin);
  double mn = 1e300, mx = -1;
  int at = 0, zeros = 0;
  for (int i = 1; i <= s.npts; ++i) {
    double sum = 0;
    // Adds theta * |reference - value|^p for one input, with the product and addition in long
    // double and the running sum rounded to double each time. An input at its reference adds
    // nothing. The minimum is compared exactly, so the order and roundings matter.
    for (int k : ins) sum = static_cast<double>(m.theta[k - 1] * static_cast<long double>(std::pow(std::fabs(ref[k - 1] - s.at(i, k)), m.p)) + sum);
    mn = std::min(mn, sum);
    // Strictly greater, so the first point wins when several reach the largest sum.
    if (sum > mx) mx = sum, at = i;
    zeros += sum == 0;
  }
  std::string how;
  if (mn != dval(fact, "min") || zeros != ival(fact, "zero_points") || at != ival(fact, "argmax") ||
      !within(mx, fact.at("max").get<std::string>(), Json{{"digits", fact.at("digits")}}, how) ||
      !within(std::exp(-mx), fact.at("factor_min").get<std::string>(), Json{{"digits", fact.at("factor_digits")}}, how))
    throw FactFailed("the fixed-value inputs add " + num(mn) + " to " + num(mx) + " (at point " + S(at) + ")");
}

TAVREL_FACT_CHECK(d7_func_reachable) {
  ensure_problem_tables();
  const auto& s = ctx.set();
  // The fact's own range names the design-variable inputs, so the range for the configurations is
  // built here by hand.
  const auto c = configs_of(Json{{"inputs", Json::array({60, 84})}, {"map", "ssss2opt"}}, s);
  const ProblemState& ps = problem_state();
  const auto ins = inputs_of(fact, s.nin);
  // Whether some design value x makes func's scaling produce exactly v.
  auto reachable = [&](int j, double v) {
    const long double lo = ps.lower[j - 1], w = static_cast<long double>(ps.upper[j - 1]) - lo;
    // Inverts the scaling lo + x * w: with bounds 0.5 and 1.5, v = 0.7 needs x near 0.2. Rounding
    // can leave this x one unit off, so its neighbouring doubles are tried as well, and one must
    // reproduce v exactly.
    double x = static_cast<double>((v - lo) / w);
    for (int step = 0; step < 8; ++step, x = std::nextafter(x, step % 2 ? 2.0 : -1.0)) {
      for (double y : {x, std::nextafter(x, 2.0), std::nextafter(x, -1.0)})
        if (static_cast<double>(lo + y * w) == v) return true;
    }
    return false;
  };
  int n = 0;
  for (int p : reference_points(c)) {
    bool all = true;
    // A point counts only if every selected input can be reached; after the first failure the
    // remaining ones are not tried. The map entry must be positive, as it is used as a variable
    // number.
    for (int k : ins) all = all && reachable(ps.ssss2opt[k - 1], s.at(p, k));
    n += all;
  }
  if (n != ival(fact, "count")) throw FactFailed(S(n) + " points can be built by func");
}

}  // namespace
}  // namespace tavrel::facts
