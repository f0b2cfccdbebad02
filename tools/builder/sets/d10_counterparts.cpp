// Which points of D7 and D56 have a counterpart in D10, and which D10 point
// each one is.
//
// The rule reads the fact files (and one option of D10's plan), so that
// D10's recipe can place the counterparts before D7 and D56 exist, and D7's
// and D56's recipes find them again in the built D10:
//
// - D56: the points its fact d10-counterparts lists (2, 64, 78, 81-218), in
//   order, go to the first 141 points of D10's late block (311-544) that
//   are not the early-like points, but the first two trade places when the
//   first is one of D22's early grid points (D22 bounds their lower-bound
//   counts below that of D56's point 2). D10's plan may name late points
//   that D56 passes over ("d56_pool_except" in its set_D10 stage); D7 may
//   still take them.
// - Neither set takes a point of the point family (its members hold common
//   values in 21 inputs, 16 of them D56's, and points 411 and 478 differ in
//   stated inputs), a point that D22 leaves out (the neighbourhood of 406,
//   within 0.15 of one point in every input) or a point whose facts state a
//   value in one of the shared variables.
// - D7: point 1 goes to D10 point 316 (stated); the next 212 points of D7
//   that carry no stated design-variable value and are tied to no other
//   point go, in order, to the late points of D10 that D56 leaves and then
//   to D10's early points (1-310 less the ten three-decimal points).
#include "d10_counterparts.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <stdexcept>

#include "D56.h"
#include "design.h"
#include "set_facts.h"

namespace tavrel::builder {
namespace {

std::vector<int> ints_of(const Json& j) { return j.get<std::vector<int>>(); }

// The D10 points that may carry counterparts, ascending: the late points
// for D56 (D7 takes those D56 leaves), the late points for D7 alone (the
// early-like ones) and the early points (for D7).
struct D10Pools {
  std::vector<int> late_for_d56, late_rest, early;
};

// The D10 points whose facts state a value in one of `variables`: such a
// point keeps its stated values and carries no counterpart.
std::set<int> d10_stated_points(const Json& d10, const std::vector<int>& variables) {
  const std::set<int> vars(variables.begin(), variables.end());
  std::set<int> out;
  for (const Json& f : d10.at("facts")) {
    if (f.at("kind") == "value" && vars.count(f.at("input").get<int>())) out.insert(f.at("point").get<int>());
    if (f.at("kind") == "row") {
      const int from = f.at("from"), n = static_cast<int>(f.at("values").size());
      for (int k = from; k < from + n; ++k)
        if (vars.count(k)) out.insert(f.at("point").get<int>());
    }
  }
  return out;
}

std::vector<int> d56_pool_except(const TableBuild& tb) {
  std::ifstream in(tb.path("tools/builder/recipes/D10.json"));
  if (!in) throw std::runtime_error("the plan of D10 cannot be read");
  const Json plan = Json::parse(in);
  for (const Json& s : plan.at("stages"))
    if (s.at("stage") == "set_D10" && s.contains("d56_pool_except")) return ints_of(s.at("d56_pool_except"));
  return {};
}

D10Pools d10_pools(const TableBuild& tb) {
  const Json d10 = read_fact_file(tb, "sets", "D10");
  const Json d22 = read_fact_file(tb, "sets", "D22");
  const auto late = ints_of(fact_by_id(d10, "late-mean-position").at("over"));
  const auto early = ints_of(fact_by_id(d10, "early-levels").at("over"));
  std::vector<int> shared(problem().ssss2opt, problem().ssss2opt + 59);
  shared.insert(shared.end(), problem().rrrr2opt, problem().rrrr2opt + 44);
  std::set<int> keeps_own = d10_stated_points(d10, shared), not_for_d56 = keeps_own;
  for (int p : ints_of(fact_by_id(d10, "early-levels").at("except_points"))) keeps_own.insert(p);
  for (int p : ints_of(fact_by_id(d10, "early-like-late").at("points"))) not_for_d56.insert(p);
  for (int p : ints_of(fact_by_id(d10, "family-21").at("points"))) keeps_own.insert(p);
  const auto d22_map = ints_of(fact_by_id(d22, "point-map").at("map"));
  const std::set<int> in_d22(d22_map.begin(), d22_map.end());
  D10Pools pools;
  for (int p = early.at(0); p <= early.at(1); ++p)
    if (!keeps_own.count(p)) pools.early.push_back(p);
  // D10's plan may keep further late points from D56 (set_D10's
  // "d56_pool_except"): a point whose bound counts D22 limits below what a
  // held D56 row brings; D7 may still take it.
  for (int p : d56_pool_except(tb)) not_for_d56.insert(p);
  for (int p = late.at(0); p <= late.at(1); ++p)
    if (!keeps_own.count(p) && in_d22.count(p)) (not_for_d56.count(p) ? pools.late_rest : pools.late_for_d56).push_back(p);
  // D22 allows at most 17 lower-bound inputs at its early grid points but
  // its point 2, and D56's first shared point (its point 2) has 18 in its
  // shared inputs alone: when the first late point is one D22 counts there,
  // it takes D56's second shared point and the second late point the first.
  std::set<int> early_grid;  // as D10 points
  for (int p : ints_of(fact_by_id(d22, "bounds-early-grid").at("points"))) early_grid.insert(d22_map.at(p - 1));
  if (pools.late_for_d56.size() > 1 && early_grid.count(pools.late_for_d56[0])) std::swap(pools.late_for_d56[0], pools.late_for_d56[1]);
  return pools;
}

// The D7 points with a stated design-variable value or tied to another point
// in the design-variable inputs: they keep the values their facts give.
std::set<int> d7_points_not_shared(const Json& d7) {
  std::set<int> out;
  out.insert(fact_by_id(d7, "row-812").at("point").get<int>());
  for (const char* id : {"off-grid-31", "off-grid-233"}) out.insert(fact_by_id(d7, id).at("point").get<int>());
  for (const Json& g : fact_by_id(d7, "single-input-pairs").at("groups"))
    for (const auto& [k, by_point] : g.items())
      for (const auto& [p, v] : by_point.items()) out.insert(std::stoi(p));
  for (const Json& p : fact_by_id(d7, "pairs-equal-design").at("pairs"))
    for (int q : ints_of(p.at("pair"))) out.insert(q);
  for (const auto& [p, v] : fact_by_id(d7, "trailing-run-43").at("except_points").items()) out.insert(std::stoi(p));
  return out;
}

std::vector<int> map_variables(const int* map, int n) { return std::vector<int>(map, map + n); }

// A build of another set under the same root: its plan and its facts.
TableBuild build_of(const TableBuild& tb, const std::string& name) {
  TableBuild other;
  other.root = tb.root;
  other.name = name;
  other.is_set = true;
  other.verbose = tb.verbose;
  other.plan_path = tb.path("tools/builder/recipes/" + name + ".json");
  other.facts_path = tb.path("data/facts/sets/" + name + ".json");
  other.table_path = tb.path("data/sets/" + name + ".txt");
  std::ifstream plan(other.plan_path), facts(other.facts_path);
  if (!plan || !facts) throw std::runtime_error("the plan or the facts of " + name + " cannot be read");
  other.plan = Json::parse(plan);
  other.facts = Json::parse(facts);
  return other;
}

// The options of the set's one stage in its plan.
const Json& set_stage(const TableBuild& tb) {
  for (const Json& s : tb.plan.at("stages"))
    if (s.at("stage") == "set_" + tb.name) return s;
  throw std::runtime_error(tb.name + ": no stage set_" + tb.name + " in its plan");
}

}  // namespace

D7Candidates d7_candidates(const TableBuild& tb) {
  const D10Pools pools = d10_pools(tb);
  const Json d7 = read_fact_file(tb, "sets", "D7");
  const Json& agrees = fact_by_id(d7, "agrees-with-D10");
  D7Candidates c;
  c.count = agrees.at("count");
  c.first = {agrees.at("pair").at(0), agrees.at("pair").at(1)};
  // The late points that D56 leaves, then the early points.
  const std::size_t d56_count = d10_counterparts(tb, "D56").pairs.size();
  c.d10.assign(pools.late_for_d56.begin() + static_cast<long>(d56_count), pools.late_for_d56.end());
  c.d10.insert(c.d10.end(), pools.late_rest.begin(), pools.late_rest.end());
  std::sort(c.d10.begin(), c.d10.end());
  c.d10.erase(std::remove(c.d10.begin(), c.d10.end(), c.first.second), c.d10.end());
  c.d10.insert(c.d10.end(), pools.early.begin(), pools.early.end());
  const std::set<int> not_shared = d7_points_not_shared(d7);
  const int npts = fact_by_id(d7, "dims").at("npts");
  for (int p = 1; p <= npts; ++p)
    if (p != c.first.first && !not_shared.count(p)) c.d7.push_back(p);
  return c;
}

Counterparts d10_counterparts(const TableBuild& tb, const std::string& set) {
  Counterparts c;
  c.set = set;
  if (set == "D56") {
    const D10Pools pools = d10_pools(tb);
    c.variables = map_variables(problem().rrrr2opt, 44);
    const auto own = ints_of(fact_by_id(read_fact_file(tb, "sets", "D56"), "d10-counterparts").at("points"));
    if (own.size() > pools.late_for_d56.size()) throw std::runtime_error("D10's late block has too few points for D56");
    for (std::size_t n = 0; n < own.size(); ++n) c.pairs.push_back({own[n], pools.late_for_d56[n]});
    return c;
  }
  if (set != "D7") throw std::runtime_error("no counterparts in D10 for " + set);
  c.variables = d7_variables(tb);
  const D7Candidates cand = d7_candidates(tb);
  c.pairs.push_back(cand.first);
  for (std::size_t n = 0; n < cand.d7.size() && static_cast<int>(c.pairs.size()) < cand.count; ++n) {
    if (n == cand.d10.size()) throw std::runtime_error("D10 has too few points for D7");
    c.pairs.push_back({cand.d7[n], cand.d10[n]});
  }
  std::sort(c.pairs.begin(), c.pairs.end());
  return c;
}

std::vector<int> d7_variables(const TableBuild& tb) {
  const auto inputs = ints_of(fact_by_id(read_fact_file(tb, "sets", "D7"), "agrees-with-D10").at("inputs"));
  std::vector<int> out;
  for (int k = inputs.at(0); k <= inputs.at(1); ++k) out.push_back(problem().ssss2opt[k - 1]);
  return out;
}

std::map<int, std::vector<double>> values_from_d10(const TableBuild& tb, const Counterparts& c) {
  const DesignSetData& d10 = tb.set_named("D10");
  std::map<int, std::vector<double>> held;
  for (auto [p, q] : c.pairs) {
    if (q < 1 || q > d10.npts) throw std::runtime_error("D10 has no point " + std::to_string(q));
    for (int v : c.variables) held[p].push_back(d10.at(q, v));
  }
  return held;
}

bool set_holds(const DesignSetData& set, const std::map<int, std::vector<double>>& held) {
  for (const auto& [p, values] : held)
    for (std::size_t k = 0; k < values.size(); ++k)
      if (set.at(p, static_cast<int>(k) + 1) != values[k]) return false;
  return true;
}

std::vector<D10Cell> d10_counterpart_cells(const TableBuild& tb, const std::vector<std::string>& sets) {
  std::vector<D10Cell> cells;
  std::map<std::pair<int, int>, double> seen;  // (point, input) of D10 -> value
  for (const std::string& name : sets) {
    if (name != "D7" && name != "D56") throw std::runtime_error("no counterparts in D10 for " + name);
    const TableBuild other = build_of(tb, name);
    DesignSetData set = name == "D7" ? build_D7(other, set_stage(other), {}) : build_D56(other, set_stage(other), {});
    // D56's plan ends with a step that swaps values of its shared points.
    if (name == "D56")
      for (const Json& s : other.plan.at("stages"))
        if (s.at("stage") == "d56_model_conditions") set = d56_model_conditions(other, s, set, false);
    const Counterparts c = d10_counterparts(tb, name);
    for (auto [p, q] : c.pairs)
      for (std::size_t k = 0; k < c.variables.size(); ++k) {
        const double v = set.at(p, static_cast<int>(k) + 1);
        const auto [it, fresh] = seen.emplace(std::pair{q, c.variables[k]}, v);
        if (!fresh && it->second != v) throw std::runtime_error("D7 and D56 ask different values of one D10 cell");
        if (fresh) cells.push_back({q, c.variables[k], v});
      }
  }
  return cells;
}

}  // namespace tavrel::builder
