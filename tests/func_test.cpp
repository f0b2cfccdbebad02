// The problem function and its tables: scaling, gathers, objective and
// normalisation, with the exact bits that extended-precision arithmetic gives.
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <vector>

#include "func.h"
#include "runtime.h"

namespace tavrel {
namespace {

// Both arrays start at zero, so an output that func leaves unwritten reads as 0 and not as stale
// stack data.
struct Evaluation {
  double f = 0;
  double g[68] = {};
};

// The floating-point environment is set before each evaluation because the expected bits depend on
// extended-precision arithmetic. Besides the returned values, a call leaves its scaled inputs in
// problem_state(), which the tests read afterwards and the next call overwrites.
Evaluation evaluate(const std::vector<double>& x) {
  set_floating_point_environment();
  Evaluation e;
  const std::int32_t n = 124, m = 68;
  func(n, m, x.data(), e.f, e.g);
  return e;
}

}  // namespace
}  // namespace tavrel
namespace tavrel {
namespace {
// Comparing bit patterns is stricter than ==: +0 and -0 differ, and a NaN can equal itself.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// The 17-digit literals each name one double, so a result one unit in the last place away fails.
// At 0.5 the extended and plain double results are exactly that far apart.
TEST(Func, ObjectiveOfUniformDesignsHasTheExtendedPrecisionBits) {
  struct Case {
    double x;
    double f;
  } cases[] = {{0.0, 151.96793427421122}, {0.5, 303.2663811285122}, {1.0, 454.56482798281263}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(bits(evaluate(std::vector<double>(124, c.x)).f), bits(c.f));
  }
  // Plain double arithmetic would give 303.26638112851214 here.
  EXPECT_NE(bits(evaluate(std::vector<double>(124, 0.5)).f), bits(303.26638112851214));
}

// Scaling is lower + x * (upper - lower): for variable 1 at 0.05, 0.7 + 0.05 * 1.5 = 0.775.
// Rounding the intermediate steps to double can land on the neighbouring value, which the second
// check excludes.
TEST(Func, ScalingRoundsOnceAndReachesTheBoundsExactly) {
  std::vector<double> x(124, 0.0);
  x[0] = 0.05;  // variable 1, bounds 0.7 and 2.2: xuuuu(1) carries xs(1)
  evaluate(x);
  EXPECT_EQ(bits(problem_state().xuuuu[0]), bits(0.775));
  EXPECT_NE(bits(problem_state().xuuuu[0]), bits(0.7749999999999999));

  evaluate(std::vector<double>(124, 0.0));
  // This is a reference, so after each later evaluate the same name shows the new inputs.
  const ProblemState& s = problem_state();
  for (int k = 0; k < 44; ++k) EXPECT_EQ(s.xrrrr[k], s.lower[s.rrrr2opt[k] - 1]) << k;
  evaluate(std::vector<double>(124, 1.0));
  // The map holds variable numbers counted from 1, hence the - 1. Equality is exact: at x = 1 the
  // sum must give back the upper bound without a rounding error.
  for (int k = 0; k < 44; ++k) EXPECT_EQ(s.xrrrr[k], s.upper[s.rrrr2opt[k] - 1]) << k;

  // Nothing clamps: a value outside 0..1 scales by the same rule.
  x.assign(124, 2.0);
  evaluate(x);
  EXPECT_EQ(s.xuuuu[0], 3.7);
}

// A positive map entry j takes scaled variable j, a negative one takes the fixed value aaaa(-j).
// So -115 reads aaaa[114], and an entry of 0 would index before the array.
TEST(Func, GathersTakeScaledValuesOrFixedValues) {
  std::vector<double> x(124, 0.25);
  evaluate(x);
  const ProblemState& s = problem_state();
  auto check = [&](const double* v, const std::int32_t* map, int len) {
    for (int k = 0; k < len; ++k) {
      int j = map[k];
      // The expected value is computed in long double and cast once at the end, the single
      // rounding that the bit comparison needs.
      double expected = j > 0 ? static_cast<double>(static_cast<long double>(s.lower[j - 1]) +
                                                    0.25L * (static_cast<long double>(s.upper[j - 1]) - s.lower[j - 1]))
                              : s.aaaa[-j - 1];
      EXPECT_EQ(bits(v[k]), bits(expected)) << "input " << k + 1;
    }
  };
  check(s.xuuuu, s.uuuu2opt, 91);
  check(s.xeeee, s.eeee2opt, 96);
  check(s.xssss, s.ssss2opt, 84);

  // Variables 68, 93, 95 and 97 feed no input vector.
  Evaluation before = evaluate(x);
  // These are copies, since the next evaluation overwrites the arrays that s refers to.
  std::vector<double> u(s.xuuuu, s.xuuuu + 91), e(s.xeeee, s.xeeee + 96), r(s.xrrrr, s.xrrrr + 44),
      ss(s.xssss, s.xssss + 84);
  for (int j : {68, 93, 95, 97}) x[j - 1] = 0.9;
  Evaluation after = evaluate(x);
  EXPECT_EQ(std::vector<double>(s.xuuuu, s.xuuuu + 91), u);
  EXPECT_EQ(std::vector<double>(s.xeeee, s.xeeee + 96), e);
  EXPECT_EQ(std::vector<double>(s.xssss, s.xssss + 84), ss);
  EXPECT_EQ(std::vector<double>(s.xrrrr, s.xrrrr + 44), r);
  // The objective must still move, which shows that the changed variables were read even though no
  // gathered vector holds them.
  EXPECT_NE(before.f, after.f);
}

TEST(Func, NaNDesignValueGivesNaNObjective) {
  std::vector<double> x(124, 0.5);
  // Index 67 is variable 68, which feeds no input vector, so the NaN has to reach the objective
  // directly.
  x[67] = std::nan("");
  EXPECT_TRUE(std::isnan(evaluate(x).f));
}

TEST(Func, SecondCallGivesTheSameBits) {
  std::vector<double> x(124);
  for (int i = 0; i < 124; ++i) x[i] = (i % 7) / 7.0;
  Evaluation a = evaluate(x), b = evaluate(x);
  EXPECT_EQ(bits(a.f), bits(b.f));
  // Constraints that are NaN in the first evaluation are skipped. If only the second gives NaN,
  // the bits differ and the test fails.
  for (int i = 0; i < 68; ++i)
    if (!std::isnan(a.g[i])) {
      EXPECT_EQ(bits(a.g[i]), bits(b.g[i])) << i;
    }
}

// The problem tables at the boundaries of their runs and map parts.
TEST(ProblemTables, BoundariesHoldTheListedValues) {
  // An evaluation comes before the tables are read, and the first flag must be false after it.
  evaluate(std::vector<double>(124, 0.5));
  const ProblemState& s = problem_state();
  EXPECT_FALSE(s.first);
  struct IntCase {
    const std::int32_t* table;
    int entry;
    int value;
  } ints[] = {{s.uuuu2opt, 59, 124}, {s.uuuu2opt, 60, -1},  {s.uuuu2opt, 91, -115}, {s.eeee2opt, 96, -115},
              {s.eeee2opt, 62, -3},  {s.uuuu2opt, 62, -4},  {s.ssss2opt, 1, 4},     {s.ssss2opt, 59, 110},
              {s.ssss2opt, 60, -4},  {s.ssss2opt, 84, -110}, {s.rrrr2opt, 1, 11},   {s.rrrr2opt, 44, 113},
              {s.ssss, 7, -1},       {s.ssss, 8, 1},         {s.ssss, 21, -1},      {s.ssss, 22, 1},
              {s.ssss, 10, -1},      {s.ssss, 68, 1}};
  // Entries are listed counting from 1, as in the maps themselves, and shifted to C++ indices
  // here.
  for (const auto& c : ints) EXPECT_EQ(c.table[c.entry - 1], c.value) << "entry " << c.entry;
  struct RealCase {
    const double* table;
    int entry;
    double value;
  } reals[] = {{s.lower, 113, 0.7},   {s.lower, 114, 1.5},  {s.lower, 121, 2.5},  {s.lower, 122, 1.5},
               {s.upper, 10, 2.4},    {s.upper, 67, 2.5},   {s.upper, 113, 2.5},  {s.upper, 122, 2.0},
               {s.upper, 124, 2.5},   {s.upper, 9, 2.2},    {s.upper, 114, 3.0},  {s.upper, 118, 4.2},
               {s.thresh, 7, -70.0},  {s.thresh, 8, 70.0},  {s.thresh, 18, -5.0}, {s.thresh, 68, 20.0},
               {s.mmmm, 5, 8.0},      {s.mmmm, 57, 0.13},   {s.mmmm, 124, 0.395454545454545},
               {s.aaaa, 1, 0.871430143}, {s.aaaa, 21, 0.348100645}, {s.aaaa, 124, 0.513833828}};
  for (const auto& c : reals) EXPECT_EQ(bits(c.table[c.entry - 1]), bits(c.value)) << "entry " << c.entry;
  for (int j = 116; j <= 124; ++j) EXPECT_EQ(s.aaaa[j - 1], 0.513833828);
  // Fifteen-digit decimals are the doubles nearest to the decimals themselves.
  EXPECT_EQ(bits(s.mmmm[3]), bits(2.24166666666667));
  EXPECT_NE(bits(s.mmmm[3]), bits(269.0 / 120.0));
  EXPECT_EQ(bits(s.thresh[41]), bits(14812.8009999999));
  EXPECT_NE(bits(s.thresh[41]), bits(14812.801));
  const double fifteen[][2] = {{16, -36.7199999999999}, {20, -43.4799999999999}, {22, 394.778349999999},
                               {26, 1231.50739999999},  {28, 180.997729999999},  {35, 230.407939999999},
                               {38, 261.613069999999},  {45, 486.276729999999},  {48, 246.376139999999}};
  // The entry number shares a double array with its value, so it is cast back to int before
  // indexing.
  for (const auto& c : fifteen) EXPECT_EQ(bits(s.thresh[int(c[0]) - 1]), bits(c[1])) << c[0];
}

TEST(ProblemTables, InvariantsOfTheMapsAndSigns) {
  evaluate(std::vector<double>(124, 0.5));
  const ProblemState& s = problem_state();
  // The first 59 entries are variables in strictly rising order, so none repeats. The rest are
  // negative with strictly rising magnitudes, for example 91 - 59 = 32 fixed inputs in uuuu2opt.
  auto check_map = [](const std::int32_t* map, int len, int negatives) {
    for (int k = 0; k < 59; ++k) {
      EXPECT_GT(map[k], 0);
      if (k > 0) {
        EXPECT_GT(map[k], map[k - 1]);
      }
    }
    for (int k = 59; k < len; ++k) {
      EXPECT_LT(map[k], 0);
      EXPECT_LE(-map[k], 124);
      if (k > 59) {
        EXPECT_GT(-map[k], -map[k - 1]);
      }
      // A fixed input must name a variable that the same map also takes scaled.
      bool found = false;
      for (int q = 0; q < 59; ++q) found |= map[q] == -map[k];
      EXPECT_TRUE(found) << "entry " << k + 1;
    }
    EXPECT_EQ(len - 59, negatives);
  };
  check_map(s.uuuu2opt, 91, 32);
  check_map(s.eeee2opt, 96, 37);
  check_map(s.ssss2opt, 84, 25);
  for (int k = 0; k < 59; ++k) EXPECT_EQ(s.uuuu2opt[k], s.eeee2opt[k]);
  for (int i = 0; i < 68; ++i) {
    // The sign table must follow the sign of the threshold. A zero threshold would fit neither
    // sign and leave nothing to normalise by.
    EXPECT_EQ(s.ssss[i], s.thresh[i] < 0 ? -1 : 1) << i;
    EXPECT_NE(s.thresh[i], 0.0);
  }
  for (int j = 0; j < 124; ++j) {
    EXPECT_GT(s.upper[j], s.lower[j]);
    EXPECT_GT(s.mmmm[j], 0.0);
  }
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// The expected values follow (sign * raw - threshold) / |threshold|. Constraint 7 has sign -1 and
// threshold -70, so 35 gives (-35 + 70) / 70 = 0.5, and the negative sign also flips infinities.
TEST(Func, NormalisationKeepsTheDifferenceInExtendedPrecision) {
  evaluate(std::vector<double>(124, 0.5));
  struct Case {
    int constraint;
    double raw;
    double expected;
  } cases[] = {
      {1, 40.5, 0.5},
      {1, 27.0, 0.0},
      {1, 0.1, -0.9962962962962963},  // rounding the difference first gives ...62
      {7, 35.0, 0.5},
      {1, INFINITY, INFINITY},
      {7, INFINITY, -INFINITY},
      {10, -INFINITY, INFINITY},
  };
  for (const auto& c : cases) {
    // The value is normalised in place, so a copy keeps the raw input for the failure message.
    double v = c.raw;
    normalise_constraint(c.constraint, v);
    EXPECT_EQ(bits(v), bits(c.expected)) << c.constraint << " " << c.raw;
  }
  double nan = std::nan("");
  normalise_constraint(7, nan);
  EXPECT_TRUE(std::isnan(nan));
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// EXPECT_EXIT runs its statement in a child process, so ending the run does not end the test
// program. The anchored patterns allow no other text on standard error.
TEST(FuncDeathTest, StorageFailuresEndTheRunWithTheirReports) {
  std::vector<double> x(124, 0.5);
  double f, g[68];
  // 8 * 2^28 is 2^31, one more than the largest signed 32-bit value. The vector has only 124
  // elements, so func must stop before reading n of them.
  const std::int32_t huge = 1 << 28, m = 68;  // 8 * 2^28 bytes overflows a 32-bit count
  EXPECT_EXIT(func(huge, m, x.data(), f, g), testing::ExitedWithCode(2),
              "^tavrel run-time error: Attempt to allocate a negative amount of memory.\n$");
  // A refused allocation exits with status 1, unlike the overflowing size above, which exits with
  // 2.
  EXPECT_EXIT(os_error_report(ENOMEM), testing::ExitedWithCode(1),
              "^Operating system error: Cannot allocate memory\nMemory allocation failed\n$");
}

}  // namespace
}  // namespace tavrel
