// The custom checks of model g45 on small tables made for the case: the
// range of the column sums of magnitudes is read as their smallest and
// largest (sums strictly inside the stated range fail), and the overflow of
// a logarithmic output sits between the two stated values of yj.
#include <gtest/gtest.h>

#include <string>

#include "fact_check.h"

namespace {

using tavrel::DesignSetData;
using tavrel::ModelData;
using tavrel::facts::CheckContext;
using tavrel::facts::FactFailed;
using tavrel::facts::Json;

// Two points, two inputs; the weights +1 and -1, so that the sum of
// magnitudes of column k is s(1,k) + s(2,k).
struct Tables {
  DesignSetData set;
  ModelData model;
};

Tables two_points(double col1, double col2) {
  Tables t;
  t.set.name = "T";
  t.set.npts = 2;
  t.set.nin = 2;
  t.set.s = {col1 / 2, col1 / 2, col2 / 2, col2 / 2};
  t.model.nin = 2;
  t.model.npts = 2;
  t.model.nused = 2;
  t.model.uselog = 1;
  t.model.offset = -163.85562;
  t.model.theta = {1, 1};
  t.model.beta = {0, 0, 0};
  t.model.pcoef = {1, -1};
  return t;
}

bool holds(const Json& fact, const Tables& t) {
  const auto* check = tavrel::facts::find_check(fact.at("check").get<std::string>());
  EXPECT_NE(check, nullptr);
  const CheckContext ctx("", &t.set, &t.model);
  try {
    (*check)(fact, ctx);
    return true;
  } catch (const FactFailed&) {
    return false;
  }
}

TEST(G45Checks, ColumnMagnitudesRunFromTheSmallestToTheLargest) {
  const Json fact = {{"check", "g45_55_orth_abs_range"}, {"min", "185"}, {"max", "855"}, {"digits", 3}};
  struct Case {
    double col1, col2;
    bool holds;
  } cases[] = {
      {185, 855, true},
      {185.4, 854.6, true},  // both round to the stated three digits
      {855, 185, true},      // either input may hold either end
      {200, 855, false},     // inside the range, but the smallest is not 185
      {185, 800, false},     // nor the largest 855
      {184, 855, false},
      {185, 856, false},
  };
  for (const auto& c : cases) EXPECT_EQ(holds(fact, two_points(c.col1, c.col2)), c.holds) << c.col1 << " " << c.col2;
}

TEST(G45Checks, LogarithmicOutputOverflowsBetweenTheStatedValues) {
  const Tables t = two_points(1, 1);
  auto fact = [](const char* finite_at, const char* inf_at) {
    return Json{{"check", "log_output_overflow"}, {"finite_at", finite_at}, {"inf_at", inf_at}};
  };
  EXPECT_TRUE(holds(fact("709.78", "709.79"), t));
  EXPECT_FALSE(holds(fact("709.79", "709.79"), t));  // exp already overflows there
  EXPECT_FALSE(holds(fact("709.78", "709.78"), t));  // and not yet there
}

}  // namespace
