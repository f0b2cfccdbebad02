/*
 * Finds model weights by moving the responses instead of the weights: since the weights are R^-1
 * (y - trend), a linear condition on them is also linear in y. solve_weights starts from the
 * responses that the initial weights or a start grid give, corrects them continuously, rounds them
 * to the grid, lets lattice moves shrink the rounding error, spreads what remains as slack and
 * solves for the weights. grid_draw makes one such lattice move for a constant trend, with the
 * weights themselves among the rows. Both draw from the caller's rng, so their results depend on
 * its state.
 */
#include "weights.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "lattice.h"

namespace tavrel::builder {
namespace {

// The interpolated scale y of a response z: z itself, or log(z - offset).
struct Scale {
  bool log = false;
  Real offset = 0;
  // With log set, z must lie above offset; y and z are inverses of each other.
  Real y(Real z) const { return log ? std::log(z - offset) : z; }
  Real z(Real y) const { return log ? std::exp(y) + offset : y; }
  Real dy_dz(Real z) const { return log ? 1 / (z - offset) : 1; }
};

}  // namespace

WeightResult solve_weights(const ModelData& model, const DesignSetData& set, const ResponseRule& rule,
                           const std::vector<Condition>& conditions, const std::map<int, double>& stated_pcoef,
                           Vec& initial_weights, bool rebalance, int lattice_points, Prng& rng, bool verbose,
                           const std::vector<long>* start_grid) {
  const int n = set.npts, nin = set.nin;
  ModelData work = model;
  work.pcoef.assign(n, 0.0);
  const ModelTables t = tables_of(work, set);
  const Mat R = correlation_matrix(t);
  const Solver solver(R);
  const Scale sc{model.uselog != 0, model.offset};
  // With 4 decimals h is 0.0001, so grid value 123456 stands for the response 12.3456.
  const Real h = std::pow(10.0L, -rule.decimals);
  bool linear = false;
  for (int k = 1; k <= nin; ++k) linear = linear || model.beta[k] != 0.0;

  // Trend at the design points.
  Vec fb(n);
  for (int i = 0; i < n; ++i) {
    Real v = model.beta[0];
    if (linear)
      for (int k = 1; k <= nin; ++k) v += static_cast<Real>(model.beta[k]) * set.at(i + 1, k);
    fb(i) = v;
  }

  // All conditions, stated weights included, as A y = b.
  std::vector<Condition> all = conditions;
  // A stated weight becomes a condition with a unit vector. Its tol stays 0, which has no effect
  // here: this function reads no tol and asks the slack to meet each condition exactly.
  for (auto [j, v] : stated_pcoef) {
    Condition c;
    c.id = "pcoef(" + std::to_string(j) + ")";
    c.c = Vec::Zero(n);
    c.c(j - 1) = 1;
    c.target = v;
    all.push_back(c);
  }
  const int mc = static_cast<int>(all.size());
  Mat C(n, mc);
  for (int c = 0; c < mc; ++c) C.col(c) = all[c].c;
  const Mat W = solver.solve(C);  // R^-1 C
  const Mat A = W.transpose();
  Vec b(mc);
  // From c . R^-1 (y - fb) = target and the symmetry of R follows W.y = target + W.fb, so the
  // trend moves to the right-hand side.
  for (int c = 0; c < mc; ++c) b(c) = all[c].target + W.col(c).dot(fb);

  const long gmin = std::lround(rule.min / h), gmax = std::lround(rule.max / h);
  const long span = gmax - gmin;
  // For a range of 0 to 10, 4 decimals and a margin of 0.02, the span is 100000 and free responses
  // stay within 2000 and 98000. The margin must stay below one half, or the two limits cross and
  // the clamps below lose their meaning.
  const long lo_free = gmin + static_cast<long>(span * rule.margin), hi_free = gmax - static_cast<long>(span * rule.margin);
  std::vector<bool> is_free(n, true);
  std::vector<long> grid(n);
  {
    // Free points close to a point of stated weight (correlation above 0.5)
    // take the weights that keep their own responses inside the range, so
    // that large stated weights do not throw their neighbours out of it.
    Vec& w = initial_weights;
    std::vector<int> near;
    for (int i = 0; i < n && rebalance; ++i) {
      if (stated_pcoef.count(i + 1)) continue;
      bool close = false;
      for (auto [j, v] : stated_pcoef) close = close || R(i, j - 1) > 0.5L;
      if (close) near.push_back(i);
    }
    if (!near.empty()) {
      // Least squares: the near points keep their responses (clamped into
      // the range); points of stated response next to them get it, with a
      // far larger weight.
      const Vec y0 = fb + R * w;
      const int nn = static_cast<int>(near.size());
      std::vector<std::pair<int, Real>> rows;  // point, target change of y
      // The wanted change is zero for a response inside the free range and otherwise leads to its
      // nearest limit. One row for each near point also means at least as many rows as unknowns.
      for (int i : near) rows.emplace_back(i, sc.y(std::clamp<Real>(sc.z(y0(i)), lo_free * h, hi_free * h)) - y0(i));
      std::vector<Real> weight(rows.size(), 1);
      for (auto [p, g] : rule.stated) {
        bool close = false;
        for (int i : near) close = close || R(p - 1, i) > 0.5L;
        if (!close) continue;
        rows.emplace_back(p - 1, sc.y(g * h) - y0(p - 1));
        // Rows are scaled before squaring, so a miss at a stated response costs a million times as
        // much as an equal miss at a near point.
        weight.push_back(1e3);
      }
      Mat M(rows.size(), nn);
      Vec rhs(rows.size());
      for (std::size_t a = 0; a < rows.size(); ++a) {
        for (int c = 0; c < nn; ++c) M(a, c) = weight[a] * R(rows[a].first, near[c]);
        rhs(a) = weight[a] * rows[a].second;
      }
      const Vec dw = M.colPivHouseholderQr().solve(rhs);
      for (int a = 0; a < nn; ++a) w(near[a]) += dw(a);
      if (verbose) std::fprintf(stderr, "  %d free points near stated weights rebalanced\n", nn);
    }
    const Vec y_init = fb + R * w;
    int clamped = 0;
    for (int i = 0; i < n; ++i) {
      const long g = std::lround(sc.z(y_init(i)) / h);
      grid[i] = std::clamp<long>(g, lo_free, hi_free);
      clamped += grid[i] != g;
    }
    if (verbose) std::fprintf(stderr, "  initial weights: %d responses clamped into the range\n", clamped);
    // Replaces the rounded grid entirely, so it needs n entries; a rebalance has still changed the
    // caller's weights.
    if (start_grid) grid = *start_grid;
  }
  // Runs last so that stated responses win over both the initial weights and a start grid.
  for (auto [p, v] : rule.stated) {
    is_free[p - 1] = false;
    grid[p - 1] = v;
  }
  std::vector<int> free;
  for (int i = 0; i < n; ++i)
    if (is_free[i]) free.push_back(i);
  auto y_of = [&](const std::vector<long>& g) {
    Vec y(n);
    for (int i = 0; i < n; ++i) y(i) = sc.y(g[i] * h);
    return y;
  };

  if (verbose) {
    Eigen::SelfAdjointEigenSolver<Mat> es(R);
    const Vec pn = solver.solve(Vec(y_of(grid) - fb));
    std::fprintf(stderr, "  R: eigenvalues %.3Le .. %.3Le; random responses give |pcoef| up to %.3Le\n",
                 es.eigenvalues()(0), es.eigenvalues()(n - 1), pn.cwiseAbs().maxCoeff());
    const Vec r0 = b - A * y_of(grid);
    for (int c = 0; c < mc; ++c)
      std::fprintf(stderr, "    %-24s needs %+.4Le, row norm %.3Le\n", all[c].id.c_str(), r0(c), A.row(c).norm());
  }

  // Continuous correction: the least (weighted) change of the free responses
  // that meets every condition. Responses it pushes out of the range weigh
  // more in the next round, so that the change moves to others; those still
  // out after that are held at the edge of the range.
  {
    const Vec y_start = y_of(grid);
    Vec cost = Vec::Ones(n);
    Vec y = y_start;
    std::vector<bool> movable = is_free;
    for (int round = 0; round < 60; ++round) {
      // Each round starts afresh from y_start; only the costs and the set of movable points carry
      // over.
      y = y_start;
      for (int i = 0; i < n; ++i)
        if (!movable[i]) y(i) = sc.y(std::clamp<Real>(sc.z(y_start(i)), lo_free * h, hi_free * h));
      std::vector<int> mv;
      for (int i = 0; i < n; ++i)
        if (movable[i]) mv.push_back(i);
      Mat Af(mc, mv.size());
      // Dividing by the root of the cost turns the weighted problem into a plain least-norm one;
      // the same division below turns d back into changes of y. The movable points must leave the
      // conditions independent, or the product matrix is singular.
      for (std::size_t c = 0; c < mv.size(); ++c) Af.col(c) = A.col(mv[c]) / std::sqrt(cost(mv[c]));
      const Vec r = b - A * y;
      const Vec d = Af.transpose() * (Af * Af.transpose()).ldlt().solve(r);
      int out = 0;
      for (std::size_t c = 0; c < mv.size(); ++c) {
        const int i = mv[c];
        y(i) += d(c) / std::sqrt(cost(i));
        const Real zi = sc.z(y(i));
        if (zi < lo_free * h || zi > hi_free * h) {
          ++out;
          cost(i) *= 4;
          // The cost grows fourfold, and 4^10 = 1048576 is the first power above the limit, so a
          // point is frozen the tenth time it falls outside.
          if (cost(i) > 1e6L) movable[i] = false;
        }
      }
      if (verbose && (out == 0 || round % 10 == 0))
        std::fprintf(stderr, "  continuous correction %d: %d responses out of the range\n", round, out);
      if (out == 0) break;
    }
    for (int i = 0; i < n; ++i)
      if (sc.z(y(i)) < lo_free * h || sc.z(y(i)) > hi_free * h) y(i) = sc.y(std::clamp<Real>(sc.z(y(i)), lo_free * h, hi_free * h));
    Real dmax = 0;
    for (int i : free) {
      const Real zi = sc.z(y(i));
      dmax = std::max(dmax, std::fabs(zi - grid[i] * h));
      // Rounding shifts a response by up to half a grid step, which breaks the conditions again;
      // the lattice moves below work on that error.
      grid[i] = std::clamp<long>(std::lround(zi / h), lo_free, hi_free);
    }
    if (verbose) std::fprintf(stderr, "  continuous correction: largest response change %.3Le\n", dmax);
  }

  // Slack per point, on the y scale.
  Vec slack(n);
  // The allowed slack is given for z. With log set and z - offset = 2, a slack of 1e-11 becomes
  // 5e-12 on y.
  for (int i = 0; i < n; ++i) slack(i) = rule.slack * sc.dy_dz(grid[i] * h);
  const Mat AD = A * slack.asDiagonal();
  // G serves both the slack solution and the metric of the lattice search, so both measure an
  // error by the slack it would cost. It is not recomputed when the grid moves.
  const Mat G = AD * AD.transpose();

  if (verbose) {
    Eigen::JacobiSVD<Mat> svd(A);
    const auto sv = svd.singularValues();
    std::fprintf(stderr, "  singular values of the conditions: %.3Le .. %.3Le\n", sv(sv.size() - 1), sv(0));
    const Vec r = b - A * y_of(grid);
    for (int c = 0; c < mc; ++c) std::fprintf(stderr, "    %-24s off by %+.3Le after rounding\n", all[c].id.c_str(), r(c));
  }
  // Integer moves of some free responses.
  // Responses near the edge of the range are left out: moves could push
  // them beyond it.
  std::vector<int> pool;
  for (int i : free)
    if (grid[i] - lo_free > rule.lattice_edge && hi_free - grid[i] > rule.lattice_edge) pool.push_back(i);
  rng.shuffle(pool);
  // The slack that a grid needs: the least weighted change of the responses
  // that meets every condition exactly, as a share of the allowed slack.
  auto slack_needed = [&](const std::vector<long>& g, Vec& e) {
    const Vec r = b - A * y_of(g);
    // A e = r holds because A times the squared slacks times A^T is G. This choice minimises the
    // sum of squared shares, not the largest share, which is only measured below.
    e = slack.asDiagonal() * (AD.transpose() * G.ldlt().solve(r));
    Real emax = 0;
    for (int i = 0; i < n; ++i) emax = std::max(emax, std::fabs(e(i)) / slack(i));
    return emax;
  };
  Vec e;
  Real emax = slack_needed(grid, e);
  const int q = std::min<int>(lattice_points, static_cast<int>(pool.size()));
  int level = 0;
  // Stops early once a fifth of the slack is spare; the final test accepts up to the full slack.
  for (int attempt = 0; attempt < 24 && emax > 0.8L; ++attempt) {
    const Vec r = b - A * y_of(grid);
    // Slides a window of q points over the shuffled pool. With 100 points and q = 40 there are 61
    // positions, and the attempts start at 0, 17, 34, 51, then 7.
    const int offset = (attempt * 17) % std::max(1, static_cast<int>(pool.size()) - q + 1);
    const std::vector<int> idx(pool.begin() + offset, pool.begin() + offset + q);
    Mat steps(mc, q);
    for (int c = 0; c < q; ++c) {
      const int i = idx[c];
      // With log set, a step in y depends on the current response, so several steps are only
      // roughly a multiple of one. slack_needed therefore judges the moved grid anew from its true
      // y values.
      steps.col(c) = A.col(i) * (sc.y((grid[i] + 1) * h) - sc.y(grid[i] * h));
    }
    // The scale grows as the residual shrinks: coarse moves first, then fine.
    const Real scale = 4 * std::sqrt(static_cast<Real>(q)) * std::pow(2.0L, std::min(level, 6));
    const auto delta = closest_combination(steps, r, G, scale);
    if (delta.empty()) {
      if (verbose) std::fprintf(stderr, "  lattice attempt %d: no combination found\n", attempt);
      continue;
    }
    std::vector<long> g2 = grid;
    long dmax = 0;
    for (int c = 0; c < q; ++c) {
      g2[idx[c]] = std::clamp<long>(g2[idx[c]] + delta[c], lo_free, hi_free);
      dmax = std::max(dmax, std::labs(delta[c]));
    }
    Vec e2;
    const Real emax2 = slack_needed(g2, e2);
    if (verbose) std::fprintf(stderr, "  lattice attempt %d: slack needed %.3Le -> %.3Le, largest move %ld\n", attempt, emax, emax2, dmax);
    // A worse grid is dropped and leaves the level as it was, so the next window is tried at the
    // same scale.
    if (emax2 < emax) grid = g2, emax = emax2, e = e2, ++level;
  }
  if (verbose) std::fprintf(stderr, "  slack used: %.3Lf of the allowed\n", emax);
  if (emax > 1) throw std::runtime_error("the conditions cannot be met within the slack of the responses");
  const Vec y1 = y_of(grid);
  const Vec y = y1 + e;
  const Vec p = solver.solve(Vec(y - fb));

  WeightResult out;
  out.grid = grid;
  out.pcoef.resize(n);
  out.responses.resize(n);
  for (int i = 0; i < n; ++i) {
    out.pcoef[i] = static_cast<double>(p(i));
    out.responses[i] = sc.z(y(i));
  }
  // Writes the stated values back exactly, since the solved ones match them only up to rounding.
  for (auto [j, v] : stated_pcoef) out.pcoef[j - 1] = v;
  const Mat rinv = solver.solve(Mat(Mat::Identity(n, n)));
  for (int i = 0; i < n; ++i) out.rinv_diag.push_back(rinv(i, i));
  return out;
}

std::vector<long> grid_draw(const Mat& rinv, Real beta1, Real h, const Vec& y_star, const std::map<int, long>& stated_grid,
                            const std::vector<int>& by_weight, int moved, const Vec& target, const Vec& allowed,
                            const std::vector<Condition>& rows, Real scale, Prng& rng) {
  const int n = static_cast<int>(y_star.size()), nr = static_cast<int>(rows.size());
  std::vector<long> grid(n);
  for (int i = 0; i < n; ++i) grid[i] = std::lround(y_star(i) / h);
  for (auto [pt, g] : stated_grid) grid[pt - 1] = g;
  // With moved = 41, the first 20 points come from the head of by_weight and 21 from the shuffled
  // rest. Indices count from 0, and by_weight must list only points that may move, as stated ones
  // are not filtered out here.
  std::vector<int> idx(by_weight.begin(), by_weight.begin() + std::min<int>(moved / 2, by_weight.size()));
  std::vector<int> rest(by_weight.begin() + idx.size(), by_weight.end());
  rng.shuffle(rest);
  for (int c = 0; c < static_cast<int>(rest.size()) && static_cast<int>(idx.size()) < moved; ++c) idx.push_back(rest[c]);
  Vec y(n);
  for (int i = 0; i < n; ++i) y(i) = grid[i] * h;
  const Vec p = rinv * (y - Vec::Constant(n, beta1));
  Vec residual(n + nr), tol(n + nr);
  Mat steps(n + nr, idx.size());
  residual.head(n) = target - p;
  tol.head(n) = allowed;
  // Unlike solve_weights, this reads each row's tol, so the caller must set it.
  for (int k = 0; k < nr; ++k) residual(n + k) = rows[k].target - rows[k].c.dot(p), tol(n + k) = rows[k].tol;
  for (std::size_t c = 0; c < idx.size(); ++c) {
    // One grid step of a point shifts all weights by h times its column of R^-1; without a log
    // scale this is exact for moves of any size.
    const Vec col = rinv.col(idx[c]) * h;
    steps.col(c).head(n) = col;
    for (int k = 0; k < nr; ++k) steps(n + k, c) = rows[k].c.dot(col);
  }
  const auto delta = closest_combination(steps, residual, Mat(tol.cwiseAbs2().asDiagonal()), scale);
  if (delta.empty()) return {};
  // Moves are neither clamped to a range nor checked against the tolerances, so the caller has to
  // judge the draw.
  for (std::size_t c = 0; c < idx.size(); ++c) grid[idx[c]] += delta[c];
  return grid;
}

}  // namespace tavrel::builder
