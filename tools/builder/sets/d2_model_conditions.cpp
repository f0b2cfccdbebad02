// The last step of D2's synthesis: the stated ranges of the design-point
// values of g2, g5 and g6 hold only on a suitable D2 (with a model's stated
// weights and values a linear programme over its free weights bounds how far
// the range must widen; see d2_points_range in set_model_conditions.h). This
// step swaps the values of two of D2's own points in one input, which leaves
// every input's values, ranges, spreads and counts as they are. A swap is
// kept when it lowers the worst model's margin and the sum of the margins
// above 0, and every fact of D2 and D1 still holds (the candidate is written
// to a scratch tree and checked by the fact checker). It stops when every
// margin is at or below minus its room, or when no candidate of a round
// helps; the log names the margins either way.
//
// Stage options:
//   "models": [{"model": "gK", ...}], the models conditioned on (each round
//       scores its swaps by the worst model's margin, in the inputs and near
//       the point that model's theta and programme name, then measures the
//       best of them on every model); per model "norm_weights": {"input":
//       normalised weight}, the weights the margin takes for free inputs in
//       place of those of the model's choices file (inputs that the model's
//       theta stage may raise, or the theta the set was conditioned on, so
//       that a later change to the model's choices leaves the set as it
//       is), and "table_theta": true, theta from
//       the model's committed table (for a plan that draws theta from the
//       input ranges alone, which no swap changes);
//   "room": the widening to reach, in units of the span (the margin must be
//       at or below -room), or per model "room"; the margins logged are
//       the widening plus the room;
//   "sums": the zero sum and the values through func as rows of the
//       programme as well;
//   "inputs": how many inputs of the largest normalised weight a swap may
//       use; "partners": how many points a worst point is swapped with (the
//       most correlated first); "rounds": the most swaps kept;
//   "tries": the most candidates of a round measured on every model and,
//       when they help, checked against the facts.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "decimals.h"
#include "fact_check.h"
#include "scratch_trees.h"
#include "set_facts.h"
#include "set_model_conditions.h"
#include "table_files.h"

namespace tavrel::builder {
namespace {

namespace fs = std::filesystem;
using ld = long double;

double& cell(DesignSetData& s, int i, int k) { return s.s[static_cast<std::size_t>(k - 1) * s.npts + (i - 1)]; }

// Every fact of D2 and D1 on a candidate: D2 is written to a fresh scratch
// tree beside the committed sets (the checker reads a tree's tables once).
class SetCheck {
 public:
  explicit SetCheck(const TableBuild& tb) : tb_(tb), trees_(tb, "d2-conditions") {}
  std::string failures(const DesignSetData& d2) {
    const fs::path root = trees_.fresh({"D2"});
    write_set_file((root / "data/sets/D2.txt").string(), d2);
    std::string bad;
    for (const std::string name : {"D2", "D1"}) bad += ScratchTrees::failures(tb_.path("data/facts/sets/" + name + ".json"), root, name);
    return bad;
  }
  int checks() const { return trees_.checks(); }

 private:
  const TableBuild& tb_;
  ScratchTrees trees_;
};

// The points of D2 that are points of D1 (equal in inputs 1 to 59, which
// the two sets share): they stay as they are, so D1 keeps its facts.
std::set<int> d1_points(const DesignSetData& d2, const DesignSetData& d1) {
  std::set<int> out;
  for (int i = 1; i <= d2.npts; ++i)
    for (int p = 1; p <= d1.npts; ++p) {
      bool same = true;
      for (int k = 1; k <= 59 && same; ++k) same = d2.at(i, k) == d1.at(p, k);
      if (same) {
        out.insert(i);
        break;
      }
    }
  return out;
}

// Cells that D2's facts state (value and row facts): no swap moves them.
std::set<std::pair<int, int>> stated_cells(const Json& facts) {
  std::set<std::pair<int, int>> out;
  for (const Json& f : facts.at("facts")) {
    if (f.at("kind") == "value") out.insert({f.at("point").get<int>(), f.at("input").get<int>()});
    if (f.at("kind") == "row")
      for (std::size_t j = 0; j < f.at("values").size(); ++j) out.insert({f.at("point").get<int>(), f.at("from").get<int>() + static_cast<int>(j)});
  }
  return out;
}

int named_point(const std::string& where) {
  const std::size_t at = where.find("at point ");
  if (at == std::string::npos) throw std::runtime_error("no point named in \"" + where + "\"");
  return std::stoi(where.substr(at + 9));
}

struct Swap {
  int a, b, k;
  ld margin;
};

}  // namespace

TAVREL_BUILD_STAGE(d2_model_conditions) {
  DesignSetData d2 = tb.set_named("D2");
  // The models whose range of design-point values the step conditions on.
  std::vector<ModelFactFile> models;
  std::vector<std::vector<double>> tables_theta;
  for (const Json& o : options.at("models")) {
    const std::string name = o.at("model");
    ModelFactFile m = read_model_fact_file(tb.root, name);
    // The normalised weights the plan gives the margin, over those of the
    // model's choices file.
    if (o.contains("norm_weights"))
      for (const auto& [k, v] : o.at("norm_weights").items()) m.choices["norm_weights"][k] = v;
    // A model whose theta its plan draws takes that of its committed table
    // (the draws read the input ranges alone, which no swap changes).
    tables_theta.push_back(o.value("table_theta", false) ? read_model_file(tb.path("data/models/" + name + ".txt")).theta : std::vector<double>{});
    models.push_back(std::move(m));
  }
  if (models.empty()) throw std::runtime_error("d2_model_conditions: no models named");
  const ld room = ldec(options.at("room"));
  std::vector<ld> rooms;
  for (const Json& o : options.at("models")) rooms.push_back(o.contains("room") ? ldec(o.at("room")) : room);
  const bool sums = options.value("sums", true);
  const int n_inputs = options.value("inputs", 12), n_partners = options.value("partners", 20);
  const int rounds = options.value("rounds", 20), tries = options.value("tries", 8);
  SetCheck check(tb);
  const std::set<int> fixed = d1_points(d2, tb.set_named("D1"));
  const std::set<std::pair<int, int>> stated = stated_cells(tb.facts);
  // A model's margin less its room: at or below 0 it is met.
  auto margin_at = [&](const DesignSetData& d, std::size_t i) {
    JointMargin m = d2_points_range(tb.root, d, models[i], sums, tables_theta[i].empty() ? nullptr : &tables_theta[i]);
    m.margin += rooms[i];
    return m;
  };
  // The largest margin of the models and whose model it is; with `total`
  // the sum of the margins above 0, which a kept swap must lower (a swap
  // that helps the worst model may cost another one a little).
  auto margin_of = [&](const DesignSetData& d, std::size_t* worst_at = nullptr, ld* total = nullptr) {
    JointMargin worst;
    if (total) *total = 0;
    for (std::size_t i = 0; i < models.size(); ++i) {
      const JointMargin m = margin_at(d, i);
      if (total) *total += std::max<ld>(m.margin, 0);
      if (i == 0 || m.margin > worst.margin) {
        worst = m;
        if (worst_at) *worst_at = i;
      }
    }
    return worst;
  };
  auto each_margin = [&](const DesignSetData& d) {
    std::string out;
    for (std::size_t i = 0; i < models.size(); ++i) {
      char buf[64];
      std::snprintf(buf, sizeof buf, " %s %+.6Lg", models[i].name.c_str(), margin_at(d, i).margin);
      out += buf;
    }
    return out;
  };

  // The inputs of fixed values keep their pattern of deviating points
  // (fixed-points), which a swap would change: only the grid inputs move.
  int fixed_from = d2.nin + 1;
  for (const Json& f : tb.facts.at("facts"))
    if (f.at("kind") == "fixed_points") fixed_from = f.at("inputs").at(0);
  // Per model its theta and the inputs of the largest normalised weight
  // theta(k) r(k)^1.9: there a swap changes its correlations most.
  std::vector<std::vector<double>> thetas;
  std::vector<std::vector<std::pair<ld, int>>> heavies;
  for (std::size_t i = 0; i < models.size(); ++i) {
    thetas.push_back(tables_theta[i].empty() ? stated_theta(models[i], d2) : tables_theta[i]);
    std::vector<std::pair<ld, int>> heavy;
    for (int k = 1; k < fixed_from; ++k) heavy.push_back({thetas[i][k - 1] * std::pow(static_cast<ld>(facts::input_spread(d2, k)), 1.9L), k});
    std::sort(heavy.rbegin(), heavy.rend());
    heavy.resize(std::min<std::size_t>(heavy.size(), n_inputs));
    heavies.push_back(std::move(heavy));
  }

  std::size_t w = 0;
  ld total = 0;
  JointMargin m = margin_of(d2, &w, &total);
  tb.say("  before:%s; %s margin %+.6Lg (%s); %zu points of D1 stay\n", each_margin(d2).c_str(), m.fact.c_str(), m.margin, m.where.c_str(),
         fixed.size());
  int kept = 0;
  for (int round = 0; round < rounds && m.margin > 0; ++round) {
    // Candidates are scored by the worst model's margin alone (one
    // programme each); the best are then measured on every model.
    const std::vector<double>& theta = thetas[w];
    const int a = named_point(m.where);
    // The points most correlated with the worst one, own points of D2.
    std::vector<std::pair<ld, int>> near;
    for (int b = 1; b <= d2.npts; ++b) {
      if (b == a || fixed.count(b)) continue;
      ld sum = 0;
      for (int k = 1; k <= d2.nin; ++k) sum += theta[k - 1] * std::pow(std::fabs(static_cast<ld>(d2.at(a, k)) - d2.at(b, k)), 1.9L);
      near.push_back({sum, b});
    }
    std::sort(near.begin(), near.end());
    near.resize(std::min<std::size_t>(near.size(), n_partners));
    // Swaps at the worst point (if it is D2's own) and among its neighbours.
    std::vector<int> movers;
    if (!fixed.count(a)) movers.push_back(a);
    for (const auto& [s, b] : near) movers.push_back(b);
    std::vector<Swap> cand;
    for (std::size_t x = 0; x < movers.size(); ++x)
      for (std::size_t y = x + 1; y < movers.size(); ++y)
        for (const auto& [t, k] : heavies[w]) {
          const int p = movers[x], q = movers[y];
          if (d2.at(p, k) == d2.at(q, k) || stated.count({p, k}) || stated.count({q, k})) continue;
          std::swap(cell(d2, p, k), cell(d2, q, k));
          cand.push_back({p, q, k, margin_at(d2, w).margin});
          std::swap(cell(d2, p, k), cell(d2, q, k));
        }
    std::sort(cand.begin(), cand.end(), [](const Swap& u, const Swap& v) { return u.margin < v.margin; });
    bool moved = false;
    for (int c = 0; c < tries && c < static_cast<int>(cand.size()) && cand[c].margin < m.margin; ++c) {
      const Swap& s = cand[c];
      std::swap(cell(d2, s.a, s.k), cell(d2, s.b, s.k));
      std::size_t w_after = w;
      ld total_after = 0;
      const JointMargin after = models.size() == 1 ? m : margin_of(d2, &w_after, &total_after);
      if (models.size() > 1 && total_after >= total) {
        std::swap(cell(d2, s.a, s.k), cell(d2, s.b, s.k));
        tb.say("  points %d and %d in input %d (%s margin %+.6Lg) would raise the margins above 0 to %+.6Lg (%s %+.6Lg)\n", s.a, s.b, s.k,
               models[w].name.c_str(), s.margin, total_after, after.fact.c_str(), after.margin);
        continue;
      }
      const std::string bad = check.failures(d2);
      if (bad.empty()) {
        m = models.size() == 1 ? margin_of(d2) : after;
        total = models.size() == 1 ? std::max<ld>(m.margin, 0) : total_after;
        w = w_after;
        ++kept;
        moved = true;
        tb.say("  swap %d: points %d and %d in input %d, %zu candidates: %s margin %+.6Lg (%s)\n", kept, s.a, s.b, s.k, cand.size(),
               m.fact.c_str(), m.margin, m.where.c_str());
        break;
      }
      std::swap(cell(d2, s.a, s.k), cell(d2, s.b, s.k));
      tb.say("  points %d and %d in input %d (margin %+.6Lg) would break %s", s.a, s.b, s.k, s.margin, bad.c_str());
    }
    if (!moved) break;
  }
  tb.say("  after: %d swaps, %d fact checks:%s; %s margin %+.6Lg (%s)%s\n", kept, check.checks(), each_margin(d2).c_str(), m.fact.c_str(), m.margin, m.where.c_str(),
         m.margin <= 0 ? "" : "; out of reach");
  tb.write_set(d2);
}

}  // namespace tavrel::builder
