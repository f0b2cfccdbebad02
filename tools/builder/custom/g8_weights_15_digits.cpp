// Stage d7_weights_15_digits (after d7_shaped_weights): every point weight
// the double nearest its 15-significant-digit decimal, then the two sums of
// the weights brought back into their windows by stepping the 15th digit of
// free weights, singly or in pairs whose second step undoes the change of
// the exact sum.
//
// The double sum in index order moves only where the running sum is small,
// near the end of the order, and there in steps of the last bits of weights
// of a few units: the free weights take in those sizes too.
//
// Plan options: "exact_sum_window" and "double_sum_window" (as for
// d7_shaped_weights), "free_magnitude" ([lo, hi]: the magnitudes of the
// unstated weights that may be stepped, above the smallest magnitude and
// below the counting threshold 10; a step of a few units of the 15th digit
// crosses no other threshold), "max_units" (the largest step, in units of
// the 15th digit), "steps" (the limit of the walk), "comment".
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "d2_d7_d10_stated.h"
#include "decimals.h"
#include "sums.h"
#include "table_build.h"

namespace tavrel::d7 {
namespace {

using builder::Json;
using builder::dec;

// One unit of the 15th significant digit of v.
double digit15_unit(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 14);
  const std::string s(buf, r.ptr);
  return std::pow(10.0L, std::stoi(s.substr(s.find('e') + 1)) - 14);
}

double miss(double v, const Json& window) {
  const double lo = dec(window.at(0)), hi = dec(window.at(1));
  return v < lo ? lo - v : v > hi ? v - hi : 0.0;
}

}  // namespace

TAVREL_BUILD_STAGE(d7_weights_15_digits) {
  ModelData m = tb.model;
  if (m.pcoef.empty()) throw std::runtime_error("d7_weights_15_digits needs the weights of an earlier stage");
  const auto stated = builder::stated::entries(tb.facts, "pcoef");
  for (double& v : m.pcoef) v = builder::round15(v);
  const double lo = dec(options.at("free_magnitude").at(0)), hi = dec(options.at("free_magnitude").at(1));
  std::vector<int> free;
  for (int i = 0; i < m.npts; ++i)
    if (!stated.count(i + 1) && std::fabs(m.pcoef[i]) > lo && std::fabs(m.pcoef[i]) < hi) free.push_back(i);
  if (free.empty()) throw std::runtime_error("no weight is free to step");
  const Json exact_window = options.at("exact_sum_window"), double_window = options.at("double_sum_window");
  auto cost = [&](const std::vector<double>& v) {
    return miss(builder::exact_sum(v), exact_window) + miss(builder::double_sum(v), double_window);
  };
  builder::Prng& rng = tb.rng();
  const int max_units = options.at("max_units").get<int>();
  const long steps = options.at("steps").get<long>();
  double c = cost(m.pcoef);
  long n = 0;
  // A single step, or a pair whose second weight undoes the change of the
  // exact sum: the pair moves the double sum alone, where the partial sums
  // round the two changes differently.
  auto step = [&](int i, long double by) {
    const double v = builder::round15(static_cast<long double>(m.pcoef[i]) + by);
    if (!(std::fabs(v) > lo && std::fabs(v) < hi)) return false;
    m.pcoef[i] = v;
    return true;
  };
  for (; n < steps && c > 0; ++n) {
    const std::vector<double> before = m.pcoef;
    const int i = free[rng.below(free.size())];
    const int units = rng.between(1, n % 3 == 0 ? max_units : 3) * (rng.below(2) ? 1 : -1);
    const long double change = units * static_cast<long double>(digit15_unit(m.pcoef[i]));
    bool ok = step(i, change);
    if (ok && rng.below(2)) {
      const int j = free[rng.below(free.size())];
      const long double unit = digit15_unit(m.pcoef[j]);
      ok = j != i && step(j, std::nearbyint(-change / unit) * unit);
    }
    const double c2 = ok ? cost(m.pcoef) : c + 1;
    if (c2 <= c) c = c2;
    else m.pcoef = before;
  }
  if (c > 0) throw std::runtime_error("the weight sums cannot be met with 15-digit weights");
  tb.say("15-digit weights: sums met after %ld steps\n", n);
  tb.model = m;
  tb.write_model(m, {options.at("comment").get<std::string>()});
}

}  // namespace tavrel::d7
