// Stage d22_grid_point_weights: the point weights of a D22 model of g47 to
// g52 whose values at the design points lie on a decimal grid: start weights
// chosen as in d22_direct_point_weights (stated weights, values, zero sum and
// sum of magnitudes "abs_sum" met), their responses rounded onto the grid and
// the conditions met again by the builder's solve of the responses
// (weights.h; "response_range", "slack_share", "lattice_points"), which moves
// the weights only a little; then every free weight is put on its 15-digit
// decimal grid by nearest-plane rounding against the responses and the
// stated predictions ("rounding_share" of the grid's tolerance), so that they
// keep their tolerances.
#include <Eigen/Dense>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "d22_point_weights.h"
#include "d22_stage_common.h"
#include "weights.h"

namespace tavrel::builder {

using namespace d22;

namespace {

// Puts every free weight on its 15-digit decimal grid: nearest-plane
// rounding of the integer units against the responses at the design points
// and the stated predictions, each row scaled by its tolerance.
void round_to_grid(ModelData& m, const DesignSetData& set, const std::map<int, double>& st, const std::vector<Real>& responses,
                   long double response_tol, const std::vector<Prediction>& preds, bool verbose) {
  const int n = m.npts;
  ModelData work = m;
  const Mat R = correlation_matrix(tables_of(work, set));
  std::vector<int> free;
  for (int i = 1; i <= n; ++i)
    if (!st.count(i)) free.push_back(i - 1);
  const int q = static_cast<int>(free.size()), rows = n + static_cast<int>(preds.size());
  Mat B(rows, q);
  Vec t(rows);
  std::vector<long double> unit(q), base(q);
  for (int c = 0; c < q; ++c) {
    const int j = free[c];
    unit[c] = unit15(m.pcoef[j]);
    base[c] = std::round(m.pcoef[j] / unit[c]);
  }
  // Rows in tolerance units; target: what the rounded free weights must give.
  for (int i = 0; i < n; ++i) {
    long double y = responses[i] - m.beta[0];
    for (auto [j, v] : st) y -= R(i, j - 1) * v;
    for (int c = 0; c < q; ++c) {
      B(i, c) = R(i, free[c]) * unit[c] / response_tol;
      y -= R(i, free[c]) * base[c] * unit[c];
    }
    t(i) = y / response_tol;
  }
  for (std::size_t a = 0; a < preds.size(); ++a) {
    const int i = n + static_cast<int>(a);
    long double y = preds[a].target;
    for (auto [j, v] : st) y -= preds[a].c(j - 1) * v;
    for (int c = 0; c < q; ++c) {
      B(i, c) = preds[a].c(free[c]) * unit[c] / preds[a].tol;
      y -= preds[a].c(free[c]) * base[c] * unit[c];
    }
    t(i) = y / preds[a].tol;
  }
  Eigen::ColPivHouseholderQR<Mat> qr(B);
  const Mat T = qr.matrixR().topLeftCorner(q, q).template triangularView<Eigen::Upper>();
  const Vec ct = (qr.householderQ().transpose() * t).head(q);
  Vec z(q);
  for (int j = q - 1; j >= 0; --j) {
    long double s = ct(j);
    for (int k = j + 1; k < q; ++k) s -= T(j, k) * z(k);
    z(j) = std::round(s / T(j, j));
  }
  const Vec moves = qr.colsPermutation() * z;
  const Vec err = B * moves - t;
  if (verbose) {
    long double er = 0, ep = 0;
    for (int i = 0; i < n; ++i) er = std::max(er, std::fabs(err(i)));
    for (int i = n; i < rows; ++i) ep = std::max(ep, std::fabs(err(i)));
    std::fprintf(stderr, "  15-digit rounding: largest response error %.3Lf, prediction error %.3Lf of the tolerance\n", er, ep);
  }
  for (int c = 0; c < q; ++c) {
    // The decimal (units)e(exponent), read back to the nearest double.
    char buf[64];
    char* end = std::to_chars(buf, buf + 40, base[c] + moves(c), std::chars_format::fixed, 0).ptr;
    *end++ = 'e';
    end = std::to_chars(end, buf + sizeof buf, static_cast<int>(std::lround(std::log10(unit[c])))).ptr;
    m.pcoef[free[c]] = dec(std::string_view(buf, static_cast<std::size_t>(end - buf)));
  }
}

}  // namespace

TAVREL_BUILD_STAGE(d22_grid_point_weights) {
  const PointWeightFacts wf = point_weight_facts(tb);
  const auto& [fl, st, b, preds] = wf;
  ModelData& m = tb.model;
  const DesignSetData& set = tb.set();
  Prng& rng = tb.rng();
  // The builder's solve of responses on the grid of the design-point values.
  ResponseRule rule;
  for (const auto& f : fl)
    if (f.at("kind") == "predict_points") {
      rule.decimals = f.at("decimals");
      rule.slack = number(f.at("tol")) * options.value("slack_share", 0.3);
    }
  rule.min = number(options.at("response_range")[0]);
  rule.max = number(options.at("response_range")[1]);
  const long double h = std::pow(10.0L, -rule.decimals);
  for (const auto& f : fl)
    if (f.at("kind") == "predict_point") rule.stated[f.at("point")] = std::lround(number(f.at("value")) / h);
  // Start weights chosen directly, meeting every stated weight, value and
  // sum; their responses, rounded onto the grid, are the first choice.
  Vec w0 = start_weights(m, st, b, options, rng);
  std::vector<WeightRow> rows;
  for (const auto& p : preds) rows.push_back({p.id, p.c, p.target});
  rows.push_back({"sum", Vec::Ones(m.npts), 0});
  if (const Json* af = custom_fact(fl, "g45_55_abs_sum")) {
    Vec c(m.npts);
    for (int i = 0; i < m.npts; ++i) c(i) = w0(i) < 0 ? -1 : 1;
    rows.push_back({"sum of magnitudes", c, number(af->at("value"))});
  }
  w0 = solve_direct(w0, rows, st, b, tb.verbose);
  std::vector<Condition> conds;
  conds.push_back({"sum", Vec::Ones(m.npts), 0, 0});
  for (const auto& p : preds)
    if (!p.at_point) conds.push_back({p.id, p.c, p.target, p.tol});
  const WeightResult w = solve_weights(m, set, rule, conds, st, w0, false, options.value("lattice_points", 80), rng, tb.verbose);
  m.pcoef = w.pcoef;
  std::vector<Prediction> keep;
  for (const auto& p : preds)
    if (!p.at_point) keep.push_back(p);
  long double tol = 0;
  for (const auto& f : fl)
    if (f.at("kind") == "predict_points") tol = number(f.at("tol"));
  round_to_grid(m, set, st, w.responses, tol * options.value("rounding_share", 0.5), keep, tb.verbose);
}

}  // namespace tavrel::builder
