// Stage d22_log_responses_to_grid: puts the design-point values of a model
// with a linear trend on the logarithmic scale (g27, g31) on a decimal grid,
// starting from the tables of d22_weights_direct with "hold_responses".
//
// With the slopes fixed, orthogonality to every input is one condition per
// input on the responses, too many for integer moves on a grid. Here the
// unstated slopes are left to the responses instead, as a trend fitted by
// generalised least squares: for responses y, beta_f(y) solves
// F_f' R^-1 (y - F_s beta_s - F_f beta_f) = 0, and the weights
// w = R^-1 (y - F beta) are then orthogonal to every unstated trend column
// by construction. What remains are linear conditions on y: the stated
// weights, and orthogonality to the columns of the stated slopes. The
// responses start on the grid nearest the start tables, integer moves found
// by lattice reduction bring the conditions within reach of the slack that
// the tolerance "tol" leaves each response (a share of 0.3 of it), and the
// least change within that slack meets them exactly. The fitted slopes are
// then stored as doubles, and that rounding alone moves the stated weights by
// up to about 4e-14, enough to push the values next to them off the grid; so
// the stage rounds them first and, with every slope held, meets the stated
// weights and orthogonality to every trend column again by a least change of
// the same responses. Stated sums of the weights are met last in the last
// digits of unstated weights. The values at the design points become
// multiples of 10^-"decimals". The slopes move by far less than their spread,
// so their signs and order stay those of the start. "grid_seed" seeds the
// choice of the points that move.
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "d22_facts.h"
#include "d22_point_values.h"
#include "kriging.h"
#include "last_bits.h"
#include "lattice.h"
#include "response_model.h"

namespace tavrel::builder::d22 {
namespace {

// The slopes and weights the facts state at a place.
struct Stated {
  std::set<int> beta;
  std::map<int, double> pcoef;
};

Stated stated_of(const TableBuild& tb) {
  Stated st;
  for (const auto& f : fact_list(tb)) {
    const std::string kind = f.at("kind"), table = f.value("table", "");
    auto put = [&](int i, double v) {
      if (table == "beta") st.beta.insert(i);
      if (table == "pcoef") st.pcoef[i] = v;
    };
    if (kind == "entry") put(f.at("index"), dec(f.at("value")));
    if (kind == "entries") {
      int i = f.at("from");
      for (const auto& v : f.at("values")) put(i++, dec(v));
    }
    if (kind == "extreme" && f.contains("at")) put(f.at("at"), dec(f.at("value")));
    if (kind == "top_abs" && f.contains("values"))
      for (std::size_t j = 0; j < f.at("at").size(); ++j) put(f.at("at")[j], dec(f.at("values")[j]));
  }
  return st;
}

class ResponseGrid {
 public:
  ResponseGrid(const TableBuild& tb, ModelData& m, const Json& options)
      : tb_(tb), m_(m), s_(tb.set()), n_(s_.npts), nb_(s_.nin + 1), st_(stated_of(tb)),
        R_(correlation_matrix(tables_of(m, s_))), solver_(R_),
        h_(std::pow(10.0L, -static_cast<int>(options.at("decimals")))), tol_(ldec(options.at("tol"))), off_(m.offset),
        rng_(std::stoull(options.at("grid_seed").get<std::string>(), nullptr, 0)) {
    hold_slopes(st_.beta);
  }

  void build() {
    start_on_grid();
    Vec e;
    Real emax = needed(g_, e);
    tb_.say("%s: %d conditions, slack needed %.3Le on the grid\n", tb_.name.c_str(), static_cast<int>(A_.rows()), emax);
    move_on_lattice(e, emax);
    if (emax > 1) throw std::runtime_error("the conditions cannot be met within the slack of the responses");
    store_free_slopes(y_of(g_) + e);
    std::set<int> all;
    for (int k = 1; k <= nb_; ++k) all.insert(k);
    hold_slopes(all);
    set_metric();
    emax = needed(g_, e);
    tb_.say("%s: every slope held, slack needed %.3Le\n", tb_.name.c_str(), emax);
    if (emax > 1) throw std::runtime_error("the conditions with the slopes held cannot be met within the slack");
    set_tables(y_of(g_) + e);
  }

 private:
  // The slopes in `held` keep the values of the record; the others are
  // fitted to the responses.
  void hold_slopes(const std::set<int>& held) {
    held_ = held;
    bf_.clear();
    for (int k = 1; k <= nb_; ++k)
      if (!held_.count(k)) bf_.push_back(k);
    fit_trend_columns();
    set_conditions();
  }

  // The trend columns of the held slopes (Fs) and of the free ones (Ff),
  // and the generalised least squares of the free slopes.
  void fit_trend_columns() {
    F_ = Mat(n_, nb_);
    for (int i = 1; i <= n_; ++i) {
      F_(i - 1, 0) = 1;
      for (int k = 1; k < nb_; ++k) F_(i - 1, k) = s_.at(i, k);
    }
    const std::vector<int> bs(held_.begin(), held_.end());
    Fs_ = Mat(n_, bs.size()), Ff_ = Mat(n_, bf_.size());
    Vec betas(bs.size());
    for (std::size_t c = 0; c < bs.size(); ++c) Fs_.col(c) = F_.col(bs[c] - 1), betas(c) = m_.beta[bs[c] - 1];
    for (std::size_t c = 0; c < bf_.size(); ++c) Ff_.col(c) = F_.col(bf_[c] - 1);
    RiFf_ = solver_.solve(Ff_);
    if (!bf_.empty()) qs_.compute(Mat(Ff_.transpose() * RiFf_));
    fsb_ = Fs_ * betas;
  }

  // w(y) = P (y - Fs betas), P = R^-1 - R^-1 Ff Q^-1 Ff' R^-1.
  Vec apply_P(const Vec& v) const {
    const Vec riv = solver_.solve(v);
    if (bf_.empty()) return riv;
    return Vec(riv - RiFf_ * qs_.solve(Vec(RiFf_.transpose() * v)));
  }

  // Conditions: a' w = target, for the stated weights and the trend columns
  // of the held slopes; as rows A y = b.
  void set_conditions() {
    std::vector<Vec> a;
    std::vector<Real> tgt;
    for (const auto& [i, v] : st_.pcoef) {
      Vec e = Vec::Zero(n_);
      e(i - 1) = 1;
      a.push_back(e);
      tgt.push_back(v);
    }
    for (Eigen::Index c = 0; c < Fs_.cols(); ++c) a.push_back(Fs_.col(c)), tgt.push_back(0);
    const int mc = static_cast<int>(a.size());
    A_ = Mat(mc, n_);
    b_ = Vec(mc);
    for (int c = 0; c < mc; ++c) {
      const Vec pa = apply_P(a[c]);
      A_.row(c) = pa.transpose();
      b_(c) = tgt[c] + pa.dot(fsb_);
    }
  }

  Vec y_of(const std::vector<long>& gg) const {
    Vec y(n_);
    for (int i = 0; i < n_; ++i) y(i) = std::log(gg[i] * h_ - off_);
    return y;
  }

  // The responses of the start, on the grid, and the slack of each.
  void start_on_grid() {
    const Vec y0 = F_ * Eigen::Map<const Eigen::VectorXd>(m_.beta.data(), nb_).cast<Real>() +
                   R_ * Eigen::Map<const Eigen::VectorXd>(m_.pcoef.data(), n_).cast<Real>();
    g_.resize(n_);
    for (int i = 0; i < n_; ++i) g_[i] = std::lround((std::exp(y0(i)) + off_) / h_);
    slack_ = Vec(n_);
    const Real share = 0.3L;
    for (int i = 0; i < n_; ++i) slack_(i) = share * tol_ / (g_[i] * h_ - off_);
    set_metric();
  }

  // The conditions in the metric of the slack.
  void set_metric() {
    AD_ = A_ * slack_.asDiagonal();
    G_ = AD_ * AD_.transpose();
  }

  // The least change within the slack that meets the conditions from grid
  // values gg, and how much of its slack the worst response needs.
  Real needed(const std::vector<long>& gg, Vec& e) const {
    const Vec r = b_ - A_ * y_of(gg);
    e = slack_.asDiagonal() * (AD_.transpose() * G_.ldlt().solve(r));
    Real emax = 0;
    for (int i = 0; i < n_; ++i) emax = std::max(emax, std::fabs(e(i)) / slack_(i));
    return emax;
  }

  // Integer moves of groups of responses found by lattice reduction.
  void move_on_lattice(Vec& e, Real& emax) {
    std::vector<int> pool(n_);
    for (int i = 0; i < n_; ++i) pool[i] = i;
    rng_.shuffle(pool);
    const int q = std::min(150, n_), mc = static_cast<int>(A_.rows());
    int level = 0;
    for (int attempt = 0; attempt < 40 && emax > 0.8L; ++attempt) {
      const Vec r = b_ - A_ * y_of(g_);
      const int offset = (attempt * 17) % (n_ - q + 1);
      Mat steps(mc, q);
      for (int c = 0; c < q; ++c) {
        const int i = pool[offset + c];
        steps.col(c) = A_.col(i) * (std::log((g_[i] + 1) * h_ - off_) - std::log(g_[i] * h_ - off_));
      }
      const Real scale = 4 * std::sqrt(static_cast<Real>(q)) * std::pow(2.0L, std::min(level, 6));
      const auto delta = closest_combination(steps, r, G_, scale);
      if (delta.empty()) continue;
      std::vector<long> g2 = g_;
      for (int c = 0; c < q; ++c) g2[pool[offset + c]] += delta[c];
      Vec e2;
      const Real emax2 = needed(g2, e2);
      tb_.say("  lattice attempt %d: slack needed %.3Le -> %.3Le\n", attempt, emax, emax2);
      if (emax2 < emax) g_ = g2, emax = emax2, e = e2, ++level;
    }
  }

  // The free slopes fitted to the responses y, stored as doubles.
  void store_free_slopes(const Vec& y) {
    const Vec bfree = qs_.solve(Vec(RiFf_.transpose() * Vec(y - fsb_)));
    for (std::size_t c = 0; c < bf_.size(); ++c) m_.beta[bf_[c] - 1] = static_cast<double>(bfree(c));
  }

  // The weights of the responses y under the slopes of the record; then the
  // stated sums of the weights in the last digits of unstated ones, and
  // sigmasqr as the facts estimate it when they give no value.
  void set_tables(const Vec& y) {
    const Vec trend = F_ * Eigen::Map<const Eigen::VectorXd>(m_.beta.data(), nb_).cast<Real>();
    const Vec w = solver_.solve(Vec(y - trend));
    for (int i = 0; i < n_; ++i) m_.pcoef[i] = st_.pcoef.count(i + 1) ? st_.pcoef.at(i + 1) : static_cast<double>(w(i));
    tune_sums(m_, fact_list(tb_), st_.pcoef, rng_, tb_.verbose);
    if (fact_of_kind(tb_, "custom", "d22a_sigmasqr_estimate")) m_.sigmasqr = round15(sigmasqr_estimate(m_, s_));
  }

  const TableBuild& tb_;
  ModelData& m_;
  const DesignSetData& s_;
  const int n_, nb_;
  const Stated st_;
  std::set<int> held_;
  std::vector<int> bf_;
  const Mat R_;
  const Solver solver_;
  const Real h_, tol_, off_;
  Prng rng_;
  Mat F_, Fs_, Ff_, RiFf_, A_, AD_, G_;
  Eigen::LDLT<Mat> qs_;
  Vec fsb_, b_, slack_;
  std::vector<long> g_;
};

}  // namespace

TAVREL_BUILD_STAGE(d22_log_responses_to_grid) {
  ResponseGrid(tb, tb.model, options).build();
  check_model_against_set(tb.model, tb.set(), tb.table_path);
}

}  // namespace tavrel::builder::d22
