// Stages of models of design set D22 whose weights are chosen directly,
// without a grid of the design-point values.
// d22_weights_direct (g28; the start of g27 and g31, and of the start
// weights of g30 and g32): on the natural scale the stated values of the
// prediction (at design points, the stated extremes among them, and at the
// corners of the box) are linear conditions too. Scalars, beta and the
// stated weights come from the facts and the options ("beta"), theta from
// the facts where they state it whole and otherwise from the builder's
// theta step (options "theta_free_scale", "theta"). The free point weights
// are drawn with the stated number of negative ones and sizes from
// "weight_size", then brought by alternating projections onto the weights
// that are orthogonal to the constant and to every input and have the
// stated sum of magnitudes, inside the stated range and above the stated
// smallest magnitude; rounded to 15 digits, the residuals of the sums are
// set to zero by the least change of the free weights, and the stated exact
// sum is met in the last digits. With "hold_responses" (natural scale only)
// the alternating projections also hold every design-point value inside the
// stated range of them ("response_margin" inside it, or "response_range" on
// the logarithmic scale), the stated extremes at their points (or at
// "argmin" and "argmax" where the facts leave them open). A sigmasqr that
// the facts give only as the process-variance estimate of the tables is
// that estimate.
// d22_start_weights_direct: the same tables as the start of a later stage
// (g30, g32), from a random stream of their own.
// d22_unstated_weights_to_15_digits (after weights solved elsewhere, g32):
// every unstated weight the double nearest its 15-digit decimal, then the
// stated sums of the weights in their last digits. The rounding moves a
// design-point value by far less than 1e-10.
#include <Eigen/Dense>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "d22_facts.h"
#include "d22_point_values.h"
#include "kriging.h"
#include "last_bits.h"
#include "sums.h"
#include "theta.h"

namespace tavrel::builder::d22 {
namespace {

// The weights of one model chosen directly (see the head of the file).
class DirectWeights {
 public:
  DirectWeights(const TableBuild& tb, const Json& options, Prng& rng)
      : tb_(tb), options_(options), s_(tb.set()), rng_(rng), n_(s_.npts), nin_(s_.nin) {}

  ModelData build() {
    read_facts();
    set_theta();
    if (m_.uselog) predictions_.clear();
    for (const auto& pr : predictions_) {
      const auto r = correlations_at(m_, s_, pr.x);
      corr_.emplace_back(r.begin(), r.end());
      trends_.push_back(trend_of(m_.beta, pr.x));
    }
    draw_start();
    set_conditions();
    project_into_box();
    if (m_.uselog && options_.value("hold_responses", false) && options_.contains("response_range")) {
      // On the logarithmic scale the values at the design points are
      // exp(y) + offset, y = trend + R w: the range of "response_range", taken
      // through log(z - offset), holds y.
      zmin_ = dec(options_.at("response_range")[0]);
      zmax_ = dec(options_.at("response_range")[1]);
    }
    if (zmin_ < zmax_) hold_responses();
    std::vector<double> w = rounded_weights();
    zero_residuals(w);
    m_.pcoef = w;
    tune_sums(m_, fact_list(tb_), stated_, rng_, false);
    // The estimate rounded to double before its 15 digits, as these tables were first built.
    if (estimate_sigmasqr_) m_.sigmasqr = round15(static_cast<double>(sigmasqr_estimate(m_, s_)));
    return m_;
  }

 private:
  struct Prediction {
    std::vector<double> x;
    long double value;
  };

  // The corner of the box of the design points: lower (0) or upper (1).
  std::vector<double> corner(double design) const {
    std::vector<double> x(nin_);
    for (int k = 1; k <= nin_; ++k) {
      double a = s_.at(1, k), b = a;
      for (int i = 2; i <= n_; ++i) a = std::min(a, s_.at(i, k)), b = std::max(b, s_.at(i, k));
      x[k - 1] = design == 0 ? a : b;
    }
    return x;
  }

  void predict_at_point(int point, double value) {
    predictions_.push_back({row_of(s_, point), value});
    pinned_points_.insert(point);
  }

  // The stated weights and their bounds.
  void read_weight_fact(const Json& f, const std::string& kind) {
    if (kind == "entry") stated_[f.at("index")] = dec(f.at("value"));
    if (kind == "entries") {
      int i = f.at("from");
      for (const auto& v : f.at("values")) stated_[i++] = dec(v);
    }
    if (kind == "extreme") {
      const std::string which = f.at("which");
      const double v = dec(f.at("value"));
      if (f.contains("at")) stated_[f.at("at")] = v;
      if (which == "min") lo_ = v;
      if (which == "max") hi_ = v;
      if (which == "min_abs") min_abs_ = std::fabs(v);
    }
    if (kind == "range") lo_ = dec(f.at("min")), hi_ = dec(f.at("max"));
    if (kind == "count" && f.at("pred") == "negative") negative_ = f.at("count");
    if (kind == "top_abs") {
      const auto& at = f.at("at");
      for (std::size_t j = 0; j < at.size(); ++j) {
        const double v = dec(f.at("values")[j]);
        stated_[at[j]] = v;
        max_abs_ = std::min<long double>(max_abs_, std::fabs(v));
      }
    }
    if (kind == "custom" && f.at("check") == "d22a_abs_sum") abs_sum_ = dec(f.at("value"));
  }

  // Stated values of a model on the natural scale are linear in the weights.
  void read_prediction_fact(const Json& f, const std::string& kind) {
    if (kind == "predict_point") predict_at_point(f.at("point"), dec(f.at("value")));
    if (kind == "predict_points_range") {
      // Where the facts leave the extremes open: the options' points.
      const Json& at = f.contains("argmin") ? f : options_;
      if (at.contains("argmin")) predict_at_point(at.at("argmin"), dec(f.at("min"))), predict_at_point(at.at("argmax"), dec(f.at("max")));
      if (options_.value("hold_responses", false)) zmin_ = dec(f.at("min")), zmax_ = dec(f.at("max"));
    }
    if (kind == "predict_func" && f.value("stage", "raw") == "raw" && (dec(f.at("design")) == 0 || dec(f.at("design")) == 1))
      predictions_.push_back({corner(dec(f.at("design"))), dec(f.at("value"))});
  }

  // Every fact, also those declared not met: the stated values among them
  // still steer the weights (and a rebuild does not depend on the status).
  void read_facts() {
    m_.name = tb_.name;
    m_.set = s_.name;
    m_.nin = nin_;
    m_.npts = n_;
    m_.nused = n_;
    m_.beta.assign(nin_ + 1, 0.0);
    for (const auto& f : fact_list(tb_)) {
      const std::string kind = f.at("kind"), table = f.value("table", "");
      if (kind == "scalar") set_scalar(m_, f);
      if (kind == "entry" && table == "beta") m_.beta[f.at("index").get<int>() - 1] = dec(f.at("value"));
      if (kind == "entries" && table == "beta") {
        int i = f.at("from");
        for (const auto& v : f.at("values")) m_.beta[i++ - 1] = dec(v);
      }
      if (table == "pcoef") read_weight_fact(f, kind);
      if (kind == "orthogonal") orthogonal_ = true;
      read_prediction_fact(f, kind);
      if (kind == "custom" && f.at("check") == "d22a_sigmasqr_estimate") estimate_sigmasqr_ = true;
    }
    for (const auto& [k, v] : options_.at("beta").items()) m_.beta[std::stoi(k) - 1] = dec(v);
  }

  // theta: stated whole, or built by the builder's theta step.
  void set_theta() {
    for (const auto& f : fact_list(tb_))
      if (f.at("kind") == "entries" && f.value("table", "") == "theta" && f.at("from") == 1 && static_cast<int>(f.at("values").size()) == nin_)
        for (const auto& v : f.at("values")) m_.theta.push_back(dec(v));
    if (m_.theta.empty()) m_.theta = build_theta(fact_list(tb_), options_, s_, rng_);
  }

  // The stated weights, free ones of random sign and size, and the box of
  // each free weight: its sign, above the smallest magnitude, inside the
  // range and below the stated largest magnitudes.
  void draw_start() {
    for (const auto& [i, v] : stated_) negative_ -= v < 0;
    for (int i = 1; i <= n_; ++i)
      if (!stated_.count(i)) free_.push_back(i);
    const int nf = static_cast<int>(free_.size());
    std::vector<int> order = free_;
    rng_.shuffle(order);
    const long double a0 = std::log(static_cast<long double>(dec(options_.at("weight_size")[0])));
    const long double a1 = std::log(static_cast<long double>(dec(options_.at("weight_size")[1])));
    std::map<int, int> place;
    for (int j = 0; j < nf; ++j) place[free_[j]] = j;
    x_ = Vec(nf);
    for (int q = 0; q < nf; ++q) {
      const long double a = std::exp(a0 + rng_.unit() * (a1 - a0));
      x_(place[order[q]]) = q < negative_ ? -a : a;
    }
    blo_ = Vec(nf), bhi_ = Vec(nf);
    const long double floor = std::max<long double>(min_abs_ * 1.5L, std::exp(a0) / 10);
    for (int j = 0; j < nf; ++j) {
      const long double top = std::min<long double>(max_abs_, x_(j) < 0 ? -lo_ : hi_) * 0.95L;
      blo_(j) = x_(j) < 0 ? -top : floor;
      bhi_(j) = x_(j) < 0 ? -floor : top;
    }
  }

  // The conditions on the free weights: zero sum, orthogonality, the sum of
  // magnitudes, the stated predictions.
  void set_conditions() {
    const int nf = static_cast<int>(free_.size()), np = static_cast<int>(predictions_.size());
    const int nc = 1 + (orthogonal_ ? nin_ : 0) + (abs_sum_ > 0 ? 1 : 0) + np;
    C_ = Mat(nc, nf);
    target_ = Vec(nc);
    for (int j = 0; j < nf; ++j) {
      int r = 0;
      C_(r++, j) = 1;
      if (orthogonal_)
        for (int k = 1; k <= nin_; ++k) C_(r++, j) = s_.at(free_[j], k);
      if (abs_sum_ > 0) C_(r++, j) = x_(j) < 0 ? -1 : 1;
      for (int c = 0; c < np; ++c) C_(r++, j) = corr_[c][free_[j] - 1];
    }
    int r = 0;
    long double t = 0;
    for (const auto& [i, v] : stated_) t -= v;
    target_(r++) = t;
    if (orthogonal_)
      for (int k = 1; k <= nin_; ++k) {
        long double u = 0;
        for (const auto& [i, v] : stated_) u -= v * s_.at(i, k);
        target_(r++) = u;
      }
    if (abs_sum_ > 0) {
      long double u = abs_sum_;
      for (const auto& [i, v] : stated_) u -= std::fabs(v);
      target_(r++) = u;
    }
    for (int c = 0; c < np; ++c) {
      long double u = predictions_[c].value - trends_[c];
      for (const auto& [i, v] : stated_) u -= v * corr_[c][i - 1];
      target_(r++) = u;
    }
    M_ = C_.transpose() * (C_ * C_.transpose()).completeOrthogonalDecomposition().pseudoInverse();
  }

  void project(Vec& v) const { v += M_ * (target_ - C_ * v); }

  // Alternating projections between the conditions and the box.
  void project_into_box() {
    for (int round = 0; round < 20000; ++round) {
      project(x_);
      int outside = 0;
      for (int j = 0; j < x_.size(); ++j)
        if (x_(j) < blo_(j) || x_(j) > bhi_(j)) ++outside, x_(j) = std::clamp(x_(j), blo_(j), bhi_(j));
      if (round % 1000 == 0) tb_.say("  projection %d: %d outside\n", round, outside);
      if (outside == 0) break;
    }
  }

  // The design-point values inside the stated range as well: alternating
  // projections in the weights and the values together, between the affine
  // set of the conditions and z = R w + trend, and the two boxes.
  void hold_responses() {
    using MatD = Eigen::MatrixXd;
    using VecD = Eigen::VectorXd;
    const int nf = static_cast<int>(free_.size()), nc = static_cast<int>(C_.rows()), n = n_;
    const MatD R = correlation_matrix(tables_of(m_, s_)).cast<double>();
    VecD z0(n);
    for (int a = 1; a <= n; ++a) {
      long double u = trend_of(m_.beta, row_of(s_, a));
      for (const auto& [i, v] : stated_) u += v * R(a - 1, i - 1);
      z0(a - 1) = static_cast<double>(u);
    }
    MatD L = MatD::Zero(nc + n, nf + n);
    VecD c(nc + n);
    L.topLeftCorner(nc, nf) = C_.cast<double>();
    c.head(nc) = target_.cast<double>();
    std::vector<int> free_index;
    for (int j = 0; j < nf; ++j) L.block(nc, j, n, 1) = R.col(free_[j] - 1), free_index.push_back(free_[j] - 1);
    L.bottomRightCorner(n, n) = -MatD::Identity(n, n);
    c.tail(n) = -z0;
    const MatD K = L.transpose() * (L * L.transpose()).completeOrthogonalDecomposition().pseudoInverse();
    VecD v(nf + n), vlo(nf + n), vhi(nf + n);
    // The other values stay this share of the range inside it (option
    // "response_margin"; the table builder keeps its free responses 0.02 inside).
    const long double margin = options_.contains("response_margin") ? dec(options_.at("response_margin")) : 1e-6L;
    v.head(nf) = x_.cast<double>();
    v.tail(n) = R(Eigen::all, free_index) * v.head(nf) + z0;
    for (int j = 0; j < nf; ++j) vlo(j) = static_cast<double>(blo_(j)), vhi(j) = static_cast<double>(bhi_(j));
    for (int a = 0; a < n; ++a) {
      const bool pinned = pinned_points_.count(a + 1) > 0;
      long double zlo = pinned ? zmin_ : zmin_ + (zmax_ - zmin_) * margin, zhi = pinned ? zmax_ : zmax_ - (zmax_ - zmin_) * margin;
      if (m_.uselog) zlo = std::log(zlo - static_cast<long double>(m_.offset)), zhi = std::log(zhi - static_cast<long double>(m_.offset));
      vlo(nf + a) = static_cast<double>(zlo);
      vhi(nf + a) = static_cast<double>(zhi);
    }
    for (int round = 0; round < 30000; ++round) {
      v -= K * (L * v - c);
      int outside = 0;
      for (int j = 0; j < nf + n; ++j)
        if (v(j) < vlo(j) || v(j) > vhi(j)) ++outside, v(j) = std::clamp(v(j), vlo(j), vhi(j));
      if (outside == 0) break;
    }
    x_ = v.head(nf).cast<long double>();
  }

  // The free weights projected once more and rounded to 15 digits; weights
  // that the box held at one value are told apart in their last digit (the
  // facts may count distinct weights).
  std::vector<double> rounded_weights() {
    std::vector<double> w(n_, 0.0);
    for (const auto& [i, v] : stated_) w[i - 1] = v;
    project(x_);
    for (int j = 0; j < x_.size(); ++j) {
      const long double v = x_(j);
      if ((v < 0) != (blo_(j) < 0) || v <= lo_ || v >= hi_ || std::fabs(v) >= max_abs_ || std::fabs(v) <= min_abs_ * 1.2L)
        throw std::runtime_error("the weights do not settle inside their bounds");
      w[free_[j] - 1] = round15(v);
    }
    std::set<double> seen;
    for (const auto& [i, v] : stated_) seen.insert(v);
    for (int i : free_) {
      while (seen.count(w[i - 1])) {
        const long double unit = unit15(w[i - 1]);
        w[i - 1] = round15(w[i - 1] + (w[i - 1] < 0 ? unit : -unit));
      }
      seen.insert(w[i - 1]);
    }
    return w;
  }

  // Residuals of the sums after rounding: the least change of the free
  // weights below the median magnitude (fine last digits) sets them to zero.
  void zero_residuals(std::vector<double>& w) {
    const int nf = static_cast<int>(free_.size()), np = static_cast<int>(predictions_.size());
    std::vector<long double> mags;
    for (int i : free_) mags.push_back(std::fabs(w[i - 1]));
    std::nth_element(mags.begin(), mags.begin() + nf / 2, mags.end());
    const long double median = mags[nf / 2];
    std::vector<int> fine;
    for (int i : free_)
      if (std::fabs(w[i - 1]) < median && std::fabs(w[i - 1]) > min_abs_ * 2) fine.push_back(i);
    const int nq = static_cast<int>(fine.size()), nr = 1 + (orthogonal_ ? nin_ : 0) + np;
    Mat F(nr, nq);
    for (int j = 0; j < nq; ++j) {
      F(0, j) = 1;
      if (orthogonal_)
        for (int k = 1; k <= nin_; ++k) F(k, j) = s_.at(fine[j], k);
      for (int c = 0; c < np; ++c) F(nr - np + c, j) = corr_[c][fine[j] - 1];
    }
    const Mat G = F.transpose() * (F * F.transpose()).completeOrthogonalDecomposition().pseudoInverse();
    for (int round = 0; round < 6; ++round) {
      Vec r(nr);
      for (int k = 0; k < nr - np; ++k) r(k) = column_residual(w, s_, k);
      m_.pcoef = w;
      for (int c = 0; c < np; ++c) {
        double t;
        r(nr - np + c) = yj_at(m_, s_, predictions_[c].x, &t) - predictions_[c].value;
      }
      const Vec d = G * (-r);
      for (int j = 0; j < nq; ++j) w[fine[j] - 1] = round15(w[fine[j] - 1] + d(j));
    }
  }

  const TableBuild& tb_;
  const Json& options_;
  const DesignSetData& s_;
  Prng& rng_;
  const int n_, nin_;
  ModelData m_;
  std::map<int, double> stated_;
  int negative_ = -1;
  long double lo_ = -INFINITY, hi_ = INFINITY, min_abs_ = 0, max_abs_ = INFINITY, abs_sum_ = -1;
  bool orthogonal_ = false, estimate_sigmasqr_ = false;
  std::vector<Prediction> predictions_;
  std::set<int> pinned_points_;  // design points whose value is stated
  long double zmin_ = 0, zmax_ = 0;  // the range of the design-point values, when the options hold them in it
  std::vector<std::vector<long double>> corr_;
  std::vector<long double> trends_;
  std::vector<int> free_;
  Vec x_, blo_, bhi_, target_;
  Mat C_, M_;
};

// The last step of tables whose weights were solved elsewhere.
void finish(const TableBuild& tb, ModelData& m) {
  std::map<int, double> stated;
  for (const auto& f : fact_list(tb)) {
    if (f.value("table", "") != "pcoef") continue;
    const std::string kind = f.at("kind");
    if (kind == "entry") stated[f.at("index")] = dec(f.at("value"));
    if (kind == "entries") {
      int i = f.at("from");
      for (const auto& v : f.at("values")) stated[i++] = dec(v);
    }
    if (kind == "extreme" && f.contains("at")) stated[f.at("at")] = dec(f.at("value"));
  }
  for (int i = 1; i <= m.npts; ++i)
    if (!stated.count(i)) m.pcoef[i - 1] = round15(m.pcoef[i - 1]);
  Prng rng(0);
  tune_sums(m, fact_list(tb), stated, rng, false);
}

}  // namespace

TAVREL_BUILD_STAGE(d22_weights_direct) {
  tb.model = DirectWeights(tb, options, tb.rng()).build();
  tb.model_ready = true;
}

// The start of a later weight stage: the tables of d22_weights_direct with
// these options, drawn from a stream of their own ("seed").
TAVREL_BUILD_STAGE(d22_start_weights_direct) {
  Prng rng(std::stoull(options.at("seed").get<std::string>(), nullptr, 0));
  tb.model = DirectWeights(tb, options, rng).build();
}

TAVREL_BUILD_STAGE(d22_unstated_weights_to_15_digits) {
  finish(tb, tb.model);
  check_model_against_set(tb.model, tb.set(), tb.table_path);
}

}  // namespace tavrel::builder::d22
