// Builds the tables of g65 to g68 over D56: models whose values at the
// design points are decimals and whose weights are stated in part, with a
// profile (how many are large, the smallest magnitude, the signed sums) that
// random responses do not give. So the start is a set of weights with that
// profile: magnitudes drawn in bands, the stated signs and weights, moved as
// little as possible so that the stated responses and predictions hold and
// every response lies in its range. Their responses, put onto the decimal
// grid, are then moved by whole grid steps (a closest-vector search) until
// every linear condition is within the slack of the responses, the weights
// are solved from them, and the sums are met in the last digits.
//
// Usage: g65_g68_weights ROOT gK [-v] [--finish]   (recipe: tools/builder/recipes/gK.json;
// --finish: only the last digits, on the weights of data/models/gK.txt)
// Recipe fields: "seed"; "bands" [[count, lo, hi], ...] of the magnitudes of
// the free weights (log-uniform within a band, every free weight in one
// band); "slack_share" (default 0.3); "attempts" (default 12);
// "lattice_points" (default 160); "margin" (share of the response range kept
// free at both ends, default 0.01).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>

#include "d56_recipe.h"
#include "g65_g68_last_bits.h"
#include "g65_g68_values.h"
#include "kriging.h"
#include "last_bits.h"
#include "lattice.h"

#include <fplll.h>

namespace tavrel::builder {
namespace {

using facts::number;
using Json = nlohmann::json;

Real tolerance_of(const Json& f, Real value) {
  Real t = INFINITY;
  if (f.contains("tol")) t = std::min<Real>(t, number(f.at("tol")));
  if (f.contains("rel")) t = std::min<Real>(t, number(f.at("rel")) * std::fabs(value));
  if (f.contains("digits"))
    t = std::min<Real>(t, 0.5L * std::pow(10.0L, std::floor(std::log10(std::fabs(value))) - f.at("digits").get<int>() + 1));
  return t;
}

struct Cond {
  std::string id;
  Vec c;  // c . pcoef = target
  Real target = 0;
  Real tol = 0;  // met to this, beyond the slack
};

// Integers delta (one per column of `steps`) that bring the conditions
// within the slack: || L^-1 (steps delta - residual) || small, L L^T =
// `metric`, while the weights move little: each step also moves the weights
// by the column of `moves` (in units of the allowed change of each weight),
// and those moves are part of the length that the reduction makes short.
std::vector<long> closest_steps(const Mat& steps, const Mat& moves, const Vec& residual, const Mat& metric, Real scale, int block) {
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
  if (status != fplll::RED_SUCCESS) std::fprintf(stderr, "  reduction: %s\n", fplll::get_red_status_str(status));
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
  std::fprintf(stderr, "    closest: %d candidate rows, error %.3Lg of %.3Lg\n", cand, best_err, lr.norm());
  return best;
}

// The last digits: predictions stated to the last bit (weights other than
// the smallest, in pairs), then the stated sums (the smallest weights).
void finish(ModelData& m, const DesignSetData& set, const Json& fl, const std::map<int, double>& stated, Prng& rng, const Json& recipe,
            bool verbose) {
  std::vector<int> free;
  for (int i = 0; i < m.npts; ++i)
    if (!stated.count(i + 1)) free.push_back(i);
  std::sort(free.begin(), free.end(), [&](int a, int b) { return std::fabs(m.pcoef[a]) < std::fabs(m.pcoef[b]); });
  const std::vector<int> movable(free.begin() + std::min<std::size_t>(free.size(), 8), free.end());
  finish_last_bits(m, fl, stated, rng, verbose);
  const int tries = recipe.value("value_tries", 0);
  if (tries <= 0) return;
  // The sums stated to a few digits stay within their windows.
  std::vector<std::pair<long double, long double>> windows;  // exact sum: lo, hi
  for (const auto& f : fl)
    if (f.value("kind", "") == "sum" && f.value("order", "") == "exact" && f.contains("digits")) {
      const long double v = number(f.at("value"));
      const long double half = 0.49L * std::pow(10.0L, std::floor(std::log10(std::fabs(v))) - f.at("digits").get<int>() + 1);
      windows.push_back({v - half, v + half});
    }
  auto inside = [&](const std::vector<double>& p) {
    const long double e = exact_sum(p);
    for (auto [lo, hi] : windows)
      if (e < lo || e > hi) return false;
    return true;
  };
  const long double reach = recipe.contains("value_reach") ? number(recipe.at("value_reach")) : 2e-13L;
  // How far each design-point value lies from its decimal (a linear-scale
  // model), so that the moves keep it within the tolerance.
  const Mat R = correlation_matrix(tables_of(m, set));
  long double limit = 0, hstep = 0;
  for (const auto& f : fl)
    if (f.value("kind", "") == "predict_points") hstep = std::pow(10.0L, -f.at("decimals").get<int>()), limit = 0.9L * number(f.at("tol"));
  auto offsets = [&] {
    std::vector<long double> off;
    if (hstep == 0) return off;
    const ModelTables tt = tables_of(m, set);
    std::vector<double> dxp(static_cast<std::size_t>(m.npts) * m.nin), x(m.nin);
    for (int i = 1; i <= m.npts; ++i) {
      for (int k = 1; k <= m.nin; ++k) x[k - 1] = set.at(i, k);
      const long double z = predict_reference(tt, x.data(), dxp.data());
      off.push_back(z - std::nearbyint(z / hstep) * hstep);
    }
    return off;
  };
  const std::vector<long double> off = offsets();
  const Mat* Rp = m.uselog || off.empty() ? nullptr : &R;
  // While the sums are outside their windows the predictions go first and
  // the sums are met again afterwards, then the predictions once more with
  // the sums held.
  if (!inside(m.pcoef)) {
    tune_values(m, set, fl, stated, movable, rng, tries, reach, verbose, [](const std::vector<double>&) { return true; }, Rp, off, limit);
    finish_last_bits(m, fl, stated, rng, verbose);
  }
  tune_values(m, set, fl, stated, movable, rng, tries, reach, verbose, inside, Rp, Rp ? offsets() : off, limit);
}

int run(const std::string& root, const std::string& name, bool verbose, bool finish_only) {
  const Json doc = read_json(root + "/data/facts/models/" + name + ".json");
  const Json recipe = read_json(root + "/tools/builder/recipes/" + name + ".json");
  const Json& fl = doc.at("facts");
  const DesignSetData set = read_set_file(root + "/data/sets/" + doc.at("set").get<std::string>() + ".txt");
  Prng rng(std::stoull(recipe.at("seed").get<std::string>(), nullptr, 0));
  const int n = set.npts, nin = set.nin;

  std::map<int, double> stated;
  ModelData m = model_from_facts(fl, recipe, name, set, rng, stated);
  for (int k = 1; k <= nin; ++k)
    if (m.beta[k] != 0.0) throw std::runtime_error("a linear trend is not handled here");
  if (finish_only) {
    // Only the last digits, on the weights of the model's file as they are.
    m.pcoef = read_model_file(root + "/data/models/" + name + ".txt").pcoef;
    finish(m, set, fl, stated, rng, recipe, verbose);
    return write_and_check_recipe(root, m, "g65_g68_weights");
  }
  const Real beta1 = m.beta[0];

  // Responses: grid of every point, the stated ones, the range.
  std::map<int, Real> stated_response;
  int decimals = 3;
  Real tol_points = 0, lo = NAN, hi = NAN;
  for (const auto& f : fl) {
    const std::string kind = f.at("kind");
    if (kind == "predict_points") {
      decimals = f.at("decimals");
      tol_points = number(f.at("tol"));
    } else if (kind == "predict_points_range") {
      lo = number(f.at("min"));
      hi = number(f.at("max"));
      stated_response[f.at("argmin")] = lo;
      stated_response[f.at("argmax")] = hi;
    } else if (kind == "predict_point" && f.contains("tol")) {
      stated_response[f.at("point")] = number(f.at("value"));
    }
  }
  if (!(lo < hi) || !(tol_points > 0)) throw std::runtime_error("the facts give no range or tolerance of the responses");
  const Real h = std::pow(10.0L, -decimals);
  const Real share = recipe.contains("slack_share") ? number(recipe.at("slack_share")) : 0.3L;
  const Real margin = (recipe.contains("margin") ? number(recipe.at("margin")) : 0.01L) * (hi - lo);
  auto yscale = [&](Real z) { return m.uselog ? std::log(z - m.offset) : z; };
  auto zscale = [&](Real y) { return m.uselog ? std::exp(y) + m.offset : y; };
  auto dyscale = [&](Real z) { return m.uselog ? 1 / (z - m.offset) : 1; };

  const ModelTables t0 = tables_of(m, set);
  const Mat R = correlation_matrix(t0);
  const Solver solver(R);
  if (verbose) {
    // How far one grid step at a point moves the weights: the columns of R^-1.
    const Mat Ri = solver.solve(Mat(Mat::Identity(n, n)));
    std::vector<Real> cn(n);
    for (int i = 0; i < n; ++i) cn[i] = Ri.col(i).norm() * std::pow(10.0L, -3);
    std::sort(cn.begin(), cn.end());
    std::fprintf(stderr, "  weight change per 0.001 step: median %.3Lg, 90%% %.3Lg, max %.3Lg\n", cn[n / 2], cn[n * 9 / 10], cn[n - 1]);
  }

  std::vector<int> free_w;
  for (int i = 0; i < n; ++i)
    if (!stated.count(i + 1)) free_w.push_back(i);
  auto normal = [&] {
    const Real u1 = std::max<Real>(rng.unit(), 1e-300L), u2 = rng.unit();
    return std::sqrt(-2 * std::log(u1)) * std::cos(2 * 3.14159265358979323846L * u2);
  };
  // Start responses: a smooth random function of the inputs (linear and
  // quadratic in each, each input in proportion to its correlation weight),
  // spread over the stated range, so that the weights solved from them stay
  // moderate; "amplitude" (default 0.9) is the share of the range it covers.
  Vec ystart(n);
  {
    std::vector<Real> a(nin), q(nin);
    for (int k = 0; k < nin; ++k) {
      const Real w = std::sqrt(static_cast<Real>(m.theta[k]) * std::pow(1.5L, 1.9L));
      a[k] = w * normal(), q[k] = w * normal();
    }
    std::vector<Real> f(n);
    for (int i = 0; i < n; ++i) {
      Real v = 0;
      for (int k = 0; k < nin; ++k) {
        const Real u = (set.at(i + 1, k + 1) - 1.45L) / 0.75L;
        v += a[k] * u + q[k] * u * u;
      }
      f[i] = v;
    }
    const auto [fmin, fmax] = std::minmax_element(f.begin(), f.end());
    const Real amp = recipe.contains("amplitude") ? number(recipe.at("amplitude")) : 0.9L;
    const Real mid = 0.5L * (lo + hi), half = 0.5L * amp * (hi - lo);
    for (int i = 0; i < n; ++i) ystart(i) = yscale(mid + half * (2 * (f[i] - *fmin) / (*fmax - *fmin) - 1));
    // "response_split": [bound, count]: that many responses below the bound.
    // The smooth function is mapped by rank, linearly within each side.
    if (recipe.contains("response_split")) {
      const Real bound = number(recipe.at("response_split")[0]);
      const int below = recipe.at("response_split")[1];
      std::vector<int> order(n);
      std::iota(order.begin(), order.end(), 0);
      std::sort(order.begin(), order.end(), [&](int a, int b) { return f[a] < f[b]; });
      const Real a0 = lo + 0.5L * (1 - amp) * (hi - lo), a1 = hi - 0.5L * (1 - amp) * (hi - lo);
      for (int r = 0; r < n; ++r) {
        const Real z = r < below ? a0 + (bound - 0.3L - a0) * r / std::max(1, below - 1)
                                 : bound + 0.3L + (a1 - bound - 0.3L) * (r - below) / std::max(1, n - below - 1);
        ystart(order[r]) = yscale(z);
      }
    }
  }

  // The linear conditions on pcoef.
  std::vector<Cond> conds;
  for (auto [j, v] : stated) {
    Cond c{"pcoef(" + std::to_string(j) + ")", Vec::Zero(n), v, 0};
    c.c(j - 1) = 1;
    conds.push_back(c);
  }
  conds.push_back({"sum", Vec::Ones(n), 0, 0});
  for (const auto& f : fl) {
    if (f.at("kind") != "predict_at" || !(f.contains("tol") || f.contains("digits") || f.contains("rel"))) continue;
    std::vector<double> x;
    if (f.contains("x")) x = facts::numbers(f.at("x"));
    else x.assign(nin, number(f.at("uniform")));
    const auto r = correlations(t0, x.data());
    Cond c{f.at("id"), Vec(n), 0, 0};
    for (int i = 0; i < n; ++i) c.c(i) = r[i];
    Real value = number(f.at("value"));
    c.tol = 0.5L * tolerance_of(f, value) * dyscale(value);
    // Where another fact gives the exact double at the same input, aim at it.
    for (const auto& g : fl)
      if (g.value("check", "") == "d56_predict_exact" && g.value("x", Json()) == f.value("x", Json()) &&
          g.value("uniform", Json()) == f.value("uniform", Json())) {
        value = number(g.at("value"));
        c.tol = std::min<Real>(c.tol, 1e-13L * dyscale(value));
      }
    c.target = yscale(value) - beta1;
    if (c.c.cwiseAbs().maxCoeff() < 1e-300L) continue;  // every term vanishes: met by beta(1)
    bool same = false;  // the same condition again (x = -0.0 and x = +0.0)
    for (const auto& o : conds) same = same || (o.c == c.c && o.target == c.target);
    if (!same) conds.push_back(c);
  }
  // "pcoef_targets": {"i": [value, tol]}: a free weight held near a chosen
  // value, for instance a small one whose last bit is fine enough for the
  // stated exact sum.
  if (recipe.contains("pcoef_targets"))
    for (const auto& [k, v] : recipe.at("pcoef_targets").items()) {
      Cond c{"target-" + k, Vec::Zero(n), number(v[0]), number(v[1])};
      c.c(std::stoi(k) - 1) = 1;
      conds.push_back(c);
    }
  Real pos_target = NAN;
  if (const Json* f = find_fact(fl, "pcoef-signed-sums")) pos_target = number(f->at("positive"));
  else if (const Json* f = find_fact(fl, "pcoef-abs-sum")) pos_target = number(f->at("value")) / 2;
  const Vec fb = Vec::Constant(n, beta1);
  for (auto [pt, v] : stated_response) ystart(pt - 1) = yscale(v);

  // Least change of the free responses that meets the conditions; then, with
  // the signs of the weights so found, the stated sum of the positive ones.
  auto correct = [&](const std::vector<Cond>& cs) {
    std::vector<int> fr;
    for (int i = 0; i < n; ++i)
      if (!stated_response.count(i + 1)) fr.push_back(i);
    const int k = static_cast<int>(cs.size());
    Mat Cm(n, k);
    for (int c = 0; c < k; ++c) Cm.col(c) = cs[c].c;
    const Mat Ak = solver.solve(Cm).transpose();
    Vec r(k);
    for (int c = 0; c < k; ++c) r(c) = cs[c].target - Ak.row(c).dot(ystart - fb);
    Mat Af(k, fr.size());
    for (std::size_t j = 0; j < fr.size(); ++j) Af.col(j) = Ak.col(fr[j]);
    const Vec d = Af.transpose() * (Af * Af.transpose()).ldlt().solve(r);
    for (std::size_t j = 0; j < fr.size(); ++j) ystart(fr[j]) += d(j);
  };
  // Weights near the smooth responses but moderate: least squares over the
  // free weights of the misfit of the responses (scale "sigma_y", a share of
  // the range) and of the weights themselves (scale "sigma_p"), the
  // conditions weighed far above both; responses that leave the range are
  // pulled to its edge, more strongly each round.
  {
    const Real sy = (recipe.contains("sigma_y") ? number(recipe.at("sigma_y")) : 0.25L) * (yscale(hi) - yscale(lo));
    const Real sp = recipe.contains("sigma_p") ? number(recipe.at("sigma_p")) : 10;
    const int nf = static_cast<int>(free_w.size());
    Vec ps = Vec::Zero(n);
    for (auto [j, v] : stated) ps(j - 1) = v;
    Vec ytarget = ystart, wy = Vec::Constant(n, 1 / sy);
    const Real edge = margin / 3;  // a response this close to an end is pulled in
    Vec pf;
    // Targets of the free weights: magnitudes in the recipe's "bands"
    // [[count, lo, hi], ...] (log-uniform; every free weight in one band),
    // with the stated number of negative ones; without bands, zero.
    Vec pt = Vec::Zero(nf), wp = Vec::Constant(nf, 1 / sp);
    if (recipe.contains("bands")) {
      std::vector<int> order(nf);
      std::iota(order.begin(), order.end(), 0);
      rng.shuffle(order);
      std::size_t at = 0;
      for (const auto& band : recipe.at("bands")) {
        const Real blo = number(band[1]), bhi = number(band[2]);
        for (int c = 0; c < band[0].get<int>(); ++c, ++at) {
          if (at >= order.size()) throw std::runtime_error("the bands hold more weights than are free");
          pt(order[at]) = std::exp(std::log(blo) + rng.unit() * (std::log(bhi) - std::log(blo)));
        }
      }
      if (at != order.size()) throw std::runtime_error("the bands hold " + std::to_string(at) + " of the " + std::to_string(nf) + " free weights");
      // Signs from the smooth responses' own weights where they are clear.
      const Vec p1 = solver.solve(Vec(ystart - fb));
      for (int j = 0; j < nf; ++j) pt(j) *= p1(free_w[j]) < 0 ? -1 : 1;
    }
    const Real floor_p = recipe.contains("min_start") ? number(recipe.at("min_start")) : 0;
    int want_neg = -1, stated_neg = 0;
    if (const Json* f = find_fact(fl, "pcoef-negative")) want_neg = f->at("count");
    for (auto [j, v] : stated) stated_neg += v < 0;
    for (int round = 0; round < recipe.value("start_rounds", 30); ++round) {
      // Least squares of the misfits with the conditions as constraints
      // (the system of the Lagrange multipliers, solved exactly).
      std::vector<Cond> cs = conds;
      if (!std::isnan(pos_target)) {
        // The stated sum of the positive weights, with the signs of the last fit.
        Vec sign = Vec::Zero(n);
        for (auto [j, v] : stated) sign(j - 1) = v > 0;
        if (round == 0) {
          const Vec p1 = solver.solve(Vec(ystart - fb));
          for (int j = 0; j < nf; ++j) sign(free_w[j]) = recipe.contains("bands") ? pt(j) > 0 : p1(free_w[j]) > 0;
        } else {
          for (int j = 0; j < nf; ++j) sign(free_w[j]) = pf(j) > 0;
        }
        cs.push_back({"positive-sum", sign, pos_target, 0});
      }
      for (auto [pt, v] : stated_response) cs.push_back({"point", R.row(pt - 1).transpose(), yscale(v) - beta1, 0});
      const int k = static_cast<int>(cs.size());
      Mat M(n + nf, nf);
      Vec rhs(n + nf);
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < nf; ++j) M(i, j) = wy(i) * R(i, free_w[j]);
        rhs(i) = wy(i) * (ytarget(i) - beta1 - R.row(i).dot(ps));
      }
      M.block(n, 0, nf, nf) = wp.asDiagonal();
      rhs.segment(n, nf) = wp.cwiseProduct(pt);
      Mat K = Mat::Zero(nf + k, nf + k);
      Vec kr(nf + k);
      K.topLeftCorner(nf, nf) = M.transpose() * M;
      kr.head(nf) = M.transpose() * rhs;
      for (int c = 0; c < k; ++c) {
        const Real w = 1 / cs[c].c.norm();
        for (int j = 0; j < nf; ++j) K(nf + c, j) = K(j, nf + c) = w * cs[c].c(free_w[j]);
        kr(nf + c) = w * (cs[c].target - cs[c].c.dot(ps));
      }
      if (verbose && round == 0)
        for (int c = 0; c < k; ++c) {
          Real nf2 = 0;
          for (int j = 0; j < nf; ++j) nf2 += cs[c].c(free_w[j]) * cs[c].c(free_w[j]);
          const Real need = (cs[c].target - cs[c].c.dot(ps)) / std::sqrt(nf2);
          if (std::fabs(need) > 1) std::fprintf(stderr, "  %s needs weights of %.3Lg\n", cs[c].id.c_str(), need);
        }
      pf = Eigen::PartialPivLU<Mat>(K).solve(kr).head(nf);
      Vec p = ps;
      for (int j = 0; j < nf; ++j) p(free_w[j]) = pf(j);
      const Vec y = fb + R * p;
      int out = 0;
      for (int i = 0; i < n; ++i) {
        const Real z = zscale(y(i));
        if (z < lo + edge || z > hi - edge) {
          ytarget(i) = yscale(z < lo + edge ? lo + 3 * margin : hi - 3 * margin);
          wy(i) = std::min<Real>(4 * wy(i), 1e3L / sy);
          ++out;
        }
      }
      ystart = y;
      for (auto [pt, v] : stated_response) ystart(pt - 1) = yscale(v);
      correct(conds);
      for (int i = 0; i < n; ++i) {
        const Real z = zscale(ystart(i));
        if (!stated_response.count(i + 1) && (z < lo + edge || z > hi - edge)) {
          ytarget(i) = yscale(z < lo + edge ? lo + 3 * margin : hi - 3 * margin);
          wy(i) = std::min<Real>(4 * wy(i), 1e3L / sy);
          ++out;
        }
      }
      if (verbose) std::fprintf(stderr, "  start round %d: %d responses out of range\n", round, out);
      // Free weights too close to zero, and the count of negative ones: the
      // targets of the nearest ones are moved (and held more firmly).
      int moved = 0;
      if (want_neg >= 0) {
        int neg = stated_neg;
        for (int j = 0; j < nf; ++j) neg += pf(j) < 0;
        std::vector<int> order(nf);
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](int a, int b) { return std::fabs(pf(a)) < std::fabs(pf(b)); });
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
      // "free_max": no free weight may come near this magnitude.
      if (recipe.contains("free_max"))
        for (int j = 0; j < nf; ++j)
          if (const Real cap = number(recipe.at("free_max")); std::fabs(pf(j)) > 0.95L * cap)
            pt(j) = (pf(j) < 0 ? -0.8L : 0.8L) * cap, wp(j) *= 2, ++moved;
      if (verbose && moved) std::fprintf(stderr, "  start round %d: %d weight targets moved\n", round, moved);
      if (out == 0 && moved == 0) break;
    }
  }
  if (!std::isnan(pos_target)) {
    const Vec p = solver.solve(Vec(ystart - fb));
    Vec sign(n);
    for (int i = 0; i < n; ++i) sign(i) = p(i) > 0 ? 1 : 0;
    conds.push_back({"positive-sum", sign, pos_target, 0.3L * tolerance_of(Json{{"digits", 15}}, pos_target)});
    correct(conds);
  }
  if (verbose) {
    const Vec p = solver.solve(Vec(ystart - fb));
    Real mx = 0, mn = INFINITY, zmin = INFINITY, zmax = -INFINITY;
    int neg = 0;
    for (int i : free_w) mx = std::max(mx, std::fabs(p(i))), mn = std::min(mn, std::fabs(p(i)));
    for (int i = 0; i < n; ++i) neg += p(i) < 0, zmin = std::min(zmin, zscale(ystart(i))), zmax = std::max(zmax, zscale(ystart(i)));
    std::fprintf(stderr, "  start: free weights %.4Lg to %.4Lg in magnitude, %d negative; responses %.4Lg to %.4Lg\n", mn, mx, neg,
                 zmin, zmax);
  }

  // The start responses on the grid.
  std::vector<long> grid(n);
  std::vector<bool> is_free(n, true);
  for (int i = 0; i < n; ++i) grid[i] = std::lround(zscale(ystart(i)) / h);
  for (auto [pt, v] : stated_response) is_free[pt - 1] = false, grid[pt - 1] = std::lround(v / h);
  // Responses within "edge_fixed" (a share of the range) of either end take
  // no integer moves, so that the moves cannot carry them out of the range.
  const Real edge_fixed = (recipe.contains("edge_fixed") ? number(recipe.at("edge_fixed")) : 0) * (hi - lo);
  std::vector<int> free;
  for (int i = 0; i < n; ++i)
    if (is_free[i] && (edge_fixed <= 0 || (grid[i] * h > lo + edge_fixed && grid[i] * h < hi - edge_fixed))) free.push_back(i);
  auto y_of = [&](const std::vector<long>& g) {
    Vec y(n);
    for (int i = 0; i < n; ++i) y(i) = yscale(g[i] * h);
    return y;
  };

  // The lattice and the solve, repeated ("repairs", default 3) with targets
  // for the free weights that the moves carried across zero, below the
  // floor ("min_final") or beyond "free_max".
  const Mat Ri = solver.solve(Mat(Mat::Identity(n, n)));
  const Vec pstart = solver.solve(Vec(y_of(grid) - fb));
  std::vector<Cond> cs_all = conds;
  Vec p;
  for (int repair = 0;; ++repair) {
    const int nc = static_cast<int>(cs_all.size());
    Mat C(n, nc);
    for (int c = 0; c < nc; ++c) C.col(c) = cs_all[c].c;
    const Mat A = solver.solve(C).transpose();  // conditions on y - beta1
    Vec b(nc);
    for (int c = 0; c < nc; ++c) b(c) = cs_all[c].target + A.row(c).dot(fb);

    Vec sl(n);
    for (int i = 0; i < n; ++i) sl(i) = share * tol_points * dyscale(grid[i] * h);
    Mat G = A * sl.asDiagonal() * sl.asDiagonal() * A.transpose();
    for (int c = 0; c < nc; ++c) G(c, c) += cs_all[c].tol * cs_all[c].tol;
    Eigen::LLT<Mat> llt(G);
    auto used = [&](const std::vector<long>& g) { return llt.matrixL().solve(Vec(b - A * y_of(g))).norm(); };
    // The allowed change of each weight in the integer moves: "weight_step"
    // plus "weight_share" of its size (defaults 0.05 and 0.02); "lattice_scale"
    // weighs the conditions against it, "block" is the reduction's block size.
    const Real wbase = recipe.contains("weight_step") ? number(recipe.at("weight_step")) : 0.05L;
    const Real wshare = recipe.contains("weight_share") ? number(recipe.at("weight_share")) : 0.02L;
    auto wstep = [&](int j) { return wbase + wshare * std::fabs(pstart(j)); };
    const Real wscale = recipe.contains("lattice_scale") ? number(recipe.at("lattice_scale")) : 4;
    const int block = recipe.value("block", 10);
    const int attempts = recipe.value("attempts", 12);
    const int qmax = recipe.value("lattice_points", 160);
    for (int attempt = 0; attempt < attempts && used(grid) > 0.7L; ++attempt) {
      std::vector<int> idx = free;
      rng.shuffle(idx);
      const int q = std::min<int>(static_cast<int>(idx.size()), qmax);
      idx.resize(q);
      Mat steps(nc, q);
      std::vector<Real> steps_y(q);
      for (int c = 0; c < q; ++c) {
        const int i = idx[c];
        steps_y[c] = yscale((grid[i] + 1) * h) - yscale(grid[i] * h);
        steps.col(c) = A.col(i) * steps_y[c];
      }
      const Vec r = b - A * y_of(grid);
      const Real before = used(grid);
      // The cost of a move: its number of grid steps ("move_cost": "steps"),
      // or the change of the weights that it makes ("weights").
      Mat moves;
      if (recipe.value("move_cost", "steps") == "steps") {
        moves = Mat::Identity(q, q) / 16;
      } else {
        moves.resize(free_w.size(), q);
        for (int c = 0; c < q; ++c)
          for (std::size_t j = 0; j < free_w.size(); ++j) moves(j, c) = Ri(free_w[j], idx[c]) * steps_y[c] / wstep(free_w[j]);
      }
      const auto delta = closest_steps(steps, moves, r, G, wscale * (1 + attempt % 4), block);
      if (delta.empty()) continue;
      std::vector<long> g2 = grid;
      for (int c = 0; c < q; ++c) g2[idx[c]] += delta[c];
      const Real after = used(g2);
      if (verbose) std::fprintf(stderr, "  attempt %d: slack used %.3Le -> %.3Le\n", attempt, before, after);
      if (after < before) grid = g2;
    }

    const Vec y1 = y_of(grid);
    const Vec r = b - A * y1;
    if (verbose)
      for (int c = 0; c < nc; ++c)
        if (std::fabs(r(c)) > 0.3L * std::sqrt(G(c, c))) std::fprintf(stderr, "  %s: %.3Lg of its own slack\n", cs_all[c].id.c_str(), r(c) / std::sqrt(G(c, c)));
    const Mat AD = A * sl.asDiagonal();
    const Vec e = sl.asDiagonal() * (AD.transpose() * G.ldlt().solve(r));
    Real emax = 0;
    for (int i = 0; i < n; ++i) emax = std::max(emax, std::fabs(e(i)) / sl(i));
    if (verbose) std::fprintf(stderr, "  slack used: %.3Lf of the allowed\n", emax);
    Vec ecorr = e;
    if (emax > 1) {
      if (!recipe.value("accept_excess_slack", false)) throw std::runtime_error("the conditions cannot be met within the slack of the responses");
      // The recipe accepts responses off their decimals: the stated responses
      // keep theirs, the free ones take the whole correction.
      Vec sl2 = sl;
      for (auto [pt, v] : stated_response) sl2(pt - 1) = 0;
      const Mat AD2 = A * sl2.asDiagonal();
      Mat G2 = AD2 * AD2.transpose();
      for (int c = 0; c < nc; ++c) G2(c, c) += cs_all[c].tol * cs_all[c].tol;
      ecorr = sl2.asDiagonal() * (AD2.transpose() * G2.ldlt().solve(r));
      Real e2 = 0;
      for (int i = 0; i < n; ++i) e2 = std::max(e2, std::fabs(zscale(y1(i) + ecorr(i)) - grid[i] * h));
      std::fprintf(stderr, "  responses moved off their decimals by up to %.3Lg\n", e2);
    }
    p = solver.solve(Vec(y1 + ecorr - fb));
    if (repair >= recipe.value("repairs", 3)) break;
    const Real floor_final = recipe.contains("min_final") ? number(recipe.at("min_final")) : 0;
    const Real cap = recipe.contains("free_max") ? number(recipe.at("free_max")) : INFINITY;
    int added = 0;
    for (int j : free_w) {
      const Real s0 = pstart(j) < 0 ? -1 : 1;
      if (p(j) * s0 < floor_final) {
        const Real v = s0 * std::max<Real>(3 * floor_final, 0.5L * std::fabs(pstart(j)));
        Cond c{"keep-" + std::to_string(j + 1), Vec::Zero(n), v, std::fabs(v) - 1.5L * floor_final};
        c.c(j) = 1;
        cs_all.push_back(c), ++added;
      } else if (std::fabs(p(j)) > cap) {
        Cond c{"cap-" + std::to_string(j + 1), Vec::Zero(n), s0 * 0.75L * cap, 0.2L * cap};
        c.c(j) = 1;
        cs_all.push_back(c), ++added;
      }
    }
    if (verbose) std::fprintf(stderr, "  repair %d: %d weights held\n", repair, added);
    if (added == 0) break;
  }
  for (int i = 0; i < n; ++i) m.pcoef[i] = round15(p(i));
  for (auto [j, v] : stated) m.pcoef[j - 1] = v;
  if (verbose) {
    Real mx = 0, mn = INFINITY;
    for (int i : free_w) mx = std::max<Real>(mx, std::fabs(m.pcoef[i])), mn = std::min<Real>(mn, std::fabs(m.pcoef[i]));
    std::fprintf(stderr, "  built weights: free magnitudes %.4Lg to %.4Lg\n", mn, mx);
  }
  for (double v : m.pcoef)
    if (!std::isfinite(v)) throw std::runtime_error("a weight is not finite");
  finish(m, set, fl, stated, rng, recipe, verbose);
  return write_and_check_recipe(root, m, "g65_g68_weights");
}

}  // namespace
}  // namespace tavrel::builder

int main(int argc, char** argv) {
  return tavrel::builder::recipe_main(argc, argv, "g65_g68_weights", "ROOT gK [-v]", [&] {
    bool verbose = false, finish_only = false;
    for (int a = 3; a < argc; ++a) verbose |= std::string(argv[a]) == "-v", finish_only |= std::string(argv[a]) == "--finish";
    return tavrel::builder::run(argv[1], argv[2], verbose, finish_only);
  });
}
