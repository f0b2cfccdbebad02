// Stage d56_last_bits: the last digits of the weights of g65 to g68. The
// stated sums (an exact sum stated to the last bit, the double sum), then,
// with "value_tries" (default 0: none), the predictions stated to the last
// bit, by pairs of moves of the weights other than the eight smallest, each
// weight within "value_reach" (default 2e-13) of its built value, the
// design-point values within 0.9 of their tolerance of their decimals, and
// the sums stated to a few digits kept within their windows; with
// "value_steer" (default 0: none), at most that many rounds of directed
// moves of single unstated weights (the smallest too) by up to thousands of
// units, each paired with an opposite move that keeps the sums, for the
// predictions the walk leaves a few units off (steer_values). The tables are then ready to be written.
#include <algorithm>
#include <cmath>

#include "d56_exact_sums.h"
#include "d56_model.h"
#include "d56_stated_predictions.h"
#include "decimals.h"
#include "sums.h"

namespace tavrel::builder {
namespace {

using facts::number;

// The windows of the exact sums stated to a few digits (0.49 of a unit of
// the last digit on either side).
std::vector<std::pair<long double, long double>> sum_windows(const Json& fl) {
  std::vector<std::pair<long double, long double>> windows;
  for (const auto& f : fl)
    if (f.value("kind", "") == "sum" && f.value("order", "") == "exact" && f.contains("digits")) {
      const long double v = number(f.at("value"));
      const long double half = 0.49L * std::pow(10.0L, std::floor(std::log10(std::fabs(v))) - f.at("digits").get<int>() + 1);
      windows.push_back({v - half, v + half});
    }
  return windows;
}

// How far each design-point value lies from its decimal (step `hstep`).
std::vector<long double> grid_offsets(const ModelData& m, const DesignSetData& set, long double hstep) {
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
}

}  // namespace

TAVREL_BUILD_STAGE(d56_last_bits) {
  const Json& fl = tb.facts.at("facts");
  const DesignSetData& set = tb.set();
  ModelData& m = tb.model;
  Prng& rng = tb.rng();
  const std::map<int, double> stated = d56::stated_weights(fl);
  tb.model_ready = true;
  std::vector<int> free;
  for (int i = 0; i < m.npts; ++i)
    if (!stated.count(i + 1)) free.push_back(i);
  std::sort(free.begin(), free.end(), [&](int a, int b) { return std::fabs(m.pcoef[a]) < std::fabs(m.pcoef[b]); });
  const std::vector<int> movable(free.begin() + std::min<std::size_t>(free.size(), 8), free.end());
  finish_last_bits(m, fl, stated, rng, tb.verbose);
  const int tries = options.value("value_tries", 0);
  if (tries <= 0) return;
  const auto windows = sum_windows(fl);
  auto inside = [&](const std::vector<double>& p) {
    const long double e = exact_sum(p);
    for (auto [lo, hi] : windows)
      if (e < lo || e > hi) return false;
    return true;
  };
  const long double reach = options.contains("value_reach") ? static_cast<long double>(dec(options.at("value_reach"))) : 2e-13L;
  const Mat R = correlation_matrix(tables_of(m, set));
  long double limit = 0, hstep = 0;
  for (const auto& f : fl)
    if (f.value("kind", "") == "predict_points") hstep = std::pow(10.0L, -f.at("decimals").get<int>()), limit = 0.9L * number(f.at("tol"));
  const std::vector<long double> off = grid_offsets(m, set, hstep);
  const Mat* Rp = m.uselog || off.empty() ? nullptr : &R;
  // While the sums are outside their windows the predictions go first and
  // the sums are met again afterwards, then the predictions once more with
  // the sums held.
  if (!inside(m.pcoef)) {
    tune_values(m, set, fl, movable, rng, tries, reach, tb.verbose, [](const std::vector<double>&) { return true; }, Rp, off, limit);
    finish_last_bits(m, fl, stated, rng, tb.verbose);
  }
  const int missed = tune_values(m, set, fl, movable, rng, tries, reach, tb.verbose, inside, Rp, Rp ? grid_offsets(m, set, hstep) : off, limit);
  const int steer = options.value("value_steer", 0);
  if (steer > 0 && missed > 0)
    steer_values(m, set, fl, free, steer, reach, tb.verbose, inside, R, Rp ? grid_offsets(m, set, hstep) : off, limit);
}

}  // namespace tavrel::builder
