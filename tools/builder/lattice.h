// Integer moves that bring linear conditions within reach of a small slack:
// a closest-vector search by lattice reduction.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "kriging.h"

namespace tavrel::builder {

// How hard the search works. The defaults are the search every plan used
// before these options existed, so their tables keep their bytes.
struct LatticeSearch {
  int block = 10;          // BKZ block size after LLL (below 2: LLL only)
  int tours = 0;           // BKZ tours at most (0: until a tour changes nothing)
  bool enumerate = false;  // the exact closest vector by enumeration, not by
                           // embedding: exponential in the number of columns,
                           // for a few dozen at most
};

// Reads a stage's option "lattice": {"block", "tours", "enumerate"}; absent
// keys keep the defaults.
LatticeSearch lattice_search(const nlohmann::json& options);

// Finds integers delta (one per column of `steps`) such that
// || L^-1 (steps * delta - residual) || is small, where L L^T = `metric`
// (m x m) weighs the conditions by what the slack can still absorb. Returns
// an empty vector when the reduction finds no such combination.
// `steps` is m x q, `residual` has m entries; `scale` sets how finely the
// conditions are resolved against the unit cost of each move.
std::vector<long> closest_combination(const Mat& steps, const Vec& residual, const Mat& metric, long double scale,
                                      const LatticeSearch& search = {});

}  // namespace tavrel::builder
