// Stage g11_grid_values_by_theta: g11's design-point values onto their
// decimal grid, with the entries of theta that no fact states as the
// continuous handle. It runs after g11_g13_solved_weights and starts from
// the weights that stage left in the record.
//
// With theta fixed the weights are pcoef = R^-1 (y - beta(1)) for the log
// values y at the design points, so every fact on the weights is a row over
// y. Nine rows are exact (the stated weights and the sum of all weights),
// and the grid's tolerance leaves them a room of about 1e-11 to 1e-8: grid
// values alone do not reach that. The correlations do: the free theta move
// every weight continuously. So
// 1. the points are rounded to the grid in batches, those that move the
//    exact rows most first; after each batch a linear programme over the
//    values still free puts every other row (signs, the located extremes,
//    the sum of the positive weights) as far inside its bounds as it can,
//    the exact rows held within a band that is widened only when it must;
// 2. with every value on the grid, Newton steps over the logs of the free
//    theta (the least change) meet the exact rows and put the sum of the
//    positive weights at the centre of its band; theta is written to 15
//    digits;
// 3. what that rounding leaves of the exact rows is taken by the least
//    change of y within a share of the grid's tolerance; the free weights go
//    to 15 digits, equal ones apart, and their last digits set the exact and
//    the double sums.
//
// Plan options: "theta_free" (the inputs whose theta moves), "range_points"
// [at_min, at_max] (the points that hold the ends of the stated range),
// "sign_gap" (the least magnitude a weight keeps), "batch" (the most points
// rounded at once), "band" (the first half-width of the exact rows in the
// programme), "slack_share" (the share of the tolerance step 3 may use),
// "newton_steps", and the programme's "solver" limits.
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "decimals.h"
#include "fact_check.h"
#include "fact_vocabulary.h"
#include "g11_g13_grid.h"
#include "g11_g13_last_digits.h"
#include "kriging.h"
#include "mip.h"
#include "table_build.h"
#include "table_files.h"

namespace {

using Json = nlohmann::json;
using tavrel::DesignSetData;
using tavrel::ModelData;
using tavrel::builder::Mat;
using tavrel::builder::Mip;
using tavrel::builder::MipTerms;
using tavrel::builder::Real;
using tavrel::builder::Vec;
namespace facts = tavrel::facts;
namespace lastd = tavrel::builder::g11_g13;
using lastd::Grid;

// A row over the weights: lo <= coef . pcoef <= hi; `exact` rows sit at lo.
struct WRow {
  std::string id;
  Vec coef;  // over pcoef
  Real lo = 0, hi = 0;
  bool exact = false;
  Real width = 1;  // the unit of its margin in the programme
};

Mat inverse_of(const Mat& r) {
  const tavrel::builder::Solver sol(r);
  return sol.solve(Mat(Mat::Identity(r.rows(), r.cols())));
}

// The linear programme over the free values (in grid steps from y): every
// exact row within `band` of its value, every other row at least t of its
// width inside, t as large as it can be. Moves the free entries of y;
// returns t, or none when the band is too narrow.
std::optional<double> restore(const std::vector<WRow>& rows, const Mat& cy, const Vec& v, Vec& y, const std::vector<int>& freev, const Grid& g,
                              Real band, const tavrel::builder::MipLimits& limits) {
  Mip lp;
  const int f = static_cast<int>(freev.size());
  std::vector<int> x(f);
  std::vector<Real> stp(f);
  for (int c = 0; c < f; ++c) {
    const int i = freev[c];
    stp[c] = g.step(y(i));
    const Real lo = (g.y(g.lo) - y(i)) / stp[c], hi = (g.y(g.hi) - y(i)) / stp[c];
    x[c] = lp.add_var(static_cast<double>(std::min<Real>(lo, 0)), static_cast<double>(std::max<Real>(hi, 0)));
  }
  const int t = lp.add_var(-1e3, 1e3, 1);
  lp.maximize();
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    const WRow& row = rows[r];
    MipTerms terms;
    for (int c = 0; c < f; ++c) {
      const Real a = cy(r, freev[c]) * stp[c] / row.width;
      if (a != 0) terms.push_back({x[c], static_cast<double>(a)});
    }
    if (row.exact) {
      lp.add_row(terms, static_cast<double>((row.lo - v(r) - band) / row.width), static_cast<double>((row.lo - v(r) + band) / row.width));
      continue;
    }
    auto low = terms, high = terms;
    low.push_back({t, -1});
    high.push_back({t, 1});
    lp.add_row(low, static_cast<double>((row.lo - v(r)) / row.width), Mip::kInf);
    lp.add_row(high, -Mip::kInf, static_cast<double>((row.hi - v(r)) / row.width));
  }
  const auto res = lp.solve(limits);
  if (!res.solved) {
    if (res.status == "infeasible") return std::nullopt;
    throw std::runtime_error("grid: the programme over the free values: " + res.status);
  }
  for (int c = 0; c < f; ++c) y(freev[c]) += stp[c] * static_cast<Real>(res.x[x[c]]);
  return res.x[t];
}

// The weights at theta for the log values y: R(theta)^-1 (y - beta(1)).
struct Weights {
  Mat R;
  Vec p;
};
Weights weights_at(const ModelData& m, const DesignSetData& s, const Vec& y) {
  Weights w;
  w.R = tavrel::builder::correlation_matrix(tavrel::tables_of(m, s));
  const tavrel::builder::Solver sol(w.R);
  w.p = sol.solve(Vec((y.array() - static_cast<Real>(m.beta[0])).matrix()));
  return w;
}

Vec row_values(const std::vector<WRow>& rows, const Vec& p) {
  Vec v(static_cast<int>(rows.size()));
  for (int r = 0; r < v.size(); ++r) v(r) = rows[r].coef.dot(p);
  return v;
}

}  // namespace

TAVREL_BUILD_STAGE(g11_grid_values_by_theta) {
  const DesignSetData& s = tb.set();
  ModelData m = tb.model;
  const int n = s.npts;
  const facts::FactList list(tb.facts.at("facts"), true);
  const facts::FactList every(tb.facts.at("facts"));
  const auto* gf = every.first<facts::PointGrid>();
  if (!gf) throw std::runtime_error("no design-point grid among the facts");
  const Real b1 = m.beta[0];

  // The log values of the record, and the grid.
  const Mat R0 = tavrel::builder::correlation_matrix(tavrel::tables_of(m, s));
  Vec p0(n);
  for (int i = 0; i < n; ++i) p0(i) = m.pcoef[i];
  Vec y = ((R0 * p0).array() + b1).matrix();
  Grid g;
  g.h = std::pow(10.0L, -gf->decimals);
  g.off = m.offset;
  const Json* range = list.custom("d10m_points_range");
  if (!range) throw std::runtime_error("no range of the design-point values among the facts");
  g.lo = std::lround(std::ceil(facts::number(range->at("min")) / static_cast<double>(g.h) - 1e-6));
  g.hi = std::lround(std::floor(facts::number(range->at("max")) / static_cast<double>(g.h) + 1e-6));
  std::vector<bool> on_grid(n, false);
  {
    const Json& at = options.at("range_points");
    const int a = at.at(0).get<int>() - 1, z = at.at(1).get<int>() - 1;
    y(a) = g.y(g.lo), y(z) = g.y(g.hi);
    on_grid[a] = on_grid[z] = true;
  }

  // The rows over the weights.
  const auto stated = list.stated("pcoef");
  const double gap = options.value("sign_gap", 1e-4);
  double wmin = -1e300, wmax = 1e300;
  for (const auto* e : list.of<facts::Extreme>("pcoef")) {
    if (e->which == "min") wmin = e->value;
    if (e->which == "max") wmax = e->value;
  }
  std::vector<WRow> rows;
  Real rms = 0;
  int nfree = 0;
  for (int j = 0; j < n; ++j)
    if (!stated.count(j + 1)) rms += p0(j) * p0(j), ++nfree;
  rms = std::sqrt(rms / nfree);
  for (int j = 0; j < n; ++j) {
    WRow r;
    r.id = "pcoef " + std::to_string(j + 1);
    r.coef = Vec::Zero(n);
    r.coef(j) = 1;
    if (stated.count(j + 1)) {
      r.exact = true, r.lo = r.hi = stated.at(j + 1);
    } else {
      // Its sign kept (the sign counts), inside the located extremes.
      r.lo = p0(j) > 0 ? gap : wmin + gap;
      r.hi = p0(j) > 0 ? wmax - gap : -gap;
      r.width = rms;
    }
    rows.push_back(r);
  }
  for (const auto* sm : list.of<facts::Sum>("pcoef")) {
    if (!sm->exact) continue;
    WRow r{"sum", Vec::Ones(n), sm->value, sm->value, true, 1};
    rows.push_back(r);
  }
  // The sum of the positive weights: each sign's sum within its stated
  // magnitudes, and beta(1) plus either sum within the bounds of yj (the two
  // sums have equal magnitudes to the exact sum's window).
  Real sp_lo = -1e300, sp_hi = 1e300;
  if (const Json* f = list.custom("d10m_sign_sums")) {
    sp_lo = facts::number(f->at("magnitude_lo")), sp_hi = facts::number(f->at("magnitude_hi"));
  }
  if (const Json* f = list.custom("d10m_yj_bounds")) {
    const auto tol = facts::tolerance_of(*f);
    const auto [hl, hh] = lastd::band(facts::number(f->at("high")), tol, 1);
    const auto [ll, lh] = lastd::band(facts::number(f->at("low")), tol, 1);
    sp_lo = std::max({sp_lo, hl - b1, b1 - lh});
    sp_hi = std::min({sp_hi, hh - b1, b1 - ll});
  }
  const int sum_pos_row = static_cast<int>(rows.size());
  if (sp_lo > -1e299L) {
    if (!(sp_lo < sp_hi)) throw std::runtime_error("the sums of each sign have no room");
    WRow r{"sum of the positive weights", Vec::Zero(n), sp_lo, sp_hi, false, (sp_hi - sp_lo) / 2};
    for (int j = 0; j < n; ++j) r.coef(j) = p0(j) > 0 ? 1 : 0;
    rows.push_back(r);
  }
  const int nr = static_cast<int>(rows.size());
  tb.say("  grid by theta: %d rows, weights' RMS %.4Lg, the positive sum within [%.6Lg, %.6Lg]\n", nr, rms, sp_lo, sp_hi);

  // 1. The values onto the grid, batch by batch.
  const tavrel::builder::MipLimits limits = tavrel::builder::mip_limits(options);
  Mat cy(nr, n);  // the rows over y: coef . R^-1
  {
    const Mat ri = inverse_of(R0);
    for (int r = 0; r < nr; ++r) cy.row(r) = rows[r].coef.transpose() * ri;
  }
  auto values_at = [&](const Vec& yv) { return Vec(cy * (yv.array() - b1).matrix()); };
  Real band = options.value("band", 1e-4);
  const int batch = options.value("batch", 50);
  std::vector<int> freev;
  for (int i = 0; i < n; ++i)
    if (!on_grid[i]) freev.push_back(i);
  {
    const auto t = restore(rows, cy, values_at(y), y, freev, g, band, limits);
    if (!t) throw std::runtime_error("grid: the programme has no room with every value free");
    tb.say("  grid by theta: every value free, the rows keep %.4g of their widths\n", *t);
  }
  while (!freev.empty()) {
    freev = lastd::round_most_sensitive(freev, y, g, batch, nr, [&](int r) { return rows[r].exact; },
                                        [&](int r, int i) { return cy(r, i); });
    if (freev.empty()) break;
    std::optional<double> t;
    while (!(t = restore(rows, cy, values_at(y), y, freev, g, band, limits)) && band < 1) band *= 2;
    if (!t) throw std::runtime_error("grid: the programme has no room at " + std::to_string(freev.size()) + " free values");
    tb.say("  grid by theta: %zu free, the rows keep %.4g of their widths, exact rows within %.3Lg\n", freev.size(), *t, band);
  }

  // 2. Newton steps over log theta of the free inputs.
  std::vector<int> handle;
  for (const auto& k : options.at("theta_free")) handle.push_back(k.get<int>() - 1);
  std::vector<int> aims;  // the rows Newton meets: the exact ones and the positive sum
  Vec aim;
  for (int r = 0; r < nr; ++r)
    if (rows[r].exact || r == sum_pos_row) aims.push_back(r);
  aim.resize(static_cast<int>(aims.size()));
  for (int a = 0; a < aim.size(); ++a) aim(a) = rows[aims[a]].exact ? rows[aims[a]].lo : (rows[aims[a]].lo + rows[aims[a]].hi) / 2;
  auto residual = [&](const Vec& p) {
    Vec e(aim.size());
    for (int a = 0; a < aim.size(); ++a) e(a) = rows[aims[a]].coef.dot(p) - aim(a);
    return e;
  };
  // The steps stop when one no longer halves the residual: what is left is
  // the rounding of the correlations to doubles, which step 3 takes.
  const int steps = options.value("newton_steps", 8);
  Real last = INFINITY;
  for (int it = 0; it <= steps; ++it) {
    const Weights w = weights_at(m, s, y);
    const Vec e = residual(w.p);
    tb.say("  grid by theta: Newton %d, exact rows off by up to %.3Lg\n", it, e.cwiseAbs().maxCoeff());
    if (it == steps || e.cwiseAbs().maxCoeff() > last / 2) break;
    last = e.cwiseAbs().maxCoeff();
    // d pcoef / d log theta(k) = R^-1 ((theta(k) D(k) o R) pcoef).
    Mat rhs(n, static_cast<int>(handle.size()));
    for (int c = 0; c < static_cast<int>(handle.size()); ++c) {
      const int k = handle[c] + 1;
      for (int i = 0; i < n; ++i) {
        Real acc = 0;
        for (int j = 0; j < n; ++j) acc += std::pow(std::fabs(s.at(i + 1, k) - s.at(j + 1, k)), m.p) * w.R(i, j) * w.p(j);
        rhs(i, c) = m.theta[k - 1] * acc;
      }
    }
    const Mat dp = tavrel::builder::Solver(w.R).solve(rhs);
    Mat J(aim.size(), static_cast<int>(handle.size()));
    for (int a = 0; a < aim.size(); ++a) J.row(a) = rows[aims[a]].coef.transpose() * dp;
    const Vec du = tavrel::builder::least_norm_change(J, -e);
    for (int c = 0; c < static_cast<int>(handle.size()); ++c)
      m.theta[handle[c]] = static_cast<double>(m.theta[handle[c]] * std::exp(du(c)));
  }
  for (int k : handle) m.theta[k] = tavrel::builder::round15(m.theta[k]);

  // 3. The exact rows at the written theta, by the least change of y within
  // the grid's slack; then the weights.
  Weights w = weights_at(m, s, y);
  {
    const Real share = options.value("slack_share", 0.2);
    Vec slack(n);
    for (int i = 0; i < n; ++i) slack(i) = share * static_cast<Real>(gf->tol) / (std::exp(y(i)) - g.off);
    const Mat ri = inverse_of(w.R);
    std::vector<int> ex;
    for (int r = 0; r < nr; ++r)
      if (rows[r].exact) ex.push_back(r);
    Mat A(static_cast<int>(ex.size()), n);
    Vec e(static_cast<int>(ex.size()));
    for (int c = 0; c < static_cast<int>(ex.size()); ++c) {
      A.row(c) = (rows[ex[c]].coef.transpose() * ri).cwiseProduct(slack.transpose());
      e(c) = rows[ex[c]].lo - rows[ex[c]].coef.dot(w.p);
    }
    const Vec u = tavrel::builder::least_norm_change(A, e);
    tb.say("  grid by theta: written theta leaves the exact rows off by %.3Lg; the slack takes %.3Lg of its share\n", e.cwiseAbs().maxCoeff(),
           u.cwiseAbs().maxCoeff());
    if (u.cwiseAbs().maxCoeff() > 1) throw std::runtime_error("grid: the slack does not reach the exact rows");
    y += slack.cwiseProduct(u);
    w = weights_at(m, s, y);
  }
  const Vec v = row_values(rows, w.p);
  int broken = 0;
  for (int r = 0; r < nr; ++r) {
    if (rows[r].exact) continue;
    if (v(r) < rows[r].lo || v(r) > rows[r].hi) {
      tb.say("  grid by theta: %s at %.17Lg outside [%.17Lg, %.17Lg]\n", rows[r].id.c_str(), v(r), rows[r].lo, rows[r].hi);
      ++broken;
    }
  }
  if (broken) throw std::runtime_error("grid: " + std::to_string(broken) + " rows broken after the theta step");

  std::set<int> stated_p;
  for (const auto& [k, val] : stated) stated_p.insert(k - 1);
  for (int i = 0; i < n; ++i) m.pcoef[i] = stated_p.count(i) ? stated.at(i + 1) : tavrel::builder::round15(w.p(i));
  const int moved = lastd::separate(m.pcoef, stated_p);
  tb.say("  grid by theta: %d equal values moved apart\n", moved);
  lastd::set_sums(m.pcoef, stated_p, 0, lastd::Orthogonality{}, list, tb.rng(), tb);
  {
    Vec p(n);
    for (int i = 0; i < n; ++i) p(i) = m.pcoef[i];
    const Vec yn = ((w.R * p).array() + b1).matrix();
    Real worst = 0;
    for (int i = 0; i < n; ++i) worst = std::max(worst, g.distance(yn(i)));
    tb.say("  grid by theta: the values lie within %.3Lg of the grid\n", worst);
  }
  tb.model = m;
  tb.model_ready = true;
}
