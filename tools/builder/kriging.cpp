/*
 * Turns a model's design points into the correlation matrix, the predictions at those points and
 * the trend rows, and solves linear systems in that matrix. Correlations are computed in double
 * and only then stored as long double, so the matrix carries the prediction's own rounding.
 */
#include "kriging.h"

#include <cmath>
#include <cstdio>

#include "table_files.h"

namespace tavrel::builder {

std::vector<double> correlations(const ModelTables& m, const double* x) {
  std::vector<double> out(m.npts);
  for (int i = 0; i < m.npts; ++i) {
    double sum = 0.0;
    // Inputs are stored one after another, npts values each: with npts = 10, input 2 of point 3 is
    // s[23].
    for (int k = 0; k < m.nin; ++k)
      sum = add_term(sum, m.theta[k], powered_distance(x[k], m.s[static_cast<long>(k) * m.npts + i], m.p));
    out[i] = std::exp(-sum);
  }
  return out;
}

Mat correlation_matrix(const ModelTables& m) {
  Mat r(m.npts, m.npts);
  std::vector<double> x(m.nin);
  for (int j = 0; j < m.npts; ++j) {
    for (int k = 0; k < m.nin; ++k) x[k] = m.s[static_cast<long>(k) * m.npts + j];
    const auto c = correlations(m, x.data());
    for (int i = 0; i < m.npts; ++i) r(i, j) = c[i];
  }
  return r;
}

std::vector<double> point_predictions(const ModelTables& m, const Mat& r) {
  std::vector<double> out(m.npts), x(m.nin), c(m.npts);
  for (int j = 0; j < m.npts; ++j) {
    for (int k = 0; k < m.nin; ++k) x[k] = m.s[static_cast<long>(k) * m.npts + j];
    // Loses nothing, since each entry began as a double.
    for (int i = 0; i < m.npts; ++i) c[i] = static_cast<double>(r(i, j));
    out[j] = predict_from_correlations(m, x.data(), c.data());
  }
  return out;
}

Vec trend_row(const double* x, int nin, bool linear) {
  Vec f = Vec::Zero(linear ? nin + 1 : 1);
  f(0) = 1;
  if (linear)
    for (int k = 0; k < nin; ++k) f(k + 1) = x[k];
  return f;
}

Solver::Solver(const Mat& r) : r_(r), lu_(r) {}

Mat Solver::solve(const Mat& b) const {
  Mat x = lu_.solve(b);
  // The residual needs the unfactored matrix, hence r_ is kept beside lu_.
  x += lu_.solve(b - r_ * x);
  return x;
}

Vec Solver::solve(const Vec& b) const {
  Vec x = lu_.solve(b);
  x += lu_.solve(b - r_ * x);
  return x;
}

}  // namespace tavrel::builder
