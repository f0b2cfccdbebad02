// The point weights pcoef of a model: responses on a decimal grid at the
// design points, solved for the weights in extended precision, with every
// stated linear fact (stated weights, the zero sum, orthogonality for a
// linear trend, predictions at given inputs) met by integer moves of the
// responses and a slack within the stated tolerance.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kriging.h"
#include "prng.h"
#include "table_files.h"

namespace tavrel::builder {

// One linear condition on the weights: c . pcoef = target, to within tol.
struct Condition {
  std::string id;
  Vec c;
  Real target = 0;
  Real tol = 0;
};

struct ResponseRule {
  int decimals = 4;         // responses are multiples of 10^-decimals
  Real slack = 1e-11;       // how far a response may lie off its grid value
  Real min = 0, max = 0;    // range of the responses (on the output scale)
  std::map<int, long> stated;  // point -> response in grid units
  Real margin = 0.02;       // free responses stay this fraction inside the range
  long lattice_edge = 1000;  // lattice moves leave responses this many grid steps from the range's ends
};

struct WeightResult {
  std::vector<double> pcoef;
  std::vector<long> grid;       // response of each point in grid units
  std::vector<Real> responses;  // the responses interpolated, on the output scale
  std::vector<Real> rinv_diag;  // diagonal of R^-1: how much a weight moves with its own response
};

// `stated_pcoef`: point (from 1) -> stated weight.
// `initial_weights`: the weights to start from (stated entries included);
// the responses they interpolate are the first choice of responses. With
// `rebalance`, free points next to stated weights get new start weights
// first (written back into `initial_weights`). With `start_grid`, the
// responses start from it (grid units) instead: a repair of an earlier
// solution that keeps what already holds.
WeightResult solve_weights(const ModelData& model, const DesignSetData& set, const ResponseRule& rule,
                           const std::vector<Condition>& conditions, const std::map<int, double>& stated_pcoef,
                           Vec& initial_weights, bool rebalance, int lattice_points, Prng& rng, bool verbose,
                           const std::vector<long>* start_grid = nullptr);

// One draw of the responses of a constant-trend model onto the grid
// y = h * grid: y_star rounded, the stated grid values held, then `moved`
// points moved together: the first half of `by_weight` (the points whose
// weights move most with their own response) and a draw of the rest. The
// move is the closest integer combination of their grid steps to the
// residual of the rows, in the metric of the rows' tolerances: every weight
// toward `target` within `allowed`, then each of `rows`. Empty when the
// lattice search finds no combination.
std::vector<long> grid_draw(const Mat& rinv, Real beta1, Real h, const Vec& y_star, const std::map<int, long>& stated_grid,
                            const std::vector<int>& by_weight, int moved, const Vec& target, const Vec& allowed,
                            const std::vector<Condition>& rows, Real scale, Prng& rng);

}  // namespace tavrel::builder
