// Builds the tables of the models g34 to g38 over design set D22.
//
// theta: g36 and g38 state every entry. For g34, g35 and g37 every stated
// entry is set as given, the inputs at the floor 0.001 / w(k)^1.9 (w the
// width of input k) take the floor value of their width, a few inputs lie
// just above the floor where the facts say so, and the rest are drawn
// log-uniform (fixed seed) in a band of scaled weights, each a distinct
// 15-digit decimal; for g37 the free scaled weights are then scaled to the
// stated total.
//
// pcoef: the weights start as a draw from the model's own Gaussian process:
// with R = L L^T the correlations of the design points, p = s L^-T z for
// standard normal z and s chosen so that the expected sum of magnitudes is
// the stated one (or, where none is stated, the square root of sigmasqr);
// the responses b + R p are then as smooth as the model would fit them.
// Every linear fact (stated weights, the zero sum, stated responses,
// predictions at given inputs, the sum of magnitudes with the signs held,
// responses held inside the stated range) is met by the least change of p
// in the metric of R, which keeps the responses smooth; the facts that are
// not linear (the number of negative weights, bounds, ranks, the decade
// counts) are met by moving the offending weights, pinned there, and
// repeating. Where the responses lie on a stated grid (g36, g38), the
// builder's solve then puts them on it and meets the linear facts within the
// slack (solve_weights). The unstated weights are rounded to 15 digits and
// the last-bit stage meets the stated sums (tune_sums). Writes
// data/models/gK.txt and checks its facts.
//
// usage: build/tools/builder/recipes/g34_g38_tables REPO_DIR gK [-v]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fact_check.h"
#include "kriging.h"
#include "last_bits.h"
#include "prng.h"
#include "recipe_common.h"
#include "table_files.h"
#include "weights.h"

namespace tavrel::builder {
namespace {

using facts::number;
using Json = nlohmann::json;
using d22::build_theta;
using d22::ThetaRule;

std::vector<double> theta_g34(Prng& rng) {
  ThetaRule t;
  t.fixed = {{1, "0.000462835441774405"}, {2, "0.000462835441774405"}, {3, "0.000561346999387008"},
             {4, "0.000677226076848582"}, {5, "0.00523425523141847"},  {6, "0.000462835441774405"},
             {122, "0.00373213196614723"}, {123, "0.00373213196614723"}, {124, "0.001"},
             {37, "2.26701237657482"},     {42, "1.17226807600862"},    {32, "0.462835441774405"}};
  // At the floor: the four of width 1.7 but input 120, both of width 1.8 and
  // both of width 2.0; 80 of width 1.5 share the common floor value.
  t.floor_named = {10, 118, 119, 121, 67, 113, 116, 117};
  t.floor_common = 80;
  t.common_named = {1, 2, 6, 7, 9, 11};
  t.near_floor = {13, 18, 85, 97, 120};
  // The free inputs: scaled weights inside the band, below theta(32).
  t.free_lo = 0.002L, t.free_hi = 0.5L;
  return build_theta(t, rng);
}

std::vector<double> theta_g35(Prng& rng) {
  ThetaRule t;
  t.fixed = {{1, "0.000462835441774405"}, {2, "0.000581663286506928"}, {3, "0.000462835441774405"},
             {4, "0.00583275042799417"},  {5, "0.00722794527366091"},  {124, "0.00370073597809049"},
             {113, "0.000327327309140129"}, {122, "3.3793771545015"}};
  t.floor_common = 86;
  t.common_named = {1, 3, 7, 9, 11};
  // The 38 other inputs, each with a value of its own: scaled weights in the
  // band, every theta above theta(113) and below theta(122).
  t.free_lo = 0.002L, t.free_hi = 0.5L;
  return build_theta(t, rng);
}

std::vector<double> theta_g37(Prng& rng) {
  ThetaRule t;
  t.fixed = {{1, "0.00064454530555502"}, {2, "0.000462835441774405"}, {3, "0.000462835441774405"},
             {124, "0.001"},             {116, "0.0448077394700881"},  {122, "0.618171169875313"},
             {32, "0.0521639157810566"}, {119, "0.0335679311506389"},  {5, "0.0352738060184161"},
             {66, "0.0322909895561724"}, {74, "0.0284840190278476"},   {62, "0.0210270081420771"},
             {123, "0.168528587467774"}, {69, "0.020760845388589"}};
  t.floor_named = {7,  8,  9,  10, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 23, 25, 26, 27, 29, 34, 35,
                   39, 40, 44, 47, 48, 50, 51, 52, 55, 60, 65, 68, 79, 80, 81, 82, 84, 88, 91, 94, 95,
                   96, 97, 98, 99, 100, 101, 102, 103, 105, 106, 107, 108, 109, 110, 111, 112, 115, 121};
  // The 50 free inputs: scaled weights above the floor and below the tenth
  // largest (input 69, 0.0449), adding up with the rest to 1.415.
  t.free_lo = 0.003L, t.free_hi = 0.03L;
  t.free_total = 1.415L;
  return build_theta(t, rng);
}

struct Choices {
  std::uint64_t seed;
  int lattice_points;
  double slack_share;
  std::vector<double> (*theta)(Prng&);  // where the facts leave theta open
};

// Our choices per model.
const std::map<std::string, Choices> kChoices = {
    {"g34", {0x3442, 0, 0, theta_g34}},
    {"g35", {0x3542, 0, 0, theta_g35}},
    {"g36", {0x3601, 150, 0.3, nullptr}},
    {"g37", {0x3742, 0, 0, theta_g37}},
    {"g38", {0x3801, 150, 0.3, nullptr}},
};

// Half a unit of the last of `digits` significant digits of v.
Real half_unit(Real v, int digits) { return 0.5L * std::pow(10.0L, std::floor(std::log10(std::fabs(v))) - digits + 1); }

Real tolerance_of(const Json& f, Real value) {
  if (f.contains("tol")) return number(f.at("tol"));
  if (f.contains("digits")) return half_unit(value, f.at("digits"));
  return 0;
}

// What the facts ask of the weights beyond the linear conditions.
struct WeightFacts {
  int negative = -1;                   // negative weights in all
  Real lo = -INFINITY, hi = INFINITY;  // unstated weights strictly inside
  Real min_abs = 0;                    // unstated weights larger in magnitude
  Real abs_sum = 0, abs_tol = 0;       // sum of magnitudes
  // Magnitude ranks: entry `at` holds rank `rank` (from 1).
  std::map<int, int> rank_at;
  std::vector<Real> edges;  // decade counts: edges and counts
  std::vector<int> counts;
};

struct Plan {
  ModelData m;
  std::map<int, double> stated_pcoef;
  ResponseRule rule;
  std::vector<Condition> conds;  // linear conditions on the weights beyond the stated ones
  std::vector<std::pair<int, Real>> stated_y;  // stated responses (point from 1, value)
  bool has_grid = false;                       // responses on a stated grid
  bool has_range = false;                      // responses within a stated range
  bool choose_ends = false;                    // the range's ends are at points of our choice
  bool min_abs_open = false;                   // the smallest magnitude at a point of our choice
  bool distinct = false;                       // no two weights equal
  Real sum_rel = 0;                            // the exact sum within this share of the magnitudes
  WeightFacts wf;
};

Plan plan_of(const Json& fl, const DesignSetData& set) {
  Plan pl;
  // Windows on the total of either sign (sign sums, bounds of yj): the
  // common magnitude A of both totals lies in all of them.
  Real a_lo = 0, a_hi = INFINITY;
  bool zero_sum = false;
  ModelData& m = pl.m;
  m = model_over(set);
  m.theta.assign(m.nin, 0.0);
  for (const auto& f : fl)
    if (f.at("kind") == "entry" && f.value("table", "") == "beta") m.beta[f.at("index").get<int>() - 1] = number(f.at("value"));
  for (const auto& f : fl) {
    const std::string kind = f.at("kind"), table = f.value("table", "");
    if (kind == "scalar") {
      set_scalar(m, f);
    } else if (kind == "entry" || kind == "entries") {
      std::vector<double>* t = table == "beta" ? &m.beta : table == "theta" ? &m.theta : nullptr;
      int i = kind == "entry" ? f.at("index").get<int>() : f.at("from").get<int>();
      const Json vals = kind == "entry" ? Json::array({f.at("value")}) : f.at("values");
      for (const auto& v : vals) {
        if (t) (*t)[i - 1] = number(v);
        else pl.stated_pcoef[i] = number(v);
        ++i;
      }
    } else if (table == "pcoef" && kind == "extreme") {
      pl.stated_pcoef[f.at("at")] = number(f.at("value"));
      (f.at("which") == "min" ? pl.wf.lo : pl.wf.hi) = number(f.at("value"));
    } else if (table == "pcoef" && kind == "top_abs") {
      for (std::size_t n = 0; n < f.at("at").size(); ++n) {
        pl.wf.rank_at[f.at("at")[n]] = static_cast<int>(n) + 1;
        if (f.contains("values")) pl.stated_pcoef[f.at("at")[n]] = number(f.at("values")[n]);
      }
    } else if (table == "pcoef" && kind == "count" && f.at("pred") == "negative") {
      pl.wf.negative = f.at("count");
    } else if (kind == "custom" && f.at("check") == "g34_44_min_abs") {
      if (f.contains("at")) pl.stated_pcoef[f.at("at")] = number(f.at("value"));
      else pl.min_abs_open = true;
      pl.wf.min_abs = number(f.at("value"));
    } else if (kind == "custom" && f.at("check") == "g34_44_sign_sums") {
      for (const char* side : {"positive", "negative"}) {
        const Real v = std::fabs(number(f.at(side))), h = half_unit(v, f.at("digits"));
        a_lo = std::max(a_lo, v - h), a_hi = std::min(a_hi, v + h);
      }
      zero_sum = true;
    } else if (kind == "custom" && f.at("check") == "g34_44_yj_bounds") {
      // beta(1) plus the negative total, and plus the positive total.
      const int digits = f.contains("digits") ? f.at("digits").get<int>() : static_cast<int>(f.at("min").get<std::string>().size()) - 2;
      const Real lo = number(f.at("min")), hi = number(f.at("max")), b = m.beta[0];
      a_lo = std::max({a_lo, b - lo - half_unit(lo, digits), hi - b - half_unit(hi, digits)});
      a_hi = std::min({a_hi, b - lo + half_unit(lo, digits), hi - b + half_unit(hi, digits)});
    } else if (kind == "custom" && f.at("check") == "g34_44_sum_rel") {
      pl.sum_rel = number(f.at("rel"));
      zero_sum = true;
    } else if (kind == "distinct" && table == "pcoef") {
      pl.distinct = f.at("count") == m.npts;
    } else if (kind == "custom" && f.at("check") == "g34_44_abs_rank") {
      pl.stated_pcoef[f.at("at")] = number(f.at("value"));
      pl.wf.rank_at[f.at("at")] = f.at("rank");
    } else if (kind == "custom" && f.at("check") == "g34_44_abs_sum") {
      pl.wf.abs_sum = number(f.at("value"));
      pl.wf.abs_tol = tolerance_of(f, pl.wf.abs_sum);
    } else if (kind == "custom" && f.at("check") == "g34_44_abs_bins") {
      for (const auto& e : f.at("edges")) pl.wf.edges.push_back(number(e));
      for (const auto& c : f.at("counts")) pl.wf.counts.push_back(c);
    } else if (kind == "predict_points") {
      pl.has_grid = true;
      pl.rule.decimals = f.at("decimals");
      pl.rule.slack = number(f.at("tol"));
    } else if (kind == "predict_point") {
      pl.stated_y.emplace_back(f.at("point"), number(f.at("value")));
    } else if (kind == "predict_points_range") {
      pl.has_range = true;
      pl.rule.min = number(f.at("min"));
      pl.rule.max = number(f.at("max"));
      if (f.contains("argmin")) {
        pl.stated_y.emplace_back(f.at("argmin"), pl.rule.min);
        pl.stated_y.emplace_back(f.at("argmax"), pl.rule.max);
      } else {
        pl.choose_ends = true;
      }
    } else if (kind == "sum" && table == "pcoef" && f.at("order") == "exact" && pl.conds.empty()) {
      Condition c;
      c.id = f.at("id");
      c.c = Vec::Ones(m.npts);
      pl.conds.push_back(c);
    } else if (kind == "predict_at" && f.contains("x")) {
      Condition c;
      c.id = f.at("id");
      const auto x = facts::numbers(f.at("x"));
      const auto r = correlations(tables_of(m, set), x.data());
      c.c = Vec(m.npts);
      for (int i = 0; i < m.npts; ++i) c.c(i) = r[i];
      c.target = number(f.at("value")) - static_cast<Real>(m.beta[0]);
      c.tol = tolerance_of(f, number(f.at("value")));
      pl.conds.push_back(c);
    }
  }
  if (zero_sum && pl.conds.empty()) {
    Condition c;
    c.id = "zero sum";
    c.c = Vec::Ones(m.npts);
    pl.conds.insert(pl.conds.begin(), c);
  }
  if (a_hi < INFINITY) {
    if (!(a_lo < a_hi)) throw std::runtime_error("the windows on the totals of either sign do not meet");
    pl.wf.abs_sum = a_lo + a_hi;  // twice the middle
    pl.wf.abs_tol = (a_hi - a_lo) / 4;
  }
  return pl;
}

// The correlations of the predict_at conditions were formed before theta
// was complete when a theta fact follows them: form them again.
void refresh_conditions(Plan& pl, const Json& fl, const DesignSetData& set) {
  const ModelTables t = tables_of(pl.m, set);
  for (auto& c : pl.conds)
    for (const auto& f : fl)
      if (f.at("id") == c.id && f.at("kind") == "predict_at") {
        const auto x = facts::numbers(f.at("x"));
        const auto r = correlations(t, x.data());
        for (int i = 0; i < pl.m.npts; ++i) c.c(i) = r[i];
      }
}

// Standard normal numbers (Box-Muller on the builder's generator).
Vec normals(int n, Prng& rng) {
  Vec z(n);
  for (int i = 0; i < n; i += 2) {
    const Real u = 1 - rng.unit(), v = rng.unit();
    const Real r = std::sqrt(-2 * std::log(u)), a = 2 * 3.14159265358979323846L * v;
    z(i) = r * std::cos(a);
    if (i + 1 < n) z(i + 1) = r * std::sin(a);
  }
  return z;
}

// The start weights: the linear facts by projection, the others by moves.
struct Start {
  const Plan& pl;
  const Mat& R;
  const Solver& solver;
  Real b1;

  // The least change of p in the metric of R that meets C p = d.
  void project(Vec& p, const std::vector<Vec>& rows, const std::vector<Real>& d) const {
    const int n = static_cast<int>(p.size()), mc = static_cast<int>(rows.size());
    Mat C(n, mc);
    Vec r(mc);
    for (int c = 0; c < mc; ++c) C.col(c) = rows[c], r(c) = d[c] - rows[c].dot(p);
    const Mat K = solver.solve(C);  // R^-1 C, one column per condition
    const Mat G = C.transpose() * K;
    p += K * G.ldlt().solve(r);
  }

  // The linear facts, with the signs of p for the sum of magnitudes and the
  // responses in `held` kept where they are.
  void meet_linear(Vec& p, const std::map<int, Real>& held, const std::map<int, Real>& pinned) const {
    const int n = static_cast<int>(p.size());
    std::vector<Vec> rows;
    std::vector<Real> d;
    for (auto [j, v] : pl.stated_pcoef) {
      rows.push_back(Vec::Unit(n, j - 1));
      d.push_back(v);
    }
    for (auto [i, v] : pinned) {
      rows.push_back(Vec::Unit(n, i));
      d.push_back(v);
    }
    for (const auto& c : pl.conds) rows.push_back(c.c), d.push_back(c.target);
    for (auto [i, y] : held) rows.push_back(R.row(i - 1).transpose()), d.push_back(y - b1);
    if (pl.wf.abs_sum > 0) {
      Vec s(n);
      for (int i = 0; i < n; ++i) s(i) = p(i) < 0 ? -1 : 1;
      rows.push_back(s);
      d.push_back(pl.wf.abs_sum);
    }
    project(p, rows, d);
  }

  // Moves unstated weights that break a fact that is not linear; returns
  // how many moved. `m` is the relative margin kept from every edge.
  // Moved weights are pinned where they were put (when `pinned` is given).
  int fix_nonlinear(Vec& p, Real m, Prng& rng, std::map<int, Real>* pinned) const {
    const int n = static_cast<int>(p.size());
    const WeightFacts& wf = pl.wf;
    auto stated = [&](int i) { return pl.stated_pcoef.count(i + 1) > 0; };
    int moved = 0;
    auto set = [&](int i, Real v) {
      if (v != p(i)) {
        p(i) = v, ++moved;
        if (pinned) (*pinned)[i] = v;
      }
    };
    // Largest magnitude allowed for the unstated weights beyond the ranked
    // ones, and the band of the ranks that are left open.
    Real cap = INFINITY;
    int top_rank = 0;
    for (auto e : wf.rank_at) top_rank = std::max(top_rank, e.second);
    if (top_rank > 0) cap = std::fabs(pl.stated_pcoef.at(std::find_if(wf.rank_at.begin(), wf.rank_at.end(), [&](auto e) {
                                                                   return e.second == top_rank;
                                                                 })->first));
    // Ranks below the lowest stated one that no stated weight holds: the
    // unstated weights of largest magnitude, between the stated neighbours.
    std::vector<int> open_ranks;
    for (int r = 1; r < top_rank; ++r) {
      bool held = false;
      for (auto e : wf.rank_at) held = held || e.second == r;
      if (!held) open_ranks.push_back(r);
    }
    std::vector<int> order;
    for (int i = 0; i < n; ++i)
      if (!stated(i)) order.push_back(i);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return std::fabs(p(a)) > std::fabs(p(b)); });
    for (std::size_t q = 0; q < order.size(); ++q) {
      const int i = order[q];
      const Real s = p(i) < 0 ? -1 : 1;
      Real a = std::fabs(p(i));
      Real amax = s < 0 ? -wf.lo : wf.hi;
      Real amin = wf.min_abs;
      if (q < open_ranks.size()) {
        // Between the stated magnitudes of the ranks around it.
        const int r = open_ranks[q];
        Real above = INFINITY, below = 0;
        for (auto [j, rr] : wf.rank_at) {
          const Real v = std::fabs(pl.stated_pcoef.at(j));
          if (rr < r) above = std::min(above, v);
          if (rr > r) below = std::max(below, v);
        }
        amax = std::min(amax, above), amin = std::max(amin, below);
      } else {
        amax = std::min(amax, cap);
      }
      if (a >= amax * (1 - m)) a = amax * (1 - 3 * m);
      if (a <= amin * (1 + m)) a = amin * (1 + 3 * m);
      set(i, s * a);
    }
    // The number of negative weights: the unstated weights nearest zero on
    // the side that has too many change sides.
    if (wf.negative >= 0) {
      int neg = 0;
      for (int i = 0; i < n; ++i) neg += p(i) < 0;
      std::vector<int> side;
      for (int i : order)
        if ((neg > wf.negative) == (p(i) < 0)) side.push_back(i);
      std::reverse(side.begin(), side.end());  // smallest magnitude first
      for (int k = 0; k < std::abs(neg - wf.negative) && k < static_cast<int>(side.size()); ++k) set(side[k], -p(side[k]));
    }
    // Decade counts: a magnitude too close to an edge moves inside; a
    // decade with too many gives its weights nearest a neighbour with too
    // few to that neighbour.
    if (!wf.edges.empty()) {
      const int nb = static_cast<int>(wf.counts.size());
      auto bin_of = [&](Real a) {
        for (int j = 0; j < nb; ++j)
          if (a >= wf.edges[j] && a < wf.edges[j + 1]) return j;
        return -1;
      };
      for (int i : order) {
        const Real a = std::fabs(p(i));
        for (Real e : wf.edges)
          if (std::fabs(a - e) < e * m) set(i, (p(i) < 0 ? -1 : 1) * (a < e ? e * (1 - 3 * m) : e * (1 + 3 * m)));
      }
      std::vector<int> have(nb, 0);
      for (int i = 0; i < n; ++i) {
        const int j = bin_of(std::fabs(p(i)));
        if (j >= 0) ++have[j];
      }
      for (int j = 0; j + 1 < nb; ++j) {
        // Move the surplus of decades 0..j across the edge j+1 (or back).
        int below = 0, want = 0;
        for (int q = 0; q <= j; ++q) below += have[q], want += wf.counts[q];
        const Real e = wf.edges[j + 1];
        std::vector<int> cand;
        for (int i : order)
          if ((below > want) == (std::fabs(p(i)) < e)) cand.push_back(i);
        // Nearest the edge first.
        std::sort(cand.begin(), cand.end(), [&](int a, int b) {
          return std::fabs(std::log(std::fabs(p(a)) / e)) < std::fabs(std::log(std::fabs(p(b)) / e));
        });
        for (int k = 0; k < std::abs(below - want) && k < static_cast<int>(cand.size()); ++k) {
          const int i = cand[k];
          const Real t = below > want ? e * (1 + 3 * m + 0.1L * rng.unit()) : e * (1 - 3 * m - 0.1L * rng.unit());
          const int from = bin_of(std::fabs(p(i))), to = bin_of(t);
          set(i, (p(i) < 0 ? -1 : 1) * t);
          if (from >= 0) --have[from];
          if (to >= 0) ++have[to];
        }
      }
    }
    return moved;
  }

  // Responses outside the range (with the solve's margin) are held just
  // inside its edge from then on, each at a depth of its own so that they do
  // not pile up on one value; returns how many were added.
  int hold_range(const Vec& p, std::map<int, Real>& held, Prng& rng) const {
    if (!pl.has_range) return 0;
    const Real span = pl.rule.max - pl.rule.min, in = span * (pl.rule.margin + 0.01L);
    const Vec y = R * p;
    int added = 0;
    for (int i = 0; i < static_cast<int>(p.size()); ++i) {
      const Real z = y(i) + b1;
      if (held.count(i + 1)) continue;
      if (z < pl.rule.min + in) held[i + 1] = pl.rule.min + in * (1.2L + rng.unit()), ++added;
      if (z > pl.rule.max - in) held[i + 1] = pl.rule.max - in * (1.2L + rng.unit()), ++added;
    }
    return added;
  }
};

// v moved by `units` units of its 15th significant digit.
double step15(double v, long units) { return round15(static_cast<long double>(v) + units * unit15(v)); }

// An exact sum stated to every digit: with every weight at least 1 in
// magnitude the sum is a whole multiple of 2^-52, and it must be the stated
// multiple. Coarse steps of the 15th digit bring it near; then a pair of
// small unstated weights, each stepped by up to 300 units, whose changes
// close the gap exactly (found through a table of the changes).
void meet_exact_sum(ModelData& m, double target, const std::map<int, double>& stated, bool verbose) {
  using I = __int128;
  auto units = [](double v) { return static_cast<I>(std::ldexp(v, 52)); };
  for (double v : m.pcoef)
    if (std::fabs(v) < 1) throw std::runtime_error("a weight below 1 in magnitude: the exact sum is not on 2^-52");
  auto gap = [&] {
    I s = 0;
    for (double v : m.pcoef) s += units(v);
    return units(target) - s;
  };
  std::vector<int> free;
  for (int i = 1; i <= m.npts; ++i)
    if (!stated.count(i)) free.push_back(i);
  std::sort(free.begin(), free.end(), [&](int a, int b) { return std::fabs(m.pcoef[a - 1]) < std::fabs(m.pcoef[b - 1]); });
  // Coarse: the free weight with the largest unit that fits the gap.
  for (int round = 0; round < 100; ++round) {
    const long double g = std::ldexp(static_cast<long double>(gap()), -52);
    int best = -1;
    for (int i : free)
      if (unit15(m.pcoef[i - 1]) * 100 <= std::fabs(g)) best = i;
    if (best < 0) break;
    m.pcoef[best - 1] = step15(m.pcoef[best - 1], std::clamp<long>(std::lround(g / unit15(m.pcoef[best - 1])), -50, 50));
  }
  // Fine: a pair of the smallest free weights.
  const I g = gap();
  if (g == 0) return;
  std::map<I, std::pair<int, long>> change;
  const int pool = std::min<int>(60, static_cast<int>(free.size()));
  for (int a = 0; a < pool; ++a)
    for (long u = -300; u <= 300; ++u) {
      if (u == 0) continue;
      const int i = free[a];
      const I c = units(step15(m.pcoef[i - 1], u)) - units(m.pcoef[i - 1]);
      if (c == g) {
        m.pcoef[i - 1] = step15(m.pcoef[i - 1], u);
        return;
      }
      change.emplace(c, std::make_pair(i, u));
    }
  for (const auto& [c, iu] : change) {
    const auto other = change.find(g - c);
    if (other == change.end() || other->second.first == iu.first) continue;
    m.pcoef[iu.first - 1] = step15(m.pcoef[iu.first - 1], iu.second);
    m.pcoef[other->second.first - 1] = step15(m.pcoef[other->second.first - 1], other->second.second);
    if (gap() != 0) throw std::runtime_error("the exact sum step went wrong");
    if (verbose) std::fprintf(stderr, "  exact sum met by weights %d and %d\n", iu.first, other->second.first);
    return;
  }
  throw std::runtime_error("no pair of weights meets the exact sum");
}

int run(const std::string& root, const std::string& name, bool verbose) {
  const Json doc = read_json(root + "/data/facts/models/" + name + ".json");
  const Json fl = facts_to_meet(doc);
  const DesignSetData set = read_set_file(root + "/data/sets/" + doc.at("set").get<std::string>() + ".txt");
  const Choices ch = kChoices.at(name);
  Prng rng(ch.seed);
  Plan pl = plan_of(fl, set);
  pl.m.name = name;
  if (ch.theta) {
    const std::vector<double> th = ch.theta(rng);
    for (int k = 0; k < pl.m.nin; ++k)
      if (pl.m.theta[k] != 0 && pl.m.theta[k] != th[k]) throw std::runtime_error("the chosen theta differs from a stated one");
    pl.m.theta = th;
  }
  for (double t : pl.m.theta)
    if (!(t > 0)) throw std::runtime_error("theta is not complete");
  refresh_conditions(pl, fl, set);
  pl.rule.slack *= ch.slack_share;
  const int n = pl.m.npts;
  const Real b1 = pl.m.beta[0];

  const Mat R = correlation_matrix(tables_of(pl.m, set));
  const Solver solver(R);
  const Eigen::LLT<Mat> llt(R);
  if (llt.info() != Eigen::Success) throw std::runtime_error("the correlations are not positive definite");

  // The draw: p = s L^-T z, s from the stated sum of magnitudes, or else
  // the process variance sigmasqr.
  const Mat Rinv = solver.solve(Mat(Mat::Identity(n, n)));
  Real root_diag = 0;
  for (int i = 0; i < n; ++i) root_diag += std::sqrt(Rinv(i, i));
  const Real s = pl.wf.abs_sum > 0 ? pl.wf.abs_sum / (std::sqrt(2 / 3.14159265358979323846L) * root_diag)
                                   : std::sqrt(static_cast<Real>(pl.m.sigmasqr));
  Vec p = s * llt.matrixU().solve(normals(n, rng));
  if (pl.min_abs_open) {
    // The smallest magnitude at the unstated point whose drawn weight is nearest zero.
    int at = -1;
    for (int i = 0; i < n; ++i)
      if (!pl.stated_pcoef.count(i + 1) && (at < 0 || std::fabs(p(i)) < std::fabs(p(at)))) at = i;
    pl.stated_pcoef[at + 1] = (p(at) < 0 ? -1 : 1) * pl.wf.min_abs;
    if (verbose) std::fprintf(stderr, "  the smallest magnitude at point %d\n", at + 1);
  }
  if (verbose) std::fprintf(stderr, "%s: draw scale %.4Lg, responses from %.5Lg to %.5Lg\n", name.c_str(), s,
                            (R * p).minCoeff() + b1, (R * p).maxCoeff() + b1);
  Start st{pl, R, solver, b1};
  std::map<int, Real> held;
  for (auto [i, y] : pl.stated_y) held[i] = y;
  if (pl.choose_ends) {
    // The ends of the range at the points whose drawn responses are lowest and highest.
    const Vec y = R * p;
    int lo = 0, hi = 0;
    for (int i = 0; i < n; ++i) {
      if (held.count(i + 1)) continue;
      if (y(i) < y(lo) || held.count(lo + 1)) lo = i;
      if (y(i) > y(hi) || held.count(hi + 1)) hi = i;
    }
    held[lo + 1] = pl.rule.min, held[hi + 1] = pl.rule.max;
    if (verbose) std::fprintf(stderr, "  range ends at points %d and %d\n", lo + 1, hi + 1);
  }
  if (pl.has_grid)
    for (auto [i, y] : held) pl.rule.stated[i] = std::lround(y * std::pow(10.0L, pl.rule.decimals));
  const Real margin = 0.01L;
  std::map<int, Real> pinned;
  for (int round = 0;; ++round) {
    st.meet_linear(p, held, pinned);
    const int out = st.hold_range(p, held, rng);
    // The moved weights are pinned and p kept: the next projection moves
    // them, and so changes the responses at their own points only.
    const Vec before = p;
    const int moved = out ? 0 : st.fix_nonlinear(p, margin, rng, &pinned);
    if (verbose)
      std::fprintf(stderr, "  start round %d: %d responses held at the range, %d weights moved; responses %.5Lg to %.5Lg\n", round, out,
                   moved, (R * p).minCoeff() + b1, (R * p).maxCoeff() + b1);
    if (out == 0 && moved == 0) break;
    p = before;
    if (round == 200) throw std::runtime_error("the start weights do not settle");
  }

  // The solve from that start; repeated with moved weights while a fact
  // that is not linear fails.
  // The solve keeps free responses inside a band a share `margin` within
  // its range and holds every response outside that band at its edge, the
  // stated ones too; widened so that the band is the stated range, the
  // responses at the range's ends stay where they are stated (the start
  // keeps every free response well inside).
  ResponseRule rule = pl.rule;
  {
    const Real span = (pl.rule.max - pl.rule.min) / (1 - 2 * rule.margin);
    rule.min = pl.rule.min - span * rule.margin;
    rule.max = pl.rule.max + span * rule.margin;
  }
  std::vector<Condition> conds = pl.conds;
  Condition abs_cond;
  abs_cond.id = "sum of magnitudes";
  abs_cond.target = pl.wf.abs_sum;
  abs_cond.tol = pl.wf.abs_tol;
  ModelData& m = pl.m;
  m.pcoef.assign(p.data(), p.data() + n);
  for (auto [j, v] : pl.stated_pcoef) m.pcoef[j - 1] = v;
  for (int iter = 0; pl.has_grid; ++iter) {
    std::vector<Condition> all = conds;
    if (pl.wf.abs_sum > 0) {
      abs_cond.c = Vec(n);
      for (int i = 0; i < n; ++i) abs_cond.c(i) = p(i) < 0 ? -1 : 1;
      all.push_back(abs_cond);
    }
    Vec w0 = p;
    const WeightResult w = solve_weights(m, set, rule, all, pl.stated_pcoef, w0, false, ch.lattice_points, rng, verbose);
    Vec q(n);
    for (int i = 0; i < n; ++i) q(i) = w.pcoef[i];
    Real change = (q - p).cwiseAbs().maxCoeff();
    Vec check = q;
    const int moved = st.fix_nonlinear(check, margin / 4, rng, nullptr);
    if (verbose) std::fprintf(stderr, "  solve %d: largest weight change %.3Lg, %d weights break a bound\n", iter, change, moved);
    m.pcoef = w.pcoef;
    if (moved == 0) break;
    if (iter == 20) throw std::runtime_error("the weights do not settle within their bounds");
    // Start again from the solution with the offending weights pinned
    // where they belong, the linear facts met again.
    p = q;
    st.fix_nonlinear(p, margin, rng, &pinned);
    p = q;
    for (int round = 0; round < 50; ++round) {
      st.meet_linear(p, held, pinned);
      const Vec before = p;
      if (st.hold_range(p, held, rng) == 0 && st.fix_nonlinear(p, margin, rng, &pinned) == 0) break;
      p = before;
    }
  }
  // Unstated weights to 15 significant digits, then the stated sums.
  for (int i = 1; i <= n; ++i)
    if (!pl.stated_pcoef.count(i)) m.pcoef[i - 1] = round15(m.pcoef[i - 1]);
  // The sums as stated (a derived looser bound on the same sum left to the
  // checker); an exact sum stated to every digit first.
  Json sums = Json::array();
  for (const auto& f : fl)
    if (f.at("kind") == "sum" && !f.value("derived", false)) {
      sums.push_back(f);
      if (f.at("order") == "exact" && f.value("digits", 0) >= 16) meet_exact_sum(m, number(f.at("value")), pl.stated_pcoef, verbose);
    }
  if (pl.sum_rel > 0) {
    long double mag = 0;
    for (double v : m.pcoef) mag += std::fabs(v);
    char tol[40];
    std::snprintf(tol, sizeof tol, "%.3Le", pl.sum_rel * mag * 0.4L);
    sums.push_back({{"kind", "sum"}, {"table", "pcoef"}, {"order", "exact"}, {"value", "0"}, {"tol", tol}});
  }
  if (pl.distinct) {
    // Equal unstated weights: one of each pair a unit of its 15th digit up.
    std::set<double> seen;
    for (int i = 1; i <= n; ++i)
      if (!pl.stated_pcoef.count(i))
        while (!seen.insert(m.pcoef[i - 1]).second) m.pcoef[i - 1] = step15(m.pcoef[i - 1], 1);
  }
  tune_sums(m, sums, pl.stated_pcoef, rng, verbose);

  return write_and_check(root, m, "Built by tools/builder/recipes/g34_g38_tables.cpp from data/facts/models/" + name +
                                      ".json; do not edit by hand.");
}

}  // namespace
}  // namespace tavrel::builder

int main(int argc, char** argv) {
  return tavrel::builder::recipe_main(argc, argv, "g34_g38_tables", "REPO_DIR gK [-v]", [&] {
    return tavrel::builder::run(argv[1], argv[2], argc > 3 && std::string(argv[3]) == "-v");
  });
}
