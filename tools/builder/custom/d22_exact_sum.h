// An exact sum of the point weights stated to every digit (see
// meet_exact_sum).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <vector>

#include "decimals.h"
#include "table_files.h"

namespace tavrel::builder::d22 {

// An exact sum stated to every digit: with every weight at least 1 in
// magnitude the sum is a whole multiple of 2^-52, and it must be the stated
// multiple. Coarse steps of the 15th digit bring it near; then a pair of
// small unstated weights, each stepped by up to 300 units, whose changes
// close the gap exactly (found through a table of the changes).
inline void meet_exact_sum(ModelData& m, double target, const std::map<int, double>& stated, bool verbose) {
  using I = __int128;
  auto units = [](double v) { return static_cast<I>(std::ldexp(v, 52)); };
  for (double v : m.pcoef)
    if (std::fabs(v) < 1) throw std::runtime_error("a weight below 1 in magnitude: the exact sum is not on 2^-52");
  auto gap = [&] {
    I s = 0;
    for (double v : m.pcoef) s += units(v);
    return units(target) - s;
  };
  std::vector<int> free;
  for (int i = 1; i <= m.npts; ++i)
    if (!stated.count(i)) free.push_back(i);
  std::sort(free.begin(), free.end(), [&](int a, int b) { return std::fabs(m.pcoef[a - 1]) < std::fabs(m.pcoef[b - 1]); });
  // Coarse: the free weight with the largest unit that fits the gap.
  for (int round = 0; round < 100; ++round) {
    const long double g = std::ldexp(static_cast<long double>(gap()), -52);
    int best = -1;
    for (int i : free)
      if (unit15(m.pcoef[i - 1]) * 100 <= std::fabs(g)) best = i;
    if (best < 0) break;
    m.pcoef[best - 1] = step15(m.pcoef[best - 1], std::clamp<long>(std::lround(g / unit15(m.pcoef[best - 1])), -50, 50));
  }
  // Fine: a pair of the smallest free weights.
  const I g = gap();
  if (g == 0) return;
  std::map<I, std::pair<int, long>> change;
  const int pool = std::min<int>(60, static_cast<int>(free.size()));
  for (int a = 0; a < pool; ++a)
    for (long u = -300; u <= 300; ++u) {
      if (u == 0) continue;
      const int i = free[a];
      const I c = units(step15(m.pcoef[i - 1], u)) - units(m.pcoef[i - 1]);
      if (c == g) {
        m.pcoef[i - 1] = step15(m.pcoef[i - 1], u);
        return;
      }
      change.emplace(c, std::make_pair(i, u));
    }
  for (const auto& [c, iu] : change) {
    const auto other = change.find(g - c);
    if (other == change.end() || other->second.first == iu.first) continue;
    m.pcoef[iu.first - 1] = step15(m.pcoef[iu.first - 1], iu.second);
    m.pcoef[other->second.first - 1] = step15(m.pcoef[other->second.first - 1], other->second.second);
    if (gap() != 0) throw std::runtime_error("the exact sum step went wrong");
    if (verbose) std::fprintf(stderr, "  exact sum met by weights %d and %d\n", iu.first, other->second.first);
    return;
  }
  throw std::runtime_error("no pair of weights meets the exact sum");
}

}  // namespace tavrel::builder::d22
