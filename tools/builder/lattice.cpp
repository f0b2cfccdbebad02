#include "lattice.h"

#include <fplll.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace tavrel::builder {
namespace {

void set_mpz(fplll::Z_NR<mpz_t>& z, long double v) {
  // Values may exceed 64 bits: go through a decimal string.
  char buf[80];
  std::snprintf(buf, sizeof buf, "%.0Lf", std::nearbyint(v));
  mpz_set_str(z.get_data(), buf, 10);
}

long double get_ld(const fplll::Z_NR<mpz_t>& z) { return mpz_get_d(z.get_data()); }

// LLL, then BKZ unless the block is below 2. A bound on the tours keeps the
// work independent of the clock, so a rebuild gives the same basis.
void reduce(fplll::ZZ_mat<mpz_t>& b, const LatticeSearch& search) {
  fplll::lll_reduction(b);
  if (search.block < 2) return;
  if (search.tours <= 0) {
    fplll::bkz_reduction(b, search.block);
    return;
  }
  std::vector<fplll::Strategy> strategies;  // none: plain enumeration in each block
  const fplll::BKZParam param(search.block, strategies, fplll::LLL_DEF_DELTA, fplll::BKZ_MAX_LOOPS, search.tours);
  fplll::ZZ_mat<mpz_t> none;
  fplll::bkz_reduction(&b, &none, param);
}

}  // namespace

LatticeSearch lattice_search(const nlohmann::json& options) {
  LatticeSearch search;
  if (!options.contains("lattice")) return search;
  const auto& l = options.at("lattice");
  if (l.contains("block")) search.block = l.at("block").get<int>();
  if (l.contains("tours")) search.tours = l.at("tours").get<int>();
  if (l.contains("method")) {
    const std::string m = l.at("method").get<std::string>();
    if (m == "embedding") search.method = LatticeSearch::Method::embedding;
    else if (m == "nearest_plane") search.method = LatticeSearch::Method::nearest_plane;
    else if (m == "enumeration") search.method = LatticeSearch::Method::enumeration;
    else throw std::runtime_error("lattice: unknown method \"" + m + "\"");
  }
  return search;
}

namespace {

// Rounding against the Gram-Schmidt vectors of the reduced basis `b` (q rows,
// the moves in the first q coordinates, the conditions in the next m), one
// plane at a time from the last.
std::vector<long> nearest_plane(const fplll::ZZ_mat<mpz_t>& b, int q, int m, long double scale, const Vec& linv_res) {
  const int cols = q + m;
  Mat basis(q, cols);
  for (int i = 0; i < q; ++i)
    for (int c = 0; c < cols; ++c) basis(i, c) = get_ld(b[i][c]);
  Mat gs = basis;  // Gram-Schmidt rows
  for (int i = 0; i < q; ++i)
    for (int k = 0; k < i; ++k) {
      const Real nk = gs.row(k).squaredNorm();
      if (nk > 0) gs.row(i) -= (gs.row(i).dot(gs.row(k)) / nk) * gs.row(k);
    }
  Vec v = Vec::Zero(cols);
  for (int c = 0; c < m; ++c) v(q + c) = scale * linv_res(c);
  std::vector<long> delta(q, 0);
  for (int k = q - 1; k >= 0; --k) {
    const Real nk = gs.row(k).squaredNorm();
    if (nk == 0) continue;
    const long c = std::lround(static_cast<double>(v.dot(gs.row(k).transpose()) / nk));
    if (c == 0) continue;
    v -= static_cast<Real>(c) * basis.row(k).transpose();
    for (int i = 0; i < q; ++i) delta[i] += c * mpz_get_si(b[k][i].get_data());
  }
  return delta;
}

// The lattice has one row per column of `steps`: a unit in its own place (the
// cost of the move) and the scaled, whitened step in the conditions' places,
// so the first q coordinates of a lattice vector are its moves. `rows` and
// `cols` may leave room for an embedding row and coordinate.
struct MoveLattice {
  Mat linv_steps;
  Vec linv_res;
  fplll::ZZ_mat<mpz_t> b;
};
MoveLattice move_lattice(const Mat& steps, const Vec& residual, const Mat& metric, long double scale, int rows,
                         int cols) {
  const int m = static_cast<int>(steps.rows()), q = static_cast<int>(steps.cols());
  Eigen::LLT<Mat> llt(metric);
  MoveLattice l{llt.matrixL().solve(steps), llt.matrixL().solve(residual), fplll::ZZ_mat<mpz_t>(rows, cols)};
  for (int i = 0; i < q; ++i) {
    for (int c = 0; c < cols; ++c) l.b[i][c] = 0L;
    l.b[i][i] = 1L;
    for (int c = 0; c < m; ++c) set_mpz(l.b[i][q + c], scale * l.linv_steps(c, i));
  }
  return l;
}

// By embedding, one more row holds the target with an embedding coordinate,
// and a short reduced row with that coordinate at +-embed is target minus a
// combination. By nearest planes or enumeration the reduced basis is
// searched for a vector close to the target itself.
std::vector<long> search_combination(const Mat& steps, const Vec& residual, const Mat& metric, long double scale,
                                     const LatticeSearch& search) {
  using Method = LatticeSearch::Method;
  const int m = static_cast<int>(steps.rows()), q = static_cast<int>(steps.cols());
  const long weight = 1;  // the unit of move_lattice's rows
  const long double embed = std::nearbyint(scale);
  const bool embedding = search.method == Method::embedding;
  const int rows = embedding ? q + 1 : q;
  const int cols = embedding ? q + m + 1 : q + m;
  MoveLattice l = move_lattice(steps, residual, metric, scale, rows, cols);
  const Mat& linv_steps = l.linv_steps;
  const Vec& linv_res = l.linv_res;
  fplll::ZZ_mat<mpz_t>& b = l.b;
  std::vector<std::vector<long>> candidates;
  if (search.method == Method::enumeration) {
    std::vector<fplll::Z_NR<mpz_t>> target(cols), coord;
    for (int c = 0; c < q; ++c) target[c] = 0L;
    for (int c = 0; c < m; ++c) set_mpz(target[q + c], scale * linv_res(c));
    reduce(b, search);
    if (fplll::closest_vector(b, target, coord, fplll::CVPM_FAST) != fplll::RED_SUCCESS) return {};
    std::vector<long> delta(q, 0);
    for (int i = 0; i < q; ++i) {
      long double v = 0;
      for (int r = 0; r < rows; ++r) v += get_ld(coord[r]) * get_ld(b[r][i]);
      delta[i] = std::lround(v / weight);
    }
    candidates.push_back(delta);
  } else if (search.method == Method::nearest_plane) {
    reduce(b, search);
    candidates.push_back(nearest_plane(b, q, m, scale, linv_res));
  } else {
    for (int c = 0; c < q; ++c) b[q][c] = 0L;
    for (int c = 0; c < m; ++c) set_mpz(b[q][q + c], scale * linv_res(c));
    set_mpz(b[q][q + m], embed);
    reduce(b, search);
    for (int r = 0; r <= q; ++r) {
      const long double last = get_ld(b[r][q + m]);
      if (std::fabs(std::fabs(last) - embed) > 0.5) continue;
      const long double sign = last > 0 ? -1 : 1;
      std::vector<long> delta(q);
      for (int i = 0; i < q; ++i) delta[i] = std::lround(sign * get_ld(b[r][i]) / weight);
      candidates.push_back(delta);
    }
  }
  std::vector<long> best;
  long double best_err = INFINITY;
  for (const auto& delta : candidates) {
    Vec comb = Vec::Zero(m);
    for (int i = 0; i < q; ++i) comb += linv_steps.col(i) * static_cast<Real>(delta[i]);
    const long double err = (comb - linv_res).norm();
    if (err < best_err) best_err = err, best = delta;
  }
  return best;
}

}  // namespace

// fplll gives up on some bases with an exception ("infinite loop in babai");
// for the caller that is a search that found nothing, and it may draw again.
std::vector<long> closest_combination(const Mat& steps, const Vec& residual, const Mat& metric, long double scale,
                                      const LatticeSearch& search) {
  try {
    return search_combination(steps, residual, metric, scale, search);
  } catch (const std::runtime_error&) {
    return {};
  }
}

MoveBasis reduced_move_basis(const Mat& steps, const Vec& residual, const Mat& metric, long double scale,
                             const LatticeSearch& search) {
  const int m = static_cast<int>(steps.rows()), q = static_cast<int>(steps.cols());
  MoveLattice l = move_lattice(steps, residual, metric, scale, q, q + m);
  fplll::ZZ_mat<mpz_t>& b = l.b;
  MoveBasis out;
  try {
    reduce(b, search);
    out.nearest = nearest_plane(b, q, m, scale, l.linv_res);
  } catch (const std::runtime_error&) {
    return {};
  }
  out.rows.assign(q, std::vector<long>(q));
  for (int r = 0; r < q; ++r)
    for (int i = 0; i < q; ++i) out.rows[r][i] = mpz_get_si(b[r][i].get_data());
  return out;
}

}  // namespace tavrel::builder
