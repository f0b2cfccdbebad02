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
  // embedding: the target as one more row of the basis, the combination read
  //   off a reduced row; may find none.
  // nearest_plane: rounding against the reduced basis's Gram-Schmidt
  //   vectors, one plane at a time; always gives a combination.
  // enumeration: the exact closest vector; exponential in the number of
  //   columns, for a few dozen at most.
  enum class Method { embedding, nearest_plane, enumeration };
  Method method = Method::embedding;
  int block = 10;  // BKZ block size after LLL (below 2: LLL only)
  int tours = 0;   // BKZ tours at most (0: until a tour changes nothing)
};

// Reads a stage's option "lattice": {"method": "embedding" | "nearest_plane" |
// "enumeration", "block", "tours"}; absent keys keep the defaults.
LatticeSearch lattice_search(const nlohmann::json& options);

// Finds integers delta (one per column of `steps`) such that
// || L^-1 (steps * delta - residual) || is small, where L L^T = `metric`
// (m x m) weighs the conditions by what the slack can still absorb. Returns
// an empty vector when the reduction finds no such combination.
// `steps` is m x q, `residual` has m entries; `scale` sets how finely the
// conditions are resolved against the unit cost of each move.
std::vector<long> closest_combination(const Mat& steps, const Vec& residual, const Mat& metric, long double scale,
                                      const LatticeSearch& search = {});

// The same lattice reduced (LLL, then BKZ of `search`), for a search of its
// own over the basis: each row of `rows` is a combination of the columns of
// `steps` (q integers), and `nearest` is the nearest-plane combination for
// `residual`. Empty when the reduction gives up.
struct MoveBasis {
  std::vector<std::vector<long>> rows;
  std::vector<long> nearest;
};
MoveBasis reduced_move_basis(const Mat& steps, const Vec& residual, const Mat& metric, long double scale,
                             const LatticeSearch& search);

}  // namespace tavrel::builder
