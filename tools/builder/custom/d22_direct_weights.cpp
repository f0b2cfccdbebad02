// Stage d22_direct_weights: the point weights of a D22 model chosen directly
// (g40 to g45): the stated weights, the rest drawn with the stated number of
// negative ones (magnitudes log-uniform on "weight_size", or per band of
// "weight_bins": [[lo, hi, count], ...]); the linear facts (the sum,
// orthogonality to every input, stated values at design points, the sum of
// magnitudes with the signs drawn, or the plan's "abs_sum_target" within its
// stated digits) are met by the least relative change of the free weights,
// repeated while signs or bounds break; then every weight is rounded to 15
// digits, equal ones stepped apart.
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

namespace tavrel::builder {

using namespace d22;
using facts::number;

namespace {


// What the facts ask of the weights: the number of negative ones, the
// extremes, the smallest magnitude, the exact sum, the sum of magnitudes
// (or of the positive and the negative weights, whose difference it is with
// the zero sum; the plan's "abs_sum_target" may set it within the stated
// digits so that facts derived from it hold too) and orthogonality.
struct WeightAims {
  int negative = -1;
  long double lo = -INFINITY, hi = INFINITY, min_abs = 0;
  long double sum_target = 0, abs_target = -1;
  bool orthogonal = false;
};

WeightAims aims_of(const Json& fl, const Json& plan) {
  WeightAims w;
  for (const auto& f : fl) {
    const std::string kind = f.at("kind");
    if (f.value("table", "") == "pcoef") {
      if (kind == "count" && f.value("pred", "") == "negative") w.negative = f.at("count");
      if (kind == "extreme" && f.at("which") == "min") w.lo = number(f.at("value"));
      if (kind == "extreme" && f.at("which") == "max") w.hi = number(f.at("value"));
      if (kind == "extreme" && f.at("which") == "min_abs") w.min_abs = std::fabs(number(f.at("value")));
      if (kind == "sum" && f.value("order", "exact") == "exact") w.sum_target = number(f.at("value"));
      if (kind == "custom" && (f.at("check") == "g34_44_abs_sum" || f.at("check") == "g45_55_abs_sum"))
        w.abs_target = number(f.at("value"));
    }
    if (kind == "custom" && f.at("check") == "g34_44_sign_sums")
      w.abs_target = number(f.at("positive")) - number(f.at("negative"));
    if (kind == "orthogonal") w.orthogonal = true;
  }
  if (plan.contains("abs_sum_target")) w.abs_target = number(plan.at("abs_sum_target"));
  return w;
}

// Stated values at design points: rows of the correlation matrix.
std::vector<Row> point_rows(const Json& fl, const ModelData& model, const DesignSetData& s) {
  std::vector<Row> rows;
  const ModelTables t = tables_of(model, s);
  for (const auto& f : fl) {
    if (f.at("kind") != "predict_point") continue;
    const int pt = f.at("point");
    std::vector<double> x(s.nin);
    for (int k = 1; k <= s.nin; ++k) x[k - 1] = s.at(pt, k);
    const auto r = correlations(t, x.data());
    long double trend = model.beta[0];
    for (int k = 1; k <= s.nin; ++k) trend += static_cast<long double>(model.beta[k]) * x[k - 1];
    const long double v = number(f.at("value"));
    rows.push_back({"point " + std::to_string(pt), std::vector<long double>(r.begin(), r.end()),
                    (model.uselog ? std::log(v - model.offset) : v) - trend});
  }
  return rows;
}

using Band = std::pair<long double, long double>;

// The free weights drawn: a band of magnitudes each (one band
// "weight_size", or several "weight_bins": [[lo, hi, count], ...], dealt at
// random), then signs at random with `negative` of them negative and
// magnitudes log-uniform in the band. Returns the band of each point.
std::vector<Band> draw_free(std::vector<long double>& x, const std::vector<int>& free, int negative,
                            const Json& options, Prng& rng) {
  std::vector<Band> band(x.size() + 1);
  std::vector<int> order = free;
  rng.shuffle(order);
  std::size_t at = 0;
  if (options.contains("weight_bins")) {
    for (const auto& bin : options.at("weight_bins"))
      for (int c = 0; c < bin.at(2).get<int>(); ++c) band[order.at(at++)] = {number(bin.at(0)), number(bin.at(1))};
  }
  for (; at < order.size(); ++at) band[order[at]] = {number(options.at("weight_size")[0]), number(options.at("weight_size")[1])};
  std::vector<int> signs = free;
  rng.shuffle(signs);
  for (std::size_t c = 0; c < signs.size(); ++c) {
    const int i = signs[c];
    x[i - 1] = (static_cast<int>(c) < negative ? -1 : 1) * log_uniform(rng, band[i].first, band[i].second);
  }
  return band;
}

// The linear rows: the sum, orthogonality to every input, the stated values
// at design points, the sum of magnitudes with the signs drawn.
std::vector<Row> linear_rows(const WeightAims& w, const std::vector<Row>& at_points, const std::vector<int>& sign,
                             const DesignSetData& s) {
  const int n = s.npts;
  std::vector<Row> rows;
  rows.push_back({"sum", std::vector<long double>(n, 1), w.sum_target});
  if (w.orthogonal)
    for (int k = 1; k <= s.nin; ++k) {
      Row r{"orthogonal " + std::to_string(k), std::vector<long double>(n), 0};
      for (int i = 1; i <= n; ++i) r.a[i - 1] = s.at(i, k);
      rows.push_back(r);
    }
  for (const auto& r : at_points) rows.push_back(r);
  if (w.abs_target > 0) {
    Row r{"sum of magnitudes", std::vector<long double>(n), w.abs_target};
    for (int i = 1; i <= n; ++i) r.a[i - 1] = sign[i - 1];
    rows.push_back(r);
  }
  return rows;
}

// The stated weights, the rest drawn and then changed by the least relative
// change that meets the linear rows, repeated while weights leave their
// sign or band (they go back inside it, and the next round spreads the
// difference over the others); every free weight a new 15-digit decimal.
std::vector<double> choose_pcoef(const Json& fl, const Json& options, const DesignSetData& s, const ModelData& model,
                                 const std::map<int, double>& stated, Prng& rng, const Json& plan, bool verbose) {
  const int n = s.npts;
  const WeightAims w = aims_of(fl, plan);
  const std::vector<Row> at_points = point_rows(fl, model, s);
  std::vector<long double> x(n, 0);
  std::vector<bool> is_free(n, true);
  int negative = w.negative;
  for (auto [i, v] : stated) {
    x[i - 1] = v, is_free[i - 1] = false;
    negative -= v < 0;
  }
  std::vector<int> free;
  for (int i = 1; i <= n; ++i)
    if (is_free[i - 1]) free.push_back(i);
  const std::vector<Band> band = draw_free(x, free, negative, options, rng);
  std::vector<int> sign(n);
  for (int i = 1; i <= n; ++i) sign[i - 1] = x[i - 1] < 0 ? -1 : 1;
  // Bounds of free weight i: inside its band and the stated extremes.
  auto bound_lo = [&](int i) { return std::max({band[i].first * 1.001L, w.min_abs * 1.05L}); };
  auto bound_hi = [&](int i) { return std::min(band[i].second * 0.999L, (sign[i - 1] < 0 ? -w.lo : w.hi) * 0.999L); };
  for (int round = 0; round < 2000; ++round) {
    const long double worst = meet_rows(x, is_free, linear_rows(w, at_points, sign, s), 0);
    int out = 0;
    for (int i : free) {
      const long double a = std::fabs(x[i - 1]);
      const bool flipped = (x[i - 1] < 0) != (sign[i - 1] < 0);
      if (flipped || a < bound_lo(i) || a > bound_hi(i)) {
        ++out;
        const long double want = flipped ? bound_lo(i) * 1.5L : std::clamp(a, bound_lo(i) * 1.02L, bound_hi(i) * 0.98L);
        x[i - 1] = sign[i - 1] * std::min(want, bound_hi(i) * 0.98L) * (1 - 0.02L * rng.unit());
      }
    }
    if (verbose && (round % 100 == 0 || out == 0))
      std::fprintf(stderr, "  weights round %d: residual %.3Le, %d weights brought back\n", round, worst, out);
    if (out == 0 && worst < 1e-9L) break;
    if (round == 1999) throw std::runtime_error("the weights do not settle within their bounds");
  }
  std::vector<double> p(n);
  std::set<double> used;
  for (auto [i, v] : stated) used.insert(v);
  for (int i = 1; i <= n; ++i) p[i - 1] = is_free[i - 1] ? new_value15(x[i - 1], used) : stated.at(i);
  return p;
}

}  // namespace

TAVREL_BUILD_STAGE(d22_direct_weights) {
  const Json fl = facts_to_meet(tb.facts);
  ModelData& m = table_model(tb);
  m.pcoef = choose_pcoef(fl, options, tb.set(), m, stated_weights(fl), tb.rng(), tb.plan, tb.verbose);
}

}  // namespace tavrel::builder
