// Stage d22_weights_to_sums: the point weights of a model over D22 whose
// facts bound them and state at most a few values of the prediction (g23,
// g24, g33). The stated weights are set as given; the free ones are drawn
// log-uniform in "draw" [lo, hi] with the stated number of negative ones and
// scaled to the stated sum of magnitudes with a zero sum, each inside
// "range" [lo, hi]. Stated predictions (at design points, at the corners of
// the box of the design points, at its midpoint), the sum and the sum of
// magnitudes are then met together by the least change of the free weights
// (repeated after the rounding to 15 digits), and the exact sum is brought
// inside "sum_window" [lo, hi] (within the stated digits) by stepping the
// last digit of the smallest free weight.
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <vector>

#include "d22_facts.h"
#include "d22_point_values.h"
#include "kriging.h"
#include "response_model.h"
#include "sums.h"

namespace tavrel::builder::d22 {
namespace {

struct Prediction {
  std::vector<double> x;  // the model input
  long double value, tol;
};

struct WeightRule {
  std::map<int, double> fixed;
  int negative = 0;
  long double lo = 0, hi = 0;            // the free weights lie strictly inside
  long double draw_lo = 0, draw_hi = 0;  // magnitudes drawn log-uniform, before scaling
  long double abs_sum = 0;               // sum of magnitudes
  long double sum_lo = 0, sum_hi = 0;    // the exact sum lies within
  std::vector<Prediction> predictions;
};

// The lower corner, the upper corner or the midpoint of the box of the
// design points.
std::vector<double> box_point(const DesignSetData& s, int which) {
  std::vector<double> x(s.nin);
  for (int k = 1; k <= s.nin; ++k) {
    double lo = s.at(1, k), hi = lo;
    for (int i = 2; i <= s.npts; ++i) lo = std::min(lo, s.at(i, k)), hi = std::max(hi, s.at(i, k));
    x[k - 1] = which == 0 ? lo : which == 1 ? hi : (lo + hi) / 2;
  }
  return x;
}

// The stated predictions that are linear in the weights on the natural
// scale, in the order of the fact file.
std::vector<Prediction> stated_predictions(const TableBuild& tb) {
  const DesignSetData& s = tb.set();
  std::vector<Prediction> out;
  for (const Json& f : fact_list(tb)) {
    const std::string kind = f.at("kind");
    if (kind == "predict_point") out.push_back({row_of(s, f.at("point")), ldec(f.at("value")), ldec(f.at("tol"))});
    if (kind == "predict_func" && f.value("stage", "raw") == "raw" && f.contains("tol")) {
      const double design = dec(f.at("design"));
      if (design == 0 || design == 1) out.push_back({box_point(s, static_cast<int>(design)), ldec(f.at("value")), ldec(f.at("tol"))});
    }
    if (kind == "custom" && f.at("check") == "d22a_predict_nonfinite" && f.value("midpoint", false))
      out.push_back({box_point(s, 2), ldec(f.at("expect")), ldec(f.at("tol"))});
  }
  return out;
}

double predict(const ModelData& m, const DesignSetData& s, const std::vector<double>& x) {
  std::vector<double> dxp(static_cast<std::size_t>(s.npts) * s.nin);
  return predict_reference(tables_of(m, s), x.data(), dxp.data());
}

// Moves the free weights by the least change that meets the stated
// predictions, the sum of magnitudes (signs kept) and the sum, then rounds
// them to 15 digits; repeated until every stated prediction is within a
// fifth of its tolerance. A weight that the step would take across zero or
// out of the range stops short, inside, and is held from then on.
void meet_conditions(const WeightRule& p, const DesignSetData& s, ModelData& m, std::vector<int> free) {
  const int nc = static_cast<int>(p.predictions.size()) + 2;
  std::vector<std::vector<double>> corr;
  for (const auto& c : p.predictions) corr.push_back(correlations(tables_of(m, s), c.x.data()));
  for (int iter = 0; iter < 60; ++iter) {
    const int nf = static_cast<int>(free.size());
    Mat C(nc, nf);
    Vec res(nc);
    bool done = true;
    for (std::size_t c = 0; c < p.predictions.size(); ++c) {
      for (int j = 0; j < nf; ++j) C(c, j) = corr[c][free[j] - 1];
      res(c) = p.predictions[c].value - predict(m, s, p.predictions[c].x);
      done = done && std::fabs(res(c)) <= p.predictions[c].tol / 5;
    }
    long double total = 0, mag = 0;
    for (double w : m.pcoef) total += w, mag += std::fabs(w);
    for (int j = 0; j < nf; ++j) C(nc - 2, j) = 1, C(nc - 1, j) = m.pcoef[free[j] - 1] < 0 ? -1 : 1;
    res(nc - 2) = (p.sum_lo + p.sum_hi) / 2 - total;
    res(nc - 1) = p.abs_sum - mag;
    done = done && std::fabs(res(nc - 1)) <= p.abs_sum * 1e-7L;
    if (done) return;
    const Vec d = C.transpose() * (C * C.transpose()).ldlt().solve(res);
    std::vector<int> keep;
    const long double margin = std::max(p.draw_lo, 1e-3L);
    for (int j = 0; j < nf; ++j) {
      double& w = m.pcoef[free[j] - 1];
      const long double v = w + d(j);
      if (v > p.lo && v < p.hi && (v < 0) == (w < 0) && std::fabs(v) >= margin) {
        w = round15(v);
        keep.push_back(free[j]);
      } else {
        const bool neg = w < 0;
        long double t = std::clamp<long double>(v, p.lo * 0.9L, p.hi * 0.9L);
        if ((t < 0) != neg || std::fabs(t) < margin) t = neg ? -margin : margin;
        w = round15(t);
      }
    }
    free = keep;
  }
  throw std::runtime_error("the stated predictions are not met");
}

// The free weights drawn and scaled to a zero sum and the sum of magnitudes.
std::vector<double> drawn_weights(const WeightRule& p, int n, std::vector<int>& free, Prng& rng) {
  std::vector<double> w(n, 0.0);
  long double fixed_pos = 0, fixed_neg = 0;
  int negative = p.negative;
  for (const auto& [i, v] : p.fixed) {
    w[i - 1] = v;
    (v > 0 ? fixed_pos : fixed_neg) += std::fabs(v);
    negative -= v < 0;
  }
  for (int i = 1; i <= n; ++i)
    if (!p.fixed.count(i)) free.push_back(i);
  rng.shuffle(free);
  const long double log_lo = std::log(p.draw_lo), log_hi = std::log(p.draw_hi);
  std::vector<long double> raw(n, 0);
  long double pos = 0, neg = 0;
  for (std::size_t m = 0; m < free.size(); ++m) {
    const long double a = std::exp(log_lo + (log_hi - log_lo) * rng.unit());
    raw[free[m] - 1] = static_cast<int>(m) < negative ? -a : a;
    (static_cast<int>(m) < negative ? neg : pos) += a;
  }
  const long double half = p.abs_sum / 2;
  const long double sp = (half - fixed_pos) / pos, sn = (half - fixed_neg) / neg;
  for (int i : free) {
    const long double v = raw[i - 1] * (raw[i - 1] > 0 ? sp : sn);
    if (!(v > p.lo && v < p.hi)) throw std::runtime_error("a free weight leaves the range: widen the draw");
    w[i - 1] = round15(v);
  }
  return w;
}

WeightRule rule_of(const TableBuild& tb, const Json& options) {
  WeightRule p;
  p.fixed = stated_entries(tb, "pcoef");
  for (const Json& f : fact_list(tb))
    if (f.at("kind") == "count" && f.value("table", "") == "pcoef" && f.at("pred") == "negative") p.negative = f.at("count");
  p.abs_sum = ldec(fact_of_kind(tb, "custom", "d22a_abs_sum")->at("value"));
  p.lo = dec(options.at("range").at(0)), p.hi = dec(options.at("range").at(1));
  p.draw_lo = ldec(options.at("draw").at(0)), p.draw_hi = ldec(options.at("draw").at(1));
  p.sum_lo = ldec(options.at("sum_window").at(0)), p.sum_hi = ldec(options.at("sum_window").at(1));
  p.predictions = stated_predictions(tb);
  return p;
}

}  // namespace

TAVREL_BUILD_STAGE(d22_weights_to_sums) {
  const WeightRule p = rule_of(tb, options);
  const DesignSetData& s = tb.set();
  ModelData& m = tb.model;
  std::vector<int> free;
  std::vector<double> w = drawn_weights(p, s.npts, free, tb.rng());
  if (!p.predictions.empty()) {
    m.pcoef = w;
    meet_conditions(p, s, m, free);
    w = m.pcoef;
  }
  step_smallest_to_exact_sum(w, free, p.sum_lo, p.sum_hi, 100);
  m.pcoef = w;
  check_model_against_set(m, s, tb.table_path);
}

}  // namespace tavrel::builder::d22
