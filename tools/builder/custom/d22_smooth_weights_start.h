// The start weights of a smooth-weights D22 model: a draw from the model's
// own Gaussian process, then the linear facts met by the least change in the
// metric of R (which keeps the responses smooth) and the facts that are not
// linear by moving the offending weights, pinned there, and repeating.
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "d22_smooth_weights_facts.h"

namespace tavrel::builder::d22 {

// Standard normal numbers (Box-Muller on the builder's generator).
inline Vec normals(int n, Prng& rng) {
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
  const SmoothPlan& pl;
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

  // Moves of weights, counted and, when `pinned` is given, pinned where
  // they were put.
  struct Mover {
    Vec& p;
    std::map<int, Real>* pinned;
    int moved = 0;
    void set(int i, Real v) {
      if (v != p(i)) {
        p(i) = v, ++moved;
        if (pinned) (*pinned)[i] = v;
      }
    }
  };

  // Moves unstated weights that break a fact that is not linear; returns
  // how many moved. `m` is the relative margin kept from every edge.
  // Moved weights are pinned where they were put (when `pinned` is given).
  int fix_nonlinear(Vec& p, Real m, Prng& rng, std::map<int, Real>* pinned) const {
    Mover mv{p, pinned};
    // The unstated weights, largest magnitude first.
    std::vector<int> order;
    for (int i = 0; i < static_cast<int>(p.size()); ++i)
      if (!pl.stated_pcoef.count(i + 1)) order.push_back(i);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return std::fabs(p(a)) > std::fabs(p(b)); });
    fit_magnitudes(mv, order, m);
    if (pl.wf.negative >= 0) fit_negative_count(mv, order);
    if (!pl.wf.edges.empty()) fit_decades(mv, order, m, rng);
    return mv.moved;
  }

  // Magnitudes inside the bounds and the ranks: the unstated weights of
  // largest magnitude hold the ranks below the lowest stated one that no
  // stated weight holds, between the stated neighbours; the rest stay below
  // the lowest stated rank.
  void fit_magnitudes(Mover& mv, const std::vector<int>& order, Real m) const {
    const WeightFacts& wf = pl.wf;
    const Vec& p = mv.p;
    Real cap = INFINITY;
    int top_rank = 0;
    for (auto e : wf.rank_at) top_rank = std::max(top_rank, e.second);
    if (top_rank > 0) cap = std::fabs(pl.stated_pcoef.at(std::find_if(wf.rank_at.begin(), wf.rank_at.end(), [&](auto e) {
                                                                   return e.second == top_rank;
                                                                 })->first));
    std::vector<int> open_ranks;
    for (int r = 1; r < top_rank; ++r) {
      bool held = false;
      for (auto e : wf.rank_at) held = held || e.second == r;
      if (!held) open_ranks.push_back(r);
    }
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
      mv.set(i, s * a);
    }
  }

  // The number of negative weights: the unstated weights nearest zero on
  // the side that has too many change sides.
  void fit_negative_count(Mover& mv, const std::vector<int>& order) const {
    const Vec& p = mv.p;
    const int want = pl.wf.negative;
    int neg = 0;
    for (int i = 0; i < static_cast<int>(p.size()); ++i) neg += p(i) < 0;
    std::vector<int> side;
    for (int i : order)
      if ((neg > want) == (p(i) < 0)) side.push_back(i);
    std::reverse(side.begin(), side.end());  // smallest magnitude first
    for (int k = 0; k < std::abs(neg - want) && k < static_cast<int>(side.size()); ++k) mv.set(side[k], -p(side[k]));
  }

  // Decade counts: a magnitude too close to an edge moves inside; a decade
  // with too many gives its weights nearest a neighbour with too few to that
  // neighbour.
  void fit_decades(Mover& mv, const std::vector<int>& order, Real m, Prng& rng) const {
    const WeightFacts& wf = pl.wf;
    const Vec& p = mv.p;
    const int nb = static_cast<int>(wf.counts.size());
    auto bin_of = [&](Real a) {
      for (int j = 0; j < nb; ++j)
        if (a >= wf.edges[j] && a < wf.edges[j + 1]) return j;
      return -1;
    };
    for (int i : order) {
      const Real a = std::fabs(p(i));
      for (Real e : wf.edges)
        if (std::fabs(a - e) < e * m) mv.set(i, (p(i) < 0 ? -1 : 1) * (a < e ? e * (1 - 3 * m) : e * (1 + 3 * m)));
    }
    std::vector<int> have(nb, 0);
    for (int i = 0; i < static_cast<int>(p.size()); ++i) {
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
        mv.set(i, (p(i) < 0 ? -1 : 1) * t);
        if (from >= 0) --have[from];
        if (to >= 0) ++have[to];
      }
    }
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

}  // namespace tavrel::builder::d22
