// Counts the calls of pow and exp per evaluation of func on each path. The
// link wraps the two functions (-Wl,--wrap=pow,--wrap=exp), so the counters
// sit in this program only; the timed programs call the functions directly.
#include <cmath>
#include <cstdio>

#include "designs.h"
#include "runtime.h"

extern "C" {
double __real_pow(double, double);
double __real_exp(double);
long pow_calls = 0, exp_calls = 0;
double __wrap_pow(double x, double y) {
  ++pow_calls;
  return __real_pow(x, y);
}
double __wrap_exp(double x) {
  ++exp_calls;
  return __real_exp(x);
}
}

int main() {
  using namespace tavrel;
  set_floating_point_environment();
  const auto designs = bench::random_designs(8);
  for (const ModelPath path : {ModelPath::reference, ModelPath::fast}) {
    bench::evaluate(designs[0], path);  // the first call loads the tables; it calls neither function
    pow_calls = exp_calls = 0;
    // Consecutive designs differ, so nothing carries over from the last one.
    for (std::size_t d = 1; d < designs.size(); ++d) bench::evaluate(designs[d], path);
    const double n = static_cast<double>(designs.size() - 1);
    std::printf("%s %.0f %.0f\n", path == ModelPath::fast ? "fast" : "reference", pow_calls / n, exp_calls / n);
  }
  return 0;
}
