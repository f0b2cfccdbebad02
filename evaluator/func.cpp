#include "func.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "models.h"
#include "runtime.h"
#include "tables.h"

namespace tavrel {
namespace {

ProblemState state;

// Gather through a signed index map: j > 0 takes xs(j), -j takes aaaa(j).
template <int N>
void gather_signed(double (&v)[N], const std::int32_t (&map)[N], const double* xs) {
  for (int k = 0; k < N; ++k) {
    std::int32_t j = map[k];
    v[k] = j > 0 ? xs[j - 1] : state.aaaa[-j - 1];
  }
}

}  // namespace

const ProblemState& problem_state() { return state; }

void normalise_constraint(int i, double& value) {
  // The signed value is stored; the difference stays in extended precision
  // and only the quotient is rounded.
  value = static_cast<double>(state.ssss[i - 1] * static_cast<long double>(value));
  long double t = state.thresh[i - 1];
  value = static_cast<double>((static_cast<long double>(value) - t) / std::fabs(t));
}

void func(const std::int32_t& n, const std::int32_t& m, const double* x, double& f, double* g) {
  (void)m;  // read and ignored: the number of constraints is fixed
  // Work storage: 8 * n bytes, n taken as 0 when negative, as a 32-bit count.
  std::int32_t bytes = static_cast<std::int32_t>(8u * static_cast<std::uint32_t>(n > 0 ? n : 0));
  if (bytes < 0) runtime_error_report("Attempt to allocate a negative amount of memory.");
  errno = 0;
  auto* xs = static_cast<double*>(std::malloc(bytes > 0 ? static_cast<std::size_t>(bytes) : 1));
  if (xs == nullptr) os_error_report(errno != 0 ? errno : ENOMEM);
  // Every loop below runs over the fixed 124 variables.
  if (n != 124) runtime_error_report("func supports only n = 124 design variables");

  if (state.first) {
    state.first = false;
    get_bbbb(state.lower, state.upper, state.thresh);
    get_uuuu2opt(state.uuuu2opt);
    get_eeee2opt(state.eeee2opt);
    get_ssss2opt(state.ssss2opt);
    get_rrrr2opt(state.rrrr2opt);
    get_mmmm(state.mmmm);
    get_aaaa(state.aaaa);
    get_ssss(state.ssss);
  }

  // Scaling: width, product and sum in extended precision, one rounding.
  for (int i = 0; i < 124; ++i) {
    long double lo = state.lower[i];
    long double hi = state.upper[i];
    xs[i] = static_cast<double>(lo + static_cast<long double>(x[i]) * (hi - lo));
  }

  gather_signed(state.xuuuu, state.uuuu2opt, xs);
  gather_signed(state.xeeee, state.eeee2opt, xs);
  gather_signed(state.xssss, state.ssss2opt, xs);
  for (int k = 0; k < 44; ++k) state.xrrrr[k] = xs[state.rrrr2opt[k] - 1];

  // Objective: the running sum is stored, so rounded, after every term.
  f = 0.0;
  for (int i = 0; i < 124; ++i)
    f = static_cast<double>(static_cast<long double>(state.mmmm[i]) * xs[i] + f);

  g1(state.xuuuu, &g[0]);
  for (int k = 2; k <= 6; ++k) constraint_models[k - 1](state.xeeee, &g[k - 1]);
  for (int k = 7; k <= 9; ++k) constraint_models[k - 1](state.xssss, &g[k - 1]);
  for (int k = 10; k <= 55; ++k) constraint_models[k - 1](xs, &g[k - 1]);
  for (int k = 56; k <= 68; ++k) constraint_models[k - 1](state.xrrrr, &g[k - 1]);

  for (int i = 0; i < 68; ++i) normalise_constraint(i + 1, g[i]);

  std::free(xs);
}

}  // namespace tavrel
