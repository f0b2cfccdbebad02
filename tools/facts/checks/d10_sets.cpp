// Custom checks of the D10 family of design sets (D10, D19, D20, D21, D22),
// registered as "d10_NAME". A check sees the set of its fact file, D10 and
// the four point maps onto D10. The figures are those of d10_family_stats.h, which the
// recipe of the family shares, so that both compute a figure the same way.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "d10_family_stats.h"
#include "fact_check.h"

namespace {

using nlohmann::json;
using namespace d10family;

// A decimal of a fact, correctly rounded and independent of the locale.
double real(const std::string& text) {
  // Parsing goes through parse_double rather than the standard streams. Text that it rejects ends
  // the check as a failed fact, with the text quoted in the message.
  double v;
  if (!tavrel::parse_double(text, v)) throw tavrel::facts::FactFailed("not a number: '" + text + "'");
  return v;
}
// Decimals in a fact are JSON strings, because the number of digits written is part of the
// statement. A bare JSON number here makes get throw a type error.
double real(const json& text) { return real(text.get<std::string>()); }

// Everything that relates one set to another. family_for fills it step by step, and the checks
// receive it as const. The sets hold values, while the maps hold point numbers only, so several
// checks work on the maps alone.
struct Family {
  std::map<std::string, Milli> sets;             // "D10", "D19", ...
  // Entry j - 1 of a map is the number of the D10 point that point j of the set was taken from.
  // Both numbers count from 1, only the vector index counts from 0.
  std::map<std::string, std::vector<int>> maps;  // point maps onto D10 of D19 ... D22
};

// Result of one check. The default state is a pass, so a check only has to build a message when it
// finds a mismatch. The registered wrapper at the end turns a failure into an exception.
struct Verdict {
  bool ok = true;
  std::string why;  // what was found, when not ok
};

// Whole thousandths of a decimal string with at most three decimals.
int milli_of(const std::string& s) {
  // The sign is taken off first because "-0.05" has a whole part of 0, which cannot carry it. For
  // "-0.25" whole is 0, frac grows to 25 and is padded to 250, and the result is -250. Digits
  // after the third are dropped, not rounded. The text must be plain digits with at most one
  // point.
  bool neg = !s.empty() && s[0] == '-';
  std::size_t i = neg ? 1 : 0;
  long whole = 0, frac = 0;
  int fd = 0;
  for (; i < s.size() && s[i] != '.'; ++i) whole = whole * 10 + (s[i] - '0');
  if (i < s.size()) ++i;
  for (; i < s.size() && fd < 3; ++i, ++fd) frac = frac * 10 + (s[i] - '0');
  while (fd < 3) frac *= 10, ++fd;
  long v = whole * 1000 + frac;
  return static_cast<int>(neg ? -v : v);
}
// Number of decimals a stated figure is given to.
int decimals_of(const std::string& s) {
  // Trailing zeros count: "0.50" has length 4 and its point at index 1, which gives 2, while "0.5"
  // gives 1 and "7" gives 0.
  auto p = s.find('.');
  return p == std::string::npos ? 0 : static_cast<int>(s.size() - p - 1);
}
// The precision of the comparison comes from the way the fact writes the figure, so adding or
// removing a trailing zero in a fact changes what is tested.
bool about(double x, const std::string& stated) { return rounds_to(x, real(stated), decimals_of(stated)); }

// Used for messages only. Comparisons work on the full double, not on these six significant
// digits.
std::string num(double x) {
  char b[64];
  std::snprintf(b, sizeof b, "%.6g", x);
  return b;
}

// A set read from its file, in thousandths; false when a value is not the
// double nearest to a decimal with at most three places.
bool milli_from(const tavrel::DesignSetData& set, Milli& t) {
  // The values are copied into integers so that the checks can compare with == and use remainders.
  // When the function returns false, t is only partly filled and must not be used.
  t.npts = set.npts;
  t.nin = set.nin;
  t.v.resize(set.s.size());
  for (int i = 1; i <= t.npts; ++i)
    for (int k = 1; k <= t.nin; ++k) {
      double x = set.at(i, k);
      // Multiplying may leave a tiny error, which lround removes. Dividing the integer by 1000.0
      // then gives the double nearest to that decimal, so an exact comparison is right: 0.15 gives
      // 150 and passes, 0.1234 gives 123 and is refused because 0.123 differs.
      long m = std::lround(x * 1000.0);
      if (m / 1000.0 != x) return false;
      t.at(i, k) = static_cast<int>(m);
    }
  return true;
}

// Points named by a fact: "points" [..], or "over" [a, b] less "except_points".
std::vector<int> points_of(const nlohmann::json& f, int npts) {
  // An explicit list wins and is returned as it stands, in its own order and without looking at
  // the exceptions. Otherwise the range includes both ends and defaults to the whole set: over [1,
  // 5] except 3 gives 1, 2, 4, 5.
  std::vector<int> pts;
  if (f.contains("points")) return f["points"].get<std::vector<int>>();
  int a = 1, b = npts;
  if (f.contains("over")) a = f["over"][0], b = f["over"][1];
  std::set<int> ex;
  if (f.contains("except_points"))
    for (int p : f["except_points"]) ex.insert(p);
  for (int i = a; i <= b; ++i)
    if (!ex.count(i)) pts.push_back(i);
  return pts;
}
// Inputs of a custom check: an explicit list.
std::vector<int> list_inputs(const nlohmann::json& f, int nin) {
  // Without a list the check covers all inputs from 1 to nin.
  if (f.contains("inputs")) return f["inputs"].get<std::vector<int>>();
  std::vector<int> v;
  for (int k = 1; k <= nin; ++k) v.push_back(k);
  return v;
}

using Check = std::function<Verdict(const json&, const Milli&, const Family&, const std::string&)>;

// The two helpers through which the checks return their result. The text should say what was
// found, since it becomes the message of the failed fact.
Verdict fail(const std::string& why) { return {false, why}; }
Verdict pass() { return {}; }

// Input k lands at index k - 1. Rows are integers, so comparing two of them with == or != is an
// exact comparison of whole points.
std::vector<int> row_of(const Milli& t, int i) {
  std::vector<int> r(t.nin);
  for (int k = 1; k <= t.nin; ++k) r[k - 1] = t.at(i, k);
  return r;
}
// Takes the root of dist2. Loops that only need to rank pairs can compare dist2 directly and leave
// the root out.
double dist(const Milli& t, int a, int b, bool physical) { return std::sqrt(dist2(t, a, b, physical)); }
// Only the exact word "physical" selects physical units. A missing field means relative distances.
bool physical_units(const json& f) { return f.value("units", "relative") == "physical"; }

// Registered as "point_map". It ties the map in the fact to the actual values: point j must equal
// point map[j - 1] of the other set in each input. map_of loads the map from this same kind of
// fact, so the checks that look at maps alone depend on this one for their link to the values.
Verdict points_of_kind(const json& f, const Milli& t, const Family& fam, const std::string&) {
  const Milli& o = fam.sets.at(f["other"]);
  auto map = f["map"].get<std::vector<int>>();
  // The size is tested first because the loop below indexes the map with each point of the set.
  if (static_cast<int>(map.size()) != t.npts) return fail("map size");
  for (int j = 1; j <= t.npts; ++j)
    if (row_of(t, j) != row_of(o, map[j - 1])) return fail("point " + std::to_string(j));
  return pass();
}

// ---- custom checks ----------------------------------------------------------

Verdict offgrid_points(const json& f, const Milli& t, const Family&, const std::string&) {
  // The step is in thousandths like the values, so being on the grid is a remainder of zero. With
  // a step of "0.05" the value 0.125 is 125 % 50 = 25 and counts as off. A negative value off the
  // grid gives a negative remainder, which the != 0 test also catches.
  int step = milli_of(f["step"]);
  auto pts = f["points"].get<std::vector<int>>();
  auto counts = f["counts"].get<std::vector<int>>();
  long total = 0;
  for (int i = 1; i <= t.npts; ++i) {
    int n = 0;
    for (int k = 1; k <= t.nin; ++k) n += t.at(i, k) % step != 0;
    total += n;
    // The lists of points and counts run in parallel. A point that is not listed must have no
    // value off the grid, so the fact has to name each exception.
    auto it = std::find(pts.begin(), pts.end(), i);
    int want = it == pts.end() ? 0 : counts[it - pts.begin()];
    if (n != want) return fail("point " + std::to_string(i) + ": " + std::to_string(n) + " off the grid");
  }
  return total == f["total"] ? pass() : fail("total " + std::to_string(total));
}
Verdict offgrid_distinct(const json& f, const Milli& t, const Family&, const std::string&) {
  int step = milli_of(f["step"]);
  // The ordered set gives the smallest and largest value directly through begin and rbegin. The
  // same value occurring in several points or inputs counts once.
  std::set<int> off;
  for (int v : t.v)
    if (v % step) off.insert(v);
  if (static_cast<int>(off.size()) != f["count"]) return fail(std::to_string(off.size()) + " distinct");
  if (*off.begin() != milli_of(f["min"]) || *off.rbegin() != milli_of(f["max"])) return fail("from " + std::to_string(*off.begin()) + " to " + std::to_string(*off.rbegin()));
  if (f.contains("two_decimals")) {
    // In thousandths, a value divisible by ten needs no third decimal: 120 is 0.12, while 125 is
    // 0.125. The remaining values must account for the three_decimals figure.
    int two = 0;
    for (int v : off) two += v % 10 == 0;
    if (two != f["two_decimals"] || static_cast<int>(off.size()) - two != f["three_decimals"]) return fail(std::to_string(two) + " of two decimals");
  }
  return pass();
}
Verdict distinct_per_input(const json& f, const Milli& t, const Family&, const std::string&) {
  // Both limits are inclusive, and they apply to each input by itself rather than to a total.
  for (int k : list_inputs(f, t.nin)) {
    int n = distinct_input(t, k);
    if (n < f["min"] || n > f["max"]) return fail("input " + std::to_string(k) + ": " + std::to_string(n));
  }
  return pass();
}
Verdict bound_counts(const json& f, const Milli& t, const Family&, const std::string&) {
  // Totals over the whole set: one value at its lower bound adds one to L, one at its upper bound
  // adds one to U.
  long L = 0, U = 0;
  for (int i = 1; i <= t.npts; ++i) L += count_at_lower(t, i), U += count_at_upper(t, i);
  if (L != f["lower"] || U != f["upper"]) return fail("lower " + std::to_string(L) + " upper " + std::to_string(U));
  if (f.contains("value")) {
    // Occurrences are pooled over all points and inputs. Looking up a value that does not occur
    // creates an entry of zero, so a wrong value is reported as found 0 times.
    std::map<int, int> c;
    for (int v : t.v) ++c[v];
    int v = milli_of(f["value"]);
    if (c[v] != f["value_count"]) return fail(std::to_string(c[v]) + " times");
    // The value must be strictly the most frequent one; a tie with another value fails.
    if (f.value("most_frequent", false))
      for (auto [w, n] : c)
        if (w != v && n >= c[v]) return fail(std::to_string(w) + " as frequent");
  }
  return pass();
}
// A selector other than "lower" or "upper" means both bounds together.
int bound_count(const Milli& t, int i, const std::string& which) {
  if (which == "lower") return count_at_lower(t, i);
  if (which == "upper") return count_at_upper(t, i);
  return count_at_lower(t, i) + count_at_upper(t, i);
}
// One check for many statements about how many inputs of a point lie at a bound. Each optional
// field of the fact switches on its own test, and they share the counts c, which follow the order
// of pts.
Verdict point_bounds(const json& f, const Milli& t, const Family&, const std::string&) {
  std::string which = f["which"];
  auto pts = points_of(f, t.npts);
  std::vector<int> c;
  long tot = 0;
  for (int i : pts) c.push_back(bound_count(t, i, which)), tot += c.back();
  int mn = *std::min_element(c.begin(), c.end()), mx = *std::max_element(c.begin(), c.end());
  if (f.contains("min") && mn < f["min"]) return fail("least " + std::to_string(mn));
  if (f.contains("max") && mx > f["max"]) return fail("most " + std::to_string(mx));
  if (f.contains("argmax")) {
    // This field is read together with "max": the stated point must have exactly that many, and
    // each other selected point strictly fewer, so the maximum is attained once.
    int at = f["argmax"];
    if (bound_count(t, at, which) != f["max"]) return fail("not at the stated point");
    for (int i : pts)
      if (i != at && bound_count(t, i, which) >= f["max"].get<int>()) return fail("also at " + std::to_string(i));
  }
  // JSON object keys are strings, so the point number has to be converted before use. The points
  // named here need not be among the selected ones.
  if (f.contains("exact"))
    for (auto& [p, n] : f["exact"].items())
      if (bound_count(t, std::stoi(p), which) != n) return fail("point " + p + ": " + std::to_string(bound_count(t, std::stoi(p), which)));
  if (f.contains("mean") && !about(double(tot) / pts.size(), f["mean"])) return fail("mean " + num(double(tot) / pts.size()));
  if (f.contains("total") && tot != f["total"]) return fail("total " + std::to_string(tot));
  if (f.contains("bands"))
    for (auto& b : f["bands"]) {
      // A band averages over its full range, both ends included, and ignores except_points. For
      // over [1, 4] the sum is divided by 4 - 1 + 1 = 4.
      long s = 0;
      int a = b["over"][0], e = b["over"][1];
      for (int i = a; i <= e; ++i) s += bound_count(t, i, which);
      if (!about(double(s) / (e - a + 1), b["mean"])) return fail("band mean " + num(double(s) / (e - a + 1)));
    }
  // Compares the two bounds over the selected points whatever "which" says. Equal totals fail,
  // because mostly at the lower bound needs a strict majority over the upper one.
  if (f.contains("mostly")) {
    long l = 0, u = 0;
    for (int i : pts) l += count_at_lower(t, i), u += count_at_upper(t, i);
    if (l <= u) return fail("not mostly at the lower bound");
  }
  return pass();
}
Verdict differing_inputs_check(const json& f, const Milli& t, const Family&, const std::string&) {
  int a = f["pair"][0], b = f["pair"][1];
  // Inputs are collected in ascending order and compared as a list, so the fact must also list
  // them in ascending order.
  std::vector<int> diff;
  for (int k = 1; k <= t.nin; ++k)
    if (t.at(a, k) != t.at(b, k)) diff.push_back(k);
  return diff == f["inputs"].get<std::vector<int>>() ? pass() : fail(std::to_string(diff.size()) + " inputs differ");
}
Verdict no_equal_columns(const json&, const Milli& t, const Family&, const std::string&) {
  // Each input becomes a column over all points. The insert reports false when the same column is
  // already present, and the message then names the later of the two inputs.
  std::set<std::vector<int>> cols;
  for (int k = 1; k <= t.nin; ++k) {
    std::vector<int> c(t.npts);
    for (int i = 1; i <= t.npts; ++i) c[i - 1] = t.at(i, k);
    if (!cols.insert(c).second) return fail("input " + std::to_string(k) + " repeats");
  }
  return pass();
}
Verdict level_counts(const json& f, const Milli& t, const Family&, const std::string&) {
  auto pts = points_of(f, t.npts);
  // With neither limit given, a level only has to occur at least once; 1 << 30 stands for no upper
  // limit.
  int mn = f.value("min", 1), mx = f.value("max", 1 << 30);
  auto check = [&](int k, int lo_need, int hi_allow) -> Verdict {
    // Levels start at the lower bound of the input and go up in steps of 50 thousandths, upper
    // bound included. Bounds of 0 and 200 give the five levels 0, 50, 100, 150 and 200.
    for (int v = lower_milli(k); v <= upper_milli(k); v += 50) {
      int c = 0;
      for (int i : pts) c += t.at(i, k) == v;
      if (c < lo_need || c > hi_allow) return fail("input " + std::to_string(k) + " level " + std::to_string(v) + ": " + std::to_string(c));
    }
    return pass();
  };
  for (int k : list_inputs(f, t.nin))
    if (auto v = check(k, mn, mx); !v.ok) return v;
  // A second pass over all inputs with the looser demand of one occurrence per level. This lets a
  // fact give tight limits for a few listed inputs and plain coverage for the others, on the same
  // points.
  if (f.value("all_inputs_cover", false))
    for (int k = 1; k <= t.nin; ++k)
      if (auto v = check(k, 1, 1 << 30); !v.ok) return v;
  return pass();
}
Verdict mean_position_check(const json& f, const Milli& t, const Family&, const std::string&) {
  // Here the precision comes from the "digits" field, two by default, and not from the digits
  // written in each figure as in about.
  int dg = f.value("digits", 2);
  auto r = [&](double x, const std::string& s) { return rounds_to(x, real(s), dg); };
  // A fact with "at" is about single points only. The function returns here, so other figures in
  // such a fact are not looked at.
  if (f.contains("at")) {
    for (auto& [p, v] : f["at"].items())
      if (!r(mean_position(t, std::stoi(p)), v)) return fail("point " + p + ": " + num(mean_position(t, std::stoi(p))));
    return pass();
  }
  // Applied first to the fact itself and then to its "others" object, so both can use the same
  // fields for different groups of points.
  auto one = [&](const json& g, const std::vector<int>& pts) -> Verdict {
    std::vector<double> m;
    for (int i : pts) m.push_back(mean_position(t, i));
    // Positions in m match positions in pts, which turns an iterator offset back into a point
    // number. On a tie both calls return the first one, so argmin and argmax then mean the
    // earliest point in the list.
    auto mn = std::min_element(m.begin(), m.end()), mx = std::max_element(m.begin(), m.end());
    if (g.contains("min") && !r(*mn, g["min"])) return fail("least " + num(*mn));
    if (g.contains("max") && !r(*mx, g["max"])) return fail("most " + num(*mx));
    if (g.contains("argmin") && pts[mn - m.begin()] != g["argmin"]) return fail("least at " + std::to_string(pts[mn - m.begin()]));
    if (g.contains("argmax") && pts[mx - m.begin()] != g["argmax"]) return fail("most at " + std::to_string(pts[mx - m.begin()]));
    if (g.contains("median") && !r(median(m), g["median"])) return fail("median " + num(median(m)));
    // A strict lower limit, not a rounded figure: a mean equal to the stated number fails.
    if (g.contains("min_above") && *mn <= real(g["min_above"])) return fail("least " + num(*mn));
    return pass();
  };
  if (auto v = one(f, points_of(f, t.npts)); !v.ok) return v;
  if (f.contains("others")) return one(f["others"], f["others"]["points"].get<std::vector<int>>());
  return pass();
}
Verdict nn_distance(const json& f, const Milli& t, const Family&, const std::string&) {
  double m = median(nn_distances(t, points_of(f, t.npts), physical_units(f)));
  return about(m, f["median"]) ? pass() : fail("median " + num(m));
}
Verdict value_count(const json& f, const Milli& t, const Family&, const std::string&) {
  int k = f["input"], v = milli_of(f["value"]), c = 0;
  // Matching points are gathered in ascending order over a range that includes both ends, so the
  // list in the fact must be ascending too.
  std::vector<int> at;
  for (int i = f["over"][0]; i <= f["over"][1]; ++i)
    if (t.at(i, k) == v) ++c, at.push_back(i);
  if (c != f["count"]) return fail(std::to_string(c) + " points");
  if (f.contains("at") && at != f["at"].get<std::vector<int>>()) return fail("at other points");
  return pass();
}
// Tests that a group of points is close together and apart from the rest. The first loop gathers
// the distances, and each optional field then tests one statement. Points outside the group are
// called grid points in the messages.
Verdict cluster(const json& f, const Milli& t, const Family&, const std::string&) {
  bool ph = physical_units(f);
  auto pts = f["points"].get<std::vector<int>>();
  std::set<int> in(pts.begin(), pts.end());
  double mx = 0, sum = 0, out = 1e9;
  int np = 0;
  for (std::size_t a = 0; a < pts.size(); ++a) {
    // The nearest member and the nearest outsider are tracked separately for each member; 1e9
    // means that none was found yet.
    double best_in = 1e9, best_out = 1e9;
    for (int b = 1; b <= t.npts; ++b) {
      if (b == pts[a]) continue;
      double e = dist(t, pts[a], b, ph);
      if (in.count(b)) best_in = std::min(best_in, e);
      else best_out = std::min(best_out, e);
    }
    out = std::min(out, best_out);
    // A member must be strictly nearer to another member than to any outside point, so equal
    // distances fail.
    if (f.value("nn_inside", false) && best_out <= best_in) return fail("nearest neighbour of " + std::to_string(pts[a]) + " outside");
    // Starting at a + 1 visits each pair of members once. Four members give np = 6, the divisor of
    // the mean below.
    for (std::size_t b = a + 1; b < pts.size(); ++b) {
      double e = dist(t, pts[a], pts[b], ph);
      mx = std::max(mx, e), sum += e, ++np;
    }
  }
  // max_pair and min_outside are limits and are compared directly, whereas mean_pair is a rounded
  // figure and goes through about.
  if (f.contains("max_pair") && mx > real(f["max_pair"])) return fail("pair " + num(mx) + " apart");
  if (f.contains("min_outside") && out < real(f["min_outside"])) return fail("outside point " + num(out) + " near");
  if (f.contains("mean_pair") && !about(sum / np, f["mean_pair"])) return fail("mean " + num(sum / np));
  if (f.contains("closest_pair")) {
    int a = f["closest_pair"][0], b = f["closest_pair"][1];
    double e = dist(t, a, b, ph);
    if (!about(e, f["closest"])) return fail("closest pair " + num(e));
    // The stated pair is compared with the pairs of the whole set, not only those of the group.
    // Squared distances are used so that no root is needed per pair, and the min and max make the
    // order of the stated pair irrelevant.
    for (int x = 1; x <= t.npts; ++x)
      for (int y = x + 1; y <= t.npts; ++y)
        if (!(x == std::min(a, b) && y == std::max(a, b)) && dist2(t, x, y, ph) <= e * e) return fail("closer pair " + std::to_string(x) + "/" + std::to_string(y));
  }
  if (f.contains("smallest")) {
    struct P {
      double e;
      int a, b;
    };
    // Pairs are stored with the lower point number first, which the comparison with a stated pair
    // below depends on.
    std::vector<P> all;
    for (int x = 1; x <= t.npts; ++x)
      for (int y = x + 1; y <= t.npts; ++y) all.push_back({dist(t, x, y, ph), x, y});
    int n = f["smallest"];
    // Only the smallest distances need sorting, not the full list. One more than n is put in
    // order, so the set must have more than n pairs.
    std::partial_sort(all.begin(), all.begin() + n + 1, all.end(), [](const P& p, const P& q) { return p.e < q.e; });
    for (int j = 0; j < n; ++j)
      if (!in.count(all[j].a) || !in.count(all[j].b)) return fail("small distance outside the cluster");
    // Puts the stated pair in ascending order to match the stored form, then compares the distance
    // at the precision the fact gives.
    auto is = [&](const P& p, const json& g) {
      int a = g["pair"][0], b = g["pair"][1];
      return std::min(a, b) == p.a && std::max(a, b) == p.b && about(p.e, g["value"]);
    };
    if (!is(all[0], f["smallest_from"])) return fail("smallest " + num(all[0].e));
    if (!is(all[n - 1], f["smallest_to"])) return fail("last of the smallest " + num(all[n - 1].e));
    // Closest pair with both points outside the group. The field e holds a squared distance during
    // the search and becomes a distance by the root taken after the loop, before it is compared or
    // printed.
    P g{1e9, 0, 0};
    for (int x = 1; x <= t.npts; ++x)
      for (int y = x + 1; y <= t.npts; ++y)
        if (!in.count(x) && !in.count(y)) {
          double e = dist2(t, x, y, ph);
          if (e < g.e) g = {e, x, y};
        }
    g.e = std::sqrt(g.e);
    if (!is(g, f["grid_closest"])) return fail("closest grid pair " + std::to_string(g.a) + "/" + std::to_string(g.b) + " " + num(g.e));
  }
  return pass();
}
Verdict cluster_span(const json& f, const Milli& t, const Family&, const std::string&) {
  auto pts = f["points"].get<std::vector<int>>();
  double lim = real(f["max_rel"]);
  for (int k = 1; k <= t.nin; ++k) {
    // The starting values lie beyond any set value, so the first point replaces both.
    int a = 1 << 30, b = -(1 << 30);
    for (int p : pts) a = std::min(a, t.at(p, k)), b = std::max(b, t.at(p, k));
    // Both numbers are in thousandths, so the unit cancels and the result is a share of the width
    // of the input: a spread of 100 in a width of 1000 is 0.1. The cast keeps the division from
    // being an integer one.
    if (double(b - a) / width_milli(k) > lim) return fail("input " + std::to_string(k) + " spans " + num(double(b - a) / width_milli(k)));
  }
  // These spans are exact: smallest and largest value must equal the stated ones to the
  // thousandth, in contrast to the limit above.
  for (auto& s : f["spans"]) {
    int k = s["input"], a = 1 << 30, b = -(1 << 30);
    for (int p : pts) a = std::min(a, t.at(p, k)), b = std::max(b, t.at(p, k));
    if (a != milli_of(s["min"]) || b != milli_of(s["max"])) return fail("input " + std::to_string(k) + " spans " + std::to_string(a) + ".." + std::to_string(b));
  }
  return pass();
}
Verdict max_input_diff(const json& f, const Milli& t, const Family&, const std::string&) {
  auto pts = f["points"].get<std::vector<int>>();
  // The limit is in the input's own units, not relative to its width. It applies to each pair of
  // listed points in each input.
  int lim = milli_of(f["max"]);
  for (int a : pts)
    for (int b : pts)
      for (int k = 1; k <= t.nin; ++k)
        if (std::abs(t.at(a, k) - t.at(b, k)) > lim) return fail(std::to_string(a) + "/" + std::to_string(b) + " input " + std::to_string(k));
  if (f.contains("outside_min")) {
    int m = milli_of(f["outside_min"]);
    for (int a : pts)
      for (int i = 1; i <= t.npts; ++i) {
        if (contains_pt(pts, i)) continue;
        // Being apart takes only one input. The largest difference decides, so differences of 50,
        // 0 and 200 give 200, and a point fails only when it is closer than m in each input.
        int best = 0;
        for (int k = 1; k <= t.nin; ++k) best = std::max(best, std::abs(t.at(a, k) - t.at(i, k)));
        if (best < m) return fail(std::to_string(a) + " near " + std::to_string(i));
      }
  }
  return pass();
}
Verdict pair_distance(const json& f, const Milli& t, const Family&, const std::string&) {
  std::vector<double> all;
  double sum = 0;
  // Each pair is taken once, so n points give n(n - 1) / 2 distances: five points give ten.
  for (int a = 1; a <= t.npts; ++a)
    for (int b = a + 1; b <= t.npts; ++b) all.push_back(dist(t, a, b, physical_units(f))), sum += all.back();
  if (f.contains("mean") && !about(sum / all.size(), f["mean"])) return fail("mean " + num(sum / all.size()));
  if (f.contains("max") && !about(*std::max_element(all.begin(), all.end()), f["max"])) return fail("largest " + num(*std::max_element(all.begin(), all.end())));
  if (f.contains("median") && !about(median(all), f["median"])) return fail("median " + num(median(all)));
  return pass();
}
Verdict tied_inputs(const json& f, const Milli& t, const Family&, const std::string&) {
  auto pts = f["points"].get<std::vector<int>>();
  // Within one point, the inputs of a group must share one value, namely that of the first input
  // in the group. The value may differ from point to point.
  for (int p : pts)
    for (auto& g : f["groups"])
      for (int k : g)
        if (t.at(p, k) != t.at(p, g[0].get<int>())) return fail("point " + std::to_string(p) + " input " + std::to_string(k));
  // Compares each input across the points with the first point. It makes sure that the points
  // really vary, so that the ties are not just the result of repeated values.
  if (f.value("no_input_constant", false))
    for (int k = 1; k <= t.nin; ++k) {
      bool same = true;
      for (int p : pts) same &= t.at(p, k) == t.at(pts[0], k);
      if (same) return fail("input " + std::to_string(k) + " the same in all");
    }
  if (f.contains("grid_equal")) {
    // Counts how often the two inputs agree in the points outside the list, as a contrast to the
    // tied ones.
    int a = f["grid_equal"]["inputs"][0], b = f["grid_equal"]["inputs"][1], c = 0;
    for (int i = 1; i <= t.npts; ++i)
      if (!contains_pt(pts, i)) c += t.at(i, a) == t.at(i, b);
    if (c != f["grid_equal"]["count"]) return fail("equal in " + std::to_string(c) + " grid points");
  }
  return pass();
}
// Number of the given inputs in which point i has the value of point ref. A result equal to the
// size of ins means that the point holds the whole pattern.
int holds(const Milli& t, int i, int ref, const std::vector<int>& ins) {
  int c = 0;
  for (int k : ins) c += t.at(i, k) == t.at(ref, k);
  return c;
}
Verdict family(const json& f, const Milli& t, const Family&, const std::string&) {
  auto pts = f["points"].get<std::vector<int>>();
  // A separate form of the fact: the number of inputs on which the points agree must equal the
  // stated figure exactly, and nothing else is tested.
  if (f.contains("min_common_inputs")) {
    int c = 0;
    for (int k = 1; k <= t.nin; ++k) {
      bool same = true;
      for (int p : pts) same &= t.at(p, k) == t.at(pts[0], k);
      c += same;
    }
    return c == f["min_common_inputs"] ? pass() : fail(std::to_string(c) + " common inputs");
  }
  auto ins = list_inputs(f, t.nin);
  // The pattern is the set of values of one reference point in the chosen inputs. By default this
  // is the first point of the list, and the other members must match it completely.
  int ref = f.value("values_of", pts[0]);
  for (int p : pts)
    if (holds(t, p, ref, ins) != static_cast<int>(ins.size())) return fail("point " + std::to_string(p) + " differs");
  std::map<int, int> partial;
  if (f.contains("partial"))
    for (auto& [p, n] : f["partial"].items()) partial[std::stoi(p)] = n;
  for (int i = 1; i <= t.npts; ++i) {
    if (contains_pt(pts, i)) continue;
    int h = holds(t, i, ref, ins);
    // A point with a stated partial count is held to exactly that number and is exempt from the
    // two general rules. For the remaining points, exclusive forbids the full pattern and
    // others_max limits how much of it they may share.
    if (partial.count(i)) {
      if (h != partial[i]) return fail("point " + std::to_string(i) + " holds " + std::to_string(h));
    } else if (f.value("exclusive", false) && h == static_cast<int>(ins.size())) {
      return fail("point " + std::to_string(i) + " holds all");
    } else if (f.contains("others_max") && h > f["others_max"]) {
      return fail("point " + std::to_string(i) + " holds " + std::to_string(h));
    }
  }
  if (f.contains("other_inputs_differ")) {
    std::vector<int> rest;
    for (int k = 1; k <= t.nin; ++k)
      if (!contains_pt(ins, k)) rest.push_back(k);
    // Looks at the inputs outside the pattern. With 30 such inputs and 12 shared by two members,
    // the pair differs in 18. Both stated ends must be reached by some pair, so a wider range in
    // the fact fails.
    int lo = 1 << 30, hi = 0;
    for (int a : pts)
      for (int b : pts)
        if (a < b) {
          int c = static_cast<int>(rest.size()) - holds(t, a, b, rest);
          lo = std::min(lo, c), hi = std::max(hi, c);
        }
    if (lo != f["other_inputs_differ"][0] || hi != f["other_inputs_differ"][1]) return fail("members differ in " + std::to_string(lo) + ".." + std::to_string(hi));
  }
  return pass();
}
// Works on the point maps and uses the checked set only for its number of points. Those points are
// numbered as the maps number theirs, so the fact belongs with D10. The lists left_out and
// stretches run parallel to sets.
Verdict subsets_of(const json& f, const Milli& t, const Family& fam, const std::string&) {
  auto names = f["sets"].get<std::vector<std::string>>();
  std::vector<std::set<int>> s;
  for (std::size_t j = 0; j < names.size(); ++j) {
    const auto& m = fam.maps.at(names[j]);
    s.emplace_back(m.begin(), m.end());
    // A map that names a point twice gives a set smaller than the map. This is tested before the
    // size of the map is used to count what is left out.
    if (s.back().size() != m.size()) return fail(names[j] + " repeats a point");
    if (t.npts - static_cast<int>(m.size()) != f["left_out"][j]) return fail(names[j] + " leaves out " + std::to_string(t.npts - m.size()));
    if (stretches(m) != f["stretches"][j]) return fail(names[j] + " has " + std::to_string(stretches(m)) + " stretches");
  }
  int all = 0;
  for (int p = 1; p <= t.npts; ++p) {
    // c is the number of sets that hold point p: zero breaks the cover, and the full number of
    // sets adds to the count of common points.
    int c = 0;
    for (auto& x : s) c += x.count(p);
    if (c == 0 && f.value("cover", false)) return fail("point " + std::to_string(p) + " in no set");
    all += c == static_cast<int>(s.size());
  }
  if (all != f["in_all"]) return fail(std::to_string(all) + " in all");
  // Pairs are tried in both directions, since inclusion is not symmetric. The elements of std::set
  // are sorted, as std::includes requires. Two equal sets also fail.
  for (auto& a : s)
    for (auto& b : s)
      if (&a != &b && std::includes(b.begin(), b.end(), a.begin(), a.end())) return fail("a set nests in another");
  return pass();
}
Verdict points_at(const json& f, const Milli& t, const Family& fam, const std::string&) {
  const Milli& o = fam.sets.at(f["other"]);
  // The key is a point of the checked set, the value the point of the other set that it must equal
  // in each input.
  for (auto& [j, p] : f["at"].items())
    if (row_of(t, std::stoi(j)) != row_of(o, p.get<int>())) return fail("point " + j);
  return pass();
}
Verdict offgrid_per_input(const json& f, const Milli& t, const Family&, const std::string&) {
  int step = milli_of(f["step"]);
  for (int k = 1; k <= t.nin; ++k) {
    // at keeps the last point found. It is the only one when the count is held to one, which is
    // what an only_point statement needs from the limits beside it.
    int c = 0, at = 0;
    for (int i = 1; i <= t.npts; ++i)
      if (t.at(i, k) % step) ++c, at = i;
    if (c < f.value("min", 0) || c > f.value("max", 1 << 30)) return fail("input " + std::to_string(k) + ": " + std::to_string(c));
    std::string ks = std::to_string(k);
    if (f.contains("exact") && f["exact"].contains(ks) && c != f["exact"][ks]) return fail("input " + ks + ": " + std::to_string(c));
    if (f.contains("only_point") && f["only_point"].contains(ks) && at != f["only_point"][ks]) return fail("input " + ks + " at " + std::to_string(at));
  }
  return pass();
}
Verdict missing_levels(const json& f, const Milli& t, const Family&, const std::string&) {
  std::set<int> ex;
  if (f.contains("except_points"))
    for (int p : f["except_points"]) ex.insert(p);
  for (int k = 1; k <= t.nin; ++k) {
    // Values present in this input, leaving out the excepted points, so a level that occurs only
    // in those points counts as missing.
    std::set<int> have;
    for (int i = 1; i <= t.npts; ++i)
      if (!ex.count(i)) have.insert(t.at(i, k));
    std::string ks = std::to_string(k);
    // At most one missing level can be stated per input; -1 means that none is.
    int miss = f["missing"].contains(ks) ? milli_of(f["missing"][ks]) : -1;
    // The test works both ways: it fails when a level is absent without being stated as missing,
    // and also when the stated one is present after all.
    for (int v = lower_milli(k); v <= upper_milli(k); v += 50)
      if (have.count(v) == (v == miss)) return fail("input " + ks + " level " + std::to_string(v));
  }
  return pass();
}
Verdict distinct_count_inputs(const json& f, const Milli& t, const Family&, const std::string&) {
  int c = 0;
  for (int k = 1; k <= t.nin; ++k) {
    int n = distinct_input(t, k);
    // Adds one when the number of distinct values lies within the limits, both ends included. The
    // fact states how many inputs do so, not which.
    c += n >= f["min"] && n <= f["max"];
  }
  return c == f["count"] ? pass() : fail(std::to_string(c) + " inputs");
}
Verdict differ_counts(const json& f, const Milli& t, const Family&, const std::string&) {
  std::set<std::pair<int, int>> named;
  for (auto& p : f["pairs"]) {
    int a = p["pair"][0], b = p["pair"][1];
    // Stored with the lower number first, to match the loop below, which visits pairs with a < b.
    // Otherwise a pair stated as 9, 4 would be judged by the general limit as well.
    named.insert({std::min(a, b), std::max(a, b)});
    if (differing_inputs(t, a, b) != p["count"]) return fail(std::to_string(a) + "/" + std::to_string(b) + " differ in " + std::to_string(differing_inputs(t, a, b)));
  }
  // For each point, the fewest inputs in which it differs from any other point. Index 0 is unused
  // because points count from 1, and each pair updates both of its points.
  std::vector<int> least(t.npts + 1, 1 << 30);
  for (int a = 1; a <= t.npts; ++a)
    for (int b = a + 1; b <= t.npts; ++b) {
      int c = differing_inputs(t, a, b);
      least[a] = std::min(least[a], c), least[b] = std::min(least[b], c);
      if (!named.count({a, b}) && c < f["others_min"]) return fail(std::to_string(a) + "/" + std::to_string(b) + " differ in " + std::to_string(c));
    }
  if (f.contains("far")) {
    int n = 0;
    // A point counts as far when even its closest counterpart differs from it in at least the
    // stated number of inputs.
    for (int i = 1; i <= t.npts; ++i) n += least[i] >= f["far"]["min"];
    if (n != f["far"]["count"]) return fail(std::to_string(n) + " points far from all others");
  }
  if (f.contains("first"))
    for (int a = f["first"]["over"][0]; a <= f["first"]["over"][1]; ++a)
      for (int b = a + 1; b <= f["first"]["over"][1]; ++b)
        if (differing_inputs(t, a, b) < f["first"]["min"]) return fail(std::to_string(a) + "/" + std::to_string(b));
  return pass();
}
Verdict map_stretches(const json& f, const Milli&, const Family& fam, const std::string& name) {
  // Uses the map of the checked set itself. D10 has no map, so this check is meant for the four
  // sets taken from it.
  int s = stretches(fam.maps.at(name));
  return s == f["count"] ? pass() : fail(std::to_string(s) + " stretches");
}
Verdict left_out(const json& f, const Milli&, const Family& fam, const std::string& name) {
  const auto& m = fam.maps.at(name);
  std::set<int> u(m.begin(), m.end());
  if (u.size() != m.size()) return fail("a D10 point twice");
  // 544 is the number of points of D10 written as a literal, so it must follow any change of that
  // set. A map of 500 distinct points would leave out 44.
  int n = 544 - static_cast<int>(u.size());
  return n == f["count"] ? pass() : fail(std::to_string(n) + " left out");
}
Verdict point_bounds_table(const json& f, const Milli& t, const Family&, const std::string&) {
  auto pts = points_of(f, t.npts);
  for (std::string which : {"lower", "upper"}) {
    std::vector<int> c;
    for (int i : pts) c.push_back(bound_count(t, i, which));
    std::vector<double> cd(c.begin(), c.end());
    int mn = *std::min_element(c.begin(), c.end()), mx = *std::max_element(c.begin(), c.end());
    // Three whole numbers: least, median and most. The counts were copied to doubles for median,
    // and its result has to equal the stated whole number without rounding.
    auto w = f[which].get<std::vector<int>>();
    if (mn != w[0] || median(cd) != w[1] || mx != w[2]) return fail(which + " " + std::to_string(mn) + "/" + num(median(cd)) + "/" + std::to_string(mx));
    if (which == "lower" && f.contains("lower_argmax")) {
      // The stated point must reach the maximum, and no other selected point may exceed the stated
      // second place.
      int at = f["lower_argmax"];
      for (int i : pts)
        if (i != at && count_at_lower(t, i) > f["lower_second_max"]) return fail("point " + std::to_string(i) + " has " + std::to_string(count_at_lower(t, i)));
      if (count_at_lower(t, at) != mx) return fail("most not at the stated point");
    }
  }
  return pass();
}
Verdict share_counts(const json& f, const Milli& t, const Family&, const std::string&) {
  auto pts = f["points"].get<std::vector<int>>();
  int a0 = f["pair"][0], b0 = f["pair"][1];
  for (int a : pts)
    for (int b : pts) {
      if (a >= b) continue;
      int c = 0;
      for (int k = 1; k <= t.nin; ++k) c += t.at(a, k) == t.at(b, k);
      // The named pair must share exactly the stated number of inputs, while the other pairs only
      // have an upper limit. The order of the named pair does not matter.
      bool named = std::min(a0, b0) == a && std::max(a0, b0) == b;
      if (named ? c != f["count"] : c > f["others_max"]) return fail(std::to_string(a) + "/" + std::to_string(b) + " share " + std::to_string(c));
    }
  return pass();
}
Verdict values_at(const json& f, const Milli& t, const Family&, const std::string&) {
  for (auto& v : f["values"])
    if (t.at(v["point"], v["input"]) != milli_of(v["value"])) return fail("point " + std::to_string(v["point"].get<int>()));
  return pass();
}
Verdict values_over(const json& f, const Milli& t, const Family&, const std::string&) {
  // The same values are demanded of each point in the range, both ends included. The keys are
  // input numbers.
  for (int i = f["over"][0]; i <= f["over"][1]; ++i)
    for (auto& [k, v] : f["values"].items())
      if (t.at(i, std::stoi(k)) != milli_of(v)) return fail("point " + std::to_string(i) + " input " + k);
  return pass();
}
Verdict odd_multiples(const json& f, const Milli& t, const Family&, const std::string&) {
  int p = f["point"];
  std::set<int> ex;
  if (f.contains("except_points"))
    for (int q : f["except_points"]) ex.insert(q);
  for (int k = 1; k <= t.nin; ++k) {
    std::string ks = std::to_string(k);
    // On a grid of 50 thousandths, a remainder by 100 marks the odd multiples: 150 leaves 50 and
    // is odd, 200 leaves 0 and is even.
    bool odd = t.at(p, k) % 100 != 0;
    // A listed input must have exactly its stated value; an unlisted one must be a multiple of
    // 0.1.
    if (f["odd"].contains(ks) ? t.at(p, k) != milli_of(f["odd"][ks]) : odd) return fail("point input " + ks);
  }
  for (int i = 1; i <= t.npts; ++i) {
    if (i == p || ex.count(i)) continue;
    // The other points, apart from the exceptions, need at least the stated number of such values,
    // which sets the point above apart from them.
    int c = 0;
    for (int k = 1; k <= t.nin; ++k) c += t.at(i, k) % 100 != 0;
    if (c < f["others_min"]) return fail("point " + std::to_string(i) + " has " + std::to_string(c));
  }
  return pass();
}
// Largest difference in any one input, in thousandths. The points may come from two different
// sets, which must have the same inputs in the same order.
int chebyshev(const Milli& a, int i, const Milli& b, int j) {
  int m = 0;
  for (int k = 1; k <= a.nin; ++k) m = std::max(m, std::abs(a.at(i, k) - b.at(j, k)));
  return m;
}
Verdict neighbourhood(const json& f, const Milli& t, const Family& fam, const std::string&) {
  const Milli& o = fam.sets.at(f["other"]);
  int c = f["centre"], r = milli_of(f["radius"]), far = milli_of(f["others_min"]), sfar = milli_of(f["set_min"]);
  auto members = f["members"].get<std::vector<int>>();
  // The centre joins the members because the grid test and the distance to the checked set apply
  // to it too. The list compared with near is read again from the fact, without the centre.
  members.push_back(c);
  std::vector<int> near;
  for (int i = 1; i <= o.npts; ++i) {
    // With a radius of "0.05" and others_min of "0.1", a point at 50 is near and must be listed,
    // an unlisted point at 75 fails, and one at 100 passes. The fact thus states a gap around the
    // group, not just its extent.
    int m = chebyshev(o, i, o, c);
    if (i != c && m <= r) near.push_back(i);
    if (!contains_pt(members, i) && m < far) return fail("D10 point " + std::to_string(i) + " within " + std::to_string(m));
  }
  std::sort(near.begin(), near.end());
  auto want = f["members"].get<std::vector<int>>();
  std::sort(want.begin(), want.end());
  if (near != want) return fail(std::to_string(near.size()) + " points near the centre");
  for (int q : members)
    for (int k = 1; k <= o.nin; ++k)
      if (o.at(q, k) % 50) return fail("member off the grid");
  // The points of the checked set are compared by value, since their numbers differ from those of
  // the other set. None may come close to the centre or to a member.
  for (int j = 1; j <= t.npts; ++j)
    for (int q : members)
      if (chebyshev(t, j, o, q) < sfar) return fail("point " + std::to_string(j) + " near member " + std::to_string(q));
  return pass();
}
Verdict values_kept(const json& f, const Milli& t, const Family& fam, const std::string&) {
  const Milli& o = fam.sets.at(f["other"]);
  int only = f["only_point"], inputs = 0;
  // For each input, asks whether the checked set still has the values of the other one. The ends
  // of the range must survive, and inner values may be lost only through one stated point.
  for (int k = 1; k <= o.nin; ++k) {
    std::set<int> have;
    for (int i = 1; i <= t.npts; ++i) have.insert(t.at(i, k));
    int a = 1 << 30, b = -(1 << 30);
    for (int i = 1; i <= o.npts; ++i) a = std::min(a, o.at(i, k)), b = std::max(b, o.at(i, k));
    if (*have.begin() != a || *have.rbegin() != b) return fail("input " + std::to_string(k) + " range narrowed");
    bool lost = false;
    // If a lost value also occurred in a second point, that point would fail here, so a lost value
    // belongs to the stated point alone.
    for (int i = 1; i <= o.npts; ++i)
      if (!have.count(o.at(i, k))) {
        if (i != only) return fail("D10 point " + std::to_string(i) + " loses a value in input " + std::to_string(k));
        lost = true;
      }
    // Counts inputs, not values: lost adds one at most per input.
    inputs += lost;
  }
  return inputs == f["inputs_count"] ? pass() : fail(std::to_string(inputs) + " inputs");
}
Verdict set_relations(const json& f, const Milli&, const Family& fam, const std::string& name) {
  const auto& m = fam.maps.at(name);
  std::set<int> me(m.begin(), m.end());
  for (auto& [other, w] : f["sets"].items()) {
    const auto& om = fam.maps.at(other);
    std::set<int> os(om.begin(), om.end());
    // The three figures in w are the points in both sets, those only in the checked set and those
    // only in the other, all as D10 point numbers.
    int shared = 0;
    for (int p : me) shared += os.count(p);
    if (shared != w[0] || static_cast<int>(me.size()) - shared != w[1] || static_cast<int>(os.size()) - shared != w[2]) return fail(other + " shares " + std::to_string(shared));
    // Every point from the stated one on is a point of the other set.
    std::string o = other;
    int from = f["from_on"][o];
    // From the stated point on, membership in the other set must be the opposite of being an
    // exception. An ordinary point that is absent fails, and so does an exception that is present.
    for (int j = from; j <= static_cast<int>(m.size()); ++j) {
      bool except = o == "D19" && contains_pt(f["d19_except"].get<std::vector<int>>(), j);
      if (os.count(m[j - 1]) == except) return fail(o + " and point " + std::to_string(j));
    }
    // Tests the exceptions once more without regard to the starting point, which covers any that
    // lie before it.
    if (o == "D19")
      for (int j : f["d19_except"])
        if (os.count(m[j - 1])) return fail("D19 holds point " + std::to_string(j));
    // Runs of consecutive points shared in order, away from the two ends.
    std::map<int, int> pos;
    // Turns the other map around: from a D10 point to its index there. Two points follow each
    // other in both sets when their indices here differ by one.
    for (std::size_t j = 0; j < om.size(); ++j) pos[om[j]] = static_cast<int>(j);
    int run = 1;
    // The loop goes one step past the last index so that a run reaching the end is closed as well.
    // The test of j against the size comes first and guards the access to m[j].
    for (std::size_t j = 1; j <= m.size(); ++j) {
      bool cont = j < m.size() && pos.count(m[j]) && pos.count(m[j - 1]) && pos[m[j]] == pos[m[j - 1]] + 1;
      if (cont) {
        ++run;
        continue;
      }
      // The run covers indices j - run to j - 1, so its first point number is j - run + 1. With j
      // = 7 and run = 3 it covers points 5 to 7. Runs that touch the first or last point are
      // exempt from the limit.
      int start = static_cast<int>(j) - run + 1;
      if (start != 1 && j != m.size() && run > f["longest_run"]) return fail(o + " run of " + std::to_string(run));
      run = 1;
    }
  }
  return pass();
}


// Names as used in the facts, without the prefix that registration adds. Some differ from the
// function name. The map is a local static, built on the first call, so it is ready when the
// initializer of registered asks for it. A new check has to be entered here to be reachable.
const std::map<std::string, Check>& registry() {
  static const std::map<std::string, Check> r = {
      {"point_map", points_of_kind},
      {"offgrid_points", offgrid_points},
      {"offgrid_distinct", offgrid_distinct},
      {"distinct_per_input", distinct_per_input},
      {"bound_counts", bound_counts},
      {"point_bounds", point_bounds},
      {"differing_inputs", differing_inputs_check},
      {"no_equal_columns", no_equal_columns},
      {"level_counts", level_counts},
      {"mean_position", mean_position_check},
      {"nn_distance", nn_distance},
      {"value_count", value_count},
      {"cluster", cluster},
      {"cluster_span", cluster_span},
      {"max_input_diff", max_input_diff},
      {"pair_distance", pair_distance},
      {"tied_inputs", tied_inputs},
      {"family", family},
      {"subsets_of", subsets_of},
      {"points_at", points_at},
      {"offgrid_per_input", offgrid_per_input},
      {"missing_levels", missing_levels},
      {"distinct_count_inputs", distinct_count_inputs},
      {"differ_counts", differ_counts},
      {"map_stretches", map_stretches},
      {"left_out", left_out},
      {"point_bounds_table", point_bounds_table},
      {"share_counts", share_counts},
      {"values_at", values_at},
      {"values_over", values_over},
      {"odd_multiples", odd_multiples},
      {"neighbourhood", neighbourhood},
      {"values_kept", values_kept},
      {"set_relations", set_relations}};
  return r;
}

// Refuses a set that does not fit into thousandths instead of rounding it, because the exact
// comparisons in the checks would otherwise be about altered values.
Milli milli_of_set(const tavrel::DesignSetData& set) {
  Milli t;
  if (!milli_from(set, t)) throw tavrel::facts::FactFailed(set.name + ": a value is not a decimal with at most three places");
  return t;
}

// Finds the map by the full registered name of the point map check, so renaming that check means
// changing this text too. The first fact with that name is used.
std::vector<int> map_of(const std::string& root, const std::string& set) {
  std::ifstream in(root + "/data/facts/sets/" + set + ".json");
  const json file = json::parse(in);
  for (const auto& f : file["facts"])
    if (f.value("check", "") == "d10_point_map") return f["map"].get<std::vector<int>>();
  throw tavrel::facts::FactFailed(set + ": no point map in its fact file");
}

// The four maps (from the fact files) and, in thousandths, the set being
// checked and D10 (the set the others are taken from), read once per root.
// A check of D10 needs no other set, so that D10 can be checked before its
// subsets are built.
const Family& family_for(const tavrel::facts::CheckContext& ctx) {
  // Kept for the whole run, so later checks with the same root reuse what was read. Adding sets
  // later does not move the stored ones, and references returned earlier stay valid.
  static std::map<std::string, std::unique_ptr<Family>> cache;
  auto& f = cache[ctx.root()];
  if (!f) {
    f = std::make_unique<Family>();
    for (std::string name : {"D19", "D20", "D21", "D22"}) f->maps[name] = map_of(ctx.root(), name);
  }
  // Sets are added as they are needed. When D10 itself is checked both names are the same, and the
  // second turn finds it present. set_named is called only for D10, and only when another set is
  // being checked.
  for (const std::string& name : {ctx.set().name, std::string("D10")})
    if (!f->sets.count(name)) f->sets[name] = milli_of_set(ctx.set().name == name ? ctx.set() : ctx.set_named(name));
  return *f;
}

// The initializer exists for its side effect: it registers the checks while the static objects of
// the program are set up, without a call from elsewhere.
const bool registered = [] {
  for (const auto& [name, check] : registry()) {
    // The name is copied into the lambda, since it is called long after this loop has ended.
    tavrel::facts::register_check("d10_" + name, [name = name](const json& fact, const tavrel::facts::CheckContext& ctx) {
      const std::string& set = ctx.set().name;
      // Tested before family_for, so a fact of an unrelated set is refused before any file is read
      // for it.
      if (set != "D10" && set != "D19" && set != "D20" && set != "D21" && set != "D22")
        throw tavrel::facts::FactFailed("not a set of the D10 family: '" + set + "'");
      const Family& fam = family_for(ctx);
      // family_for has just made sure that the checked set is loaded, so this lookup finds it. The
      // check gets the set in thousandths, not the original data.
      const Verdict v = registry().at(name)(fact, fam.sets.at(set), fam, set);
      if (!v.ok) throw tavrel::facts::FactFailed(v.why);
    });
  }
  return true;
}();

}  // namespace
