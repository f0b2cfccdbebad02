// Small design sets for the builder's tests: points on the 0.05 grid of the
// inputs' range, drawn from a fixed stream so that a fixture's numbers never
// change with the library.
#pragma once

#include <cmath>
#include <cstdint>

#include "table_files.h"

namespace tavrel::builder::testing {

// Draws in [0, 1) from a 64-bit linear congruential step.
struct FixtureDraws {
  std::uint64_t r;
  double operator()() {
    r = r * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(r >> 11) / 9007199254740992.0;
  }
};

// Set "T": n points in nin inputs, each value 0.7 + 0.05 j with j drawn
// from 0 to levels - 1, input by input.
inline DesignSetData grid_set(int n, int nin, int levels, FixtureDraws& draw) {
  DesignSetData set;
  set.name = "T", set.npts = n, set.nin = nin;
  set.s.resize(n * nin);
  for (int k = 0; k < nin; ++k)
    for (int i = 0; i < n; ++i) set.s[k * n + i] = 0.7 + 0.05 * std::floor(draw() * levels);
  return set;
}

}  // namespace tavrel::builder::testing
