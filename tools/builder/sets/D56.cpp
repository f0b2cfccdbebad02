// Builds design set D56 (218 points by the 44 inputs of xrrrr) from its fact
// file and from the facts of the models over it that tie the set to their
// correlation weights. Every value is a level v = 0.05 * L, L from 14 (0.7)
// to 44 (2.2), 50 for input 44 (2.5).
//
// The set is found by simulated annealing over the level table, from a start
// in which the later points (81 to 218) crowd towards the lower corner and
// come in near pairs. The cost counts every violated fact: the per-input
// counts, sums and level counts, the points at their smallest and largest
// values, the restricted inputs of the later points, the smallest number of
// differing inputs, the pair 174/178, the near-duplicate groups of g59 and the
// near neighbours of g60, and the close pairs (below) that let the models
// hold large weights of opposite signs. A last stage moves values of the
// inputs with the smallest weights of g67 between points so that the uniform
// input at which every correlation term of g67 vanishes lands on its stated
// value.
//
// When the plan asks for it ("counterparts_from": "D10"), the points that
// have a counterpart in D10 (d10_counterparts.h) take the values of their
// D10 points: if D10 holds them as this recipe makes them from the facts
// alone, the set is that one; if it holds them as the plan's last step
// leaves them, the set is the one from the facts with D10's values written
// in (when that meets the targets as well); otherwise they are held at
// D10's values and the search moves only the others. With "d10_rules":
// true the shared points whose D10 point lies in a stretch where D10 states
// one value of an input at every point take that value (hold_levels).
//
// The plan (tools/builder/recipes/D56.json) gives the seed, the number of
// annealing steps and the scale of the cluster term. The draws are those of
// the 64-bit Mersenne Twister mapped as the set was first drawn with
// (std_draws.h), so that the set, and the 16 models over it, keep their bytes.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "D56.h"
#include "d10_counterparts.h"
#include "decimals.h"
#include "design.h"
#include "set_facts.h"
#include "std_draws.h"
#include "table_build.h"

namespace tavrel::builder {
namespace {
constexpr int N = 218, K = 44, MINL = 14;

// A level of the 0.05 grid from its decimal text, and back (design.h).
int level_of(const Json& text) { return builder::level_of(dec(text)); }
double value_of(int level) { return level_value(level); }

// One index drawn with probabilities proportional to `w`: the weights over
// their sum, accumulated in order (the last sum set to 1), and the first
// cumulative sum not below one canonical draw.
int discrete_draw(Mt64Draws& rng, const std::vector<double>& w) {
  if (w.size() < 2) return 0;
  double sum = 0.0;
  for (double x : w) sum += x;
  std::vector<double> cp;
  double acc = 0.0;
  for (double x : w) cp.push_back(acc += x / sum);
  cp.back() = 1.0;
  const double p = rng.canonical();
  return static_cast<int>(std::lower_bound(cp.begin(), cp.end(), p) - cp.begin());
}

std::vector<double> theta_of(const Json& model) {
  std::vector<double> t;
  for (const auto& v : fact_by_id(model, "theta")["values"]) t.push_back(dec(v));
  return t;
}

struct Targets {
  std::array<int, K> amin{}, amax{}, dist{}, sum{}, maxl{};
  int fixed[N][K];  // level, or 0 when free
  std::vector<std::array<int, 2>> g59_pairs;
  double g59_lo = 0, g59_hi = 0;
  int g60_more_than = 0;
  std::vector<double> th59, th60, th67;
  double up = 0, down = 0;  // g67 uniform values where every term vanishes
  std::vector<int> pair_inputs;  // the inputs in which 174 and 178 differ
  // Indices from 0. The later points start at `late_from`; inputs at the
  // smallest value per point: `star` alone has `star_count`, an earlier
  // point at most `early_max`, a later one `late_min` to `late_max`; at the
  // largest value at most `largest_max`. Any two points differ in at least
  // `min_differ` inputs but the pair (pa, pb); a later point stays at or
  // below `late_cap` (a level, 0: free) in some inputs.
  int late_from = 0, star = 0, star_count = 0, early_max = 0, late_min = 0, late_max = 0, largest_max = 0;
  int min_differ = 0, pa = 0, pb = 0;
  std::array<int, K> late_cap{};
  // How strongly some model over the set weighs input k: the largest
  // theta(k) * 1.5^1.9 over the models whose theta is stated in full, at most 1.
  std::array<double, K> weight{};
};

Targets read_targets(const TableBuild& tb, const std::map<int, std::vector<double>>& held) {
  Targets t;
  const Json& set = tb.facts;
  const Json& table = fact_by_id(set, "input-table");
  for (int k = 0; k < K; ++k) {
    t.maxl[k] = level_of(table["largest"][k]);
    t.amin[k] = table["at_smallest"][k];
    t.amax[k] = table["at_largest"][k];
    t.sum[k] = level_of(table["sum"][k]);
    t.dist[k] = fact_by_id(set, "distinct-" + std::to_string(k + 1))["count"];
  }
  for (auto& row : t.fixed) std::fill(row, row + K, 0);
  for (const auto& [p, values] : held) {
    if (values.size() != K) throw std::runtime_error("D56: a held point needs 44 values");
    for (int k = 0; k < K; ++k) t.fixed[p - 1][k] = builder::level_of(values[k]);
  }
  // A stated cell of a held point must be the value it holds.
  auto state = [&](int i, int k, int level) {
    if (t.fixed[i][k] != 0 && t.fixed[i][k] != level)
      throw std::runtime_error("D56: the D10 counterpart of point " + std::to_string(i + 1) + " holds " +
                               std::to_string(value_of(t.fixed[i][k])) + " in input " + std::to_string(k + 1) +
                               ", not the stated value");
    t.fixed[i][k] = level;
  };
  for (const char* id : {"row-1", "row-2", "row-218", "row-3"}) {
    const Json& f = fact_by_id(set, id);
    int i = f["point"].get<int>() - 1, k0 = f["from"].get<int>() - 1;
    for (std::size_t j = 0; j < f["values"].size(); ++j) state(i, k0 + static_cast<int>(j), level_of(f["values"][j]));
  }
  const Json& col = fact_by_id(set, "column-1");
  for (std::size_t j = 0; j < col["values"].size(); ++j) state(static_cast<int>(j), 0, level_of(col["values"][j]));
  for (const auto& k : fact_by_id(set, "pair-174-178")["inputs"]) t.pair_inputs.push_back(k.get<int>() - 1);
  for (const Json& g : fact_by_id(set, "spread-at-smallest").at("groups")) {
    if (g.contains("count")) {
      t.star = g.at("points").at(0).get<int>() - 1;
      t.star_count = g.at("count");
    } else if (g.contains("min")) {
      t.late_min = g.at("min");
      t.late_max = g.at("max");
    } else {
      t.late_from = g.at("points").at(1);
      t.early_max = g.at("max");
    }
  }
  t.largest_max = fact_by_id(set, "spread-at-largest").at("max");
  const Json& md = fact_by_id(set, "min-differing");
  t.min_differ = md.at("count");
  t.pa = md.at("pair").at(0).get<int>() - 1;
  t.pb = md.at("pair").at(1).get<int>() - 1;
  for (const char* id : {"late-points-input-5", "late-points-inputs-6-16"}) {
    const Json& f = fact_by_id(set, id);
    for (const Json& k : f.at("inputs")) t.late_cap[k.get<int>() - 1] = level_of(f.at("values").back());
  }

  const Json g59 = read_fact_file(tb, "models", "g59");
  const Json& groups = fact_by_id(g59, "g59-groups", "set_facts");
  for (const auto& p : groups["pairs"]) t.g59_pairs.push_back({p[0].get<int>() - 1, p[1].get<int>() - 1});
  // exp(-sum) between 0.98 and 0.996: sum between -ln 0.996 and -ln 0.98, kept off both ends.
  t.g59_lo = -std::log(dec(groups["max"])) * 1.05;
  t.g59_hi = -std::log(dec(groups["min"])) * 0.95;
  t.th59 = theta_of(g59);
  const Json g60 = read_fact_file(tb, "models", "g60");
  t.g60_more_than = fact_by_id(g60, "g60-near-points", "set_facts")["more_than"];
  t.th60 = theta_of(g60);
  const Json g67 = read_fact_file(tb, "models", "g67");
  t.th67 = theta_of(g67);
  t.up = dec(fact_by_id(g67, "switch-zero-up")["value"]);
  for (int m = 57; m <= 68; ++m) {
    const Json g = read_fact_file(tb, "models", "g" + std::to_string(m));
    bool full = false;
    for (const auto& f : g["facts"]) full = full || f["id"] == "theta";
    if (!full) continue;
    const auto th = theta_of(g);
    for (int k = 0; k < K; ++k) t.weight[k] = std::max(t.weight[k], std::min(1.0, th[k] * std::pow(1.5, 1.9)));
  }
  t.down = dec(fact_by_id(g67, "switch-zero-down")["value"]);
  return t;
}

// Powered distance of two levels: (0.05 |a - b|)^1.9.
struct Powers {
  std::array<double, 40> p{};
  Powers() {
    for (int d = 0; d < 40; ++d) p[d] = std::pow(0.05 * d, 1.9);
  }
  double operator()(int a, int b) const { return p[std::abs(a - b)]; }
};

// Groups of points that lie close together in every input that any model
// weighs: the points where the stated weights of the models are largest and
// of opposite signs (their correlation terms cancel at the design points).
const std::vector<std::array<int, 2>> close_pairs = {
    {113, 156}, {156, 202}, {113, 202}, {156, 161}, {191, 197}, {191, 213}, {133, 149},
    {165, 207}, {165, 208}, {204, 207}, {115, 147}, {88, 185}};

class Annealer {
 public:
  Annealer(const Targets& t, std::uint64_t seed) : t_(t), rng_(seed) {
    for (int k = 0; k < K; ++k)
      for (int v = MINL; v <= 50; ++v) {
        pu_[k][v] = t.th67[k] * std::pow(t.up - value_of(v), 1.9);
        pd_[k][v] = t.th67[k] * std::pow(value_of(v) - t.down, 1.9);
      }
  }

  void start();
  void run(long steps, double temp0, double temp1);
  double cost() const { return cost_; }
  int (&levels())[N][K] { return L_; }
  bool fixed(int i, int k) const { return t_.fixed[i][k] != 0; }
  void recompute();
  double total_cost() const;
  void report(FILE* out) const;

 private:
  bool late(int i) const { return i >= t_.late_from; }
  // The position of a later point along the later block, 0 to 1 (times the span).
  int late_step(int i) const { return i - t_.late_from; }
  int late_span() const { return N - 1 - t_.late_from; }
  int row_min_lo(int i) const { return i == t_.star ? t_.star_count : late(i) ? t_.late_min : 0; }
  int row_min_hi(int i) const { return i == t_.star ? t_.star_count : late(i) ? t_.late_max : t_.early_max; }
  int cap(int i, int k) const {  // largest level allowed at (i, k)
    if (late(i) && t_.late_cap[k] > 0) return t_.late_cap[k];
    return t_.maxl[k];
  }
  bool listed(int k) const {
    return std::find(t_.pair_inputs.begin(), t_.pair_inputs.end(), k) != t_.pair_inputs.end();
  }
  bool exempt(int i, int j) const { return (i == t_.pa && j == t_.pb) || (i == t_.pb && j == t_.pa); }
  double column_cost(int k) const;
  double row_cost(int i) const;
  double local_cost() const;  // pair 174/178 and the g59 groups
  double near_cost() const { return 4.0 * std::max(0, t_.g60_more_than + 3 - near_); }
  double pair_pen() const { return 2.0 * pairpen_; }
  void set_cell(int i, int k, int level);

  const Targets& t_;
  Mt64Draws rng_;
  Powers pw_;
  int L_[N][K];
  std::array<std::array<int, 51>, K> hist_{};
  std::array<int, K> colsum_{};
  std::array<int, N> rmin_{}, rmax_{};
  // Number of differing inputs and the g60 distance of every pair, the
  // shortfall below 14 differing inputs summed over the pairs, and for every
  // point the number of others within g60 distance 0.9.
  std::vector<int> diff_;
  std::vector<double> d60_;
  long pairpen_ = 0;
  std::array<int, N> nb_{};
  int near_ = 0;
  // The g67 sums of every point at the two uniform inputs where the last
  // correlation term vanishes (plain double, for the search only).
  std::array<double, N> su_{}, sd_{};
  // The later points gather around a centre, the more tightly the later
  // they come: centre_ is the median level of the later points per input,
  // clus_ the weighted distance of the later points from it.
  std::array<int, K> centre_{};
  double clus_ = 0;
  double cluster_weight(int i, int k) const { return late(i) ? scale_ * t_.weight[k] * (0.05 + 0.45 * late_step(i) / double(late_span())) : 0.0;
  }
  double scale_ = 1.0;

 public:
  void set_cluster_scale(double s) { scale_ = s; }

 private:
  void update_centres();
  std::array<std::array<double, 51>, K> pu_{}, pd_{};
  double cost_ = 0;

 public:
  double g67_cost() const;
  double cost_without_g67() const { return total_cost() - g67_cost() - clus_; }
  // Moves values of the inputs with the smallest g67 weights between the
  // point closest to vanishing and other points until that point's sum at
  // the stated uniform input is the vanishing value. Returns the residual.
  // Returns the tuned point; `other` is the point tuned on the other side,
  // which is left alone.
  double tune_g67(int dir, int other);
  const std::array<double, N>& sums(int dir) const { return dir > 0 ? su_ : sd_; }
  // Brings each cell (point, input, level) to its level by swapping the
  // input's values with another point that holds the level, so every column
  // keeps its values; a swap is kept only when the cost without g67 does not
  // rise and g67's switches stay where they are.
  struct Want {
    int i, k, level;
  };
  void hold_levels(const std::vector<Want>& wants);
};

void Annealer::start() {
  // Later points: the number of inputs at the smallest value grows along the table.
  for (int i = 0; i < N; ++i) {
    const int want_min = late(i) ? t_.late_min + late_step(i) * (t_.late_max - t_.late_min) / late_span() : (i % 4);
    std::vector<double> w(K);
    for (int k = 0; k < K; ++k) w[k] = late(i) ? std::pow(t_.amin[k] / 218.0, 1.5) + 1e-4 : 1.0;
    std::vector<bool> at_min(K, false);
    for (int n = 0; n < want_min; ++n) {
      const int k = discrete_draw(rng_, w);
      at_min[k] = true;
      w[k] = 0;
    }
    for (int k = 0; k < K; ++k) {
      if (fixed(i, k)) {
        L_[i][k] = t_.fixed[i][k];
        continue;
      }
      if (at_min[k]) {
        L_[i][k] = MINL;
        continue;
      }
      const int hi = cap(i, k) == t_.maxl[k] ? t_.maxl[k] - 1 : cap(i, k);
      const int n_int = N - t_.amin[k] - t_.amax[k];
      const double mean_int = (t_.sum[k] - MINL * t_.amin[k] - t_.maxl[k] * t_.amax[k]) / double(std::max(n_int, 1));
      NormalDraws g(mean_int + (late(i) ? -1.5 : 2.0), late(i) ? 4.0 - 2.5 * late_step(i) / double(late_span()) : 9.0);
      L_[i][k] = std::clamp(static_cast<int>(std::lround(g(rng_))), std::min(MINL + 1, hi), hi);
    }
  }
  // Near pairs among the later points: the second copies the first except in
  // the inputs with the smallest weights of g60.
  for (int i = t_.late_from; i + 1 < N - 1; i += 2) {
    if (i + 1 == t_.pb || i == t_.pb) continue;
    for (int k = 0; k < K; ++k)
      if (t_.th60[k] > 0.01 && !fixed(i + 1, k)) L_[i + 1][k] = L_[i][k];
  }
  // The near-duplicate groups of g59: copies except in the inputs with the
  // smallest weights of both g59 and g60.
  for (auto [a, b] : t_.g59_pairs)
    for (int k = 0; k < K; ++k)
      if ((t_.th59[k] > 0.001 || t_.th60[k] > 0.001) && !fixed(b, k)) L_[b][k] = L_[a][k];
  for (auto [a, b] : close_pairs)
    for (int k = 0; k < K; ++k)
      if (!fixed(b - 1, k)) L_[b - 1][k] = L_[a - 1][k];
  // 178 is 174 outside the 14 inputs in which they differ.
  for (int k = 0; k < K; ++k)
    if (!listed(k) && !fixed(t_.pb, k)) L_[t_.pb][k] = L_[t_.pa][k];
  recompute();
}

void Annealer::recompute() {
  for (auto& h : hist_) h.fill(0);
  colsum_.fill(0);
  rmin_.fill(0);
  rmax_.fill(0);
  for (int i = 0; i < N; ++i)
    for (int k = 0; k < K; ++k) {
      hist_[k][L_[i][k]]++;
      colsum_[k] += L_[i][k];
      rmin_[i] += L_[i][k] == MINL;
      rmax_[i] += L_[i][k] == t_.maxl[k];
    }
  diff_.assign(N * N, 0);
  d60_.assign(N * N, 0);
  pairpen_ = 0;
  nb_.fill(0);
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) {
      for (int k = 0; k < K; ++k) {
        diff_[i * N + j] += L_[i][k] != L_[j][k];
        d60_[i * N + j] += t_.th60[k] * pw_(L_[i][k], L_[j][k]);
      }
      if (j > i && !exempt(i, j)) pairpen_ += std::max(0, t_.min_differ - diff_[i * N + j]);
      if (j != i && d60_[i * N + j] < 0.9) nb_[i]++;
    }
  near_ = 0;
  for (int i = 0; i < N; ++i) near_ += nb_[i] > 0;
  for (int i = 0; i < N; ++i) {
    su_[i] = sd_[i] = 0;
    for (int k = 0; k < K; ++k) {
      su_[i] += pu_[k][L_[i][k]];
      sd_[i] += pd_[k][L_[i][k]];
    }
  }
  update_centres();
}

void Annealer::update_centres() {
  for (int k = 0; k < K; ++k) {
    std::vector<int> v;
    for (int i = t_.late_from; i < N; ++i) v.push_back(L_[i][k]);
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    centre_[k] = v[v.size() / 2];
  }
  clus_ = 0;
  for (int i = t_.late_from; i < N; ++i)
    for (int k = 0; k < K; ++k) clus_ += cluster_weight(i, k) * std::abs(L_[i][k] - centre_[k]);
  cost_ = total_cost();
}

double Annealer::column_cost(int k) const {
  const auto& h = hist_[k];
  int distinct = 0;
  for (int v = MINL; v <= t_.maxl[k]; ++v) distinct += h[v] > 0;
  return 3.0 * std::abs(h[MINL] - t_.amin[k]) + 3.0 * std::abs(h[t_.maxl[k]] - t_.amax[k]) +
         1.0 * std::abs(colsum_[k] - t_.sum[k]) + 2.0 * std::abs(distinct - t_.dist[k]);
}

double Annealer::row_cost(int i) const {
  double c = 3.0 * std::max(0, row_min_lo(i) - rmin_[i]) + 3.0 * std::max(0, rmin_[i] - row_min_hi(i));
  c += 3.0 * std::max(0, rmax_[i] - t_.largest_max);
  for (int k = 0; k < K; ++k) c += 3.0 * std::max(0, L_[i][k] - cap(i, k));
  return c;
}

double Annealer::local_cost() const {
  double c = 0;
  for (auto [a, b] : close_pairs) {
    double s = 0;
    for (int k = 0; k < K; ++k) s += t_.weight[k] / std::pow(1.5, 1.9) * pw_(L_[a - 1][k], L_[b - 1][k]);
    c += 500.0 * std::max(0.0, s - 0.03);
  }
  for (int k = 0; k < K; ++k) c += 5.0 * (listed(k) == (L_[t_.pa][k] == L_[t_.pb][k]));
  for (auto [a, b] : t_.g59_pairs) {
    double s = 0;
    for (int k = 0; k < K; ++k) s += t_.th59[k] * pw_(L_[a][k], L_[b][k]);
    c += 2000.0 * (std::max(0.0, t_.g59_lo - s) + std::max(0.0, s - t_.g59_hi));
  }
  return c;
}

// Every point's g67 sum stays above the value where exp(-sum) vanishes at
// both uniform inputs, and the closest point comes within reach of it.
double Annealer::g67_cost() const {
  constexpr double zero_at = 745.1332191019412, floor = zero_at + 0.02, reach = zero_at + 0.1;
  double c = 0, mu = 1e300, md = 1e300;
  for (int i = 0; i < N; ++i) {
    c += std::max(0.0, floor - su_[i]) + std::max(0.0, floor - sd_[i]);
    mu = std::min(mu, su_[i]);
    md = std::min(md, sd_[i]);
  }
  return 20.0 * (c + std::max(0.0, mu - reach) + std::max(0.0, md - reach));
}

double Annealer::total_cost() const {
  double c = pair_pen() + near_cost() + local_cost() + g67_cost() + clus_;
  for (int k = 0; k < K; ++k) c += column_cost(k);
  for (int i = 0; i < N; ++i) c += row_cost(i);
  return c;
}

void Annealer::set_cell(int i, int k, int level) {
  const int old = L_[i][k];
  if (old == level) return;
  hist_[k][old]--;
  hist_[k][level]++;
  colsum_[k] += level - old;
  rmin_[i] += (level == MINL) - (old == MINL);
  rmax_[i] += (level == t_.maxl[k]) - (old == t_.maxl[k]);
  const bool had_i = nb_[i] > 0;
  for (int j = 0; j < N; ++j) {
    if (j == i) continue;
    int& d = diff_[i * N + j];
    const int before = d;
    d += (L_[j][k] != level) - (L_[j][k] != old);
    diff_[j * N + i] = d;
    if (!exempt(i, j)) pairpen_ += std::max(0, t_.min_differ - d) - std::max(0, t_.min_differ - before);
    double& e = d60_[i * N + j];
    const bool was = e < 0.9;
    e += t_.th60[k] * (pw_(L_[j][k], level) - pw_(L_[j][k], old));
    d60_[j * N + i] = e;
    const bool is = e < 0.9;
    if (was != is) {
      const int dn = is ? 1 : -1;
      const bool had_j = nb_[j] > 0;
      nb_[j] += dn;
      nb_[i] += dn;
      near_ += (nb_[j] > 0) - had_j;
    }
  }
  near_ += (nb_[i] > 0) - had_i;
  clus_ += cluster_weight(i, k) * (std::abs(level - centre_[k]) - std::abs(old - centre_[k]));
  su_[i] += pu_[k][level] - pu_[k][old];
  sd_[i] += pd_[k][level] - pd_[k][old];
  L_[i][k] = level;
}

void Annealer::run(long steps, double temp0, double temp1) {
  auto u = [](Mt64Draws& d) { return d.uniform(0, 1); };
  auto pi = [](Mt64Draws& d) { return d.uniform_int(0, N - 1); };
  auto pk = [](Mt64Draws& d) { return d.uniform_int(0, K - 1); };
  for (long s = 0; s < steps; ++s) {
    if (s % 200000 == 0) update_centres();
    const double temp = temp0 * std::pow(temp1 / temp0, double(s) / steps);
    const int k = pk(rng_), i = pi(rng_);
    if (fixed(i, k)) continue;
    int j = -1, newv;
    if (u(rng_) < 0.5) {  // swap with another point in the same column
      j = pi(rng_);
      if (j == i || fixed(j, k) || L_[j][k] == L_[i][k]) continue;
      newv = L_[j][k];
    } else {
      const int step = u(rng_) < 0.7 ? (u(rng_) < 0.5 ? -1 : 1) : static_cast<int>(u(rng_) * 7) - 3;
      newv = std::clamp(L_[i][k] + step, MINL, t_.maxl[k]);
      if (u(rng_) < 0.05) newv = MINL;
      if (newv == L_[i][k]) continue;
    }
    const int oldi = L_[i][k], oldj = j >= 0 ? L_[j][k] : 0;
    // The terms a move can change: its column, its rows, the pair terms.
    auto part = [&] {
      double c = column_cost(k) + row_cost(i) + pair_pen() + near_cost() + local_cost() + g67_cost() + clus_;
      if (j >= 0) c += row_cost(j);
      return c;
    };
    const double before = part();
    set_cell(i, k, newv);
    if (j >= 0) set_cell(j, k, oldi);
    const double after = part();
    if (after <= before || u(rng_) < std::exp((before - after) / temp)) {
      cost_ += after - before;
    } else {
      if (j >= 0) set_cell(j, k, oldj);
      set_cell(i, k, oldi);
    }
  }
}

void Annealer::report(FILE* out) const {
  std::fprintf(out, "hard cost %.6g, cost %.6g: pairs %.0f near %d/%d local %.4g cluster %.4g g67 %.4g\n", cost_without_g67(), total_cost(), pair_pen(), near_, N, local_cost(), clus_, g67_cost());
  for (int k = 0; k < K; ++k)
    if (column_cost(k) > 0) std::fprintf(out, "  input %d: column cost %.0f\n", k + 1, column_cost(k));
  for (int i = 0; i < N; ++i)
    if (row_cost(i) > 0) std::fprintf(out, "  point %d: row cost %.0f (at smallest %d)\n", i + 1, row_cost(i), rmin_[i]);
}

// The sum of g67 at uniform input c for point i, by the model's own
// arithmetic: pow of the double difference, products and sums in extended
// precision rounded to double after each term.
double g67_sum(const Targets& t, const int (&L)[N][K], int i, double c) {
  double sum = 0;
  for (int k = 0; k < K; ++k) {
    const double d = static_cast<double>(std::fabs(static_cast<long double>(c) - value_of(L[i][k])));
    const double dxp = std::pow(d, 1.9);
    sum = static_cast<double>(static_cast<long double>(t.th67[k]) * dxp + sum);
  }
  return sum;
}

// The uniform input at which the last correlation term of g67 vanishes, on
// the side `dir` (+1 upward, -1 downward), to about 1e-12.
double g67_switch(const Targets& t, const int (&L)[N][K], int dir, int* which = nullptr) {
  const double zero_at = 745.1332191019412;  // exp(-sum) is 0 from here on
  double best = dir > 0 ? -1e300 : 1e300;
  for (int i = 0; i < N; ++i) {
    double lo = dir > 0 ? 2.5 : -20.0, hi = dir > 0 ? 20.0 : 0.7;
    for (int it = 0; it < 200; ++it) {
      const double mid = 0.5 * (lo + hi);
      const bool vanished = g67_sum(t, L, i, mid) >= zero_at;
      if ((dir > 0) == vanished) hi = mid; else lo = mid;
    }
    const double c = dir > 0 ? hi : lo;
    if ((dir > 0 && c > best) || (dir < 0 && c < best)) {
      best = c;
      if (which) *which = i;
    }
  }
  return best;
}

double Annealer::tune_g67(int dir, int other) {
  constexpr double zero_at = 745.1332191019412, clear = zero_at + 0.01;
  const double c = dir > 0 ? t_.up : t_.down;
  auto& S = dir > 0 ? su_ : sd_;
  auto& O = dir > 0 ? sd_ : su_;
  auto& P = dir > 0 ? pu_ : pd_;
  const int star = static_cast<int>(std::min_element(S.begin(), S.end()) - S.begin());
  const double base_cost = cost_without_g67();
  struct Swap { int k, j; double delta; };
  auto swap_cells = [&](int k, int j) {
    const int a = L_[star][k], b = L_[j][k];
    set_cell(star, k, b);
    set_cell(j, k, a);
  };
  double residual = 0;
  for (int round = 0; round < 60; ++round) {
    residual = g67_sum(t_, L_, star, c) - zero_at;  // the model's own arithmetic
    if (std::fabs(residual) < 3e-9) break;
    std::vector<Swap> swaps;
    for (int k = 0; k < K; ++k) {
      if (fixed(star, k)) continue;
      for (int j = 0; j < N; ++j) {
        if (j == star || j == other || fixed(j, k) || L_[j][k] == L_[star][k]) continue;
        const double d = P[k][L_[j][k]] - P[k][L_[star][k]];
        swap_cells(k, j);
        const bool ok = S[j] >= clear && O[j] >= clear && O[star] >= clear && cost_without_g67() <= base_cost;
        swap_cells(k, j);
        if (ok) swaps.push_back({k, j, d});
      }
    }
    // Combinations of up to three swaps on different inputs and partners,
    // tried from the one whose change comes closest to -residual on.
    std::sort(swaps.begin(), swaps.end(), [](const Swap& x, const Swap& y) { return x.delta < y.delta; });
    // Swaps of one input between the same two levels change the sum alike:
    // keep one of each for the search.
    std::vector<Swap> uniq;
    std::set<std::pair<int, long long>> seen;
    for (const Swap& sw : swaps)
      if (seen.insert({sw.k, std::llround(sw.delta * 1e12)}).second) uniq.push_back(sw);
    struct Combo { double r; std::vector<int> idx; };
    std::vector<Combo> combos;
    auto consider = [&](std::vector<int> idx) {
      double d = residual;
      for (int q : idx) d += uniq[q].delta;
      combos.push_back({std::fabs(d), idx});
    };
    auto near_idx = [&](double want) {
      return static_cast<std::size_t>(std::lower_bound(uniq.begin(), uniq.end(), want, [](const Swap& s, double v) { return s.delta < v; }) - uniq.begin());
    };
    auto distinct = [&](std::initializer_list<int> idx) {
      for (int x : idx)
        for (int y : idx)
          if (x < y && (uniq[x].k == uniq[y].k || uniq[x].j == uniq[y].j)) return false;
      return true;
    };
    for (std::size_t x = 0; x < uniq.size(); ++x) {
      consider({int(x)});
      for (std::size_t y = x + 1; y < uniq.size(); ++y) {
        if (!distinct({int(x), int(y)})) continue;
        const double base = residual + uniq[x].delta + uniq[y].delta;
        if (std::fabs(base) < 1e-3) consider({int(x), int(y)});
        if (std::fabs(base) > 0.05) continue;
        const std::size_t mid = near_idx(-base);
        for (std::size_t z = mid >= 2 ? mid - 2 : 0; z < uniq.size() && z <= mid + 2; ++z)
          if (z != x && z != y && distinct({int(x), int(y), int(z)})) consider({int(x), int(y), int(z)});
      }
    }
    std::sort(combos.begin(), combos.end(), [](const Combo& p, const Combo& q) { return p.r < q.r; });
    bool applied = false;
    for (std::size_t c = 0; c < combos.size() && c < 200 && combos[c].r < std::fabs(residual); ++c) {
      for (int q : combos[c].idx) swap_cells(uniq[q].k, uniq[q].j);
      bool ok = O[star] >= clear && cost_without_g67() <= base_cost;
      for (int q : combos[c].idx) ok = ok && S[uniq[q].j] >= clear && O[uniq[q].j] >= clear;
      if (ok) {
        applied = true;
        break;
      }
      for (auto it = combos[c].idx.rbegin(); it != combos[c].idx.rend(); ++it) swap_cells(uniq[*it].k, uniq[*it].j);
    }
    if (!applied) break;
  }
  std::fprintf(stderr, "tune %+d: point %d residual %.3e\n", dir, star + 1, residual);
  return star;
}

void Annealer::hold_levels(const std::vector<Want>& wants) {
  const double base_cost = cost_without_g67();
  const double up = g67_switch(t_, L_, +1), down = g67_switch(t_, L_, -1);
  std::set<std::pair<int, int>> wanted;
  for (const Want& w : wants) wanted.insert({w.i, w.k});
  auto holds = [&] { return cost_without_g67() <= base_cost && g67_switch(t_, L_, +1) == up && g67_switch(t_, L_, -1) == down; };
  // The points that may give input k's level to a wanted cell.
  auto givers = [&](const Want& w) {
    std::vector<int> out;
    for (int j = 0; j < N; ++j)
      if (j != w.i && !fixed(j, w.k) && !wanted.count({j, w.k}) && L_[j][w.k] == w.level) out.push_back(j);
    return out;
  };
  auto swap = [&](const Want& w, int j) {
    const int a = L_[w.i][w.k], b = L_[j][w.k];
    set_cell(w.i, w.k, b);
    set_cell(j, w.k, a);
  };
  for (std::size_t n = 0; n < wants.size(); ++n) {
    const Want& w = wants[n];
    if (L_[w.i][w.k] == w.level) continue;
    if (fixed(w.i, w.k)) throw std::runtime_error("D56: a stated cell of point " + std::to_string(w.i + 1) + " is not the value D10 needs");
    bool done = false;
    for (int j : givers(w)) {
      swap(w, j);
      if ((done = holds())) {
        std::fprintf(stderr, "input %d: point %d takes %.2f from point %d\n", w.k + 1, w.i + 1, value_of(w.level), j + 1);
        break;
      }
      swap(w, j);
    }
    // Two points that must stay equal in the input (the pair that differs
    // in stated inputs only) move together.
    for (std::size_t m = n + 1; m < wants.size() && !done; ++m) {
      const Want& v = wants[m];
      if (v.k != w.k || L_[v.i][v.k] == v.level || L_[v.i][v.k] != L_[w.i][w.k]) continue;
      const std::vector<int> gw = givers(w), gv = givers(v);
      for (std::size_t x = 0; x < gw.size() && !done; ++x) {
        swap(w, gw[x]);
        for (std::size_t y = 0; y < gv.size() && !done; ++y) {
          if (gv[y] == gw[x]) continue;
          swap(v, gv[y]);
          if ((done = holds()))
            std::fprintf(stderr, "input %d: points %d and %d take %.2f from points %d and %d\n", w.k + 1, w.i + 1, v.i + 1, value_of(w.level),
                         gw[x] + 1, gv[y] + 1);
          else
            swap(v, gv[y]);
        }
        if (!done) swap(w, gw[x]);
      }
    }
    if (!done) throw std::runtime_error("D56: no swap gives point " + std::to_string(w.i + 1) + " the value D10 needs in input " + std::to_string(w.k + 1));
  }
}

// The cells of D56's shared points that D10's facts fix: a D10 fact that
// gives one value to an input at every point of a stretch binds the D56
// points whose counterparts lie in it, when the input is one of D56's.
std::vector<Annealer::Want> d10_rule_cells(const TableBuild& tb) {
  const Counterparts c = d10_counterparts(tb, "D56");
  std::vector<Annealer::Want> out;
  const Json d10 = read_fact_file(tb, "sets", "D10");
  for (const Json& f : d10.at("facts")) {
    if (f.value("check", "") != "d10_value_count") continue;
    const int from = f.at("over").at(0), to = f.at("over").at(1), var = f.at("input");
    if (f.at("count").get<int>() != to - from + 1) continue;
    const auto k = std::find(c.variables.begin(), c.variables.end(), var);
    if (k == c.variables.end()) continue;
    for (auto [p, q] : c.pairs)
      if (q >= from && q <= to) out.push_back({p - 1, static_cast<int>(k - c.variables.begin()), level_of(f.at("value"))});
  }
  return out;
}

// The cost without g67 of a set under the targets with `held` points.
double hard_cost(const TableBuild& tb, const DesignSetData& set, const std::map<int, std::vector<double>>& held) {
  const Targets t = read_targets(tb, held);
  Annealer a(t, tb.seed());
  for (int i = 0; i < N; ++i)
    for (int k = 0; k < K; ++k) a.levels()[i][k] = builder::level_of(set.at(i + 1, k + 1));
  a.recompute();
  return a.cost_without_g67();
}

}  // namespace

DesignSetData build_D56(const TableBuild& tb, const Json& options, const std::map<int, std::vector<double>>& held) {
  const Json& dims = fact_by_id(tb.facts, "dims");
  if (dims.at("npts") != N || dims.at("nin") != K) throw std::runtime_error("D56: the recipe is made for 218 points by 44 inputs");
  const Targets t = read_targets(tb, held);
  Annealer a(t, tb.seed());
  a.set_cluster_scale(dec(options.at("cluster_scale")));
  a.start();
  a.report(stderr);
  a.run(options.at("steps").get<long>(), 3.0, 0.02);
  a.recompute();
  a.report(stderr);
  const int up_star = a.tune_g67(+1, -1);
  a.tune_g67(-1, up_star);
  a.recompute();
  if (options.value("d10_rules", false)) {
    const auto wants = d10_rule_cells(tb);
    tb.say("D56: %zu cells that D10's facts fix at the shared points\n", wants.size());
    a.hold_levels(wants);
    a.recompute();
  }
  a.report(stderr);
  int up_i = 0, down_i = 0;
  const double up = g67_switch(t, a.levels(), +1, &up_i), down = g67_switch(t, a.levels(), -1, &down_i);
  tb.say("g67 switch up %.12g (point %d, stated %.10g), down %.12g (point %d, stated %.10g)\n", up, up_i + 1, t.up, down,
         down_i + 1, t.down);
  DesignSetData set;
  set.name = tb.name;
  set.npts = N;
  set.nin = K;
  set.s.resize(static_cast<std::size_t>(N) * K);
  for (int i = 0; i < N; ++i)
    for (int k = 0; k < K; ++k) set.s[static_cast<std::size_t>(k) * N + i] = value_of(a.levels()[i][k]);
  return set;
}

const std::vector<std::string> kD56Comments = {"Design set D56: 218 points by the 44 inputs of xrrrr."};

TAVREL_BUILD_STAGE(set_D56) {
  // The set from its facts alone is the set when D10 holds its shared
  // points as they come out (the cells D10's recipe is given); otherwise
  // the shared points are held at D10's values and the rest built around them.
  DesignSetData set = build_D56(tb, options, {});
  if (options.contains("counterparts_from")) {
    if (options.at("counterparts_from") != "D10") throw std::runtime_error("D56: counterparts come from D10 only");
    const auto held = values_from_d10(tb, d10_counterparts(tb, "D56"));
    if (!set_holds(set, held)) {
      // D10 holds the set as this plan's later steps leave it: with D10's
      // values written in, the set is that one when it meets its targets as
      // well as before.
      DesignSetData written = set;
      int differ = 0;
      for (const auto& [p, values] : held)
        for (int k = 1; k <= K; ++k) {
          double& v = written.s[static_cast<std::size_t>(k - 1) * N + (p - 1)];
          differ += v != values[k - 1];
          v = values[k - 1];
        }
      if (hard_cost(tb, written, held) <= hard_cost(tb, set, {})) {
        tb.say("D56: D10's values written in at the shared points (%d cells differ)\n", differ);
        set = written;
      } else {
        tb.say("D56: D10 holds other values at the shared points (%d cells differ); building around them\n", differ);
        set = build_D56(tb, options, held);
      }
    }
  }
  tb.write_set(set, kD56Comments);
}

}  // namespace tavrel::builder
