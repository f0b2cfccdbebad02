// Stage d56_profile_fit_weights: weights with a stated profile for the D56
// models whose facts state many single weights, a profile of the others
// (signs, counts by size, the sum of magnitudes, block means) and the values
// at some design points (g59, g61, g62, g64). Random responses give weights
// of thousands; these models' weights are moderate, so the start comes from
// weights: the weights of responses R^alpha times random values (between
// white responses, alpha 0, and white weights, alpha 1), the stated number of
// negative ones, then rounds of a regularised least-squares fit: each free
// weight stays near its target (relative to its size), each response near
// its start clipped into its interval, and every linear condition of the
// facts holds exactly (stated responses, the zero sum, orthogonality for a
// linear trend, predictions at given inputs, sums of magnitudes with the
// current signs). Weights or responses that leave their intervals are pulled
// harder in the next round.
//
// The weights are left in the model record: as the tables (then followed by
// d56_sum_last_digits; the responses are not on their grid, see the facts
// declared not met) or as the start of d56_lattice_weights ("start":
// "weights"), which puts the responses onto their grids.
//
// Options: "seed" (a stream of its own, replaying the draws of
// d56_model_from_facts; default: the table's stream); "r_power" [alpha,
// spread] (spread: the standard deviation of the start responses around the
// trend); "range" [lo, hi] of the responses (default: the facts' range of the
// design-point values), kept "margin" inside; "floor" (smallest free
// magnitude), "cap" (largest) or "classes" [[count, lo, hi], ..] (intervals
// of magnitude, largest weights first, given after "class_round" rounds);
// "response_spread", "weight_spread" (how far responses and weights may move
// in the fit); "adaptive_signs" (the sign targets follow the fit, the count
// kept by turning the smallest weights); "pull_cap"; "rounds".
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <optional>
#include <stdexcept>

#include "d56_model.h"
#include "decimals.h"
#include "fact_check.h"

namespace tavrel::builder {
namespace {

using facts::number;

struct Row {
  Vec a;  // a . p = target
  Real target;
};

class ProfileFit {
 public:
  ProfileFit(const ModelData& m, const DesignSetData& set, const Json& fl, const Json& st, Prng& rng, bool verbose)
      : m_(m), set_(set), fl_(fl), st_(st), rng_(rng), verbose_(verbose), n_(set.npts) {}

  std::vector<double> weights();

 private:
  Real yscale(Real z) const { return m_.uselog ? std::log(z - m_.offset) : z; }
  Real zscale(Real y) const { return m_.uselog ? std::exp(y) + m_.offset : y; }
  Real trend_at(const std::vector<double>& x) const;
  void read_responses();
  void fixed_rows();
  void start_weights();
  void fix_signs();
  void assign_responses();
  void assign_classes();
  void fit_round(int round);
  void follow_signs();
  void report_round(int round, int outside, int astray, int flipped) const;

  const ModelData& m_;
  const DesignSetData& set_;
  const Json& fl_;
  const Json& st_;
  Prng& rng_;
  bool verbose_;
  int n_;
  bool linear_ = false;
  Mat R_;
  Vec fb_;
  std::map<int, Real> fixed_z_;  // stated responses
  Real lo_ = NAN, hi_ = NAN, margin_ = 0;
  std::vector<Row> rows_;
  const Json* abs_sum_ = nullptr;
  const Json* neg_fact_ = nullptr;
  std::vector<std::pair<std::pair<int, int>, Real>> means_;
  Vec p_;
  std::vector<bool> is_stated_;
  std::vector<Real> wlo_, whi_, zlo_, zhi_;
  // The fit: free weights fr_, their targets pt_ and pulls pw_, the start p0_
  // and its responses y0_, the pulls of the responses wy_.
  std::vector<int> fr_;
  Mat RF_;
  Vec p0_, y0_, wy_, pw_, pt_;
  Real sy_ = 0, sp_ = 1, pull_cap_ = 1e4L;
};

Real ProfileFit::trend_at(const std::vector<double>& x) const {
  Real v = m_.beta[0];
  if (linear_)
    for (int k = 1; k <= set_.nin; ++k) v += static_cast<Real>(m_.beta[k]) * x[k - 1];
  return v;
}

// The stated responses and the range of the responses.
void ProfileFit::read_responses() {
  for (const auto& f : fl_) {
    const std::string kind = f.at("kind");
    if (kind == "predict_point") fixed_z_[f.at("point")] = number(f.at("value"));
    if (kind == "predict_points_range") lo_ = number(f.at("min")), hi_ = number(f.at("max"));
    if (f.value("check", "") == "d56_points_extreme" && f.contains("value"))
      (f.at("which") == "min" ? lo_ : hi_) = number(f.at("value"));
  }
  if (st_.contains("range")) lo_ = dec(st_.at("range")[0]), hi_ = dec(st_.at("range")[1]);
  margin_ = st_.contains("margin") ? static_cast<Real>(dec(st_.at("margin"))) : 0.02L * (hi_ - lo_);
}

// Linear conditions that do not depend on the current weights.
void ProfileFit::fixed_rows() {
  const int nin = set_.nin;
  rows_.push_back({Vec::Ones(n_), 0});
  if (d56::find_fact(fl_, "orthogonal"))
    for (int k = 1; k <= nin; ++k) {
      Vec a(n_);
      for (int i = 0; i < n_; ++i) a(i) = set_.at(i + 1, k);
      rows_.push_back({a, 0});
    }
  for (auto [i, z] : fixed_z_) rows_.push_back({R_.row(i - 1).transpose(), yscale(z) - fb_(i - 1)});
  const ModelTables t0 = tables_of(m_, set_);
  for (const auto& f : fl_) {
    const bool at = f.at("kind") == "predict_at" && d56::to_a_tolerance(f);
    const bool below = f.value("check", "") == "d56_predict_below_beta1";
    if (!at && !below) continue;
    const std::vector<double> x = d56::input_of(f, nin);
    const auto c = correlations(t0, x.data());
    Vec a(n_);
    for (int i = 0; i < n_; ++i) a(i) = c[i];
    const Real v = number(f.at("value"));
    rows_.push_back({a, below ? -v : yscale(v) - trend_at(x)});
  }
  abs_sum_ = d56::find_fact(fl_, "pcoef-abs-sum");
  for (const auto& f : fl_)
    if (f.value("check", "") == "d56_mean_abs") means_.push_back({{f.at("over")[0], f.at("over")[1]}, number(f.at("value"))});
}

// The stated weights, and the free ones from R^alpha times noise ("r_power").
void ProfileFit::start_weights() {
  p_ = Vec::Zero(n_);
  is_stated_.assign(n_, false);
  for (auto [j, v] : d56::stated_weights(fl_)) p_(j - 1) = v, is_stated_[j - 1] = true;
  if (!st_.contains("r_power")) return;
  const Real alpha = dec(st_.at("r_power")[0]), spread = dec(st_.at("r_power")[1]);
  Eigen::SelfAdjointEigenSolver<Mat> eig(R_);
  Vec w(n_);
  for (int i = 0; i < n_; ++i) w(i) = 2 * rng_.unit() - 1;
  Vec lam = eig.eigenvalues();
  for (int i = 0; i < n_; ++i) lam(i) = std::pow(std::max<Real>(lam(i), 1e-30L), alpha - 1);
  Vec v = eig.eigenvectors() * (lam.asDiagonal() * (eig.eigenvectors().transpose() * w));
  const Vec yv = R_ * v;
  const Real sd = std::sqrt(yv.squaredNorm() / n_);
  for (int i = 0; i < n_; ++i)
    if (!is_stated_[i]) p_(i) = v(i) * spread / sd;
}

// The stated count of negative weights, by turning the smallest free ones.
void ProfileFit::fix_signs() {
  if (!neg_fact_) return;
  const int want = neg_fact_->at("count");
  std::vector<int> order(n_);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int a, int b) { return std::fabs(p_(a)) < std::fabs(p_(b)); });
  int have = 0;
  for (int i = 0; i < n_; ++i) have += p_(i) < 0;
  for (int i : order) {
    if (have == want) break;
    if (is_stated_[i]) continue;
    if (have > want && p_(i) < 0) p_(i) = -p_(i), --have;
    else if (have < want && p_(i) > 0) p_(i) = -p_(i), ++have;
  }
}

// Each point's interval of responses: the range, and for a stated count of
// points above a bound, the points of highest start response above it (with
// the stated point of the largest value among them) and the others below it.
void ProfileFit::assign_responses() {
  const Vec ys = fb_ + R_ * p_;
  const Json* above = nullptr;
  int at_max = 0;
  for (const auto& f : fl_) {
    if (f.value("check", "") == "d56_points_count_above") above = &f;
    if (f.value("check", "") == "d56_points_extreme" && f.at("which") == "max") at_max = f.at("at");
  }
  if (!above) return;
  const Real bound = number(above->at("bound"));
  std::vector<int> order(n_);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int a, int b) { return ys(a) > ys(b); });
  if (at_max) order.erase(std::find(order.begin(), order.end(), at_max - 1)), order.insert(order.begin(), at_max - 1);
  const int count = above->at("count");
  for (int q = 0; q < n_; ++q) {
    const int i = order[q];
    if (q < count) zlo_[i] = bound + margin_;
    else zhi_[i] = bound - margin_;
  }
  if (at_max) zlo_[at_max - 1] = hi_ - margin_, zhi_[at_max - 1] = hi_;
  for (int q = 1; q < n_; ++q) zhi_[order[q]] = std::min(zhi_[order[q]], hi_ - 2 * margin_);
}

// The classes [count, lo, hi] of "classes", given to the free weights in the
// order of their magnitudes (largest first); the magnitudes are put into
// their intervals.
void ProfileFit::assign_classes() {
  std::vector<int> order;
  for (int i = 0; i < n_; ++i)
    if (!is_stated_[i]) order.push_back(i);
  std::sort(order.begin(), order.end(), [&](int a, int b) { return std::fabs(p_(a)) > std::fabs(p_(b)); });
  std::size_t at = 0;
  for (const auto& c : st_.at("classes"))
    for (int q = 0; q < c[0].get<int>() && at < order.size(); ++q, ++at)
      wlo_[order[at]] = dec(c[1]), whi_[order[at]] = dec(c[2]);
  if (at != order.size()) throw std::runtime_error("the classes hold " + std::to_string(at) + " of the free weights");
  for (int i : order) {
    const Real a = std::fabs(p_(i));
    if (a < wlo_[i] || a > whi_[i]) p_(i) = std::copysign(wlo_[i] * std::pow(whi_[i] / wlo_[i], 0.2L + 0.6L * rng_.unit()), p_(i));
  }
}

// One round of the least-squares fit of the free weights, the conditions
// (with the current signs for the sums of magnitudes) held exactly.
void ProfileFit::fit_round(int) {
  const int nf = static_cast<int>(fr_.size());
  Vec cst = fb_;
  for (int j = 0; j < n_; ++j)
    if (is_stated_[j]) cst += R_.col(j) * p_(j);
  Vec t(n_);
  for (int i = 0; i < n_; ++i) t(i) = yscale(std::clamp<Real>(zscale(y0_(i)), zlo_[i] + margin_ / 2, zhi_[i] - margin_ / 2));
  std::vector<Row> all = rows_;
  if (abs_sum_) {
    Vec a(n_);
    for (int i = 0; i < n_; ++i) a(i) = p_(i) < 0 ? -1 : 1;
    all.push_back({a, number(abs_sum_->at("value"))});
  }
  for (const auto& [over, mean] : means_) {
    Vec a = Vec::Zero(n_);
    for (int i = over.first; i <= over.second; ++i) a(i - 1) = p_(i - 1) < 0 ? -1 : 1;
    all.push_back({a, mean * (over.second - over.first + 1)});
  }
  const int mc = static_cast<int>(all.size());
  Vec wp(nf);
  for (int c = 0; c < nf; ++c) wp(c) = pw_(c) / std::pow(sp_ * (std::fabs(p0_(fr_[c])) + wlo_[fr_[c]] + 0.01L), 2);
  Mat K = Mat::Zero(nf + mc, nf + mc);
  Vec rhs = Vec::Zero(nf + mc);
  const Mat WR = (wy_ / (sy_ * sy_)).asDiagonal() * RF_;
  K.topLeftCorner(nf, nf) = RF_.transpose() * WR;
  for (int c = 0; c < nf; ++c) K(c, c) += wp(c);
  rhs.head(nf) = WR.transpose() * (t - cst);
  for (int c = 0; c < nf; ++c) rhs(c) += wp(c) * pt_(c);
  for (int r = 0; r < mc; ++r) {
    Real target = all[r].target;
    for (int j = 0; j < n_; ++j)
      if (is_stated_[j]) target -= all[r].a(j) * p_(j);
    for (int c = 0; c < nf; ++c) K(nf + r, c) = K(c, nf + r) = all[r].a(fr_[c]);
    rhs(nf + r) = target;
  }
  const Vec sol = K.fullPivLu().solve(rhs);
  for (int c = 0; c < nf; ++c) p_(fr_[c]) = sol(c);
}

// "adaptive_signs": the targets follow the fit, and the stated count of
// negative weights is kept by turning the smallest weights of the wrong sign
// (at the floor's size), which the next round then fits.
void ProfileFit::follow_signs() {
  p0_ = p_;
  const int want = neg_fact_->at("count");
  int have = 0;
  for (int i = 0; i < n_; ++i) have += p0_(i) < 0;
  std::vector<int> order(fr_);
  std::sort(order.begin(), order.end(), [&](int a, int b) { return std::fabs(p0_(a)) < std::fabs(p0_(b)); });
  for (int i : order) {
    if (have == want) break;
    if ((have > want) != (p0_(i) < 0)) continue;
    have += p0_(i) < 0 ? -1 : 1;
    p0_(i) = -std::copysign(std::max<Real>(std::fabs(p0_(i)), wlo_[i] * 1.2L), p0_(i));
  }
  for (std::size_t c = 0; c < fr_.size(); ++c) pt_(c) = p0_(fr_[c]);
}

void ProfileFit::report_round(int round, int outside, int astray, int flipped) const {
  if (!verbose_) return;
  const Vec y = fb_ + R_ * p_;
  Real asum = 0, zmin = INFINITY, zmax = -INFINITY;
  for (int i = 0; i < n_; ++i) asum += std::fabs(p_(i)), zmin = std::min(zmin, zscale(y(i))), zmax = std::max(zmax, zscale(y(i)));
  std::fprintf(stderr, "  round %d: %d outside, %d weights astray (%d signs); weights %.4Lg..%.4Lg (|sum| %.6Lg), responses %.5Lg..%.5Lg\n",
               round, outside, astray, flipped, p_.minCoeff(), p_.maxCoeff(), asum, zmin, zmax);
}

std::vector<double> ProfileFit::weights() {
  const int nin = set_.nin;
  for (int k = 1; k <= nin; ++k) linear_ = linear_ || m_.beta[k] != 0.0;
  R_ = correlation_matrix(tables_of(m_, set_));
  fb_.resize(n_);
  for (int i = 0; i < n_; ++i) {
    std::vector<double> x(nin);
    for (int k = 1; k <= nin; ++k) x[k - 1] = set_.at(i + 1, k);
    fb_(i) = trend_at(x);
  }
  read_responses();
  fixed_rows();
  start_weights();
  neg_fact_ = d56::find_fact(fl_, "pcoef-negative");
  fix_signs();
  const Real floor_abs = st_.contains("floor") ? static_cast<Real>(dec(st_.at("floor"))) : 0;
  const Real cap = st_.contains("cap") ? static_cast<Real>(dec(st_.at("cap"))) : INFINITY;
  wlo_.assign(n_, floor_abs), whi_.assign(n_, cap);
  zlo_.assign(n_, lo_ + margin_), zhi_.assign(n_, hi_ - margin_);
  assign_responses();

  const int class_round = st_.contains("classes") ? st_.value("class_round", 8) : -1;
  p0_ = p_;
  wy_ = Vec::Constant(n_, 1);
  sy_ = st_.contains("response_spread") ? static_cast<Real>(dec(st_.at("response_spread"))) : 0.1L * (hi_ - lo_);
  sp_ = st_.contains("weight_spread") ? static_cast<Real>(dec(st_.at("weight_spread"))) : 1;
  for (int i = 0; i < n_; ++i)
    if (!is_stated_[i]) fr_.push_back(i);
  const int nf = static_cast<int>(fr_.size());
  RF_.resize(n_, nf);
  for (int c = 0; c < nf; ++c) RF_.col(c) = R_.col(fr_[c]);
  y0_ = fb_ + R_ * p0_;
  pw_ = Vec::Constant(nf, 1), pt_.resize(nf);
  for (int c = 0; c < nf; ++c) pt_(c) = p0_(fr_[c]);
  const int rounds = st_.value("rounds", 20);
  // How much harder than at the start a stray weight or response may be pulled.
  pull_cap_ = st_.contains("pull_cap") ? static_cast<Real>(dec(st_.at("pull_cap"))) : 1e4L;
  for (int round = 0; round < rounds; ++round) {
    if (round == class_round) {
      // The classes go by the magnitudes of the fit so far.
      assign_classes();
      fix_signs();
      std::fill(zlo_.begin(), zlo_.end(), lo_ + margin_), std::fill(zhi_.begin(), zhi_.end(), hi_ - margin_);
      assign_responses();
      p0_ = p_;
      for (int c = 0; c < nf; ++c) pt_(c) = p0_(fr_[c]), pw_(c) = 1;
      y0_ = fb_ + R_ * p0_;
      wy_.setConstant(1);
    }
    fit_round(round);
    if (st_.value("adaptive_signs", false) && neg_fact_) follow_signs();
    // Weights beyond the cap or below the floor are pulled back harder in
    // the next round, towards a target inside.
    int astray = 0, flipped = 0;
    for (int c = 0; c < nf; ++c) {
      const int i = fr_[c];
      const Real a = std::fabs(p_(i));
      if (a < wlo_[i] || a > whi_[i] || (p_(i) < 0) != (p0_(i) < 0)) {
        ++astray;
        if ((p_(i) < 0) != (p0_(i) < 0)) ++flipped;
        pw_(c) = std::min<Real>(pw_(c) * 2, pull_cap_);
        pt_(c) = std::copysign(std::clamp<Real>(a, wlo_[i] * 1.2L, whi_[i] * 0.9L), p0_(i));
      }
    }
    // A response that leaves its interval weighs more in the next round.
    const Vec y = fb_ + R_ * p_;
    int outside = 0;
    for (int i = 0; i < n_; ++i) {
      const Real z = zscale(y(i));
      if (!fixed_z_.count(i + 1) && (z < zlo_[i] || z > zhi_[i])) wy_(i) = std::min<Real>(wy_(i) * 2, pull_cap_), ++outside;
    }
    report_round(round, outside, astray, flipped);
  }
  fix_signs();
  std::vector<double> out(n_);
  for (int i = 0; i < n_; ++i) out[i] = is_stated_[i] ? static_cast<double>(p_(i)) : round15(p_(i));
  return out;
}

}  // namespace

TAVREL_BUILD_STAGE(d56_profile_fit_weights) {
  const Json& fl = tb.facts.at("facts");
  if (options.contains("seed")) {
    // A stream of its own: the model record is built again from it, so that
    // the fit draws where it would after d56_model_from_facts.
    Prng rng(std::stoull(options.at("seed").get<std::string>(), nullptr, 0));
    const ModelData m = d56::model_from_facts(fl, d56::stage_options(tb, "d56_model_from_facts"), tb.name, tb.set(), rng);
    tb.model.pcoef = ProfileFit(m, tb.set(), fl, options, rng, tb.verbose).weights();
  } else {
    tb.model.pcoef = ProfileFit(tb.model, tb.set(), fl, options, tb.rng(), tb.verbose).weights();
  }
}

}  // namespace tavrel::builder
