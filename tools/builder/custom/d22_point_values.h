// What the stages of the D22 models compute of their tables: the parts of
// the prediction they aim at, formed in the order and precision the
// prediction forms them (the trend part, the correlations with every design
// point), the exact residuals of the column sums of the weights, the least
// change of the free weights that meets linear conditions, and the distance
// of two doubles in units in the last place.
#pragma once

#include <Eigen/Dense>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "decimals.h"
#include "kriging.h"
#include "sums.h"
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
  return correlations(tables_of(m, s), x.data());
}

// The exact sum of w(i) * s(i,k) over the points (k = 0: of w), rounded to
// double; each product split into two doubles exactly.
inline double column_residual(const std::vector<double>& w, const DesignSetData& s, int k) {
  std::vector<double> terms;
  for (int i = 1; i <= s.npts; ++i) {
    if (k == 0) {
      terms.push_back(w[i - 1]);
      continue;
    }
    const double a = w[i - 1], b = s.at(i, k), hi = a * b;
    terms.push_back(hi);
    terms.push_back(std::fma(a, b, -hi));
  }
  return exact_sum(terms);
}

// Moves the weights not held by the least change that makes A w = b.
inline void project_least_change(const Mat& a, std::vector<long double>& raw, const std::vector<bool>& held, const Vec& b) {
  std::vector<int> free;
  for (std::size_t i = 0; i < raw.size(); ++i)
    if (!held[i]) free.push_back(static_cast<int>(i));
  Mat af(a.rows(), static_cast<Eigen::Index>(free.size()));
  for (std::size_t j = 0; j < free.size(); ++j) af.col(j) = a.col(free[j]);
  Vec cur(static_cast<Eigen::Index>(raw.size()));
  for (std::size_t i = 0; i < raw.size(); ++i) cur(i) = raw[i];
  const Vec r = b - a * cur;
  const Vec d = af.transpose() * (af * af.transpose()).ldlt().solve(r);
  for (std::size_t j = 0; j < free.size(); ++j) raw[free[j]] += d(j);
}

// yj at x as the prediction forms it (the facts' estimate of sigmasqr
// compares the correlation part of yj with the weights).
inline double yj_at(const ModelData& m, const DesignSetData& s, const std::vector<double>& x, double* trend) {
  double yj = m.beta[0];
  for (int k = 0; k < m.nin; ++k) yj = static_cast<double>(static_cast<long double>(m.beta[k + 1]) * x[k] + yj);
  *trend = yj;
  for (int i = 1; i <= m.nused; ++i) {
    double sum = 0;
    for (int k = 1; k <= m.nin; ++k) {
      const double d = static_cast<double>(std::fabs(static_cast<long double>(x[k - 1]) - s.at(i, k)));
      sum = static_cast<double>(static_cast<long double>(m.theta[k - 1]) * std::pow(d, m.p) + sum);
    }
    const double t = static_cast<double>(static_cast<long double>(m.pcoef[i - 1]) * (1.0L - m.evp));
    yj = static_cast<double>(static_cast<long double>(std::exp(-sum)) * t + yj);
  }
  return yj;
}

// The process-variance estimate of the tables: the mean over the design
// points of w(i) (yj(i) - trend(i)).
inline long double sigmasqr_estimate(const ModelData& m, const DesignSetData& s) {
  long double total = 0;
  std::vector<double> x(s.nin);
  for (int i = 1; i <= s.npts; ++i) {
    for (int k = 1; k <= s.nin; ++k) x[k - 1] = s.at(i, k);
    double trend;
    const double yj = yj_at(m, s, x, &trend);
    total += static_cast<long double>(m.pcoef[i - 1]) * (yj - static_cast<long double>(trend));
  }
  return total / s.npts;
}

// The exact sum of w brought inside [lo, hi] by stepping the smallest free
// weight (1-based indices `free`) in its last digits: at once by the
// missing amount, or one unit of its 15th digit where that is below it.
inline void step_smallest_to_exact_sum(std::vector<double>& w, const std::vector<int>& free, long double lo, long double hi, int tries) {
  int small = free[0];
  for (int i : free)
    if (std::fabs(w[i - 1]) < std::fabs(w[small - 1])) small = i;
  for (int iter = 0; iter < tries; ++iter) {
    const long double s = exact_sum(w);
    if (s >= lo && s <= hi) return;
    const long double target = (lo + hi) / 2;
    double next = round15(static_cast<long double>(w[small - 1]) + (target - s));
    if (next == w[small - 1]) next = round15(static_cast<long double>(w[small - 1]) + std::copysign(unit15(w[small - 1]), target - s));
    w[small - 1] = next;
  }
  throw std::runtime_error("the exact sum does not settle");
}

// Distance of a double from a target in units in the last place (same sign).
inline long ulps_off(double a, double b) {
  long ia, ib;
  std::memcpy(&ia, &a, sizeof a);
  std::memcpy(&ib, &b, sizeof b);
  return std::labs(ia - ib);
}

}  // namespace tavrel::builder::d22
