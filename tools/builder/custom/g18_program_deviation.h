// The largest deviation of g18's design-point values from their decimal
// grid, set as the program's own values show it (the last step of
// g13_g18_grid_values_by_theta with "max_dev").
#pragma once

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "decimals.h"
#include "g11_g13_last_digits.h"
#include "kriging.h"
#include "mip.h"
#include "table_build.h"
#include "table_files.h"

namespace tavrel::builder::g18 {

// The largest deviation of `values` from their nearest number of `decimals`
// decimals, formed as the fact check forms it; `worst` gets the point.
inline Real largest_program_deviation(const std::vector<double>& values, int decimals, int* worst = nullptr) {
  const Real scale = std::pow(10.0L, decimals);
  Real big = -1;
  for (int r = 0; r < static_cast<int>(values.size()); ++r) {
    const Real v = values[r], d = std::fabs(v - std::nearbyint(v * scale) / scale);
    if (d > big) {
      big = d;
      if (worst) *worst = r;
    }
  }
  return big;
}

// Sets the largest deviation of the program's values at the design points
// (`corr`: correlation_matrix at the model's theta) to `target`, within
// `accept`. The values a stage forms in extended precision are not what the
// program prints: it rounds its running sums to double after every term,
// which moves g18's log values by up to 1e-14 and its values by up to 3e-13.
// The slopes not in `fixed` and of magnitude between `least` and
// "slope_below" move every value at once and touch no fact on the weights:
// a step d of slope k moves the value at point r by d s(r, k) on the scale
// the weights see. A linear programme over those steps (least in total)
// puts the point that deviates most at `target` on its side and holds every
// other one within it; the steps go to the slopes' 15th digits and the
// program's values are formed anew. The sums' roundings then move the
// values a little again, so this repeats up to "rounds" times; it throws
// when the deviation does not land.
inline void aim_program_deviation(ModelData& m, const DesignSetData& s, const Mat& corr, const std::set<int>& fixed, Real least, int decimals,
                                  Real target, Real accept, const nlohmann::json& opt, const TableBuild& tb) {
  const int n = s.npts, nin = s.nin;
  const Real below = opt.value("slope_below", 1e-2);
  std::vector<int> handles;  // indices into beta (0 is the constant)
  for (int k = 1; k <= nin; ++k)
    if (!fixed.count(k) && std::fabs(m.beta[k]) < below && std::fabs(m.beta[k]) > least) handles.push_back(k);
  if (handles.empty()) throw std::runtime_error("max_dev: no free slope below " + std::to_string(static_cast<double>(below)));
  const ModelTables t = tables_of(m, s);
  const Real unit = 1e-16L;  // a slope's step in the programme's units
  const Real scale = 1e13L;  // deviations in units of 1e-13
  const Real grid = std::pow(10.0L, -decimals);
  const int rounds = opt.value("rounds", 8);
  for (int round = 0;; ++round) {
    const std::vector<double> v = point_predictions(t, corr);
    int at = 0;
    const Real big = largest_program_deviation(v, decimals, &at);
    tb.say("  grid by theta: by the program's values the largest deviation is %.4Lg (point %d)\n", big, at + 1);
    if (std::fabs(big - target) <= accept) return;
    if (round == rounds) throw std::runtime_error("max_dev: the program's largest deviation stays off the stated size");
    Mip lp;
    std::vector<int> pos, neg;
    for (int k : handles) {
      const double most = static_cast<double>(std::min<Real>(1000, 0.01L * std::fabs(m.beta[k]) / unit));
      pos.push_back(lp.add_var(0, most, 1)), neg.push_back(lp.add_var(0, most, 1));
    }
    for (int r = 0; r < n; ++r) {
      const Real dev = v[r] - std::nearbyint(v[r] / grid) * grid;
      // On the logarithmic scale dv/dy = exp(y) = v - offset.
      const Real gain = (m.uselog ? static_cast<Real>(v[r]) - m.offset : 1.0L) * unit * scale;
      MipTerms terms;
      for (int c = 0; c < static_cast<int>(handles.size()); ++c) {
        const double a = static_cast<double>(gain * s.at(r + 1, handles[c]));
        terms.push_back({pos[c], a}), terms.push_back({neg[c], -a});
      }
      if (r == at) lp.add_equal(terms, static_cast<double>((std::copysign(target, dev) - dev) * scale));
      else lp.add_row(terms, static_cast<double>((-target - dev) * scale), static_cast<double>((target - dev) * scale));
    }
    const auto res = lp.solve(mip_limits(opt));
    if (!res.solved) throw std::runtime_error("max_dev: the programme over the slopes: " + res.status);
    int moved = 0;
    for (int c = 0; c < static_cast<int>(handles.size()); ++c) {
      const int k = handles[c];
      const Real d = (static_cast<Real>(res.x[pos[c]]) - res.x[neg[c]]) * unit;
      const long steps = std::lround(static_cast<double>(d / unit15(m.beta[k])));
      if (steps == 0) continue;
      m.beta[k] = step15(m.beta[k], steps);
      ++moved;
    }
    if (const int apart = g11_g13::separate(m.beta, fixed)) tb.say("  grid by theta: %d equal slopes moved apart\n", apart);
    tb.say("  grid by theta: %d of %zu slopes stepped (round %d)\n", moved, handles.size(), round + 1);
  }
}

}  // namespace tavrel::builder::g18
