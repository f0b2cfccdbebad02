// Stage d22_grid_weight_repair: for a D22 model chosen directly whose values
// at the design points lie on a decimal grid (g43), the weights chosen before
// start the builder's weight solve (solve_weights), which puts every
// response on the grid and meets the stated weights and sums within the
// slack; weights that then break an extreme or the count of negative ones
// are set inside them, the others follow with the least change, and the
// solve is repeated from the responses of these weights. Options:
// "response_range", "pin_close", "pin_below", "repair_response",
// "slack_share", "lattice_points", "grid_rounds", "keep_unsettled"; the
// plan's "abs_sum_target" (the sum of magnitudes, half of it positive).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "d22_direct_rows.h"
#include "d22_stage_common.h"
#include "kriging.h"
#include "weights.h"

namespace tavrel::builder {

using namespace d22;
using facts::number;

namespace {

// What the weights must keep besides the linear conditions.
struct WeightLimits {
  int negative = -1;  // the number of negative weights
  double wmin = -INFINITY, wmax = INFINITY;
  bool sign_sums = false;  // the sums of either sign are stated
};

WeightLimits limits_of(const Json& fl) {
  WeightLimits l;
  for (const auto& f : fl) {
    if (f.value("check", "") == "g34_44_sign_sums") l.sign_sums = true;
    if (f.value("table", "") != "pcoef") continue;
    if (f.at("kind") == "count" && f.value("pred", "") == "negative") l.negative = f.at("count");
    if (f.at("kind") == "extreme" && f.at("which") == "min") l.wmin = number(f.at("value"));
    if (f.at("kind") == "extreme" && f.at("which") == "max") l.wmax = number(f.at("value"));
  }
  return l;
}

// The grid of the responses (decimals, slack, the stated values) and their
// range: that of the responses of the chosen weights, widened, unless
// "response_range" bounds it (chosen weights far from smooth give responses
// far apart; the solve starts from them clamped into it). False when the
// facts state no grid.
bool grid_rule(ResponseRule& rule, const ModelData& m, const DesignSetData& set, const Json& fl, const Json& options,
               bool verbose) {
  bool grid = false;
  for (const auto& f : fl) {
    if (f.at("kind") == "predict_points") {
      grid = true;
      rule.decimals = f.at("decimals");
      rule.slack = number(f.at("tol")) * options.value("slack_share", 0.3);
    }
  }
  if (!grid) return false;
  const Real h = std::pow(10.0L, -rule.decimals);
  for (const auto& f : fl)
    if (f.at("kind") == "predict_point") rule.stated[f.at("point")] = std::lround(number(f.at("value")) / h);
  double lo = INFINITY, hi = -INFINITY;
  const ModelTables t = tables_of(m, set);
  for (int i = 1; i <= m.npts; ++i) {
    std::vector<double> x(set.nin);
    for (int k = 1; k <= set.nin; ++k) x[k - 1] = set.at(i, k);
    const auto r = correlations(t, x.data());
    long double y = m.beta[0];
    for (int k = 1; k <= set.nin; ++k) y += static_cast<long double>(m.beta[k]) * x[k - 1];
    for (int j = 0; j < m.npts; ++j) y += m.pcoef[j] * static_cast<long double>(r[j]);
    const double z = static_cast<double>(m.uselog ? std::exp(y) + m.offset : y);
    lo = std::min(lo, z), hi = std::max(hi, z);
  }
  const double span = hi - lo;
  rule.min = lo - 0.1 * span;
  rule.max = hi + 0.1 * span;
  if (m.uselog) rule.min = std::max<Real>(rule.min, m.offset + 0.5 * (lo - m.offset));
  if (verbose) std::fprintf(stderr, "  responses of the chosen weights from %.6g to %.6g\n", lo, hi);
  if (options.contains("response_range"))
    rule.min = number(options.at("response_range")[0]), rule.max = number(options.at("response_range")[1]);
  return true;
}

// Points that lie very close to another (correlation above "pin_close")
// take weights that swing with the smallest change of their responses: they
// are pinned from the start at moderate weights of either sign.
void pin_close_points(std::map<int, double>& pins, const Mat& Rm, const Json& options, Prng& rng, bool verbose) {
  if (!options.contains("pin_close")) return;
  const Real close = number(options.at("pin_close"));
  const int npts = static_cast<int>(Rm.rows());
  int n = 0;
  for (int i = 0; i < npts; ++i) {
    if (pins.count(i + 1)) continue;
    Real most = 0;
    for (int j = 0; j < npts; ++j)
      if (j != i) most = std::max(most, Rm(i, j));
    if (most <= close) continue;
    pins[i + 1] = round15((rng.unit() < 0.5 ? -1 : 1) * (0.3 + 0.4 * rng.unit()));
    ++n;
  }
  if (verbose) std::fprintf(stderr, "  %d points close to another pinned\n", n);
}

// The linear conditions of a solve: the zero sum, and the sum of the
// positive weights (with the signs of the pinned and the last weights).
std::vector<Condition> round_conditions(const ModelData& m, const std::map<int, double>& pins, const WeightLimits& lim,
                                        long double pos_target) {
  std::vector<Condition> conds;
  Condition sum;
  sum.id = "sum";
  sum.c = Vec::Ones(m.npts);
  conds.push_back(sum);
  if (lim.sign_sums) {
    Condition c;
    c.id = "sum of the positive weights";
    c.c = Vec::Zero(m.npts);
    for (int i = 0; i < m.npts; ++i) {
      const double v = pins.count(i + 1) ? pins.at(i + 1) : m.pcoef[i];
      if (v > 0) c.c(i) = 1;
    }
    c.target = pos_target;
    conds.push_back(c);
  }
  return conds;
}

// The weights each offending one should take: inside the extremes, small
// ones (which a solve could turn) away from zero, and as many of the
// smallest of the side with too many turned as the count of negative
// weights needs. `neg`: the number of negative weights now.
std::map<int, double> offending_weights(const ModelData& m, const std::map<int, double>& pins, const WeightLimits& lim,
                                        double tau, int& neg) {
  std::map<int, double> want;
  neg = 0;
  for (double v : m.pcoef) neg += v < 0;
  std::vector<int> side;
  for (int i = 1; i <= m.npts; ++i) {
    if (pins.count(i)) continue;
    const double v = m.pcoef[i - 1];
    if (v <= lim.wmin * 0.999 || v >= lim.wmax * 0.999) want[i] = std::clamp(v, lim.wmin * 0.93, lim.wmax * 0.93);
    else if (std::fabs(v) < tau) want[i] = v < 0 ? -1.5 * tau : 1.5 * tau;
    else if ((neg > lim.negative) == (v < 0)) side.push_back(i);
  }
  std::sort(side.begin(), side.end(), [&](int a, int b) { return std::fabs(m.pcoef[a - 1]) < std::fabs(m.pcoef[b - 1]); });
  const int turn = lim.negative < 0 ? 0 : std::abs(neg - lim.negative);
  for (int n = 0; n < turn && n < static_cast<int>(side.size()); ++n)
    want[side[n]] = m.pcoef[side[n] - 1] < 0 ? 0.021 : -0.021;
  return want;
}

// The trend at design point pt.
long double trend_at(const ModelData& m, const DesignSetData& set, int pt) {
  long double v = m.beta[0];
  for (int k = 1; k <= set.nin; ++k) v += static_cast<long double>(m.beta[k]) * set.at(pt, k);
  return v;
}

// The offending weights at the values they should take and the other free
// weights at the least change, relative to their size, with the change of
// the responses (R times the change of every weight, the offenders'
// included) weighed by `mu`, that meets the zero sum, the sum of the
// positive weights and the stated values at the design points exactly.
// Close points thus keep their responses together and their weights' swings
// cancel.
std::vector<long double> repaired_weights(const ModelData& m, const DesignSetData& set, const Mat& Rm,
                                          const ResponseRule& rule, const std::map<int, double>& pins,
                                          const std::map<int, double>& want, const WeightLimits& lim,
                                          long double pos_target, Real mu) {
  const Real h = std::pow(10.0L, -rule.decimals);
  std::vector<long double> x(m.pcoef.begin(), m.pcoef.end());
  std::vector<bool> movable(m.npts, false);
  for (int i = 1; i <= m.npts; ++i) movable[i - 1] = !pins.count(i) && !want.count(i);
  for (auto [i, v] : want) x[i - 1] = v;
  std::vector<Row> rows;
  rows.push_back({"sum", std::vector<long double>(m.npts, 1), 0});
  if (lim.sign_sums) {
    Row r{"positive", std::vector<long double>(m.npts, 0), pos_target};
    for (int i = 0; i < m.npts; ++i) r.a[i] = x[i] > 0;
    rows.push_back(r);
  }
  for (auto [pt, g] : rule.stated) {
    const Real z = g * h;
    Row r{"point", std::vector<long double>(m.npts), (m.uselog ? std::log(z - m.offset) : z) - trend_at(m, set, pt)};
    for (int j = 0; j < m.npts; ++j) r.a[j] = Rm(pt - 1, j);
    rows.push_back(r);
  }
  std::vector<int> F;
  for (int i = 0; i < m.npts; ++i)
    if (movable[i]) F.push_back(i);
  const int nf = static_cast<int>(F.size()), mr = static_cast<int>(rows.size());
  Vec dO = Vec::Zero(m.npts);
  for (auto [i, v] : want) dO(i - 1) = v - m.pcoef[i - 1];
  Mat RF(m.npts, nf);
  for (int c = 0; c < nf; ++c) RF.col(c) = Rm.col(F[c]);
  Mat M = mu * RF.transpose() * RF;
  for (int c = 0; c < nf; ++c) M(c, c) += 1 / std::max<Real>(x[F[c]] * x[F[c]], 1e-6L);
  const Vec g = mu * RF.transpose() * (Rm * dO);
  Mat AF(mr, nf);
  Vec r(mr);
  for (int c = 0; c < mr; ++c) {
    long double v = 0;
    for (int j = 0; j < m.npts; ++j) v += rows[c].a[j] * x[j];
    r(c) = rows[c].target - v;
    for (int q = 0; q < nf; ++q) AF(c, q) = rows[c].a[F[q]];
  }
  const Eigen::LDLT<Mat> ldlt(M);
  const Mat MiAt = ldlt.solve(Mat(AF.transpose()));
  const Vec Mig = ldlt.solve(g);
  // AF (MiAt lambda - Mig) = r
  const Vec lambda = (AF * MiAt).fullPivLu().solve(Vec(r + AF * Mig));
  const Vec dF = MiAt * lambda - Mig;
  for (int c = 0; c < nf; ++c) x[F[c]] += dF(c);
  return x;
}

// The responses of the repaired weights, rounded onto the grid, start the
// next solve (whose integer moves change the weights far less than any of
// them measures); the range takes every one of them in, clear of its margin.
void restart_from(const std::vector<long double>& x, const ModelData& m, const DesignSetData& set, const Mat& Rm,
                  ResponseRule& rule, std::vector<long>& start, bool verbose) {
  const Real h = std::pow(10.0L, -rule.decimals);
  double zlo = INFINITY, zhi = -INFINITY;
  for (int i = 0; i < m.npts; ++i) {
    long double y = trend_at(m, set, i + 1);
    for (int j = 0; j < m.npts; ++j) y += Rm(i, j) * x[j];
    const long double z = m.uselog ? std::exp(y) + m.offset : y;
    start[i] = std::lround(z / h);
    zlo = std::min<double>(zlo, z), zhi = std::max<double>(zhi, z);
  }
  if (verbose) std::fprintf(stderr, "  repaired weights: responses from %.6g to %.6g\n", zlo, zhi);
  const double sp = zhi - zlo;
  rule.min = std::min<Real>(rule.min, zlo - 0.05 * sp);
  rule.max = std::max<Real>(rule.max, zhi + 0.05 * sp);
  if (m.uselog) rule.min = std::max<Real>(rule.min, m.offset + 0.5 * (zlo - m.offset));
}

// The builder's weight solve, drawn again when its lattice search (which
// draws its subsets at random) fails.
WeightResult solve_again_on_failure(const ModelData& m, const DesignSetData& set, const ResponseRule& rule,
                                    const std::vector<Condition>& conds, const std::map<int, double>& pins, Vec& w0,
                                    bool first, int lattice_points, const std::vector<long>& start, Prng& rng,
                                    bool verbose) {
  for (int attempt = 0;; ++attempt) {
    try {
      return solve_weights(m, set, rule, conds, pins, w0, first, lattice_points, rng, verbose,
                           start.empty() ? nullptr : &start);
    } catch (const std::runtime_error& e) {
      if (attempt == 10) throw;
      if (verbose) std::fprintf(stderr, "  weight solve %d: %s; again\n", attempt, e.what());
    }
  }
}

// A model whose values at the design points lie on a decimal grid: the
// weights chosen before start the builder's weight solve, which puts every
// response on the grid (the stated ones at their values) and meets the
// stated weights, the zero sum and the sum of the positive weights (with the
// signs chosen) within the slack of the responses. Each round solves with
// the weights pinned where they must not move (stated ones, and close
// points); weights that then offend are repaired and the next round starts
// from the responses of the repaired weights.
void grid_responses(ModelData& m, const DesignSetData& set, const Json& fl, const Json& options,
                    const std::map<int, double>& stated, Prng& rng, const Json& plan, bool verbose) {
  ResponseRule rule;
  if (!grid_rule(rule, m, set, fl, options, verbose)) return;
  const WeightLimits lim = limits_of(fl);
  const long double pos_target = plan.contains("abs_sum_target") ? number(plan.at("abs_sum_target")) / 2 : 0;
  const double tau = number(options.value("pin_below", std::string("0.02")));
  const Real mu = number(options.value("repair_response", std::string("100")));
  std::map<int, double> pins = stated;
  const Mat Rm = correlation_matrix(tables_of(m, set));
  pin_close_points(pins, Rm, options, rng, verbose);
  Vec w0(m.npts);
  for (int i = 0; i < m.npts; ++i) w0(i) = m.pcoef[i];
  std::vector<long> start;
  for (int round = 0;; ++round) {
    const WeightResult w = solve_again_on_failure(m, set, rule, round_conditions(m, pins, lim, pos_target), pins, w0,
                                                  round == 0, options.value("lattice_points", 120), start, rng, verbose);
    m.pcoef = w.pcoef;
    start = w.grid;
    int neg = 0;
    const std::map<int, double> want = offending_weights(m, pins, lim, tau, neg);
    if (!want.empty())
      restart_from(repaired_weights(m, set, Rm, rule, pins, want, lim, pos_target, mu), m, set, Rm, rule, start, verbose);
    if (verbose)
      for (auto [i, v] : want) std::fprintf(stderr, "    weight %d: %.6g -> %.6g\n", i, m.pcoef[i - 1], v);
    if (verbose) std::fprintf(stderr, "  grid round %d: %d negative weights, %zu weights repaired\n", round, neg, want.size());
    if (want.empty()) break;
    if (round == options.value("grid_rounds", 40)) {
      // The plan may keep the last solution, which meets every linear
      // condition, and leave the offending weights to the checker.
      if (!options.value("keep_unsettled", false)) throw std::runtime_error("the weights do not settle within their bounds");
      std::fprintf(stderr, "  the weights do not settle: the last solution is kept\n");
      break;
    }
  }
}

}  // namespace

TAVREL_BUILD_STAGE(d22_grid_weight_repair) {
  const Json fl = facts_to_meet(tb.facts);
  grid_responses(table_model(tb), tb.set(), fl, options, stated_weights(fl), tb.rng(), tb.plan, tb.verbose);
}

}  // namespace tavrel::builder
