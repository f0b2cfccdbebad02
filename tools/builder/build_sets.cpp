// Builds design sets D1 and D2 (data/sets/D1.txt, D2.txt) so that every fact
// of data/facts/sets/D1.json and D2.json holds. 128 points of D2 are points
// of D1, so the two are built together.
//   build_sets ROOT
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>

#include "design.h"

namespace tavrel::builder {
namespace {

constexpr std::uint64_t kSeed = 0xD1D2'2026ULL;

struct Range {
  int lo, hi;  // levels (units of 0.05)
};

// The design range of the free inputs 1..59: the bounds of the variable
// unless listed.
std::vector<Range> free_ranges(const std::map<int, std::pair<const char*, const char*>>& odd) {
  const ProblemState& ps = problem();
  std::vector<Range> r(60);
  for (int k = 1; k <= 59; ++k) {
    const int j = ps.uuuu2opt[k - 1];
    r[k] = {level_of(ps.lower[j - 1]), level_of(ps.upper[j - 1])};
    if (odd.count(k)) r[k] = {level_of(dec(odd.at(k).first)), level_of(dec(odd.at(k).second))};
  }
  return r;
}

double& at(DesignSetData& s, int i, int k) { return s.s[static_cast<std::size_t>(k - 1) * s.npts + (i - 1)]; }

// Fixed input of D1: uuuu2opt entry, points holding aaaa, range, distinct count.
struct FixedRow {
  int k;
  int held;
  const char* lo;
  const char* hi;
  int distinct;
};

const FixedRow kD1Fixed[] = {
    {60, 188, "0.512194712", "0.879096011", 4}, {61, 189, "0.34309981", "0.357418513", 2},
    {62, 229, "0.512194712", "0.723048449", 3}, {63, 187, "0.510049917", "0.529695378", 4},
    {64, 251, "0.406802796", "0.806790788", 3}, {65, 188, "0.512194712", "0.653308533", 3},
    {66, 189, "0.34309981", "0.512194712", 3},  {67, 185, "0.510049917", "0.879096011", 6},
    {68, 186, "0.510049917", "0.529695378", 4}, {69, 186, "0.34309981", "0.529695378", 5},
    {70, 186, "0.347506112", "0.529695378", 6}, {71, 251, "0.512194712", "0.806790788", 3},
    {72, 232, "1.110428158", "1.135132644", 2}, {73, 177, "0.489292537", "0.529695378", 5},
    {74, 188, "0.406802796", "0.411509925", 2}, {75, 232, "0.723048449", "1.110428158", 2},
    {76, 189, "0.34309981", "0.512194712", 3},  {77, 188, "0.606549664", "0.879096011", 4},
    {78, 188, "0.723048449", "0.879096011", 3}, {79, 188, "0.512194712", "1.211460968", 4},
    {80, 189, "0.34309981", "0.512194712", 3},  {81, 227, "0.406802796", "0.806790788", 3},
    {82, 227, "0.512194712", "0.723048449", 3}, {83, 188, "0.723048449", "0.879096011", 3},
    {84, 223, "0.512194712", "0.806790788", 3}, {85, 187, "0.34309981", "0.529695378", 5},
    {86, 186, "0.34309981", "0.529695378", 6},  {87, 188, "0.512194712", "0.879096011", 3},
    {88, 252, "0.489292537", "0.723048449", 2}, {89, 221, "0.502813168", "0.723048449", 2},
    {90, 165, "0.502813168", "0.879096011", 6}, {91, 159, "0.502813168", "0.879096011", 6},
};

const char* const kD1Values[] = {"0.34309981",  "0.347506112", "0.356131766", "0.357418513", "0.406802796",
                                 "0.411509925", "0.489292537", "0.502813168", "0.510049917", "0.512194712",
                                 "0.513833828", "0.529695378", "0.606549664", "0.653308533", "0.723048449",
                                 "0.806790788", "0.871430143", "0.879096011", "1.110428158", "1.135132644",
                                 "1.211460968"};
const char* const kD2Values[] = {"0.34309981",  "0.357418513", "0.371808311", "0.37912345",  "0.406802796",
                                 "0.411509925", "0.489292537", "0.502813168", "0.509939797", "0.512194712",
                                 "0.529695378", "0.606549664", "0.653308533", "0.723048449", "0.806790788",
                                 "0.871430143", "0.879096011", "1.110428158", "1.135132644"};

std::vector<double> values_of(const char* const* v, std::size_t n) {
  std::vector<double> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(dec(v[i]));
  return out;
}

// Value set of a fixed input: both ends, the fixed value, the `must` values
// and random others from `pool` strictly inside, `distinct` in all.
std::vector<double> fixed_value_set(Prng& rng, double lo, double hi, double a, int distinct,
                                    const std::vector<double>& pool, const std::vector<double>& must) {
  std::set<double> v = {lo, hi, a};
  v.insert(must.begin(), must.end());
  std::vector<double> inner;
  for (double x : pool)
    if (x > lo && x < hi && !v.count(x)) inner.push_back(x);
  rng.shuffle(inner);
  for (std::size_t n = 0; static_cast<int>(v.size()) < distinct && n < inner.size(); ++n) v.insert(inner[n]);
  if (static_cast<int>(v.size()) != distinct) throw std::runtime_error("cannot make a fixed-input value set");
  return {v.begin(), v.end()};
}

// Gives the deviating `points` of one fixed input values from `values` (not
// the fixed value), each at least once; `forced` points keep given values
// and `reserved` values go to forced points only.
void fill_deviations(Prng& rng, DesignSetData& s, int k, std::vector<int> points, std::vector<double> values,
                     double fixed, const std::map<int, double>& forced, const std::set<double>& reserved = {}) {
  std::erase(values, fixed);
  std::set<double> missing(values.begin(), values.end());
  std::vector<int> free;
  for (int i : points) {
    if (forced.count(i)) {
      at(s, i, k) = forced.at(i);
      missing.erase(forced.at(i));
    } else {
      free.push_back(i);
    }
  }
  std::vector<double> pool;
  for (double v : values)
    if (!reserved.count(v)) pool.push_back(v);
  for (double v : reserved) missing.erase(v);
  rng.shuffle(free);
  std::vector<double> first(missing.begin(), missing.end());
  if (first.size() > free.size()) throw std::runtime_error("too few deviating points for the values of input " + std::to_string(k));
  for (std::size_t n = 0; n < free.size(); ++n) at(s, free[n], k) = n < first.size() ? first[n] : pool[rng.below(pool.size())];
}

struct Built {
  DesignSetData d1, d2;
};

Built build() {
  // D1 and D2 draw from streams of their own, so that a change to one
  // leaves the other as it was.
  Prng rng(kSeed);
  Prng rng2(kSeed ^ 0xD2D2D2D2ULL);
  const ProblemState& ps = problem();
  Built b;
  DesignSetData& d1 = b.d1;
  d1.name = "D1";
  d1.npts = 253;
  d1.nin = 91;
  d1.s.assign(253 * 91, 0.0);
  DesignSetData& d2 = b.d2;
  d2.name = "D2";
  d2.npts = 188;
  d2.nin = 96;
  d2.s.assign(188 * 96, 0.0);

  const auto r1 = free_ranges({{1, {"0.7", "2.15"}}, {6, {"0.7", "2.15"}}, {9, {"0.7", "2.25"}}, {14, {"1.1", "2.2"}},
                               {19, {"0.75", "2.2"}}, {30, {"0.7", "2.15"}}, {39, {"0.7", "2.4"}}, {45, {"0.7", "2.15"}},
                               {56, {"2.5", "4.15"}}});
  const auto r2 = free_ranges({{1, {"0.7", "2.15"}}, {12, {"0.7", "2.15"}}, {14, {"0.75", "2.2"}}, {25, {"0.7", "2.15"}},
                               {30, {"0.7", "2.05"}}, {32, {"0.7", "2.15"}}, {37, {"0.7", "2.15"}}, {43, {"0.7", "2.2"}},
                               {45, {"0.7", "2.15"}}, {56, {"2.5", "4.15"}}});

  // --- Which points do what ----------------------------------------------
  // D1: 96 points deviate from the fixed values (66 of them among the first
  // 100), the other 157 carry them all.
  const std::vector<int> group6 = {5, 40, 102, 120, 194, 216};  // agree in inputs 1..59
  std::set<int> dev = {1, 5, 36, 40, 102, 106, 120, 194, 199, 216};
  {
    std::vector<int> early, late;
    for (int i = 3; i <= 100; ++i)
      if (!dev.count(i)) early.push_back(i);
    for (int i = 101; i <= 253; ++i)
      if (!dev.count(i) && i != 216 && i != 243) late.push_back(i);
    rng.shuffle(early);
    rng.shuffle(late);
    for (int n = 0; n < 62; ++n) dev.insert(early[n]);
    for (int n = 0; n < 24; ++n) dev.insert(late[n]);
  }
  // 128 of the all-fixed D1 points are points of D2.
  std::vector<int> paired1;
  for (int i = 1; i <= 253; ++i)
    if (!dev.count(i) && i != 2 && i != 216 && i != 243 && i != 11 && i != 134 && i != 188 && i != 220 && i != 226)
      paired1.push_back(i);
  rng.shuffle(paired1);
  paired1.resize(128);
  std::sort(paired1.begin(), paired1.end());
  const std::set<int> paired1_set(paired1.begin(), paired1.end());
  // D2: point 1 and the two triples are D2's own; 128 others are D1 points.
  const std::vector<int> triple_a = {9, 114, 149}, triple_b = {179, 182, 183};
  // A cluster of D2's own points close to point 188: each of the others
  // differs from it in six free inputs by one level, so that the models of D2
  // have large weights there.
  const std::vector<int> cluster = {188, 108, 123, 184, 187};
  // Points of stated weight have a partner each, close in the same way.
  const std::map<int, int> partner = {{1, 150}, {2, 151}, {3, 152}, {6, 153}};
  std::vector<std::vector<int>> clusters = {cluster};
  for (auto [c, p] : partner) clusters.push_back({c, p});
  std::set<int> near_points;  // every point of a cluster
  for (const auto& c : clusters) near_points.insert(c.begin(), c.end());
  auto in = [](const std::vector<int>& v, int i) { return std::find(v.begin(), v.end(), i) != v.end(); };
  std::vector<int> d2_free;
  for (int i = 2; i <= 188; ++i)
    if (!in(triple_a, i) && !in(triple_b, i) && !near_points.count(i)) d2_free.push_back(i);
  rng2.shuffle(d2_free);
  std::map<int, int> pair_of;  // D2 point -> D1 point
  {
    std::vector<int> p1 = paired1;
    rng2.shuffle(p1);
    for (int n = 0; n < 128; ++n) pair_of[d2_free[n]] = p1[n];
  }
  std::vector<int> own2;  // D2 points that are not D1 points
  for (int i = 1; i <= 188; ++i)
    if (!pair_of.count(i)) own2.push_back(i);

  // --- Free inputs 1..59 ---------------------------------------------------
  // Stated cells.
  std::map<std::pair<int, int>, const char*> stated1 = {
      {{1, 1}, "0.8"}, {{1, 2}, "0.8"}, {{1, 3}, "0.8"}, {{1, 4}, "1.2"}, {{1, 5}, "0.8"},  {{1, 6}, "0.7"},
      {{1, 7}, "1.2"}, {{1, 8}, "2.2"}, {{1, 9}, "2.2"}, {{1, 10}, "2.4"}, {{2, 1}, "0.7"}, {{2, 2}, "0.7"},
      {{2, 3}, "0.7"}, {{2, 4}, "1.55"}, {{2, 5}, "0.75"}, {{2, 6}, "0.7"}};
  std::map<std::pair<int, int>, const char*> stated2 = {{{1, 1}, "0.75"}, {{1, 2}, "0.7"}, {{1, 3}, "0.75"},
                                                        {{1, 4}, "0.75"}, {{1, 5}, "0.7"},  {{1, 6}, "0.85"}};
  // Levels that only given points hold: input 9 reaches 2.25 at five points,
  // input 39 2.4 at point 11.
  std::map<int, std::pair<int, std::vector<int>>> top_only = {{9, {45, {134, 188, 199, 220, 226}}}, {39, {48, {11}}}};

  const std::vector<int> copies = {40, 102, 120, 194, 216, 243};  // rows copied from 5 and 106
  for (int k = 1; k <= 59; ++k) {
    const int n1 = r1[k].hi - r1[k].lo + 1, n2 = r2[k].hi - r2[k].lo + 1;
    int c1 = std::clamp(n1 - rng.between(0, 8), 11, 38), c2 = std::clamp(n2 - rng2.between(0, 8), 11, 36);
    if (k == 52) c1 = 38;  // the most distinct values of D1
    if (k == 51) c2 = 36;  // the most of D2
    if (k == 53) c1 = n1;  // every level up to 4.2
    std::set<int> must1, must2;
    for (auto& [ik, v] : stated1)
      if (ik.second == k) must1.insert(level_of(dec(v)));
    for (auto& [ik, v] : stated2)
      if (ik.second == k) must2.insert(level_of(dec(v)));
    const auto l1 = choose_levels(rng, r1[k].lo, r1[k].hi, c1, must1);
    const auto l2 = choose_levels(rng2, r2[k].lo, r2[k].hi, c2, must2);
    std::vector<int> both;
    std::set_intersection(l1.begin(), l1.end(), l2.begin(), l2.end(), std::back_inserter(both));
    int top_level = -1;
    if (top_only.count(k)) top_level = top_only[k].first;
    std::vector<double> v1, vb, v2;
    for (int n : l1)
      if (n != top_level) v1.push_back(level_value(n));
    for (int n : both)
      if (n != top_level) vb.push_back(level_value(n));
    for (int n : l2) v2.push_back(level_value(n));
    // D1: points that are not D2's draw from all levels, covering them.
    std::vector<int> own1;
    for (int i = 3; i <= 253; ++i)
      if (!paired1_set.count(i) && std::find(copies.begin(), copies.end(), i) == copies.end()) {
        if (top_level > 0 && std::find(top_only[k].second.begin(), top_only[k].second.end(), i) != top_only[k].second.end())
          continue;
        own1.push_back(i);
      }
    std::vector<double> col(254);
    spread_values(rng, own1, v1, col);
    for (int i : paired1) col[i] = vb[rng.below(vb.size())];
    for (int i = 1; i <= 2; ++i) col[i] = v1[rng.below(v1.size())];
    if (top_level > 0)
      for (int i : top_only[k].second) col[i] = level_value(top_level);
    for (int i = 1; i <= 253; ++i) at(d1, i, k) = col[i];
    for (auto& [ik, v] : stated1)
      if (ik.second == k) at(d1, ik.first, k) = dec(v);
    for (int c : {40, 102, 120, 194, 216}) at(d1, c, k) = at(d1, 5, k);
    at(d1, 243, k) = at(d1, 106, k);

    // D2: paired points copy D1; D2's own points cover the levels left over.
    std::set<double> used;
    for (auto [i2, i1] : pair_of) {
      at(d2, i2, k) = at(d1, i1, k);
      used.insert(at(d1, i1, k));
    }
    std::vector<double> missing;
    for (double v : v2)
      if (!used.count(v)) missing.push_back(v);
    std::vector<int> own2_free;
    for (int i : own2)
      if (i != 114 && i != 149 && i != 182 && i != 183 && (!near_points.count(i) || i == 188 || partner.count(i))) own2_free.push_back(i);
    rng2.shuffle(own2_free);
    for (std::size_t n = 0; n < own2_free.size(); ++n)
      at(d2, own2_free[n], k) = n < missing.size() ? missing[n] : v2[rng2.below(v2.size())];
    if (missing.size() > own2_free.size()) throw std::runtime_error("D2: too few points for the levels");
    for (auto& [ik, v] : stated2)
      if (ik.second == k) at(d2, ik.first, k) = dec(v);
    for (const auto& c : clusters)
      for (std::size_t n = 1; n < c.size(); ++n) at(d2, c[n], k) = at(d2, c[0], k);
    // The triples agree everywhere but in input 16.
    for (const auto& t : {triple_a, triple_b})
      for (int n = 1; n < 3; ++n) at(d2, t[n], k) = at(d2, t[0], k);
    if (k == 16)
      for (const auto& t : {triple_a, triple_b}) {
        std::vector<double> others;
        for (double v : v2)
          if (v != at(d2, t[0], k)) others.push_back(v);
        // The nearest levels, so that the three lie close together.
        const double v0 = at(d2, t[0], k);
        std::sort(others.begin(), others.end(), [&](double x, double y) { return std::fabs(x - v0) < std::fabs(y - v0); });
        at(d2, t[1], k) = others[0];
        at(d2, t[2], k) = others[1];
      }
  }

  {
    // Inputs that no model of D2 puts at the low end of its theta scale.
    const std::vector<int> ins = {1, 4, 12, 14, 15, 28, 38, 44, 47, 48, 49};
    for (const auto& c : clusters) {
      std::vector<std::vector<int>> shifted;
      while (shifted.size() < c.size() - 1) {
        std::vector<int> pick = ins;
        rng2.shuffle(pick);
        pick.resize(6);
        bool ok = true;  // two members share at most three shifted inputs
        for (const auto& o : shifted) {
          int common = 0;
          for (int k : pick) common += std::count(o.begin(), o.end(), k) > 0;
          ok = ok && common <= 3;
        }
        if (ok) shifted.push_back(pick);
      }
      for (std::size_t n = 1; n < c.size(); ++n)
        for (int k : shifted[n - 1]) {
          // The next level up that D2 uses in this input, else the next down.
          std::set<double> used;
          for (int i = 1; i <= 188; ++i) used.insert(at(d2, i, k));
          const double v = at(d2, c[0], k);
          auto up = used.upper_bound(v);
          at(d2, c[n], k) = up != used.end() ? *up : *std::prev(used.lower_bound(v));
        }
    }
  }

  // --- Fixed inputs of D1 (60..91) -----------------------------------------
  const auto pool1 = values_of(kD1Values, std::size(kD1Values));
  std::vector<int> devs(dev.begin(), dev.end());  // sorted, devs[0] = 1
  // Columns: deviations per input; point 1 deviates in all of them, point
  // 199 only in input 64, point 36 in inputs 67 and 73 at least.
  std::vector<int> cols, rows;
  std::vector<std::vector<bool>> forced;
  const int nfix = 32;
  for (const auto& f : kD1Fixed) cols.push_back(253 - f.held - 1);
  std::vector<int> others(devs.begin() + 1, devs.end());
  int total = 0;
  for (int c : cols) total += c;
  rows.assign(others.size(), 0);
  forced.assign(others.size(), std::vector<bool>(nfix, false));
  int fixed_total = 0;
  // The group of six that agrees in inputs 1..59 lies close together in the
  // fixed inputs too: a common pattern of three deviations, plus one of its
  // own for each point, all in inputs of the low end of the theta scale, so
  // that their correlations are high and their weights large.
  std::map<int, std::set<int>> group_cells;
  {
    std::vector<int> low = {62, 65, 66, 68, 69, 70, 72, 74, 75, 76, 77, 78, 80, 81, 82, 83, 84, 85, 86, 87, 89};
    rng.shuffle(low);
    // Inputs 90 and 91 hold the fixed value at so few points that the group
    // deviates there as well, all with the same value.
    for (std::size_t g = 0; g < group6.size(); ++g) group_cells[group6[g]] = {90, 91, low[0], low[1], low[2 + g]};
  }
  for (std::size_t r = 0; r < others.size(); ++r) {
    if (group_cells.count(others[r])) {
      rows[r] = static_cast<int>(group_cells[others[r]].size());
      for (int k : group_cells[others[r]]) forced[r][k - 60] = true;
    } else if (others[r] == 199) {
      rows[r] = 1;
      forced[r][64 - 60] = true;
    } else {
      rows[r] = rng.between(4, 25);
      if (others[r] == 36) forced[r][67 - 60] = forced[r][73 - 60] = true, rows[r] = std::max(rows[r], 12);
    }
    fixed_total += rows[r];
  }
  // Adjust the row sums to the column total, keeping 4 <= rows <= 31.
  while (fixed_total != total) {
    const std::size_t r = rng.below(others.size());
    if (others[r] == 199 || group_cells.count(others[r])) continue;
    if (fixed_total < total && rows[r] < 25) ++rows[r], ++fixed_total;
    else if (fixed_total > total && rows[r] > 4 && !(others[r] == 36 && rows[r] <= 12)) --rows[r], --fixed_total;
  }
  const auto cells = assign_cells(rng, rows, cols, forced);
  for (int n = 0; n < nfix; ++n) {
    const auto& f = kD1Fixed[n];
    const int k = f.k;
    const double a = ps.aaaa[-ps.uuuu2opt[k - 1] - 1];
    std::vector<double> must;
    if (k == 69) must.push_back(dec("0.356131766"));
    if (k == 90) must.push_back(dec("0.513833828"));
    if (k == 64) must.push_back(dec("0.529695378"));
    if (k == 73) must.push_back(dec("0.512194712"));
    const auto values = fixed_value_set(rng, dec(f.lo), dec(f.hi), a, f.distinct, pool1, must);
    for (int i = 1; i <= 253; ++i) at(d1, i, k) = a;
    std::vector<int> pts = {1};
    for (std::size_t r = 0; r < others.size(); ++r)
      if (cells[r][n]) pts.push_back(others[r]);
    std::map<int, double> forced_values;
    std::set<double> reserved;
    if (k == 60) forced_values[1] = dec("0.512194712");
    if (k == 61) forced_values[1] = dec("0.34309981");
    if (k == 62) forced_values[1] = dec("0.512194712");
    if (k == 64) forced_values[199] = dec("0.529695378"), forced_values[1] = dec("0.406802796");
    if (k == 73) forced_values[1] = dec("0.512194712"), forced_values[36] = dec("0.489292537"), reserved.insert(dec("0.489292537"));
    if (k == 67) forced_values[36] = dec("0.879096011");
    const double far = std::fabs(values.front() - a) > std::fabs(values.back() - a) ? values.front() : values.back();
    for (auto& [i, ks] : group_cells)
      if (ks.count(k)) forced_values[i] = far;
    fill_deviations(rng, d1, k, pts, values, a, forced_values, reserved);
  }

  // --- Fixed inputs of D2 (60..96) -----------------------------------------
  const auto pool2 = values_of(kD2Values, std::size(kD2Values));
  // D1 input of each D2 input that both maps feed from the same aaaa entry.
  std::map<int, int> shared;
  for (int k2 = 60; k2 <= 96; ++k2)
    for (int k1 = 60; k1 <= 91; ++k1)
      if (ps.eeee2opt[k2 - 1] == ps.uuuu2opt[k1 - 1]) shared[k2] = k1;
  std::vector<double> a2(97);
  for (int k = 60; k <= 96; ++k) a2[k] = ps.aaaa[-ps.eeee2opt[k - 1] - 1];
  // Deviating points of D2: 18 paired points (in D2's own fixed inputs only)
  // and the 60 points of its own.
  std::vector<int> own_inputs;
  for (int k = 60; k <= 96; ++k)
    if (!shared.count(k)) own_inputs.push_back(k);
  std::vector<int> paired2;
  for (auto [i2, i1] : pair_of) paired2.push_back(i2);
  rng2.shuffle(paired2);
  std::vector<int> paired_dev(paired2.begin(), paired2.begin() + 18);
  const int all_input = 64;   // every deviating point deviates here: held by 110
  const int rare_input = 73;  // 3 deviations: held by 185
  std::map<int, std::set<int>> devset;  // point -> deviating inputs
  for (int i : paired_dev) {
    std::vector<int> ins = own_inputs;
    std::erase(ins, all_input);
    std::erase(ins, rare_input);
    rng2.shuffle(ins);
    std::set<int> d = {all_input};
    const int extra = rng2.between(1, 8);
    for (int n = 0; n < extra; ++n) d.insert(ins[n]);
    devset[i] = d;
  }
  std::vector<int> inputs37;
  for (int k = 60; k <= 96; ++k)
    if (k != all_input && k != rare_input) inputs37.push_back(k);
  auto random_devs = [&](int count) {
    std::vector<int> ins = inputs37;
    rng2.shuffle(ins);
    std::set<int> d = {all_input};
    for (int n = 0; n + 1 < count; ++n) d.insert(ins[n]);
    return d;
  };
  std::vector<int> own_order = own2;
  std::erase(own_order, 1);
  for (int t : {9, 114, 149, 179, 182, 183}) std::erase(own_order, t);
  for (int t : near_points) std::erase(own_order, t);
  rng2.shuffle(own_order);
  // 26 of D2's own points share one set of values.
  std::vector<int> group26(own_order.begin(), own_order.begin() + 26);
  const auto pattern26 = random_devs(20);
  for (int i : group26) devset[i] = pattern26;
  for (std::size_t n = 26; n < own_order.size(); ++n) devset[own_order[n]] = random_devs(rng2.between(2, 35));
  devset[own_order[26]] = random_devs(36);  // the most: all inputs but the rare one
  devset[own_order[27]] = {all_input, 81};  // the fewest: two
  devset[1] = random_devs(rng2.between(10, 30));
  for (int k : {60, 61, 62, 96}) devset[1].insert(k);
  for (const auto& t : {triple_a, triple_b}) {
    devset[t[0]] = random_devs(rng2.between(2, 35));
    devset[t[1]] = devset[t[2]] = devset[t[0]];
  }
  for (int c : {188, 2, 3, 6}) devset[c] = random_devs(rng2.between(2, 35));
  devset[188].erase(96);  // s(188,96) holds the fixed value
  for (const auto& c : clusters)
    for (std::size_t n = 1; n < c.size(); ++n) devset[c[n]] = devset[c[0]];
  // The rare input: three of D2's own points, none of the shared patterns.
  for (std::size_t n = 30, added = 0; added < 3; ++n)
    if (!near_points.count(own_order[n])) devset[own_order[n]].insert(rare_input), ++added;

  // Value sets of D2's fixed inputs.
  std::map<int, std::vector<double>> vset;
  std::map<int, std::vector<double>> must2 = {{73, {dec("0.512194712")}},
                                              {80, {dec("0.502813168")}},
                                              {62, {dec("0.34309981"), dec("1.110428158"), dec("1.135132644")}},
                                              {92, {dec("0.34309981"), dec("1.135132644")}},
                                              {60, {dec("0.879096011")}},
                                              {61, {dec("0.723048449")}},
                                              {96, {dec("0.512194712"), dec("0.502813168"), dec("0.879096011")}},
                                              {95, {dec("0.502813168"), dec("0.879096011")}}};
  std::set<double> covered;
  const double spread_min = dec("0.017500666"), spread_max = dec("0.792032834");
  for (int k = 60; k <= 96; ++k) {
    std::set<double> v = {a2[k]};
    for (double x : must2[k]) v.insert(x);
    int want = k == 73 ? 2 : k == 65 ? 5 : rng2.between(2, 5);
    want = std::max<int>(want, static_cast<int>(v.size()));
    if (k == 73) {
      vset[k] = {v.begin(), v.end()};
      continue;
    }
    std::vector<double> cand = pool2;
    rng2.shuffle(cand);
    // Prefer values not used yet so that all 19 occur.
    std::stable_sort(cand.begin(), cand.end(), [&](double x, double y) { return !covered.count(x) && covered.count(y); });
    for (double x : cand) {
      if (static_cast<int>(v.size()) >= want) break;
      if (v.count(x)) continue;
      std::set<double> t = v;
      t.insert(x);
      const double sp = *t.rbegin() - *t.begin();
      const bool extreme_ok = (k == 62 || k == 92) ? true : (sp > spread_min && sp < spread_max);
      if (k == 80 && (x < dec("0.502813168") || x > dec("0.529695378"))) continue;
      // Inputs 95 and 96 span 0.502813168 to 0.879096011 (design range
      // 0.376282843), as the theta of g5 and g6 at the low end needs.
      if ((k == 95 || k == 96) && (x < dec("0.502813168") || x > dec("0.879096011"))) continue;
      if ((k == 62 || k == 92) && (x < dec("0.34309981") || x > dec("1.135132644"))) continue;
      if (extreme_ok) v = t;
    }
    vset[k] = {v.begin(), v.end()};
    covered.insert(v.begin(), v.end());
  }
  covered.insert(vset[73].begin(), vset[73].end());
  if (covered.size() != pool2.size()) throw std::runtime_error("D2: not every fixed value occurs");

  for (int k = 60; k <= 96; ++k) {
    for (int i = 1; i <= 188; ++i) at(d2, i, k) = a2[k];
    // Paired points copy D1 in the shared inputs (all fixed there).
    std::vector<int> pts;
    for (auto& [i, d] : devset)
      if (d.count(k) && std::find(triple_a.begin() + 1, triple_a.end(), i) == triple_a.end() &&
          std::find(triple_b.begin() + 1, triple_b.end(), i) == triple_b.end() &&
          std::find(group26.begin() + 1, group26.end(), i) == group26.end() && (!near_points.count(i) || i == 188 || partner.count(i)))
        pts.push_back(i);
    std::map<int, double> fv;
    if (k == 60) fv[1] = dec("0.879096011");
    if (k == 61) fv[1] = dec("0.723048449");
    if (k == 62) fv[1] = dec("1.110428158");
    if (k == 96) fv[1] = dec("0.512194712");
    fill_deviations(rng2, d2, k, pts, vset[k], a2[k], fv);
    for (const auto& t : {triple_a, triple_b})
      for (int n = 1; n < 3; ++n) at(d2, t[n], k) = at(d2, t[0], k);
    for (int i : group26) at(d2, i, k) = at(d2, group26[0], k);
    for (const auto& c : clusters)
      for (int i : c) at(d2, i, k) = at(d2, c[0], k);
  }
  for (auto [i2, i1] : pair_of)
    for (auto [k2, k1] : shared)
      if (at(d2, i2, k2) != at(d1, i1, k1)) throw std::runtime_error("D2: a paired point deviates in a shared input");
  return b;
}

}  // namespace
}  // namespace tavrel::builder

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ROOT\n", argv[0]);
    return 2;
  }
  try {
    const std::string root = argv[1];
    const auto b = tavrel::builder::build();
    const std::vector<std::string> note = {"Built by tools/builder/build_sets; do not edit by hand."};
    tavrel::write_set_file(root + "/data/sets/D1.txt", b.d1, note);
    tavrel::write_set_file(root + "/data/sets/D2.txt", b.d2, note);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "build_sets: %s\n", e.what());
    return 1;
  }
  return 0;
}
