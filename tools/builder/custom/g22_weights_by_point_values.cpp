// Stage g22_weights_by_point_values: the point weights of g22 (D22, a
// constant trend, stated values at design points and through func). The
// design-point values are K p + beta(1), K the correlations between design
// points, whose eigenvalues span 1e-4 to 2e2: weights in the directions of
// the small eigenvalues are large while the values stay moderate. The draw
// is p = K^-1/2 z (z normal), and every change of the weights is the least
// in the metric K^2 + mu I (a change of the design-point values and, less,
// of the weights). The conditions: the stated weights, the stated values (at
// design points, through func, the mean of the design-point values), the sum
// and the sum of magnitudes; design points are held inside the stated range
// of the design-point values and on the stated side of the plan's
// "threshold" (that of the model's constraint). Then the stated numbers of
// 14-, 13- and 12-digit weights are made by rounding free weights, the
// values met again, and the exact sum brought inside "sum_window" by the
// last digit of the smallest free 15-digit weight. With the plan option
// "grid" the design-point values are put on the grid of the predict_points
// fact first (G22Weights::on_grid) and the weights follow from them.
#include <Eigen/Dense>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "d22_facts.h"
#include "d22_point_values.h"
#include "fact_check.h"
#include "lattice.h"
#include "sums.h"

namespace tavrel::builder::d22 {
namespace {

struct Row {
  std::vector<long double> c;
  long double target;
  int point = 0;       // the design point whose value the row states, 0 for others
  long double half = 0;  // half the width of the stated window
};

// The input vector of a design of all `design` through func, with the
// design values of some variables replaced, scaled as func scales them.
std::vector<double> func_design(const facts::CheckContext& ctx, double design, const std::map<int, double>& set) {
  std::vector<double> x = ctx.func_input(design);
  const std::vector<double> lo = ctx.func_input(0), hi = ctx.func_input(1);
  for (const auto& [k, v] : set)
    x[k - 1] = static_cast<double>(lo[k - 1] + static_cast<long double>(v) * (static_cast<long double>(hi[k - 1]) - lo[k - 1]));
  return x;
}

// Moves the weights not held by the least change in the metric M that
// meets A w = b.
void project_metric(const Mat& metric, const Mat& a, const Vec& b, std::vector<long double>& raw, const std::vector<bool>& held) {
  std::vector<int> free;
  for (std::size_t i = 0; i < raw.size(); ++i)
    if (!held[i]) free.push_back(static_cast<int>(i));
  const Eigen::Index nf = static_cast<Eigen::Index>(free.size());
  Mat mf(nf, nf), af(a.rows(), nf);
  for (Eigen::Index j = 0; j < nf; ++j) {
    af.col(j) = a.col(free[j]);
    for (Eigen::Index l = 0; l < nf; ++l) mf(j, l) = metric(free[j], free[l]);
  }
  Vec cur(static_cast<Eigen::Index>(raw.size()));
  for (std::size_t i = 0; i < raw.size(); ++i) cur(i) = raw[i];
  const Vec r = b - a * cur;
  const Mat x = mf.ldlt().solve(af.transpose());
  const Vec d = x * (af * x).ldlt().solve(r);
  for (Eigen::Index j = 0; j < nf; ++j) raw[free[j]] += d(j);
}

// v rounded to d significant digits, the last of them not 0 (one unit
// further when it is), so that the stored double has exactly d digits.
double round_to(long double v, int d) {
  char b[64];
  auto r = std::to_chars(b, b + sizeof b, v, std::chars_format::scientific, d - 1);
  const char* e = std::find(b, r.ptr, 'e');
  if (e[-1] == '0') {
    long double t = 0;
    std::from_chars(b, r.ptr, t);
    int exp10 = 0;
    std::from_chars(e + 1 + (e[1] == '+'), r.ptr, exp10);
    r = std::to_chars(b, b + sizeof b, t + std::pow(10.0L, exp10 - (d - 1)), std::chars_format::scientific, d - 1);
  }
  return dec(std::string_view(b, static_cast<std::size_t>(r.ptr - b)));
}

// The stated values: each aimed at the middle of what its raw and its
// normalised statements allow together (normalised u = (v - t) / t).
std::vector<Row> value_rows(const TableBuild& tb, const ModelData& m, long double thresh) {
  const DesignSetData& s = tb.set();
  const facts::CheckContext ctx(tb.root, &s, &m);
  struct Window {
    std::vector<double> x;
    long double lo = -INFINITY, hi = INFINITY;
  };
  std::map<std::string, Window> windows;
  for (const Json& f : fact_list(tb)) {
    const std::string kind = f.at("kind");
    const std::string check = f.value("check", "");
    const long double tol = f.contains("tol") ? static_cast<long double>(dec(f.at("tol"))) : 0;
    const bool normalised = f.value("stage", "raw") == "normalised" || (kind == "custom" && check == "d22a_point_normalised");
    auto add = [&](const std::string& key, const std::vector<double>& x) {
      const long double v = dec(f.at("value"));
      Window& w = windows[key];
      w.x = x;
      w.lo = std::max(w.lo, normalised ? thresh * (1 + v - tol) : v - tol);
      w.hi = std::min(w.hi, normalised ? thresh * (1 + v + tol) : v + tol);
    };
    if (kind == "predict_point" || (kind == "custom" && check == "d22a_point_normalised")) {
      add("point " + std::to_string(f.at("point").get<int>()), row_of(s, f.at("point")));
    } else if (kind == "predict_func" && std::fabs(dec(f.at("design"))) <= 2 && f.contains("tol")) {
      add("design " + f.at("design").get<std::string>(), ctx.func_input(dec(f.at("design"))));
    } else if (kind == "custom" && check == "d22a_func_design") {
      std::map<int, double> set;
      for (const auto& [k, v] : f.at("set").items()) set[std::stoi(k)] = dec(v.get<std::string>());
      add("design " + f.at("design").get<std::string>() + " " + f.at("set").dump(), func_design(ctx, dec(f.at("design")), set));
    }
  }
  std::vector<Row> rows;
  for (const auto& [key, w] : windows) {
    if (!(w.lo < w.hi)) throw std::runtime_error("the raw and normalised values stated for " + key + " do not overlap");
    const auto corr = correlations_at(m, s, w.x);
    const int point = key.rfind("point ", 0) == 0 ? std::stoi(key.substr(6)) : 0;
    rows.push_back({std::vector<long double>(corr.begin(), corr.end()), (w.lo + w.hi) / 2 - m.beta[0], point, (w.hi - w.lo) / 2});
  }
  return rows;
}

struct G22Facts {
  std::map<int, double> fixed;         // stated weights
  long double lo = 0, hi = 0, min_abs = 0;
  long double abs_sum = 0, sum = 0, mean = 0;
  long double v_min = 0, v_max = 0;    // range of the design-point values
  std::set<int> pinned;                // design points whose value is stated
  int negative = 0;                    // negative weights
  int below = 0;                       // design points below the threshold
  std::set<int> on_threshold;          // not counted
  std::map<int, int, std::greater<int>> digit_counts;  // weights of fewer than 15 digits
};

G22Facts facts_of(const TableBuild& tb) {
  G22Facts g;
  g.fixed = stated_entries(tb, "pcoef");
  for (const Json& f : fact_list(tb)) {
    const std::string kind = f.at("kind"), check = f.value("check", ""), table = f.value("table", "");
    if (kind == "extreme" && table == "pcoef" && f.at("which") == "min") g.lo = dec(f.at("value"));
    if (kind == "extreme" && table == "pcoef" && f.at("which") == "max") g.hi = dec(f.at("value"));
    if (kind == "extreme" && table == "pcoef" && f.at("which") == "min_abs") g.min_abs = dec(f.at("value"));
    if (kind == "count" && table == "pcoef" && f.at("pred") == "negative") g.negative = f.at("count");
    if (kind == "sum" && table == "pcoef") g.sum = ldec(f.at("value"));
    if (check == "d22a_abs_sum") g.abs_sum = ldec(f.at("value"));
    if (check == "d22a_points_mean") g.mean = ldec(f.at("value"));
    if (kind == "predict_points_range") g.v_min = dec(f.at("min")), g.v_max = dec(f.at("max"));
    if (kind == "predict_point") g.pinned.insert(f.at("point").get<int>());
    if (check == "d22a_points_sign_counts") {
      g.below = f.at("negative");
      for (int i : f.value("except_points", std::vector<int>{})) g.on_threshold.insert(i);
    }
    if (check == "d22a_sig_digits" && table == "pcoef" && f.contains("counts"))
      for (const auto& [d, c] : f.at("counts").items())
        if (std::stoi(d) < 15) g.digit_counts[std::stoi(d)] = c.get<int>();
  }
  return g;
}

// The weights drawn along the small eigenvalues: p = K^-1/2 z, z normal,
// scaled to the stated sum of magnitudes.
std::vector<long double> drawn_weights(const Eigen::SelfAdjointEigenSolver<Mat>& eig, long double abs_sum, Prng& rng) {
  const Eigen::Index n = eig.eigenvalues().size();
  Vec z(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const long double u1 = std::max<long double>(rng.unit(), 1e-300L), u2 = rng.unit();
    z(i) = std::sqrt(-2 * std::log(u1)) * std::cos(2 * 3.14159265358979323846L * u2);
  }
  const Vec lam = eig.eigenvalues().cwiseMax(1e-12L);
  const Vec p0 = eig.eigenvectors() * (lam.cwiseSqrt().cwiseInverse().asDiagonal() * (eig.eigenvectors().transpose() * z));
  const long double scale = abs_sum / p0.cwiseAbs().sum();
  std::vector<long double> raw(n);
  for (Eigen::Index i = 0; i < n; ++i) raw[i] = p0(i) * scale;
  return raw;
}

// How the design-point values go onto the grid (plan option "grid").
struct GridOptions {
  int decimals = 0;
  Real tol = 0;
  Real slack = 0;           // the most a value may leave the grid before the weights are rounded
  Real slack_share = 0.25;  // share of slack * sqrt(points) the lattice leaves for the least change
  Real scale = 1000;        // integer scale of the lattice's conditions
  int moved = 150;          // points moved together by the lattice
  int tries = 6;
};

class G22Weights {
 public:
  G22Weights(const TableBuild& tb, const ModelData& m, long double thresh, Prng& rng)
      : tb_(tb), s_(tb.set()), m_(m), g_(facts_of(tb)), thresh_(thresh), rng_(rng), n_(s_.npts), kmat_(n_, n_) {
    for (int i = 1; i <= n_; ++i) {
      const auto r = correlations_at(m_, s_, row_of(s_, i));
      for (int l = 0; l < n_; ++l) kmat_(i - 1, l) = r[l];
    }
    const Mat ks = (kmat_ + kmat_.transpose()) / 2;
    Eigen::SelfAdjointEigenSolver<Mat> eig(ks);
    metric_ = ks * ks + 1e-3L * Mat::Identity(n_, n_);
    rows_ = value_rows(tb, m_, thresh_);
    stated_rows_ = rows_;
    Row mean{std::vector<long double>(n_, 0), (g_.mean - m_.beta[0]) * n_};
    for (int i = 0; i < n_; ++i)
      for (int l = 0; l < n_; ++l) mean.c[l] += kmat_(i, l);
    rows_.push_back(mean);
    rows_.push_back({std::vector<long double>(n_, 1), g_.sum});
    for (const auto& [i, v] : g_.fixed) {
      Row r{std::vector<long double>(n_, 0), v};
      r.c[i - 1] = 1;
      rows_.push_back(r);
    }
    raw_ = drawn_weights(eig, g_.abs_sum, rng_);
    held_.assign(n_, false);
  }

  std::vector<double> build(long double sum_lo, long double sum_hi, const GridOptions* grid) {
    settle();
    std::vector<double> w = grid ? on_grid(*grid, (sum_lo + sum_hi) / 2, (sum_hi - sum_lo) / 2) : with_digit_counts();
    meet_exact_sum(w, sum_lo, sum_hi);
    return w;
  }

 private:
  void solve(const std::vector<bool>& hold) {
    std::vector<Row> all = rows_;
    Row mag{std::vector<long double>(n_), g_.abs_sum};
    for (int i = 0; i < n_; ++i) mag.c[i] = raw_[i] < 0 ? -1 : 1;
    all.push_back(mag);
    Mat a(static_cast<Eigen::Index>(all.size()), n_);
    Vec b(static_cast<Eigen::Index>(all.size()));
    for (std::size_t r = 0; r < all.size(); ++r) {
      for (int i = 0; i < n_; ++i) a(r, i) = all[r].c[i];
      b(r) = all[r].target;
    }
    project_metric(metric_, a, b, raw_, hold);
  }

  long double point_value(int i) const {
    long double y = m_.beta[0];
    for (int l = 0; l < n_; ++l) y += kmat_(i - 1, l) * raw_[l];
    return y;
  }

  std::vector<long double> k_row(int i) const {
    std::vector<long double> r(n_);
    for (int l = 0; l < n_; ++l) r[l] = kmat_(i - 1, l);
    return r;
  }

  // Free weights that fall below the smallest magnitude or out of the range
  // are held inside; counts whether any changed sign.
  void hold_strays(int& moved, int& flipped, const std::vector<bool>& was_negative) {
    for (int i = 0; i < n_; ++i) {
      if (held_[i] || g_.fixed.count(i + 1)) continue;
      const long double v = raw_[i];
      if (std::fabs(v) < g_.min_abs * 3) raw_[i] = (v < 0 ? -1 : 1) * g_.min_abs * (3 + 30 * rng_.unit()), held_[i] = true, ++moved;
      else if (!(v > g_.lo * 0.97L && v < g_.hi * 0.97L))
        raw_[i] = (v < 0 ? g_.lo : g_.hi) * (0.5L + 0.4L * rng_.unit()), held_[i] = true, ++moved;
      else if ((v < 0) != was_negative[i]) ++flipped;
    }
  }

  // The smallest weights of the crowded sign turned to the other, until the
  // stated number of negative weights holds.
  int turn_signs() {
    int negatives = 0;
    for (int i = 0; i < n_; ++i) negatives += raw_[i] < 0;
    if (negatives == g_.negative) return 0;
    const bool from_negative = negatives > g_.negative;
    std::vector<int> cand;
    for (int i = 0; i < n_; ++i)
      if (!held_[i] && !g_.fixed.count(i + 1) && (raw_[i] < 0) == from_negative) cand.push_back(i);
    std::sort(cand.begin(), cand.end(), [&](int x, int y) { return std::fabs(raw_[x]) < std::fabs(raw_[y]); });
    int turned = 0;
    for (int t = 0; t < std::abs(negatives - g_.negative) && t < static_cast<int>(cand.size()); ++t) {
      raw_[cand[t]] = (from_negative ? 1 : -1) * g_.min_abs * (3 + 30 * rng_.unit());
      held_[cand[t]] = true, ++turned;
    }
    return turned;
  }

  // The range of the design-point values, then the count below the
  // threshold: the points nearest the threshold on the crowded side are
  // held just across it.
  int hold_points() {
    std::vector<int> side;
    int below = 0, out = 0;
    for (int i = 1; i <= n_; ++i) {
      const long double y = point_value(i);
      if (!g_.on_threshold.count(i)) below += y < thresh_;
      if (g_.pinned.count(i)) continue;
      side.push_back(i);
      if (y > g_.v_min + 1 && y < g_.v_max - 1) continue;
      const long double want = std::clamp(y, g_.v_min + 5 + 20 * rng_.unit(), g_.v_max - 5 - 20 * rng_.unit());
      rows_.push_back({k_row(i), want - m_.beta[0]});
      g_.pinned.insert(i), ++out;
    }
    if (out == 0 && below != g_.below) {
      const bool lower_too_many = below > g_.below;
      std::vector<int> cand;
      for (int i : side)
        if ((point_value(i) < thresh_) == lower_too_many) cand.push_back(i);
      std::sort(cand.begin(), cand.end(),
                [&](int a, int b) { return std::fabs(point_value(a) - thresh_) < std::fabs(point_value(b) - thresh_); });
      for (int t = 0; t < std::abs(below - g_.below); ++t) {
        const int i = cand.at(t);
        const long double want = thresh_ + (lower_too_many ? 1 : -1) * (0.5L + 2 * rng_.unit());
        rows_.push_back({k_row(i), want - m_.beta[0]});
        g_.pinned.insert(i), ++out;
      }
    }
    return out;
  }

  void settle() {
    for (int round = 0;; ++round) {
      std::vector<bool> was_negative(n_);
      for (int i = 0; i < n_; ++i) was_negative[i] = raw_[i] < 0;
      solve(held_);
      int moved = 0, flipped = 0;
      hold_strays(moved, flipped, was_negative);
      const int turned = moved == 0 && flipped == 0 ? turn_signs() : 0;
      const int out = moved == 0 && flipped == 0 && turned == 0 ? hold_points() : 0;
      if (moved == 0 && flipped == 0 && turned == 0 && out == 0) return;
      if (round > 300) throw std::runtime_error("the point weights of g22 do not settle");
    }
  }

  // The stated counts of short weights by rounding free weights drawn at
  // random, then the values met again by the 15-digit ones.
  std::vector<double> with_digit_counts() {
    std::vector<int> free;
    for (int i = 1; i <= n_; ++i)
      if (!g_.fixed.count(i)) free.push_back(i);
    rng_.shuffle(free);
    std::size_t j = 0;
    for (const auto& [d, count] : g_.digit_counts)
      for (int c = 0; c < count; ++c) digits_[free.at(j++)] = d;
    for (; j < free.size(); ++j) digits_[free[j]] = 15;
    std::vector<double> w(n_);
    std::vector<bool> hold_short(n_, false);
    for (const auto& [i, v] : g_.fixed) hold_short[i - 1] = true;
    for (int i = 0; i < n_; ++i) w[i] = g_.fixed.count(i + 1) ? g_.fixed.at(i + 1) : round_to(raw_[i], digits_[i + 1]);
    for (const auto& [i, d] : digits_)
      if (d < 15) hold_short[i - 1] = true;
    for (int pass = 0; pass < 3; ++pass) {
      for (int i = 0; i < n_; ++i) raw_[i] = w[i];
      solve(hold_short);
      for (int i = 0; i < n_; ++i)
        if (!hold_short[i]) w[i] = round_to(raw_[i], 15);
    }
    return w;
  }

  void meet_exact_sum(std::vector<double>& w, long double sum_lo, long double sum_hi) const {
    int small = -1;
    for (const auto& [i, d] : digits_)
      if (d == 15 && (small < 0 || std::fabs(w[i - 1]) < std::fabs(w[small - 1]))) small = i;
    for (int iter = 0;; ++iter) {
      const long double t = exact_sum(w);
      if (t > sum_lo && t < sum_hi) return;
      if (iter == 200) throw std::runtime_error("the exact sum of g22 does not settle");
      double next = round_to(static_cast<long double>(w[small - 1]) + ((sum_lo + sum_hi) / 2 - t), 15);
      if (next == w[small - 1]) next = round_to(w[small - 1] + std::copysign(unit15(w[small - 1]), (sum_lo + sum_hi) / 2 - t), 15);
      w[small - 1] = next;
    }
  }

  // The design-point values onto the grid. The stated points keep their
  // stated values; the others take integer grid values n (y = h n). The
  // weights are then K^-1 (y - beta(1)), so the stated weights, the sum and
  // the values through func are linear conditions A y = t on the values.
  // Rounding every value moves them far; "moved" points drawn at random
  // take the integer moves that bring them closest (a closest lattice
  // vector in the metric of what the slack can absorb), and the sum of the
  // grid values is held to the one integer the stated mean allows. Then the
  // least change e of the values (|e| at most "slack", off the grid by less
  // than the tolerance) meets the conditions exactly, with the stated
  // numbers of short weights (the smallest free ones rounded to 12, 13, 14
  // digits) among them; the last digits of the other weights are chosen
  // together (digits_15).
  std::vector<double> on_grid(const GridOptions& o, long double sum_target, long double sum_half) {
    tol_ = o.tol;
    const Real h = std::pow(10.0L, -o.decimals), beta1 = m_.beta[0];
    Eigen::PartialPivLU<Mat> lu(kmat_);
    const Mat kinv = lu.inverse();
    std::map<int, Real> fixed_z;  // 0-based point -> stated value - beta(1)
    for (const Row& r : stated_rows_)
      if (r.point) fixed_z[r.point - 1] = r.target;
    for (const auto& [i, v] : fixed_z)
      if (std::fabs((v + beta1) / h - std::nearbyint((v + beta1) / h)) * h > o.tol / 2)
        throw std::runtime_error("the stated value of point " + std::to_string(i + 1) + " is off the grid");
    std::vector<int> free;
    for (int i = 0; i < n_; ++i)
      if (!fixed_z.count(i)) free.push_back(i);
    const Eigen::Index nu = static_cast<Eigen::Index>(free.size());

    // The conditions on the weights (rows c, c p = t), as rows on the values.
    std::vector<Row> cond;
    for (const auto& [i, v] : g_.fixed) {
      Row r{std::vector<long double>(n_, 0), v};
      r.c[i - 1] = 1;
      cond.push_back(r);
    }
    cond.push_back({std::vector<long double>(n_, 1), sum_target});
    for (const Row& r : stated_rows_)
      if (!r.point) cond.push_back(r);
    auto rows_on_values = [&](const std::vector<Row>& rows, Mat& a_free, Vec& t_free) {
      const Eigen::Index m = static_cast<Eigen::Index>(rows.size());
      Mat c(m, n_);
      t_free.resize(m);
      for (Eigen::Index k = 0; k < m; ++k) {
        for (int l = 0; l < n_; ++l) c(k, l) = rows[k].c[l];
        t_free(k) = rows[k].target;
      }
      const Mat a = c * kinv;
      a_free.resize(m, nu);
      for (Eigen::Index j = 0; j < nu; ++j) a_free.col(j) = a.col(free[j]);
      for (const auto& [i, v] : fixed_z) t_free -= a.col(i) * v;
    };
    Mat a;
    Vec t;
    rows_on_values(cond, a, t);
    const Eigen::Index m = a.rows();
    const Mat gram = a * a.transpose();
    // The least change of the free values that meets the conditions.

    // The sum of the grid values of the free points that the mean allows.
    Real free_sum = g_.mean * n_;
    for (const auto& [i, v] : fixed_z) free_sum -= v + beta1;
    const long long want_sum = std::llround(free_sum / h);
    std::vector<long long> n0(nu);
    long long sum0 = 0;
    for (Eigen::Index j = 0; j < nu; ++j) sum0 += n0[j] = std::llround(point_value(free[j] + 1) / h);

    const Real budget = o.slack * std::sqrt(static_cast<Real>(nu)) * o.slack_share;
    Mat metric = Mat::Zero(m + 1, m + 1);
    metric.topLeftCorner(m, m) = gram * (budget * budget);
    metric(m, m) = 0.01L;
    std::vector<long long> grid;
    Vec e;
    for (int attempt = 0;; ++attempt) {
      if (attempt == o.tries) throw std::runtime_error("g22: no grid of the design-point values meets the conditions within the slack");
      std::vector<int> pick(nu);
      for (Eigen::Index j = 0; j < nu; ++j) pick[j] = static_cast<int>(j);
      rng_.shuffle(pick);
      pick.resize(std::min<std::size_t>(o.moved, pick.size()));
      Vec z0(nu);
      for (Eigen::Index j = 0; j < nu; ++j) z0(j) = n0[j] * h - beta1;
      Vec residual(m + 1);
      residual.head(m) = t - a * z0;
      residual(m) = static_cast<Real>(want_sum - sum0);
      Mat steps(m + 1, static_cast<Eigen::Index>(pick.size()));
      for (std::size_t c = 0; c < pick.size(); ++c) {
        steps.col(c).head(m) = a.col(pick[c]) * h;
        steps(m, c) = 1;
      }
      const std::vector<long> delta = closest_combination(steps, residual, metric, o.scale);
      if (delta.empty()) {
        tb_.say("  grid try %d: no lattice combination\n", attempt);
        continue;
      }
      grid = n0;
      long long total = 0, biggest = 0;
      for (std::size_t c = 0; c < pick.size(); ++c) grid[pick[c]] += delta[c], biggest = std::max<long long>(biggest, std::llabs(delta[c]));
      for (long long g : grid) total += g;
      Vec z(nu);
      for (Eigen::Index j = 0; j < nu; ++j) z(j) = grid[j] * h - beta1;
      e = least_norm_change(a, t - a * z);
      tb_.say("  grid try %d: moves up to %lld steps, grid sum off by %lld, least change %.3Lg (slack %.3Lg)\n", attempt, biggest,
              total - want_sum, e.cwiseAbs().maxCoeff(), o.slack);
      if (total == want_sum && e.cwiseAbs().maxCoeff() <= o.slack) break;
    }

    // The short weights: the smallest free ones, the fewest digits first.
    Vec zg(n_);
    for (const auto& [i, v] : fixed_z) zg(i) = v;
    for (Eigen::Index j = 0; j < nu; ++j) zg(free[j]) = grid[j] * h - beta1;
    Vec ze = zg;
    for (Eigen::Index j = 0; j < nu; ++j) ze(free[j]) += e(j);
    const Vec p = lu.solve(ze);
    std::vector<int> order;
    for (int i = 1; i <= n_; ++i)
      if (!g_.fixed.count(i)) order.push_back(i);
    std::sort(order.begin(), order.end(), [&](int x, int y) { return std::fabs(p(x - 1)) < std::fabs(p(y - 1)); });
    std::size_t next = 0;
    std::vector<Row> with_short = cond;
    std::map<int, double> short_w;
    for (auto it = g_.digit_counts.rbegin(); it != g_.digit_counts.rend(); ++it)
      for (int c = 0; c < it->second; ++c) {
        const int i = order.at(next++);
        digits_[i] = it->first;
        short_w[i] = round_to(p(i - 1), it->first);
        Row r{std::vector<long double>(n_, 0), short_w[i]};
        r.c[i - 1] = 1;
        with_short.push_back(r);
      }
    for (; next < order.size(); ++next) digits_[order[next]] = 15;
    Mat a2;
    Vec t2;
    rows_on_values(with_short, a2, t2);
    Vec zfree(nu);
    for (Eigen::Index j = 0; j < nu; ++j) zfree(j) = zg(free[j]);
    const Vec e2 = least_norm_change(a2, t2 - a2 * zfree);
    tb_.say("  short weights held too: least change %.3Lg\n", e2.cwiseAbs().maxCoeff());
    if (!(e2.cwiseAbs().maxCoeff() <= o.slack)) throw std::runtime_error("g22: the short weights take more than the slack");
    Vec zf = zg;
    for (Eigen::Index j = 0; j < nu; ++j) zf(free[j]) += e2(j);
    const Vec pf = lu.solve(zf);
    std::vector<double> w(n_);
    for (int i = 1; i <= n_; ++i) {
      if (g_.fixed.count(i)) w[i - 1] = g_.fixed.at(i);
      else if (short_w.count(i)) w[i - 1] = short_w.at(i);
      else w[i - 1] = round15(pf(i - 1));
    }
    digits_15(w, pf, sum_half);
    for (int i = 0; i < n_; ++i) raw_[i] = w[i];
    Real worst = 0;
    for (int i = 0; i < n_; ++i) worst = std::max(worst, std::fabs(point_value(i + 1) - (zg(i) + beta1)));
    tb_.say("  weights rounded: design-point values off the grid by up to %.3Lg, the sum off by %.3Lg\n", worst,
            static_cast<Real>(exact_sum(w)) - sum_target);
    if (!(worst < o.tol)) throw std::runtime_error("g22: the 15-digit weights leave the grid");
    return w;
  }

  // The 15-digit weights nearest the real ones pf in the values they give:
  // rounding each weight alone moves the design-point values by up to
  // about 1e-10 (a weight of 1e4 has a last digit of 1e-10). The last digits
  // are chosen together instead, by nearest planes (Babai) on the basis of
  // the value changes of one last-digit step of each weight, ordered by a
  // pivoted QR; the values through func and the sum of the weights count
  // as rows weighed by their stated windows. A digit choice that would end a weight in 0 (one
  // digit fewer) takes the other neighbour.
  void digits_15(std::vector<double>& w, const Vec& pf, Real sum_half) {
    std::vector<int> cols;
    for (const auto& [i, d] : digits_)
      if (d == 15) cols.push_back(i - 1);
    std::vector<const Row*> func;
    for (const Row& r : stated_rows_)
      if (!r.point) func.push_back(&r);
    const Eigen::Index nc = static_cast<Eigen::Index>(cols.size()), nr = n_ + static_cast<Eigen::Index>(func.size()) + 1;
    Vec d(n_);
    for (int i = 0; i < n_; ++i) d(i) = pf(i) - static_cast<Real>(w[i]);
    Mat rows(nr, n_);
    rows.topRows(n_) = kmat_;
    for (std::size_t f = 0; f < func.size(); ++f) {
      const Real weight = tol_ / func[f]->half;
      for (int l = 0; l < n_; ++l) rows(n_ + f, l) = func[f]->c[l] * weight;
    }
    rows.row(nr - 1).setConstant(tol_ / sum_half);
    Mat b(nr, nc);
    for (Eigen::Index j = 0; j < nc; ++j) b.col(j) = rows.col(cols[j]) * unit15(w[cols[j]]);
    const Vec c = rows * d;
    Eigen::ColPivHouseholderQR<Mat> qr(b);
    const Mat r = qr.matrixQR().topRows(nc).template triangularView<Eigen::Upper>();
    const Vec cq = (qr.householderQ().transpose() * c).head(nc);
    const auto perm = qr.colsPermutation().indices();
    Vec k = Vec::Zero(nc);
    for (Eigen::Index j = nc - 1; j >= 0; --j) {
      const Real v = (cq(j) - r.row(j).tail(nc - 1 - j).dot(k.tail(nc - 1 - j))) / r(j, j);
      const int i = cols[perm(j)];
      long step = std::lround(v);
      if (last_digit_zero(step15(w[i], step))) step += v > step ? 1 : -1;
      if (last_digit_zero(step15(w[i], step))) step -= 2 * (v > step - 1 ? 1 : -1);
      k(j) = step;
    }
    long biggest = 0;
    for (Eigen::Index j = 0; j < nc; ++j) {
      const int i = cols[perm(j)];
      biggest = std::max(biggest, std::labs(std::lround(k(j))));
      w[i] = step15(w[i], std::lround(k(j)));
    }
    tb_.say("  15-digit weights by nearest planes: last digits moved by up to %ld\n", biggest);
  }

  static bool last_digit_zero(double v) {
    char b[64];
    const auto r = std::to_chars(b, b + sizeof b, v, std::chars_format::scientific, 14);
    return std::find(b, r.ptr, 'e')[-1] == '0';
  }

  const TableBuild& tb_;
  const DesignSetData& s_;
  const ModelData& m_;
  G22Facts g_;
  long double thresh_;
  Prng& rng_;
  int n_;
  Mat kmat_, metric_;
  std::vector<Row> rows_, stated_rows_;
  Real tol_ = 0;
  std::vector<long double> raw_;
  std::vector<bool> held_;
  std::map<int, int> digits_;
};

}  // namespace

TAVREL_BUILD_STAGE(g22_weights_by_point_values) {
  G22Weights weights(tb, tb.model, dec(options.at("threshold")), tb.rng());
  GridOptions grid;
  if (options.contains("grid")) {
    const Json& g = options.at("grid");
    const Json* f = fact_of_kind(tb, "predict_points");
    if (!f) throw std::runtime_error("g22_weights_by_point_values: a grid needs a predict_points fact");
    grid.decimals = f->at("decimals");
    grid.tol = ldec(f->at("tol"));
    grid.slack = ldec(g.at("slack"));
    if (g.contains("slack_share")) grid.slack_share = ldec(g.at("slack_share"));
    if (g.contains("scale")) grid.scale = ldec(g.at("scale"));
    grid.moved = g.value("moved", grid.moved);
    grid.tries = g.value("tries", grid.tries);
  }
  tb.model.pcoef = weights.build(ldec(options.at("sum_window").at(0)), ldec(options.at("sum_window").at(1)),
                                 options.contains("grid") ? &grid : nullptr);
  check_model_against_set(tb.model, tb.set(), tb.table_path);
}

}  // namespace tavrel::builder::d22
