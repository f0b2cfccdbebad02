// The two-decimal grid of the design-point values of g11 and g13, on the
// log scale the weights see: y = log(value - offset).
#pragma once

#include <cmath>

#include "kriging.h"

namespace tavrel::builder::g11_g13 {

struct Grid {
  Real h = 0.01L, off = 0;
  long lo = 0, hi = 0;  // the grid values a free point may take
  Real y(long v) const { return std::log(static_cast<Real>(v) * h - off); }
  long nearest(Real yv) const { return std::lround(static_cast<double>((std::exp(yv) + off) / h)); }
  Real step(Real yv) const { return h / (std::exp(yv) - off); }  // one grid step in y
};

}  // namespace tavrel::builder::g11_g13
