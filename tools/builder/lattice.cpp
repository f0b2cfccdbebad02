#include "lattice.h"

#include <fplll.h>

#include <cmath>
#include <cstdio>

namespace tavrel::builder {
namespace {

void set_mpz(fplll::Z_NR<mpz_t>& z, long double v) {
  // Values may exceed 64 bits: go through a decimal string.
  char buf[80];
  std::snprintf(buf, sizeof buf, "%.0Lf", std::nearbyint(v));
  mpz_set_str(z.get_data(), buf, 10);
}

long double get_ld(const fplll::Z_NR<mpz_t>& z) { return mpz_get_d(z.get_data()); }

}  // namespace

std::vector<long> closest_combination(const Mat& steps, const Vec& residual, const Mat& metric, long double scale) {
  const int m = static_cast<int>(steps.rows()), q = static_cast<int>(steps.cols());
  Eigen::LLT<Mat> llt(metric);
  const Mat linv_steps = llt.matrixL().solve(steps);
  const Vec linv_res = llt.matrixL().solve(residual);
  const long weight = 1;
  const long double embed = std::nearbyint(scale);
  fplll::ZZ_mat<mpz_t> b(q + 1, q + m + 1);
  for (int i = 0; i < q; ++i) {
    for (int c = 0; c < q + m + 1; ++c) b[i][c] = 0L;
    b[i][i] = weight;
    for (int c = 0; c < m; ++c) set_mpz(b[i][q + c], scale * linv_steps(c, i));
  }
  for (int c = 0; c < q; ++c) b[q][c] = 0L;
  for (int c = 0; c < m; ++c) set_mpz(b[q][q + c], scale * linv_res(c));
  set_mpz(b[q][q + m], embed);
  fplll::lll_reduction(b);
  fplll::bkz_reduction(b, 10);
  // A reduced row with the embedding coordinate +-embed gives -(target) +
  // combination: delta is its first q entries, signed.
  std::vector<long> best;
  long double best_err = INFINITY;
  for (int r = 0; r <= q; ++r) {
    const long double last = get_ld(b[r][q + m]);
    if (std::fabs(std::fabs(last) - embed) > 0.5) continue;
    const long double sign = last > 0 ? -1 : 1;
    std::vector<long> delta(q);
    Vec comb = Vec::Zero(m);
    for (int i = 0; i < q; ++i) {
      delta[i] = std::lround(sign * get_ld(b[r][i]) / weight);
      comb += linv_steps.col(i) * static_cast<Real>(delta[i]);
    }
    const long double err = (comb - linv_res).norm();
    if (err < best_err) best_err = err, best = delta;
  }
  return best;
}

}  // namespace tavrel::builder
