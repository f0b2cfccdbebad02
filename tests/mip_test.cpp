// The weight stages' solver: sign splits, magnitude classes and the rule that
// only a clock-free result counts.
#include "mip.h"

#include <cmath>

#include <gtest/gtest.h>

using tavrel::builder::Mip;
using tavrel::builder::MipLimits;

namespace {

// Six weights summing to zero, exactly two positive, each nonzero by at least
// 1, the magnitudes summing to 12 and the first weight at most -3: the
// rows of a sign count, a sum of magnitudes and an extreme.
struct SignProblem {
  Mip mip;
  std::vector<int> w;
  std::vector<Mip::SignSplit> split;

  explicit SignProblem(int positives) {
    const double bound = 20;
    tavrel::builder::MipTerms sum, count, magnitudes;
    for (int i = 0; i < 6; ++i) {
      w.push_back(mip.add_var(-bound, bound));
      split.push_back(mip.split_sign(w.back(), bound, 1));
      sum.push_back({w.back(), 1});
      count.push_back({split.back().positive, 1});
      magnitudes.push_back({split.back().pos, 1});
      magnitudes.push_back({split.back().neg, 1});
    }
    mip.add_equal(sum, 0);
    mip.add_equal(count, positives);
    mip.add_equal(magnitudes, 12);
    mip.add_row({{w[0], 1}}, -bound, -3);
  }
};

TEST(Mip, MeetsSignCountsSumsOfMagnitudesAndExtremes) {
  SignProblem p(2);
  const auto r = p.mip.solve(MipLimits{});
  ASSERT_TRUE(r.solved) << r.status;
  int positive = 0;
  double sum = 0, magnitudes = 0;
  for (int v : p.w) {
    const double x = r.x[v];
    EXPECT_GE(std::fabs(x), 1 - 1e-7);
    positive += x > 0;
    sum += x;
    magnitudes += std::fabs(x);
  }
  EXPECT_EQ(positive, 2);
  EXPECT_NEAR(sum, 0, 1e-7);
  EXPECT_NEAR(magnitudes, 12, 1e-7);
  EXPECT_LE(r.x[p.w[0]], -3 + 1e-7);
}

TEST(Mip, ReportsAnInfeasibleProgrammeAsNotSolved) {
  // With one positive weight, the five negative ones sum to -6, but the first
  // is at most -3 and the four others at most -1 each.
  SignProblem p(1);
  const auto r = p.mip.solve(MipLimits{});
  EXPECT_FALSE(r.solved);
  EXPECT_EQ(r.status, "infeasible");
}

TEST(Mip, MagnitudeClassesCountLargeAndSmallEntries) {
  // Four entries summing to 10, exactly one of them 6 or more, the others
  // below 2 in magnitude.
  Mip mip;
  tavrel::builder::MipTerms sum, large;
  std::vector<int> v;
  for (int i = 0; i < 4; ++i) {
    v.push_back(mip.add_var(-10, 10));
    const auto s = mip.split_sign(v.back(), 10);
    large.push_back({mip.magnitude_class(s, 10, 2, 6), 1});
    sum.push_back({v.back(), 1});
  }
  mip.add_equal(sum, 10);
  mip.add_equal(large, 1);
  const auto r = mip.solve(MipLimits{});
  ASSERT_TRUE(r.solved) << r.status;
  int big = 0;
  for (int i : v) {
    const double a = std::fabs(r.x[i]);
    EXPECT_TRUE(a >= 6 - 1e-7 || a <= 2 + 1e-7) << a;
    big += a >= 6 - 1e-7;
  }
  EXPECT_EQ(big, 1);
}

TEST(Mip, LeavesOutOnlyTheNamedRowsOfACopy) {
  // One positive weight is infeasible only through the extreme, the last
  // row: without it the copy solves with every other row kept, the same
  // unknowns, and the programme itself unchanged.
  SignProblem p(1);
  const int rows = p.mip.rows();
  const Mip relaxed = p.mip.without_rows({{rows - 1, rows}});
  EXPECT_EQ(relaxed.rows(), rows - 1);
  const auto r = relaxed.solve(MipLimits{});
  ASSERT_TRUE(r.solved) << r.status;
  ASSERT_EQ(static_cast<int>(r.x.size()), p.mip.size());
  int positive = 0;
  double sum = 0, magnitudes = 0;
  for (int v : p.w) positive += r.x[v] > 0, sum += r.x[v], magnitudes += std::fabs(r.x[v]);
  EXPECT_EQ(positive, 1);
  EXPECT_NEAR(sum, 0, 1e-7);
  EXPECT_NEAR(magnitudes, 12, 1e-7);
  EXPECT_GT(r.x[p.w[0]], -3 + 1e-7);
  EXPECT_EQ(p.mip.rows(), rows);
  EXPECT_EQ(p.mip.solve(MipLimits{}).status, "infeasible");
  // Several ranges at once.
  EXPECT_EQ(p.mip.without_rows({{0, 1}, {rows - 1, rows}}).rows(), rows - 2);
}

TEST(Mip, GivesTheSameSolutionOnEverySolve) {
  SignProblem a(2), b(2);
  a.mip.set_cost(a.w[1], 1);
  b.mip.set_cost(b.w[1], 1);
  const auto ra = a.mip.solve(MipLimits{});
  const auto rb = b.mip.solve(MipLimits{});
  ASSERT_TRUE(ra.solved && rb.solved);
  EXPECT_EQ(ra.x, rb.x);
}

TEST(Mip, RejectsEmptyBoundsAndUnknownUnknowns) {
  Mip mip;
  EXPECT_THROW(mip.add_var(1, 0), std::runtime_error);
  EXPECT_THROW(mip.add_row({{3, 1}}, 0, 1), std::runtime_error);
  const int v = mip.add_var(0, 1);
  EXPECT_THROW(mip.add_row({{v, NAN}}, 0, 1), std::runtime_error);
}

}  // namespace
