/*
 * Tests facts stated in JSON files against the tables of a design set or model. check_fact_file
 * loads the fact file and its tables, builds one CheckContext and sends each fact through
 * run_fact, which picks a function by the fact's kind, or a registered custom check. A check
 * returns quietly when the fact holds and throws FactFailed with the value found when it does not;
 * run_fact turns both into a FactOutcome. Stated numbers mostly end in expect_value, which takes
 * its tolerance from the fact itself. Points, inputs and table entries are numbered from 1, so
 * array accesses subtract 1. Checks that use index maps or fixed values need func to have filled
 * the problem tables first.
 */
#include "fact_check.h"

#include <mpfr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "fact_vocabulary.h"
#include "func.h"
#include "models.h"

namespace tavrel::facts {
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

double number(const Json& v) {
  if (v.is_number_integer()) return static_cast<double>(v.get<long long>());
  if (v.is_string()) {
    double d;
    const std::string t = v.get<std::string>();
    // A string that parse_double refuses makes the fact fail with the text shown, so a mistyped
    // figure is never compared as some other number.
    if (!parse_double(t, d)) throw FactFailed("not a decimal number: '" + t + "'");
    return d;
  }
  if (v.is_number()) return v.get<double>();  // a JSON float: not transcribed as a string
  throw FactFailed("expected a number, found " + v.dump());
}

std::vector<double> numbers(const Json& list) {
  std::vector<double> out;
  for (const auto& v : list) out.push_back(number(v));
  return out;
}

namespace {

// Gives a string without the quotes that dump() would put round it; used for tolerances in
// messages.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

std::string str(double v) { return format_double(v); }

// The value printed with `digits` significant digits, correctly rounded.
std::string sig(double v, int digits) {
  char buf[64];
  // The e format prints one digit before the point, hence digits - 1 after it: sig(0.012345, 3) is
  // "1.23e-02". The buffer holds up to 56 significant digits with sign and exponent.
  std::snprintf(buf, sizeof buf, "%.*e", digits - 1, v);
  return buf;
}

// The value cut (not rounded) after `digits` significant digits.
std::string cut(double v, int digits) {
  char buf[96];
  // Prints 25 digits more than are kept, so that the rounding done by the print falls far behind
  // the cut. cut(1.29, 2) prints 1.2900..., keeps "1.2" and returns "1.2e+00", where sig would
  // give "1.3e+00". The position is counted from the dot, so a leading minus sign needs no special
  // case.
  std::snprintf(buf, sizeof buf, "%.*e", digits + 25, v);
  std::string s(buf);
  const auto e = s.find('e');
  const auto dot = s.find('.');
  std::string mant = s.substr(0, dot + digits);  // sign, first digit, dot, digits-1 more
  // With one digit the line above would keep the dot and give "1.", while sig prints "1" without
  // it. The two texts are compared in within, so the dot has to go.
  if (digits == 1) mant = s.substr(0, dot);
  return mant + s.substr(e);
}

// The gap from |v| to the next larger double. At a power of two this is the wider of the two
// neighbouring gaps: for 1.0 it is 2^-52, while the double below lies only 2^-53 away.
double ulp(double v) {
  v = std::fabs(v);
  return std::nextafter(v, std::numeric_limits<double>::infinity()) - v;
}

// Accepts an integer or a string holding one. A missing field is thrown as FactFailed with its
// name, so that the message says what the fact lacks instead of "cannot be evaluated".
int int_field(const Json& fact, const char* key) {
  if (!fact.contains(key)) throw FactFailed(std::string("missing field '") + key + "'");
  const Json& v = fact.at(key);
  if (v.is_number_integer()) return v.get<int>();
  if (v.is_string()) return std::stoi(v.get<std::string>());
  throw FactFailed(std::string("field '") + key + "' is not an integer");
}

// Returns a reference into the fact, so the result must not outlive it.
const Json& field(const Json& fact, const char* key) {
  if (!fact.contains(key)) throw FactFailed(std::string("missing field '") + key + "'");
  return fact.at(key);
}

// Joins numbers for a message and stops after max of them: with the default, 14 numbers print the
// first 12 and then ", ... (14 in all)".
std::string list(const std::vector<int>& v, std::size_t max = 12) {
  std::string s;
  for (std::size_t i = 0; i < v.size() && i < max; ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  if (v.size() > max) s += ", ... (" + std::to_string(v.size()) + " in all)";
  return s;
}

// The double nearest the decimal k * step, step a decimal string ("0.05").
double grid_value(long long k, const std::string& step) {
  // step = m * 10^-e, exactly
  std::string digits;
  // Counts the digits after the dot. For "0.05" the digits are "005" and e is 2, so m is 5 and k =
  // 3 gives the text "15e-2". Parsing that once yields the double nearest 0.15, whereas 3 * 0.05
  // in doubles gives 0.15000000000000002. The step must be written without an exponent, since only
  // the dot is treated apart from the digits.
  int e = 0;
  bool after = false;
  for (char c : step) {
    if (c == '.') after = true;
    else {
      digits += c;
      if (after) ++e;
    }
  }
  long long m = std::stoll(digits);
  std::string text = std::to_string(k * m) + "e-" + std::to_string(e);
  double v;
  parse_double(text, v);
  return v;
}

double scalar_of(const ModelData& m, const std::string& name) {
  if (name == "nin") return m.nin;
  if (name == "npts") return m.npts;
  if (name == "nused") return m.nused;
  if (name == "uselog") return m.uselog;
  if (name == "p") return m.p;
  if (name == "evp") return m.evp;
  if (name == "sigmasqr") return m.sigmasqr;
  if (name == "offset") return m.offset;
  throw FactFailed("unknown scalar '" + name + "'");
}

// Index map of the problem tables by name.
std::vector<int> map_named(const std::string& name, int nin) {
  // The maps are read from func's state, so callers run ensure_problem_tables before this. Entry j
  // > 0 means that the input is fed by variable j; a negative entry -j means the fixed value
  // aaaa(j). The name "xs" stands for the identity map, in which input k is variable k.
  const ProblemState& ps = problem_state();
  std::vector<int> out;
  if (name == "uuuu2opt") out.assign(ps.uuuu2opt, ps.uuuu2opt + 91);
  else if (name == "eeee2opt") out.assign(ps.eeee2opt, ps.eeee2opt + 96);
  else if (name == "ssss2opt") out.assign(ps.ssss2opt, ps.ssss2opt + 84);
  else if (name == "rrrr2opt") out.assign(ps.rrrr2opt, ps.rrrr2opt + 44);
  else if (name == "xs") for (int j = 1; j <= 124; ++j) out.push_back(j);
  else throw FactFailed("unknown map '" + name + "'");
  // The callers index the map by input number without a further check, so a map of another length
  // than the set's inputs has to be refused here.
  if (static_cast<int>(out.size()) != nin)
    throw FactFailed("map " + name + " has " + std::to_string(out.size()) + " entries, the set " +
                     std::to_string(nin) + " inputs");
  return out;
}

void ensure_problem_tables() { filled_problem_tables(); }

// The set stores its values input after input, npts in a row for each. With npts = 100, input 3 is
// the stretch of indices 200 to 299. The result is a copy, which callers may reorder freely.
std::vector<double> column_of(const DesignSetData& s, int k) {
  return std::vector<double>(s.s.begin() + static_cast<long>(k - 1) * s.npts,
                             s.s.begin() + static_cast<long>(k) * s.npts);
}

// ---------------------------------------------------------------------------
// Set facts
// ---------------------------------------------------------------------------

void set_dims(const Json& f, const CheckContext& c) {
  const auto& s = c.set();
  const auto shape = std::get<SetShape>(decode_fact(f, Tables::set));
  if (s.npts != shape.npts || s.nin != shape.nin)
    throw FactFailed("the set is " + std::to_string(s.npts) + " x " + std::to_string(s.nin));
}

// Names the cell as s(i,k) in the message and takes the tolerance from the fact f, so the values
// of a row or column share one tolerance.
void expect_cell(const Json& f, const CheckContext& c, int i, int k, const Json& value) {
  expect_value(c.set().at(i, k), value, f, "s(" + std::to_string(i) + "," + std::to_string(k) + ")");
}

void set_value(const Json& f, const CheckContext& c) {
  expect_cell(f, c, int_field(f, "point"), int_field(f, "input"), field(f, "value"));
}

// Consecutive values of one point ("row") or of one input ("column").
template <bool Row>
void set_run(const Json& f, const CheckContext& c) {
  const int fixed = int_field(f, Row ? "point" : "input"), from = int_field(f, "from");
  const auto& v = field(f, "values");
  for (std::size_t n = 0; n < v.size(); ++n) {
    // Value n of the list belongs to number from + n: with from = 5, three values cover 5, 6 and
    // 7.
    const int moving = from + static_cast<int>(n);
    if (Row) expect_cell(f, c, fixed, moving, v[n]);
    else expect_cell(f, c, moving, fixed, v[n]);
  }
}

// Two readings of min and max, both compared exactly. Without "whole" each chosen input must
// itself run from min to max; with it only the extremes over the chosen inputs together must
// match. Inputs running 0 to 1 and 0 to 3 satisfy min 0, max 3 as a whole but not one by one.
void set_range(const Json& f, const CheckContext& c) {
  const auto& s = c.set();
  const double lo = number(field(f, "min")), hi = number(field(f, "max"));
  const bool whole = f.value("whole", false);
  double wmin = std::numeric_limits<double>::infinity(), wmax = -wmin;
  for (int k : inputs_of(f, s.nin)) {
    auto col = column_of(s, k);
    const auto [mn, mx] = std::minmax_element(col.begin(), col.end());
    if (whole) {
      wmin = std::min(wmin, *mn);
      wmax = std::max(wmax, *mx);
    } else if (*mn != lo || *mx != hi) {
      throw FactFailed("input " + std::to_string(k) + " runs from " + str(*mn) + " to " + str(*mx));
    }
  }
  if (whole && (wmin != lo || wmax != hi)) throw FactFailed("the values run from " + str(wmin) + " to " + str(wmax));
}

// The design values of each chosen input must lie within the bounds of the variable that feeds it,
// ends included. With "span" they must also reach both bounds exactly.
void set_bounds(const Json& f, const CheckContext& c) {
  ensure_problem_tables();
  const auto& s = c.set();
  const auto map = map_named(f.value("map", std::string("xs")), s.nin);
  const ProblemState& ps = problem_state();
  const bool span = f.value("span", false);
  for (int k : inputs_of(f, s.nin)) {
    const int j = map[k - 1];
    // A fixed input has a negative entry and no bounds of its own; using it below would read
    // before the start of lower and upper.
    if (j <= 0) throw FactFailed("input " + std::to_string(k) + " is not fed by a variable");
    auto col = column_of(s, k);
    const auto [mn, mx] = std::minmax_element(col.begin(), col.end());
    const double lo = ps.lower[j - 1], hi = ps.upper[j - 1];
    if (*mn < lo || *mx > hi)
      throw FactFailed("input " + std::to_string(k) + " runs from " + str(*mn) + " to " + str(*mx) +
                       ", outside the bounds " + str(lo) + " to " + str(hi) + " of variable " + std::to_string(j));
    if (span && (*mn != lo || *mx != hi))
      throw FactFailed("input " + std::to_string(k) + " runs from " + str(*mn) + " to " + str(*mx) +
                       ", not the bounds " + str(lo) + " to " + str(hi) + " of variable " + std::to_string(j));
  }
}

void set_distinct(const Json& f, const CheckContext& c) {
  const auto& s = c.set();
  const auto ins = inputs_of(f, s.nin);
  // Decides between two counts. With "whole", or when the fact has neither a min nor a choice of
  // inputs, the values of the inputs are pooled; otherwise each input is counted alone. For inputs
  // holding {0, 1} and {1, 2} the pooled count is 3 and each single count is 2. "except_inputs" by
  // itself does not switch to the single counts.
  if (f.value("whole", false) || (!f.contains("min") && !f.contains("input") && !f.contains("inputs") &&
                                  !f.contains("input_list"))) {
    std::set<double> all;
    for (int k : ins) {
      auto col = column_of(s, k);
      all.insert(col.begin(), col.end());
    }
    if (static_cast<int>(all.size()) != int_field(f, "count"))
      throw FactFailed(std::to_string(all.size()) + " distinct values");
    return;
  }
  // The starting values lie outside what a count can be, so the first input replaces both.
  int mn = 1 << 30, mx = -1;
  for (int k : ins) {
    auto col = column_of(s, k);
    const int n = static_cast<int>(std::set<double>(col.begin(), col.end()).size());
    if (f.contains("count") && n != int_field(f, "count"))
      throw FactFailed("input " + std::to_string(k) + " takes " + std::to_string(n) + " distinct values");
    mn = std::min(mn, n);
    mx = std::max(mx, n);
  }
  // Here min and max are the smallest and largest number of distinct values over the inputs, not
  // values of the design, and both must be attained. A fact with "min" needs "max" as well.
  if (f.contains("min") && (mn != int_field(f, "min") || mx != int_field(f, "max")))
    throw FactFailed("the inputs take " + std::to_string(mn) + " to " + std::to_string(mx) + " distinct values");
}

void set_grid(const Json& f, const CheckContext& c) {
  const auto& s = c.set();
  // The step is wanted twice: as text, from which grid_value forms exact multiples, and as a
  // double, which serves only to find the nearest multiple. It must therefore be a JSON string.
  const std::string step = field(f, "step").get<std::string>();
  const double dstep = number(field(f, "step"));
  std::set<int> skip;
  if (f.contains("except_points"))
    for (const auto& p : f.at("except_points")) skip.insert(p.get<int>());
  const bool levels = f.value("all_levels", false), whole = f.value("whole", false);
  std::set<long long> wks;
  long long wlo = 1LL << 60, whi = -(1LL << 60);
  for (int k : inputs_of(f, s.nin)) {
    std::set<long long> ks;
    for (int i = 1; i <= s.npts; ++i) {
      if (skip.count(i)) continue;
      const double v = s.at(i, k);
      // The quotient only proposes a multiple; the comparison with grid_value decides. Rounding is
      // needed because the division may fall just short: 0.15 / 0.05 gives 2.9999999999999996,
      // which must lead to 3.
      const long long n = std::llround(v / dstep);
      if (grid_value(n, step) != v)
        throw FactFailed("s(" + std::to_string(i) + "," + std::to_string(k) + ") = " + str(v) +
                         " is not the double nearest a multiple of " + step);
      ks.insert(n);
    }
    // An input whose points were all excepted has no levels, and its first and last level could
    // not be read below.
    if (ks.empty()) continue;
    // Levels without a gap number last - first + 1. For the multiples 2, 3 and 5 there are 3
    // levels where 4 would be needed, so the input fails.
    if (levels && !whole && static_cast<long long>(ks.size()) != *ks.rbegin() - *ks.begin() + 1)
      throw FactFailed("input " + std::to_string(k) + " misses levels between its ends");
    wks.insert(ks.begin(), ks.end());
    wlo = std::min(wlo, *ks.begin());
    whi = std::max(whi, *ks.rbegin());
  }
  // With "whole" the gaps are judged on the pooled levels, so a level that one input misses may be
  // supplied by another.
  if (levels && whole && static_cast<long long>(wks.size()) != whi - wlo + 1)
    throw FactFailed("the inputs take " + std::to_string(wks.size()) + " levels, not every one of the " +
                     std::to_string(whi - wlo + 1) + " between their ends");
}

void set_values_from(const Json& f, const CheckContext& c) {
  const auto& s = c.set();
  const auto allowed_v = numbers(field(f, "values"));
  const std::set<double> allowed(allowed_v.begin(), allowed_v.end());
  std::set<double> used;
  for (int k : inputs_of(f, s.nin))
    for (int i = 1; i <= s.npts; ++i) {
      if (!allowed.count(s.at(i, k)))
        throw FactFailed("s(" + std::to_string(i) + "," + std::to_string(k) + ") = " + str(s.at(i, k)) +
                         " is not one of the listed values");
      used.insert(s.at(i, k));
    }
  // Each value used has already been found among the allowed ones, so equal sizes mean that the
  // two sets are equal. The allowed values are a set, so one listed twice counts once.
  if (f.value("all_occur", false) && used.size() != allowed.size())
    throw FactFailed("only " + std::to_string(used.size()) + " of the listed values occur");
}

// Rows of the set restricted to some inputs.
std::vector<std::vector<double>> rows_of(const DesignSetData& s, const std::vector<int>& ins) {
  // Row i - 1 holds point i, its values in the order of ins. Vectors compare element by element,
  // so rows can serve directly as keys of a map or set.
  std::vector<std::vector<double>> rows(s.npts);
  for (int i = 1; i <= s.npts; ++i)
    for (int k : ins) rows[i - 1].push_back(s.at(i, k));
  return rows;
}

// Counts over all inputs of the set, by exact comparison of doubles.
int differing(const DesignSetData& s, int a, int b) {
  int n = 0;
  for (int k = 1; k <= s.nin; ++k) n += s.at(a, k) != s.at(b, k);
  return n;
}

void set_no_duplicates(const Json& f, const CheckContext& c) {
  const auto rows = rows_of(c.set(), inputs_of(f, c.set().nin));
  std::map<std::vector<double>, int> seen;
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    // emplace leaves an existing entry alone, so on a repeat the map still gives the first point
    // with these values and the message can name both. If the fact chooses inputs, points count as
    // equal as soon as they agree in those.
    auto [it, fresh] = seen.emplace(rows[i], i + 1);
    if (!fresh) throw FactFailed("points " + std::to_string(it->second) + " and " + std::to_string(i + 1) + " are equal");
  }
}

void set_distinct_rows(const Json& f, const CheckContext& c) {
  const auto rows = rows_of(c.set(), inputs_of(f, c.set().nin));
  const std::set<std::vector<double>> d(rows.begin(), rows.end());
  if (static_cast<int>(d.size()) != int_field(f, "count"))
    throw FactFailed(std::to_string(d.size()) + " distinct rows");
}

void set_min_differing(const Json& f, const CheckContext& c) {
  const auto& s = c.set();
  const int want = int_field(f, "count");
  // With "pair" the count is the exact number of inputs in which those two points differ. Without
  // it the count is a lower bound over the pairs of the set, and "attained" asks in addition that
  // some pair reaches it.
  if (f.contains("pair")) {
    const int a = f.at("pair")[0].get<int>(), b = f.at("pair")[1].get<int>();
    const int n = differing(s, a, b);
    if (n != want) throw FactFailed("points " + std::to_string(a) + " and " + std::to_string(b) + " differ in " + std::to_string(n) + " inputs");
    return;
  }
  // Pairs within one of the "except_groups" are exempt.
  std::map<int, int> group;
  if (f.contains("except_groups")) {
    int g = 0;
    for (const auto& grp : f.at("except_groups")) {
      // Group numbers start at 1 for each list of points. A pair is passed over only when both of
      // its points are in the same group; a point in no group is compared with each other point.
      ++g;
      for (const auto& p : grp) group[p.get<int>()] = g;
    }
  }
  // One more than two points can differ in, so the first pair that counts replaces it. The strict
  // comparison below then keeps the first of several equally close pairs for the message.
  int best = s.nin + 1, ba = 0, bb = 0;
  for (int a = 1; a <= s.npts; ++a)
    for (int b = a + 1; b <= s.npts; ++b) {
      if (group.count(a) && group.count(b) && group[a] == group[b]) continue;
      const int n = differing(s, a, b);
      if (n < best) best = n, ba = a, bb = b;
    }
  if (best < want)
    throw FactFailed("points " + std::to_string(ba) + " and " + std::to_string(bb) + " differ in only " + std::to_string(best) + " inputs");
  if (f.value("attained", false) && best != want)
    throw FactFailed("the closest points differ in " + std::to_string(best) + " inputs");
}

void set_points_agree(const Json& f, const CheckContext& c) {
  const auto& s = c.set();
  std::vector<int> pts;
  for (const auto& p : field(f, "points")) pts.push_back(p.get<int>());
  // Comparing each point with the first is enough, since exact equality with it makes them equal
  // to one another.
  for (int k : inputs_of(f, s.nin))
    for (int p : pts)
      if (s.at(p, k) != s.at(pts[0], k))
        throw FactFailed("points " + std::to_string(pts[0]) + " and " + std::to_string(p) + " differ in input " + std::to_string(k));
  if (f.contains("differ_in"))
    for (const auto& kv : f.at("differ_in")) {
      const int k = kv.get<int>();
      std::set<double> vals;
      for (int p : pts) vals.insert(s.at(p, k));
      // Equal values collapse in the set, so a size below the number of points means that two of
      // them share a value. The points must all be different from one another here, not just from
      // the first.
      if (vals.size() != pts.size()) throw FactFailed("two of the points agree in input " + std::to_string(k));
    }
}

// Inputs of this set and of `other` that carry the same thing: equal entries
// of their index maps (a variable j or a fixed value -j).
std::vector<std::pair<int, int>> matched_inputs(const Json& f, int nin, int other_nin) {
  ensure_problem_tables();
  const auto mine = map_named(field(f, "this_map").get<std::string>(), nin);
  const auto theirs = map_named(field(f, "other_map").get<std::string>(), other_nin);
  std::vector<std::pair<int, int>> out;
  // Each input k takes the first input l with the same entry and stops there, so k occurs at most
  // once in the result. With this map {5, -2} and the other {-2, 7, 5} the pairs are (1, 3) and
  // (2, 1).
  for (int k = 1; k <= nin; ++k)
    for (int l = 1; l <= other_nin; ++l)
      if (mine[k - 1] == theirs[l - 1]) {
        out.emplace_back(k, l);
        break;
      }
  return out;
}

void set_points_of(const Json& f, const CheckContext& c) {
  const auto& s = c.set();
  const auto& o = c.set_named(field(f, "other").get<std::string>());
  std::vector<std::pair<int, int>> ins;
  if (f.contains("this_map")) {
    ins = matched_inputs(f, s.nin, o.nin);
    if (f.contains("matched_inputs") && static_cast<int>(ins.size()) != int_field(f, "matched_inputs"))
      throw FactFailed(std::to_string(ins.size()) + " inputs correspond between the sets");
  } else {
    // Without maps input k is compared with input k of the other set, so the chosen numbers must
    // exist in both sets.
    for (int k : inputs_of(f, s.nin)) ins.emplace_back(k, k);
  }
  // Files the other set's points under their values in the matched inputs. A list is kept for each
  // key because points that differ elsewhere may agree in these inputs, and such an ambiguous
  // match must be noticed below.
  std::map<std::vector<double>, std::vector<int>> theirs;
  for (int j = 1; j <= o.npts; ++j) {
    std::vector<double> r;
    for (auto [k, l] : ins) r.push_back(o.at(j, l));
    theirs[r].push_back(j);
  }
  int count = 0;
  std::set<int> used;
  for (int i = 1; i <= s.npts; ++i) {
    std::vector<double> r;
    for (auto [k, l] : ins) r.push_back(s.at(i, k));
    auto it = theirs.find(r);
    if (it == theirs.end()) continue;
    if (it->second.size() != 1)
      throw FactFailed("point " + std::to_string(i) + " agrees with " + std::to_string(it->second.size()) + " points of " + o.name);
    // The match has to be one to one: insert returns false when an earlier point of this set was
    // already matched to the same point, and the count would then overstate how many points the
    // sets share.
    if (!used.insert(it->second[0]).second)
      throw FactFailed("point " + std::to_string(it->second[0]) + " of " + o.name + " is matched twice");
    ++count;
  }
  if (count != int_field(f, "count"))
    throw FactFailed(std::to_string(count) + " points are points of " + o.name);
}



void set_at_points(const Json& f, const CheckContext& c) {
  const auto& s = c.set();
  const int k = int_field(f, "input");
  const double v = number(field(f, "value"));
  std::vector<int> want, got;
  for (const auto& p : field(f, "points")) want.push_back(p.get<int>());
  for (int i = 1; i <= s.npts; ++i)
    if (s.at(i, k) == v) got.push_back(i);
  // got is in ascending order, and std::includes needs both ranges sorted, so the fact must list
  // its points in ascending order. With "only" the two lists must be identical; without it the
  // value may occur at further points.
  if (f.value("only", false) ? got != want : !std::includes(got.begin(), got.end(), want.begin(), want.end()))
    throw FactFailed("input " + std::to_string(k) + " holds " + str(v) + " at points " + list(got));
}

void set_spread(const Json& f, const CheckContext& c) {
  const auto& s = c.set();
  std::map<int, double> spread;
  for (int k : inputs_of(f, s.nin)) {
    auto col = column_of(s, k);
    const auto [mn, mx] = std::minmax_element(col.begin(), col.end());
    // Largest minus smallest design value. "value" is tested for each chosen input in turn, while
    // "min" and "max" below are tested on the extremes over these inputs.
    spread[k] = *mx - *mn;
    if (f.contains("value")) expect_value(spread[k], f.at("value"), f, "the design range of input " + std::to_string(k));
  }
  auto extreme = [&](const char* key, const char* argkey, bool is_min) {
    if (!f.contains(key)) return;
    double best = is_min ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    for (auto [k, r] : spread) best = is_min ? std::min(best, r) : std::max(best, r);
    expect_value(best, f.at(key), f, std::string("the ") + (is_min ? "smallest" : "largest") + " design range");
    if (f.contains(argkey)) {
      std::vector<int> at, want;
      // Exact comparison works because best is a copy of one of the spreads. Ties are collected
      // too, in ascending order of input, so "argmin" and "argmax" must name each input that
      // reaches the extreme, in that order.
      for (auto [k, r] : spread)
        if (r == best) at.push_back(k);
      for (const auto& k : f.at(argkey)) want.push_back(k.get<int>());
      if (at != want) throw FactFailed(std::string("the ") + (is_min ? "smallest" : "largest") + " design range is at inputs " + list(at));
    }
  };
  extreme("min", "argmin", true);
  extreme("max", "argmax", false);
}

void set_decimal_digits(const Json& f, const CheckContext& c) {
  const auto& s = c.set();
  const int d = int_field(f, "digits");
  for (int k : inputs_of(f, s.nin))
    for (int i = 1; i <= s.npts; ++i) {
      double back;
      // Prints the value with d digits and reads it back; getting the same double means that d
      // digits identify it. The double 0.1 passes with 1 digit, the double nearest 1/3 needs 16.
      parse_double(sig(s.at(i, k), d), back);
      if (back != s.at(i, k))
        throw FactFailed("s(" + std::to_string(i) + "," + std::to_string(k) + ") = " + str(s.at(i, k)) + " needs more than " +
                         std::to_string(d) + " significant digits");
    }
}

// The fixed value of input k: aaaa(j) for a map entry -j.
double fixed_value(const std::vector<int>& map, int k) {
  // The sign is turned: entry -7 gives j = 7 and the value aaaa(7). An entry for a variable gives
  // j below 0 and is refused, as it has no fixed value.
  const int j = -map[k - 1];
  if (j <= 0) throw FactFailed("input " + std::to_string(k) + " is not a fixed input");
  return problem_state().aaaa[j - 1];
}

void set_values_vs_aaaa(const Json& f, const CheckContext& c) {
  ensure_problem_tables();
  const auto& s = c.set();
  const auto map = map_named(field(f, "map").get<std::string>(), s.nin);
  const auto ins = inputs_of(f, s.nin);
  std::set<double> used, selected, in_aaaa(problem_state().aaaa, problem_state().aaaa + 124);
  for (int k : ins) {
    selected.insert(fixed_value(map, k));
    for (int i = 1; i <= s.npts; ++i) used.insert(s.at(i, k));
  }
  const auto want_sel = numbers(field(f, "selected")), want_unsel = numbers(field(f, "unselected"));
  std::vector<double> got_sel, got_unsel;
  // Sorts the design values of these inputs into those the map selects for one of them and those
  // that occur elsewhere in aaaa; the rest are passed over. The selected test comes first so that
  // a value lands in one group only. used is a set, so both results are ascending and without
  // repeats, and the fact must list each value once.
  for (double v : used) {
    if (selected.count(v)) got_sel.push_back(v);
    else if (in_aaaa.count(v)) got_unsel.push_back(v);
  }
  auto sorted = [](std::vector<double> v) { std::sort(v.begin(), v.end()); return v; };
  if (got_sel != sorted(want_sel)) throw FactFailed(std::to_string(got_sel.size()) + " of the values are fixed values that the map selects");
  if (got_unsel != sorted(want_unsel)) throw FactFailed(std::to_string(got_unsel.size()) + " of the values are aaaa values the map does not select");
}

// One fixed input: its fixed value, how many points hold it, its range and
// its number of distinct values.
void set_fixed_input(const Json& f, const CheckContext& c) {
  ensure_problem_tables();
  const auto& s = c.set();
  const auto map = map_named(field(f, "map").get<std::string>(), s.nin);
  const int k = int_field(f, "input");
  if (f.contains("map_entry") && map[k - 1] != int_field(f, "map_entry"))
    throw FactFailed("the map entry of input " + std::to_string(k) + " is " + std::to_string(map[k - 1]));
  const double a = fixed_value(map, k);
  // The empty object carries no tolerance, so the fixed value, and likewise the smallest and
  // largest value below, must match exactly.
  if (f.contains("value")) expect_value(a, f.at("value"), Json::object(), "the fixed value of input " + std::to_string(k));
  // One ordered map answers several questions: its counts say how many points hold a value, its
  // two ends are the smallest and largest value, and its size is the number of distinct ones.
  std::map<double, int> freq;
  for (int i = 1; i <= s.npts; ++i) ++freq[s.at(i, k)];
  // Has to come before the uses of freq[a]: operator[] would add a missing value with count 0 and
  // so raise the number of distinct values tested at the end.
  if (!freq.count(a)) throw FactFailed("no point holds the fixed value " + str(a));
  if (f.contains("count") && freq[a] != int_field(f, "count"))
    throw FactFailed(std::to_string(freq[a]) + " points hold the fixed value " + str(a));
  if (f.value("most_frequent", false))
    for (auto [v, n] : freq)
      if (v != a && n >= freq[a]) throw FactFailed(str(v) + " is held by " + std::to_string(n) + " points, as often as the fixed value or more");
  if (f.contains("min")) expect_value(freq.begin()->first, f.at("min"), Json::object(), "the smallest value of input " + std::to_string(k));
  if (f.contains("max")) expect_value(freq.rbegin()->first, f.at("max"), Json::object(), "the largest value of input " + std::to_string(k));
  if (f.contains("distinct") && static_cast<int>(freq.size()) != int_field(f, "distinct"))
    throw FactFailed("input " + std::to_string(k) + " takes " + std::to_string(freq.size()) + " distinct values");
}

// The points that carry the fixed values in a group of fixed inputs.
void set_fixed_points(const Json& f, const CheckContext& c) {
  ensure_problem_tables();
  const auto& s = c.set();
  const auto map = map_named(field(f, "map").get<std::string>(), s.nin);
  const auto ins = inputs_of(f, s.nin);
  // ndiff[i] is the number of chosen inputs in which point i departs from the fixed value; index 0
  // is unused so that points keep their numbers. held counts the other way, the points that hold
  // the value of one input.
  std::vector<int> ndiff(s.npts + 1, 0);
  int held_min = s.npts + 1, held_max = -1;
  for (int k : ins) {
    const double a = fixed_value(map, k);
    int held = 0;
    for (int i = 1; i <= s.npts; ++i) {
      const bool fixed = s.at(i, k) == a;
      held += fixed;
      ndiff[i] += !fixed;
    }
    held_min = std::min(held_min, held);
    held_max = std::max(held_max, held);
  }
  if (f.contains("held_min") && (held_min != int_field(f, "held_min") || held_max != int_field(f, "held_max")))
    throw FactFailed("the fixed values are held by " + std::to_string(held_min) + " to " + std::to_string(held_max) + " points");
  std::vector<int> all_fixed, all_differ;
  // dmin and dmax cover only points that depart somewhere. If none does they keep their starting
  // values, the number of inputs plus 1 and -1, which no point can produce.
  int dmin = static_cast<int>(ins.size()) + 1, dmax = -1;
  for (int i = 1; i <= s.npts; ++i) {
    if (ndiff[i] == 0) all_fixed.push_back(i);
    else dmin = std::min(dmin, ndiff[i]), dmax = std::max(dmax, ndiff[i]);
    if (ndiff[i] == static_cast<int>(ins.size())) all_differ.push_back(i);
  }
  if (f.contains("all_fixed") && static_cast<int>(all_fixed.size()) != int_field(f, "all_fixed"))
    throw FactFailed(std::to_string(all_fixed.size()) + " points carry all the fixed values");
  if (f.contains("differ_min") && (dmin != int_field(f, "differ_min") || dmax != int_field(f, "differ_max")))
    throw FactFailed("the other points differ in " + std::to_string(dmin) + " to " + std::to_string(dmax) + " inputs");
  if (f.contains("all_fixed_include"))
    for (const auto& p : f.at("all_fixed_include"))
      if (ndiff[p.get<int>()] != 0) throw FactFailed("point " + std::to_string(p.get<int>()) + " differs from the fixed values");
  // The list must name, in ascending order, exactly the points that depart from the fixed value in
  // each chosen input.
  if (f.contains("differ_all_only")) {
    std::vector<int> want;
    for (const auto& p : f.at("differ_all_only")) want.push_back(p.get<int>());
    if (all_differ != want) throw FactFailed("the points that differ in every input: " + list(all_differ));
  }
  if (f.contains("first_points")) {
    const int within = f.at("first_points").at("within").get<int>();
    int n = 0;
    // Counts the points numbered 1 to within that depart in at least one input, so within may not
    // exceed the number of points.
    for (int i = 1; i <= within; ++i) n += ndiff[i] != 0;
    if (n != f.at("first_points").at("count").get<int>())
      throw FactFailed(std::to_string(n) + " of the differing points lie among the first " + std::to_string(within));
  }
  if (f.contains("shared_pattern")) {
    // Groups the departing points by their exact values in the chosen inputs. The stated figure is
    // the size of the largest group, that is, how many points share one and the same alternative
    // setting.
    std::map<std::vector<double>, int> groups;
    for (int i = 1; i <= s.npts; ++i) {
      if (ndiff[i] == 0) continue;
      std::vector<double> r;
      for (int k : ins) r.push_back(s.at(i, k));
      ++groups[r];
    }
    int largest = 0;
    for (auto& [r, n] : groups) largest = std::max(largest, n);
    if (largest != int_field(f, "shared_pattern"))
      throw FactFailed("the largest group of differing points with one set of values has " + std::to_string(largest) + " points");
  }
}

// ---------------------------------------------------------------------------
// Model facts
// ---------------------------------------------------------------------------

void model_scalar(const Json& f, const CheckContext& c) {
  // std::get throws if the fact decodes to another form than the one asked for, and run_fact
  // reports that as "cannot be evaluated". The same holds for the other model checks that decode
  // their fact.
  const auto s = std::get<Scalar>(decode_fact(f));
  expect_value(scalar_of(c.model(), s.field), field(f, "value"), f, s.field);
}

// "entry" and "entries".
void model_entries(const Json& f, const CheckContext& c) {
  const auto e = std::get<TableEntries>(decode_fact(f));
  const auto& v = model_table(c.model(), e.table);
  for (std::size_t n = 0; n < e.stated.size(); ++n) {
    const int i = e.from + static_cast<int>(n);
    // The table is indexed unchecked on the next line, so a list that runs past its end has to be
    // stopped here.
    if (i < 1 || i > static_cast<int>(v.size())) throw FactFailed("no entry " + std::to_string(i));
    expect_value(v[i - 1], e.stated[n], f, e.table + "(" + std::to_string(i) + ")");
  }
}

void model_equal_at(const Json& f, const CheckContext& c) {
  const auto eq = std::get<EqualAt>(decode_fact(f));
  const std::string& t = eq.table;
  const auto& v = model_table(c.model(), t);
  const double want = eq.value;
  const std::set<int> at(eq.at.begin(), eq.at.end());
  std::vector<int> wrong, extra;
  for (int i : at)
    if (v.at(i - 1) != want) wrong.push_back(i);
  // With "only" the value may occur nowhere else in the table. Without it further occurrences are
  // ignored.
  if (eq.only)
    for (int i = 1; i <= static_cast<int>(v.size()); ++i)
      if (!at.count(i) && v[i - 1] == want) extra.push_back(i);
  if (!wrong.empty()) throw FactFailed(t + " differs at " + list(wrong));
  if (!extra.empty()) throw FactFailed(t + " also holds the value at " + list(extra));
}

void model_extreme(const Json& f, const CheckContext& c) {
  const auto x = std::get<Extreme>(decode_fact(f));
  const std::string& t = x.table;
  const auto& v = model_table(c.model(), t);
  const std::string& which = x.which;
  // Turns the four extremes into one search for the smallest key. For "max_abs" over -3 and 2 the
  // keys are -3 and -2, so the entry -3 wins.
  auto key = [&](double x) {
    if (which == "min") return x;
    if (which == "max") return -x;
    if (which == "min_abs") return std::fabs(x);
    if (which == "max_abs") return -std::fabs(x);
    throw FactFailed("unknown extreme '" + which + "'");
  };
  int best = 0;
  bool tie = false;
  for (int i : over_of(f, static_cast<int>(v.size()))) {
    // best = 0 means that no entry has been seen yet. A new best clears the tie, because earlier
    // ties concerned a value that has been beaten. Under "min_abs" and "max_abs" the entries 2 and
    // -2 tie.
    if (best == 0 || key(v[i - 1]) < key(v[best - 1])) best = i, tie = false;
    else if (key(v[i - 1]) == key(v[best - 1])) tie = true;
  }
  if (x.at && best != x.at)
    throw FactFailed("the " + which + " is " + str(v[best - 1]) + " at " + std::to_string(best));
  // A tie matters only if the fact names the place; the value alone is the same wherever it is
  // found, except for its sign under the two absolute extremes.
  if (x.at && tie) throw FactFailed("the " + which + " is not unique");
  // Compares the entry itself with its sign, not its magnitude: if -3 has the largest magnitude,
  // the stated value is -3.
  expect_value(v[best - 1], field(f, "value"), f, "the " + which + " of " + t);
}

void model_range(const Json& f, const CheckContext& c) {
  const std::string t = std::get<Range>(decode_fact(f)).table;
  const auto& v = model_table(c.model(), t);
  double mn = std::numeric_limits<double>::infinity(), mx = -mn;
  for (int i : over_of(f, static_cast<int>(v.size()))) mn = std::min(mn, v[i - 1]), mx = std::max(mx, v[i - 1]);
  expect_value(mn, field(f, "min"), f, "the smallest of " + t);
  expect_value(mx, field(f, "max"), f, "the largest of " + t);
}

void model_distinct(const Json& f, const CheckContext& c) {
  const auto want = std::get<Distinct>(decode_fact(f));
  const auto& v = model_table(c.model(), want.table);
  std::set<double> d;
  for (int i : over_of(f, static_cast<int>(v.size()))) d.insert(v[i - 1]);
  if (static_cast<int>(d.size()) != want.count) throw FactFailed(std::to_string(d.size()) + " distinct values");
}

void model_count(const Json& f, const CheckContext& c) {
  const auto want = std::get<Count>(decode_fact(f));
  const auto& v = model_table(c.model(), want.table);
  const std::string& pred = want.pred;
  int n = 0;
  for (int i : over_of(f, static_cast<int>(v.size()))) {
    const double x = v[i - 1];
    if (pred == "negative") n += x < 0;
    else if (pred == "positive") n += x > 0;
    else if (pred == "zero") n += x == 0;
    else if (pred == "nonzero") n += x != 0;
    else throw FactFailed("unknown predicate '" + pred + "'");
  }
  if (n != want.count) throw FactFailed(std::to_string(n) + " entries are " + pred);
}

void model_sum(const Json& f, const CheckContext& c) {
  const auto want = std::get<Sum>(decode_fact(f));
  const auto& v = model_table(c.model(), want.table);
  std::vector<double> part;
  for (int i : over_of(f, static_cast<int>(v.size()))) part.push_back(v[i - 1]);
  double s = 0.0;
  // The exact sum is rounded once at the end; the double sum rounds after each addition and so
  // depends on the order, which is that of the table. For 1e16, 1, -1e16 the first gives 1 and the
  // second 0.
  if (want.exact) s = exact_sum(part);
  else
    for (double x : part) s += x;
  expect_value(s, field(f, "value"), f, std::string("the ") + (want.exact ? "exact" : "double") + " sum of " + want.table);
}

// For each input the sum over the design points of pcoef(i) s(i,k) must vanish to within the
// stated tolerance. The sum itself is formed exactly, so what is left over comes from the tables
// and not from adding them up.
void model_orthogonal(const Json& f, const CheckContext& c) {
  const auto& m = c.model();
  const auto& s = c.set();
  for (int k = 1; k <= s.nin; ++k) {
    std::vector<double> terms;
    long double mag = 0;
    for (int i = 1; i <= s.npts; ++i) {
      // The product of two doubles is exact in 2 x 53 bits; split it.
      const double p = m.pcoef[i - 1] * s.at(i, k);
      // fma forms the product and the subtraction with a single rounding, which gives the part
      // lost when p was rounded. Short of underflow, p + err is the exact product, so both go into
      // the sum.
      const double err = std::fma(m.pcoef[i - 1], s.at(i, k), -p);
      terms.push_back(p);
      terms.push_back(err);
      mag += std::fabs(static_cast<long double>(p));
    }
    const double sum = exact_sum(terms);
    bool ok = true;
    if (f.contains("tol")) ok = ok && std::fabs(sum) <= number(f.at("tol"));
    // The relative bound is measured against the sum of the magnitudes, because the sum itself is
    // meant to be near 0. With magnitudes adding up to 1000, a rel of 1e-12 allows 1e-9. If "tol"
    // is given too, both must hold.
    if (f.contains("rel")) ok = ok && std::fabs(sum) <= number(f.at("rel")) * static_cast<double>(mag);
    if (!ok) throw FactFailed("input " + std::to_string(k) + ": sum of pcoef times s is " + str(sum));
  }
}

void model_theta_scale(const Json& f, const CheckContext& c) {
  const auto& m = c.model();
  const auto& s = c.set();
  const auto scale = std::get<ThetaScale>(decode_fact(f));
  const Tolerance within = tolerance_of(f);
  const long double lo = scale.lo, hi = scale.hi;
  long double tol = 0;
  // Turns ulps into a relative tolerance of 2^-52 each, so 2 ulps become 2^-51. A "rel" in the
  // fact replaces it. With neither, tol stays 0 and only exact equality counts as being at an end
  // or a level.
  if (within.ulps) tol = *within.ulps * std::ldexp(1.0L, -52);
  if (within.rel) tol = *within.rel;
  std::vector<int> at_lo, at_hi;
  for (int k = 1; k <= s.nin; ++k) {
    auto col = column_of(s, k);
    const auto [mn, mx] = std::minmax_element(col.begin(), col.end());
    const double r = *mx - *mn;
    const long double v = m.theta[k - 1] * std::pow(static_cast<long double>(r), 1.9L);
    // The products must lie between lo and hi, widened by the tolerance. Multiplying by 1 - tol
    // and 1 + tol widens the range only for ends that are not negative.
    if (v < lo * (1 - tol) || v > hi * (1 + tol))
      throw FactFailed("input " + std::to_string(k) + ": theta times spread^1.9 is " + str(static_cast<double>(v)));
    if (std::fabs(v - lo) <= lo * tol) at_lo.push_back(k);
    if (std::fabs(v - hi) <= hi * tol) at_hi.push_back(k);
  }
  auto check_at = [&](const char* key, int count, const std::vector<int>& want, const std::vector<int>& got, const char* end) {
    // A negative count means that the fact states none. The list is compared only if its key is
    // present, and must then name the inputs in ascending order, as they were collected.
    if (count >= 0 && static_cast<int>(got.size()) != count)
      throw FactFailed(std::to_string(got.size()) + " inputs at the " + end + " end: " + list(got, 100));
    if (f.contains(key) && want != got) throw FactFailed("inputs at the " + std::string(end) + " end: " + list(got, 100));
  };
  // Levels between the ends: "at_values": [{"value": "1", "at": [5, 67]}].
  for (const auto& [level, text, want] : scale.at_values) {
    std::vector<int> got;
    for (int k = 1; k <= s.nin; ++k) {
      auto col = column_of(s, k);
      const auto [mn, mx] = std::minmax_element(col.begin(), col.end());
      const long double v = m.theta[k - 1] * std::pow(static_cast<long double>(*mx - *mn), 1.9L);
      if (std::fabs(v - level) <= level * tol) got.push_back(k);
    }
    // The inputs found at a level must be exactly those listed; one more at the same level fails
    // as well.
    if (got != want) throw FactFailed("inputs at " + text + ": " + list(got, 100));
  }
  check_at("at_lo", scale.count_lo, scale.at_lo, at_lo, "low");
  check_at("at_hi", scale.count_hi, scale.at_hi, at_hi, "high");
}

void model_predict_point(const Json& f, const CheckContext& c) {
  const int i = std::get<Prediction>(decode_fact(f)).point;
  expect_value(c.predict_at_point(i), field(f, "value"), f, "the value at point " + std::to_string(i));
}

void model_predict_points(const Json& f, const CheckContext& c) {
  const auto grid = std::get<PointGrid>(decode_fact(f));
  const int d = grid.decimals;
  const long double scale = std::pow(10.0L, d);
  // An absolute "tol", or a "rel" relative to the decimal at each point.
  const bool relative = grid.relative;
  const double tol = grid.tol;
  std::set<int> skip;
  if (f.contains("except_points"))
    for (const auto& p : f.at("except_points")) skip.insert(p.get<int>());
  std::vector<int> bad;
  for (int i : over_of(f, c.set().npts)) {
    if (skip.count(i)) continue;
    const long double v = c.predict_at_point(i);
    // The nearest decimal with d places: for d = 2 and v = 3.14159 it is 3.14, at a distance of
    // 0.00159.
    const long double near = std::nearbyint(v * scale) / scale;
    // Written with a negated <= so that a prediction that is not a number counts as bad. A
    // relative tolerance scales with the decimal, so near 0 it leaves no room at all.
    if (!(std::fabs(v - near) <= (relative ? tol * std::fabs(near) : tol))) bad.push_back(i);
  }
  if (!bad.empty())
    throw FactFailed("not within " + std::string(relative ? "a relative " : "") + str(tol) + " of a " + std::to_string(d) +
                     "-decimal number at points " + list(bad));
}

void model_predict_points_range(const Json& f, const CheckContext& c) {
  const auto range = std::get<PointRange>(decode_fact(f));
  int amin = 1, amax = 1;
  for (int i = 1; i <= c.set().npts; ++i) {
    // The strict comparisons keep the first point when several share the extreme. Asking for the
    // same point again is cheap, since predict_at_point computes each value once.
    if (c.predict_at_point(i) < c.predict_at_point(amin)) amin = i;
    if (c.predict_at_point(i) > c.predict_at_point(amax)) amax = i;
  }
  if (range.argmin && amin != range.argmin)
    throw FactFailed("the smallest value " + str(c.predict_at_point(amin)) + " is at point " + std::to_string(amin));
  if (range.argmax && amax != range.argmax)
    throw FactFailed("the largest value " + str(c.predict_at_point(amax)) + " is at point " + std::to_string(amax));
  expect_value(c.predict_at_point(amin), field(f, "min"), f, "the smallest design-point value");
  expect_value(c.predict_at_point(amax), field(f, "max"), f, "the largest design-point value");
}

std::vector<double> vector_of(const Json& f, int nin) {
  if (f.contains("x")) {
    auto x = numbers(f.at("x"));
    if (static_cast<int>(x.size()) != nin) throw FactFailed("x has " + std::to_string(x.size()) + " values, not " + std::to_string(nin));
    return x;
  }
  // Without "x" each input gets the same value, 1000 unless the fact gives "uniform".
  return std::vector<double>(nin, number(f.value("uniform", Json("1000"))));
}

void model_predict_at(const Json& f, const CheckContext& c) {
  const auto at = std::get<Prediction>(decode_fact(f));
  const int nin = c.model().nin;
  if (!at.x.empty() && static_cast<int>(at.x.size()) != nin)
    throw FactFailed("x has " + std::to_string(at.x.size()) + " values, not " + std::to_string(nin));
  // An empty x in the decoded fact means that the inputs are all equal to uniform.
  const auto x = at.x.empty() ? std::vector<double>(nin, at.uniform) : at.x;
  expect_value(c.predict(x.data()), field(f, "value"), f, "the prediction");
}

void model_predict_far(const Json& f, const CheckContext& c) {
  const auto& m = c.model();
  const auto x = vector_of(f, m.nin);
  const double got = c.predict(x.data());
  const std::string v = field(f, "value").get<std::string>();
  double want;
  // Far from the design points the trend is what remains. "beta1" expects the first trend
  // coefficient, and "exp_beta1_offset" its value on a logarithmic scale: exp rounded to double,
  // the offset added in extended precision, the sum rounded once. The comparison is exact, so the
  // expected value has to be formed with the same roundings as the prediction.
  if (v == "beta1") want = m.beta[0];
  else if (v == "exp_beta1_offset") want = static_cast<double>(static_cast<long double>(std::exp(m.beta[0])) + m.offset);
  else want = number(f.at("value"));
  if (got != want) throw FactFailed("far away the model gives " + str(got) + ", not " + str(want));
}

void model_predict_func(const Json& f, const CheckContext& c) {
  const auto through = std::get<Prediction>(decode_fact(f));
  const double design = through.design;
  const std::string& stage = through.stage;
  const auto x = c.func_input(design);
  const double raw = c.predict(x.data());
  // What the program itself computes, with its built-in tables.
  const int K = c.model_number();
  double normalised = raw;
  // Changes its argument in place, which is why normalised starts as a copy: raw is still needed
  // for a fact about the "raw" stage.
  normalise_constraint(K, normalised);
  const double shipped = c.func_slot(design);
  // Two routes must meet bit for bit: the file tables evaluated on the input that func built, and
  // the slot that func filled itself. memcmp also tells +0 from -0. The test is left out if
  // compare_builtin is off or the slot is not a number.
  if (c.compare_builtin && !std::isnan(shipped) && std::memcmp(&shipped, &normalised, sizeof shipped) != 0)
    throw FactFailed("func gives slot " + std::to_string(K) + " = " + str(shipped) + ", the tables in the files " +
                     str(normalised) + ": the built-in tables differ from the files");
  expect_value(stage == "raw" ? raw : normalised, field(f, "value"), f, "the " + stage + " value through func");
}


void model_top_abs(const Json& f, const CheckContext& c) {
  const auto top = std::get<TopAbs>(decode_fact(f));
  const std::string& t = top.table;
  const auto& v = model_table(c.model(), t);
  std::vector<int> idx(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) idx[i] = static_cast<int>(i) + 1;
  // A stable sort leaves entries of equal magnitude in table order, so the expected list is well
  // defined: among ties the lower number comes first.
  std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) { return std::fabs(v[a - 1]) > std::fabs(v[b - 1]); });
  const std::vector<int>& want = top.at;
  // The min keeps the copy within the table. If the fact lists more places than there are entries,
  // got is shorter than want and the fact fails.
  std::vector<int> got(idx.begin(), idx.begin() + static_cast<long>(std::min(want.size(), idx.size())));
  if (got != want) throw FactFailed("the entries of largest magnitude are " + list(got));
  if (f.contains("values"))
    for (std::size_t n = 0; n < want.size(); ++n)
      expect_value(v[want[n] - 1], f.at("values")[n], f, t + "(" + std::to_string(want[n]) + ")");
}

// c(i): what the fixed inputs add to the sum of design point i at every call
// from func, sum over the inputs of theta(k) |aaaa(j) - s(i,k)|^1.9, formed
// as the prediction forms it.
void model_fixed_sums(const Json& f, const CheckContext& c) {
  ensure_problem_tables();
  const auto& s = c.set();
  const auto& m = c.model();
  const auto map = map_named(field(f, "map").get<std::string>(), s.nin);
  const auto ins = inputs_of(f, s.nin);
  std::vector<double> sums(s.npts, 0.0);
  for (int i = 1; i <= s.npts; ++i)
    for (int k : ins) {
      sums[i - 1] = add_term(sums[i - 1], m.theta[k - 1], powered_distance(fixed_value(map, k), s.at(i, k), m.p));
    }
  int zeros = 0, amin = 0, amax = 0;
  for (int i = 1; i <= s.npts; ++i) {
    // Points that hold the fixed values have a sum of 0. They are counted but kept out of both
    // extremes, so "min" speaks of the smallest sum above them.
    if (sums[i - 1] == 0) { ++zeros; continue; }
    if (amin == 0 || sums[i - 1] < sums[amin - 1]) amin = i;
    if (amax == 0 || sums[i - 1] > sums[amax - 1]) amax = i;
  }
  if (f.contains("zero_count") && zeros != int_field(f, "zero_count")) throw FactFailed(std::to_string(zeros) + " points have c = 0");
  if (amin == 0) throw FactFailed("every c is 0");
  if (f.contains("argmin") && amin != int_field(f, "argmin")) throw FactFailed("the smallest nonzero c is at point " + std::to_string(amin));
  if (f.contains("argmax") && amax != int_field(f, "argmax")) throw FactFailed("the largest c is at point " + std::to_string(amax));
  // The two extremes have their own precision, 2 significant digits unless the fact says
  // otherwise: a sum of 0.01234 then agrees with a stated "0.012".
  Json tmin = {{"digits", f.value("min_digits", 2)}}, tmax = {{"digits", f.value("max_digits", 2)}};
  if (f.contains("min")) expect_value(sums[amin - 1], f.at("min"), tmin, "the smallest nonzero c");
  if (f.contains("max")) expect_value(sums[amax - 1], f.at("max"), tmax, "the largest c");
}

using Kind = void (*)(const Json&, const CheckContext&);

// The kinds allowed for facts about a set. A new kind needs its function and a line here. Some
// names, such as "range" and "distinct", also stand in the table of model kinds with another
// function, so run_fact is told which table applies.
const std::map<std::string, Kind>& set_kinds() {
  static const std::map<std::string, Kind> k = {
      {"dims", set_dims},
      {"value", set_value},
      {"row", set_run<true>},
      {"column", set_run<false>},
      {"range", set_range},
      {"bounds", set_bounds},
      {"distinct", set_distinct},
      {"grid", set_grid},
      {"values_from", set_values_from},
      {"no_duplicates", set_no_duplicates},
      {"distinct_rows", set_distinct_rows},
      {"min_differing", set_min_differing},
      {"points_agree", set_points_agree},
      {"points_of", set_points_of},
      {"at_points", set_at_points},
      {"spread", set_spread},
      {"decimal_digits", set_decimal_digits},
      {"values_vs_aaaa", set_values_vs_aaaa},
      {"fixed_input", set_fixed_input},
      {"fixed_points", set_fixed_points},
  };
  return k;
}

// The kinds allowed under "facts" in a model file. "entry" and "entries" share one function,
// because a single entry is handled as a list.
const std::map<std::string, Kind>& model_kinds() {
  static const std::map<std::string, Kind> k = {
      {"scalar", model_scalar},
      {"entry", model_entries},
      {"entries", model_entries},
      {"equal_at", model_equal_at},
      {"extreme", model_extreme},
      {"range", model_range},
      {"distinct", model_distinct},
      {"count", model_count},
      {"sum", model_sum},
      {"orthogonal", model_orthogonal},
      {"theta_scale", model_theta_scale},
      {"predict_point", model_predict_point},
      {"predict_points", model_predict_points},
      {"predict_points_range", model_predict_points_range},
      {"predict_at", model_predict_at},
      {"predict_far", model_predict_far},
      {"predict_func", model_predict_func},
      {"top_abs", model_top_abs},
      {"fixed_sums", model_fixed_sums},
  };
  return k;
}

// The map lives inside a function so that it is built on first use. register_check may then be
// called while static objects of other source files are being set up, whose order relative to this
// file is not fixed.
std::map<std::string, CustomCheck>& registry() {
  static std::map<std::string, CustomCheck> r;
  return r;
}

// Runs one fact and reports the result in the outcome; a failing fact does not stop the facts
// after it. holds starts out unset and becomes true only once the check has returned without
// throwing.
FactOutcome run_fact(const Json& fact, const std::map<std::string, Kind>& kinds, const CheckContext& ctx) {
  FactOutcome o;
  o.id = fact.value("id", std::string("(no id)"));
  o.kind = fact.value("kind", std::string("(no kind)"));
  o.declared_not_met = fact.value("status", std::string("met")) == "not-met";
  try {
    if (o.kind == "manual") {
      // Checked by a named test or by nothing; the file says which.
      o.holds = true;
    } else if (o.kind == "custom") {
      const std::string name = field(fact, "check").get<std::string>();
      const CustomCheck* check = find_check(name);
      if (!check) throw FactFailed("no custom check '" + name + "' is registered");
      (*check)(fact, ctx);
      o.holds = true;
    } else {
      auto it = kinds.find(o.kind);
      if (it == kinds.end()) throw FactFailed("unknown kind '" + o.kind + "'");
      it->second(fact, ctx);
      o.holds = true;
    }
  } catch (const FactFailed& e) {
    // The message of a FactFailed says what the tables hold and is kept as it stands. Other
    // exceptions, such as a field of the wrong JSON type, mean that the fact was never tested, and
    // their message says so.
    o.message = e.what();
  } catch (const std::exception& e) {
    o.message = std::string("cannot be evaluated: ") + e.what();
  }
  // Nothing was thrown on this path, so the message is still empty and the reader would not learn
  // why the outcome is a failure.
  if (o.ok() == false && o.holds && o.declared_not_met)
    o.message = "holds, but the file declares it not met: update its status";
  return o;
}

}  // namespace

const ProblemState& filled_problem_tables() {
  // func fills the tables on its first call.
  if (problem_state().first) {
    // The design is an ordinary one and the values computed for it are dropped; the call is made
    // for the tables that it leaves in the problem state.
    std::vector<double> x(124, 0.5), g(68);
    double f;
    const std::int32_t n = 124, m = 68;
    func(n, m, x.data(), f, g.data());
  }
  return problem_state();
}

// The exact sum of doubles, rounded to double at the end.
double exact_sum(const std::vector<double>& v) {
  mpfr_t acc, term;
  // The bits of finite doubles lie between 2^-1074 and 2^1023, a span of 2098 bits. With 2400 bits
  // the accumulator holds each partial sum in full and has some 300 bits left for carries, so no
  // addition rounds and the order of the terms does not matter. A term needs 53 bits and fits in
  // 64.
  mpfr_init2(acc, 2400);
  mpfr_init2(term, 64);
  mpfr_set_zero(acc, 1);
  for (double d : v) {
    mpfr_set_d(term, d, MPFR_RNDN);
    mpfr_add(acc, acc, term, MPFR_RNDN);
  }
  // The only rounding of the whole sum. An empty list gives +0.
  const double r = mpfr_get_d(acc, MPFR_RNDN);
  mpfr_clear(acc);
  mpfr_clear(term);
  return r;
}

// Starts from point 1, so the set must have at least one point; the same goes for input_spread.
double input_lowest(const DesignSetData& s, int k) {
  double lo = s.at(1, k);
  for (int i = 2; i <= s.npts; ++i) lo = std::min(lo, s.at(i, k));
  return lo;
}

double input_spread(const DesignSetData& s, int k) {
  double lo = s.at(1, k), hi = lo;
  for (int i = 2; i <= s.npts; ++i) lo = std::min(lo, s.at(i, k)), hi = std::max(hi, s.at(i, k));
  // The difference is rounded to double, so the lowest value plus the spread need not give back
  // the largest value to the last bit.
  return hi - lo;
}

std::vector<std::vector<double>> box_draws(const DesignSetData& s, int count) {
  std::vector<double> lo(s.nin), spread(s.nin);
  for (int k = 1; k <= s.nin; ++k) lo[k - 1] = input_lowest(s, k), spread[k - 1] = input_spread(s, k);
  // A fixed start makes each run draw the same inputs. The state runs on from input to input and
  // from vector to vector, so a larger count only adds vectors after the ones that a smaller count
  // gives.
  std::uint64_t r = 0x9e3779b97f4a7c15ull;
  std::vector<std::vector<double>> xs;
  for (int n = 0; n < count; ++n) {
    std::vector<double> x(s.nin);
    for (int k = 0; k < s.nin; ++k) {
      r = r * 6364136223846793005ull + 1442695040888963407ull;
      // The top 53 bits times 2^-53 give a fraction from 0 up to but not including 1, each exactly
      // a double. For r = 2^63 the shift gives 2^52 and the fraction 0.5, the middle of the
      // input's range. The multiplication above wraps modulo 2^64, as unsigned arithmetic does.
      x[k] = lo[k] + static_cast<double>(r >> 11) * 0x1.0p-53 * spread[k];
    }
    xs.push_back(x);
  }
  return xs;
}

// A model's table by its name: theta, beta or pcoef.
const std::vector<double>& model_table(const ModelData& m, const std::string& name) {
  if (name == "theta") return m.theta;
  if (name == "beta") return m.beta;
  if (name == "pcoef") return m.pcoef;
  throw FactFailed("unknown table '" + name + "'");
}

// Compares under the tolerances that the fact carries: "digits", "tol", "rel" and "ulps". If
// several are given, each must hold; if none is, the match must be exact. how describes the last
// test made, which on failure is the one that failed.
bool within(double actual, const std::string& stated, const Json& fact, std::string& how) {
  double want;
  if (!parse_double(stated, want)) throw FactFailed("not a decimal number: '" + stated + "'");
  if (fact.contains("digits")) {
    const int d = fact.at("digits").get<int>();
    const bool is_cut = fact.value("cut", false);
    // Only the actual value is cut; the stated one is always rounded to d digits. Stated "1.2"
    // with 2 digits therefore matches 1.29 when "cut" is set, and fails without it, where 1.29
    // prints as 1.3. The texts are compared whole, with sign and exponent.
    const std::string a = is_cut ? cut(actual, d) : sig(actual, d);
    const std::string w = sig(want, d);
    how = "to " + std::to_string(d) + " significant digits" + (is_cut ? " (cut)" : "") + ": " + a;
    if (a != w) return false;
  }
  if (fact.contains("tol")) {
    const long double diff = std::fabs(static_cast<long double>(actual) - want);
    how = "within " + text_of(fact.at("tol")) + ": off by " + str(static_cast<double>(diff));
    if (!(diff <= number(fact.at("tol")))) return false;
  }
  if (fact.contains("rel")) {
    const long double diff = std::fabs(static_cast<long double>(actual) - want);
    how = "within a relative " + text_of(fact.at("rel"));
    // Relative to the stated value, not the actual one, so a stated 0 admits only 0. The negated
    // <= here and in the other tests makes a value that is not a number fail.
    if (!(diff <= number(fact.at("rel")) * std::fabs(static_cast<long double>(want)))) return false;
  }
  if (fact.contains("ulps")) {
    const long double diff = std::fabs(static_cast<long double>(actual) - want);
    how = "within " + text_of(fact.at("ulps")) + " ulps";
    // The unit is that of the stated value: for a stated 1, "ulps" 2 allows 2 * 2^-52 on either
    // side.
    if (!(diff <= fact.at("ulps").get<int>() * static_cast<long double>(ulp(want)))) return false;
  }
  if (!fact.contains("digits") && !fact.contains("tol") && !fact.contains("rel") && !fact.contains("ulps")) {
    how = "exactly";
    // Bit for bit, but +0 and -0 are told apart only for a stated zero.
    if (actual != want || std::signbit(actual) != std::signbit(want)) return false;
  }
  return true;
}

// The one place where most checks compare a value. stated is the figure and fact only the source
// of the tolerances, so a caller can pass an empty object for an exact match or an object of its
// own with "digits".
void expect_value(double actual, const Json& stated, const Json& fact, const std::string& what) {
  std::string how;
  const std::string s = stated.is_string() ? stated.get<std::string>() : format_double(number(stated));
  if (!within(actual, s, fact, how)) throw FactFailed(what + " is " + str(actual) + ", not " + s + " (" + how + ")");
}

// The inputs a fact speaks of: "input", else the range "inputs" with both ends included, else
// "input_list", else all of them. "except_inputs" is then taken away from whichever applied:
// "inputs" [2, 5] without 3 leaves 2, 4, 5.
std::vector<int> inputs_of(const Json& fact, int nin) {
  std::vector<int> out;
  if (fact.contains("input")) out.push_back(fact.at("input").get<int>());
  else if (fact.contains("inputs")) {
    const auto& r = fact.at("inputs");
    for (int k = r.at(0).get<int>(); k <= r.at(1).get<int>(); ++k) out.push_back(k);
  } else if (fact.contains("input_list")) {
    for (const auto& k : fact.at("input_list")) out.push_back(k.get<int>());
  } else {
    for (int k = 1; k <= nin; ++k) out.push_back(k);
  }
  if (fact.contains("except_inputs")) {
    std::set<int> ex;
    for (const auto& k : fact.at("except_inputs")) ex.insert(k.get<int>());
    std::erase_if(out, [&](int k) { return ex.count(k) > 0; });
  }
  for (int k : out)
    if (k < 1 || k > nin) throw FactFailed("input " + std::to_string(k) + " is outside 1.." + std::to_string(nin));
  return out;
}

const Json& list_field(const Json& j, const char* key) {
  // Static, so that the returned reference stays valid. It is a null value, over which a loop
  // makes no turn, so a file without the list simply has no such facts.
  static const Json empty;
  return j.contains(key) ? j.at(key) : empty;
}

// Counts from the first nonzero digit and leaves the exponent out; trailing zeros count, since
// they were written down. "0.0120" gives the digits "00120" and the result 3. A zero, however
// written, has 1.
int significant_digits(const std::string& decimal) {
  std::string d;
  for (char c : decimal) {
    if (c == 'e' || c == 'E') break;
    if (c >= '0' && c <= '9') d += c;
  }
  const auto first = d.find_first_not_of('0');
  return first == std::string::npos ? 1 : static_cast<int>(d.size() - first);
}

// The entries a fact speaks of, 1 to n unless "over" gives a first and last one, both included:
// [3, 5] gives 3, 4, 5. The range is checked here because callers index the tables directly.
std::vector<int> over_of(const Json& fact, int n) {
  int a = 1, b = n;
  if (fact.contains("over")) a = fact.at("over").at(0).get<int>(), b = fact.at("over").at(1).get<int>();
  if (a < 1 || b > n) throw FactFailed("range " + std::to_string(a) + ".." + std::to_string(b) + " is outside 1.." + std::to_string(n));
  std::vector<int> out;
  for (int i = a; i <= b; ++i) out.push_back(i);
  return out;
}

// ---------------------------------------------------------------------------
// Context
// ---------------------------------------------------------------------------

CheckContext::CheckContext(std::string root, const DesignSetData* set, const ModelData* model)
    : root_(std::move(root)), set_(set), model_(model) {
  // The context only borrows the set and the model, so both must outlive it. A separate flag marks
  // the points already predicted, because no double could serve as a mark for "not yet computed".
  // The size is widened before the multiplication so that npts times nin is not formed in int.
  if (set_) {
    point_values_.assign(set_->npts, 0.0);
    point_done_.assign(set_->npts, false);
    dxp_.assign(static_cast<std::size_t>(set_->npts) * set_->nin, 0.0);
  }
}

const ModelData& CheckContext::model() const {
  // There is no model when the fact file names none. The exception ends just the fact that asked
  // for it.
  if (!model_) throw FactFailed("a model fact in a set file");
  return *model_;
}

// Drops the first character of the name: "g45" gives 45.
int CheckContext::model_number() const { return std::stoi(model().name.substr(1)); }

const DesignSetData& CheckContext::set_named(const std::string& name) const {
  // The context's own set is returned as it is. Another set is read from its file on first use and
  // then kept, so the returned reference lasts as long as the context. If reading throws, the slot
  // stays empty and the next request tries again.
  if (set_ && name == set_->name) return *set_;
  auto& slot = other_sets_[name];
  if (!slot) slot = std::make_unique<DesignSetData>(read_set_file(root_ + "/data/sets/" + name + ".txt"));
  return *slot;
}

double CheckContext::predict(const double* x) const {
  const ModelTables t = tables_of(model(), set());
  // x must hold one value for each input. The buffer dxp_ belongs to the context and is handed to
  // each call although the method is const, so two predictions of one context must not run at the
  // same time.
  return predict_reference(t, x, dxp_.data());
}

double CheckContext::predict_at_point(int point) const {
  if (point < 1 || point > set().npts) throw FactFailed("no design point " + std::to_string(point));
  // Feeds the point's own inputs to the model the first time it is asked for and keeps the result,
  // since several kinds of facts go through the design points again and again.
  if (!point_done_[point - 1]) {
    std::vector<double> x(set().nin);
    for (int k = 1; k <= set().nin; ++k) x[k - 1] = set().at(point, k);
    point_values_[point - 1] = predict(x.data());
    point_done_[point - 1] = true;
  }
  return point_values_[point - 1];
}

namespace {

// One run of func on a design of 124 equal values: the constraint slots and
// the input vectors it built. Runs are kept, since many facts ask for the
// same few designs.
struct FuncRun {
  std::vector<double> g;
  std::vector<double> xuuuu, xeeee, xssss, xrrrr, xs;
};

const FuncRun& func_run(double design) {
  // Keyed by the exact design value. Entries of a std::map do not move when others are added, so
  // the references given out stay valid. A run is stored only at the very end, so one that throws
  // is not kept.
  static std::map<double, FuncRun> runs;
  auto it = runs.find(design);
  if (it != runs.end()) return it->second;
  FuncRun r;
  std::vector<double> x(124, design);
  r.g.assign(68, 0.0);
  double f;
  const std::int32_t n = 124, m = 68;
  func(n, m, x.data(), f, r.g.data());
  const ProblemState& ps = problem_state();
  // Copied at once, because the next run of func writes its inputs into the same problem state.
  r.xuuuu.assign(ps.xuuuu, ps.xuuuu + 91);
  r.xeeee.assign(ps.xeeee, ps.xeeee + 96);
  r.xssss.assign(ps.xssss, ps.xssss + 84);
  r.xrrrr.assign(ps.xrrrr, ps.xrrrr + 44);
  // xs itself is func's work storage; scale as func does, and make sure the
  // result is func's by comparing the inputs of xrrrr gathered from it.
  r.xs.resize(124);
  for (int i = 0; i < 124; ++i) {
    const long double lo = ps.lower[i], hi = ps.upper[i];
    // Design 0 gives the lower bound and 1 the upper; with bounds 2 and 6 a design of 0.25 gives
    // 3. The right-hand side is formed in extended precision and rounded once, because the
    // comparison below asks for identical bits.
    r.xs[i] = static_cast<double>(lo + static_cast<long double>(x[i]) * (hi - lo));
  }
  for (int k = 0; k < 44; ++k)
    if (r.xs[ps.rrrr2opt[k] - 1] != ps.xrrrr[k]) throw FactFailed("the scaled design differs from func's");
  return runs.emplace(design, std::move(r)).first->second;
}

}  // namespace

// Chooses the input vector by model number: 1 takes xuuuu, 2 to 6 xeeee, 7 to 9 xssss, 56 and
// above xrrrr, and 10 to 55 the whole scaled design xs. The tests run in this order and each
// relies on the ones before it. The result is a copy of the kept run.
std::vector<double> CheckContext::func_input(double design) const {
  const FuncRun& r = func_run(design);
  const int K = model_number();
  if (K == 1) return r.xuuuu;
  if (K <= 6) return r.xeeee;
  if (K <= 9) return r.xssss;
  if (K >= 56) return r.xrrrr;
  return r.xs;
}

// Constraint K sits at index K - 1, so model gK reads the slot that func fills for it.
double CheckContext::func_slot(double design) const { return func_run(design).g[model_number() - 1]; }

// A name can be taken only once; a second registration throws instead of silently replacing or
// dropping a check. The return value lets a call serve as the initialiser of a static variable.
bool register_check(const std::string& name, CustomCheck check) {
  if (!registry().emplace(name, std::move(check)).second)
    throw std::logic_error("custom fact check '" + name + "' registered twice");
  return true;
}

// Null if no check has the name. Otherwise the pointer stays valid, as entries are never removed
// and a map does not move them.
const CustomCheck* find_check(const std::string& name) {
  auto it = registry().find(name);
  return it == registry().end() ? nullptr : &it->second;
}

bool FileReport::ok() const {
  // Needed because a report with missing tables has no outcomes, and all_of over an empty list is
  // true.
  if (!tables_missing.empty()) return false;
  return std::all_of(outcomes.begin(), outcomes.end(), [](const FactOutcome& o) { return o.ok(); });
}

std::string FileReport::failures() const {
  std::string s;
  if (!tables_missing.empty()) s += "tables missing: " + tables_missing + "\n";
  for (const auto& o : outcomes)
    if (!o.ok()) s += o.id + " (" + o.kind + "): " + o.message + "\n";
  return s;
}

// Tests one fact file, its path taken relative to root unless absolute. A file that cannot be
// opened or parsed throws, whereas missing table files give a report that says so. With
// compare_builtin set, facts about values through func also compare the file tables with the ones
// built into the program.
FileReport check_fact_file(const std::string& path, const std::string& root, bool compare_builtin) {
  FileReport report;
  report.path = path;
  const fs::path p = fs::path(path).is_absolute() ? fs::path(path) : fs::path(root) / path;
  std::ifstream in(p);
  if (!in) throw std::runtime_error(p.string() + ": cannot open the fact file");
  Json doc;
  try {
    doc = Json::parse(in);
  } catch (const Json::exception& e) {
    throw std::runtime_error(p.string() + ": not valid JSON: " + e.what());
  }
  // The "model" key alone decides the sort of file. "set" is needed in both, since a model is
  // evaluated over the points of its set.
  const bool is_model = doc.contains("model");
  const std::string set_name = doc.at("set").get<std::string>();
  const std::string set_path = root + "/data/sets/" + set_name + ".txt";
  const std::string model_path = is_model ? root + "/data/models/" + doc.at("model").get<std::string>() + ".txt" : "";
  // No fact can be tested without the tables, so the report names the first missing file and
  // returns without outcomes.
  if (!fs::exists(set_path)) {
    report.tables_missing = set_path;
    return report;
  }
  if (is_model && !fs::exists(model_path)) {
    report.tables_missing = model_path;
    return report;
  }
  // set and model are declared before the context that points to them and so outlive it. Without a
  // model the context gets a null pointer, not the empty ModelData.
  const DesignSetData set = read_set_file(set_path);
  ModelData model;
  if (is_model) {
    model = read_model_file(model_path);
    check_model_against_set(model, set, model_path);
  }
  CheckContext ctx(root, &set, is_model ? &model : nullptr);
  ctx.compare_builtin = compare_builtin;
  const auto& main_kinds = is_model ? model_kinds() : set_kinds();
  // The facts run in file order on one context, so later ones reuse the predictions that earlier
  // ones computed.
  for (const auto& fact : list_field(doc, "facts")) report.outcomes.push_back(run_fact(fact, main_kinds, ctx));
  // "set_facts" let a model file state facts about its set; they use the kinds for sets even
  // there.
  for (const auto& fact : list_field(doc, "set_facts")) report.outcomes.push_back(run_fact(fact, set_kinds(), ctx));
  // Ids must be unique within a file so that a failure names one fact.
  std::set<std::string> ids;
  for (const auto& o : report.outcomes)
    if (!ids.insert(o.id).second) {
      FactOutcome dup;
      dup.id = o.id;
      dup.kind = "file";
      dup.message = "the id is used twice in the file";
      // Adding to the vector while looping over it may invalidate both o and the loop, so the
      // break must follow at once. One repeated id is reported, the first found. Facts without an
      // id all carry "(no id)", so two of them clash as well.
      report.outcomes.push_back(dup);
      break;
    }
  return report;
}

std::vector<std::string> fact_files(const std::string& root) {
  std::vector<std::string> out;
  for (const char* sub : {"data/facts/sets", "data/facts/models"}) {
    const fs::path dir = fs::path(root) / sub;
    // A folder that does not exist yet counts as one without facts; directory_iterator would
    // throw.
    if (!fs::exists(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".json") out.push_back(fs::relative(e.path(), root).string());
  }
  // A directory is read in no fixed order, so sorting makes the list the same on each run.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tavrel::facts
