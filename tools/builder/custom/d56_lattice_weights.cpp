// Stage d56_lattice_weights: the weights of a D56 model whose values at the
// design points are decimals (g56, g58, g59, g61): the responses at the
// design points lie on a decimal grid (per point: 0.01 or 0.001), the weights
// are solved from them, and the stated linear facts (stated weights,
// predictions at given inputs, the zero sum, orthogonality for a linear
// trend) are met by integer moves of the responses (a closest-vector search)
// and a slack within the stated tolerance. Responses on a logarithmic scale
// are moved and linearised again until the conditions hold.
//
// Options: "response_range" [lo, hi] where the facts state none;
// "slack_share" (default 0.3); "attempts" (default 8); "lattice_points"
// (default 160); "fix_rounding"; the start: "initial_weights" (bands of
// magnitudes of the free weights) or "start": "weights" (the weights of the
// stage before, d56_profile_fit_weights), with "keep_small" (weights below
// this size keep their sign); "pcoef_targets" {"i": [value, tol]}.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <optional>
#include <set>
#include <stdexcept>

#include "d56_model.h"
#include "decimals.h"
#include "fact_check.h"
#include "lattice.h"

namespace tavrel::builder {
namespace {

using d56::Cond;
using facts::number;

class LatticeWeights {
 public:
  LatticeWeights(ModelData& m, const DesignSetData& set, const Json& fl, const Json& opt, std::optional<std::vector<double>> start,
                 Prng& rng, bool verbose)
      : m_(m), set_(set), fl_(fl), opt_(opt), start_(std::move(start)), rng_(rng), verbose_(verbose), n_(set.npts),
        stated_(d56::stated_weights(fl)), R_(correlation_matrix(tables_of(m, set))), solver_(R_) {}

  void build();

 private:
  Real yscale(Real z) const { return m_.uselog ? std::log(z - m_.offset) : z; }
  Real dyscale(Real z) const { return m_.uselog ? 1 / (z - m_.offset) : 1; }
  Real zscale(Real y) const { return m_.uselog ? std::exp(y) + m_.offset : y; }
  Vec y_of(const std::vector<long>& g) const;
  void read_points();
  void grid_and_slack();
  void trend();
  void conditions();
  void start_conditions();
  void start_grid();
  void initial_weights_grid();
  void correct_free();
  void lattice_moves();
  void solve_with_slack();
  void fix_rounding();

  ModelData& m_;
  const DesignSetData& set_;
  const Json& fl_;
  const Json& opt_;
  std::optional<std::vector<double>> start_;  // the start weights, if any
  Prng& rng_;
  bool verbose_;
  int n_;
  std::map<int, double> stated_;
  Mat R_;
  Solver solver_;
  std::map<int, Real> stated_response_;  // point -> response
  int decimals_ = 3;
  std::set<int> three_places_;  // points allowed three decimals where the rest have two
  Real tol_points_ = 0, rel_points_ = 0, lo_ = NAN, hi_ = NAN, share_ = 0.3L;
  bool linear_ = false;
  std::vector<Real> h_, slack_;
  Vec fb_;
  std::vector<Cond> conds_;
  Mat A_;  // the conditions on y - fb
  Vec b_;
  std::vector<long> grid_;
  std::vector<int> free_;
  Vec sl_;
  Mat G_;
};

Vec LatticeWeights::y_of(const std::vector<long>& g) const {
  Vec y(n_);
  for (int i = 0; i < n_; ++i) y(i) = yscale(g[i] * h_[i]);
  return y;
}

// The decimals and tolerance of the design-point values, the stated ones
// and their range.
void LatticeWeights::read_points() {
  for (const auto& f : fl_) {
    const std::string kind = f.at("kind");
    if (kind == "predict_points") {
      const int d = f.at("decimals");
      if (d < decimals_ || f.contains("except_points")) {
        decimals_ = std::min(decimals_, d);
        if (f.contains("except_points"))
          for (const auto& i : f.at("except_points")) three_places_.insert(i.get<int>());
      }
      if (f.contains("tol")) tol_points_ = tol_points_ ? std::min<Real>(tol_points_, number(f.at("tol"))) : number(f.at("tol"));
      if (f.contains("rel")) rel_points_ = number(f.at("rel"));
    } else if (kind == "predict_points_range") {
      lo_ = number(f.at("min"));
      hi_ = number(f.at("max"));
      stated_response_[f.at("argmin")] = lo_;
      stated_response_[f.at("argmax")] = hi_;
    } else if (kind == "predict_point" && (f.contains("tol") || f.contains("rel"))) {
      stated_response_[f.at("point")] = number(f.at("value"));
    }
  }
  if (opt_.contains("response_range")) lo_ = dec(opt_.at("response_range")[0]), hi_ = dec(opt_.at("response_range")[1]);
  if (!(lo_ < hi_) && !opt_.contains("initial_weights"))
    throw std::runtime_error("no range of responses: give response_range in the plan");
}

// Grid step and slack of every point, on the output scale.
void LatticeWeights::grid_and_slack() {
  h_.resize(n_), slack_.resize(n_);
  share_ = opt_.contains("slack_share") ? static_cast<Real>(dec(opt_.at("slack_share"))) : 0.3L;
  for (int i = 0; i < n_; ++i) {
    h_[i] = std::pow(10.0L, -(three_places_.count(i + 1) ? 3 : decimals_));
    Real t = tol_points_ > 0 ? tol_points_ : INFINITY;
    if (rel_points_ > 0) t = std::min<Real>(t, rel_points_ * lo_);
    slack_[i] = share_ * t;
  }
}

void LatticeWeights::trend() {
  for (int k = 1; k <= set_.nin; ++k) linear_ = linear_ || m_.beta[k] != 0.0;
  fb_.resize(n_);
  for (int i = 0; i < n_; ++i) {
    Real v = m_.beta[0];
    if (linear_)
      for (int k = 1; k <= set_.nin; ++k) v += static_cast<Real>(m_.beta[k]) * set_.at(i + 1, k);
    fb_(i) = v;
  }
}

// The linear conditions on pcoef: stated weights, the zero sum,
// orthogonality, predictions at given inputs, the distance below beta(1),
// the signs of the start, the chosen weights of "pcoef_targets".
void LatticeWeights::conditions() {
  const int nin = set_.nin;
  conds_ = d56::stated_weight_conditions(stated_, n_);
  for (const auto& f : fl_)
    if (f.at("kind") == "sum" && f.value("table", "") == "pcoef") {
      // Met by the slack here, and in the last digits afterwards.
      conds_.push_back({f.at("id"), Vec::Ones(n_), 0, 0});
      break;
    }
  if (d56::find_fact(fl_, "orthogonal"))
    for (int k = 1; k <= nin; ++k) {
      Cond c{"orthogonal-" + std::to_string(k), Vec(n_), 0, 0};
      for (int i = 0; i < n_; ++i) c.c(i) = set_.at(i + 1, k);
      conds_.push_back(c);
    }
  const ModelTables t0 = tables_of(m_, set_);
  for (const auto& f : fl_) {
    if (f.at("kind") != "predict_at" || !d56::to_a_tolerance(f)) continue;
    const std::vector<double> x = d56::input_of(f, nin);
    Cond c = d56::prediction_condition(f.at("id"), t0, x);
    Real trend = m_.beta[0];
    if (linear_)
      for (int k = 1; k <= nin; ++k) trend += static_cast<Real>(m_.beta[k]) * x[k - 1];
    const Real value = number(f.at("value"));
    c.target = yscale(value) - trend;
    c.tol = 0.5L * d56::tolerance_of(f, value) * dyscale(value);
    conds_.push_back(c);
  }
  // The distance below beta(1) at a given input (a constant-trend model far
  // out, where only a few points still reach): a linear condition too.
  for (const auto& f : fl_) {
    if (f.value("check", "") != "d56_predict_below_beta1") continue;
    Cond c = d56::prediction_condition(f.at("id"), t0, d56::input_of(f, nin));
    const Real value = number(f.at("value"));
    c.target = -value;
    c.tol = 0.5L * d56::tolerance_of(f, value);
    conds_.push_back(c);
  }
  start_conditions();
  for (Cond& c : d56::target_conditions(opt_, n_)) conds_.push_back(c);
}

// With start weights the signs are known, and the sum of magnitudes is the
// linear condition sum sign(p0(i)) p(i) = stated; small weights ("keep_small")
// keep their sign, each staying within half its size.
void LatticeWeights::start_conditions() {
  const Json* f = d56::find_fact(fl_, "pcoef-abs-sum");
  if (!start_ || !(f || opt_.contains("keep_small"))) return;
  const std::vector<double>& prev = *start_;
  if (f) {
    Cond c{"abs-sum", Vec(n_), number(f->at("value")), 0.3L * d56::tolerance_of(*f, number(f->at("value")))};
    for (int i = 0; i < n_; ++i) c.c(i) = prev[i] < 0 ? -1 : 1;
    conds_.push_back(c);
  }
  const Real keep = opt_.contains("keep_small") ? static_cast<Real>(dec(opt_.at("keep_small"))) : 0;
  const bool targets = opt_.contains("pcoef_targets");
  for (int i = 0; i < n_; ++i)
    if (std::fabs(prev[i]) < keep && !stated_.count(i + 1) && !(targets && opt_.at("pcoef_targets").contains(std::to_string(i + 1)))) {
      Cond k{"keep-" + std::to_string(i + 1), Vec::Zero(n_), prev[i], 0.5L * std::fabs(prev[i])};
      k.c(i) = 1;
      conds_.push_back(k);
    }
}

// Responses: the stated ones fixed, the others from the start weights or
// from "initial_weights".
void LatticeWeights::start_grid() {
  grid_.resize(n_);
  std::vector<bool> is_free(n_, true);
  if (start_) {
    // The responses of the start weights, each put onto its own point's grid.
    Vec pv(n_);
    for (int i = 0; i < n_; ++i) pv(i) = (*start_)[i];
    const Vec y0 = fb_ + R_ * pv;
    for (int i = 0; i < n_; ++i) grid_[i] = std::lround((m_.uselog ? std::exp(y0(i)) + m_.offset : y0(i)) / h_[i]);
  } else if (opt_.contains("initial_weights")) {
    initial_weights_grid();
  } else {
    throw std::runtime_error("no start: give \"start\": \"weights\" or \"initial_weights\" in the plan");
  }
  for (auto [p, v] : stated_response_) is_free[p - 1] = false, grid_[p - 1] = std::lround(static_cast<Real>(v) / h_[p - 1]);
  for (int i = 0; i < n_; ++i)
    if (is_free[i]) free_.push_back(i);
}

// "initial_weights": the responses of chosen weights: magnitudes in bands
// [count, lo, hi] (log-uniform within a band; the bands together hold every
// free weight), the stated signs and sum of magnitudes ("abs_sum" scales the
// band "abs_sum_band"), so that the solved weights keep that profile.
void LatticeWeights::initial_weights_grid() {
  const Json& iw = opt_.at("initial_weights");
  std::vector<int> free_w;
  for (int i = 0; i < n_; ++i)
    if (!stated_.count(i + 1)) free_w.push_back(i);
  rng_.shuffle(free_w);
  std::vector<Real> p0(n_, 0);
  std::vector<int> band_of(n_, -1);
  std::size_t at = 0;
  for (std::size_t bnd = 0; bnd < iw.at("bands").size(); ++bnd) {
    const Json& band = iw.at("bands")[bnd];
    const Real blo = dec(band[1]), bhi = dec(band[2]);
    for (int c = 0; c < band[0].get<int>(); ++c, ++at) {
      if (at >= free_w.size()) throw std::runtime_error("the bands hold more weights than are free");
      const int i = free_w[at];
      p0[i] = std::exp(std::log(blo) + rng_.unit() * (std::log(bhi) - std::log(blo))) * (rng_.unit() < 0.5 ? -1 : 1);
      band_of[i] = static_cast<int>(bnd);
    }
  }
  if (at != free_w.size())
    throw std::runtime_error("the bands hold " + std::to_string(at) + " of the " + std::to_string(free_w.size()) + " free weights");
  for (auto [j, v] : stated_) p0[j - 1] = v;
  if (const Json* f = d56::find_fact(fl_, "pcoef-negative")) {
    std::vector<int> order(n_);
    std::iota(order.begin(), order.end(), 0);
    rng_.shuffle(order);
    int have = static_cast<int>(std::count_if(p0.begin(), p0.end(), [](Real v) { return v < 0; }));
    const int want = f->at("count");
    for (int i : order) {
      if (have == want) break;
      if (stated_.count(i + 1)) continue;
      if (have > want && p0[i] < 0) p0[i] = -p0[i], --have;
      else if (have < want && p0[i] > 0) p0[i] = -p0[i], ++have;
    }
  }
  if (iw.contains("abs_sum")) {
    const int sb = iw.value("abs_sum_band", 0);
    Real other = 0, in_band = 0;
    for (int i = 0; i < n_; ++i) (band_of[i] == sb ? in_band : other) += std::fabs(p0[i]);
    const Real k = (dec(iw.at("abs_sum")) - other) / in_band;
    for (int i = 0; i < n_; ++i)
      if (band_of[i] == sb) p0[i] *= k;
  }
  // Zero sum: shift the free weights' sum by scaling positives and negatives apart.
  Real pos = 0, neg = 0, fixed = 0;
  for (int i = 0; i < n_; ++i) {
    if (stated_.count(i + 1)) fixed += p0[i];
    else (p0[i] > 0 ? pos : neg) += std::fabs(p0[i]);
  }
  const Real total = pos + neg, a = (total - fixed) / (2 * pos), bneg = (total + fixed) / (2 * neg);
  for (int i = 0; i < n_; ++i)
    if (!stated_.count(i + 1)) p0[i] *= p0[i] > 0 ? a : bneg;
  Vec pv(n_);
  for (int i = 0; i < n_; ++i) pv(i) = p0[i];
  const Vec y0 = fb_ + R_ * pv;
  // With a stated range the responses are clipped into it (2% inside).
  const bool ranged = lo_ < hi_;
  const Real span = hi_ - lo_;
  for (int i = 0; i < n_; ++i) {
    Real z = zscale(y0(i));
    if (ranged) z = std::clamp<Real>(z, lo_ + 0.02L * span, hi_ - 0.02L * span);
    grid_[i] = std::lround(z / h_[i]);
  }
  if (!ranged) lo_ = -1e9, hi_ = 1e9;
}

// Continuous correction of the free responses, then back onto the grid.
void LatticeWeights::correct_free() {
  const int mc = static_cast<int>(conds_.size());
  for (int round = 0; round < 3; ++round) {
    const Vec y = y_of(grid_);
    Mat Af(mc, free_.size());
    for (std::size_t c = 0; c < free_.size(); ++c) Af.col(c) = A_.col(free_[c]);
    const Vec r = b_ - A_ * y;
    const Vec d = Af.transpose() * (Af * Af.transpose()).ldlt().solve(r);
    for (std::size_t c = 0; c < free_.size(); ++c) {
      const int i = free_[c];
      const Real z = m_.uselog ? std::exp(y(i) + d(c)) + m_.offset : y(i) + d(c);
      grid_[i] = std::clamp<long>(std::lround(z / h_[i]), std::lround(lo_ / h_[i]) + 1, std::lround(hi_ / h_[i]) - 1);
    }
  }
}

// Integer moves of the free responses (a closest-vector search over a
// random subset of them, linearised at the current grid) while the
// conditions use more than 0.7 of their slack.
void LatticeWeights::lattice_moves() {
  const int mc = static_cast<int>(conds_.size());
  sl_.resize(n_);
  for (int i = 0; i < n_; ++i) sl_(i) = slack_[i] * dyscale(grid_[i] * h_[i]);
  const Mat AD = A_ * sl_.asDiagonal();
  G_ = AD * AD.transpose();
  for (int c = 0; c < mc; ++c) G_(c, c) += conds_[c].tol * conds_[c].tol;
  Eigen::LLT<Mat> llt(G_);
  auto used = [&](const std::vector<long>& g) { return llt.matrixL().solve(Vec(b_ - A_ * y_of(g))).norm(); };
  const int attempts = opt_.value("attempts", 8);
  for (int attempt = 0; attempt < attempts && used(grid_) > 0.7L; ++attempt) {
    std::vector<int> idx = free_;
    rng_.shuffle(idx);
    const int q = std::min<int>(static_cast<int>(idx.size()), opt_.value("lattice_points", 160));
    idx.resize(q);
    Mat steps(mc, q);
    for (int c = 0; c < q; ++c) {
      const int i = idx[c];
      steps.col(c) = A_.col(i) * (yscale((grid_[i] + 1) * h_[i]) - yscale(grid_[i] * h_[i]));
    }
    const Vec r = b_ - A_ * y_of(grid_);
    const Real before = used(grid_);
    std::vector<long> delta;
    try {
      delta = closest_combination(steps, r, G_, 4 * std::sqrt(static_cast<Real>(q)) * (1 + attempt % 4));
    } catch (const std::exception& e) {  // a reduction that does not converge: try the next subset
      if (verbose_) std::fprintf(stderr, "  attempt %d: %s\n", attempt, e.what());
      continue;
    }
    if (delta.empty()) continue;
    std::vector<long> g2 = grid_;
    for (int c = 0; c < q; ++c) g2[idx[c]] += delta[c];
    const Real after = used(g2);
    if (verbose_) std::fprintf(stderr, "  attempt %d: slack used %.3Le -> %.3Le\n", attempt, before, after);
    if (after < before) grid_ = g2;
  }
}

// The slack: least weighted change of the responses that meets every
// condition (within its own tolerance); the weights solved from them.
void LatticeWeights::solve_with_slack() {
  const Vec y1 = y_of(grid_);
  Real emax = 0;
  const Vec e = d56::least_slack_change(A_, b_, G_, sl_, y1, emax);
  if (verbose_) std::fprintf(stderr, "  slack used: %.3Lf of the allowed\n", emax);
  if (emax > 1) throw std::runtime_error("the conditions cannot be met within the slack of the responses");
  const Vec p = solver_.solve(Vec(y1 + e - fb_));
  for (int i = 0; i < n_; ++i) m_.pcoef[i] = round15(p(i));
  for (auto [j, v] : stated_) m_.pcoef[j - 1] = v;
}

// "fix_rounding": writing the weights as 15-digit decimals moves the
// responses by up to a few 1e-13 where large weights lie close together;
// one-unit steps of the 15th digit of the free weights, taken while they
// bring the responses' squared distances to their grid values (relative to
// the stated tolerance) down, take that back.
void LatticeWeights::fix_rounding() {
  const Real share_inv = 1 / share_;
  Vec pv(n_);
  for (int i = 0; i < n_; ++i) pv(i) = m_.pcoef[i];
  Vec E = fb_ + R_ * pv - y_of(grid_);
  Vec w(n_);
  for (int i = 0; i < n_; ++i) w(i) = 1 / std::pow(slack_[i] * share_inv, 2);
  const Vec rr = (R_.array().square().matrix().transpose() * w);
  auto worst = [&] {
    Real q = 0;
    for (int i = 0; i < n_; ++i) q = std::max(q, std::fabs(E(i)) * std::sqrt(w(i)));
    return q;
  };
  const Real before = worst();
  int steps_taken = 0;
  for (; steps_taken < 20 * n_; ++steps_taken) {
    const Vec g = R_.transpose() * (w.asDiagonal() * E);
    Real best = 0;
    int bj = -1;
    Real bs = 0;
    for (int j = 0; j < n_; ++j) {
      if (stated_.count(j + 1)) continue;
      const Real u = unit15(m_.pcoef[j]);
      for (Real sgn : {-1.0L, 1.0L}) {
        const Real d = 2 * sgn * u * g(j) + u * u * rr(j);
        if (d < best) best = d, bj = j, bs = sgn * u;
      }
    }
    if (bj < 0) break;
    const double nv = round15(static_cast<Real>(m_.pcoef[bj]) + bs);
    E += R_.col(bj) * (static_cast<Real>(nv) - static_cast<Real>(m_.pcoef[bj]));
    m_.pcoef[bj] = nv;
  }
  if (verbose_) std::fprintf(stderr, "  rounding: %d steps, worst response %.3Lf -> %.3Lf of the tolerance\n", steps_taken, before, worst());
}

void LatticeWeights::build() {
  read_points();
  grid_and_slack();
  trend();
  conditions();
  const int mc = static_cast<int>(conds_.size());
  Mat C(n_, mc);
  for (int c = 0; c < mc; ++c) C.col(c) = conds_[c].c;
  A_ = solver_.solve(C).transpose();
  b_.resize(mc);
  for (int c = 0; c < mc; ++c) b_(c) = conds_[c].target + A_.row(c).dot(fb_);
  start_grid();
  correct_free();
  lattice_moves();
  solve_with_slack();
  if (opt_.value("fix_rounding", false) && !m_.uselog) fix_rounding();
}

}  // namespace

TAVREL_BUILD_STAGE(d56_lattice_weights) {
  std::optional<std::vector<double>> start;
  if (options.value("start", "") == "weights") start = tb.model.pcoef;
  tb.model.pcoef.assign(tb.model.npts, 0.0);
  LatticeWeights(tb.model, tb.set(), tb.facts.at("facts"), options, std::move(start), tb.rng(), tb.verbose).build();
}

}  // namespace tavrel::builder
