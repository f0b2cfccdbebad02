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
#include "last_bits.h"
#include "sums.h"
#include "theta.h"

namespace tavrel::builder::d22 {
namespace {

using Mat = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;
using Vec = Eigen::Matrix<long double, Eigen::Dynamic, 1>;

// The exact sum of w(i) * s(i,k) (k = 0: of w), rounded to double.
double residual(const std::vector<double>& w, const DesignSetData& s, int k) {
  std::vector<double> terms;
  for (int i = 1; i <= s.npts; ++i) {
    if (k == 0) {
      terms.push_back(w[i - 1]);
      continue;
    }
    const double a = w[i - 1], b = s.at(i, k), hi = a * b;
    terms.push_back(hi);
    terms.push_back(std::fma(a, b, -hi));
  }
  return exact_sum(terms);
}

// yj at x as the prediction forms it (the facts' estimate of sigmasqr
// compares the correlation part of yj with the weights).
double yj_at(const ModelData& m, const DesignSetData& s, const std::vector<double>& x, double* trend) {
  double yj = m.beta[0];
  for (int k = 0; k < m.nin; ++k) yj = static_cast<double>(static_cast<long double>(m.beta[k + 1]) * x[k] + yj);
  *trend = yj;
  for (int i = 1; i <= m.nused; ++i) {
    double sum = 0;
    for (int k = 1; k <= m.nin; ++k) {
      const double d = static_cast<double>(std::fabs(static_cast<long double>(x[k - 1]) - s.at(i, k)));
      sum = static_cast<double>(static_cast<long double>(m.theta[k - 1]) * std::pow(d, m.p) + sum);
    }
    const double t = static_cast<double>(static_cast<long double>(m.pcoef[i - 1]) * (1.0L - m.evp));
    yj = static_cast<double>(static_cast<long double>(std::exp(-sum)) * t + yj);
  }
  return yj;
}

double sigmasqr_estimate(const ModelData& m, const DesignSetData& s) {
  long double total = 0;
  std::vector<double> x(s.nin);
  for (int i = 1; i <= s.npts; ++i) {
    for (int k = 1; k <= s.nin; ++k) x[k - 1] = s.at(i, k);
    double trend;
    const double yj = yj_at(m, s, x, &trend);
    total += static_cast<long double>(m.pcoef[i - 1]) * (yj - static_cast<long double>(trend));
  }
  return static_cast<double>(total / s.npts);
}

ModelData build(const TableBuild& tb, const Json& recipe) {
  // Every fact, also those declared not met: the stated values among them
  // still steer the weights (and a rebuild does not depend on the status).
  const Json& fl = fact_list(tb);
  const DesignSetData& s = tb.set();
  Prng& rng = random_stream(tb);
  const bool verbose = tb.verbose;
  const int n = s.npts, nin = s.nin;

  ModelData m;
  m.name = tb.name;
  m.set = s.name;
  m.nin = nin;
  m.npts = n;
  m.nused = n;
  m.beta.assign(nin + 1, 0.0);
  std::map<int, double> stated;
  int negative = -1;
  long double lo = -INFINITY, hi = INFINITY, min_abs = 0, max_abs = INFINITY, abs_sum = -1;
  bool orthogonal = false, estimate_sigmasqr = false;
  struct Prediction {
    std::vector<double> x;
    long double value;
  };
  std::vector<Prediction> predictions;
  std::set<int> pinned_points;  // design points whose value is stated
  long double zmin = 0, zmax = 0;  // the range of the design-point values, when the recipe holds them in it
  auto point = [&](int i) {
    std::vector<double> x(nin);
    for (int k = 1; k <= nin; ++k) x[k - 1] = s.at(i, k);
    return x;
  };
  auto corner = [&](double design) {
    std::vector<double> x(nin);
    for (int k = 1; k <= nin; ++k) {
      double a = s.at(1, k), b = a;
      for (int i = 2; i <= n; ++i) a = std::min(a, s.at(i, k)), b = std::max(b, s.at(i, k));
      x[k - 1] = design == 0 ? a : b;
    }
    return x;
  };
  for (const auto& f : fl) {
    const std::string kind = f.at("kind"), table = f.value("table", "");
    if (kind == "scalar") {
      const std::string fld = f.at("field");
      const double v = dec(f.at("value"));
      if (fld == "uselog") m.uselog = static_cast<int>(v);
      else if (fld == "p") m.p = v;
      else if (fld == "evp") m.evp = v;
      else if (fld == "sigmasqr") m.sigmasqr = v;
      else if (fld == "offset") m.offset = v;
    } else if (kind == "entry" && table == "beta") {
      m.beta[f.at("index").get<int>() - 1] = dec(f.at("value"));
    } else if (kind == "entries" && table == "beta") {
      int i = f.at("from");
      for (const auto& v : f.at("values")) m.beta[i++ - 1] = dec(v);
    } else if (table == "pcoef") {
      if (kind == "entry") stated[f.at("index")] = dec(f.at("value"));
      if (kind == "entries") {
        int i = f.at("from");
        for (const auto& v : f.at("values")) stated[i++] = dec(v);
      }
      if (kind == "extreme") {
        const std::string which = f.at("which");
        const double v = dec(f.at("value"));
        if (f.contains("at")) stated[f.at("at")] = v;
        if (which == "min") lo = v;
        if (which == "max") hi = v;
        if (which == "min_abs") min_abs = std::fabs(v);
      }
      if (kind == "range") lo = dec(f.at("min")), hi = dec(f.at("max"));
      if (kind == "count" && f.at("pred") == "negative") negative = f.at("count");
      if (kind == "top_abs") {
        const auto& at = f.at("at");
        for (std::size_t j = 0; j < at.size(); ++j) {
          const double v = dec(f.at("values")[j]);
          stated[at[j]] = v;
          max_abs = std::min<long double>(max_abs, std::fabs(v));
        }
      }
      if (kind == "custom" && f.at("check") == "d22a_abs_sum") abs_sum = dec(f.at("value"));
    }
    if (kind == "orthogonal") orthogonal = true;
    // Stated values of a model on the natural scale are linear in the weights.
    if (kind == "predict_point") predictions.push_back({point(f.at("point")), dec(f.at("value"))}), pinned_points.insert(f.at("point").get<int>());
    if (kind == "predict_points_range" && !f.contains("argmin") && recipe.contains("argmin")) {
      // Where the facts leave the extremes open: the recipe's points.
      predictions.push_back({point(recipe.at("argmin")), dec(f.at("min"))}), predictions.push_back({point(recipe.at("argmax")), dec(f.at("max"))});
      pinned_points.insert(recipe.at("argmin").get<int>()), pinned_points.insert(recipe.at("argmax").get<int>());
    }
    if (kind == "predict_points_range" && f.contains("argmin")) {
      predictions.push_back({point(f.at("argmin")), dec(f.at("min"))}), predictions.push_back({point(f.at("argmax")), dec(f.at("max"))});
      pinned_points.insert(f.at("argmin").get<int>()), pinned_points.insert(f.at("argmax").get<int>());
    }
    if (kind == "predict_points_range" && recipe.value("hold_responses", false)) zmin = dec(f.at("min")), zmax = dec(f.at("max"));
    if (kind == "predict_func" && f.value("stage", "raw") == "raw" && (dec(f.at("design")) == 0 || dec(f.at("design")) == 1))
      predictions.push_back({corner(dec(f.at("design"))), dec(f.at("value"))});
    if (kind == "custom" && f.at("check") == "d22a_sigmasqr_estimate") estimate_sigmasqr = true;
  }
  for (const auto& [k, v] : recipe.at("beta").items()) m.beta[std::stoi(k) - 1] = dec(v);
  // theta: stated whole, or built by the builder's theta stage.
  for (const auto& f : fl)
    if (f.at("kind") == "entries" && f.value("table", "") == "theta" && f.at("from") == 1 && static_cast<int>(f.at("values").size()) == nin)
      for (const auto& v : f.at("values")) m.theta.push_back(dec(v));
  if (m.theta.empty()) m.theta = build_theta(fl, recipe, s, rng);
  if (m.uselog) predictions.clear();
  std::vector<std::vector<long double>> corr;
  std::vector<long double> trends;
  for (const auto& pr : predictions) {
    std::vector<long double> r(n);
    for (int i = 1; i <= n; ++i) {
      double sum = 0;
      for (int k = 1; k <= nin; ++k) {
        const double d = static_cast<double>(std::fabs(static_cast<long double>(pr.x[k - 1]) - s.at(i, k)));
        sum = static_cast<double>(static_cast<long double>(m.theta[k - 1]) * std::pow(d, m.p) + sum);
      }
      r[i - 1] = std::exp(-sum);
    }
    corr.push_back(r);
    double t = m.beta[0];
    for (int k = 0; k < nin; ++k) t = static_cast<double>(static_cast<long double>(m.beta[k + 1]) * pr.x[k] + t);
    trends.push_back(t);
  }
  const int np = static_cast<int>(predictions.size());

  // Start: the stated weights, and free ones of random sign and size.
  std::vector<double> w(n, 0.0);
  for (const auto& [i, v] : stated) w[i - 1] = v, negative -= v < 0;
  std::vector<int> free;
  for (int i = 1; i <= n; ++i)
    if (!stated.count(i)) free.push_back(i);
  const int nf = static_cast<int>(free.size());
  std::vector<int> free_index;
  for (int i : free) free_index.push_back(i - 1);
  std::vector<int> order = free;
  rng.shuffle(order);
  const long double a0 = std::log(static_cast<long double>(dec(recipe.at("weight_size")[0])));
  const long double a1 = std::log(static_cast<long double>(dec(recipe.at("weight_size")[1])));
  std::map<int, int> place;
  for (int j = 0; j < nf; ++j) place[free[j]] = j;
  Vec x(nf);
  for (int q = 0; q < nf; ++q) {
    const long double a = std::exp(a0 + rng.unit() * (a1 - a0));
    x(place[order[q]]) = q < negative ? -a : a;
  }
  // The box of each free weight: its sign, above the smallest magnitude,
  // inside the range and below the stated largest magnitudes.
  Vec blo(nf), bhi(nf);
  const long double floor = std::max<long double>(min_abs * 1.5L, std::exp(a0) / 10);
  for (int j = 0; j < nf; ++j) {
    const long double top = std::min<long double>(max_abs, x(j) < 0 ? -lo : hi) * 0.95L;
    blo(j) = x(j) < 0 ? -top : floor;
    bhi(j) = x(j) < 0 ? -floor : top;
  }
  // The conditions: zero sum, orthogonality, the sum of magnitudes.
  const int nc = 1 + (orthogonal ? nin : 0) + (abs_sum > 0 ? 1 : 0) + np;
  Mat C(nc, nf);
  Vec target(nc);
  for (int j = 0; j < nf; ++j) {
    int r = 0;
    C(r++, j) = 1;
    if (orthogonal)
      for (int k = 1; k <= nin; ++k) C(r++, j) = s.at(free[j], k);
    if (abs_sum > 0) C(r++, j) = x(j) < 0 ? -1 : 1;
    for (int c = 0; c < np; ++c) C(r++, j) = corr[c][free[j] - 1];
  }
  {
    int r = 0;
    long double t = 0;
    for (const auto& [i, v] : stated) t -= v;
    target(r++) = t;
    if (orthogonal)
      for (int k = 1; k <= nin; ++k) {
        long double u = 0;
        for (const auto& [i, v] : stated) u -= v * s.at(i, k);
        target(r++) = u;
      }
    if (abs_sum > 0) {
      long double u = abs_sum;
      for (const auto& [i, v] : stated) u -= std::fabs(v);
      target(r++) = u;
    }
    for (int c = 0; c < np; ++c) {
      long double u = predictions[c].value - trends[c];
      for (const auto& [i, v] : stated) u -= v * corr[c][i - 1];
      target(r++) = u;
    }
  }
  const Mat M = C.transpose() * (C * C.transpose()).completeOrthogonalDecomposition().pseudoInverse();
  auto project = [&](Vec& v) { v += M * (target - C * v); };
  for (int round = 0; round < 20000; ++round) {
    project(x);
    int outside = 0;
    for (int j = 0; j < nf; ++j)
      if (x(j) < blo(j) || x(j) > bhi(j)) ++outside, x(j) = std::clamp(x(j), blo(j), bhi(j));
    if (verbose && round % 1000 == 0) std::fprintf(stderr, "  projection %d: %d outside\n", round, outside);
    if (outside == 0) break;
  }
  if (m.uselog && recipe.value("hold_responses", false) && recipe.contains("response_range")) {
    // On the logarithmic scale the values at the design points are
    // exp(y) + offset, y = trend + R w: the range of the recipe, taken
    // through log(z - offset), holds y.
    zmin = dec(recipe.at("response_range")[0]);
    zmax = dec(recipe.at("response_range")[1]);
  }
  if (zmin < zmax) {
    // The design-point values inside the stated range as well: alternating
    // projections in the weights and the values together, between the
    // affine set of the conditions and z = R w + trend, and the two boxes.
    using MatD = Eigen::MatrixXd;
    using VecD = Eigen::VectorXd;
    MatD R(n, n);
    for (int a = 1; a <= n; ++a)
      for (int b = 1; b <= n; ++b) {
        double sum = 0;
        for (int k = 1; k <= nin; ++k) {
          const double d = static_cast<double>(std::fabs(static_cast<long double>(s.at(a, k)) - s.at(b, k)));
          sum = static_cast<double>(static_cast<long double>(m.theta[k - 1]) * std::pow(d, m.p) + sum);
        }
        R(a - 1, b - 1) = std::exp(-sum);
      }
    VecD z0(n);
    for (int a = 1; a <= n; ++a) {
      double t = m.beta[0];
      for (int k = 1; k <= nin; ++k) t = static_cast<double>(static_cast<long double>(m.beta[k]) * s.at(a, k) + t);
      long double u = t;
      for (const auto& [i, v] : stated) u += v * R(a - 1, i - 1);
      z0(a - 1) = static_cast<double>(u);
    }
    MatD L = MatD::Zero(nc + n, nf + n);
    VecD c(nc + n);
    L.topLeftCorner(nc, nf) = C.cast<double>();
    c.head(nc) = target.cast<double>();
    for (int j = 0; j < nf; ++j) L.block(nc, j, n, 1) = R.col(free[j] - 1);
    L.bottomRightCorner(n, n) = -MatD::Identity(n, n);
    c.tail(n) = -z0;
    const MatD K = L.transpose() * (L * L.transpose()).completeOrthogonalDecomposition().pseudoInverse();
    VecD v(nf + n), vlo(nf + n), vhi(nf + n);
    // The other values stay this share of the range inside it (recipe
    // "response_margin"; the table builder keeps its free responses 0.02 inside).
    const long double margin = recipe.contains("response_margin") ? dec(recipe.at("response_margin")) : 1e-6L;
    v.head(nf) = x.cast<double>();
    v.tail(n) = R(Eigen::all, free_index) * v.head(nf) + z0;
    for (int j = 0; j < nf; ++j) vlo(j) = static_cast<double>(blo(j)), vhi(j) = static_cast<double>(bhi(j));
    for (int a = 0; a < n; ++a) {
      const bool pinned = pinned_points.count(a + 1) > 0;
      long double zlo = pinned ? zmin : zmin + (zmax - zmin) * margin, zhi = pinned ? zmax : zmax - (zmax - zmin) * margin;
      if (m.uselog) zlo = std::log(zlo - static_cast<long double>(m.offset)), zhi = std::log(zhi - static_cast<long double>(m.offset));
      vlo(nf + a) = static_cast<double>(zlo);
      vhi(nf + a) = static_cast<double>(zhi);
    }
    for (int round = 0; round < 30000; ++round) {
      v -= K * (L * v - c);
      int outside = 0;
      for (int j = 0; j < nf + n; ++j)
        if (v(j) < vlo(j) || v(j) > vhi(j)) ++outside, v(j) = std::clamp(v(j), vlo(j), vhi(j));
      if (verbose && round % 1000 == 0) std::fprintf(stderr, "  responses %d: %d outside\n", round, outside);
      if (outside == 0) break;
    }
    if (verbose) {
      int amin = 0, amax = 0;
      v.tail(n).minCoeff(&amin);
      v.tail(n).maxCoeff(&amax);
      std::fprintf(stderr, "  design-point values from %.6f (point %d) to %.6f (point %d)\n", v(nf + amin), amin + 1, v(nf + amax), amax + 1);
    }
    x = v.head(nf).cast<long double>();
  }
  project(x);
  for (int j = 0; j < nf; ++j) {
    const long double v = x(j);
    if ((v < 0) != (blo(j) < 0) || v <= lo || v >= hi || std::fabs(v) >= max_abs || std::fabs(v) <= min_abs * 1.2L)
      throw std::runtime_error("the weights do not settle inside their bounds");
    w[free[j] - 1] = round15(v);
  }
  // Weights that the box held at one value are told apart in their last
  // digit (the facts may count distinct weights).
  {
    std::set<double> seen;
    for (const auto& [i, v] : stated) seen.insert(v);
    for (int i : free) {
      while (seen.count(w[i - 1])) {
        const long double unit = unit15(w[i - 1]);
        w[i - 1] = round15(w[i - 1] + (w[i - 1] < 0 ? unit : -unit));
      }
      seen.insert(w[i - 1]);
    }
  }
  // Residuals of the sums after rounding: the least change of the free
  // weights below the median magnitude (fine last digits) sets them to zero.
  std::vector<long double> mags;
  for (int i : free) mags.push_back(std::fabs(w[i - 1]));
  std::nth_element(mags.begin(), mags.begin() + nf / 2, mags.end());
  const long double median = mags[nf / 2];
  std::vector<int> fine;
  for (int i : free)
    if (std::fabs(w[i - 1]) < median && std::fabs(w[i - 1]) > min_abs * 2) fine.push_back(i);
  const int nq = static_cast<int>(fine.size()), nr = 1 + (orthogonal ? nin : 0) + np;
  Mat F(nr, nq);
  for (int j = 0; j < nq; ++j) {
    F(0, j) = 1;
    if (orthogonal)
      for (int k = 1; k <= nin; ++k) F(k, j) = s.at(fine[j], k);
    for (int c = 0; c < np; ++c) F(nr - np + c, j) = corr[c][fine[j] - 1];
  }
  const Mat G = F.transpose() * (F * F.transpose()).completeOrthogonalDecomposition().pseudoInverse();
  m.pcoef = w;
  for (int round = 0; round < 6; ++round) {
    Vec r(nr);
    for (int k = 0; k < nr - np; ++k) r(k) = residual(w, s, k);
    m.pcoef = w;
    for (int c = 0; c < np; ++c) {
      double t;
      r(nr - np + c) = yj_at(m, s, predictions[c].x, &t) - predictions[c].value;
    }
    const Vec d = G * (-r);
    for (int j = 0; j < nq; ++j) w[fine[j] - 1] = round15(w[fine[j] - 1] + d(j));
  }
  m.pcoef = w;
  tune_sums(m, fl, stated, rng, false);
  if (estimate_sigmasqr) m.sigmasqr = round15(sigmasqr_estimate(m, s));
  return m;
}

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
  tb.model = build(tb, options);
  tb.model_ready = true;
}

TAVREL_BUILD_STAGE(d22_unstated_weights_to_15_digits) {
  finish(tb, tb.model);
  check_model_against_set(tb.model, tb.set(), tb.table_path);
}

}  // namespace tavrel::builder::d22
