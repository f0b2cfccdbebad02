// The parts of the prediction of a D22 model that its stages aim at, formed
// in the order and precision the prediction forms them: the trend part, the
// correlations with every design point, yj; and the distance of two doubles
// in units in the last place.
#pragma once

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "table_files.h"

namespace tavrel::builder::d22 {

inline std::vector<double> row_of(const DesignSetData& s, int i) {
  std::vector<double> x(s.nin);
  for (int k = 1; k <= s.nin; ++k) x[k - 1] = s.at(i, k);
  return x;
}

// The trend part of yj at x.
inline double trend_of(const std::vector<double>& beta, const std::vector<double>& x) {
  double yj = beta[0];
  for (std::size_t k = 0; k < x.size(); ++k) yj = static_cast<double>(static_cast<long double>(beta[k + 1]) * x[k] + yj);
  return yj;
}

// exp(-sum) of every design point at x.
inline std::vector<double> correlations_at(const ModelData& m, const DesignSetData& s, const std::vector<double>& x) {
  std::vector<double> r(s.npts);
  for (int i = 1; i <= s.npts; ++i) {
    double sum = 0;
    for (int k = 1; k <= s.nin; ++k) {
      const double d = static_cast<double>(std::fabs(static_cast<long double>(x[k - 1]) - s.at(i, k)));
      sum = static_cast<double>(static_cast<long double>(m.theta[k - 1]) * std::pow(d, m.p) + sum);
    }
    r[i - 1] = std::exp(-sum);
  }
  return r;
}

// Distance of a double from a target in units in the last place (same sign).
inline long ulps_off(double a, double b) {
  long ia, ib;
  std::memcpy(&ia, &a, sizeof a);
  std::memcpy(&ib, &b, sizeof b);
  return std::labs(ia - ib);
}

}  // namespace tavrel::builder::d22
