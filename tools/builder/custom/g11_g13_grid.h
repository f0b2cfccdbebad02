// The two-decimal grid of the design-point values of g11 and g13, on the
// log scale the weights see: y = log(value - offset).
#pragma once

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "kriging.h"

namespace tavrel::builder::g11_g13 {

struct Grid {
  Real h = 0.01L, off = 0;
  long lo = 0, hi = 0;  // the grid values a free point may take
  Real y(long v) const { return std::log(static_cast<Real>(v) * h - off); }
  long nearest(Real yv) const { return std::lround(static_cast<double>((std::exp(yv) + off) / h)); }
  Real step(Real yv) const { return h / (std::exp(yv) - off); }  // one grid step in y
  // How far the value of `yv` lies from the nearest grid value.
  Real distance(Real yv) const {
    const Real val = std::exp(yv) + off;
    return std::fabs(val - std::nearbyint(val / h) * h);
  }
};

// Rounds onto the grid the third of the free points (at most `batch`) whose
// one grid step moves an exact row most (`coef(r, i)`: row r's coefficient
// of point i's value), and returns the points still free, in their order.
template <class Values, class IsExact, class Coef>
std::vector<int> round_most_sensitive(const std::vector<int>& freev, Values& y, const Grid& g, int batch, int nrows, IsExact exact,
                                      Coef coef) {
  std::vector<std::pair<Real, int>> sens;
  for (int i : freev) {
    Real e = 0;
    for (int r = 0; r < nrows; ++r)
      if (exact(r)) e = std::max(e, std::fabs(coef(r, i)) * g.step(y(i)));
    sens.push_back({-e, i});
  }
  std::sort(sens.begin(), sens.end());
  const int take = std::clamp(static_cast<int>(freev.size()) / 3, 1, batch);
  std::set<int> now;
  for (int c = 0; c < take; ++c) {
    const int i = sens[c].second;
    y(i) = g.y(std::clamp(g.nearest(y(i)), g.lo, g.hi));
    now.insert(i);
  }
  std::vector<int> still;
  for (int i : freev)
    if (!now.count(i)) still.push_back(i);
  return still;
}

}  // namespace tavrel::builder::g11_g13
