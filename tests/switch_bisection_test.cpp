// The inputs short of a band that the switching bisection can evaluate
// (facts::switch_inside_inputs): a property that fails at each of them, holds
// beyond the band and goes any way inside it must give a switching value in
// the band, even where it holds at every other input short of the band.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "switch_bisection.h"

namespace {

using tavrel::facts::switch_bracket;
using tavrel::facts::switch_inside_inputs;
using tavrel::facts::switch_point;

struct Band {
  bool up;
  double lo, hi;
};

TEST(SwitchBisection, ListedInputsAloneKeepTheValueInTheBand) {
  const Band bands[] = {
      {false, -0.28195, -0.28185},   // four digits, below the ranges
      {true, 3.1409055, 3.1409065},  // seven digits, above them
      {true, 3.1408945, 3.1408955},
      {true, 8.6429505355, 8.6429505365},
      {false, -5.7403914135, -5.7403914125},
      {true, 16.2, 16.3},            // a band that holds a bisection input (16.25)
  };
  for (const Band& b : bands) {
    const auto listed = switch_inside_inputs(b.up, b.lo, b.hi);
    EXPECT_FALSE(listed.empty());
    for (double x : listed) EXPECT_TRUE(b.up ? x < b.lo : x > b.hi) << x;
    // Inside the band: a few fixed patterns of answers, by the bits of x.
    for (std::uint64_t pattern : {0ull, ~0ull, 0x5555555555555555ull, 0x0123456789abcdefull}) {
      auto holds = [&](double x) {
        if (x >= b.lo && x <= b.hi) return ((pattern >> (std::bit_cast<std::uint64_t>(x) % 61)) & 1) != 0;
        if (b.up ? x > b.hi : x < b.lo) return true;
        return listed.count(x) == 0;  // wrong wherever it is not listed
      };
      const auto br = switch_bracket(b.up);
      const double c = switch_point(br.inside, br.outside, holds);
      // The first input that holds: where nothing in the band does, the
      // nearest one beyond it (within a few units of its edge).
      const double slack = 1e-6 * (b.hi - b.lo);
      EXPECT_GE(c, b.lo - slack) << b.lo << " pattern " << pattern;
      EXPECT_LE(c, b.hi + slack) << b.hi << " pattern " << pattern;
    }
  }
}

// The walk of g67's downward switch at -0.2819 passes -0.259375, where a
// table with terms of both signs near half a unit once saw beta(1).
TEST(SwitchBisection, ListsTheFirstInputShortOfADownwardBand) {
  const auto listed = switch_inside_inputs(false, -0.28195, -0.28185);
  EXPECT_EQ(listed.count(-0.259375), 1u);
  EXPECT_EQ(listed.count(-0.739062500), 0u);  // beyond the band: the property holds there
}

}  // namespace
