// Integer moves of the responses for the D56 models g59, g61, g62 and g64:
// the closest-vector search of lattice.h (Kannan embedding, LLL, BKZ), with
// a BKZ block size of the caller's choice, followed by a search along the
// reduced basis. The reduced rows whose embedding coordinate is 0 are short
// lattice vectors: integer moves that change the conditions by little. The
// best embedded candidate is improved by adding or subtracting one or two of
// them while that brings the weighted residual down; with many conditions the
// reduction alone leaves a residual of a few slack units that such moves
// remove, where single grid steps (each worth millions of slack units) cannot.
#pragma once

#include <fplll.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "kriging.h"

namespace tavrel::builder {

inline std::vector<long> closest_combination_searched(const Mat& steps, const Vec& residual, const Mat& metric,
                                                      long double scale, int block, bool verbose) {
  const int m = static_cast<int>(steps.rows()), q = static_cast<int>(steps.cols());
  Eigen::LLT<Mat> llt(metric);
  const Mat ls = llt.matrixL().solve(steps);
  const Vec lr = llt.matrixL().solve(residual);
  auto set_mpz = [](fplll::Z_NR<mpz_t>& z, long double v) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "%.0Lf", std::nearbyint(v));
    mpz_set_str(z.get_data(), buf, 10);
  };
  auto get = [](const fplll::Z_NR<mpz_t>& z) { return static_cast<long double>(mpz_get_d(z.get_data())); };
  const long double embed = std::nearbyint(scale);
  fplll::ZZ_mat<mpz_t> b(q + 1, q + m + 1);
  for (int i = 0; i < q; ++i) {
    for (int c = 0; c < q + m + 1; ++c) b[i][c] = 0L;
    b[i][i] = 1L;
    for (int c = 0; c < m; ++c) set_mpz(b[i][q + c], scale * ls(c, i));
  }
  for (int c = 0; c < q; ++c) b[q][c] = 0L;
  for (int c = 0; c < m; ++c) set_mpz(b[q][q + c], scale * lr(c));
  set_mpz(b[q][q + m], embed);
  fplll::lll_reduction(b);
  fplll::bkz_reduction(b, block);

  std::vector<long> best;
  Vec err;
  std::vector<std::vector<long>> moves;
  std::vector<Vec> effects;
  for (int r = 0; r <= q; ++r) {
    const long double last = get(b[r][q + m]);
    std::vector<long> u(q);
    Vec w = Vec::Zero(m);
    for (int i = 0; i < q; ++i) {
      u[i] = std::lround(get(b[r][i]));
      if (u[i]) w += ls.col(i) * static_cast<Real>(u[i]);
    }
    if (last == 0) {
      moves.push_back(u);
      effects.push_back(w);
    } else if (std::fabs(std::fabs(last) - embed) <= 0.5) {
      if (last > 0)
        for (long& v : u) v = -v;
      const Vec e = (last > 0 ? -w : w) - lr;
      if (best.empty() || e.norm() < err.norm()) best = u, err = e;
    }
  }
  if (best.empty()) return best;
  const int nm = static_cast<int>(moves.size());
  Mat W(m, nm);
  for (int r = 0; r < nm; ++r) W.col(r) = effects[r];
  const Mat gram = W.transpose() * W;
  const Real before = err.norm();
  int taken = 0;
  for (;;) {
    const Vec we = W.transpose() * err;
    Real gain = -1e-30L;
    int ba = -1, bc = -1, sa_best = 0, sc_best = 0;
    for (int a = 0; a < nm; ++a)
      for (int sa : {-1, 1}) {
        const Real d1 = 2 * sa * we(a) + gram(a, a);
        if (d1 < gain) gain = d1, ba = a, bc = -1, sa_best = sa, sc_best = 0;
        for (int c = a + 1; c < nm; ++c)
          for (int sc : {-1, 1}) {
            const Real d2 = d1 + 2 * sc * we(c) + gram(c, c) + 2 * sa * sc * gram(a, c);
            if (d2 < gain) gain = d2, ba = a, bc = c, sa_best = sa, sc_best = sc;
          }
      }
    if (ba < 0 || taken > 10000) break;
    err += W.col(ba) * static_cast<Real>(sa_best);
    for (int i = 0; i < q; ++i) best[i] += sa_best * moves[ba][i];
    if (bc >= 0) {
      err += W.col(bc) * static_cast<Real>(sc_best);
      for (int i = 0; i < q; ++i) best[i] += sc_best * moves[bc][i];
    }
    ++taken;
  }
  if (verbose) std::fprintf(stderr, "    search along %d short moves: %d taken, %.3Le -> %.3Le\n", nm, taken, before, err.norm());
  return best;
}

}  // namespace tavrel::builder
