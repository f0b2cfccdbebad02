// The recipe of design sets D1 and D2 (see d1_d2_pair.h). Every figure that
// the fact files state (ranges, stated cells, the table of fixed inputs, the
// value pools, the groups of agreeing points, the counts of deviating and
// shared points) is read from them; what remains here are the recipe's own
// choices.
#include "d1_d2_pair.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

#include "design.h"
#include "set_facts.h"

namespace tavrel::builder {
namespace {

using Json = nlohmann::json;

constexpr int kFree = 59;  // inputs 1..59 vary; the others carry fixed values


std::vector<const Json*> facts_of_kind(const Json& file, const std::string& kind) {
  std::vector<const Json*> v;
  for (const Json& f : file.at("facts"))
    if (f.at("kind") == kind) v.push_back(&f);
  return v;
}

std::vector<int> ints(const Json& list) { return list.get<std::vector<int>>(); }

std::vector<double> values_of(const Json& list) {
  std::vector<double> out;
  for (const Json& v : list) out.push_back(dec(v));
  return out;
}

bool in(const std::vector<int>& v, int i) { return std::find(v.begin(), v.end(), i) != v.end(); }

double& at(DesignSetData& s, int i, int k) { return s.s[static_cast<std::size_t>(k - 1) * s.npts + (i - 1)]; }

struct Range {
  int lo, hi;  // levels (units of 0.05)
};

// The design range of the free inputs: the bounds of the variable, unless a
// range fact of one input says otherwise.
std::vector<Range> free_ranges(const Json& file) {
  const ProblemState& ps = problem();
  std::vector<Range> r(kFree + 1);
  for (int k = 1; k <= kFree; ++k) {
    const int j = ps.uuuu2opt[k - 1];
    r[k] = {level_of(ps.lower[j - 1]), level_of(ps.upper[j - 1])};
  }
  for (const Json* f : facts_of_kind(file, "range"))
    if (f->contains("input") && f->at("input").get<int>() <= kFree)
      r[f->at("input")] = {level_of(dec(f->at("min"))), level_of(dec(f->at("max")))};
  return r;
}

// Stated cells (point, input) -> value: the row and value facts.
std::map<std::pair<int, int>, double> stated_cells(const Json& file) {
  std::map<std::pair<int, int>, double> cells;
  for (const Json* f : facts_of_kind(file, "row")) {
    int k = f->at("from");
    for (const Json& v : f->at("values")) cells[{f->at("point").get<int>(), k++}] = dec(v);
  }
  for (const Json* f : facts_of_kind(file, "value"))
    cells[{f->at("point").get<int>(), f->at("input").get<int>()}] = dec(f->at("value"));
  return cells;
}

// One fixed input of D1 as its fixed_input fact states it.
struct FixedRow {
  int k;
  int held;  // points holding the fixed value
  double lo, hi;
  int distinct;
};

std::vector<FixedRow> fixed_rows(const Json& file) {
  std::vector<FixedRow> rows;
  for (const Json* f : facts_of_kind(file, "fixed_input"))
    rows.push_back({f->at("input"), f->at("count"), dec(f->at("min")), dec(f->at("max")), f->at("distinct")});
  std::sort(rows.begin(), rows.end(), [](const FixedRow& a, const FixedRow& b) { return a.k < b.k; });
  return rows;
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

// The construction, phase by phase; each phase draws from the two streams
// in the order the sets were first built with.
class Pair {
 public:
  Pair(std::uint64_t seed, const Json& f1, const Json& f2)
      : f1_(f1), f2_(f2), rng_(seed), rng2_(seed ^ 0xD2D2D2D2ULL), stated1_(stated_cells(f1)), stated2_(stated_cells(f2)) {
    const Json& dims1 = fact_by_id(f1, "dims");
    const Json& dims2 = fact_by_id(f2, "dims");
    init(b_.d1, "D1", dims1.at("npts"), dims1.at("nin"));
    init(b_.d2, "D2", dims2.at("npts"), dims2.at("nin"));
  }

  D1D2 build() {
    choose_points();
    const auto r1 = free_ranges(f1_), r2 = free_ranges(f2_);
    for (int k = 1; k <= kFree; ++k) free_input(k, r1, r2);
    shift_clusters();
    d1_fixed_inputs();
    d2_fixed_inputs();
    return b_;
  }

 private:
  static void init(DesignSetData& s, const char* name, int npts, int nin) {
    s.name = name;
    s.npts = npts;
    s.nin = nin;
    s.s.assign(static_cast<std::size_t>(npts) * nin, 0.0);
  }
  // A member of a triple other than its first (which carries the row).
  bool later_member(int i) const {
    return (in(triple_a_, i) && i != triple_a_[0]) || (in(triple_b_, i) && i != triple_b_[0]);
  }
  // A point of D2 that draws values of its own (not a copy of another).
  bool own_row(int i) const { return !near_points_.count(i) || i == clusters_[0][0] || partner_.count(i); }

  void choose_points();
  void free_input(int k, const std::vector<Range>& r1, const std::vector<Range>& r2);
  void shift_clusters();
  void d1_fixed_inputs();
  void d2_fixed_inputs();

  const Json& f1_;
  const Json& f2_;
  Prng rng_, rng2_;
  const std::map<std::pair<int, int>, double> stated1_, stated2_;
  D1D2 b_;
  // D1: the group of points that agree in the free inputs (its first point
  // holds the row the others copy), the pair that agrees likewise, and the
  // points that deviate from the fixed values.
  std::vector<int> group6_, pair_;
  std::set<int> dev_;
  std::vector<int> paired1_;  // D1 points that are points of D2
  std::set<int> paired1_set_;
  // D2: the two triples that differ only in one input, the clusters of
  // close points, D2 point -> D1 point, and D2's own points.
  std::vector<int> triple_a_, triple_b_;
  int triple_input_ = 0;
  std::vector<std::vector<int>> clusters_;
  std::map<int, int> partner_;
  std::set<int> near_points_;
  std::map<int, int> pair_of_;
  std::vector<int> own2_;
};

void Pair::choose_points() {
  const int n1 = b_.d1.npts;
  group6_ = ints(fact_by_id(f1_, "group-of-six").at("points"));
  pair_ = ints(fact_by_id(f1_, "pair-106-243").at("points"));
  // D1: the points that deviate from the fixed values, `first_points.count`
  // of them among the first `within`; the others carry them all. Points 1,
  // 36 and 199 deviate by the recipe, and so do the agreeing groups.
  const Json& fp = fact_by_id(f1_, "fixed-points");
  const int deviating = n1 - fp.at("all_fixed").get<int>();
  const int within = fp.at("first_points").at("within"), first = fp.at("first_points").at("count");
  dev_ = {1, 36, pair_[0], 199};
  dev_.insert(group6_.begin(), group6_.end());
  {
    std::vector<int> early, late;
    for (int i = 3; i <= within; ++i)
      if (!dev_.count(i)) early.push_back(i);
    for (int i = within + 1; i <= n1; ++i)
      if (!dev_.count(i) && i != pair_[1]) late.push_back(i);
    const int early_dev = static_cast<int>(std::count_if(dev_.begin(), dev_.end(), [&](int i) { return i <= within; }));
    const int late_dev = static_cast<int>(dev_.size()) - early_dev;
    rng_.shuffle(early);
    rng_.shuffle(late);
    for (int n = 0; n < first - early_dev; ++n) dev_.insert(early[n]);
    for (int n = 0; n < deviating - first - late_dev; ++n) dev_.insert(late[n]);
  }
  // The shared points: all-fixed D1 points other than point 2, the pair's
  // copy and the points that alone hold a level (at_points facts).
  std::set<int> keep = {2, pair_[1]};
  for (const Json* f : facts_of_kind(f1_, "at_points"))
    for (int i : ints(f->at("points"))) keep.insert(i);
  const int shared = fact_by_id(f2_, "points-of-D1").at("count");
  for (int i = 1; i <= n1; ++i)
    if (!dev_.count(i) && !keep.count(i)) paired1_.push_back(i);
  rng_.shuffle(paired1_);
  paired1_.resize(shared);
  std::sort(paired1_.begin(), paired1_.end());
  paired1_set_ = {paired1_.begin(), paired1_.end()};

  // D2: point 1 and the two triples are D2's own; `shared` others are D1
  // points.
  triple_a_ = ints(fact_by_id(f2_, "triple-9").at("points"));
  triple_b_ = ints(fact_by_id(f2_, "triple-179").at("points"));
  triple_input_ = fact_by_id(f2_, "triple-9").at("differ_in").at(0);
  // A cluster of D2's own points close to point 188: each of the others
  // differs from it in six free inputs by one level, so that the models of D2
  // have large weights there.
  const std::vector<int> cluster = {188, 108, 123, 184, 187};
  // Points of stated weight have a partner each, close in the same way.
  partner_ = {{1, 150}, {2, 151}, {3, 152}, {6, 153}};
  clusters_ = {cluster};
  for (auto [c, p] : partner_) clusters_.push_back({c, p});
  for (const auto& c : clusters_) near_points_.insert(c.begin(), c.end());
  const int n2 = b_.d2.npts;
  std::vector<int> d2_free;
  for (int i = 2; i <= n2; ++i)
    if (!in(triple_a_, i) && !in(triple_b_, i) && !near_points_.count(i)) d2_free.push_back(i);
  rng2_.shuffle(d2_free);
  {
    std::vector<int> p1 = paired1_;
    rng2_.shuffle(p1);
    for (int n = 0; n < shared; ++n) pair_of_[d2_free[n]] = p1[n];
  }
  for (int i = 1; i <= n2; ++i)
    if (!pair_of_.count(i)) own2_.push_back(i);
}

// One free input of both sets: the levels of each, D1's points (the shared
// ones from the levels both use), then D2's points (the shared ones copy D1).
void Pair::free_input(int k, const std::vector<Range>& r1, const std::vector<Range>& r2) {
  DesignSetData& d1 = b_.d1;
  DesignSetData& d2 = b_.d2;
  // A level that only given points hold (beyond the upper bound).
  int top_level = -1;
  std::vector<int> top_points;
  for (const Json* f : facts_of_kind(f1_, "at_points"))
    if (f->at("input") == k) top_level = level_of(dec(f->at("value"))), top_points = ints(f->at("points"));
  // The per-input distinct counts: the most of each set at one input, every
  // level at another.
  const Json& dpi1 = fact_by_id(f1_, "distinct-per-input-1-59");
  const Json& dpi2 = fact_by_id(f2_, "distinct-per-input-1-59");
  const int min1 = dpi1.at("min"), max1 = dpi1.at("max"), min2 = dpi2.at("min"), max2 = dpi2.at("max");

  const int n1 = r1[k].hi - r1[k].lo + 1, n2 = r2[k].hi - r2[k].lo + 1;
  int c1 = std::clamp(n1 - rng_.between(0, 8), min1, max1), c2 = std::clamp(n2 - rng2_.between(0, 8), min2, max2);
  if (k == 52) c1 = max1;  // the most distinct values of D1
  if (k == 51) c2 = max2;  // the most of D2
  if (k == 53) c1 = n1;    // every level up to 4.2
  std::set<int> must1, must2;
  for (auto& [ik, v] : stated1_)
    if (ik.second == k) must1.insert(level_of(v));
  for (auto& [ik, v] : stated2_)
    if (ik.second == k) must2.insert(level_of(v));
  const auto l1 = choose_levels(rng_, r1[k].lo, r1[k].hi, c1, must1);
  const auto l2 = choose_levels(rng2_, r2[k].lo, r2[k].hi, c2, must2);
  std::vector<int> both;
  std::set_intersection(l1.begin(), l1.end(), l2.begin(), l2.end(), std::back_inserter(both));
  std::vector<double> v1, vb, v2;
  for (int n : l1)
    if (n != top_level) v1.push_back(level_value(n));
  for (int n : both)
    if (n != top_level) vb.push_back(level_value(n));
  for (int n : l2) v2.push_back(level_value(n));
  // D1: points that are not D2's draw from all levels, covering them; the
  // copies of the group's and the pair's first points follow them.
  std::vector<int> copies(group6_.begin() + 1, group6_.end());
  copies.push_back(pair_[1]);
  std::vector<int> own1;
  for (int i = 3; i <= d1.npts; ++i)
    if (!paired1_set_.count(i) && !in(copies, i) && !in(top_points, i)) own1.push_back(i);
  std::vector<double> col(d1.npts + 1);
  spread_values(rng_, own1, v1, col);
  for (int i : paired1_) col[i] = vb[rng_.below(vb.size())];
  for (int i = 1; i <= 2; ++i) col[i] = v1[rng_.below(v1.size())];
  for (int i : top_points) col[i] = level_value(top_level);
  for (int i = 1; i <= d1.npts; ++i) at(d1, i, k) = col[i];
  for (auto& [ik, v] : stated1_)
    if (ik.second == k) at(d1, ik.first, k) = v;
  for (std::size_t n = 1; n < group6_.size(); ++n) at(d1, group6_[n], k) = at(d1, group6_[0], k);
  at(d1, pair_[1], k) = at(d1, pair_[0], k);

  // D2: paired points copy D1; D2's own points cover the levels left over.
  std::set<double> used;
  for (auto [i2, i1] : pair_of_) {
    at(d2, i2, k) = at(d1, i1, k);
    used.insert(at(d1, i1, k));
  }
  std::vector<double> missing;
  for (double v : v2)
    if (!used.count(v)) missing.push_back(v);
  std::vector<int> own2_free;
  for (int i : own2_)
    if (!later_member(i) && own_row(i)) own2_free.push_back(i);
  rng2_.shuffle(own2_free);
  for (std::size_t n = 0; n < own2_free.size(); ++n)
    at(d2, own2_free[n], k) = n < missing.size() ? missing[n] : v2[rng2_.below(v2.size())];
  if (missing.size() > own2_free.size()) throw std::runtime_error("D2: too few points for the levels");
  for (auto& [ik, v] : stated2_)
    if (ik.second == k) at(d2, ik.first, k) = v;
  for (const auto& c : clusters_)
    for (std::size_t n = 1; n < c.size(); ++n) at(d2, c[n], k) = at(d2, c[0], k);
  // The triples agree everywhere but in one input.
  for (const auto& t : {triple_a_, triple_b_})
    for (int n = 1; n < 3; ++n) at(d2, t[n], k) = at(d2, t[0], k);
  if (k == triple_input_)
    for (const auto& t : {triple_a_, triple_b_}) {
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

// The members of each D2 cluster move off their centre in six inputs that no
// model of D2 puts at the low end of its theta scale.
void Pair::shift_clusters() {
  DesignSetData& d2 = b_.d2;
  const std::vector<int> ins = {1, 4, 12, 14, 15, 28, 38, 44, 47, 48, 49};
  for (const auto& c : clusters_) {
    std::vector<std::vector<int>> shifted;
    while (shifted.size() < c.size() - 1) {
      std::vector<int> pick = ins;
      rng2_.shuffle(pick);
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
        for (int i = 1; i <= d2.npts; ++i) used.insert(at(d2, i, k));
        const double v = at(d2, c[0], k);
        auto up = used.upper_bound(v);
        at(d2, c[n], k) = up != used.end() ? *up : *std::prev(used.lower_bound(v));
      }
  }
}

// D1's fixed inputs: which points deviate in which inputs (row and column
// counts), then the values of each input.
void Pair::d1_fixed_inputs() {
  DesignSetData& d1 = b_.d1;
  const ProblemState& ps = problem();
  const auto table = fixed_rows(f1_);
  const auto pool1 = values_of(fact_by_id(f1_, "fixed-values").at("values"));
  const int nfix = static_cast<int>(table.size()), first_fixed = table.front().k;
  std::vector<int> devs(dev_.begin(), dev_.end());  // sorted, devs[0] = 1
  // Columns: deviations per input; point 1 deviates in all of them, point
  // 199 only in input 64, point 36 in inputs 67 and 73 at least.
  std::vector<int> cols, rows;
  std::vector<std::vector<bool>> forced;
  for (const auto& f : table) cols.push_back(d1.npts - f.held - 1);
  std::vector<int> others(devs.begin() + 1, devs.end());
  int total = 0;
  for (int c : cols) total += c;
  rows.assign(others.size(), 0);
  forced.assign(others.size(), std::vector<bool>(nfix, false));
  int fixed_total = 0;
  // The group of six that agrees in the free inputs lies close together in
  // the fixed inputs too: a common pattern of three deviations, plus one of
  // its own for each point, all in inputs of the low end of the theta scale,
  // so that their correlations are high and their weights large.
  std::map<int, std::set<int>> group_cells;
  {
    std::vector<int> low = {62, 65, 66, 68, 69, 70, 72, 74, 75, 76, 77, 78, 80, 81, 82, 83, 84, 85, 86, 87, 89};
    rng_.shuffle(low);
    // Inputs 90 and 91 hold the fixed value at so few points that the group
    // deviates there as well, all with the same value.
    for (std::size_t g = 0; g < group6_.size(); ++g) group_cells[group6_[g]] = {90, 91, low[0], low[1], low[2 + g]};
  }
  for (std::size_t r = 0; r < others.size(); ++r) {
    if (group_cells.count(others[r])) {
      rows[r] = static_cast<int>(group_cells[others[r]].size());
      for (int k : group_cells[others[r]]) forced[r][k - first_fixed] = true;
    } else if (others[r] == 199) {
      rows[r] = 1;
      forced[r][64 - first_fixed] = true;
    } else {
      rows[r] = rng_.between(4, 25);
      if (others[r] == 36) forced[r][67 - first_fixed] = forced[r][73 - first_fixed] = true, rows[r] = std::max(rows[r], 12);
    }
    fixed_total += rows[r];
  }
  // Adjust the row sums to the column total, keeping 4 <= rows <= 25.
  while (fixed_total != total) {
    const std::size_t r = rng_.below(others.size());
    if (others[r] == 199 || group_cells.count(others[r])) continue;
    if (fixed_total < total && rows[r] < 25) ++rows[r], ++fixed_total;
    else if (fixed_total > total && rows[r] > 4 && !(others[r] == 36 && rows[r] <= 12)) --rows[r], --fixed_total;
  }
  const auto cells = assign_cells(rng_, rows, cols, forced);
  for (int n = 0; n < nfix; ++n) {
    const auto& f = table[n];
    const int k = f.k;
    const double a = ps.aaaa[-ps.uuuu2opt[k - 1] - 1];
    // Values that must occur (so that every value of the pool does), and
    // the values of chosen points.
    std::vector<double> must;
    if (k == 69) must.push_back(dec("0.356131766"));
    if (k == 90) must.push_back(dec("0.513833828"));
    if (k == 64) must.push_back(dec("0.529695378"));
    if (k == 73) must.push_back(dec("0.512194712"));
    const auto values = fixed_value_set(rng_, f.lo, f.hi, a, f.distinct, pool1, must);
    for (int i = 1; i <= d1.npts; ++i) at(d1, i, k) = a;
    std::vector<int> pts = {1};
    for (std::size_t r = 0; r < others.size(); ++r)
      if (cells[r][n]) pts.push_back(others[r]);
    std::map<int, double> forced_values;
    std::set<double> reserved;
    for (auto& [ik, v] : stated1_)
      if (ik.second == k) forced_values[ik.first] = v;
    if (k == 64) forced_values[199] = dec("0.529695378"), forced_values[1] = dec("0.406802796");
    if (k == 73) forced_values[1] = dec("0.512194712"), forced_values[36] = dec("0.489292537"), reserved.insert(dec("0.489292537"));
    if (k == 67) forced_values[36] = dec("0.879096011");
    const double far = std::fabs(values.front() - a) > std::fabs(values.back() - a) ? values.front() : values.back();
    for (auto& [i, ks] : group_cells)
      if (ks.count(k)) forced_values[i] = far;
    fill_deviations(rng_, d1, k, pts, values, a, forced_values, reserved);
  }
}

// D2's fixed inputs: the inputs each deviating point deviates in, the value
// set of each input, then the values.
void Pair::d2_fixed_inputs() {
  DesignSetData& d2 = b_.d2;
  const ProblemState& ps = problem();
  const int nin1 = b_.d1.nin, nin2 = d2.nin, first_fixed = kFree + 1;
  const auto pool2 = values_of(fact_by_id(f2_, "fixed-values").at("values"));
  // The stated values of point 1 in the fixed inputs.
  std::map<int, double> point1;
  for (auto& [ik, v] : stated2_)
    if (ik.first == 1 && ik.second >= first_fixed) point1[ik.second] = v;
  // D1 input of each D2 input that both maps feed from the same aaaa entry.
  std::map<int, int> shared;
  for (int k2 = first_fixed; k2 <= nin2; ++k2)
    for (int k1 = first_fixed; k1 <= nin1; ++k1)
      if (ps.eeee2opt[k2 - 1] == ps.uuuu2opt[k1 - 1]) shared[k2] = k1;
  std::vector<double> a2(nin2 + 1);
  for (int k = first_fixed; k <= nin2; ++k) a2[k] = ps.aaaa[-ps.eeee2opt[k - 1] - 1];
  // Deviating points of D2: 18 paired points (in D2's own fixed inputs only)
  // and the points of its own.
  std::vector<int> own_inputs;
  for (int k = first_fixed; k <= nin2; ++k)
    if (!shared.count(k)) own_inputs.push_back(k);
  std::vector<int> paired2;
  for (auto [i2, i1] : pair_of_) paired2.push_back(i2);
  rng2_.shuffle(paired2);
  std::vector<int> paired_dev(paired2.begin(), paired2.begin() + 18);
  const int all_input = 64;   // every deviating point deviates here
  const int rare_input = 73;  // 3 deviations
  std::map<int, std::set<int>> devset;  // point -> deviating inputs
  for (int i : paired_dev) {
    std::vector<int> ins = own_inputs;
    std::erase(ins, all_input);
    std::erase(ins, rare_input);
    rng2_.shuffle(ins);
    std::set<int> d = {all_input};
    const int extra = rng2_.between(1, 8);
    for (int n = 0; n < extra; ++n) d.insert(ins[n]);
    devset[i] = d;
  }
  std::vector<int> inputs37;
  for (int k = first_fixed; k <= nin2; ++k)
    if (k != all_input && k != rare_input) inputs37.push_back(k);
  auto random_devs = [&](int count) {
    std::vector<int> ins = inputs37;
    rng2_.shuffle(ins);
    std::set<int> d = {all_input};
    for (int n = 0; n + 1 < count; ++n) d.insert(ins[n]);
    return d;
  };
  const std::vector<int>& ta = triple_a_;
  const std::vector<int>& tb = triple_b_;
  std::vector<int> own_order = own2_;
  std::erase(own_order, 1);
  for (const auto& t : {ta, tb})
    for (int i : t) std::erase(own_order, i);
  for (int t : near_points_) std::erase(own_order, t);
  rng2_.shuffle(own_order);
  // `shared_pattern` of D2's own points share one set of values; one other
  // deviates in `differ_max` inputs (all but the rare one), one in two.
  const Json& fp = fact_by_id(f2_, "fixed-points");
  const std::size_t n_pattern = fp.at("shared_pattern").get<std::size_t>();
  std::vector<int> pattern_points(own_order.begin(), own_order.begin() + n_pattern);
  const auto pattern = random_devs(20);
  for (int i : pattern_points) devset[i] = pattern;
  for (std::size_t n = n_pattern; n < own_order.size(); ++n) devset[own_order[n]] = random_devs(rng2_.between(2, 35));
  devset[own_order[n_pattern]] = random_devs(fp.at("differ_max"));
  devset[own_order[n_pattern + 1]] = {all_input, 81};
  devset[1] = random_devs(rng2_.between(10, 30));
  for (auto [k, v] : point1) devset[1].insert(k);
  for (const auto& t : {ta, tb}) {
    devset[t[0]] = random_devs(rng2_.between(2, 35));
    devset[t[1]] = devset[t[2]] = devset[t[0]];
  }
  for (const auto& c : clusters_)
    if (c[0] != 1) devset[c[0]] = random_devs(rng2_.between(2, 35));
  devset[clusters_[0][0]].erase(nin2);  // s(188,96) holds the fixed value
  for (const auto& c : clusters_)
    for (std::size_t n = 1; n < c.size(); ++n) devset[c[n]] = devset[c[0]];
  // The rare input: three of D2's own points, none of the shared patterns.
  for (std::size_t n = 30, added = 0; added < 3; ++n)
    if (!near_points_.count(own_order[n])) devset[own_order[n]].insert(rare_input), ++added;

  // Value sets of D2's fixed inputs: point 1's stated values, and the ends
  // of the bands the recipe keeps some inputs in.
  std::map<int, std::vector<double>> vset;
  std::map<int, std::vector<double>> must2 = {{73, {dec("0.512194712")}},
                                              {80, {dec("0.502813168")}},
                                              {62, {dec("0.34309981"), dec("1.135132644")}},
                                              {92, {dec("0.34309981"), dec("1.135132644")}},
                                              {96, {dec("0.502813168"), dec("0.879096011")}},
                                              {95, {dec("0.502813168"), dec("0.879096011")}}};
  for (auto [k, v] : point1) must2[k].push_back(v);
  std::set<double> covered;
  const Json& spread = fact_by_id(f2_, "spread-fixed");
  const double spread_min = dec(spread.at("min")), spread_max = dec(spread.at("max"));
  for (int k = first_fixed; k <= nin2; ++k) {
    std::set<double> v = {a2[k]};
    for (double x : must2[k]) v.insert(x);
    int want = k == rare_input ? 2 : k == 65 ? 5 : rng2_.between(2, 5);
    want = std::max<int>(want, static_cast<int>(v.size()));
    if (k == rare_input) {
      vset[k] = {v.begin(), v.end()};
      continue;
    }
    std::vector<double> cand = pool2;
    rng2_.shuffle(cand);
    // Prefer values not used yet so that every value of the pool occurs.
    std::stable_sort(cand.begin(), cand.end(), [&](double x, double y) { return !covered.count(x) && covered.count(y); });
    for (double x : cand) {
      if (static_cast<int>(v.size()) >= want) break;
      if (v.count(x)) continue;
      std::set<double> t = v;
      t.insert(x);
      const double sp = *t.rbegin() - *t.begin();
      const bool extreme_ok = (k == 62 || k == 92) ? true : (sp > spread_min && sp < spread_max);
      if (k == 80 && (x < dec("0.502813168") || x > dec("0.529695378"))) continue;
      // Inputs 95 and 96 span 0.502813168 to 0.879096011, as the theta of g5
      // and g6 at the low end needs.
      if ((k == 95 || k == 96) && (x < dec("0.502813168") || x > dec("0.879096011"))) continue;
      if ((k == 62 || k == 92) && (x < dec("0.34309981") || x > dec("1.135132644"))) continue;
      if (extreme_ok) v = t;
    }
    vset[k] = {v.begin(), v.end()};
    covered.insert(v.begin(), v.end());
  }
  covered.insert(vset[rare_input].begin(), vset[rare_input].end());
  if (covered.size() != pool2.size()) throw std::runtime_error("D2: not every fixed value occurs");

  for (int k = first_fixed; k <= nin2; ++k) {
    for (int i = 1; i <= d2.npts; ++i) at(d2, i, k) = a2[k];
    // Copies (later triple members, the pattern, cluster members) follow.
    std::vector<int> pts;
    for (auto& [i, d] : devset)
      if (d.count(k) && !later_member(i) && !in({pattern_points.begin() + 1, pattern_points.end()}, i) && own_row(i))
        pts.push_back(i);
    std::map<int, double> fv;
    if (point1.count(k)) fv[1] = point1.at(k);
    fill_deviations(rng2_, d2, k, pts, vset[k], a2[k], fv);
    for (const auto& t : {ta, tb})
      for (int n = 1; n < 3; ++n) at(d2, t[n], k) = at(d2, t[0], k);
    for (int i : pattern_points) at(d2, i, k) = at(d2, pattern_points[0], k);
    for (const auto& c : clusters_)
      for (int i : c) at(d2, i, k) = at(d2, c[0], k);
  }
  // Paired points copy D1 in the shared inputs (all fixed there).
  for (auto [i2, i1] : pair_of_)
    for (auto [k2, k1] : shared)
      if (at(d2, i2, k2) != at(b_.d1, i1, k1)) throw std::runtime_error("D2: a paired point deviates in a shared input");
}

}  // namespace

D1D2 build_d1_d2(std::uint64_t seed, const Json& d1_facts, const Json& d2_facts) {
  return Pair(seed, d1_facts, d2_facts).build();
}

}  // namespace tavrel::builder
