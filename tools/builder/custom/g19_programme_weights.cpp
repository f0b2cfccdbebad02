// g19_programme_weights: the weights of a constant-trend model whose
// design-point values lie on a decimal grid, with the sign counts, the
// extremes and the sum of magnitudes of the weights stated.
//
// 1. One programme (WeightProgramme) over the weights with the responses
//    continuous: every stated weight, count, extreme and sum, the sum of
//    magnitudes (the custom fact "abs_sum_check"), the stated responses and
//    the range of the others (a few grid steps inside the range's ends).
//    "sign_gap" keeps every free weight that far from zero and from the
//    stated extremes, room for the moves that follow.
// 2. The responses onto the grid by the closest lattice vector in the
//    metric of the weights: half of the "moved" points are those whose
//    weights move most with their own response, half are drawn; they move
//    together, the others are rounded.
// 3. The stated weights and the zero sum met exactly by the least change of
//    the responses within their slack (the grid's tolerance); the exact sum
//    is then the last-digit stage's.
// Steps 2 and 3 are tried up to "tries" times with the moved points drawn
// anew, until every response stays inside the range and every weight keeps
// its sign and bounds.
//
// Options: "abs_sum_check" (the check of the sum-of-magnitudes fact),
// "range_points" ({"argmin", "argmax"} when the facts leave them open), the
// WeightProgramme options ("sign_gap", "band_margin", "bound", "solver"),
// "moved" (points moved together, default 100), "tries" (default 6),
// "stated_error" (how far the lattice may leave a stated weight or the sum,
// default 1e-7), "lattice_scale" (default 1000), "slack_share" (default 0.3)
// and "lattice_edge" (grid steps kept from the range's ends, default 20).
#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "fact_check.h"
#include "weights.h"
#include "stages/model_build.h"
#include "weight_programme.h"

namespace tavrel::builder {
namespace {

using facts::number;

struct Bounds {
  int negative = 0;
  double lo = -INFINITY, hi = INFINITY;  // extremes of the weights
  double abs_lo = 0, abs_hi = INFINITY;   // the sum of magnitudes
};

bool within(const std::vector<double>& p, const Bounds& bd, const std::map<int, double>& stated, double& abs_sum) {
  int neg = 0;
  long double a = 0;
  bool ok = true;
  for (int i = 1; i <= static_cast<int>(p.size()); ++i) {
    const double v = p[i - 1];
    neg += v < 0;
    a += std::fabs(v);
    if (v == 0) ok = false;
    if (!stated.count(i) && !(v > bd.lo && v < bd.hi)) ok = false;
  }
  abs_sum = static_cast<double>(a);
  return ok && neg == bd.negative && abs_sum >= bd.abs_lo && abs_sum < bd.abs_hi;
}

}  // namespace

TAVREL_BUILD_STAGE(g19_programme_weights) {
  ModelData& m = model_of(tb);
  ModelBuild& b = model_build(tb);
  const DesignSetData& set = tb.set();
  const int n = m.npts;
  for (int k = 1; k <= m.nin; ++k)
    if (m.beta[k] != 0.0) throw std::runtime_error("g19_programme_weights: a constant trend only");

  // The grid and the range of the responses, the stated ones and the points
  // of the range's ends (plan option "range_points" when the facts leave them open).
  const facts::PointGrid* grid_fact = b.aims.first<facts::PointGrid>();
  const facts::PointRange* range = b.aims.first<facts::PointRange>();
  if (!grid_fact || !range) throw std::runtime_error("g19_programme_weights: needs predict_points and predict_points_range");
  ResponseRule rule;
  rule.decimals = grid_fact->decimals;
  rule.slack = grid_fact->tol * options.value("slack_share", 0.3);
  rule.min = range->min;
  rule.max = range->max;
  rule.lattice_edge = options.value("lattice_edge", 20L);
  const Real h = std::pow(10.0L, -rule.decimals);
  for (const facts::Prediction* p : b.aims.of<facts::Prediction>())
    if (p->where == facts::Prediction::Where::point) rule.stated[p->point] = std::lround(p->value / h);
  const int argmin = range->argmin ? range->argmin : options.at("range_points").at("argmin").get<int>();
  const int argmax = range->argmax ? range->argmax : options.at("range_points").at("argmax").get<int>();
  rule.stated[argmin] = std::lround(range->min / h);
  rule.stated[argmax] = std::lround(range->max / h);
  const long gmin = std::lround(rule.min / h), gmax = std::lround(rule.max / h);
  const long lo_free = gmin + static_cast<long>((gmax - gmin) * rule.margin);
  const long hi_free = gmax - static_cast<long>((gmax - gmin) * rule.margin);

  ModelData work = m;
  work.pcoef.assign(n, 0.0);
  const Mat R = correlation_matrix(tables_of(work, set));
  const Solver solver(R);
  const Mat rinv = solver.solve(Mat(Mat::Identity(n, n)));
  const Real beta1 = m.beta[0];
  b.stated_pcoef = b.aims.stated("pcoef");

  // 1. The programme with continuous responses.
  WeightProgramme wp(n, m.nin + 1, WeightProgramme::options_from(options));
  const std::string abs_check = options.at("abs_sum_check").get<std::string>();
  const facts::Fact* abs_fact = nullptr;
  for (const auto& f : b.aims.all())
    if (const auto* c = std::get_if<facts::Custom>(&f.value); c && f.json->value("check", "") == abs_check) abs_fact = &f;
  if (!abs_fact) throw std::runtime_error("g19_programme_weights: no fact checked by " + abs_check);
  wp.add_facts(b.aims);
  // The sum of magnitudes: the stated weights' as a constant, the free ones
  // through their sign splits.
  const facts::Tolerance abs_tol = facts::tolerance_of(*abs_fact->json);
  const double abs_value = number(abs_fact->json->at("value"));
  MipTerms magnitudes;
  long double abs_stated = 0;
  for (int i = 1; i <= n; ++i) {
    if (b.stated_pcoef.count(i)) {
      abs_stated += std::fabs(b.stated_pcoef.at(i));
      continue;
    }
    for (auto term : wp.magnitude(wp.pcoef(i))) magnitudes.push_back(term);
  }
  {
    const double keep = static_cast<double>(abs_tol.half_digit(abs_value)) * (1 - wp.options().band_margin);
    wp.mip().add_row(magnitudes, abs_value - keep - static_cast<double>(abs_stated), abs_value + keep - static_cast<double>(abs_stated));
  }
  for (int i = 1; i <= n; ++i) {
    MipTerms row;
    for (int j = 1; j <= n; ++j) row.push_back({wp.pcoef(j), static_cast<double>(R(i - 1, j - 1))});
    const auto st = rule.stated.find(i);
    if (st != rule.stated.end()) {
      wp.mip().add_equal(row, static_cast<double>(st->second * h - beta1));
    } else {
      wp.mip().add_row(row, static_cast<double>((lo_free + rule.lattice_edge) * h - beta1),
                       static_cast<double>((hi_free - rule.lattice_edge) * h - beta1));
    }
  }
  const MipResult res = wp.solve();
  tb.say("%s: programme %s, %d nodes, %.1f s\n", tb.name.c_str(), res.status.c_str(), res.nodes, res.seconds);
  const std::vector<double> p_star = wp.values("pcoef");
  Vec ps(n);
  for (int i = 0; i < n; ++i) ps(i) = p_star[i];
  const Vec y_star = R * ps + Vec::Constant(n, beta1);

  Bounds bd;
  bd.negative = b.aims.count("pcoef", "negative");
  for (const auto* e : b.aims.of<facts::Extreme>()) {
    if (e->table != "pcoef") continue;
    if (e->which == "min") bd.lo = e->value;
    if (e->which == "max") bd.hi = e->value;
  }
  {
    const Real half = abs_tol.half_digit(abs_value);
    bd.abs_lo = static_cast<double>(abs_value - half);
    bd.abs_hi = static_cast<double>(abs_value + half);
  }

  // The error each weight may take: half its distance to zero and to the
  // bounds; the stated weights and the sum little, for step 3 to finish.
  const Real stated_err = number(options.value("stated_error", Json("1e-7")));
  const Real allowed_sum = stated_err;
  Real allowed_abs = 0;
  Vec allowed(n), sign(n);
  long double abs_star = 0;
  for (int i = 0; i < n; ++i) {
    const Real v = ps(i);
    sign(i) = v < 0 ? -1 : 1;
    abs_star += std::fabs(v);
    Real a = std::min<Real>(std::fabs(v), std::min<Real>(v - bd.lo, bd.hi - v)) * 0.5L;
    if (b.stated_pcoef.count(i + 1)) a = stated_err;
    allowed(i) = std::max<Real>(a, stated_err);
  }
  allowed_abs = std::min<Real>(abs_star - bd.abs_lo, bd.abs_hi - abs_star) * 0.5L;
  tb.say("  sum of magnitudes %.6Lg, may move by %.3Lg\n", abs_star, allowed_abs);
  std::vector<int> by_weight;
  for (int i = 0; i < n; ++i)
    if (!rule.stated.count(i + 1)) by_weight.push_back(i);
  std::sort(by_weight.begin(), by_weight.end(), [&](int a, int c) { return rinv(a, a) > rinv(c, c); });

  const int moved = options.value("moved", 100), tries = options.value("tries", 6);
  const Real scale = number(options.value("lattice_scale", Json("1000")));
  const std::vector<Condition> sums{{"sum", Vec::Ones(n), ps.sum(), allowed_sum}, {"signed sum", sign, sign.dot(ps), allowed_abs}};
  for (int attempt = 0; attempt < tries; ++attempt) {
    // 2. Round, then move the heaviest points (and a draw of others)
    // together. Rows: every weight, then the sum and the signed sum (the sum
    // of magnitudes while the signs hold).
    const std::vector<long> grid = grid_draw(rinv, beta1, h, y_star, rule.stated, by_weight, moved, ps, allowed, sums, scale, tb.rng());
    if (grid.empty()) {
      tb.say("  try %d: no lattice combination\n", attempt);
      continue;
    }
    // The lattice move does not see the range: a moved response may leave
    // it, and then the stated extremes no longer hold.
    {
      int outside = 0;
      for (int i = 0; i < n; ++i)
        if (!rule.stated.count(i + 1) && !(grid[i] > gmin && grid[i] < gmax)) ++outside;
      if (outside) {
        tb.say("  try %d: %d responses moved out of the range\n", attempt, outside);
        continue;
      }
    }
    {
      Vec yy(n);
      for (int i = 0; i < n; ++i) yy(i) = grid[i] * h;
      const Vec pg = rinv * (yy - Vec::Constant(n, beta1));
      Real worst = 0, stated_worst = 0;
      for (int i = 0; i < n; ++i) {
        const Real d = std::fabs(pg(i) - ps(i));
        if (b.stated_pcoef.count(i + 1)) stated_worst = std::max(stated_worst, d);
        else worst = std::max<Real>(worst, d / allowed(i));
      }
      tb.say("  try %d: on the grid, free weights move up to %.3Lf of what they may, stated ones by %.3Le, sum %.3Le, signed sum %.3Le\n",
             attempt, worst, stated_worst, pg.sum() - ps.sum(), sign.dot(pg - ps));
    }
    // 3. The stated weights and the zero sum exactly: the least change of
    // the responses within their slack (off the grid by less than the
    // tolerance) that meets them.
    Vec yg(n);
    for (int i = 0; i < n; ++i) yg(i) = grid[i] * h;
    std::vector<int> cond;
    for (auto [pt, v] : b.stated_pcoef) cond.push_back(pt - 1);
    const int mc = static_cast<int>(cond.size()) + 1;
    Mat A(mc, n);
    Vec r(mc);
    const Vec pg = rinv * (yg - Vec::Constant(n, beta1));
    for (int c = 0; c + 1 < mc; ++c) {
      A.row(c) = rinv.row(cond[c]);
      r(c) = static_cast<Real>(b.stated_pcoef.at(cond[c] + 1)) - pg(cond[c]);
    }
    A.row(mc - 1) = rinv.colwise().sum();
    r(mc - 1) = -pg.sum();
    const Vec e = least_norm_change(A, r);
    const Real emax = e.cwiseAbs().maxCoeff() / rule.slack;
    tb.say("  try %d: slack needed %.3Lg of the allowed\n", attempt, emax);
    if (!(emax <= 1)) continue;
    const Vec pv = solver.solve(Vec(yg + e - Vec::Constant(n, beta1)));
    std::vector<double> pcoef(n);
    for (int i = 0; i < n; ++i) pcoef[i] = static_cast<double>(pv(i));
    for (auto [pt, v] : b.stated_pcoef) pcoef[pt - 1] = v;
    double abs_sum = 0;
    const bool ok = within(pcoef, bd, b.stated_pcoef, abs_sum);
    {
      int neg = 0;
      double lo = INFINITY, hi = -INFINITY;
      for (int i = 1; i <= n; ++i) {
        neg += pcoef[i - 1] < 0;
        if (!b.stated_pcoef.count(i)) lo = std::min(lo, pcoef[i - 1]), hi = std::max(hi, pcoef[i - 1]);
      }
      tb.say("  try %d: sum of magnitudes %.6g, %d negative, free weights %.6g .. %.6g: %s\n", attempt, abs_sum, neg, lo, hi,
             ok ? "every bound kept" : "a bound broken");
    }
    if (ok) {
      m.pcoef = pcoef;
      return;
    }
  }
  throw std::runtime_error("g19_programme_weights: no grid of responses keeps the weights within their bounds");
}

}  // namespace tavrel::builder
