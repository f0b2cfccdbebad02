// The linear algebra of a model's weights: correlations formed exactly as
// the prediction forms them, and solves in extended precision.
#pragma once

#include "decimals.h"

#include <Eigen/Dense>
#include <vector>

#include "response_model.h"

namespace tavrel::builder {

using Real = long double;
using Mat = Eigen::Matrix<Real, Eigen::Dynamic, Eigen::Dynamic>;
using Vec = Eigen::Matrix<Real, Eigen::Dynamic, 1>;

// exp(-sum) of every design point at input x, with the rounding of the
// prediction (powered distances, running sums, exp of doubles).
std::vector<double> correlations(const ModelTables& m, const double* x);

// R(i, j): the correlation of design point i at design point j.
Mat correlation_matrix(const ModelTables& m);

// The program's values at the design points, from R as correlation_matrix
// forms it (its columns are the correlations at each point) by
// predict_from_correlations: bit for bit what the prediction gives there.
std::vector<double> point_predictions(const ModelTables& m, const Mat& r);

// The trend row at x: 1, then x(k) for a linear trend (`linear`).
Vec trend_row(const double* x, int nin, bool linear);

// Solves R X = B in extended precision with one step of refinement.
class Solver {
 public:
  explicit Solver(const Mat& r);
  Mat solve(const Mat& b) const;
  Vec solve(const Vec& b) const;

 private:
  Mat r_;
  Eigen::PartialPivLU<Mat> lu_;
};

// The least change d (in the Euclidean norm) with A d = r; A has full row
// rank.
inline Vec least_norm_change(const Mat& a, const Vec& r) { return a.transpose() * (a * a.transpose()).ldlt().solve(r); }

}  // namespace tavrel::builder
