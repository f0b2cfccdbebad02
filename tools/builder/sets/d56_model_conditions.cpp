// The last step of D56's synthesis: g68's range of design-point values holds
// with its stated weight profile only on a suitable set. With every response
// inside the stated range, the least sum of magnitudes of g68's weights
// (g68_least_abs_sum in set_model_conditions.h, a bound no choice of weights
// can beat) must not exceed the stated sum. That bound is set by the stated
// largest weight: its point must be close, in the inputs g68 weighs, to the
// point of the stated most negative weight, so that the two can cancel.
//
// This step swaps values of one input between two points: the point of one
// of those two weights takes the other's value, and a point that held that
// value takes the old one. Each input keeps its values, so its counts, sums
// and range stay, and with them every fact that reads the ranges alone.
// Candidate swaps are ranked by how much of the two points' correlation sum
// under g68's theta they remove, scored by the bound, and tried best first; a
// swap is kept only when D56, written to a scratch tree, passes the fact
// checker, and so do the facts of the models on D56 that read the design
// points with theta alone (below), each model's theta made by the first
// stage of its plan.
//
// Stage options:
//   "room": how far below the stated sum the bound must end;
//   "inputs": the inputs, ranked by the sum they remove, whose swaps are scored;
//   "scored": the most swaps scored by the bound in one round;
//   "tries": the most scored swaps checked in one round;
//   "rounds": the most swaps kept.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "D56.h"
#include "custom/d56_model.h"
#include "decimals.h"
#include "fact_check.h"
#include "set_facts.h"
#include "scratch_trees.h"
#include "set_model_conditions.h"

namespace tavrel::builder {
namespace {

namespace fs = std::filesystem;
using ld = long double;

// The custom checks of the D56 models that read the design points and theta
// but no weight: the smallest correlation sum of a point at a given input,
// and where every correlation term vanishes. (The facts on theta and the
// design ranges cannot change under a swap.)
const std::set<std::string> kPointChecks = {"d56_min_sum_above", "d56_all_terms_zero", "d56_switch_all_zero"};

double& cell(DesignSetData& s, int i, int k) { return s.s[static_cast<std::size_t>(k - 1) * s.npts + (i - 1)]; }

// A model on D56 as this step checks it: its facts that kPointChecks names,
// and what the first stage of its plan builds the record from.
struct PointFacts {
  std::string name;
  Json facts;    // the whole fact file
  Json checked;  // the same file with only the point facts
  Json first_stage;
  std::uint64_t seed = 0;
};

// The facts of D56 and the point facts of its models on a candidate set:
// D56 is written to a fresh scratch tree (the checker reads a tree's tables
// once) beside the other committed sets, and each model's record (its theta,
// the weights zero) beside it.
class SetCheck {
 public:
  // With `other_sets` false the facts that compare D56 with another set are
  // left out (the step then runs before that set exists: D10's recipe).
  SetCheck(const TableBuild& tb, bool other_sets) : tb_(tb), trees_(tb, "d56-conditions") {
    fs::create_directories(trees_.base() / "facts");
    own_ = tb.path("data/facts/sets/D56.json");
    if (!other_sets) {
      Json f = tb.facts;
      f["facts"] = Json::array();
      for (const Json& x : tb.facts.at("facts"))
        if (!x.contains("other")) f["facts"].push_back(x);
      own_ = (trees_.base() / "facts" / "D56.json").string();
      std::ofstream(own_) << f.dump(1);
    }
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(tb.path("data/facts/models"))) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& p : files) {
      std::ifstream in(p);
      const Json f = Json::parse(in);
      if (f.value("set", "") != "D56") continue;
      PointFacts m;
      m.name = f.at("model");
      m.facts = f;
      m.checked = f;
      m.checked["facts"] = Json::array();
      for (const Json& x : f.at("facts"))
        if (kPointChecks.count(x.value("check", ""))) m.checked["facts"].push_back(x);
      if (m.checked["facts"].empty()) continue;
      TableBuild mtb;
      mtb.plan = read_plan(m.name);
      m.seed = mtb.seed();
      const Json& first = mtb.plan.at("stages").at(0);
      if (first.at("stage") != "d56_model_from_facts") throw std::runtime_error(m.name + ": its plan does not start from its facts");
      m.first_stage = first;
      std::ofstream(trees_.base() / "facts" / (m.name + ".json")) << m.checked.dump(1);
      models_.push_back(std::move(m));
    }
  }

  // The facts that do not keep their status on `d56` ("" when all do).
  std::string failures(const DesignSetData& d56) {
    const fs::path root = trees_.fresh({"D56"});
    write_set_file((root / "data/sets/D56.txt").string(), d56);
    std::string bad = ScratchTrees::failures(own_, root, "D56");
    for (const PointFacts& m : models_) {
      if (!bad.empty()) break;
      Prng rng(m.seed);
      const ModelData rec = d56::model_from_facts(m.facts.at("facts"), m.first_stage, m.name, d56, rng);
      write_model_file((root / "data/models" / (m.name + ".txt")).string(), rec);
      bad = ScratchTrees::failures((trees_.base() / "facts" / (m.name + ".json")).string(), root, m.name);
    }
    return bad;
  }
  int checks() const { return trees_.checks(); }
  std::string models() const {
    std::string s;
    for (const PointFacts& m : models_) s += " " + m.name + " (" + std::to_string(m.checked.at("facts").size()) + ")";
    return s;
  }

 private:
  Json read_plan(const std::string& name) const {
    std::ifstream in(tb_.path("tools/builder/recipes/" + name + ".json"));
    if (!in) throw std::runtime_error("the plan of " + name + " cannot be read");
    return Json::parse(in);
  }

  const TableBuild& tb_;
  ScratchTrees trees_;
  std::string own_;  // the fact file of D56 it checks
  std::vector<PointFacts> models_;
};

struct Swap {
  int k = 0;           // the input
  int moved = 0;       // the point that takes the partner's value
  int partner = 0;     // the point whose value it takes
  int holder = 0;      // a point that held that value, and takes the old one
  ld removed = 0;      // the correlation sum between the two points it removes
  ld margin = 0;       // g68's margin with the swap made
};

void apply(DesignSetData& d, const Swap& s) {
  std::swap(cell(d, s.moved, s.k), cell(d, s.holder, s.k));
}

class Step {
 public:
  Step(const TableBuild& tb, const Json& options, DesignSetData d56, bool other_sets)
      : tb_(tb), o_(options), d_(std::move(d56)), start_(d_), check_(tb, other_sets), g68_(read_model_fact_file(tb.root, "g68")) {
    for (const Json& f : g68_.facts.at("facts"))
      if (f.value("kind", "") == "extreme" && f.value("table", "") == "pcoef") (f.at("which") == "max" ? top_ : bottom_) = f.at("at");
    if (!top_ || !bottom_) throw std::runtime_error("g68 states no extreme weights");
    // Cells D56 states (rows, columns, values) stay as they are.
    for (const Json& x : tb.facts.at("facts")) {
      const std::string kind = x.at("kind");
      if (kind == "value") stated_.insert({x.at("point").get<int>(), x.at("input").get<int>()});
      if (kind == "row")
        for (std::size_t j = 0; j < x.at("values").size(); ++j) stated_.insert({x.at("point").get<int>(), x.at("from").get<int>() + static_cast<int>(j)});
      if (kind == "column")
        for (std::size_t j = 0; j < x.at("values").size(); ++j) stated_.insert({x.at("from").get<int>() + static_cast<int>(j), x.at("input").get<int>()});
    }
    room_ = ldec(options.at("room"));
  }

  DesignSetData run() {
    tb_.say("  point facts of the models:%s\n", check_.models().c_str());
    const std::string bad = check_.failures(d_);
    if (!bad.empty()) throw std::runtime_error("D56 as built does not keep its facts before the step: " + bad);
    JointMargin m = g68_least_abs_sum(d_, g68_, true);
    show("before", m);
    for (int round = 0; round < o_.at("rounds").get<int>() && m.margin > -room_; ++round) {
      if (!keep_one(m)) {
        tb_.say("  no swap of this round keeps the facts and lowers the bound\n");
        break;
      }
      m = g68_least_abs_sum(d_, g68_, true);
      show("after the swap", m);
    }
    int changed = 0;
    for (std::size_t j = 0; j < d_.s.size(); ++j) changed += d_.s[j] != start_.s[j];
    show("after", m);
    tb_.say("  %d values moved, %d set checks\n", changed, check_.checks());
    if (m.margin > -room_) throw std::runtime_error("g68's bound stays above the stated sum less the room");
    return d_;
  }

 private:
  const TableBuild& tb_;
  const Json& o_;
  DesignSetData d_;
  DesignSetData start_;
  SetCheck check_;
  ModelFactFile g68_;
  int top_ = 0, bottom_ = 0;
  std::set<std::pair<int, int>> stated_;
  ld room_ = 0;

  void show(const char* when, const JointMargin& m) const {
    tb_.say("  %s: %s %.6Lf against %.6Lf, margin %+.6Lf (%s)\n", when, m.fact.c_str(), m.reached, m.stated, m.margin, m.where.c_str());
  }
  bool movable(int i, int k) const { return !stated_.count({i, k}); }

  // The swaps that bring one of the two points to the other's value, ranked
  // by the correlation sum they remove between them, scored by the bound;
  // the best-scored one that keeps the facts is kept.
  bool keep_one(const JointMargin& now) {
    const std::vector<double> theta = stated_theta(g68_, d_);
    const ld p = 1.9L;
    std::vector<std::pair<ld, int>> inputs;
    for (int k = 1; k <= d_.nin; ++k) {
      const ld gap = std::fabs(static_cast<ld>(d_.at(top_, k)) - d_.at(bottom_, k));
      if (gap > 0) inputs.push_back({-theta[k - 1] * std::pow(gap, p), k});
    }
    std::sort(inputs.begin(), inputs.end());
    inputs.resize(std::min<std::size_t>(inputs.size(), o_.at("inputs").get<std::size_t>()));
    std::vector<Swap> swaps;
    for (const auto& [neg, k] : inputs)
      for (const auto& [moved, partner] : {std::pair{top_, bottom_}, std::pair{bottom_, top_}}) {
        if (!movable(moved, k)) continue;
        for (int q = 1; q <= d_.npts; ++q)
          if (q != top_ && q != bottom_ && movable(q, k) && d_.at(q, k) == d_.at(partner, k)) swaps.push_back({k, moved, partner, q, -neg, 0});
      }
    const std::size_t scored = std::min<std::size_t>(swaps.size(), o_.at("scored").get<std::size_t>());
    swaps.resize(scored);
    for (Swap& s : swaps) {
      apply(d_, s);
      try {
        s.margin = g68_least_abs_sum(d_, g68_, true).margin;
      } catch (const std::runtime_error& e) {
        s.margin = 1e9L;  // no weights keep every response inside the range
      }
      apply(d_, s);
      tb_.say("  input %d: point %d to %.2f (as at %d), point %d to %.2f: removes %.4Lf, margin %+.6Lf\n", s.k, s.moved,
              d_.at(s.partner, s.k), s.partner, s.holder, d_.at(s.moved, s.k), s.removed, s.margin);
    }
    std::stable_sort(swaps.begin(), swaps.end(), [](const Swap& a, const Swap& b) { return a.margin < b.margin; });
    for (std::size_t n = 0; n < swaps.size() && n < o_.at("tries").get<std::size_t>(); ++n) {
      const Swap& s = swaps[n];
      if (s.margin >= now.margin) break;
      apply(d_, s);
      const std::string bad = check_.failures(d_);
      if (bad.empty()) {
        tb_.say("  kept: input %d, points %d and %d swapped (margin %+.6Lf)\n", s.k, s.moved, s.holder, s.margin);
        return true;
      }
      tb_.say("  input %d, points %d and %d: breaks %.300s\n", s.k, s.moved, s.holder, bad.c_str());
      apply(d_, s);
    }
    return false;
  }
};

}  // namespace

DesignSetData d56_model_conditions(const TableBuild& tb, const Json& options, DesignSetData d56, bool other_sets) {
  Step step(tb, options, std::move(d56), other_sets);
  return step.run();
}

TAVREL_BUILD_STAGE(d56_model_conditions) { tb.write_set(d56_model_conditions(tb, options, tb.set_named("D56"), true), kD56Comments); }

}  // namespace tavrel::builder
