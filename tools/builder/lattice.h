// Integer moves that bring linear conditions within reach of a small slack:
// a closest-vector search by lattice reduction (embedding and LLL).
#pragma once

#include <vector>

#include "kriging.h"

namespace tavrel::builder {

// Finds integers delta (one per column of `steps`) such that
// || L^-1 (steps * delta - residual) || is small, where L L^T = `metric`
// (m x m) weighs the conditions by what the slack can still absorb. Returns
// an empty vector when the reduction finds no such combination.
// `steps` is m x q, `residual` has m entries.
std::vector<long> closest_combination(const Mat& steps, const Vec& residual, const Mat& metric, long double scale);

}  // namespace tavrel::builder
