#include "fast_model.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "rounded_sums.h"

namespace tavrel {
namespace {

using ld = long double;

// The form of the rounded sums: the fastest this processor has, unless a
// test chooses.
SumPath path = fastest_sum_path();

// Raises the group's distinct values for x and p, unless the group's work
// already holds them (the models of one group are called with the same input
// vector). The argument of pow is the one predict_reference passes: the
// difference in extended precision, its absolute value rounded to double.
const double* powers(const ValueGroup& group, const double* x, double p) {
  PowerWork& w = *group.work;
  const std::size_t bytes = sizeof(double) * static_cast<std::size_t>(group.nin);
  if (w.ready != 0 && std::bit_cast<std::uint64_t>(w.p) == std::bit_cast<std::uint64_t>(p) &&
      std::memcmp(w.x, x, bytes) == 0)
    return w.powered;
  w.ready = 0;
  for (int k = 0; k < group.nin; ++k) {
    const ld xk = x[k];
    for (int j = group.first[k]; j < group.first[k + 1]; ++j)
      w.powered[j] = std::pow(static_cast<double>(std::fabs(xk - static_cast<ld>(group.values[j]))), p);
  }
  std::memcpy(w.x, x, bytes);
  w.p = p;
  w.ready = 1;
  return w.powered;
}

// The running sums of the first `nused` design points, each exactly as
// predict_reference forms it: sum = theta(k) * dxp(i,k) + sum for k in
// increasing order, product and sum in extended precision, rounded to double
// after every term. The loop runs over the inputs outside and the points
// inside, so that the sums of different points, which do not depend on one
// another, follow each other in the pipeline instead of waiting each for its
// own previous term.
template <class Position>
void point_sums(const ModelTables& m, const FastSet& set, const Position* position, const double* powered,
                int nused) {
  double* sums = set.sums;
  for (int i = 0; i < nused; ++i) sums[i] = 0.0;
  const std::int32_t* first = set.group->first;
  for (int k = 0; k < set.nin; ++k)
    add_terms(path, m.theta[k], powered + first[k], first[k + 1] - first[k],
              position + static_cast<long>(k) * set.npts, nused, sums);
}

}  // namespace

void set_sum_path(SumPath p) { path = p; }
SumPath sum_path() { return path; }

double predict_fast(const ModelTables& m, const FastSet& set, const double* x) {
  const double* powered = powers(*set.group, x, m.p);

  // Trend, rounded after every term.
  double yj = m.beta[0];
  for (int k = 0; k < m.nin; ++k) yj = static_cast<double>(static_cast<ld>(m.beta[k + 1]) * x[k] + yj);

  // Correlation terms, in point order.
  const int nused = m.nused;
  if (set.position8 != nullptr)
    point_sums(m, set, set.position8, powered, nused);
  else
    point_sums(m, set, set.position16, powered, nused);
  for (int i = 0; i < nused; ++i) {
    const double t = static_cast<double>(static_cast<ld>(m.pcoef[i]) * (1.0L - static_cast<ld>(m.evp)));
    const double e = std::exp(-set.sums[i]);
    yj = static_cast<double>(static_cast<ld>(e) * t + yj);
  }

  if (m.uselog != 0) return static_cast<double>(static_cast<ld>(std::exp(yj)) + m.offset);
  return yj;
}

}  // namespace tavrel
