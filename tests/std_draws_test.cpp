// The written-out draws of common/std_draws.h give what the standard
// library's distributions gave the recipes that were first written with
// them (this compiler's library), draw for draw, also when the rejection
// loops run (narrow integer ranges of odd size, the polar method's rejected
// points).
#include <gtest/gtest.h>

#include <random>

#include "std_draws.h"

namespace {

using tavrel::builder::Mt64Draws;
using tavrel::builder::NormalDraws;

TEST(StdDraws, MatchTheLibraryDrawForDraw) {
  for (std::uint64_t seed : {1ULL, 0x5656ULL, 0xdeadbeefULL}) {
    std::mt19937_64 lib(seed);
    Mt64Draws own(seed);
    std::normal_distribution<double> lib_normal(2.0, 9.0);
    NormalDraws own_normal(2.0, 9.0);
    for (int i = 0; i < 20000; ++i) {
      const int lo = -(i % 7), hi = (i % 3 == 0) ? 2 : 516 + i % 5;
      switch (i % 4) {
        case 0:
          ASSERT_EQ(std::uniform_real_distribution<double>(-1.5, 3.25)(lib), own.uniform(-1.5, 3.25)) << i;
          break;
        case 1:
          ASSERT_EQ(std::uniform_int_distribution<int>(lo, hi)(lib), own.uniform_int(lo, hi)) << i;
          break;
        case 2:
          ASSERT_EQ(lib_normal(lib), own_normal(own)) << i;
          break;
        default:
          ASSERT_EQ(std::normal_distribution<double>()(lib), NormalDraws()(own)) << i;
      }
    }
  }
}

}  // namespace
