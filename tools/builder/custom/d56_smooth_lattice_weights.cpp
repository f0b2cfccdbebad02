// Stage d56_smooth_lattice_weights: the weights of a D56 model with a
// constant trend whose values at the design points are decimals and whose
// weights are stated in part, with a profile (how many are large, the
// smallest magnitude, the signed sums) that random responses do not give
// (g65 to g68). The start is a set of weights with that profile: near the
// responses of a smooth random function of the inputs, magnitudes drawn in
// bands, the stated signs and weights, moved as little as possible so that
// the stated responses and predictions hold and every response lies in its
// range. Their responses, put onto the decimal grid, are then moved by whole
// grid steps (a closest-vector search that also keeps the weights' moves
// short) until every linear condition is within the slack of the responses,
// and the weights are solved from them.
//
// Options: "bands" [[count, lo, hi], ...] of the magnitudes of the free
// weights (log-uniform within a band, every free weight in one band);
// "amplitude", "response_split" [bound, count] (the smooth start); "sigma_y",
// "sigma_p", "start_rounds", "min_start", "free_max" (the start fit);
// "pcoef_targets" {"i": [value, tol]}; "slack_share" (default 0.3);
// "margin" (share of the response range kept free at both ends, default
// 0.01); "attempts" (default 12); "lattice_points" (default 160);
// "lattice_scale", "block"; "accept_excess_slack"; "repairs" (default 3),
// "min_final".
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <stdexcept>

#include <fplll.h>

#include "d56_model.h"
#include "decimals.h"
#include "fact_check.h"

namespace tavrel::builder {
namespace {

using d56::Cond;
using facts::number;

// The option `key` as a decimal, or `fallback`.
Real opt_real(const Json& opt, const char* key, Real fallback) {
  return opt.contains(key) ? static_cast<Real>(dec(opt.at(key))) : fallback;
}

// Integers delta (one per column of `steps`) that bring the conditions
// within the slack: || L^-1 (steps delta - residual) || small, L L^T =
// `metric`, with few steps: each step also has the column of `moves` (a
// sixteenth per step), part of the length that the reduction makes short.
std::vector<long> closest_steps(const Mat& steps, const Mat& moves, const Vec& residual, const Mat& metric, Real scale, int block,
                                bool verbose) {
  const int m = static_cast<int>(steps.rows()), q = static_cast<int>(steps.cols()), nw = static_cast<int>(moves.rows());
  Eigen::LLT<Mat> llt(metric);
  const Mat ls = llt.matrixL().solve(steps);
  const Vec lr = llt.matrixL().solve(residual);
  const Real unit = 16;  // resolution of the weight-move coordinates
  auto set = [](fplll::Z_NR<mpz_t>& z, Real v) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "%.0Lf", std::nearbyint(v));
    mpz_set_str(z.get_data(), buf, 10);
  };
  // Columns: the steps themselves (weight 1, to read delta back), the
  // weight moves, the conditions, the embedding.
  const int cols = q + nw + m + 1;
  fplll::ZZ_mat<mpz_t> b(q + 1, cols);
  for (int i = 0; i < q; ++i) {
    for (int c = 0; c < q; ++c) b[i][c] = 0L;
    b[i][i] = 1L;
    for (int c = 0; c < nw; ++c) set(b[i][q + c], unit * moves(c, i));
    for (int c = 0; c < m; ++c) set(b[i][q + nw + c], unit * scale * ls(c, i));
    b[i][q + nw + m] = 0L;
  }
  for (int c = 0; c < q + nw; ++c) b[q][c] = 0L;
  for (int c = 0; c < m; ++c) set(b[q][q + nw + c], unit * scale * lr(c));
  const Real embed = std::nearbyint(unit * 4);
  set(b[q][q + nw + m], embed);
  int status = fplll::lll_reduction(b);
  if (status == fplll::RED_SUCCESS && block > 2) status = fplll::bkz_reduction(b, block, fplll::BKZ_DEFAULT | fplll::BKZ_AUTO_ABORT);
  if (status != fplll::RED_SUCCESS && verbose) std::fprintf(stderr, "  reduction: %s\n", fplll::get_red_status_str(status));
  std::vector<long> best;
  Real best_err = INFINITY;
  int cand = 0;
  for (int r = 0; r <= q; ++r) {
    const Real last = mpz_get_d(b[r][q + nw + m].get_data());
    if (std::fabs(std::fabs(last) - embed) > 0.5) continue;
    ++cand;
    const Real sgn = last > 0 ? -1 : 1;
    std::vector<long> delta(q);
    Vec comb = Vec::Zero(m);
    for (int i = 0; i < q; ++i) {
      delta[i] = std::lround(sgn * mpz_get_d(b[r][i].get_data()));
      comb += ls.col(i) * static_cast<Real>(delta[i]);
    }
    const Real err = (comb - lr).norm();
    if (err < best_err) best_err = err, best = delta;
  }
  if (verbose) std::fprintf(stderr, "    closest: %d candidate rows, error %.3Lg of %.3Lg\n", cand, best_err, lr.norm());
  return best;
}

class SmoothLatticeWeights {
 public:
  SmoothLatticeWeights(ModelData& m, const DesignSetData& set, const Json& fl, const Json& opt, Prng& rng, bool verbose)
      : m_(m), set_(set), fl_(fl), opt_(opt), rng_(rng), verbose_(verbose), n_(set.npts), stated_(d56::stated_weights(fl)),
        R_(correlation_matrix(tables_of(m, set))), solver_(R_) {}

  void build();

 private:
  Real yscale(Real z) const { return m_.uselog ? std::log(z - m_.offset) : z; }
  Real zscale(Real y) const { return m_.uselog ? std::exp(y) + m_.offset : y; }
  Real dyscale(Real z) const { return m_.uselog ? 1 / (z - m_.offset) : 1; }
  Real normal();
  Vec y_of(const std::vector<long>& g) const;
  void read_responses();
  void smooth_start();
  void conditions();
  void correct(const std::vector<Cond>& cs);
  void band_targets(Vec& pt);
  void fit_start();
  void start_grid();
  void lattice_and_solve();
  void lattice_moves(const Mat& A, const Vec& b, const Mat& G, int nc);
  bool hold_astray(std::vector<Cond>& cs);

  ModelData& m_;
  const DesignSetData& set_;
  const Json& fl_;
  const Json& opt_;
  Prng& rng_;
  bool verbose_;
  int n_;
  std::map<int, double> stated_;
  Mat R_;
  Solver solver_;
  Real beta1_ = 0;
  std::map<int, Real> stated_response_;
  Real tol_points_ = 0, lo_ = NAN, hi_ = NAN, h_ = 0, share_ = 0, margin_ = 0;
  std::vector<int> free_w_;  // the unstated weights
  Vec ystart_, fb_;
  std::vector<Cond> conds_;
  Real pos_target_ = NAN;  // the stated sum of the positive weights
  std::vector<long> grid_;
  std::vector<int> free_;  // the responses that take integer moves
  Vec pstart_, sl_, p_;
};

Real SmoothLatticeWeights::normal() {
  const Real u1 = std::max<Real>(rng_.unit(), 1e-300L), u2 = rng_.unit();
  return std::sqrt(-2 * std::log(u1)) * std::cos(2 * 3.14159265358979323846L * u2);
}

Vec SmoothLatticeWeights::y_of(const std::vector<long>& g) const {
  Vec y(n_);
  for (int i = 0; i < n_; ++i) y(i) = yscale(g[i] * h_);
  return y;
}

// Responses: the grid of every point, the stated ones, the range.
void SmoothLatticeWeights::read_responses() {
  int decimals = 3;
  for (const auto& f : fl_) {
    const std::string kind = f.at("kind");
    if (kind == "predict_points") {
      decimals = f.at("decimals");
      tol_points_ = number(f.at("tol"));
    } else if (kind == "predict_points_range") {
      lo_ = number(f.at("min"));
      hi_ = number(f.at("max"));
      stated_response_[f.at("argmin")] = lo_;
      stated_response_[f.at("argmax")] = hi_;
    } else if (kind == "predict_point" && f.contains("tol")) {
      stated_response_[f.at("point")] = number(f.at("value"));
    }
  }
  if (!(lo_ < hi_) || !(tol_points_ > 0)) throw std::runtime_error("the facts give no range or tolerance of the responses");
  h_ = std::pow(10.0L, -decimals);
  share_ = opt_real(opt_, "slack_share", 0.3L);
  margin_ = opt_real(opt_, "margin", 0.01L) * (hi_ - lo_);
}

// Start responses: a smooth random function of the inputs (linear and
// quadratic in each, each input in proportion to its correlation weight),
// spread over the stated range, so that the weights solved from them stay
// moderate; "amplitude" (default 0.9) is the share of the range it covers.
void SmoothLatticeWeights::smooth_start() {
  const int nin = set_.nin;
  ystart_.resize(n_);
  std::vector<Real> a(nin), q(nin);
  for (int k = 0; k < nin; ++k) {
    const Real w = std::sqrt(static_cast<Real>(m_.theta[k]) * std::pow(1.5L, 1.9L));
    a[k] = w * normal(), q[k] = w * normal();
  }
  std::vector<Real> f(n_);
  for (int i = 0; i < n_; ++i) {
    Real v = 0;
    for (int k = 0; k < nin; ++k) {
      const Real u = (set_.at(i + 1, k + 1) - 1.45L) / 0.75L;
      v += a[k] * u + q[k] * u * u;
    }
    f[i] = v;
  }
  const auto [fmin, fmax] = std::minmax_element(f.begin(), f.end());
  const Real amp = opt_real(opt_, "amplitude", 0.9L);
  const Real mid = 0.5L * (lo_ + hi_), half = 0.5L * amp * (hi_ - lo_);
  for (int i = 0; i < n_; ++i) ystart_(i) = yscale(mid + half * (2 * (f[i] - *fmin) / (*fmax - *fmin) - 1));
  // "response_split": [bound, count]: that many responses below the bound.
  // The smooth function is mapped by rank, linearly within each side.
  if (!opt_.contains("response_split")) return;
  const Real bound = dec(opt_.at("response_split")[0]);
  const int below = opt_.at("response_split")[1];
  std::vector<int> order(n_);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int x, int y) { return f[x] < f[y]; });
  const Real a0 = lo_ + 0.5L * (1 - amp) * (hi_ - lo_), a1 = hi_ - 0.5L * (1 - amp) * (hi_ - lo_);
  for (int r = 0; r < n_; ++r) {
    const Real z = r < below ? a0 + (bound - 0.3L - a0) * r / std::max(1, below - 1)
                             : bound + 0.3L + (a1 - bound - 0.3L) * (r - below) / std::max(1, n_ - below - 1);
    ystart_(order[r]) = yscale(z);
  }
}

// The linear conditions on pcoef: stated weights, the zero sum, the
// predictions at given inputs (aimed at the exact double where a fact gives
// it), the chosen weights of "pcoef_targets".
void SmoothLatticeWeights::conditions() {
  const int nin = set_.nin;
  conds_ = d56::stated_weight_conditions(stated_, n_);
  conds_.push_back({"sum", Vec::Ones(n_), 0, 0});
  const ModelTables t0 = tables_of(m_, set_);
  for (const auto& f : fl_) {
    if (f.at("kind") != "predict_at" || !d56::to_a_tolerance(f)) continue;
    Cond c = d56::prediction_condition(f.at("id"), t0, d56::input_of(f, nin));
    Real value = number(f.at("value"));
    c.tol = 0.5L * d56::tolerance_of(f, value) * dyscale(value);
    for (const auto& g : fl_)
      if (g.value("check", "") == "d56_predict_exact" && g.value("x", Json()) == f.value("x", Json()) &&
          g.value("uniform", Json()) == f.value("uniform", Json())) {
        value = number(g.at("value"));
        c.tol = std::min<Real>(c.tol, 1e-13L * dyscale(value));
      }
    c.target = yscale(value) - beta1_;
    if (c.c.cwiseAbs().maxCoeff() < 1e-300L) continue;  // every term vanishes: met by beta(1)
    bool same = false;  // the same condition again (x = -0.0 and x = +0.0)
    for (const auto& o : conds_) same = same || (o.c == c.c && o.target == c.target);
    if (!same) conds_.push_back(c);
  }
  // A free weight held near a chosen value, for instance a small one whose
  // last bit is fine enough for the stated exact sum.
  for (Cond& c : d56::target_conditions(opt_, n_)) conds_.push_back(c);
  if (const Json* f = d56::find_fact(fl_, "pcoef-signed-sums")) pos_target_ = number(f->at("positive"));
  else if (const Json* g = d56::find_fact(fl_, "pcoef-abs-sum")) pos_target_ = number(g->at("value")) / 2;
}

// Least change of the free responses that meets the conditions `cs`.
void SmoothLatticeWeights::correct(const std::vector<Cond>& cs) {
  std::vector<int> fr;
  for (int i = 0; i < n_; ++i)
    if (!stated_response_.count(i + 1)) fr.push_back(i);
  const int k = static_cast<int>(cs.size());
  Mat Cm(n_, k);
  for (int c = 0; c < k; ++c) Cm.col(c) = cs[c].c;
  const Mat Ak = solver_.solve(Cm).transpose();
  Vec r(k);
  for (int c = 0; c < k; ++c) r(c) = cs[c].target - Ak.row(c).dot(ystart_ - fb_);
  Mat Af(k, fr.size());
  for (std::size_t j = 0; j < fr.size(); ++j) Af.col(j) = Ak.col(fr[j]);
  const Vec d = Af.transpose() * (Af * Af.transpose()).ldlt().solve(r);
  for (std::size_t j = 0; j < fr.size(); ++j) ystart_(fr[j]) += d(j);
}

// Targets of the free weights: magnitudes in the "bands" (log-uniform; every
// free weight in one band), signs from the smooth responses' own weights.
void SmoothLatticeWeights::band_targets(Vec& pt) {
  const int nf = static_cast<int>(free_w_.size());
  std::vector<int> order(nf);
  std::iota(order.begin(), order.end(), 0);
  rng_.shuffle(order);
  std::size_t at = 0;
  for (const auto& band : opt_.at("bands")) {
    const Real blo = dec(band[1]), bhi = dec(band[2]);
    for (int c = 0; c < band[0].get<int>(); ++c, ++at) {
      if (at >= order.size()) throw std::runtime_error("the bands hold more weights than are free");
      pt(order[at]) = std::exp(std::log(blo) + rng_.unit() * (std::log(bhi) - std::log(blo)));
    }
  }
  if (at != order.size())
    throw std::runtime_error("the bands hold " + std::to_string(at) + " of the " + std::to_string(nf) + " free weights");
  const Vec p1 = solver_.solve(Vec(ystart_ - fb_));
  for (int j = 0; j < nf; ++j) pt(j) *= p1(free_w_[j]) < 0 ? -1 : 1;
}

// Weights near the smooth responses but moderate: least squares over the
// free weights of the misfit of the responses (scale "sigma_y", a share of
// the range) and of the weights themselves (scale "sigma_p"), the conditions
// weighed far above both; responses that leave the range are pulled to its
// edge, more strongly each round; weights too small ("min_start"), too large
// ("free_max") or of the wrong sign for the stated count get new targets.
void SmoothLatticeWeights::fit_start() {
  const Real sy = opt_real(opt_, "sigma_y", 0.25L) * (yscale(hi_) - yscale(lo_));
  const Real sp = opt_real(opt_, "sigma_p", 10);
  const int nf = static_cast<int>(free_w_.size());
  Vec ps = Vec::Zero(n_);
  for (auto [j, v] : stated_) ps(j - 1) = v;
  Vec ytarget = ystart_, wy = Vec::Constant(n_, 1 / sy);
  const Real edge = margin_ / 3;  // a response this close to an end is pulled in
  Vec pf;
  Vec pt = Vec::Zero(nf), wp = Vec::Constant(nf, 1 / sp);
  if (opt_.contains("bands")) band_targets(pt);
  const Real floor_p = opt_real(opt_, "min_start", 0);
  int want_neg = -1, stated_neg = 0;
  if (const Json* f = d56::find_fact(fl_, "pcoef-negative")) want_neg = f->at("count");
  for (auto [j, v] : stated_) stated_neg += v < 0;
  for (int round = 0; round < opt_.value("start_rounds", 30); ++round) {
    // Least squares of the misfits with the conditions as constraints
    // (the system of the Lagrange multipliers, solved exactly).
    std::vector<Cond> cs = conds_;
    if (!std::isnan(pos_target_)) {
      // The stated sum of the positive weights, with the signs of the last fit.
      Vec sign = Vec::Zero(n_);
      for (auto [j, v] : stated_) sign(j - 1) = v > 0;
      if (round == 0) {
        const Vec p1 = solver_.solve(Vec(ystart_ - fb_));
        for (int j = 0; j < nf; ++j) sign(free_w_[j]) = opt_.contains("bands") ? pt(j) > 0 : p1(free_w_[j]) > 0;
      } else {
        for (int j = 0; j < nf; ++j) sign(free_w_[j]) = pf(j) > 0;
      }
      cs.push_back({"positive-sum", sign, pos_target_, 0});
    }
    for (auto [pt_i, v] : stated_response_) cs.push_back({"point", R_.row(pt_i - 1).transpose(), yscale(v) - beta1_, 0});
    const int k = static_cast<int>(cs.size());
    Mat M(n_ + nf, nf);
    Vec rhs(n_ + nf);
    for (int i = 0; i < n_; ++i) {
      for (int j = 0; j < nf; ++j) M(i, j) = wy(i) * R_(i, free_w_[j]);
      rhs(i) = wy(i) * (ytarget(i) - beta1_ - R_.row(i).dot(ps));
    }
    M.block(n_, 0, nf, nf) = wp.asDiagonal();
    rhs.segment(n_, nf) = wp.cwiseProduct(pt);
    Mat K = Mat::Zero(nf + k, nf + k);
    Vec kr(nf + k);
    K.topLeftCorner(nf, nf) = M.transpose() * M;
    kr.head(nf) = M.transpose() * rhs;
    for (int c = 0; c < k; ++c) {
      const Real w = 1 / cs[c].c.norm();
      for (int j = 0; j < nf; ++j) K(nf + c, j) = K(j, nf + c) = w * cs[c].c(free_w_[j]);
      kr(nf + c) = w * (cs[c].target - cs[c].c.dot(ps));
    }
    pf = Eigen::PartialPivLU<Mat>(K).solve(kr).head(nf);
    Vec p = ps;
    for (int j = 0; j < nf; ++j) p(free_w_[j]) = pf(j);
    const Vec y = fb_ + R_ * p;
    int out = 0;
    for (int i = 0; i < n_; ++i) {
      const Real z = zscale(y(i));
      if (z < lo_ + edge || z > hi_ - edge) {
        ytarget(i) = yscale(z < lo_ + edge ? lo_ + 3 * margin_ : hi_ - 3 * margin_);
        wy(i) = std::min<Real>(4 * wy(i), 1e3L / sy);
        ++out;
      }
    }
    ystart_ = y;
    for (auto [pt_i, v] : stated_response_) ystart_(pt_i - 1) = yscale(v);
    correct(conds_);
    for (int i = 0; i < n_; ++i) {
      const Real z = zscale(ystart_(i));
      if (!stated_response_.count(i + 1) && (z < lo_ + edge || z > hi_ - edge)) {
        ytarget(i) = yscale(z < lo_ + edge ? lo_ + 3 * margin_ : hi_ - 3 * margin_);
        wy(i) = std::min<Real>(4 * wy(i), 1e3L / sy);
        ++out;
      }
    }
    if (verbose_) std::fprintf(stderr, "  start round %d: %d responses out of range\n", round, out);
    int moved = 0;
    if (want_neg >= 0) {
      int neg = stated_neg;
      for (int j = 0; j < nf; ++j) neg += pf(j) < 0;
      std::vector<int> order(nf);
      std::iota(order.begin(), order.end(), 0);
      std::sort(order.begin(), order.end(), [&](int x, int y2) { return std::fabs(pf(x)) < std::fabs(pf(y2)); });
      for (int j : order) {
        if (neg == want_neg) break;
        if ((neg > want_neg) == (pf(j) < 0)) {
          pt(j) = (pf(j) < 0 ? 1 : -1) * std::max<Real>(2 * floor_p, std::fabs(pt(j)));
          wp(j) *= 2, neg += pf(j) < 0 ? -1 : 1, ++moved;
        }
      }
    }
    for (int j = 0; j < nf; ++j)
      if (std::fabs(pf(j)) < floor_p) pt(j) = (pf(j) < 0 ? -2 : 2) * floor_p, wp(j) *= 2, ++moved;
    if (opt_.contains("free_max"))
      for (int j = 0; j < nf; ++j)
        if (const Real cap = dec(opt_.at("free_max")); std::fabs(pf(j)) > 0.95L * cap)
          pt(j) = (pf(j) < 0 ? -0.8L : 0.8L) * cap, wp(j) *= 2, ++moved;
    if (verbose_ && moved) std::fprintf(stderr, "  start round %d: %d weight targets moved\n", round, moved);
    if (out == 0 && moved == 0) break;
  }
  if (!std::isnan(pos_target_)) {
    const Vec p = solver_.solve(Vec(ystart_ - fb_));
    Vec sign(n_);
    for (int i = 0; i < n_; ++i) sign(i) = p(i) > 0 ? 1 : 0;
    conds_.push_back({"positive-sum", sign, pos_target_, 0.3L * d56::tolerance_of(Json{{"digits", 15}}, pos_target_)});
    correct(conds_);
  }
}

// The start responses on the grid; the unstated ones take integer moves.
void SmoothLatticeWeights::start_grid() {
  grid_.resize(n_);
  std::vector<bool> is_free(n_, true);
  for (int i = 0; i < n_; ++i) grid_[i] = std::lround(zscale(ystart_(i)) / h_);
  for (auto [pt, v] : stated_response_) is_free[pt - 1] = false, grid_[pt - 1] = std::lround(v / h_);
  for (int i = 0; i < n_; ++i)
    if (is_free[i]) free_.push_back(i);
}

// Integer moves of the free responses while the conditions use more than
// 0.7 of their slack; the cost of a move is its number of grid steps.
void SmoothLatticeWeights::lattice_moves(const Mat& A, const Vec& b, const Mat& G, int nc) {
  Eigen::LLT<Mat> llt(G);
  auto used = [&](const std::vector<long>& g) { return llt.matrixL().solve(Vec(b - A * y_of(g))).norm(); };
  const Real wscale = opt_real(opt_, "lattice_scale", 4);
  const int block = opt_.value("block", 10);
  const int attempts = opt_.value("attempts", 12);
  const int qmax = opt_.value("lattice_points", 160);
  for (int attempt = 0; attempt < attempts && used(grid_) > 0.7L; ++attempt) {
    std::vector<int> idx = free_;
    rng_.shuffle(idx);
    const int q = std::min<int>(static_cast<int>(idx.size()), qmax);
    idx.resize(q);
    Mat steps(nc, q);
    std::vector<Real> steps_y(q);
    for (int c = 0; c < q; ++c) {
      const int i = idx[c];
      steps_y[c] = yscale((grid_[i] + 1) * h_) - yscale(grid_[i] * h_);
      steps.col(c) = A.col(i) * steps_y[c];
    }
    const Vec r = b - A * y_of(grid_);
    const Real before = used(grid_);
    const Mat moves = Mat::Identity(q, q) / 16;
    const auto delta = closest_steps(steps, moves, r, G, wscale * (1 + attempt % 4), block, verbose_);
    if (delta.empty()) continue;
    std::vector<long> g2 = grid_;
    for (int c = 0; c < q; ++c) g2[idx[c]] += delta[c];
    const Real after = used(g2);
    if (verbose_) std::fprintf(stderr, "  attempt %d: slack used %.3Le -> %.3Le\n", attempt, before, after);
    if (after < before) grid_ = g2;
  }
}

// Conditions for the free weights that the moves carried across zero,
// below the floor ("min_final") or beyond "free_max"; false if none.
bool SmoothLatticeWeights::hold_astray(std::vector<Cond>& cs) {
  const Real floor_final = opt_real(opt_, "min_final", 0);
  const Real cap = opt_real(opt_, "free_max", INFINITY);
  int added = 0;
  for (int j : free_w_) {
    const Real s0 = pstart_(j) < 0 ? -1 : 1;
    if (p_(j) * s0 < floor_final) {
      const Real v = s0 * std::max<Real>(3 * floor_final, 0.5L * std::fabs(pstart_(j)));
      Cond c{"keep-" + std::to_string(j + 1), Vec::Zero(n_), v, std::fabs(v) - 1.5L * floor_final};
      c.c(j) = 1;
      cs.push_back(c), ++added;
    } else if (std::fabs(p_(j)) > cap) {
      Cond c{"cap-" + std::to_string(j + 1), Vec::Zero(n_), s0 * 0.75L * cap, 0.2L * cap};
      c.c(j) = 1;
      cs.push_back(c), ++added;
    }
  }
  if (verbose_) std::fprintf(stderr, "  %d weights held\n", added);
  return added > 0;
}

// The lattice and the solve, repeated ("repairs", default 3) with the
// weights that went astray held.
void SmoothLatticeWeights::lattice_and_solve() {
  pstart_ = solver_.solve(Vec(y_of(grid_) - fb_));
  std::vector<Cond> cs_all = conds_;
  for (int repair = 0;; ++repair) {
    const int nc = static_cast<int>(cs_all.size());
    Mat C(n_, nc);
    for (int c = 0; c < nc; ++c) C.col(c) = cs_all[c].c;
    const Mat A = solver_.solve(C).transpose();  // conditions on y - beta1
    Vec b(nc);
    for (int c = 0; c < nc; ++c) b(c) = cs_all[c].target + A.row(c).dot(fb_);
    sl_.resize(n_);
    for (int i = 0; i < n_; ++i) sl_(i) = share_ * tol_points_ * dyscale(grid_[i] * h_);
    Mat G = A * sl_.asDiagonal() * sl_.asDiagonal() * A.transpose();
    for (int c = 0; c < nc; ++c) G(c, c) += cs_all[c].tol * cs_all[c].tol;
    lattice_moves(A, b, G, nc);

    const Vec y1 = y_of(grid_);
    Real emax = 0;
    const Vec e = d56::least_slack_change(A, b, G, sl_, y1, emax);
    if (verbose_) std::fprintf(stderr, "  slack used: %.3Lf of the allowed\n", emax);
    Vec ecorr = e;
    if (emax > 1) {
      if (!opt_.value("accept_excess_slack", false)) throw std::runtime_error("the conditions cannot be met within the slack of the responses");
      // The plan accepts responses off their decimals: the stated responses
      // keep theirs, the free ones take the whole correction.
      Vec sl2 = sl_;
      for (auto [pt, v] : stated_response_) sl2(pt - 1) = 0;
      const Mat AD2 = A * sl2.asDiagonal();
      Mat G2 = AD2 * AD2.transpose();
      for (int c = 0; c < nc; ++c) G2(c, c) += cs_all[c].tol * cs_all[c].tol;
      Real used2 = 0;
      ecorr = d56::least_slack_change(A, b, G2, sl2, y1, used2);
      Real e2 = 0;
      for (int i = 0; i < n_; ++i) e2 = std::max(e2, std::fabs(zscale(y1(i) + ecorr(i)) - grid_[i] * h_));
      if (verbose_) std::fprintf(stderr, "  responses moved off their decimals by up to %.3Lg\n", e2);
    }
    p_ = solver_.solve(Vec(y1 + ecorr - fb_));
    if (repair >= opt_.value("repairs", 3)) break;
    if (!hold_astray(cs_all)) break;
  }
}

void SmoothLatticeWeights::build() {
  for (int k = 1; k <= set_.nin; ++k)
    if (m_.beta[k] != 0.0) throw std::runtime_error("a linear trend is not handled here");
  beta1_ = m_.beta[0];
  read_responses();
  for (int i = 0; i < n_; ++i)
    if (!stated_.count(i + 1)) free_w_.push_back(i);
  smooth_start();
  conditions();
  fb_ = Vec::Constant(n_, beta1_);
  for (auto [pt, v] : stated_response_) ystart_(pt - 1) = yscale(v);
  fit_start();
  start_grid();
  lattice_and_solve();
  for (int i = 0; i < n_; ++i) m_.pcoef[i] = round15(p_(i));
  for (auto [j, v] : stated_) m_.pcoef[j - 1] = v;
  for (double v : m_.pcoef)
    if (!std::isfinite(v)) throw std::runtime_error("a weight is not finite");
}

}  // namespace

TAVREL_BUILD_STAGE(d56_smooth_lattice_weights) {
  SmoothLatticeWeights(tb.model, tb.set(), tb.facts.at("facts"), options, tb.rng(), tb.verbose).build();
}

}  // namespace tavrel::builder
