// Stage d10_fitted_weights: the tables of the D10 models whose design-point
// responses are stated: g11 (constant trend), g13, g16 and g18 (linear trend).
//
// The responses y at the design points come first: the trend of the plan
// moved into the range of the responses, plus noise whose size gives the
// stated sum of magnitudes of the weights, on the two-decimal grid, the
// stated responses set. The weights and the trend follow from the kriging
// system [R F; F' 0] [pcoef; beta] = [y; 0], which makes the weights
// orthogonal to every trend term whatever y is. Every other stated linear
// fact (stated weights and coefficients, predictions at given inputs, sums
// over the trend, sums of magnitudes with the signs held) is a linear
// condition on y. A least change of the free responses aims at them all
// before the grid rounding; single grid steps then bring the sum of
// magnitudes of the weights to its target; integer moves found by lattice
// reduction try to bring every condition within reach of a slack far inside
// the tolerance of the responses, where the least weighted change of the
// responses meets them exactly. When the moves do not get there, every
// stated weight and coefficient is set as given and the least change of the
// free weights and coefficients, from those of the grid before the moves,
// meets the orthogonality, the stated responses at named design points and
// the other linear conditions; the other design points leave their grid.
// The stage prints each condition it leaves off.
// Then every value is rounded to 15 digits and the last digits of free
// weights set the exact sum and the double sum in index order.
//
// Plan options: "trend" ("constant" or "linear"),
// "theta" and "beta" (the start's theta, where the facts leave it, and its
// unstated slopes, drawn once within the stated bounds), "lattice_points",
// "lattice_rounds", and the model's own aims: "range" with "range_points"
// (the responses at the ends of the range), "abs_sum" [value, tol],
// "trend_box" [min, max, tol] (the trend's least and largest value over the
// box), "trend_line" {"a", "b": [value, tol]} (the trend along lower + t
// width), "midpoint_terms" {"sum", "abs": [value, tol]} (the correlation terms
// at the midpoints), "span" {"input", "value", "tol"} (an input's change of
// the trend across its width, with the sign of its slope).
#include <fplll.h>

#include <memory>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>

#include <nlohmann/json.hpp>

#include "d10_weights_steps.h"
#include "kriging.h"

using namespace g10g18;
using Json = nlohmann::json;
namespace stated = tavrel::builder::stated;
using tavrel::builder::TableBuild;

namespace {

using Real = long double;
using M = Eigen::Matrix<Real, Eigen::Dynamic, Eigen::Dynamic>;
using V = Eigen::Matrix<Real, Eigen::Dynamic, 1>;

// A linear condition on z = [pcoef; beta]: row . z = target to within tol.
struct Cond {
  std::string id;
  V row;
  Real target = 0;
  Real tol = 0;
};

// Everything one model needs that its facts and plan give.
struct Plan {
  std::string name;
  ModelData m;
  bool linear = false;
  std::uint64_t seed = 0;
  double vmin = 0, vmax = 0;       // range of the free responses (output scale)
  double tol = 0;                  // of the responses at the design points
  double slack_share = 0.3;        // of tol, for the last correction
  std::map<int, long> stated_v;    // point -> response in hundredths
  std::map<int, double> stated_p;  // point -> weight
  std::map<int, double> stated_b;  // index from 1 -> coefficient
  double abs_sum = 0, abs_sum_tol = 0;
  int lattice_points = 160;
  std::vector<std::function<Cond(const V& z)>> extra;  // conditions over beta or the signs of the weights
  // Predictions at given inputs (log scale): the whole prediction (mode 0),
  // the correlation part (1) or the sum of its magnitudes (2).
  struct Pred {
    std::string id;
    std::vector<double> x;
    Real target = 0, tol = 0;
    int mode = 0;
  };
  std::vector<Pred> preds;
  int lattice_rounds = 6;
  double sum = 0, sum_tol = 0, double_sum = 0, double_sum_tol = -1;
};

struct System {
  const DesignSetData& s;
  int n = 0, q = 0;
  M K;
  Eigen::PartialPivLU<M> lu;
  tavrel::builder::Mat R;

  ModelData m;
  System(const DesignSetData& set, const ModelData& model, bool linear) : s(set), m(model) {
    n = s.npts;
    q = linear ? s.nin + 1 : 1;
    ModelData w = m;
    const auto t = tavrel::tables_of(w, s);
    R = tavrel::builder::correlation_matrix(t);
    K = M::Zero(n + q, n + q);
    K.topLeftCorner(n, n) = R;
    for (int i = 0; i < n; ++i) {
      K(i, n) = K(n, i) = 1;
      if (linear)
        for (int k = 1; k <= s.nin; ++k) K(i, n + k) = K(n + k, i) = s.at(i + 1, k);
    }
    lu.compute(K);
  }
  // z = K^-1 [y; 0], refined twice with residuals in quadruple precision:
  // the system is too ill-conditioned for residuals in extended precision.
  V solve(const V& rhs) const {
    V z = lu.solve(rhs);
    const int d = n + q;
    for (int it = 0; it < 2; ++it) {
      V r(d);
      for (int a = 0; a < d; ++a) {
        __float128 t = static_cast<__float128>(rhs(a));
        for (int b = 0; b < d; ++b) t -= static_cast<__float128>(K(a, b)) * static_cast<__float128>(z(b));
        r(a) = static_cast<Real>(t);
      }
      z += lu.solve(r);
    }
    return z;
  }
  V solve_y(const V& y) const {
    V rhs = V::Zero(n + q);
    rhs.head(n) = y;
    return solve(rhs);
  }
  // Rows over y of conditions given over z: C K^-1 [I; 0].
  M rows_over_y(const std::vector<Cond>& cs) const {
    M C(cs.size(), n + q);
    for (std::size_t c = 0; c < cs.size(); ++c) C.row(c) = cs[c].row.transpose();
    const M W = lu.solve(M(C.transpose()));
    return W.topRows(n).transpose();
  }
  // The row over z of the prediction (log scale) at x.
  V prediction_row(const std::vector<double>& x) const {
    V row = V::Zero(n + q);
    ModelData w = m;
    const auto t = tavrel::tables_of(w, s);
    const auto c = tavrel::builder::correlations(t, x.data());
    for (int i = 0; i < n; ++i) row(i) = c[i];
    row(n) = 1;
    if (q > 1)
      for (int k = 1; k <= s.nin; ++k) row(n + k) = x[k - 1];
    return row;
  }
};

Real y_of(double v, double offset) { return std::log(static_cast<Real>(v) - offset); }
Real y_of_grid(long g, double offset) { return std::log(static_cast<Real>(g) / 100 - offset); }

// Integers delta (one per column of steps) that make steps delta close to r in
// the metric L L' = metric, resolved to `unit`: Kannan embedding, LLL, BKZ.
std::vector<long> closest(const M& steps, const V& r, const M& metric, Real unit) {
  const int m = static_cast<int>(steps.rows()), q = static_cast<int>(steps.cols());
  Eigen::LLT<M> llt(metric);
  const M ls = llt.matrixL().solve(steps) / unit;
  const V lr = llt.matrixL().solve(r) / unit;
  const Real prec = 1000;  // the basis is rounded to integers: keep its resolution
  auto set = [](fplll::Z_NR<mpz_t>& z, Real v) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.0Lf", std::nearbyint(v));
    mpz_set_str(z.get_data(), buf, 10);
  };
  fplll::ZZ_mat<mpz_t> b(q + 1, q + m + 1);
  const Real embed = prec * std::sqrt(static_cast<Real>(q));
  for (int i = 0; i < q; ++i) {
    for (int c = 0; c < q + m + 1; ++c) b[i][c] = 0L;
    set(b[i][i], prec);
    for (int c = 0; c < m; ++c) set(b[i][q + c], prec * ls(c, i));
  }
  for (int c = 0; c < q; ++c) b[q][c] = 0L;
  for (int c = 0; c < m; ++c) set(b[q][q + c], prec * lr(c));
  set(b[q][q + m], embed);
  fplll::lll_reduction(b);
  if (q <= 200) fplll::bkz_reduction(b, 10);
  std::vector<long> best;
  Real best_err = INFINITY;
  for (int row = 0; row <= q; ++row) {
    const Real last = mpz_get_d(b[row][q + m].get_data());
    if (std::fabs(std::fabs(last) - embed) > 0.5L) continue;
    const Real sign = last > 0 ? -1 : 1;
    std::vector<long> d(q);
    V comb = V::Zero(m);
    for (int i = 0; i < q; ++i) {
      d[i] = std::lround(sign * mpz_get_d(b[row][i].get_data()) / prec);
      comb += ls.col(i) * static_cast<Real>(d[i]);
    }
    const Real err = (comb - lr).norm();
    if (err < best_err) best_err = err, best = d;
  }
  return best;
}

std::vector<Cond> conditions(const Plan& pl, const System& sy, const V& z) {
  std::vector<Cond> cs;
  const int n = sy.n;
  for (auto [i, v] : pl.stated_p) {
    Cond c{"pcoef(" + std::to_string(i) + ")", V::Zero(n + sy.q), v, 0};
    c.row(i - 1) = 1;
    cs.push_back(c);
  }
  for (auto [k, v] : pl.stated_b) {
    Cond c{"beta(" + std::to_string(k) + ")", V::Zero(n + sy.q), v, 0};
    c.row(n + k - 1) = 1;
    cs.push_back(c);
  }
  if (pl.abs_sum != 0) {
    Cond c{"abs-sum", V::Zero(n + sy.q), pl.abs_sum, pl.abs_sum_tol};
    for (int i = 0; i < n; ++i) c.row(i) = z(i) > 0 ? 1 : -1;
    cs.push_back(c);
  }
  for (const auto& f : pl.extra) cs.push_back(f(z));
  for (const auto& pr : pl.preds) {
    Cond c{pr.id, sy.prediction_row(pr.x), pr.target, pr.tol};
    if (pr.mode > 0) c.row.tail(sy.q).setZero();
    if (pr.mode == 2)
      for (int i = 0; i < n; ++i) c.row(i) = z(i) > 0 ? c.row(i) : -c.row(i);
    cs.push_back(c);
  }
  return cs;
}

// Sets the last digits of free weights so that their exact sum and their
// double sum in index order land on their targets: entries of magnitude 0.1
// to 1, 0.01 to 0.1 and 0.001 to 0.01 step the exact sum by 1e-15, 1e-16 and
// 1e-17 (their 15th digits); moves of the 15th digit of others change the
// roundings of the double sum until it lands as well.
void fix_sums(std::vector<double>& p, const std::vector<int>& free, const Plan& pl, Rng& rng) {
  std::vector<int> band[3];
  for (int i : free) {
    const double a = std::fabs(p[i - 1]);
    if (a >= 0.1 && a < 0.9) band[0].push_back(i);
    if (a >= 0.01 && a < 0.09) band[1].push_back(i);
    if (a >= 0.001 && a < 0.009) band[2].push_back(i);
  }
  for (const auto& b : band)
    if (b.size() < 2) throw std::runtime_error(pl.name + ": too few weights to set the sums");
  const double unit[3] = {1e-15, 1e-16, 1e-17};
  // The exact sum first, then the double sum in index order: the exact sum
  // plus the rounding errors of its additions. Opposite steps of the 15th
  // digit of two entries of the same size keep the exact sum and move those
  // roundings; from the same base each time, so that at most two entries move.
  auto fix_exact = [&]() {
    for (int b = 0; b < 3; ++b) {
      const int j = band[b][rng.below(static_cast<int>(band[b].size()))];
      const double e = compensated_sum(p) - pl.sum;
      p[j - 1] = round_digits(p[j - 1] - std::round(e / unit[b]) * unit[b]);
    }
  };
  auto exact_ok = [&]() { return std::fabs(compensated_sum(p) - pl.sum) <= pl.sum_tol; };
  auto double_ok = [&]() { return pl.double_sum_tol < 0 || std::fabs(double_sum(p) - pl.double_sum) <= pl.double_sum_tol; };
  for (int t = 0; t < 100 && !exact_ok(); ++t) fix_exact();
  const std::vector<double> base = p;
  for (long attempt = 0; attempt < 400000; ++attempt) {
    if (attempt > 0) {
      p = base;
      // Entries of each size take part: the last additions, of small
      // partial sums, keep the finest digits of the double sum.
      const int b = rng.below(3);
      const int i = band[b][rng.below(static_cast<int>(band[b].size()))];
      const int j = band[b][rng.below(static_cast<int>(band[b].size()))];
      if (i == j) continue;
      const double d = rng.unit() < 0.5 ? unit[b] : -unit[b];
      p[i - 1] = round_digits(p[i - 1] + d);
      p[j - 1] = round_digits(p[j - 1] - d);
    }
    if (exact_ok() && double_ok()) {
      std::fprintf(stderr, "  sums set after %ld attempts: exact %.4g, in index order %.4g\n", attempt, compensated_sum(p), double_sum(p));
      return;
    }
  }
  p = base;
  std::fprintf(stderr, "  the sums of the weights stay at: exact %.4g, in index order %.4g\n", compensated_sum(p), double_sum(p));
}

ModelData finish(Plan& pl, const DesignSetData& s, std::vector<long> grid, Rng& rng);

ModelData build(Plan pl, const DesignSetData& s) {
  Rng rng(pl.seed);
  const int n = s.npts;
  const double off = pl.m.offset;
  std::fprintf(stderr, "%s: correlations and the kriging system\n", pl.name.c_str());
  System sy(s, pl.m, pl.linear);
  const long gmin = std::lround(pl.vmin * 100), gmax = std::lround(pl.vmax * 100);
  // The trend of the start at the design points.
  V trend(n);
  for (int i = 0; i < n; ++i) {
    Real t = pl.m.beta[0];
    if (pl.linear)
      for (int k = 1; k <= s.nin; ++k) t += static_cast<Real>(pl.m.beta[k]) * s.at(i + 1, k);
    trend(i) = t;
  }
  std::fprintf(stderr, "  trend of the start at the points: %.4Lg to %.4Lg (responses %.4g to %.4g)\n", trend.minCoeff(),
               trend.maxCoeff(), static_cast<double>(std::exp(trend.minCoeff()) + off),
               static_cast<double>(std::exp(trend.maxCoeff()) + off));
  // The start follows the trend of the plan, moved into the range of the
  // responses (its centre on the centre of the range, its spread at most 80%
  // of the range's).
  {
    const Real ymid = (y_of(pl.vmin, off) + y_of(pl.vmax, off)) / 2, yspan = y_of(pl.vmax, off) - y_of(pl.vmin, off);
    const Real tmid = (trend.maxCoeff() + trend.minCoeff()) / 2, tspan = trend.maxCoeff() - trend.minCoeff();
    const Real f = tspan > 0.8L * yspan ? 0.8L * yspan / tspan : 1;
    for (int i = 0; i < n; ++i) trend(i) = ymid + (trend(i) - tmid) * f;
  }
  V noise(n);
  for (int i = 0; i < n; ++i) noise(i) = rng.normal();
  // Free responses stay inside the range with a margin.
  const Real ylo = y_of_grid(gmin + 1, off), yhi = y_of_grid(gmax - 1, off);
  auto to_grid = [&](const V& y) {
    std::vector<long> g(n);
    for (int i = 0; i < n; ++i) g[i] = std::clamp(std::lround((std::exp(std::clamp(y(i), ylo, yhi)) + off) * 100), gmin + 1, gmax - 1);
    for (auto [i, v] : pl.stated_v) g[i - 1] = v;
    return g;
  };
  auto make = [&](Real amp) { return to_grid(V(trend + amp * noise)); };
  auto yvec = [&](const std::vector<long>& g) {
    V y(n);
    for (int i = 0; i < n; ++i) y(i) = y_of_grid(g[i], off);
    return y;
  };
  auto abs_sum = [&](const std::vector<long>& g) { return sy.solve_y(yvec(g)).head(n).cwiseAbs().sum(); };
  std::vector<long> grid;
  Real floor_sum = abs_sum(make(0));
  std::fprintf(stderr, "  weights of the grid alone: sum of magnitudes %.5Lg\n", floor_sum);
  if (pl.abs_sum != 0 && floor_sum < pl.abs_sum) {
    Real lo = 0, hi = 0.001;
    while (abs_sum(make(hi)) < pl.abs_sum && hi < 10) hi *= 2;
    for (int it = 0; it < 40; ++it) {
      const Real md = (lo + hi) / 2;
      (abs_sum(make(md)) < pl.abs_sum ? lo : hi) = md;
    }
    grid = make((lo + hi) / 2);
    std::fprintf(stderr, "  noise %.4Lg: sum of magnitudes %.6Lg\n", (lo + hi) / 2, abs_sum(grid));
  } else {
    grid = make(0);
  }
  // The least change of the free responses that meets every linear condition
  // (weights of the grid's signs), then back onto the grid.
  {
    std::vector<bool> fr(n, true);
    for (auto [i, v] : pl.stated_v) fr[i - 1] = false;
    for (int pass = 0; pass < 2; ++pass) {
      const V y = yvec(grid);
      const V zz = sy.solve_y(y);
      const auto cs0 = conditions(pl, sy, zz);
      M A0 = sy.rows_over_y(cs0);
      for (int i = 0; i < n; ++i)
        if (!fr[i]) A0.col(i).setZero();
      V r(cs0.size());
      for (std::size_t c = 0; c < cs0.size(); ++c) r(c) = cs0[c].target - cs0[c].row.dot(zz);
      M G = A0 * A0.transpose();
      for (std::size_t c = 0; c < cs0.size(); ++c) G(c, c) += 1e-12L * G(c, c);
      const V d = A0.transpose() * G.ldlt().solve(r);
      grid = to_grid(V(y + d));
      std::fprintf(stderr, "  continuous correction %d: responses moved by up to %.3Le; sum of magnitudes %.6Lg\n", pass,
                   d.cwiseAbs().maxCoeff(), abs_sum(grid));
    }
  }
  // Single grid steps of free responses that bring the sum of magnitudes of
  // the weights toward its target.
  if (pl.abs_sum != 0) {
    const M Kinv = sy.lu.solve(M(M::Identity(n + sy.q, n + sy.q)));
    const M P = Kinv.topLeftCorner(n, n);
    V y = yvec(grid);
    V p = P * y;
    Real score = std::fabs(p.cwiseAbs().sum() - pl.abs_sum);
    for (int pass = 0; pass < 3000 && score > pl.abs_sum_tol / 4; ++pass) {
      int moves = 0;
      for (int i = 0; i < n; ++i) {
        if (pl.stated_v.count(i + 1)) continue;
        for (int dir : {1, -1}) {
          const long g2 = grid[i] + dir;
          if (g2 <= gmin || g2 >= gmax) continue;
          const Real dy = y_of_grid(g2, off) - y(i);
          const V pn = p + P.col(i) * dy;
          const Real sc = std::fabs(pn.cwiseAbs().sum() - pl.abs_sum);
          if (sc < score) {
            score = sc, p = pn, grid[i] = g2, y(i) += dy, ++moves;
            break;
          }
        }
      }
      std::fprintf(stderr, "  grid pass %d: %d moves, sum of magnitudes %.6Lg\n", pass, moves, p.cwiseAbs().sum());
      if (moves == 0) break;
    }
    if (score > pl.abs_sum_tol) {
      std::fprintf(stderr, "  the sum of magnitudes stays at %.6Lg against %.6g: left out of the conditions\n", p.cwiseAbs().sum(), pl.abs_sum);
      pl.abs_sum = 0;
    }
  }

  return finish(pl, s, grid, rng);
}

ModelData finish(Plan& pl, const DesignSetData& s, std::vector<long> grid, Rng& rng) {
  const int n = s.npts;
  const double off = pl.m.offset;
  const long gmin = std::lround(pl.vmin * 100), gmax = std::lround(pl.vmax * 100);
  System sy(s, pl.m, pl.linear);
  auto yvec = [&](const std::vector<long>& g) {
    V y(n);
    for (int i = 0; i < n; ++i) y(i) = y_of_grid(g[i], off);
    return y;
  };
  std::vector<bool> movable(n, true);
  for (auto [i, v] : pl.stated_v) movable[i - 1] = false;
  // Slack per point on the y scale, and the conditions' own tolerances.
  auto slack_of = [&](const std::vector<long>& g) {
    V d(n);
    for (int i = 0; i < n; ++i) d(i) = pl.slack_share * pl.tol / (static_cast<Real>(g[i]) / 100 - off);
    return d;
  };
  V z = sy.solve_y(yvec(grid));
  std::vector<Cond> cs = conditions(pl, sy, z);
  M A = sy.rows_over_y(cs);
  const int mc = static_cast<int>(cs.size());
  auto residual_of = [&](const V& zz) {
    V r(mc);
    for (int c = 0; c < mc; ++c) r(c) = cs[c].target - cs[c].row.dot(zz);
    return r;
  };
  auto residual = [&](const std::vector<long>& g) { return residual_of(sy.solve_y(yvec(g))); };
  // What the slack must take: each residual beyond half its own tolerance.
  auto beyond = [&](const V& r) {
    V t = r;
    for (int c = 0; c < mc; ++c) t(c) = r(c) - std::clamp(r(c), -cs[c].tol / 2, cs[c].tol / 2);
    return t;
  };
  auto correction = [&](const std::vector<long>& g, V& e) {
    const V d = slack_of(g);
    M AD = A * d.asDiagonal();
    for (int i = 0; i < n; ++i)
      if (!movable[i]) AD.col(i).setZero();
    const V t = beyond(residual(g));
    M G = AD * AD.transpose();
    for (int c = 0; c < mc; ++c) G(c, c) += 1e-12L * G(c, c);
    e = d.asDiagonal() * (AD.transpose() * G.ldlt().solve(t));
    Real emax = 0;
    for (int i = 0; i < n; ++i) emax = std::max(emax, std::fabs(e(i)) / d(i));
    return emax;
  };
  for (int c = 0; c < mc; ++c)
    std::fprintf(stderr, "    %-14s off by %+.3Le (row norm %.3Le)\n", cs[c].id.c_str(), residual(grid)(c), A.row(c).norm());
  V e;
  Real emax = correction(grid, e);
  std::fprintf(stderr, "  slack needed after rounding: %.3Le of the allowed\n", emax);
  // Lattice rounds over rotating pools of free points away from the ends of
  // the range.
  std::vector<int> pool;
  for (int i = 0; i < n; ++i)
    if (movable[i] && grid[i] > gmin + 40 && grid[i] < gmax - 40) pool.push_back(i);
  rng.shuffle(pool);
  const std::vector<long> grid0 = grid;
  const int ql = std::min<int>(pl.lattice_points, static_cast<int>(pool.size()));
  int start = 0;
  for (int round = 0; round < pl.lattice_rounds && emax > 0.7L; ++round) {
    // The conditions follow the signs of the weights of the current grid.
    z = sy.solve_y(yvec(grid));
    cs = conditions(pl, sy, z);
    A = sy.rows_over_y(cs);
    const V d = slack_of(grid);
    M AD = A * d.asDiagonal();
    for (int i = 0; i < n; ++i)
      if (!movable[i]) AD.col(i).setZero();
    M metric = AD * AD.transpose();
    for (int c = 0; c < mc; ++c) metric(c, c) += cs[c].tol * cs[c].tol / 4;
    const V r = residual(grid);
    std::vector<int> idx;
    for (int j = 0; j < ql; ++j) idx.push_back(pool[(start + j) % pool.size()]);
    start += ql / 2;
    M steps(mc, ql);
    for (int j = 0; j < ql; ++j) {
      const int i = idx[j];
      steps.col(j) = A.col(i) * (y_of_grid(grid[i] + 1, off) - y_of_grid(grid[i], off));
    }
    Eigen::LLT<M> llt(metric);
    const Real lres = V(llt.matrixL().solve(r)).norm();
    bool better = false;
    for (Real f : {1e6L, 1e4L, 1e8L}) {
      const Real unit = std::max(lres / f, 0.05L);
      const auto delta = closest(steps, r, metric, unit);
      if (delta.empty()) continue;
      std::vector<long> g2 = grid;
      long big = 0;
      for (int j = 0; j < ql; ++j) g2[idx[j]] = std::clamp(g2[idx[j]] + delta[j], gmin + 1, gmax - 1), big = std::max(big, std::labs(delta[j]));
      V e2;
      const Real emax2 = correction(g2, e2);
      std::fprintf(stderr, "  lattice round %d (unit %.3Lg): slack needed %.3Le -> %.3Le, largest move %ld\n", round, unit, emax, emax2, big);
      if (emax2 < emax) {
        grid = g2, emax = emax2, e = e2, better = true;
        break;
      }
    }
    if (!better) std::fprintf(stderr, "  lattice round %d: no better grid\n", round);
  }
  std::fprintf(stderr, "  slack used: %.3Lf of the allowed\n", emax);
  // Beyond the slack the same least change still meets every condition: the
  // responses then leave their grid by that change.
  // Beyond the slack the grid wins: the tables keep every response on its
  // grid, the grid from before the lattice moves (which kept the size of the
  // weights), and the conditions stay as far off as that grid leaves them.
  const V y = yvec(grid) + e;
  z = sy.solve_y(y);
  if (emax > 1) {
    // Beyond the slack the stated values win over the grid: from the weights
    // of the grid before the lattice moves, every stated weight and
    // coefficient is set as given, and the least change of the free weights
    // and coefficients meets the orthogonality to the trend, the stated
    // responses at named design points and every other linear condition; the
    // other design points leave their grid.
    std::fprintf(stderr, "  the conditions need %.3Lg times the slack: the stated values are set, the grid left\n", emax);
    grid = grid0;
    z = sy.solve_y(yvec(grid));
    std::vector<bool> fixed(n + sy.q, false);
    for (auto [i, v] : pl.stated_p) z(i - 1) = v, fixed[i - 1] = true;
    for (auto [k, v] : pl.stated_b) z(n + k - 1) = v, fixed[n + k - 1] = true;
    for (int pass = 0; pass < 3; ++pass) {
      std::vector<Cond> all;
      for (const auto& c : conditions(pl, sy, z))
        if (c.id.rfind("pcoef(", 0) != 0 && c.id.rfind("beta(", 0) != 0 && c.id != "abs-sum" && c.id != "mid-terms-abs")
          all.push_back(c);  // the sums of magnitudes, which the signs make non-linear, stay out
      for (auto [i, g] : pl.stated_v) {
        std::vector<double> x(s.nin);
        for (int k = 1; k <= s.nin; ++k) x[k - 1] = s.at(i, k);
        all.push_back({"point " + std::to_string(i), sy.prediction_row(x), y_of_grid(g, off), 0});
      }
      for (int k = 0; k < sy.q; ++k) {
        Cond c{"orthogonal " + std::to_string(k), V::Zero(n + sy.q), 0, 0};
        for (int i = 0; i < n; ++i) c.row(i) = k == 0 ? 1.0L : static_cast<Real>(s.at(i + 1, k));
        all.push_back(c);
      }
      const int m = static_cast<int>(all.size());
      M C(m, n + sy.q);
      V r(m);
      for (int c = 0; c < m; ++c) {
        C.row(c) = all[c].row.transpose();
        const Real raw = all[c].target - all[c].row.dot(z);
        r(c) = raw - std::clamp(raw, -all[c].tol / 2, all[c].tol / 2);
      }
      for (int j = 0; j < n + sy.q; ++j)
        if (fixed[j]) C.col(j).setZero();
      for (int c = 0; c < m; ++c) {
        const Real nr = C.row(c).norm();
        C.row(c) /= nr, r(c) /= nr;
      }
      const V d = C.completeOrthogonalDecomposition().solve(r);  // the least-norm change
      z += d;
      std::fprintf(stderr, "  least change %d: largest change %.3Le\n", pass, d.cwiseAbs().maxCoeff());
    }
  }
  {
    const auto cf = conditions(pl, sy, z);
    for (const auto& c : cf) {
      const Real r = c.target - c.row.dot(z);
      if (std::fabs(r) > std::max(c.tol / 2, 1e-13L)) std::fprintf(stderr, "  %s still off by %.3Le (tolerance %.3Le)\n", c.id.c_str(), r, c.tol);
    }
  }
  ModelData out = pl.m;
  for (int i = 0; i < n; ++i) out.pcoef[i] = round_digits(static_cast<double>(z(i)));
  for (auto [i, v] : pl.stated_p) out.pcoef[i - 1] = v;
  for (int k = 0; k < sy.q; ++k) out.beta[k] = round_digits(static_cast<double>(z(n + k)));
  for (auto [k, v] : pl.stated_b) out.beta[k - 1] = v;
  std::vector<int> free;
  for (int i = 1; i <= n; ++i)
    if (!pl.stated_p.count(i)) free.push_back(i);
  // Each free weight is one of the two 15-digit decimals next to its exact
  // value: single switches to the other one, while they lower the sum of
  // squares of the response errors that the roundings leave (output scale).
  // The errors are those of the prediction itself (its own roundings
  // included), moved by the switches as the correlations give them; the
  // fourth powers weigh the largest.
  for (int outer = 0; outer < 3; ++outer) {
    V err(n), w(n);
    {
      const auto t = tavrel::tables_of(out, s);
      std::vector<double> x(s.nin), dxp(static_cast<std::size_t>(s.nin) * n);
      for (int i = 1; i <= n; ++i) {
        for (int k = 1; k <= s.nin; ++k) x[k - 1] = s.at(i, k);
        const Real v = tavrel::predict_reference(t, x.data(), dxp.data());
        const Real scale = static_cast<Real>(grid[i - 1]) / 100 - off;
        err(i - 1) = (v - static_cast<Real>(grid[i - 1]) / 100) / scale;  // on the log scale
        w(i - 1) = emax <= 1 || pl.stated_v.count(i) ? scale : 0;
      }
    }
    auto cost = [&](const V& e) { return V(e.cwiseProduct(w)).array().square().square().sum(); };
    Real c0 = cost(err);
    const Real start = err.cwiseProduct(w).cwiseAbs().maxCoeff();
    for (int pass = 0; pass < 30; ++pass) {
      int switched = 0;
      for (int j : free) {
        const double cur = out.pcoef[j - 1];
        const double u = std::pow(10.0, std::floor(std::log10(std::fabs(cur))) - 14);
        const double alt = round_digits(z(j - 1) > cur ? cur + u : cur - u);
        const V e2 = err + sy.R.col(j - 1) * (static_cast<Real>(alt) - cur);
        const Real c2 = cost(e2);
        if (c2 < c0) out.pcoef[j - 1] = alt, err = e2, c0 = c2, ++switched;
      }
      if (switched == 0) break;
    }
    std::fprintf(stderr, "  roundings of the weights: largest response error %.3Lg before, %.3Lg after (linear)\n", start,
                 err.cwiseProduct(w).cwiseAbs().maxCoeff());
  }
  // How far the written tables put the responses off their grid.
  auto worst_off = [&](const ModelData& md) {
    const auto t = tavrel::tables_of(md, s);
    std::vector<double> x(s.nin), dxp(static_cast<std::size_t>(s.nin) * n);
    double worst = 0;
    for (int i = 1; i <= n; ++i) {
      if (emax > 1 && !pl.stated_v.count(i)) continue;  // off the grid: only the stated responses
      for (int k = 1; k <= s.nin; ++k) x[k - 1] = s.at(i, k);
      const double v = tavrel::predict_reference(t, x.data(), dxp.data());
      worst = std::max(worst, std::fabs(v - static_cast<double>(grid[i - 1]) / 100));
    }
    return worst;
  };
  std::fprintf(stderr, "  before the last digits: largest response off the grid %.3g\n", worst_off(out));
  {
    const std::vector<double> before = out.pcoef;
    fix_sums(out.pcoef, free, pl, rng);
    if (worst_off(out) > 0.95 * pl.tol) {
      // The steps of the last digits cost the responses too much: the exact
      // sum alone.
      std::fprintf(stderr, "  the double sum costs the responses %.3g: the exact sum alone\n", worst_off(out));
      out.pcoef = before;
      Plan exact_only = pl;
      exact_only.double_sum_tol = -1;
      fix_sums(out.pcoef, free, exact_only, rng);
    }
  }
  std::fprintf(stderr, "  written tables: largest response off the grid %.3g (tolerance %.3g)\n", worst_off(out), pl.tol);
  return out;
}

// ---- what the facts state -------------------------------------------------

double num(const Json& v) { return dec(v); }

long hundredths(const Json& v) { return std::lround(num(v) * 100); }

std::vector<double> vec_of(const Json& a) {
  std::vector<double> x;
  for (const auto& v : a) x.push_back(num(v));
  return x;
}

// Half a unit in the last of `digits` significant digits of v.
double half_unit(double v, int digits) {
  const int e = static_cast<int>(std::floor(std::log10(std::fabs(v))));
  return 0.5 * std::pow(10.0, e - digits + 1);
}

// Stated entries, responses and predictions from the model's fact file.
// Facts declared not met still give their aims: the tables do not depend on
// which facts they end up meeting.
void read_facts(Plan& pl, const Json& facts) {
  const double off = pl.m.offset;
  for (const auto& f : facts.at("facts")) {
    const std::string kind = f.at("kind"), id = f.at("id");
    const std::string table = f.value("table", "");
    auto put = [&](int index, double v) {
      if (table == "pcoef") pl.stated_p[index] = v;
      if (table == "beta" && (pl.linear || index == 1)) pl.stated_b[index] = v;
    };
    if (kind == "entry") put(f.at("index"), num(f.at("value")));
    if (kind == "entries") {
      int index = f.at("from");
      for (const auto& v : f.at("values")) put(index++, num(v));
    }
    if (kind == "extreme" && f.contains("at")) put(f.at("at"), num(f.at("value")));
    if (kind == "predict_point") pl.stated_v[f.at("point")] = hundredths(f.at("value"));
    if (kind == "predict_points_range") {
      pl.stated_v[f.at("argmin")] = hundredths(f.at("min"));
      pl.stated_v[f.at("argmax")] = hundredths(f.at("max"));
      pl.vmin = num(f.at("min")), pl.vmax = num(f.at("max"));
    }
    if (kind == "predict_points") pl.tol = num(f.at("tol"));
    const bool at_value = kind == "predict_at" || (kind == "custom" && f.at("check") == "d10m_predict_at" && f.contains("x"));
    const bool at_yj = kind == "custom" && f.at("check") == "d10m_yj_at";
    if (at_value || at_yj) {
      const auto x = vec_of(f.at("x"));
      const double v = num(f.at("value"));
      const int digits = f.at("digits");
      Plan::Pred pr{id, x, 0, 0, 0};
      if (at_yj) pr.target = v, pr.tol = 0.6 * half_unit(v, digits);
      else pr.target = y_of(v, off), pr.tol = 0.6 * half_unit(v, digits) / (v - off);
      pl.preds.push_back(pr);
    }
    if (kind == "custom" && f.at("check") == "d10m_abs_sum") {
      pl.abs_sum = num(f.at("value"));
      pl.abs_sum_tol = 0.6 * half_unit(pl.abs_sum, f.at("digits"));
    }
    if (kind == "sum") {
      const double v = num(f.at("value")), t = 0.6 * half_unit(v, f.at("digits"));
      if (f.at("order") == "exact") pl.sum = v, pl.sum_tol = t;
      else pl.double_sum = v, pl.double_sum_tol = t;
    }
  }
}

// A condition over beta alone: sum of coef(k) beta(k) (k from 1) = target.
Cond beta_cond(const System& sy, const std::string& id, const std::vector<Real>& coef, Real target, Real tol) {
  Cond c{id, V::Zero(sy.n + sy.q), target, tol};
  for (int k = 0; k < sy.q; ++k) c.row(sy.n + k) = coef[k];
  return c;
}

ModelData from_plan(ModelData m, const Json& r, const Json& facts) {
  if (r.contains("theta"))
    for (const auto& [k, v] : r.at("theta").items()) m.theta[std::stoi(k) - 1] = dec(v.get<std::string>());
  for (const auto& f : facts.at("facts"))  // theta stated in full
    if (f.at("kind") == "entries" && f.at("table") == "theta" && f.at("values").size() == 124) {
      int k = 0;
      for (const auto& v : f.at("values")) m.theta[k++] = num(v);
    }
  if (r.contains("beta"))
    for (const auto& [k, v] : r.at("beta").items()) m.beta[std::stoi(k) - 1] = dec(v.get<std::string>());
  return m;
}

// The plan of one model: the facts, the start of the plan's options and the
// model's own aims.
Plan plan_for(const TableBuild& tb, const Json& r, std::unique_ptr<System>& sys) {
  const DesignSetData& s = tb.set();
  const Json& facts = tb.facts;
  Plan pl;
  pl.name = tb.name;
  ModelData start = stated::record(tb);
  std::fill(start.beta.begin(), start.beta.end(), 0.0);
  pl.m = from_plan(start, r, facts);
  pl.linear = r.at("trend") == "linear";
  // The stated trend coefficients replace the plan's.
  for (const auto& f : facts.at("facts")) {
    if (f.value("table", "") != "beta") continue;
    if (f.at("kind") == "entry") pl.m.beta[f.at("index").get<int>() - 1] = num(f.at("value"));
  }
  pl.seed = tb.seed();
  if (r.contains("lattice_points")) pl.lattice_points = r.at("lattice_points");
  if (r.contains("lattice_rounds")) pl.lattice_rounds = r.at("lattice_rounds");
  sys = std::make_unique<System>(s, pl.m, pl.linear);
  const System& sy = *sys;
  read_facts(pl, facts);
  if (pl.linear)
    for (auto [k, v] : pl.stated_b) pl.m.beta[k - 1] = v;
  // A stated yj at the input of a stated output says less than the output
  // (its digits follow from it): only the output is a condition.
  {
    std::vector<Plan::Pred> kept;
    for (const auto& pr : pl.preds) {
      bool shadowed = false;
      for (const auto& o : pl.preds)
        shadowed = shadowed || (pr.id.size() > 3 && pr.id.substr(pr.id.size() - 3) == "-yj" && &o != &pr && o.x == pr.x && o.mode == 0);
      if (!shadowed) kept.push_back(pr);
    }
    pl.preds = kept;
  }
  const int nin = s.nin;
  std::vector<Real> lo(nin + 1, 1), wd(nin + 1, 0);
  for (int k = 1; k <= nin; ++k) lo[k] = lower(s, k), wd[k] = width(s, k);
  if (r.contains("range")) {
    // Two points hold the ends of the range, the rest lie inside.
    pl.vmin = dec(r.at("range").at(0)), pl.vmax = dec(r.at("range").at(1));
    pl.stated_v[r.at("range_points").at(0).get<int>()] = std::lround(pl.vmin * 100);
    pl.stated_v[r.at("range_points").at(1).get<int>()] = std::lround(pl.vmax * 100);
  }
  if (r.contains("abs_sum")) pl.abs_sum = dec(r.at("abs_sum").at(0)), pl.abs_sum_tol = dec(r.at("abs_sum").at(1));
  if (r.contains("trend_box")) {
    // The trend over the box: its least and largest values, with the signs of
    // the plan's slopes.
    std::vector<Real> cmin(nin + 1), cmax(nin + 1);
    cmin[0] = cmax[0] = 1;
    for (int k = 1; k <= nin; ++k) {
      const bool pos = pl.m.beta[k] > 0;
      cmin[k] = pos ? lo[k] : lo[k] + wd[k];
      cmax[k] = pos ? lo[k] + wd[k] : lo[k];
    }
    const Json& box = r.at("trend_box");
    const double tol = dec(box.at(2));
    const Cond a = beta_cond(sy, "trend-min", cmin, dec(box.at(0)), tol), b = beta_cond(sy, "trend-max", cmax, dec(box.at(1)), tol);
    pl.extra.push_back([a](const V&) { return a; });
    pl.extra.push_back([b](const V&) { return b; });
  }
  if (r.contains("trend_line")) {
    std::vector<Real> ca = lo, cb = wd;
    ca[0] = 1, cb[0] = 0;
    const Json& line = r.at("trend_line");
    const Cond a = beta_cond(sy, "trend-a", ca, dec(line.at("a").at(0)), dec(line.at("a").at(1)));
    const Cond b = beta_cond(sy, "trend-b", cb, dec(line.at("b").at(0)), dec(line.at("b").at(1)));
    pl.extra.push_back([a](const V&) { return a; });
    pl.extra.push_back([b](const V&) { return b; });
  }
  if (r.contains("midpoint_terms")) {
    const Json& mt = r.at("midpoint_terms");
    std::vector<double> mid(nin);
    for (int k = 1; k <= nin; ++k) mid[k - 1] = static_cast<double>(lo[k] + wd[k] / 2);
    pl.preds.push_back({"mid-terms-sum", mid, tavrel::builder::ldec(mt.at("sum").at(0)), tavrel::builder::ldec(mt.at("sum").at(1)), 1});
    pl.preds.push_back({"mid-terms-abs", mid, tavrel::builder::ldec(mt.at("abs").at(0)), tavrel::builder::ldec(mt.at("abs").at(1)), 2});
  }
  if (r.contains("span")) {
    const Json& sp = r.at("span");
    const int k = sp.at("input");
    std::vector<Real> c(nin + 1, 0);
    c[k] = wd[k];
    const double v = dec(sp.at("value"));
    const Cond a = beta_cond(sy, "span-" + std::to_string(k), c, pl.m.beta[k] > 0 ? v : -v, dec(sp.at("tol")));
    pl.extra.push_back([a](const V&) { return a; });
  }
  if (pl.tol == 0) pl.tol = 1e-11;
  return pl;
}

}  // namespace

TAVREL_BUILD_STAGE(d10_fitted_weights) {
  std::unique_ptr<System> sys;
  Plan pl = plan_for(tb, options, sys);
  sys.reset();
  tb.model = build(pl, tb.set());
  tb.model_ready = true;
}
