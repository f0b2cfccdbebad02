// The steps that the stages of g7, g8 and g9, the three models over design
// set D7, share: the correlation matrix of the design points, kriging weights
// of given responses, the engine's values at the design points, and last-bit
// tuning of weight sums.
#pragma once

#include <Eigen/Dense>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "prng.h"
#include "table_files.h"

namespace tavrel::d7 {

using Real = long double;
using Mat = Eigen::Matrix<Real, Eigen::Dynamic, Eigen::Dynamic>;
using Vec = Eigen::Matrix<Real, Eigen::Dynamic, 1>;

using Random = builder::Prng;

// About normal: Box-Muller on two uniforms (the lower one kept above 1e-300).
double normal(Random& rng);

// R(i,j) = exp(-sum_k theta(k) |s(i,k) - s(j,k)|^1.9), in long double.
Mat correlation(const DesignSetData& set, const std::vector<double>& theta);

// The correlations of the input vector x with every design point.
Vec correlations_with(const DesignSetData& set, const std::vector<double>& theta, const std::vector<double>& x);

// A plausible response over the design points: a smooth trend in the
// design-variable inputs plus an irregular part of the given size.
Vec natural_response(const DesignSetData& set, Random& rng, double smooth, double rough);

// The engine's values at the design points (or at given input vectors).
std::vector<double> engine_at_points(const ModelData& model, const DesignSetData& set);
double engine_at(const ModelData& model, const DesignSetData& set, const std::vector<double>& x);

// Steps free weights by a few units in the last place until `done` holds,
// accepting a step when `cost` does not grow. Returns whether it succeeded.
bool tune_last_bits(std::vector<double>& pcoef, const std::vector<int>& free, Random& rng,
                    const std::function<double(const std::vector<double>&)>& cost, long steps);

}  // namespace tavrel::d7

namespace tavrel::d7 {

// Changes the weights p_nat as little as it takes, in the responses they
// interpolate (with `mu` times the change of the weights themselves), to make
// c_q . p = t_q for every condition; responses that leave y_lo .. y_hi and
// free weights that leave p_lo .. p_hi are then held at those bounds too.
Vec bend_within(const Mat& r, const Vec& p_nat, std::vector<Vec> c, std::vector<Real> t, Real mu, double beta,
                double y_lo, double y_hi, double p_lo, double p_hi, const std::set<int>& free);

// Responses on the grid of hundredths whose kriging weights meet linear
// conditions: weight j of `stated` equal to its value, and row . pcoef equal
// to its target for each extra row (the sum of the weights, a prediction).
struct GridProblem {
  const Mat* r = nullptr;
  const Eigen::LDLT<Mat>* ldlt = nullptr;
  double beta = 0;
  std::map<int, double> stated;  // weight index (from 0) -> value
  std::map<int, long> fixed;     // design point (from 0) -> response in hundredths
  std::vector<Vec> rows;         // conditions row . pcoef = target
  std::vector<Real> targets;
  std::vector<Real> weights;     // how precisely each condition must hold (1 / tolerance)
  std::set<int> keep;            // points whose response the search must not move
  long z_lo = 0, z_hi = 1L << 40;  // bounds of the responses it moves (hundredths)
  // For a condition that is a prediction (row = correlations with x): x, so
  // that the engine's own value is fitted; empty for the others.
  std::vector<std::vector<double>> engine_x;
};

// Rounds beta + R p_wanted to hundredths, then moves a few responses by
// small integers (lattice reduction on the conditions) until the conditions
// hold to their precision. Returns the responses in hundredths.
std::vector<long> grid_responses(const GridProblem& g, const Vec& p_wanted, Random& rng, int moved);

// The weights of responses z (hundredths) with the stated weights fixed,
// fitted in least squares together with the extra conditions.
std::vector<double> weights_for(const GridProblem& g, const std::vector<long>& z);

// Corrects the free weights until the engine's design-point values lie
// within tol of z/100; `extra` adds the engine's values at further inputs
// (with their targets) to the same correction. Returns the largest miss.
double polish_on_engine(const GridProblem& g, ModelData& model, const DesignSetData& set, const std::vector<long>& z,
                        double tol, int rounds);

// What the annealing of the responses aims at: free weights in size classes
// (by rank of magnitude) and within value bounds, a number of positive
// weights, and conditions (stated weights, the weight sum, a prediction, the
// sum of the magnitudes) kept near their targets.
struct Band {
  double lo, hi;  // magnitudes, with a margin inside the stated class
  int count;      // free weights in the class
};

struct AnnealGoal {
  std::map<int, double> stated;  // weight index (from 0) -> value
  std::map<int, long> fixed;     // responses that do not move (hundredths)
  std::vector<Band> bands;       // from the smallest magnitudes up
  double value_lo = -1e300, value_hi = 1e300;
  int positive = -1;             // wanted number of positive weights, -1: any
  Real abs_sum = -1;             // wanted sum of magnitudes, -1: any
  Vec prediction_row;            // R^-1 r0 for a prediction kept near its target (empty: none)
  Real prediction_target = 0;    // in terms of the weights: r0 . p
  long z_lo = 0, z_hi = 0;       // bounds of the responses (hundredths)
  long steps = 3'000'000;
  Real band_weight = 100;        // of a weight's relative miss of its class, squared
};

// Adds to `keep` the responses that move each sensitive weight most (the
// largest entries of its row of R^-1), so that the lattice search leaves
// those weights nearly as they are.
void keep_near(const Mat& rinv, const std::vector<int>& sensitive, int per, std::set<int>& keep);

// Anneals the responses z (hundredths), one point at a time, with the
// weights p = R^-1 (z/100 - beta) kept up to date.
void anneal_responses(const Mat& rinv, Real beta, const AnnealGoal& goal, std::vector<long>& z, Vec& p, Random& rng);

}  // namespace tavrel::d7

