// Stage d22_smooth_weights: the point weights of a D22 model g34 to g38.
// They start as a draw from the model's own Gaussian process: with R = L L^T
// the correlations of the design points, p = s L^-T z for standard normal z
// and s chosen so that the expected sum of magnitudes is the stated one (or,
// where none is stated, the square root of sigmasqr); the responses b + R p
// are then as smooth as the model would fit them. Every linear fact is met by
// the least change of p in the metric of R, the facts that are not linear by
// moving the offending weights, pinned there, and repeating (see
// d22_smooth_weights_start.h). Where the responses lie on a stated grid, the
// builder's solve then puts them on it and meets the linear facts within the
// slack (solve_weights; options "slack_share", the share of the grid's
// tolerance it may use, and "lattice_points"). The unstated weights are
// rounded to 15 digits, an exact sum stated to every digit is met
// (d22_exact_sum.h) and the last-bit stage meets the stated sums.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "d22_exact_sum.h"
#include "d22_smooth_weights_facts.h"
#include "d22_smooth_weights_start.h"
#include "d22_stage_common.h"
#include "kriging.h"
#include "last_bits.h"
#include "weights.h"

namespace tavrel::builder {

using namespace d22;

namespace {

// The model record from the facts and the theta chosen before (stage
// d22_theta_band, where the facts leave theta open).
SmoothPlan plan_for(TableBuild& tb, const Json& fl, const DesignSetData& set) {
  SmoothPlan pl = plan_of(fl, set);
  pl.m.name = tb.name;
  if (!tb.model.theta.empty()) {
    const std::vector<double>& th = tb.model.theta;
    for (int k = 0; k < pl.m.nin; ++k)
      if (pl.m.theta[k] != 0 && pl.m.theta[k] != th[k]) throw std::runtime_error("the chosen theta differs from a stated one");
    pl.m.theta = th;
  }
  for (double t : pl.m.theta)
    if (!(t > 0)) throw std::runtime_error("theta is not complete");
  refresh_conditions(pl, fl, set);
  return pl;
}

// How far (relative) the start keeps the weights from every edge a fact
// that is not linear sets.
constexpr Real kMargin = 0.01L;

// The draw: p = s L^-T z, s from the stated sum of magnitudes, or else the
// process variance sigmasqr. Where the facts state the smallest magnitude
// without its point, it goes to the unstated point whose drawn weight is
// nearest zero.
Vec draw_weights(SmoothPlan& pl, const Mat& R, const Solver& solver, Prng& rng, bool verbose) {
  const int n = pl.m.npts;
  const Eigen::LLT<Mat> llt(R);
  if (llt.info() != Eigen::Success) throw std::runtime_error("the correlations are not positive definite");
  const Mat Rinv = solver.solve(Mat(Mat::Identity(n, n)));
  Real root_diag = 0;
  for (int i = 0; i < n; ++i) root_diag += std::sqrt(Rinv(i, i));
  const Real s = pl.wf.abs_sum > 0 ? pl.wf.abs_sum / (std::sqrt(2 / 3.14159265358979323846L) * root_diag)
                                   : std::sqrt(static_cast<Real>(pl.m.sigmasqr));
  Vec p = s * llt.matrixU().solve(normals(n, rng));
  if (pl.min_abs_open) {
    int at = -1;
    for (int i = 0; i < n; ++i)
      if (!pl.stated_pcoef.count(i + 1) && (at < 0 || std::fabs(p(i)) < std::fabs(p(at)))) at = i;
    pl.stated_pcoef[at + 1] = (p(at) < 0 ? -1 : 1) * pl.wf.min_abs;
    if (verbose) std::fprintf(stderr, "  the smallest magnitude at point %d\n", at + 1);
  }
  const Real b1 = pl.m.beta[0];
  if (verbose) std::fprintf(stderr, "%s: draw scale %.4Lg, responses from %.5Lg to %.5Lg\n", pl.m.name.c_str(), s,
                            (R * p).minCoeff() + b1, (R * p).maxCoeff() + b1);
  return p;
}

// The responses held where the facts state them; where the range's ends
// are at points of our choice, at the points whose drawn responses are
// lowest and highest. On a grid they are the stated grid values too.
std::map<int, Real> held_responses(SmoothPlan& pl, const Mat& R, const Vec& p, bool verbose) {
  std::map<int, Real> held;
  for (auto [i, y] : pl.stated_y) held[i] = y;
  if (pl.choose_ends) {
    const Vec y = R * p;
    int lo = 0, hi = 0;
    for (int i = 0; i < pl.m.npts; ++i) {
      if (held.count(i + 1)) continue;
      if (y(i) < y(lo) || held.count(lo + 1)) lo = i;
      if (y(i) > y(hi) || held.count(hi + 1)) hi = i;
    }
    held[lo + 1] = pl.rule.min, held[hi + 1] = pl.rule.max;
    if (verbose) std::fprintf(stderr, "  range ends at points %d and %d\n", lo + 1, hi + 1);
  }
  if (pl.has_grid)
    for (auto [i, y] : held) pl.rule.stated[i] = std::lround(y * std::pow(10.0L, pl.rule.decimals));
  return held;
}

// The start rounds: the linear facts met, responses outside the range held
// inside it, the weights that break a fact that is not linear moved and
// pinned, until nothing moves.
void settle_start(const Start& st, Vec& p, std::map<int, Real>& held, std::map<int, Real>& pinned, Prng& rng,
                  bool verbose) {
  const Real b1 = st.b1;
  for (int round = 0;; ++round) {
    st.meet_linear(p, held, pinned);
    const int out = st.hold_range(p, held, rng);
    // The moved weights are pinned and p kept: the next projection moves
    // them, and so changes the responses at their own points only.
    const Vec before = p;
    const int moved = out ? 0 : st.fix_nonlinear(p, kMargin, rng, &pinned);
    if (verbose)
      std::fprintf(stderr, "  start round %d: %d responses held at the range, %d weights moved; responses %.5Lg to %.5Lg\n", round, out,
                   moved, (st.R * p).minCoeff() + b1, (st.R * p).maxCoeff() + b1);
    if (out == 0 && moved == 0) break;
    p = before;
    if (round == 200) throw std::runtime_error("the start weights do not settle");
  }
}

// The solve of the responses on their grid from that start; repeated with
// moved weights while a fact that is not linear fails. The solve keeps free
// responses inside a band a share `margin` within its range and holds every
// response outside that band at its edge, the stated ones too; widened so
// that the band is the stated range, the responses at the range's ends stay
// where they are stated (the start keeps every free response well inside).
void solve_on_grid(SmoothPlan& pl, const Start& st, Vec p, std::map<int, Real>& held, std::map<int, Real>& pinned,
                   const DesignSetData& set, int lattice_points, Prng& rng, bool verbose) {
  const int n = pl.m.npts;
  ResponseRule rule = pl.rule;
  {
    const Real span = (pl.rule.max - pl.rule.min) / (1 - 2 * rule.margin);
    rule.min = pl.rule.min - span * rule.margin;
    rule.max = pl.rule.max + span * rule.margin;
  }
  Condition abs_cond;
  abs_cond.id = "sum of magnitudes";
  abs_cond.target = pl.wf.abs_sum;
  abs_cond.tol = pl.wf.abs_tol;
  ModelData& m = pl.m;
  for (int iter = 0;; ++iter) {
    std::vector<Condition> all = pl.conds;
    if (pl.wf.abs_sum > 0) {
      abs_cond.c = Vec(n);
      for (int i = 0; i < n; ++i) abs_cond.c(i) = p(i) < 0 ? -1 : 1;
      all.push_back(abs_cond);
    }
    Vec w0 = p;
    const WeightResult w = solve_weights(m, set, rule, all, pl.stated_pcoef, w0, false, lattice_points, rng, verbose);
    Vec q(n);
    for (int i = 0; i < n; ++i) q(i) = w.pcoef[i];
    Real change = (q - p).cwiseAbs().maxCoeff();
    Vec check = q;
    const int moved = st.fix_nonlinear(check, kMargin / 4, rng, nullptr);
    if (verbose) std::fprintf(stderr, "  solve %d: largest weight change %.3Lg, %d weights break a bound\n", iter, change, moved);
    m.pcoef = w.pcoef;
    if (moved == 0) break;
    if (iter == 20) throw std::runtime_error("the weights do not settle within their bounds");
    // Start again from the solution with the offending weights pinned
    // where they belong, the linear facts met again.
    p = q;
    st.fix_nonlinear(p, kMargin, rng, &pinned);
    p = q;
    for (int round = 0; round < 50; ++round) {
      st.meet_linear(p, held, pinned);
      const Vec before = p;
      if (st.hold_range(p, held, rng) == 0 && st.fix_nonlinear(p, kMargin, rng, &pinned) == 0) break;
      p = before;
    }
  }
}

// Unstated weights to 15 significant digits, then the sums as stated (a
// derived looser bound on the same sum left to the checker; an exact sum
// stated to every digit first), a sum within a share of the magnitudes, and
// no two weights equal where the facts say so.
void round_and_meet_sums(SmoothPlan& pl, const Json& fl, Prng& rng, bool verbose) {
  ModelData& m = pl.m;
  const int n = m.npts;
  for (int i = 1; i <= n; ++i)
    if (!pl.stated_pcoef.count(i)) m.pcoef[i - 1] = round15(m.pcoef[i - 1]);
  Json sums = Json::array();
  for (const auto& f : fl)
    if (f.at("kind") == "sum" && !f.value("derived", false)) {
      sums.push_back(f);
      if (f.at("order") == "exact" && f.value("digits", 0) >= 16) meet_exact_sum(m, number(f.at("value")), pl.stated_pcoef, verbose);
    }
  if (pl.sum_rel > 0) {
    long double mag = 0;
    for (double v : m.pcoef) mag += std::fabs(v);
    // To four digits, as the tolerance was always written.
    char tol[40];
    const auto end = std::to_chars(tol, tol + sizeof tol, pl.sum_rel * mag * 0.4L, std::chars_format::scientific, 3).ptr;
    *end = 0;
    sums.push_back({{"kind", "sum"}, {"table", "pcoef"}, {"order", "exact"}, {"value", "0"}, {"tol", tol}});
  }
  if (pl.distinct) {
    // Equal unstated weights: one of each pair a unit of its 15th digit up.
    std::set<double> seen;
    for (int i = 1; i <= n; ++i)
      if (!pl.stated_pcoef.count(i))
        while (!seen.insert(m.pcoef[i - 1]).second) m.pcoef[i - 1] = step15(m.pcoef[i - 1], 1);
  }
  tune_sums(m, sums, pl.stated_pcoef, rng, verbose);
}

}  // namespace

TAVREL_BUILD_STAGE(d22_smooth_weights) {
  const Json fl = facts_to_meet(tb.facts);
  const DesignSetData& set = tb.set();
  Prng& rng = tb.rng();
  SmoothPlan pl = plan_for(tb, fl, set);
  pl.rule.slack *= facts::number(options.value("slack_share", Json(0)));
  const Mat R = correlation_matrix(tables_of(pl.m, set));
  const Solver solver(R);
  Vec p = draw_weights(pl, R, solver, rng, tb.verbose);
  const Start st{pl, R, solver, static_cast<Real>(pl.m.beta[0])};
  std::map<int, Real> held = held_responses(pl, R, p, tb.verbose);
  std::map<int, Real> pinned;
  settle_start(st, p, held, pinned, rng, tb.verbose);
  pl.m.pcoef.assign(p.data(), p.data() + pl.m.npts);
  for (auto [j, v] : pl.stated_pcoef) pl.m.pcoef[j - 1] = v;
  if (pl.has_grid) solve_on_grid(pl, st, p, held, pinned, set, options.value("lattice_points", 0), rng, tb.verbose);
  round_and_meet_sums(pl, fl, rng, tb.verbose);
  tb.model = pl.m;
  tb.model_ready = true;
}

}  // namespace tavrel::builder
