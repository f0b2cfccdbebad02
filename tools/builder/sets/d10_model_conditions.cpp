// The last step of D10's synthesis: some facts of the models on D10 and D22
// hold only on a suitable set (g16's box bound and vanishing threshold, g18's
// seven close points, g25's trend at point 3 and its sums of magnitudes; see
// set_model_conditions.h). This step moves a few values of the built D10 so
// that each of those conditions holds with the room the plan asks, and keeps
// a move only when every fact of D10, D19, D20, D21 and D22 still holds: the
// candidate family is written to a scratch tree and checked by the fact
// checker itself, so no statistic of the family is restated here.
//
// The conditions are met in turn: g25's trend at its stated points (a value
// of a stated slope's input moved), g25's largest column sum of magnitudes
// (the heavy terms of its least programme lowered), g16's box bound and
// threshold (the worst point's heavy inputs off their bound), g18's seven
// points (drawn together). A condition that no kept move reaches is named in
// the log and left out of reach; its facts stay not met.
//
// With "held_d7_row" the step first writes D7's stated point (the one D7's
// fact agrees-with-D10 pairs with a D10 point) into that D10 point, in the
// variables the two sets share, and gives the point back its counts at the
// bounds by moves of its other inputs (see held_d7_row below); no later move
// changes those cells.
//
// Stage options:
//   "held_d7_row": true, "row_tries", "row_swap_tries": the most family
//       checks around the row, and of them for one combination of moves;
//   "row_combinations": the most combinations of moves formed (0: all);
//   "room": {"g16 box-sum-max": "0.005", ...}  the least room below each
//       condition's bound, in the condition's own unit;
//   "tries": the most moves checked for one aim;
//   "slope_inputs", "slope_rounds": how many inputs of g25 with the largest
//       stated slopes may move at g25's stated points, and how many passes;
//   "column_rounds", "column_tries": passes and candidate moves for g25's
//       column sum;
//   "box_inputs", "box_partners", "box_levels", "vanish_levels",
//       "box_rounds", "box_rescored": the inputs of the worst g16 point that
//       may leave their bound (or move up, for the threshold), the light
//       inputs tried to take the bound instead, by how many grid steps, the
//       passes, and how many moves ranked by the box bound are ranked again
//       with the threshold;
//   "seven_heavy", "seven_shrink", "seven_light_theta", "seven_steps": the
//       inputs of g18's seven points that are drawn toward the seven's mean,
//       by that factor, the theta below which an input counts as light, and
//       the most thousandth steps in light inputs that then restore the
//       distances among the ten three-decimal points.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "d10_counterparts.h"
#include "d10_family.h"
#include "decimals.h"
#include "design.h"
#include "fact_check.h"
#include "set_facts.h"
#include "scratch_trees.h"
#include "set_model_conditions.h"

namespace tavrel::builder {
namespace {

namespace fs = std::filesystem;
using ld = long double;

const std::vector<std::string> kFamily = {"D10", "D19", "D20", "D21", "D22"};

int milli(double v) { return static_cast<int>(std::lround(v * 1000.0)); }
double& cell(DesignSetData& s, int i, int k) { return s.s[static_cast<std::size_t>(k - 1) * s.npts + (i - 1)]; }

// Every fact of the D10 family checked on a candidate D10: the five sets are
// written to a fresh scratch tree (the checker reads a tree's sets once) next
// to the real fact files, and checked as the build checks them.
class FamilyCheck {
 public:
  explicit FamilyCheck(const TableBuild& tb) : tb_(tb), trees_(tb, "d10-conditions") {
    for (const std::string& name : kFamily)
      if (name != "D10") maps_[name] = d10_point_map(read_fact_file(tb, "sets", name));
  }
  const std::vector<int>& map(const std::string& name) const { return maps_.at(name); }

  // The facts that do not keep their status on `d10` ("" when all do): the
  // first failing set's, or with `every_set` those of each set.
  std::string failures(const DesignSetData& d10, bool every_set = false) {
    const fs::path root = trees_.fresh(kFamily);
    write_set_file((root / "data/sets/D10.txt").string(), d10);
    for (const auto& [name, m] : maps_) write_set_file((root / "data/sets" / (name + ".txt")).string(), d10_points(d10, m, name));
    std::string bad;
    for (const std::string& name : kFamily) {
      const std::string b = ScratchTrees::failures(tb_.path("data/facts/sets/" + name + ".json"), root, name);
      bad += b.empty() || bad.empty() ? b : "; " + b;
      if (!bad.empty() && !every_set) break;
    }
    return bad;
  }
  int checks() const { return trees_.checks(); }

 private:
  const TableBuild& tb_;
  std::map<std::string, std::vector<int>> maps_;
  ScratchTrees trees_;
};

// The conditions and the room each must keep.
struct Conditions {
  const TableBuild& tb;
  ModelFactFile g16, g18, g25;
  std::vector<int> map22;
  std::map<std::string, ld> room;

  std::vector<JointMargin> g16_margins(const DesignSetData& d10) const {
    return {g16_box_sum_max(d10, g16), g16_box_factor_min(d10, g16), g16_vanish_down(d10, g16)};
  }
  std::vector<JointMargin> g18_margins(const DesignSetData& d10) const { return {g18_seven_factors(d10, g18)}; }
  // g25 with every row, the range and the trend at point 3; a programme
  // that has no solution counts as far out of reach.
  std::vector<JointMargin> g25_margins(const DesignSetData& d10) const {
    const DesignSetData d22 = d10_points(d10, map22, "D22");
    std::vector<JointMargin> m = {g25_point_3_trend(tb.root, d22, g25)};
    try {
      m.push_back(g25_least_abs_sum(tb.root, d22, g25, true, true));
      m.push_back(g25_positive_sum_rounded(tb.root, d22, g25, true, true));
      m.push_back(g25_column_magnitudes(tb.root, d22, g25, true, true));
      m.push_back(g25_yj_box_bounds(tb.root, d22, g25, true, true));
    } catch (const std::runtime_error& e) {
      m.push_back({"g25 pcoef-abs-sum", 0, 0, 1e6L, e.what()});
    }
    return m;
  }
  // How far the margins are above their aims, each in units of its room.
  ld excess(const std::vector<JointMargin>& ms) const {
    ld e = 0;
    for (const JointMargin& m : ms) {
      const ld r = room.at(m.fact);
      e += std::max<ld>(0, (m.margin + r) / r);
    }
    return e;
  }
};

void show(const TableBuild& tb, const char* when, const std::vector<JointMargin>& ms) {
  for (const JointMargin& m : ms)
    tb.say("  %s %s: %.8Lg against %.8Lg, margin %+.5Lg (%s)\n", when, m.fact.c_str(), m.reached, m.stated, m.margin, m.where.c_str());
}

// The point a margin names first ("point 496, ...", "... is 492", "points 13 and 53").
int named_point(const std::string& where) {
  for (std::size_t i = 0; i < where.size(); ++i)
    if (std::isdigit(static_cast<unsigned char>(where[i]))) return std::stoi(where.substr(i));
  throw std::runtime_error("no point named in \"" + where + "\"");
}

// Cells that a fact file of the family states (value, row, column facts),
// as D10 points and inputs: no move may change them.
std::set<std::pair<int, int>> stated_cells(const TableBuild& tb, const FamilyCheck& fam) {
  std::set<std::pair<int, int>> out;
  for (const std::string& name : kFamily) {
    const Json f = read_fact_file(tb, "sets", name);
    auto d10_point = [&](int p) { return name == "D10" ? p : fam.map(name).at(p - 1); };
    for (const Json& x : f.at("facts")) {
      const std::string kind = x.at("kind");
      if (kind == "value") out.insert({d10_point(x.at("point")), x.at("input").get<int>()});
      if (kind == "row")
        for (std::size_t j = 0; j < x.at("values").size(); ++j) out.insert({d10_point(x.at("point")), x.at("from").get<int>() + static_cast<int>(j)});
      if (kind == "column")
        for (std::size_t j = 0; j < x.at("values").size(); ++j) out.insert({d10_point(x.at("from").get<int>() + static_cast<int>(j)), x.at("input").get<int>()});
    }
  }
  return out;
}

struct Move {
  std::vector<std::tuple<int, int, double>> cells;  // point, input, new value
  ld score = 0;
};

void apply(DesignSetData& d, const Move& m, std::vector<double>* old = nullptr) {
  for (const auto& [i, k, v] : m.cells) {
    if (old) old->push_back(cell(d, i, k));
    cell(d, i, k) = v;
  }
}
void undo(DesignSetData& d, const Move& m, const std::vector<double>& old) {
  for (std::size_t j = 0; j < m.cells.size(); ++j) cell(d, std::get<0>(m.cells[j]), std::get<1>(m.cells[j])) = old[j];
}

class Step {
 public:
  Step(const TableBuild& tb, const Json& options, DesignSetData d10)
      : tb_(tb), o_(options), d_(std::move(d10)), fam_(tb), cond_{tb, read_model_fact_file(tb.root, "g16"), read_model_fact_file(tb.root, "g18"),
                                                               read_model_fact_file(tb.root, "g25"), fam_.map("D22"), {}} {
    for (const auto& [name, v] : o_.at("room").items()) cond_.room[name] = ldec(v);
    stated_ = stated_cells(tb, fam_);
    // The rows that D10's synthesis holds for other sets stay as well.
    for (const Json& s : tb.plan.at("stages"))
      if (s.at("stage") == "set_D10" && s.contains("held_counterparts"))
        for (const std::string& name : s.at("held_counterparts").get<std::vector<std::string>>()) {
          const Counterparts c = d10_counterparts(tb, name);
          for (auto [p, q] : c.pairs)
            for (int v : c.variables) stated_.insert({q, v});
        }
    lo_.assign(d_.nin + 1, 0);
    hi_.assign(d_.nin + 1, 0);
    for (int k = 1; k <= d_.nin; ++k) {
      lo_[k] = milli(facts::input_lowest(d_, k));
      hi_[k] = lo_[k] + milli(facts::input_spread(d_, k));
    }
  }

  DesignSetData run() {
    const std::string bad = fam_.failures(d_);
    if (!bad.empty()) throw std::runtime_error("D10 as built does not keep its facts before the step: " + bad);
    if (o_.value("held_d7_row", false)) held_d7_row();
    show(tb_, "before", all_margins());
    g25_slopes();
    show(tb_, "after the slopes", cond_.g25_margins(d_));
    g25_column();
    g16_bounds();
    show(tb_, "after the bounds", cond_.g16_margins(d_));
    g18_seven();
    const std::vector<JointMargin> after = all_margins();
    show(tb_, "after", after);
    tb_.say("  %d values moved, %d family checks\n", changed(), fam_.checks());
    std::string out;
    for (const JointMargin& m : after)
      if (m.margin > 0) out += " " + m.fact;
    if (!out.empty()) tb_.say("  still out of reach:%s\n", out.c_str());
    return d_;
  }

 private:
  const TableBuild& tb_;
  const Json& o_;
  DesignSetData d_;
  DesignSetData start_ = d_;
  FamilyCheck fam_;
  Conditions cond_;
  std::set<std::pair<int, int>> stated_;
  std::vector<int> lo_, hi_;

  std::vector<JointMargin> all_margins() const {
    std::vector<JointMargin> m = cond_.g16_margins(d_);
    for (auto& x : cond_.g18_margins(d_)) m.push_back(x);
    for (auto& x : cond_.g25_margins(d_)) m.push_back(x);
    return m;
  }
  int changed() const {
    int n = 0;
    for (std::size_t j = 0; j < d_.s.size(); ++j) n += d_.s[j] != start_.s[j];
    return n;
  }
  bool movable(int i, int k) const { return !stated_.count({i, k}); }
  // What `score` gives with `m` applied; the set is left as it was.
  template <class Score>
  ld score_with(const Move& m, Score score) {
    std::vector<double> old;
    apply(d_, m, &old);
    const ld v = score();
    undo(d_, m, old);
    return v;
  }

  // Tries the moves best score first (lower is better) and keeps the first
  // one the family check passes; false when none does.
  bool keep_first(std::vector<Move> moves, const char* what, std::size_t tries) {
    std::stable_sort(moves.begin(), moves.end(), [](const Move& a, const Move& b) { return a.score < b.score; });
    for (std::size_t n = 0; n < moves.size() && n < tries; ++n) {
      std::vector<double> old;
      apply(d_, moves[n], &old);
      const std::string bad = fam_.failures(d_);
      if (bad.empty()) {
        std::string cells;
        for (const auto& [i, k, v] : moves[n].cells) {
          char b[64];
          std::snprintf(b, sizeof b, " %d:%d=%.3f", i, k, v);
          cells += b;
        }
        tb_.say("  %s: kept%s (score %.5Lg)\n", what, cells.c_str(), moves[n].score);
        return true;
      }
      tb_.say("  %s: move %zu breaks %.200s\n", what, n + 1, bad.c_str());
      undo(d_, moves[n], old);
    }
    return false;
  }

  // ---------------------------------------------------------------- D7 row
  // D7 states its point 1 in full, and its fact agrees-with-D10 names the D10
  // point it agrees with in the 59 variables ssss2opt(1..59). The stated row
  // goes into that point as it is; the point's other inputs then give back
  // its count of each bound value (so every bound count and value count of
  // the family stays), each moved value keeping its grid class (a multiple
  // of 0.1, or an odd multiple of 0.05: D22 states which points are on the
  // 0.1 grid) and its input keeping its set of values. The combinations that
  // leave the point's mean relative position and its sum of distances to
  // the other points of each set of the family closest to what they were
  // (the sets' mean positions and mean pair distances are stated) are
  // checked first, and the first the family check passes is kept. Then
  // D22's count of grid points equal in the two inputs its tied-groups fact
  // names is given back by swapping values of one input between two points.
  void held_d7_row() {
    const Json d7 = read_fact_file(tb_, "sets", "D7");
    const Json& agrees = fact_by_id(d7, "agrees-with-D10");
    const int p7 = agrees.at("pair").at(0), q = agrees.at("pair").at(1);
    const std::vector<int> range = agrees.at("inputs").get<std::vector<int>>();
    const Json* row = nullptr;
    for (const Json& f : d7.at("facts"))
      if (f.at("kind") == "row" && f.at("point") == p7 && f.at("from").get<int>() <= range.at(0)) row = &f;
    if (!row) throw std::runtime_error("D7 states no row of point " + std::to_string(p7));
    // The point's count of each bound value: +v for a lower bound v, -v for an upper.
    auto bound_values = [&] {
      std::map<int, int> c;
      for (int k = 1; k <= d_.nin; ++k) {
        const int v = milli(d_.at(q, k));
        if (v == lo_[k]) ++c[v];
        if (v == hi_[k]) ++c[-v];
      }
      return c;
    };
    auto rel = [&](int k, int v) { return static_cast<ld>(v - lo_[k]) / (hi_[k] - lo_[k]); };
    auto mean = [&] {
      ld m = 0;
      for (int k = 1; k <= d_.nin; ++k) m += rel(k, milli(d_.at(q, k)));
      return m / d_.nin;
    };
    // The other points of each set of the family that holds the point, and
    // the point's squared distances to them, in relative units.
    struct Others {
      std::vector<int> points;
      std::vector<ld> d2;
      ld sum = 0, pairs = 0;
    };
    std::vector<Others> sets;
    auto distances = [&](Others& o) {
      o.d2.clear();
      o.sum = 0;
      for (int j : o.points) {
        ld d2 = 0;
        for (int k = 1; k <= d_.nin; ++k) d2 += std::pow(rel(k, milli(d_.at(q, k))) - rel(k, milli(d_.at(j, k))), 2);
        o.d2.push_back(d2);
        o.sum += std::sqrt(d2);
      }
    };
    for (const std::string& name : kFamily) {
      std::vector<int> all;
      if (name == "D10")
        for (int j = 1; j <= d_.npts; ++j) all.push_back(j);
      else
        all = fam_.map(name);
      if (std::find(all.begin(), all.end(), q) == all.end()) continue;
      Others o;
      for (int j : all)
        if (j != q) o.points.push_back(j);
      o.pairs = static_cast<ld>(all.size()) * (all.size() - 1) / 2;
      sets.push_back(o);
    }
    const std::map<int, int> bounds0 = bound_values();
    const ld mean0 = mean();
    std::vector<ld> sums0;
    for (Others& o : sets) distances(o), sums0.push_back(o.sum);
    std::set<int> shared;
    for (int k = range.at(0); k <= range.at(1); ++k) {
      const int var = problem().ssss2opt[k - 1];
      shared.insert(var);
      cell(d_, q, var) = dec(row->at("values").at(k - row->at("from").get<int>()));
      stated_.insert({q, var});
    }
    for (Others& o : sets) distances(o);
    const ld mean1 = mean();
    tb_.say("  D7 row: point %d of D7 written into D10 point %d; mean position %.5Lf (was %.5Lf)\n", p7, q, mean1, mean0);
    tb_.say("  D7 row: as written it breaks %s\n", fam_.failures(d_, true).c_str());
    // The units to give back: bound value (signed as above) and direction.
    std::vector<std::pair<int, int>> units;
    {
      std::map<int, int> need = bounds0;
      for (auto [v, n] : bound_values()) need[v] -= n;
      for (auto [v, n] : need)
        for (int j = 0; j < std::abs(n); ++j) units.push_back({v, n > 0 ? 1 : -1});
    }
    // One value of the point moved: the bound value it takes or leaves.
    struct One {
      int k, v, took, left;  // signed bound values, 0 for none
      ld drel;
    };
    std::vector<One> ones;
    for (int k = 1; k <= d_.nin; ++k) {
      if (shared.count(k) || !movable(q, k)) continue;
      const int o = milli(d_.at(q, k));
      int held = 0;
      std::set<int> column;
      for (int i = 1; i <= d_.npts; ++i) column.insert(milli(d_.at(i, k))), held += milli(d_.at(i, k)) == o;
      // A value off the 0.1 grid stays (D22 states where the point has them).
      if (held < 2 || o % 100 != 0) continue;
      auto bound_of = [&](int v) { return v == lo_[k] ? v : v == hi_[k] ? -v : 0; };
      for (int v = lo_[k]; v <= hi_[k]; v += 50)
        if (v != o && v % 100 == 0 && column.count(v))
          ones.push_back({k, v, bound_of(v), bound_of(o), (rel(k, v) - rel(k, o)) / d_.nin});
    }
    auto fits = [](const One& m, std::pair<int, int> unit) {
      return unit.second > 0 ? m.took == unit.first && m.left == 0 : m.left == unit.first && m.took == 0;
    };
    const ld mean_room = 0.00005L, distance_room = 0.0005L;
    auto score = [&](const std::vector<const One*>& moves, ld shift) {
      ld sc = std::fabs(mean0 - mean1 - shift) / mean_room;
      for (std::size_t n = 0; n < sets.size(); ++n) {
        const Others& o = sets[n];
        ld sum = 0;
        for (std::size_t j = 0; j < o.points.size(); ++j) {
          ld d2 = o.d2[j];
          for (const One* m : moves) {
            const ld x = rel(m->k, milli(d_.at(o.points[j], m->k)));
            d2 += std::pow(rel(m->k, m->v) - x, 2) - std::pow(rel(m->k, milli(d_.at(q, m->k))) - x, 2);
          }
          sum += std::sqrt(std::max<ld>(d2, 0));
        }
        sc += std::fabs(sum - sums0[n]) / o.pairs / distance_room;
      }
      return sc;
    };
    std::vector<Move> combos;
    std::vector<const One*> chosen;
    // Every combination: the units in order, the inputs distinct and
    // ascending within a run of equal units.
    // "row_combinations" bounds how many are formed (0: all): with many
    // units to give back their number grows past any time there is.
    const std::size_t most = o_.value("row_combinations", 0);
    std::function<void(std::size_t, ld)> walk = [&](std::size_t u, ld shift) {
      if (most && combos.size() >= most) return;
      if (u == units.size()) {
        Move m;
        for (const One* c : chosen) m.cells.push_back({q, c->k, c->v / 1000.0});
        m.score = score(chosen, shift);
        combos.push_back(m);
        return;
      }
      for (const One& c : ones) {
        if (!fits(c, units[u])) continue;
        bool clash = false;
        for (const One* x : chosen) clash = clash || x->k == c.k;
        if (clash || (u > 0 && units[u - 1] == units[u] && chosen.back()->k > c.k)) continue;
        chosen.push_back(&c);
        walk(u + 1, shift + c.drel);
        chosen.pop_back();
      }
    };
    walk(0, 0);
    tb_.say("  D7 row: %zu combinations of %zu moves give back the bound values\n", combos.size(), units.size());
    // D22 states how many of its points differ from every other in at least
    // a number of inputs: the least count of each D22 point against the
    // others but this one, and the count of points so far from all others.
    const Json d22 = read_fact_file(tb_, "sets", "D22");
    const Json& far = fact_by_id(d22, "differ-counts").at("far");
    const int far_min = far.at("min"), far_count = far.at("count");
    const std::vector<int>& map22 = fam_.map("D22");
    std::vector<int> least_other(map22.size(), 1 << 30);
    for (std::size_t x = 0; x < map22.size(); ++x)
      for (std::size_t y = x + 1; y < map22.size(); ++y) {
        if (map22[x] == q || map22[y] == q) continue;
        int c = 0;
        for (int k = 1; k <= d_.nin; ++k) c += milli(d_.at(map22[x], k)) != milli(d_.at(map22[y], k));
        least_other[x] = std::min(least_other[x], c), least_other[y] = std::min(least_other[y], c);
      }
    auto far_points = [&] {
      int n = 0, own = 1 << 30;
      for (std::size_t x = 0; x < map22.size(); ++x) {
        if (map22[x] == q) continue;
        int c = 0;
        for (int k = 1; k <= d_.nin; ++k) c += milli(d_.at(map22[x], k)) != milli(d_.at(q, k));
        own = std::min(own, c);
        n += std::min(least_other[x], c) >= far_min;
      }
      return n + (own >= far_min && std::count(map22.begin(), map22.end(), q));
    };
    // With a combination applied, further values of the point that leave
    // every bound count as it is are moved one at a time, the one that
    // lowers the score most first, while the score falls.
    std::vector<One> pulls;
    for (const One& m : ones)
      if (m.took == 0 && m.left == 0) pulls.push_back(m);
    auto settle = [&](const Move& base) {
      for (Others& o : sets) distances(o);
      auto total = [&](ld mean_now, const std::vector<ld>& sums) {
        ld sc = std::fabs(mean_now - mean0) / mean_room;
        for (std::size_t n = 0; n < sets.size(); ++n) sc += std::fabs(sums[n] - sums0[n]) / sets[n].pairs / distance_room;
        return sc;
      };
      std::vector<ld> sums;
      for (const Others& o : sets) sums.push_back(o.sum);
      ld mean_now = mean(), now = total(mean_now, sums);
      Move extra;
      std::set<int> moved;
      for (const auto& [i, k, v] : base.cells) moved.insert(k);
      for (int step = 0; step < o_.value("row_pulls", 20); ++step) {
        // Each move alone, exactly; pairs of moves by the sum of their
        // changes (a pair can keep the mean where one move cannot).
        struct Change {
          const One* m;
          ld dmean;
          std::vector<ld> dsum;
        };
        std::vector<Change> singles;
        for (const One& m : pulls) {
          if (moved.count(m.k) || milli(d_.at(q, m.k)) == m.v) continue;
          const int o = milli(d_.at(q, m.k));
          Change c{&m, (rel(m.k, m.v) - rel(m.k, o)) / d_.nin, {}};
          for (std::size_t n = 0; n < sets.size(); ++n) {
            const Others& x = sets[n];
            ld sum = 0;
            for (std::size_t j = 0; j < x.points.size(); ++j) {
              const ld y = rel(m.k, milli(d_.at(x.points[j], m.k)));
              sum += std::sqrt(std::max<ld>(x.d2[j] + std::pow(rel(m.k, m.v) - y, 2) - std::pow(rel(m.k, o) - y, 2), 0));
            }
            c.dsum.push_back(sum - x.sum);
          }
          singles.push_back(c);
        }
        std::vector<const Change*> pick;
        std::vector<std::pair<ld, std::vector<const Change*>>> better;
        auto try_pick = [&](std::vector<const Change*> cs) {
          ld dm = 0;
          std::vector<ld> t = sums;
          for (const Change* c : cs) {
            dm += c->dmean;
            for (std::size_t n = 0; n < t.size(); ++n) t[n] += c->dsum[n];
          }
          const ld sc = total(mean_now + dm, t);
          if (sc < now) better.push_back({sc, cs});
        };
        for (std::size_t x = 0; x < singles.size(); ++x) {
          try_pick({&singles[x]});
          for (std::size_t y = x + 1; y < singles.size(); ++y)
            if (singles[x].m->k != singles[y].m->k) try_pick({&singles[x], &singles[y]});
        }
        // The best pick that brings D22's count of far points no further
        // from its stated count.
        std::stable_sort(better.begin(), better.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        const int far_now = std::abs(far_points() - far_count);
        std::vector<double> undo_values;
        Move m;
        for (std::size_t b = 0; b < better.size() && b < 400; ++b) {
          Move t;
          for (const Change* c : better[b].second) t.cells.push_back({q, c->m->k, c->m->v / 1000.0});
          std::vector<double> u;
          apply(d_, t, &u);
          if (std::abs(far_points() - far_count) <= far_now) {
            m = t, undo_values = u, pick = better[b].second;
            break;
          }
          undo(d_, t, u);
        }
        if (pick.empty()) break;
        for (Others& o : sets) distances(o);
        sums.clear();
        for (const Others& o : sets) sums.push_back(o.sum);
        const ld exact = total(mean(), sums);
        if (exact >= now) {
          undo(d_, m, undo_values);
          for (Others& o : sets) distances(o);
          break;
        }
        for (const auto& c : m.cells) extra.cells.push_back(c), moved.insert(std::get<1>(c));
        mean_now = mean();
        now = exact;
      }
      tb_.say("  D7 row: %zu more values of the point moved, score %.4Lg, D22 far points %d (stated %d)\n", extra.cells.size(), now,
              far_points(), far_count);
      return extra;
    };
    d22_ties(combos, o_.value("row_tries", 40), settle);
    tb_.say("  D7 row: mean position %.5Lf (was %.5Lf)\n", mean(), mean0);
  }

  // D22's fact tied-groups counts the grid points (not the three-decimal
  // ones) whose values in two inputs are equal. Each of `moves` (best first)
  // is applied with the swap of one of those inputs between two D10 points
  // that gives the count back: a point of D22 whose equality flips and any
  // other point, both away from the input's bounds and of one grid class,
  // nearest values first (so every column keeps its values and every point
  // its bound counts). The first pair the family check passes is kept.
  void d22_ties(std::vector<Move> moves, std::size_t tries, const std::function<Move(const Move&)>& settle) {
    const Json d22 = read_fact_file(tb_, "sets", "D22");
    const Json& tied = fact_by_id(d22, "tied-groups");
    const std::vector<int> three = tied.at("points").get<std::vector<int>>();
    const int a = tied.at("grid_equal").at("inputs").at(0), b = tied.at("grid_equal").at("inputs").at(1);
    const int want = tied.at("grid_equal").at("count");
    const std::vector<int>& map22 = fam_.map("D22");
    std::set<int> grid22;  // D10 points of D22's grid points
    for (std::size_t i = 0; i < map22.size(); ++i)
      if (!std::count(three.begin(), three.end(), static_cast<int>(i) + 1)) grid22.insert(map22[i]);
    const std::vector<int> ten = fact_by_id(tb_.facts, "offgrid-points").at("points").get<std::vector<int>>();
    std::stable_sort(moves.begin(), moves.end(), [](const Move& x, const Move& y) { return x.score < y.score; });
    std::size_t checked = 0;
    for (std::size_t n = 0; n < moves.size() && checked < tries; ++n) {
      std::vector<double> old;
      apply(d_, moves[n], &old);
      {
        // The moves `settle` makes on the set become part of this one.
        const DesignSetData before = d_;
        const Move extra = settle(moves[n]);
        d_ = before;
        for (const auto& c : extra.cells) old.push_back(cell(d_, std::get<0>(c), std::get<1>(c)));
        moves[n].cells.insert(moves[n].cells.end(), extra.cells.begin(), extra.cells.end());
        apply(d_, extra);
      }
      auto equal_at = [&](int i) { return milli(d_.at(i, a)) == milli(d_.at(i, b)); };
      int count = 0;
      for (int i : grid22) count += equal_at(i);
      std::vector<Move> swaps;
      if (count == want) swaps.push_back({});
      else if (std::abs(count - want) == 1) {
        for (int i : grid22) {
          if (equal_at(i) != (count > want)) continue;
          for (int c : {a, b}) {
            const int other = c == a ? b : a, vi = milli(d_.at(i, c));
            if (!movable(i, c) || vi == lo_[c] || vi == hi_[c] || vi % 50 != 0) continue;
            for (int j = 1; j <= d_.npts; ++j) {
              const int vj = milli(d_.at(j, c));
              if (j == i || !movable(j, c) || std::count(ten.begin(), ten.end(), j) || vj == vi || vj == lo_[c] || vj == hi_[c] ||
                  (vj % 100 == 0) != (vi % 100 == 0) || vj % 50 != 0)
                continue;
              // i's equality flips; j's (if a grid point of D22) stays.
              if ((vj == milli(d_.at(i, other))) == equal_at(i)) continue;
              if (grid22.count(j) && (vi == milli(d_.at(j, other))) != equal_at(j)) continue;
              Move m;
              m.cells = {{i, c, vj / 1000.0}, {j, c, vi / 1000.0}};
              m.score = std::abs(vj - vi);
              swaps.push_back(m);
            }
          }
        }
        std::stable_sort(swaps.begin(), swaps.end(), [](const Move& x, const Move& y) { return x.score < y.score; });
      }
      const std::size_t per_move = o_.value("row_swap_tries", 4);
      if (count != want) {
        // The swaps mend only the tie count: a combination that breaks more is passed over.
        const std::string bad = fam_.failures(d_);
        ++checked;
        if (bad.rfind("D22: tied-groups", 0) != 0 || bad.find('\n') + 1 < bad.size()) {
          tb_.say("  D7 row: combination %zu breaks %.300s\n", n + 1, bad.c_str());
          undo(d_, moves[n], old);
          continue;
        }
      }
      for (std::size_t s = 0; s < swaps.size() && s < per_move && checked < tries; ++s, ++checked) {
        std::vector<double> old_swap;
        apply(d_, swaps[s], &old_swap);
        const std::string bad = fam_.failures(d_);
        if (bad.empty()) {
          std::string cells;
          for (const auto& [i, k, v] : moves[n].cells) cells += " " + std::to_string(i) + ":" + std::to_string(k) + "=" + std::to_string(v);
          for (const auto& [i, k, v] : swaps[s].cells) cells += " " + std::to_string(i) + ":" + std::to_string(k) + "=" + std::to_string(v);
          tb_.say("  D7 row: kept%s (score %.5Lg, check %zu)\n", cells.c_str(), moves[n].score, checked + 1);
          return;
        }
        tb_.say("  D7 row: combination %zu, swap %zu breaks %.200s\n", n + 1, s + 1, bad.c_str());
        undo(d_, swaps[s], old_swap);
      }
      undo(d_, moves[n], old);
    }
    throw std::runtime_error("no moves around D7's row keep the family's facts");
  }

  // ---------------------------------------------------------------- g25
  // At each point of D22 where g25 states the trend or yj, the trend the
  // free slopes can reach is shifted by a stated slope times the move of its
  // input; the point of the stated trend is moved so that its stated value
  // lies inside its reach, the points of a stated yj towards their yj.
  void g25_slopes() {
    const ModelFactFile& g25 = cond_.g25;
    std::map<int, double> slope;  // input -> stated slope
    for (const Json& f : g25.facts.at("facts")) {
      if (f.value("table", "") != "beta") continue;
      if (f.at("kind") == "entry" && f.at("index").get<int>() > 1) slope[f.at("index").get<int>() - 1] = dec(f.at("value"));
      if (f.at("kind") == "entries")
        for (std::size_t j = 0; j < f.at("values").size(); ++j) {
          const int idx = f.at("from").get<int>() + static_cast<int>(j);
          if (idx > 1) slope[idx - 1] = dec(f.at("values")[j]);
        }
    }
    std::vector<std::pair<double, int>> by_size;
    for (const auto& [k, b] : slope) by_size.push_back({-std::fabs(b), k});
    std::sort(by_size.begin(), by_size.end());
    by_size.resize(std::min<std::size_t>(by_size.size(), o_.at("slope_inputs").get<std::size_t>()));
    // The stated values at D22 points: the trend (its own point) and yj.
    struct Aim {
      int point;
      ld value;
      bool trend;
    };
    std::vector<Aim> aims;
    std::set<int> trend_points;
    for (const Json& f : g25.facts.at("facts"))
      if (f.value("check", "") == "d22a_trend" && f.contains("point")) trend_points.insert(f.at("point").get<int>());
    for (const Json& f : g25.facts.at("facts")) {
      if (!f.contains("point")) continue;
      if (f.value("id", "") == "point-3-trend") aims.push_back({f.at("point"), ldec(f.at("value")), true});
      else if (f.value("check", "") == "d22a_yj" && !trend_points.count(f.at("point").get<int>())) aims.push_back({f.at("point"), ldec(f.at("value")), false});
    }
    for (int round = 0; round < o_.value("slope_rounds", 3); ++round) {
      for (const Aim& a : aims) {
        const int q = cond_.map22.at(a.point - 1);  // the D10 point
        const DesignSetData d22 = d10_points(d_, cond_.map22, "D22");
        const TrendReach r = g25_trend_reach(tb_.root, d22, g25, a.point);
        // The shift the trend needs: into the reach with room for the trend
        // itself, towards the stated yj for the others.
        const ld want = a.trend ? a.value - (r.lo + r.hi) / 2 : a.value - std::clamp(a.value, r.lo, r.hi);
        tb_.say("  g25 point %d (D10 %d): reach %.6Lf to %.6Lf, stated %.6Lf, shift %.6Lf\n", a.point, q, r.lo, r.hi, a.value, want);
        if (want == 0 || (a.trend && a.value >= r.lo + cond_.room.at("g25 point-3-trend") && a.value <= r.hi - cond_.room.at("g25 point-3-trend")))
          continue;
        std::vector<Move> moves;
        for (const auto& [neg, k] : by_size) {
          if (!movable(q, k)) continue;
          const int v0 = milli(d_.at(q, k));
          for (int v = lo_[k]; v <= hi_[k]; v += 50) {
            if (v == v0) continue;
            const ld shift = static_cast<ld>(slope[k]) * (v - v0) / 1000.0L;
            if ((shift > 0) != (want > 0)) continue;
            // The trend point must land inside its reach; a yj point may go
            // part of the way, but not past its yj.
            if (!a.trend && std::fabs(shift) > std::fabs(want)) continue;
            Move m;
            m.cells.push_back({q, k, v / 1000.0});
            m.score = std::fabs(want - shift);
            moves.push_back(m);
          }
        }
        if (!keep_first(moves, a.trend ? "g25 trend" : "g25 yj", o_.value("tries", 40)))
          tb_.say("  g25 point %d: no move keeps the family's facts\n", a.point);
      }
    }
  }

  // The largest column sum of magnitudes of g25 follows the points that
  // carry large weights in the programme's optimum: the largest terms
  // |w(i)| s(i,k) at its input k come down, a grid point's value some steps
  // lower, never onto or off a bound (the bound counts stay).
  void g25_column() {
    const ModelFactFile& g25 = cond_.g25;
    const int k = fact_by_id(g25.facts, "column-sums").at("max_at");
    for (int round = 0; round < o_.value("column_rounds", 4); ++round) {
      const DesignSetData d22 = d10_points(d_, cond_.map22, "D22");
      std::vector<double> w;
      const JointMargin col = g25_column_magnitudes(tb_.root, d22, g25, true, true, &w);
      if (col.margin + cond_.room.at(col.fact) <= 0) return;
      const ld e0 = cond_.excess(cond_.g25_margins(d_));
      std::vector<std::pair<double, int>> terms;
      for (int i = 1; i <= d22.npts; ++i) terms.push_back({-std::fabs(w[i - 1]) * d22.at(i, k), i});
      std::sort(terms.begin(), terms.end());
      std::vector<Move> moves;
      for (int j = 0; j < static_cast<int>(terms.size()) && static_cast<int>(moves.size()) < o_.value("column_tries", 6); ++j) {
        const int q = cond_.map22.at(terms[j].second - 1);
        const int v0 = milli(d_.at(q, k));
        if (!movable(q, k) || v0 % 50 != 0 || v0 == hi_[k] || v0 - 50 <= lo_[k]) continue;
        // The lowest level above the bound, then the one between.
        for (int v : {lo_[k] + 50, (v0 + lo_[k] + 50) / 100 * 50}) {
          if (v >= v0) continue;
          Move m;
          m.cells.push_back({q, k, v / 1000.0});
          m.score = score_with(m, [&] { return cond_.excess(cond_.g25_margins(d_)); });
          tb_.say("  g25 column: D10 point %d input %d to %.3f: excess %.5Lg (now %.5Lg)\n", q, k, v / 1000.0, m.score, e0);
          if (m.score < e0) moves.push_back(m);
        }
      }
      if (!keep_first(moves, "g25 column", o_.value("tries", 40))) return;
    }
  }

  // ---------------------------------------------------------------- g16
  // The worst point of the box sum (or the last to vanish below the lower
  // bounds) takes one of its heavy inputs off its bound by a few grid steps,
  // and a light input one step from the same bound takes the bound instead,
  // so that the point's count of values at that bound stays.
  void g16_bounds() {
    const std::vector<double> theta = stated_theta(cond_.g16, d_);
    for (int round = 0; round < o_.value("box_rounds", 8); ++round) {
      const std::vector<JointMargin> now = cond_.g16_margins(d_);
      const ld e0 = cond_.excess(now);
      if (e0 == 0) return;
      // The box bound decides first while it is out of reach, else the threshold.
      const bool box = now[0].margin + cond_.room.at(now[0].fact) > 0 || now[1].margin + cond_.room.at(now[1].fact) > 0;
      const int point = named_point(box ? now[0].where : now[2].where);
      const int levels = o_.at(box ? "box_levels" : "vanish_levels").get<int>();
      std::vector<std::pair<ld, int>> heavy, light;
      for (int k = 1; k <= d_.nin; ++k) {
        const int v = milli(d_.at(point, k));
        const ld w = theta[k - 1] * std::pow(static_cast<ld>(facts::input_spread(d_, k)), 1.9L);
        if ((v == lo_[k] || v == hi_[k]) && movable(point, k)) heavy.push_back({-w, k});
        if ((v == lo_[k] + 50 || v == hi_[k] - 50) && movable(point, k)) light.push_back({w, k});
      }
      std::sort(heavy.begin(), heavy.end());
      std::sort(light.begin(), light.end());
      heavy.resize(std::min<std::size_t>(heavy.size(), o_.at("box_inputs").get<std::size_t>()));
      light.resize(std::min<std::size_t>(light.size(), o_.at("box_partners").get<std::size_t>()));
      std::vector<Move> moves;
      if (!box) {
        // Below the lower bounds every input counts: a value inside its range
        // moves up a few steps, short of the upper bound (no bound count moves).
        std::vector<std::pair<ld, int>> inner;
        for (int k = 1; k <= d_.nin; ++k) {
          const int v = milli(d_.at(point, k));
          if (v != lo_[k] && v != hi_[k] && movable(point, k))
            inner.push_back({-theta[k - 1] * std::pow(static_cast<ld>(facts::input_spread(d_, k)), 1.9L), k});
        }
        std::sort(inner.begin(), inner.end());
        inner.resize(std::min<std::size_t>(inner.size(), o_.at("box_inputs").get<std::size_t>()));
        for (const auto& [iw, a] : inner)
          for (int s = 1; s <= levels; ++s) {
            const int v = milli(d_.at(point, a)) + 50 * s;
            if (v >= hi_[a]) break;
            Move m;
            m.cells.push_back({point, a, v / 1000.0});
            m.score = score_with(m, [&] { return cond_.excess(cond_.g16_margins(d_)); });
            moves.push_back(m);
          }
      }
      for (const auto& [hw, a] : heavy)
        for (const auto& [lw, c] : light) {
          const int va = milli(d_.at(point, a)), vc = milli(d_.at(point, c));
          // The partner takes the same bound, of the same value (the counts
          // of each value stay).
          const bool lower = va == lo_[a];
          if (lower != (vc == lo_[c] + 50) || (lower ? lo_[a] != lo_[c] : hi_[a] != hi_[c])) continue;
          for (int s = 1; s <= levels; ++s) {
            Move m;
            m.cells.push_back({point, a, (lower ? va + 50 * s : va - 50 * s) / 1000.0});
            m.cells.push_back({point, c, (lower ? lo_[c] : hi_[c]) / 1000.0});
            // The box bound alone first (the threshold takes a search of its own).
            m.score = score_with(m, [&] {
              return box ? cond_.excess({g16_box_sum_max(d_, cond_.g16), g16_box_factor_min(d_, cond_.g16)})
                         : cond_.excess(cond_.g16_margins(d_));
            });
            moves.push_back(m);
          }
        }
      if (box) {
        // The best by the box bound, scored again with the threshold.
        std::stable_sort(moves.begin(), moves.end(), [](const Move& x, const Move& y) { return x.score < y.score; });
        moves.resize(std::min<std::size_t>(moves.size(), o_.value("box_rescored", 12)));
        for (Move& m : moves) m.score = score_with(m, [&] { return cond_.excess(cond_.g16_margins(d_)); });
      }
      moves.erase(std::remove_if(moves.begin(), moves.end(), [&](const Move& m) { return m.score >= e0; }), moves.end());
      if (!keep_first(moves, "g16", o_.value("tries", 40))) {
        tb_.say("  g16: no move of point %d keeps the family's facts\n", point);
        return;
      }
    }
  }

  // ---------------------------------------------------------------- g18
  // The seven points come closer in the inputs that carry most of their
  // correlation sums: their values there are drawn toward the seven's mean.
  // Each value moved is one no other point holds in its input and stays one
  // (so the counts of distinct values stay), and keeps its grid class; steps
  // of one thousandth in the light inputs of the seven then bring the
  // distances among the ten three-decimal points back to what they were.
  void g18_seven() {
    const JointMargin m0 = cond_.g18_margins(d_)[0];
    if (m0.margin + cond_.room.at(m0.fact) <= 0) return;
    const Json& f = fact_by_id(cond_.g18.facts, "seven-factors");
    const std::vector<int> seven = f.at("points").get<std::vector<int>>();
    const Json& off = fact_by_id(tb_.facts, "offgrid-points");
    const std::vector<int> ten = off.at("points").get<std::vector<int>>();
    const std::vector<double> theta = stated_theta(cond_.g18, d_);
    // Inputs tied at the ten (one value per point in a group) stay as they are.
    std::set<int> tied;
    for (const auto& g : fact_by_id(tb_.facts, "tied-groups").at("groups"))
      for (int k : g) tied.insert(k);
    // The heavy inputs: the largest theta(k) times the seven's spread there.
    std::vector<std::pair<ld, int>> weight;
    for (int k = 1; k <= d_.nin; ++k) {
      double a = 1e9, b = -1e9;
      for (int p : seven) a = std::min(a, d_.at(p, k)), b = std::max(b, d_.at(p, k));
      weight.push_back({-theta[k - 1] * std::pow(static_cast<ld>(b - a), 1.9L), k});
    }
    std::sort(weight.begin(), weight.end());
    std::vector<int> heavy, light;
    for (int j = 0; j < o_.at("seven_heavy").get<int>(); ++j) heavy.push_back(weight[j].second);
    const double light_theta = dec(o_.at("seven_light_theta"));
    for (int k = 1; k <= d_.nin; ++k)
      if (!tied.count(k) && !std::count(heavy.begin(), heavy.end(), k) && theta[k - 1] < light_theta) light.push_back(k);
    // The stated spreads among the seven and the five (facts close-seven, close-five).
    std::vector<std::pair<std::vector<int>, int>> spreads;
    for (const char* id : {"close-seven", "close-five"}) {
      const Json& c = fact_by_id(tb_.facts, id);
      spreads.push_back({c.at("points").get<std::vector<int>>(), milli(dec(c.at("max")))});
    }
    const DesignSetData before = d_;
    auto held_elsewhere = [&](int p, int k, int v) {
      for (int i = 1; i <= d_.npts; ++i)
        if (i != p && milli(d_.at(i, k)) == v) return true;
      return false;
    };
    auto spread_ok = [&](int k) {
      for (const auto& [pts, mx] : spreads) {
        int a = 1 << 30, b = -(1 << 30);
        for (int p : pts) a = std::min(a, milli(d_.at(p, k))), b = std::max(b, milli(d_.at(p, k)));
        if (b - a > mx) return false;
      }
      return true;
    };
    // How often each value occurs in each set of the family, and which
    // points each set holds: a move must leave every set's count of distinct
    // values as it is.
    std::map<std::string, std::map<int, int>> occurs;
    std::map<std::string, std::vector<char>> holds;
    for (const std::string& name : kFamily) {
      std::vector<char>& in = holds[name];
      in.assign(d_.npts + 1, name == "D10");
      if (name != "D10")
        for (int q : fam_.map(name)) in[q] = 1;
      for (int i = 1; i <= d_.npts; ++i)
        if (in[i])
          for (int k = 1; k <= d_.nin; ++k) ++occurs[name][milli(d_.at(i, k))];
    }
    auto distinct_kept = [&](int p, int old, int v) {
      for (const std::string& name : kFamily) {
        if (!holds[name][p]) continue;
        std::map<int, int>& c = occurs[name];
        if ((c[old] == 1) != (c.count(v) == 0 || c[v] == 0)) return false;
      }
      return true;
    };
    auto count_move = [&](int p, int old, int v) {
      for (const std::string& name : kFamily)
        if (holds[name][p]) --occurs[name][old], ++occurs[name][v];
    };
    // Inputs whose span over the ten is stated (fact cluster-span) stay.
    std::set<int> span_stated;
    for (const Json& sp : fact_by_id(tb_.facts, "cluster-span").at("spans")) span_stated.insert(sp.at("input").get<int>());
    // A value of one point only, replaced by a value no point holds in its
    // input, off the 0.05 grid, of the same class on the 0.01 grid.
    auto try_set = [&](int p, int k, int v) {
      const int old = milli(d_.at(p, k));
      if (!movable(p, k) || span_stated.count(k) || old % 50 == 0 || v % 50 == 0 || (v % 10 == 0) != (old % 10 == 0) || v < lo_[k] ||
          v > hi_[k])
        return false;
      if (held_elsewhere(p, k, old) || held_elsewhere(p, k, v) || !distinct_kept(p, old, v)) return false;
      cell(d_, p, k) = v / 1000.0;
      if (spread_ok(k)) {
        count_move(p, old, v);
        return true;
      }
      cell(d_, p, k) = old / 1000.0;
      return false;
    };
    // Squared distances among the ten, relative (input over its spread) and
    // physical, two per pair.
    std::vector<double> w(d_.nin);
    for (int k = 1; k <= d_.nin; ++k) w[k - 1] = facts::input_spread(d_, k);
    std::vector<std::pair<int, int>> pairs;
    for (std::size_t a = 0; a < ten.size(); ++a)
      for (std::size_t b = a + 1; b < ten.size(); ++b) pairs.push_back({ten[a], ten[b]});
    auto squares = [&]() {
      std::vector<double> out;
      for (const auto& [a, b] : pairs) {
        double r = 0, p = 0;
        for (int k = 1; k <= d_.nin; ++k) {
          const double x = d_.at(a, k) - d_.at(b, k);
          r += x * x / (w[k - 1] * w[k - 1]);
          p += x * x;
        }
        out.push_back(r);
        out.push_back(p);
      }
      return out;
    };
    std::vector<double> d0;
    for (double q : squares()) d0.push_back(std::sqrt(q));
    // The pairs whose distances the facts state (D10's closest pair, D22's
    // smallest and 13th smallest) weigh most, then the other close pairs.
    std::set<std::pair<int, int>> stated_pairs;
    auto add_pair = [&](const Json& pr, const std::vector<int>* map) {
      int a = pr.at(0), b = pr.at(1);
      if (map) a = map->at(a - 1), b = map->at(b - 1);
      stated_pairs.insert({std::min(a, b), std::max(a, b)});
    };
    add_pair(fact_by_id(tb_.facts, "cluster").at("closest_pair"), nullptr);
    const Json d22_cluster = fact_by_id(read_fact_file(tb_, "sets", "D22"), "cluster");
    for (const char* end : {"smallest_from", "smallest_to"}) add_pair(d22_cluster.at(end).at("pair"), &cond_.map22);
    std::vector<double> pair_weight;
    for (const auto& [a, b] : pairs) pair_weight.push_back(stated_pairs.count({std::min(a, b), std::max(a, b)}) ? 1e4 : 0);
    auto term = [&](std::size_t j, double square) {
      const double wt = pair_weight[j / 2] > 0 ? pair_weight[j / 2] : d0[j] < 0.65 ? 100 : 1;
      return wt * std::pow((std::sqrt(square) - d0[j]) / d0[j], 2);
    };
    auto mismatch = [&](const std::vector<double>& sq) {
      double c = 0;
      for (std::size_t j = 0; j < sq.size(); ++j) c += term(j, sq[j]);
      return c;
    };
    const double shrink = dec(o_.at("seven_shrink"));
    for (int k : heavy) {
      double mean = 0;
      for (int p : seven) mean += d_.at(p, k);
      mean /= static_cast<double>(seven.size());
      for (int p : seven) {
        const int aim = milli(mean + shrink * (d_.at(p, k) - mean));
        for (int s = 0; s < 60; ++s)
          if (try_set(p, k, aim + ((s + 1) / 2) * (s % 2 ? 1 : -1))) break;
      }
    }
    std::vector<double> sq = squares();
    double cost = mismatch(sq);
    tb_.say("  g18: %d values of the seven drawn together; distance mismatch %.3g\n", changed(), cost);
    // The change of the mismatch when s(p, k) becomes v: only the pairs of p move.
    auto change = [&](int p, int k, double v) {
      const double u = d_.at(p, k), w2 = w[k - 1] * w[k - 1];
      double c = 0;
      for (std::size_t j = 0; j < pairs.size(); ++j) {
        const auto [a, b] = pairs[j];
        if (a != p && b != p) continue;
        const double x = d_.at(a == p ? b : a, k);
        const double dp = (v - x) * (v - x) - (u - x) * (u - x);
        c += term(2 * j, sq[2 * j] + dp / w2) - term(2 * j, sq[2 * j]) + term(2 * j + 1, sq[2 * j + 1] + dp) - term(2 * j + 1, sq[2 * j + 1]);
      }
      return c;
    };
    std::set<std::pair<int, int>> barred;
    for (int round = 0; round < o_.at("seven_steps").get<int>() && cost > 1e-12; ++round) {
      double best = 0;
      int bp = 0, bk = 0, bv = 0;
      for (int p : seven)
        for (int k : light) {
          const int old = milli(d_.at(p, k));
          if (old % 50 == 0 || barred.count({p, k})) continue;
          for (int st : {-8, -4, -2, -1, 1, 2, 4, 8})
            if (const double c = change(p, k, (old + st) / 1000.0); c < best) best = c, bp = p, bk = k, bv = old + st;
        }
      if (!bp) break;
      if (!try_set(bp, bk, bv)) {
        barred.insert({bp, bk});
        continue;
      }
      sq = squares();
      cost = mismatch(sq);
    }
    tb_.say("  g18: distance mismatch after the light steps %.3g\n", cost);
    show(tb_, "g18 drawn together", cond_.g18_margins(d_));
    const std::string bad = fam_.failures(d_);
    if (!bad.empty()) {
      tb_.say("  g18: the drawn seven break %.400s\n", bad.c_str());
      d_ = before;
    }
  }
};

}  // namespace

TAVREL_BUILD_STAGE(d10_model_conditions) {
  DesignSetData d10 = tb.set_named("D10");
  Step step(tb, options, std::move(d10));
  tb.write_set(step.run(), kD10FamilyComments);
}

}  // namespace tavrel::builder
