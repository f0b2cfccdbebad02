// Builds design set D7: 812 points over the 84 inputs of xssss.
//
// Inputs 60 to 84 (the fixed-value inputs) take a few discrete levels each;
// the 25 levels of a point form its configuration. The shared
// configurations, their places in the point order and the level counts per
// input are fixed; the points with a configuration of their own get the
// remaining levels, dealt out until every count and bound holds.
//
// Inputs 1 to 59 (the design-variable inputs) lie on the 0.05 grid from 0.7
// to 2.2 (two points hold values on the 0.01 grid). They are built by
// simulated annealing on one cost that sums the squared misses of every
// count, share, mean and spread that the set must show; the stated rows,
// runs and tied points are fixed or linked before the search starts.
//
// When the plan asks for it ("counterparts_from": "D10"), the points that
// agree with points of D10 (d10_counterparts.h) take the design-variable
// values of their D10 points: if D10 holds them as this recipe makes them
// from the facts alone, the set is that one; otherwise they are held at
// D10's values and the search moves only the others. That every other point
// stays 6 inputs away from every D10 point is left to the fact check.
//
// Deterministic: the plan's seed and the builder's generator. The levels of
// the fixed-value inputs, the shared configurations, point 1's fixed values
// and g9's theta come from the fact files (D7.json, g9.json).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "d10_counterparts.h"
#include "decimals.h"
#include "prng.h"
#include "set_facts.h"
#include "table_build.h"

namespace tavrel::builder {
namespace {

constexpr int kPoints = 812;
constexpr int kDesign = 59;  // inputs 1..59
constexpr int kFixed = 25;   // inputs 60..84
constexpr int kLevels = 31;  // 0.7, 0.75, ..., 2.2

// The draws of this recipe over the builder's generator: integers by the
// remainder of one draw and normal deviates by Box-Muller, the mappings the
// set was first drawn with (its bytes depend on them).
struct Rng {
  Prng prng;
  double unit() { return prng.unit(); }
  int below(int n) { return static_cast<int>(prng.next() % static_cast<std::uint64_t>(n)); }
  double normal() {
    double u = unit(), v = unit();
    if (u < 1e-300) u = 1e-300;
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
  }
};

template <class T>
void shuffle(std::vector<T>& v, Rng& rng) {
  for (int i = static_cast<int>(v.size()) - 1; i > 0; --i) std::swap(v[i], v[rng.below(i + 1)]);
}

// ---------------------------------------------------------------- levels of the fixed-value inputs

struct LevelRule {
  int input;
  std::vector<std::pair<std::string, int>> levels;  // value and count; first: the reference level
};

// What the recipe reads from the fact files, once per build.
struct Stated {
  std::vector<LevelRule> rules;              // inputs 60..84 (fact fixed-levels)
  std::vector<std::vector<std::pair<int, std::string>>> shared;  // off-reference levels (fact configurations)
  std::vector<std::string> shared_names;     // their names, in the order of Kind
  std::vector<std::pair<int, int>> shared_span;  // first and last point of each
  std::vector<std::vector<int>> shared_points;   // points stated for a configuration (config_points facts)
  int singletons = 0;                        // points with a configuration of their own
  std::vector<int> linked_inputs;            // inputs that leave the reference at the same points
  int linked_singles = 0;                    // points of their own among those, point 1 aside
  std::vector<int> twin_inputs;              // inputs in which the last point of its own differs from its twin
  std::array<std::string, kFixed> point1;    // point 1 in inputs 60..84 (fact row-1)
  std::array<double, kFixed> g9_theta{};     // g9's theta of inputs 60..84
  // The design-variable block, in hundredths.
  std::map<int, std::map<int, int>> cells;   // point -> input -> value: stated rows, off-grid points, input 15
  std::map<int, int> run_from;               // input -> first point of its trailing run of 0.7
  std::map<int, int> count07, count22;       // input -> exact count at 0.7 / 2.2 (the extremes)
  std::pair<int, int> range07, range22;      // least and most of those counts over the columns
  std::map<int, int> level_total;            // level -> its count over the block (stated ones)
  int others_min = 0, others_max = 0;        // the count of every other level lies between
  // The points with the most values at 0.7 and at 2.2 and the smallest mean,
  // and the points with no 0.7.
  int most07_point = 0, most07 = 0, most22_point = 0, most22 = 0, least_mean_point = 0;
  std::vector<int> no07_points;
  std::map<int, std::pair<int, int>> ref_span;  // input -> range over the reference points (the narrowest)
  struct StretchFigures {
    int first, last;
    double pct07, mean, spread;
    std::map<std::string, int> configs;  // points of each shared configuration
    int off_lo = 0, off_hi = 0;          // off-reference inputs of a point of its own
  };
  std::vector<StretchFigures> stretches;
};
Stated g_stated;


int hundredths(const Json& v) { return static_cast<int>(std::lround(dec(v) * 100.0)); }

// The stated figures of the design-variable block (inputs 1..59).
void read_design_block(const Json& d7, Stated& st) {
  for (const char* id : {"row-1", "row-812"}) {
    const Json& row = fact_by_id(d7, id);
    int k = row.at("from");
    for (const Json& v : row.at("values"))
      if (k <= kDesign) st.cells[row.at("point")][k++] = hundredths(v);
  }
  for (const char* id : {"off-grid-31", "off-grid-233"}) {
    const Json& f = fact_by_id(d7, id);
    for (const auto& [k, v] : f.at("values").items()) st.cells[f.at("point")][std::stoi(k)] = hundredths(v);
  }
  for (const Json& g : fact_by_id(d7, "single-input-pairs").at("groups"))
    for (const auto& [k, by_point] : g.items())
      for (const auto& [p, v] : by_point.items()) st.cells[std::stoi(p)][std::stoi(k)] = hundredths(v);
  // A pair that agrees in every design-variable input shares its stated cells.
  for (const Json& p : fact_by_id(d7, "pairs-equal-design").at("pairs")) {
    const int a = p.at("pair").at(0), b = p.at("pair").at(1);
    for (auto [x, y] : {std::pair{a, b}, std::pair{b, a}})
      if (st.cells.count(x))
        for (auto [k, h] : std::map<int, int>(st.cells[x])) st.cells[y].emplace(k, h);
  }
  for (const char* id : {"trailing-runs", "trailing-run-43"}) {
    const Json& f = fact_by_id(d7, id);
    for (const auto& [k, from] : f.at("runs").items()) st.run_from[std::stoi(k)] = from;
    if (f.contains("except_points"))
      for (const auto& [p, v] : f.at("except_points").items())
        for (const auto& [k, from] : f.at("runs").items()) st.cells[std::stoi(p)][std::stoi(k)] = hundredths(v);
  }
  for (auto [id, counts] : {std::pair{"count-07-per-column", &st.count07}, std::pair{"count-22-per-column", &st.count22}}) {
    const Json& f = fact_by_id(d7, id);
    (*counts)[f.at("argmin")] = f.at("min");
    (*counts)[f.at("argmax")] = f.at("max");
    (counts == &st.count07 ? st.range07 : st.range22) = {f.at("min"), f.at("max")};
  }
  const Json& vc = fact_by_id(d7, "value-counts");
  for (const auto& [v, n] : vc.at("counts").items()) st.level_total[(hundredths(Json(v)) - 70) / 5] = n;
  st.others_min = vc.at("others_min");
  st.others_max = vc.at("others_max");
  const Json& pe = fact_by_id(d7, "point-extremes");
  st.most07_point = pe.at("most_at_lower").at("point");
  st.most07 = pe.at("most_at_lower").at("count");
  st.most22_point = pe.at("most_at_upper").at("point");
  st.most22 = pe.at("most_at_upper").at("count");
  st.least_mean_point = pe.at("smallest_mean").at("point");
  st.no07_points = pe.at("none_at_lower").get<std::vector<int>>();
  for (const auto& [k, span] : fact_by_id(d7, "reference-config-spans").at("narrowest").items())
    st.ref_span[std::stoi(k)] = {hundredths(span.at(0)), hundredths(span.at(1))};
  for (const Json& f : fact_by_id(d7, "stretches").at("stretches"))
  {
    Stated::StretchFigures t{f.at("points").at(0), f.at("points").at(1), dec(f.at("at_07_percent")), dec(f.at("mean")),
                             dec(f.at("spread")), f.at("configs").get<std::map<std::string, int>>()};
    if (f.contains("singleton_off")) t.off_lo = f.at("singleton_off").at(0), t.off_hi = f.at("singleton_off").at(1);
    st.stretches.push_back(t);
  }
}

void read_stated(const Json& d7, const Json& g9) {
  Stated st;
  read_design_block(d7, st);
  for (int input = kDesign + 1; input <= kDesign + kFixed; ++input) {
    LevelRule rule{input, {}};
    for (const Json& l : fact_by_id(d7, "fixed-levels").at("levels").at(std::to_string(input)))
      rule.levels.push_back({l.at(0).get<std::string>(), l.at(1).get<int>()});
    st.rules.push_back(rule);
  }
  const Json& configs = fact_by_id(d7, "configurations");
  st.singletons = configs.at("singletons");
  for (const Json& c : configs.at("shared")) {
    std::vector<std::pair<int, std::string>> off;
    for (const auto& [input, value] : c.at("off").items()) off.push_back({std::stoi(input), value.get<std::string>()});
    st.shared.push_back(off);
    st.shared_names.push_back(c.at("name"));
    st.shared_span.push_back({c.at("first"), c.at("last")});
    st.shared_points.emplace_back();
  }
  // The points the config_points facts state, by configuration.
  for (const char* id : {"config-3-points", "config-53-late"})
    for (const Json& c : fact_by_id(d7, id).at("configs")) {
      std::vector<std::pair<int, std::string>> off;
      for (const auto& [input, value] : c.at("off").items()) off.push_back({std::stoi(input), value.get<std::string>()});
      const auto it = std::find(st.shared.begin(), st.shared.end(), off);
      if (it == st.shared.end()) throw std::runtime_error(std::string("D7: ") + id + " names no shared configuration");
      for (int q : c.at("points").get<std::vector<int>>()) st.shared_points[it - st.shared.begin()].push_back(q);
    }
  const Json& linked = fact_by_id(d7, "shared-off-points");
  st.linked_inputs = linked.at("inputs").get<std::vector<int>>();
  st.linked_singles = fact_by_id(d7, "off-reference-133").at("singletons").get<int>() - 1;
  for (const Json& p : fact_by_id(d7, "pairs-equal-design").at("pairs"))
    if (p.at("pair").at(1) == st.stretches.at(1).last) st.twin_inputs = p.at("differ").get<std::vector<int>>();
  const Json& row1 = fact_by_id(d7, "row-1");
  const Json& theta = fact_by_id(g9, "theta-table");
  for (int f = 0; f < kFixed; ++f) {
    st.point1[f] = row1.at("values").at(kDesign + f - (row1.at("from").get<int>() - 1)).get<std::string>();
    st.g9_theta[f] = dec(theta.at("values").at(kDesign + f - (theta.at("from").get<int>() - 1)));
  }
  g_stated = st;
}

const std::vector<LevelRule>& level_rules() { return g_stated.rules; }

int level_index(int input, const std::string& value) {
  const auto& rule = level_rules()[input - 60];
  for (std::size_t l = 0; l < rule.levels.size(); ++l)
    if (value == rule.levels[l].first) return static_cast<int>(l);
  throw std::logic_error("D7: no level " + value + " in input " + std::to_string(input));
}

// A configuration: the level index of each fixed-value input (0: reference).
using Config = std::array<int, kFixed>;

Config config_of(const std::vector<std::pair<int, std::string>>& off) {
  Config c{};
  for (auto [input, value] : off) c[input - 60] = level_index(input, value);
  return c;
}

enum Kind { kRef, kC76, kC53, kC31, kC30, kC3a, kC3b, kSingle, kKinds };

// The shared configurations in the order of Kind.
const std::array<Config, kSingle>& shared_configs() {
  static const std::array<Config, kSingle> configs = [] {
    if (g_stated.shared.size() != kSingle) throw std::runtime_error("D7: expected " + std::to_string(kSingle) + " shared configurations");
    std::array<Config, kSingle> c;
    for (int k = 0; k < kSingle; ++k) c[k] = config_of(g_stated.shared[k]);
    return c;
  }();
  return configs;
}

// The Kind of a shared configuration by its name in the fact file.
Kind kind_named(const std::string& name) {
  const auto& n = g_stated.shared_names;
  const auto it = std::find(n.begin(), n.end(), name);
  if (it == n.end()) throw std::runtime_error("D7: no shared configuration named " + name);
  return static_cast<Kind>(it - n.begin());
}

// The stretch (0..3) of point p.
int stretch_of_point(int p) {
  for (std::size_t s = 0; s < g_stated.stretches.size(); ++s)
    if (p <= g_stated.stretches[s].last) return static_cast<int>(s);
  throw std::logic_error("D7: a point beyond the last stretch");
}

double level_value(int f, int l) { return dec(level_rules()[f].levels[l].first); }

double g9_fixed_sum(const Config& c) {
  double sum = 0;
  for (int f = 0; f < kFixed; ++f)
    sum += g_stated.g9_theta[f] * std::pow(std::fabs(level_value(f, 0) - level_value(f, c[f])), 1.9);
  return sum;
}

int off_count(const Config& c) {
  return static_cast<int>(std::count_if(c.begin(), c.end(), [](int l) { return l != 0; }));
}

// ---------------------------------------------------------------- configurations of the points

struct Plan {
  std::array<Kind, kPoints + 1> kind{};  // by point number
  std::array<Config, kPoints + 1> config{};
};

// Places the shared configurations in the point order: their fixed points
// first, then the stated number in each stretch at random free places.
void place_kinds(Plan& plan, Rng& rng, const Json& fill_order) {
  std::array<bool, kPoints + 1> set{};
  auto fix = [&](int p, Kind k) { plan.kind[p] = k; set[p] = true; };
  const auto& span = g_stated.shared_span;
  fix(1, kSingle);  // off the reference in every fixed-value input
  for (Kind k : {kRef, kC31, kC30, kC76, kC53}) fix(span[k].first, k);
  for (int k = 0; k < kSingle; ++k)
    for (int p : g_stated.shared_points[k]) fix(p, static_cast<Kind>(k));
  // Point 233 (the second off-grid point) and point 319 (input 15 apart
  // from 338) share the 76-point configuration; point 287 is the reference
  // twin of 376, the last point of a configuration of its own.
  fix(233, kC76);
  fix(319, kC76);
  for (Kind k : {kC76, kC31, kC30}) fix(span[k].second, k);
  fix(287, kRef);
  const int last_single = g_stated.stretches[1].last;
  fix(last_single, kSingle);
  for (int p = last_single + 1; p <= kPoints; ++p)
    if (!set[p]) fix(p, kRef);

  // Remaining numbers per stretch, each kind only at or before its last point,
  // in the plan's order.
  struct Need { Kind kind; int count; int first; int last; };
  auto fill = [&](int from, int to, std::vector<Need> needs, Kind rest) {
    for (const Need& n : needs) {
      std::vector<int> free;
      for (int p = std::max(from, n.first); p <= std::min(to, n.last); ++p)
        if (!set[p]) free.push_back(p);
      int have = 0;
      for (int p = from; p <= to; ++p) have += set[p] && plan.kind[p] == n.kind;
      shuffle(free, rng);
      int want = n.count - have;
      if (want < 0 || want > static_cast<int>(free.size())) throw std::logic_error("D7: cannot place kinds");
      for (int j = 0; j < want; ++j) fix(free[j], n.kind);
    }
    for (int p = from; p <= to; ++p)
      if (!set[p]) fix(p, rest);
  };
  for (std::size_t s = 0; s < fill_order.size(); ++s) {
    const auto& st = g_stated.stretches[s];
    std::vector<Need> needs;
    for (const Json& name : fill_order[s]) {
      const Kind k = kind_named(name);
      needs.push_back({k, st.configs.at(name), span[k].first, span[k].second});
    }
    fill(st.first, st.last, needs, kSingle);
  }
}

// Deals the levels that the shared configurations leave over to the points
// with a configuration of their own. Returns false when a bound cannot be
// met with this draw.
bool deal_singletons(Plan& plan, Rng& rng) {
  std::vector<int> singles;
  for (int p = 1; p <= kPoints; ++p)
    if (plan.kind[p] == kSingle) singles.push_back(p);
  if (static_cast<int>(singles.size()) != g_stated.singletons)
    throw std::logic_error("D7: expected " + std::to_string(g_stated.singletons) + " points with a configuration of their own");
  for (int p = 1; p <= kPoints; ++p)
    if (plan.kind[p] != kSingle) plan.config[p] = shared_configs()[plan.kind[p]];

  // Levels left per input after the shared configurations.
  std::array<std::vector<int>, kFixed> left;
  for (int f = 0; f < kFixed; ++f) {
    const auto& rule = level_rules()[f];
    for (std::size_t l = 1; l < rule.levels.size(); ++l) {
      int used = 0;
      for (int p = 1; p <= kPoints; ++p) used += plan.kind[p] != kSingle && plan.config[p][f] == static_cast<int>(l);
      for (int n = rule.levels[l].second - used; n > 0; --n) left[f].push_back(static_cast<int>(l));
    }
  }
  auto take = [&](int f, int l) {
    auto it = std::find(left[f].begin(), left[f].end(), l);
    if (it == left[f].end()) throw std::logic_error("D7: level not left");
    left[f].erase(it);
  };
  Config& c1 = plan.config[1];
  for (int f = 0; f < kFixed; ++f) {
    c1[f] = level_index(60 + f, g_stated.point1[f]);
    take(f, c1[f]);
  }
  // The last point of its own in the second stretch differs from its twin
  // (a reference point) in exactly the stated inputs.
  const int last_single = g_stated.stretches[1].last;
  Config& own_twin = plan.config[last_single];
  own_twin = Config{};
  for (int input : g_stated.twin_inputs) {
    int f = input - 60;
    int l = left[f][rng.below(static_cast<int>(left[f].size()))];
    own_twin[f] = l;
    take(f, l);
  }
  std::vector<int> others;
  for (int p : singles)
    if (p != 1 && p != last_single) others.push_back(p);
  for (int p : others) plan.config[p] = Config{};
  // More points of their own leave the reference in the linked inputs.
  shuffle(others, rng);
  std::set<int> linked(others.begin(), others.begin() + g_stated.linked_singles);
  for (int p : linked)
    for (int input : g_stated.linked_inputs) {
      int f = input - 60;
      plan.config[p][f] = left[f].front();
    }
  for (int input : g_stated.linked_inputs) {
    int f = input - 60;
    left[f].erase(left[f].begin(), left[f].begin() + g_stated.linked_singles);
  }
  // The other inputs: their levels go to random points, more often to the
  // first stretch, whose points are off in 7 to 25 inputs.
  for (int f = 0; f < kFixed; ++f) {
    if (left[f].empty()) continue;
    std::vector<std::pair<double, int>> keyed;
    for (int p : others) keyed.push_back({rng.unit() * (stretch_of_point(p) == 0 ? 1.0 : 1.8), p});
    std::sort(keyed.begin(), keyed.end());
    if (left[f].size() > keyed.size()) return false;
    for (std::size_t j = 0; j < left[f].size(); ++j) plan.config[keyed[j].second][f] = left[f][j];
  }
  // Three points take the ends of the stated ranges of off-reference
  // counts: 7 in the first stretch, 2 and 16 in the second.
  std::map<int, int> target;
  auto designate = [&](bool first_stretch, bool in_linked, int count) {
    for (int p : others)
      if ((stretch_of_point(p) == 0) == first_stretch && (linked.count(p) > 0) == in_linked && !target.count(p)) {
        target[p] = count;
        return;
      }
  };
  const auto& st = g_stated.stretches;
  designate(true, false, st[0].off_lo);
  designate(false, false, st[1].off_lo);
  designate(false, true, st[1].off_hi);
  auto lo = [&](int p) { return target.count(p) ? target[p] : st[stretch_of_point(p)].off_lo; };
  auto hi = [&](int p) { return target.count(p) ? target[p] : st[stretch_of_point(p)].off_hi; };
  // Repair the bounds by moving one level at a time between two points.
  for (int round = 0; round < 20000; ++round) {
    int bad = -1;
    for (int p : others) {
      int n = off_count(plan.config[p]);
      if (n < lo(p) || n > hi(p)) { bad = p; break; }
    }
    if (bad < 0) break;
    bool need_more = off_count(plan.config[bad]) < lo(bad);
    int q = others[rng.below(static_cast<int>(others.size()))];
    int f = rng.below(kFixed);
    const auto& li = g_stated.linked_inputs;
    if (std::find(li.begin(), li.end(), 60 + f) != li.end() || f == 4) continue;
    Config& from = need_more ? plan.config[q] : plan.config[bad];
    Config& to = need_more ? plan.config[bad] : plan.config[q];
    int donor = need_more ? q : bad;
    if (from[f] == 0 || to[f] != 0) continue;
    if (need_more && off_count(from) <= lo(donor)) continue;
    if (!need_more && off_count(to) >= hi(q)) continue;
    std::swap(from[f], to[f]);
  }
  for (int p : others) {
    int n = off_count(plan.config[p]);
    if (n < lo(p) || n > hi(p)) return false;
  }
  if (off_count(c1) != 25) return false;
  // Every configuration of its own is distinct from all others, and no term
  // loses more to the fixed-value distances in g9 than point 1's.
  std::set<Config> seen(shared_configs().begin(), shared_configs().end());
  double limit = g9_fixed_sum(c1);
  for (int p : singles) {
    if (!seen.insert(plan.config[p]).second) return false;
    if (p != 1 && g9_fixed_sum(plan.config[p]) >= limit - 1e-4) return false;
  }
  for (int p = 1; p <= kPoints; ++p)
    if (p != 1 && g9_fixed_sum(plan.config[p]) >= limit - 1e-4) return false;
  return true;
}

// ---------------------------------------------------------------- design-variable block

// Values are held in hundredths: 70 .. 220.
int level_of(int h) { return (h - 70) / 5; }
int hundredths_of_level(int l) { return 70 + 5 * l; }

enum Mode { kModeLow, kModeHigh, kModeInner };

struct Column {
  Mode mode = kModeLow;
  int count07_exact = -1;  // -1: within the general bounds
  int count22_exact = -1;
  std::array<bool, kLevels> forbidden{};
  int ref_lo = 70, ref_hi = 220;  // range of the reference-configuration points
};

struct Stretch {
  int first, last;
  int c07_lo, c07_hi;     // values at 0.7
  long sum_lo, sum_hi;    // sum of the hundredths
  double sd_lo, sd_hi;    // mean over the columns of the population standard deviation
};

struct Cell {
  bool fixed = false;
  int master = -1;  // index of the cell whose value this one copies, or -1
};

class DesignBlock {
 public:
  // `options`: the recipe's choices for the columns (the stage's options).
  // `held`: points whose design-variable values are given (hundredths, input 1 first).
  DesignBlock(const Plan& plan, Rng& rng, const Json& options, const std::map<int, std::vector<int>>& held)
      : plan_(plan), rng_(rng), options_(&options), held_(&held) {
    setup();
  }
  void anneal();
  int value(int point, int input) const { return h_[idx(point, input)]; }
  // Whether a point may hold `row` (hundredths, input 1 first) as given: its
  // fixed cells hold those values, its cells copy no other point's, and
  // every other value is one the point may take.
  bool may_hold(int point, const std::vector<int>& row) const;
  // Whether the reference-configuration points must reach h in input k.
  bool reference_end(int input, int h) const { return h == col_[input].ref_lo || h == col_[input].ref_hi; }
  double cost() const { return total_cost(); }

 private:
  static int idx(int point, int input) { return (input - 1) * kPoints + (point - 1); }
  void setup();
  void init_values();
  void recount();
  double column_cost(int k) const;
  double point_cost(int p) const;
  double stretch_cost(int s) const;
  double global_cost(int l) const;
  double extremes_cost() const;
  double total_cost() const;
  double move_cost(int input, int old, int h, const std::vector<int>& points) const;
  bool allowed(int point, int input, int h) const;
  int stretch_of(int p) const { return stretch_of_point(p); }
  void apply(int point, int input, int h);  // changes one cell and its counts

  const Plan& plan_;
  Rng& rng_;
  const Json* options_;
  const std::map<int, std::vector<int>>* held_;
  std::array<double, 2> least_sums_{};  // plan: the band of the smallest mean's sum
  double other_sums_min_ = 0;           // plan: the floor of every other sum
  std::vector<int> h_ = std::vector<int>(kPoints * kDesign, 70);
  std::vector<Cell> cell_ = std::vector<Cell>(kPoints * kDesign);
  std::vector<std::vector<int>> followers_ = std::vector<std::vector<int>>(kPoints * kDesign);
  std::array<Column, kDesign + 1> col_{};
  std::array<Stretch, 4> st_{};
  std::array<bool, kPoints + 1> no07_{};
  std::vector<bool> before_run_ = std::vector<bool>(kPoints * kDesign);
  // counts
  std::array<std::array<int, kLevels>, kDesign + 1> cnt_{};   // all points on the grid
  std::array<std::array<int, kLevels>, kDesign + 1> cntx_{};  // without points 31 and 233
  std::array<std::array<int, kLevels>, kDesign + 1> cref_{};  // reference-configuration points
  std::array<int, kLevels> glob_{};
  std::array<std::array<long, kDesign + 1>, 4> ssum_{}, ssq_{};
  std::array<int, 4> s07_{};
  std::array<int, kPoints + 1> p07_{}, p22_{};
  std::array<long, kPoints + 1> psum_{};
};

bool DesignBlock::may_hold(int point, const std::vector<int>& row) const {
  for (int k = 1; k <= kDesign; ++k) {
    const int i = idx(point, k), h = row.at(k - 1);
    if (cell_[i].master >= 0 || !followers_[i].empty()) return false;
    if (cell_[i].fixed ? h_[i] != h : !allowed(point, k, h)) return false;
  }
  return true;
}

bool DesignBlock::allowed(int point, int input, int h) const {
  if (h < 70 || h > 220 || (h - 70) % 5 != 0) return false;
  const Column& c = col_[input];
  if (c.forbidden[level_of(h)]) return false;
  if (h == 70 && (no07_[point] || before_run_[idx(point, input)])) return false;
  if (plan_.kind[point] == kRef && (h < c.ref_lo || h > c.ref_hi)) return false;
  return true;
}

void DesignBlock::setup() {
  // Column roles: which value is most common, exact counts, missing levels
  // and the range that the reference-configuration points keep.
  const Json& o = *options_;
  least_sums_ = {o.at("least_mean_sums").at(0).get<double>(), o.at("least_mean_sums").at(1).get<double>()};
  other_sums_min_ = o.at("other_sums_min").get<double>();
  for (int k : o.at("high_mode_inputs").get<std::vector<int>>()) col_[k].mode = kModeHigh;
  for (int k : o.at("inner_mode_inputs").get<std::vector<int>>()) col_[k].mode = kModeInner;
  for (auto [k, n] : g_stated.count07) col_[k].count07_exact = n;
  for (auto [k, n] : g_stated.count22) col_[k].count22_exact = n;
  for (const auto& [k, values] : o.at("forbidden_levels").items())
    for (const Json& v : values) col_[std::stoi(k)].forbidden[level_of(hundredths(v))] = true;
  auto ref_range = [&](int k, int lo, int hi) { col_[k].ref_lo = lo; col_[k].ref_hi = hi; };
  for (auto [k, span] : g_stated.ref_span) ref_range(k, span.first, span.second);
  for (const auto& [k, span] : o.at("reference_ranges").items()) ref_range(std::stoi(k), hundredths(span.at(0)), hundredths(span.at(1)));
  for (int p : g_stated.no07_points) no07_[p] = true;

  // Stretch targets, inside the intervals that round to the stated figures.
  auto stretch = [&](int s, int first, int last, double pct, double mean, double sd) {
    long n = static_cast<long>(last - first + 1) * kDesign;
    Stretch& t = st_[s];
    t.first = first;
    t.last = last;
    t.c07_lo = static_cast<int>(std::ceil((pct - 0.035) / 100.0 * n));
    t.c07_hi = static_cast<int>(std::floor((pct + 0.035) / 100.0 * n));
    t.sum_lo = static_cast<long>(std::ceil((mean - 0.00035) * 100.0 * n));
    t.sum_hi = static_cast<long>(std::floor((mean + 0.00035) * 100.0 * n));
    t.sd_lo = sd - 0.00035;
    t.sd_hi = sd + 0.00035;
  };
  if (g_stated.stretches.size() != st_.size()) throw std::runtime_error("D7: expected four stretches");
  for (std::size_t n = 0; n < st_.size(); ++n) {
    const auto& f = g_stated.stretches[n];
    stretch(static_cast<int>(n), f.first, f.last, f.pct07, f.mean, f.spread);
  }

  auto fix = [&](int p, int k, int h) {
    h_[idx(p, k)] = h;
    cell_[idx(p, k)].fixed = true;
  };
  // Unbroken runs of 0.7 at the end of some columns; the point before holds
  // another value.
  for (auto [k, from] : g_stated.run_from) {
    for (int p = from; p <= kPoints; ++p) fix(p, k, 70);
    before_run_[idx(from - 1, k)] = true;
  }
  // The stated rows, the off-grid points, the points that differ only in
  // input 15 and the exceptions to the runs.
  for (const auto& [p, by_input] : g_stated.cells)
    for (auto [k, h] : by_input) fix(p, k, h);
  // The points held at the values of their D10 counterparts; a stated value
  // of such a point must be the one it holds.
  for (const auto& [p, row] : *held_)
    for (int k = 1; k <= kDesign; ++k) {
      const int h = row.at(k - 1);
      if (cell_[idx(p, k)].fixed && h_[idx(p, k)] != h)
        throw std::runtime_error("D7: the D10 counterpart of point " + std::to_string(p) + " holds " +
                                 std::to_string(h / 100.0) + " in input " + std::to_string(k) + ", not the stated " +
                                 std::to_string(h_[idx(p, k)] / 100.0));
      fix(p, k, h);
    }
  auto link = [&](int master, int follower, bool all_inputs) {
    for (int k = 1; k <= kDesign; ++k) {
      if (!all_inputs && k == 15) continue;
      if (cell_[idx(follower, k)].fixed) continue;
      cell_[idx(follower, k)].master = idx(master, k);
      followers_[idx(master, k)].push_back(idx(follower, k));
    }
  };
  for (int p : {282, 320, 339}) link(356, p, false);
  link(287, g_stated.stretches[1].last, true);
  link(319, 338, false);
  for (int p : {705, 717}) link(688, p, false);
  init_values();
  recount();
}

void DesignBlock::init_values() {
  // Column centres and a spread that shrinks along the order of the points;
  // values below 0.7 or above 2.2 pile up at the bounds.
  const double spread[4] = {0.62, 0.55, 0.42, 0.34};
  const double shift[4] = {0.0, -0.10, -0.17, -0.22};
  for (int k = 1; k <= kDesign; ++k) {
    double centre = col_[k].mode == kModeLow ? 0.75 + 0.35 * rng_.unit()
                    : col_[k].mode == kModeHigh ? 1.95 + 0.25 * rng_.unit()
                                                : 1.25 + 0.5 * rng_.unit();
    for (int p = 1; p <= kPoints; ++p) {
      int i = idx(p, k);
      if (cell_[i].fixed || cell_[i].master >= 0) continue;
      int s = stretch_of(p);
      double v = centre + shift[s] + spread[s] * rng_.normal();
      int h = static_cast<int>(std::lround(std::clamp(v, 0.7, 2.2) * 20.0)) * 5;
      for (int tries = 0; !allowed(p, k, h) && tries < 200; ++tries)
        h = hundredths_of_level(rng_.below(kLevels));
      h_[i] = h;
    }
  }
  for (int i = 0; i < kPoints * kDesign; ++i)
    if (cell_[i].master >= 0) h_[i] = h_[cell_[i].master];
}

void DesignBlock::recount() {
  for (auto& a : cnt_) a.fill(0);
  for (auto& a : cntx_) a.fill(0);
  for (auto& a : cref_) a.fill(0);
  glob_.fill(0);
  for (auto& a : ssum_) a.fill(0);
  for (auto& a : ssq_) a.fill(0);
  s07_.fill(0);
  p07_.fill(0);
  p22_.fill(0);
  psum_.fill(0);
  for (int k = 1; k <= kDesign; ++k)
    for (int p = 1; p <= kPoints; ++p) {
      int h = h_[idx(p, k)];
      int s = stretch_of(p);
      ssum_[s][k] += h;
      ssq_[s][k] += static_cast<long>(h) * h;
      psum_[p] += h;
      if (h == 70) { ++s07_[s]; ++p07_[p]; }
      if (h == 220) ++p22_[p];
      if ((h - 70) % 5 != 0) continue;
      int l = level_of(h);
      ++cnt_[k][l];
      ++glob_[l];
      if (p != 31 && p != 233) ++cntx_[k][l];
      if (plan_.kind[p] == kRef) ++cref_[k][l];
    }
}

void DesignBlock::apply(int p, int k, int h) {
  int i = idx(p, k);
  int old = h_[i];
  if (old == h) return;
  int s = stretch_of(p);
  auto count = [&](int v, int d) {
    ssum_[s][k] += d * v;
    ssq_[s][k] += d * static_cast<long>(v) * v;
    psum_[p] += d * v;
    if (v == 70) { s07_[s] += d; p07_[p] += d; }
    if (v == 220) p22_[p] += d;
    if ((v - 70) % 5 != 0) return;
    int l = level_of(v);
    cnt_[k][l] += d;
    glob_[l] += d;
    if (p != 31 && p != 233) cntx_[k][l] += d;
    if (plan_.kind[p] == kRef) cref_[k][l] += d;
  };
  count(old, -1);
  count(h, +1);
  h_[i] = h;
}

double hinge(double v, double lo, double hi) {
  if (v < lo) return (lo - v) * (lo - v);
  if (v > hi) return (v - hi) * (v - hi);
  return 0.0;
}

double DesignBlock::column_cost(int k) const {
  const Column& c = col_[k];
  const auto& n = cnt_[k];
  double cost = 0;
  int c07 = n[0], c22 = n[kLevels - 1];
  // The stated extremes at their columns, every other column strictly between.
  const auto [lo07, hi07] = g_stated.range07;
  const auto [lo22, hi22] = g_stated.range22;
  cost += c.count07_exact >= 0 ? hinge(c07, c.count07_exact, c.count07_exact) : hinge(c07, lo07 + 1, hi07 - 1);
  cost += c.count22_exact >= 0 ? hinge(c22, c.count22_exact, c.count22_exact) : hinge(c22, lo22 + 1, hi22 - 1);
  int inner_max = 0;
  for (int l = 1; l < kLevels - 1; ++l) inner_max = std::max(inner_max, n[l]);
  if (c.mode == kModeLow) cost += hinge(c07 - std::max(inner_max, c22), 2, 1e9);
  if (c.mode == kModeHigh) cost += hinge(c22 - std::max(inner_max, c07), 2, 1e9);
  if (c.mode == kModeInner) cost += hinge(inner_max - std::max(c07, c22), 2, 1e9);
  for (int l = 0; l < kLevels; ++l)
    if (!c.forbidden[l]) cost += 4.0 * hinge(cntx_[k][l], 1, 1e9);
  // The reference-configuration points reach both ends of their range.
  cost += 4.0 * hinge(cref_[k][level_of(c.ref_lo)], 1, 1e9);
  cost += 4.0 * hinge(cref_[k][level_of(c.ref_hi)], 1, 1e9);
  return cost;
}

double DesignBlock::point_cost(int p) const {
  double cost = 0;
  if (!no07_[p]) cost += 4.0 * hinge(p07_[p], 1, 1e9);
  // The points with the most 0.7s and 2.2s; every other point keeps a margin
  // of two below them.
  const Stated& st = g_stated;
  cost += p == st.most07_point ? hinge(p07_[p], st.most07, st.most07) : hinge(p07_[p], 0, st.most07 - 2);
  cost += p == st.most22_point ? hinge(p22_[p], st.most22, st.most22) : hinge(p22_[p], 0, st.most22 - 2);
  // The point of the smallest mean: its sum of hundredths in the plan's
  // band; every other point at or above the plan's floor.
  cost += p == st.least_mean_point ? 0.01 * hinge(static_cast<double>(psum_[p]), least_sums_[0], least_sums_[1])
                                   : 0.01 * hinge(static_cast<double>(psum_[p]), other_sums_min_, 1e9);
  return cost;
}

double DesignBlock::stretch_cost(int s) const {
  const Stretch& t = st_[s];
  double n = t.last - t.first + 1;
  double sd = 0;
  long sum = 0;
  for (int k = 1; k <= kDesign; ++k) {
    double m = ssum_[s][k] / n;
    double var = ssq_[s][k] / n - m * m;
    sd += std::sqrt(std::max(var, 0.0)) / 100.0;
    sum += ssum_[s][k];
  }
  sd /= kDesign;
  return hinge(s07_[s], t.c07_lo, t.c07_hi) + 1e-2 * hinge(static_cast<double>(sum), t.sum_lo, t.sum_hi) +
         1e6 * hinge(sd, t.sd_lo, t.sd_hi);
}

double DesignBlock::global_cost(int l) const {
  const auto it = g_stated.level_total.find(l);
  if (it != g_stated.level_total.end()) return hinge(glob_[l], it->second, it->second);
  return hinge(glob_[l], g_stated.others_min, g_stated.others_max);
}

// The other levels occur between the stated least and most, both ends reached.
double DesignBlock::extremes_cost() const {
  int mn = 1 << 30, mx = 0;
  for (int l = 0; l < kLevels; ++l)
    if (!g_stated.level_total.count(l)) mn = std::min(mn, glob_[l]), mx = std::max(mx, glob_[l]);
  return hinge(mn, g_stated.others_min, g_stated.others_min) + hinge(mx, g_stated.others_max, g_stated.others_max);
}

double DesignBlock::total_cost() const {
  double cost = 0;
  for (int k = 1; k <= kDesign; ++k) cost += column_cost(k);
  for (int p = 1; p <= kPoints; ++p) cost += point_cost(p);
  for (int s = 0; s < 4; ++s) cost += stretch_cost(s);
  for (int l = 0; l < kLevels; ++l) cost += global_cost(l);
  return cost + extremes_cost();
}

// The part of the cost that a move of `input` from `old` to `h` at `points`
// can change: the column, the two levels, the extremes, the points and the
// stretches they fall in.
double DesignBlock::move_cost(int input, int old, int h, const std::vector<int>& points) const {
  std::array<bool, 4> st{};
  for (int q : points) st[stretch_of(q)] = true;
  double c = column_cost(input) + global_cost(level_of(old)) + global_cost(level_of(h)) + extremes_cost();
  for (int q : points) c += point_cost(q);
  for (int s = 0; s < 4; ++s)
    if (st[s]) c += stretch_cost(s);
  return c;
}

void DesignBlock::anneal() {
  std::vector<int> movable;
  for (int i = 0; i < kPoints * kDesign; ++i)
    if (!cell_[i].fixed && cell_[i].master < 0) movable.push_back(i);
  double cost = total_cost();
  // Around held points the search may take more steps ("held_steps") and
  // start again from where it ended while it ends above zero, up to
  // "held_restarts" times; a restart runs the cooler half of the schedule
  // (from the geometric mean of the two temperatures down), which moves the
  // set it starts from without undoing it.
  const bool held = !held_->empty();
  const long steps = held ? options_->value("held_steps", 60'000'000L) : 60'000'000L;
  const double t0 = 3.0, t1 = 0.002;
  for (int run = 0; run <= (held ? options_->value("held_restarts", 0) : 0) && cost > 0; ++run)
  for (long step = 0; step < steps && cost > 0; ++step) {
    const double from = run == 0 ? t0 : std::sqrt(t0 * t1);
    double temp = from * std::pow(t1 / from, static_cast<double>(step) / steps);
    int i = movable[rng_.below(static_cast<int>(movable.size()))];
    int p = i % kPoints + 1, k = i / kPoints + 1;
    int old = h_[i];
    int h = rng_.below(3) == 0 ? hundredths_of_level(rng_.below(kLevels)) : old + 5 * (rng_.below(5) - 2);
    if (h == old || !allowed(p, k, h)) continue;
    std::vector<int> points = {p};
    bool ok = true;
    for (int f : followers_[i]) {
      int q = f % kPoints + 1;
      if (!allowed(q, k, h)) ok = false;
      points.push_back(q);
    }
    if (!ok) continue;
    double before = move_cost(k, old, h, points);
    apply(p, k, h);
    for (int f : followers_[i]) apply(f % kPoints + 1, k, h);
    double delta = move_cost(k, old, h, points) - before;
    if (delta <= 0 || rng_.unit() < std::exp(-delta / temp)) {
      cost += delta;
    } else {
      apply(p, k, old);
      for (int f : followers_[i]) apply(f % kPoints + 1, k, old);
    }
    if (step % 5'000'000 == 0) {
      cost = total_cost();
      std::fprintf(stderr, "D7 anneal step %ld temperature %.4f cost %.4f\n", step, temp, cost);
    }
  }
  cost = total_cost();
  // Around held points, "held_polish" sweeps at zero temperature: every
  // movable cell tries the grid steps next to its value and keeps a step
  // that lowers the cost.
  for (int sweep = 0; held && sweep < options_->value("held_polish", 0) && cost > 0; ++sweep) {
    int kept = 0;
    for (int i : movable)
      for (int d : {-5, 5, -10, 10}) {
        const int p = i % kPoints + 1, k = i / kPoints + 1, old = h_[i], h = old + d;
        if (!allowed(p, k, h)) continue;
        std::vector<int> points = {p};
        bool ok = true;
        for (int f : followers_[i]) ok = ok && allowed(f % kPoints + 1, k, h), points.push_back(f % kPoints + 1);
        if (!ok) continue;
        const double before = move_cost(k, old, h, points);
        for (int q : points) apply(q, k, h);
        if (move_cost(k, old, h, points) - before < -1e-12) {
          ++kept;
          break;
        }
        for (int q : points) apply(q, k, old);
      }
    cost = total_cost();
    std::fprintf(stderr, "D7 polish sweep %d: %d steps kept, cost %.6f\n", sweep + 1, kept, cost);
    if (kept == 0) break;
  }
  std::fprintf(stderr, "D7 anneal done, cost %.6f\n", cost);
  if (cost > 0) {
    // Which figures the search leaves unmet.
    double columns = 0, points = 0, levels = 0;
    for (int k = 1; k <= kDesign; ++k) columns += column_cost(k);
    for (int p = 1; p <= kPoints; ++p) points += point_cost(p);
    for (int l = 0; l < kLevels; ++l) levels += global_cost(l);
    std::fprintf(stderr, "D7 cost by part: columns %.6f, points %.6f, stretches %.6f %.6f %.6f %.6f, levels %.6f, extremes %.6f\n", columns,
                 points, stretch_cost(0), stretch_cost(1), stretch_cost(2), stretch_cost(3), levels, extremes_cost());
    for (int k = 1; k <= kDesign; ++k)
      if (column_cost(k) > 0)
        std::fprintf(stderr, "D7 column %d: cost %.6f, %d at 0.7, %d at 2.2\n", k, column_cost(k), cnt_[k][0], cnt_[k][kLevels - 1]);
    for (int p = 1; p <= kPoints; ++p)
      if (point_cost(p) > 0) std::fprintf(stderr, "D7 point %d: cost %.6f\n", p, point_cost(p));
  }
}

// The configurations of the points, the first draws of the stream.
Plan draw_plan(Rng& rng, const Json& options) {
  Plan plan;
  place_kinds(plan, rng, options.at("fill_order"));
  int attempt = 0;
  while (!deal_singletons(plan, rng))
    if (++attempt > 10000) throw std::runtime_error("D7: no configuration draw meets the bounds");
  std::fprintf(stderr, "D7 configurations dealt after %d redraws\n", attempt);
  return plan;
}

std::vector<double> build_set(std::uint64_t seed, const Json& options, const std::map<int, std::vector<int>>& held) {
  Rng rng{Prng(seed)};
  const Plan plan = draw_plan(rng, options);
  DesignBlock block(plan, rng, options, held);
  block.anneal();
  if (block.cost() > 0) throw std::runtime_error("D7: the design-variable block misses its targets");
  std::vector<double> s(static_cast<std::size_t>(kPoints) * 84);
  for (int k = 1; k <= kDesign; ++k)
    for (int p = 1; p <= kPoints; ++p)
      s[static_cast<std::size_t>(k - 1) * kPoints + (p - 1)] = block.value(p, k) / 100.0;
  for (int f = 0; f < kFixed; ++f)
    for (int p = 1; p <= kPoints; ++p)
      s[static_cast<std::size_t>(kDesign + f) * kPoints + (p - 1)] =
          dec(level_rules()[f].levels[plan.config[p][f]].first);
  return s;
}

// The D10 partner of each D7 point that has one, chosen from D10's table:
// point 1 keeps its stated partner; the candidates of the pairing rule (of
// D7 points in "points", those with a configuration off the reference
// first) each take, in turn, the unused D10 point that D7 may hold there
// (its fixed cells, trailing runs, missing levels, the reference points'
// ranges, the exact counts of 0.7 and 2.2 of a column not exceeded) and
// whose count of 0.7, count of 2.2 and sum are closest to those of the
// point in the set built from the facts alone, `own`: those are the figures
// the search fits, so the held points leave it the least to make up. The
// points of the stated extremes (most values at 0.7 and at 2.2, the smallest
// mean) are left to the search, and only the points D7 lists as having no
// 0.7 may hold a row without one. Options of "partners": "points" (first
// and last D7 point to pair), "weight_22" and "weight_sum" (of the count of
// 2.2 and of the sum over the 59 inputs, in hundredths per input, against
// the count of 0.7).
std::vector<std::pair<int, int>> choose_partners(std::uint64_t seed, const Json& options, const DesignSetData& own,
                                                 const std::map<int, std::vector<int>>& d10_rows, const D7Candidates& cand) {
  const Json& o = options.at("partners");
  const std::vector<int> span = o.at("points").get<std::vector<int>>();
  const double w22 = dec(o.at("weight_22")), wsum = dec(o.at("weight_sum"));
  Rng rng{Prng(seed)};
  const Plan plan = draw_plan(rng, options);
  const DesignBlock block(plan, rng, options, {});
  auto figures = [](const std::vector<int>& r) {
    std::array<double, 3> f{};
    for (int h : r) f[0] += h == 70, f[1] += h == 220, f[2] += h;
    return f;
  };
  // The points whose extremes D7 states keep them to the search.
  const std::set<int> extremes = {g_stated.most07_point, g_stated.most22_point, g_stated.least_mean_point};
  std::vector<int> order;
  for (int pass : {0, 1})
    for (int p : cand.d7)
      if (p >= span.at(0) && p <= span.at(1) && !extremes.count(p) && (plan.kind[p] == kRef) == (pass == 1)) order.push_back(p);
  std::map<int, int> c07, c22;  // column -> held values at 0.7 / 2.2
  std::set<int> used;
  std::vector<std::pair<int, int>> pairs;
  auto take = [&](int p, int q) {
    const std::vector<int>& r = d10_rows.at(q);
    for (int k = 1; k <= kDesign; ++k) c07[k] += r[k - 1] == 70, c22[k] += r[k - 1] == 220;
    used.insert(q);
    pairs.push_back({p, q});
  };
  take(cand.first.first, cand.first.second);
  // The held values stay within a column's exact count of 0.7 or 2.2, and
  // leave one for the reference points where they must reach that end.
  auto within_counts = [&](int p, const std::vector<int>& r) {
    for (int k = 1; k <= kDesign; ++k)
      for (auto [h, exact, held] : {std::tuple{70, &g_stated.count07, &c07}, std::tuple{220, &g_stated.count22, &c22}}) {
        if (r[k - 1] != h || !exact->count(k)) continue;
        const int room = exact->at(k) - (plan.kind[p] != kRef && block.reference_end(k, h) ? 1 : 0);
        if ((*held)[k] + 1 > room) return false;
      }
    return true;
  };
  for (int p : order) {
    if (static_cast<int>(pairs.size()) == cand.count) break;
    std::vector<int> mine;
    for (int k = 1; k <= kDesign; ++k) mine.push_back(static_cast<int>(std::lround(own.at(p, k) * 100.0)));
    const auto fp = figures(mine);
    double best = 1e300;
    int at = 0;
    for (int q : cand.d10) {
      if (used.count(q)) continue;
      const std::vector<int>& r = d10_rows.at(q);
      const auto fq = figures(r);
      // Only the stated points lack a 0.7.
      if ((fq[0] == 0) != (std::count(g_stated.no07_points.begin(), g_stated.no07_points.end(), p) == 1)) continue;
      // A held point meets the figures every other point must: fewer values
      // at 0.7 and 2.2 than the stated extremes by two, a sum of hundredths
      // at or above the plan's floor.
      if (fq[0] > g_stated.most07 - 2 || fq[1] > g_stated.most22 - 2 || fq[2] < options.at("other_sums_min").get<double>()) continue;
      if (!block.may_hold(p, r) || !within_counts(p, r)) continue;
      const double d = std::fabs(fq[0] - fp[0]) + w22 * std::fabs(fq[1] - fp[1]) + wsum * std::fabs(fq[2] - fp[2]) / kDesign;
      if (d < best) best = d, at = q;
    }
    if (at) take(p, at);
  }
  if (static_cast<int>(pairs.size()) != cand.count)
    throw std::runtime_error("D7: only " + std::to_string(pairs.size()) + " points find a partner in D10's table");
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

}  // namespace

DesignSetData build_D7(const TableBuild& tb, const Json& options, const std::map<int, std::vector<double>>& held) {
  const Json& dims = fact_by_id(tb.facts, "dims");
  if (dims.at("npts") != kPoints || dims.at("nin") != kDesign + kFixed)
    throw std::runtime_error("D7: the recipe is made for 812 points by 84 inputs");
  read_stated(tb.facts, read_fact_file(tb, "models", "g9"));
  std::map<int, std::vector<int>> held_hundredths;
  for (const auto& [p, values] : held) {
    if (values.size() != kDesign) throw std::runtime_error("D7: a held point needs 59 values");
    for (double v : values) held_hundredths[p].push_back(static_cast<int>(std::lround(v * 100.0)));
  }
  DesignSetData set;
  set.name = tb.name;
  set.npts = kPoints;
  set.nin = kDesign + kFixed;
  set.s = build_set(tb.seed(), options, held_hundredths);
  return set;
}

TAVREL_BUILD_STAGE(set_D7) {
  // The set from its facts alone is the set when D10 holds its shared
  // points as they come out (the cells D10's recipe is given); otherwise
  // the shared points are held at D10's values and the rest built around them.
  DesignSetData set = build_D7(tb, options, {});
  if (options.contains("counterparts_from")) {
    if (options.at("counterparts_from") != "D10") throw std::runtime_error("D7: counterparts come from D10 only");
    Counterparts c = d10_counterparts(tb, "D7");
    if (options.contains("partners")) {
      // The partners chosen from D10's table instead of by the rule's order.
      // D10 keeps its values, so any of its points may serve but those
      // D56's counterparts take.
      D7Candidates cand = d7_candidates(tb);
      const DesignSetData& d10 = tb.set_named("D10");
      std::set<int> d56;
      for (auto [p, q] : d10_counterparts(tb, "D56").pairs) d56.insert(q);
      cand.d10.clear();
      std::map<int, std::vector<int>> rows;
      for (int q = 1; q <= d10.npts; ++q) {
        for (int v : c.variables) rows[q].push_back(static_cast<int>(std::lround(d10.at(q, v) * 100.0)));
        if (!d56.count(q) && q != cand.first.second) cand.d10.push_back(q);
      }
      c.pairs = choose_partners(tb.seed(), options, set, rows, cand);
      tb.say("D7: %zu partners chosen from D10's table\n", c.pairs.size());
    }
    const auto held = values_from_d10(tb, c);
    if (!set_holds(set, held)) {
      tb.say("D7: D10 holds other values at the shared points; building around them\n");
      set = build_D7(tb, options, held);
    }
  }
  tb.write_set(set, {"Design set D7: 812 points over the 84 inputs of xssss (g7, g8, g9)."});
}

}  // namespace tavrel::builder
