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

// A model whose values at the design points lie on a decimal grid: the
// weights chosen above are the start of the builder's weight solve, which
// puts every response on the grid (the stated ones at their values) and
// meets the stated weights, the zero sum and the sum of the positive
// weights (with the signs chosen) within the slack of the responses.
void grid_responses(ModelData& m, const DesignSetData& set, const Json& fl, const Json& recipe,
                    const std::map<int, double>& stated, Prng& rng,
                    const Json& plan, bool verbose) {
  ResponseRule rule;
  bool grid = false;
  for (const auto& f : fl) {
    if (f.at("kind") == "predict_points") {
      grid = true;
      rule.decimals = f.at("decimals");
      rule.slack = number(f.at("tol")) * recipe.value("slack_share", 0.3);
    }
  }
  if (!grid) return;
  const Real h = std::pow(10.0L, -rule.decimals);
  for (const auto& f : fl)
    if (f.at("kind") == "predict_point") rule.stated[f.at("point")] = std::lround(number(f.at("value")) / h);
  // The range of the responses: those of the chosen weights, widened.
  double lo = INFINITY, hi = -INFINITY;
  {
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
  }
  const double span = hi - lo;
  rule.min = lo - 0.1 * span;
  rule.max = hi + 0.1 * span;
  if (m.uselog) rule.min = std::max<Real>(rule.min, m.offset + 0.5 * (lo - m.offset));
  if (verbose) std::fprintf(stderr, "  responses of the chosen weights from %.6g to %.6g\n", lo, hi);
  // Chosen weights far from smooth give responses far apart: the recipe's
  // "response_range" then bounds them, and the solve starts from them
  // clamped into it.
  if (recipe.contains("response_range")) rule.min = number(recipe.at("response_range")[0]), rule.max = number(recipe.at("response_range")[1]);
  // What the weights must keep besides the linear conditions.
  int negative = -1;
  double wmin = -INFINITY, wmax = INFINITY;
  bool sign_sums = false;
  for (const auto& f : fl) {
    if (f.value("check", "") == "g34_44_sign_sums") sign_sums = true;
    if (f.value("table", "") != "pcoef") continue;
    if (f.at("kind") == "count" && f.value("pred", "") == "negative") negative = f.at("count");
    if (f.at("kind") == "extreme" && f.at("which") == "min") wmin = number(f.at("value"));
    if (f.at("kind") == "extreme" && f.at("which") == "max") wmax = number(f.at("value"));
  }
  const long double pos_target = plan.contains("abs_sum_target") ? number(plan.at("abs_sum_target")) / 2 : 0;
  // Each round solves for responses on the grid with the weights pinned
  // where they must not move: stated ones, small ones (which a solve could
  // turn), ones beyond the extremes (brought inside), and as many of the
  // smallest of the side with too many as the count of negative weights
  // needs (turned). Later rounds start from the last responses.
  const double tau = number(recipe.value("pin_below", std::string("0.02")));
  std::map<int, double> pins = stated;
  const Mat Rm = correlation_matrix(tables_of(m, set));
  // Points that lie very close to another (correlation above "pin_close")
  // take weights that swing with the smallest change of their responses:
  // they are pinned from the start at moderate weights of either sign.
  if (recipe.contains("pin_close")) {
    const Real close = number(recipe.at("pin_close"));
    int n = 0;
    for (int i = 0; i < m.npts; ++i) {
      if (pins.count(i + 1)) continue;
      Real most = 0;
      for (int j = 0; j < m.npts; ++j)
        if (j != i) most = std::max(most, Rm(i, j));
      if (most <= close) continue;
      pins[i + 1] = round15((rng.unit() < 0.5 ? -1 : 1) * (0.3 + 0.4 * rng.unit()));
      ++n;
    }
    if (verbose) std::fprintf(stderr, "  %d points close to another pinned\n", n);
  }
  Vec w0(m.npts);
  for (int i = 0; i < m.npts; ++i) w0(i) = m.pcoef[i];
  std::vector<long> start;
  // The trend at each point and the scale of the interpolated values, for
  // the repair of weights.
  auto fb_of = [&](int pt) {
    long double v = m.beta[0];
    for (int k = 1; k <= set.nin; ++k) v += static_cast<long double>(m.beta[k]) * set.at(pt, k);
    return v;
  };
  auto sc_y = [&](Real z) { return m.uselog ? std::log(z - m.offset) : z; };
  for (int round = 0;; ++round) {
    std::vector<Condition> conds;
    Condition sum;
    sum.id = "sum";
    sum.c = Vec::Ones(m.npts);
    conds.push_back(sum);
    if (sign_sums) {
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
    WeightResult w;
    for (int attempt = 0;; ++attempt) {
      try {
        w = solve_weights(m, set, rule, conds, pins, w0, round == 0, recipe.value("lattice_points", 120), rng, verbose,
                          start.empty() ? nullptr : &start);
        break;
      } catch (const std::runtime_error& e) {
        // The lattice search draws its subsets at random: draw again.
        if (attempt == 10) throw;
        if (verbose) std::fprintf(stderr, "  weight solve %d: %s; again\n", attempt, e.what());
      }
    }
    m.pcoef = w.pcoef;
    start = w.grid;
    // The weights each offending one should take: inside the extremes, and
    // as many of the smallest of the side with too many turned as the count
    // of negative weights needs.
    std::map<int, double> want;
    int neg = 0;
    for (double v : m.pcoef) neg += v < 0;
    std::vector<int> side;
    for (int i = 1; i <= m.npts; ++i) {
      if (pins.count(i)) continue;
      const double v = m.pcoef[i - 1];
      if (v <= wmin * 0.999 || v >= wmax * 0.999) want[i] = std::clamp(v, wmin * 0.93, wmax * 0.93);
      else if (std::fabs(v) < tau) want[i] = v < 0 ? -1.5 * tau : 1.5 * tau;
      else if ((neg > negative) == (v < 0)) side.push_back(i);
    }
    std::sort(side.begin(), side.end(), [&](int a, int b) { return std::fabs(m.pcoef[a - 1]) < std::fabs(m.pcoef[b - 1]); });
    const int turn = negative < 0 ? 0 : std::abs(neg - negative);
    for (int n = 0; n < turn && n < static_cast<int>(side.size()); ++n)
      want[side[n]] = m.pcoef[side[n] - 1] < 0 ? 0.021 : -0.021;
    // The offending weights take those values at once and the other free
    // weights the least relative change that keeps the sums and the stated
    // values at the design points; the responses of these weights, rounded
    // onto the grid, start the next solve, whose integer moves change the
    // weights far less than any of them measures.
    if (!want.empty()) {
      std::vector<long double> x(m.pcoef.begin(), m.pcoef.end());
      std::vector<bool> movable(m.npts, false);
      for (int i = 1; i <= m.npts; ++i) movable[i - 1] = !pins.count(i) && !want.count(i);
      for (auto [i, v] : want) x[i - 1] = v;
      std::vector<Row> rows;
      rows.push_back({"sum", std::vector<long double>(m.npts, 1), 0});
      if (sign_sums) {
        Row r{"positive", std::vector<long double>(m.npts, 0), pos_target};
        for (int i = 0; i < m.npts; ++i) r.a[i] = x[i] > 0;
        rows.push_back(r);
      }
      for (auto [pt, g] : rule.stated) {
        Row r{"point", std::vector<long double>(m.npts), sc_y(g * h) - fb_of(pt)};
        for (int j = 0; j < m.npts; ++j) r.a[j] = Rm(pt - 1, j);
        rows.push_back(r);
      }
      // The least change of the movable weights, relative to their size,
      // with the change of the responses (R times the change of every
      // weight, the offenders' included) weighed by "repair_response"; it
      // meets the rows exactly. Close points thus keep their responses
      // together and their weights' swings cancel.
      {
        const Real mu = number(recipe.value("repair_response", std::string("100")));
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
      }
      double zlo = INFINITY, zhi = -INFINITY;
      for (int i = 0; i < m.npts; ++i) {
        long double y = fb_of(i + 1);
        for (int j = 0; j < m.npts; ++j) y += Rm(i, j) * x[j];
        const long double z = m.uselog ? std::exp(y) + m.offset : y;
        start[i] = std::lround(z / h);
        zlo = std::min<double>(zlo, z), zhi = std::max<double>(zhi, z);
      }
      if (verbose) std::fprintf(stderr, "  repaired weights: responses from %.6g to %.6g\n", zlo, zhi);
      // Every response inside the range, clear of its margin.
      const double sp = zhi - zlo;
      rule.min = std::min<Real>(rule.min, zlo - 0.05 * sp);
      rule.max = std::max<Real>(rule.max, zhi + 0.05 * sp);
      if (m.uselog) rule.min = std::max<Real>(rule.min, m.offset + 0.5 * (zlo - m.offset));
    }
    const int pinned = static_cast<int>(want.size());
    if (verbose)
      for (auto [i, v] : want) std::fprintf(stderr, "    weight %d: %.6g -> %.6g\n", i, m.pcoef[i - 1], v);
    if (verbose)
      std::fprintf(stderr, "  grid round %d: %d negative weights, %d weights %s\n", round, neg, pinned, "repaired");
    if (pinned == 0) break;
    if (round == recipe.value("grid_rounds", 40)) {
      // The recipe may keep the last solution, which meets every linear
      // condition, and leave the offending weights to the checker.
      if (!recipe.value("keep_unsettled", false)) throw std::runtime_error("the weights do not settle within their bounds");
      std::fprintf(stderr, "  the weights do not settle: the last solution is kept\n");
      break;
    }
  }
}

}  // namespace

TAVREL_BUILD_STAGE(d22_grid_weight_repair) {
  const Json fl = facts_to_meet(tb.facts);
  grid_responses(table_model(tb), tb.set(), fl, options, stated_weights(fl), table_rng(tb), tb.plan, tb.verbose);
}

}  // namespace tavrel::builder
