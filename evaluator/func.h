// The problem function: one design vector in, the objective and the 68
// normalised constraint values out.
#pragma once

#include <cstdint>

namespace tavrel {

// func(n, m, x, f, g): scales x into physical units, builds the model input
// vectors, computes the linear objective f, calls g1..g68 in constraint order
// and turns each raw value into (sign * value - threshold) / |threshold|.
// Only n = 124 and m = 68 are supported.
void func(const std::int32_t& n, const std::int32_t& m, const double* x, double& f, double* g);

// Normalisation of constraint i (from 1) in place, as func applies it:
// value = (ssss(i) * value - thresh(i)) / |thresh(i)|. Needs the tables filled.
void normalise_constraint(int i, double& value);

// The static storage of func, read-only, for tests and tools.
struct ProblemState {
  bool first = true;
  double lower[124];
  double upper[124];
  double thresh[68];
  std::int32_t uuuu2opt[91];
  std::int32_t eeee2opt[96];
  std::int32_t ssss2opt[84];
  std::int32_t rrrr2opt[44];
  double mmmm[124];
  double aaaa[124];
  std::int32_t ssss[68];
  double xuuuu[91];
  double xeeee[96];
  double xssss[84];
  double xrrrr[44];
};
const ProblemState& problem_state();

}  // namespace tavrel
