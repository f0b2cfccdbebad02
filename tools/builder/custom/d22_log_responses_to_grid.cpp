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
// least change within that slack meets them exactly; stated sums of the
// weights are met last in the last digits of unstated weights. The values at
// the design points become multiples of 10^-"decimals". The slopes move by
// far less than their spread, so their signs and order stay those of the
// start. "grid_seed" seeds the choice of the points that move.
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
#include "kriging.h"
#include "last_bits.h"
#include "lattice.h"
#include "response_model.h"

namespace tavrel::builder::d22 {

TAVREL_BUILD_STAGE(d22_log_responses_to_grid) {
  ModelData& m = tb.model;
  const DesignSetData& s = tb.set();
  const int n = s.npts, nb = s.nin + 1;
  const int decimals = options.at("decimals");
  const Real tol = ldec(options.at("tol"));
  const bool verbose = tb.verbose;
  const std::string name = tb.name;
  // Stated slopes and weights.
  std::set<int> beta_stated;
  std::map<int, double> w_stated;
  for (const auto& f : fact_list(tb)) {
    const std::string kind = f.at("kind"), table = f.value("table", "");
    auto put = [&](int i, double v) {
      if (table == "beta") beta_stated.insert(i);
      if (table == "pcoef") w_stated[i] = v;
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
  std::vector<int> bs(beta_stated.begin(), beta_stated.end()), bf;
  for (int k = 1; k <= nb; ++k)
    if (!beta_stated.count(k)) bf.push_back(k);

  const auto tables = tables_of(m, s);
  const Mat R = correlation_matrix(tables);
  const Solver solver(R);
  Mat F(n, nb);
  for (int i = 1; i <= n; ++i) {
    F(i - 1, 0) = 1;
    for (int k = 1; k < nb; ++k) F(i - 1, k) = s.at(i, k);
  }
  Mat Fs(n, bs.size()), Ff(n, bf.size());
  Vec betas(bs.size());
  for (std::size_t c = 0; c < bs.size(); ++c) Fs.col(c) = F.col(bs[c] - 1), betas(c) = m.beta[bs[c] - 1];
  for (std::size_t c = 0; c < bf.size(); ++c) Ff.col(c) = F.col(bf[c] - 1);
  const Mat RiFf = solver.solve(Ff);
  const Mat Q = Ff.transpose() * RiFf;
  const Eigen::LDLT<Mat> qs(Q);
  // w(y) = P (y - Fs betas), P = R^-1 - R^-1 Ff Q^-1 Ff' R^-1.
  auto apply_P = [&](const Vec& v) {
    const Vec riv = solver.solve(v);
    return Vec(riv - RiFf * qs.solve(Vec(RiFf.transpose() * v)));
  };
  // Conditions: a' w = target, for the stated weights and the stated
  // trend columns; as rows A y = b.
  std::vector<Vec> a;
  std::vector<Real> tgt;
  for (const auto& [i, v] : w_stated) {
    Vec e = Vec::Zero(n);
    e(i - 1) = 1;
    a.push_back(e);
    tgt.push_back(v);
  }
  for (std::size_t c = 0; c < bs.size(); ++c) a.push_back(Fs.col(c)), tgt.push_back(0);
  const int mc = static_cast<int>(a.size());
  Mat A(mc, n);
  Vec b(mc);
  const Vec fsb = Fs * betas;
  for (int c = 0; c < mc; ++c) {
    const Vec pa = apply_P(a[c]);
    A.row(c) = pa.transpose();
    b(c) = tgt[c] + pa.dot(fsb);
  }

  // Responses of the start, on the grid.
  const Real h = std::pow(10.0L, -decimals);
  const Real off = m.offset;
  Vec y0 = F * Eigen::Map<const Eigen::VectorXd>(m.beta.data(), nb).cast<Real>() +
           R * Eigen::Map<const Eigen::VectorXd>(m.pcoef.data(), n).cast<Real>();
  std::vector<long> g(n);
  for (int i = 0; i < n; ++i) g[i] = std::lround((std::exp(y0(i)) + off) / h);
  auto y_of = [&](const std::vector<long>& gg) {
    Vec y(n);
    for (int i = 0; i < n; ++i) y(i) = std::log(gg[i] * h - off);
    return y;
  };
  Vec slack(n);
  const Real share = 0.3L;
  for (int i = 0; i < n; ++i) slack(i) = share * tol / (g[i] * h - off);
  const Mat AD = A * slack.asDiagonal();
  const Mat G = AD * AD.transpose();
  auto needed = [&](const std::vector<long>& gg, Vec& e) {
    const Vec r = b - A * y_of(gg);
    e = slack.asDiagonal() * (AD.transpose() * G.ldlt().solve(r));
    Real emax = 0;
    for (int i = 0; i < n; ++i) emax = std::max(emax, std::fabs(e(i)) / slack(i));
    return emax;
  };
  Vec e;
  Real emax = needed(g, e);
  if (verbose) std::fprintf(stderr, "%s: %d conditions, slack needed %.3Le on the grid\n", name.c_str(), mc, emax);
  Prng rng(std::stoull(options.at("grid_seed").get<std::string>(), nullptr, 0));
  std::vector<int> pool(n);
  for (int i = 0; i < n; ++i) pool[i] = i;
  rng.shuffle(pool);
  const int q = std::min(150, n);
  int level = 0;
  for (int attempt = 0; attempt < 40 && emax > 0.8L; ++attempt) {
    const Vec r = b - A * y_of(g);
    const int offset = (attempt * 17) % (n - q + 1);
    Mat steps(mc, q);
    for (int c = 0; c < q; ++c) {
      const int i = pool[offset + c];
      steps.col(c) = A.col(i) * (std::log((g[i] + 1) * h - off) - std::log(g[i] * h - off));
    }
    const Real scale = 4 * std::sqrt(static_cast<Real>(q)) * std::pow(2.0L, std::min(level, 6));
    const auto delta = closest_combination(steps, r, G, scale);
    if (delta.empty()) continue;
    std::vector<long> g2 = g;
    for (int c = 0; c < q; ++c) g2[pool[offset + c]] += delta[c];
    Vec e2;
    const Real emax2 = needed(g2, e2);
    if (verbose) std::fprintf(stderr, "  lattice attempt %d: slack needed %.3Le -> %.3Le\n", attempt, emax, emax2);
    if (emax2 < emax) g = g2, emax = emax2, e = e2, ++level;
  }
  if (emax > 1) throw std::runtime_error("the conditions cannot be met within the slack of the responses");

  // The responses, the fitted slopes and the weights.
  const Vec y = y_of(g) + e;
  const Vec yr = y - fsb;
  const Vec bfree = qs.solve(Vec(RiFf.transpose() * yr));
  for (std::size_t c = 0; c < bf.size(); ++c) m.beta[bf[c] - 1] = static_cast<double>(bfree(c));
  const Vec trend = F * Eigen::Map<const Eigen::VectorXd>(m.beta.data(), nb).cast<Real>();
  const Vec w = solver.solve(Vec(y - trend));
  for (int i = 0; i < n; ++i) m.pcoef[i] = w_stated.count(i + 1) ? w_stated[i + 1] : static_cast<double>(w(i));
  // The stated sums of the weights, in the last digits of unstated ones.
  tune_sums(m, fact_list(tb), w_stated, rng, verbose);
  // sigmasqr as the facts estimate it, when they give no value: the mean
  // of w(i) (yj(i) - trend(i)) over the points.
  bool estimate = false;
  for (const auto& f : fact_list(tb))
    estimate = estimate || (f.at("kind") == "custom" && f.at("check") == "d22a_sigmasqr_estimate");
  if (estimate) {
    long double total = 0;
    std::vector<double> x(s.nin);
    for (int i = 1; i <= n; ++i) {
      for (int k = 1; k <= s.nin; ++k) x[k - 1] = s.at(i, k);
      double t = m.beta[0];
      for (int k = 0; k < s.nin; ++k) t = static_cast<double>(static_cast<long double>(m.beta[k + 1]) * x[k] + t);
      double yj = t;
      const auto r = correlations(tables_of(m, s), x.data());
      for (int j = 0; j < n; ++j) yj = static_cast<double>(static_cast<long double>(r[j]) * m.pcoef[j] + yj);
      total += static_cast<long double>(m.pcoef[i - 1]) * (yj - static_cast<long double>(t));
    }
    m.sigmasqr = round15(total / n);
  }
  check_model_against_set(m, s, tb.table_path);
}

}  // namespace tavrel::builder::d22
