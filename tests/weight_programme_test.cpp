// The weight programme: facts of the standard kinds on pcoef and beta become
// rows, and the solution keeps them.
#include "weight_programme.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <gtest/gtest.h>

using tavrel::builder::WeightProgramme;
using tavrel::facts::FactList;
using tavrel::facts::Json;

namespace {

constexpr double kSolverTol = 1e-7;

WeightProgramme::Options options() {
  WeightProgramme::Options o;
  o.bound = 100;
  o.sign_gap = 1e-3;
  return o;
}

// Eight weights: one stated, a located minimum, an unlocated maximum with a
// tolerance, a sign count, the two largest magnitudes in order, a zero sum.
const Json kFacts = Json::parse(R"([
  {"id": "p1", "kind": "entry", "table": "pcoef", "index": 1, "value": "2.5"},
  {"id": "min", "kind": "extreme", "table": "pcoef", "which": "min", "value": "-7", "at": 4},
  {"id": "max", "kind": "extreme", "table": "pcoef", "which": "max", "value": "6", "tol": "0.5"},
  {"id": "pos", "kind": "count", "table": "pcoef", "pred": "positive", "count": 5},
  {"id": "top", "kind": "top_abs", "table": "pcoef", "at": [4, 6]},
  {"id": "sum", "kind": "sum", "table": "pcoef", "order": "exact", "value": "0"},
  {"id": "b", "kind": "count", "table": "beta", "pred": "negative", "count": 2},
  {"id": "other", "kind": "scalar", "field": "p", "value": "1.9"}
])");

TEST(WeightProgramme, SolutionKeepsEveryStatedKind) {
  const FactList facts(kFacts);
  WeightProgramme wp(8, 3, options());
  const auto left = wp.add_facts(facts);
  EXPECT_EQ(left, std::vector<std::string>{"other"});
  wp.solve();
  const auto w = wp.values("pcoef");
  const auto b = wp.values("beta");

  EXPECT_EQ(w[0], 2.5);
  EXPECT_NEAR(w[3], -7, kSolverTol);
  for (int i = 0; i < 8; ++i)
    if (i != 3) {
      EXPECT_GE(w[i], -7 + 1e-3 - kSolverTol) << i;  // the minimum is unique at 4
    }
  const double mx = *std::max_element(w.begin(), w.end());
  EXPECT_GE(mx, 6 - 0.4 - kSolverTol);  // within the tolerance narrowed by the margin
  EXPECT_LE(mx, 6 + 0.4 + kSolverTol);
  EXPECT_EQ(std::count_if(w.begin(), w.end(), [](double x) { return x > 0; }), 5);
  EXPECT_EQ(std::count_if(w.begin(), w.end(), [](double x) { return x == 0; }), 0);
  // The largest magnitudes are 4, then 6, then all others.
  std::vector<int> order(8);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int i, int j) { return std::fabs(w[i]) > std::fabs(w[j]); });
  EXPECT_EQ(order[0], 3);
  EXPECT_EQ(order[1], 5);
  EXPECT_NEAR(std::accumulate(w.begin(), w.end(), 0.0), 0, kSolverTol);
  EXPECT_EQ(std::count_if(b.begin(), b.end(), [](double x) { return x < 0; }), 2);
}

TEST(WeightProgramme, RankedMagnitudesHoldAgainstTheObjective) {
  // Pushed down by the objective, pcoef(1) stops just above |pcoef(2)| = 5.
  const Json list = Json::parse(R"([
    {"id": "p2", "kind": "entry", "table": "pcoef", "index": 2, "value": "-5"},
    {"id": "top", "kind": "top_abs", "table": "pcoef", "at": [1, 2]},
    {"id": "pos", "kind": "count", "table": "pcoef", "pred": "positive", "count": 1, "over": [1, 1]}])");
  const FactList facts(list);
  WeightProgramme wp(3, 1, options());
  wp.add_facts(facts);
  wp.mip().set_cost(wp.pcoef(1), 1);
  wp.solve();
  EXPECT_NEAR(wp.value(wp.pcoef(1)), 5 + 1e-3, kSolverTol);
  EXPECT_LE(std::fabs(wp.value(wp.pcoef(3))), 5 - 1e-3 + kSolverTol);
}

TEST(WeightProgramme, TinyStatedEntriesTakePartInMagnitudeFacts) {
  // A stated entry far below the gap and the big-M, in a smallest-magnitude
  // fact over every entry.
  const Json list = Json::parse(R"([
    {"id": "b4", "kind": "entry", "table": "beta", "index": 2, "value": "9.35e-5"},
    {"id": "min-abs", "kind": "extreme", "table": "beta", "which": "min_abs", "value": "9.35e-5", "at": 2}])");
  const FactList facts(list);
  auto o = options();
  o.bound = 30;
  o.sign_gap = 1e-6;
  WeightProgramme wp(1, 3, o);
  wp.add_facts(facts);
  wp.solve();
  EXPECT_EQ(wp.value(wp.beta(2)), 9.35e-5);
  for (int k : {1, 3}) EXPECT_GE(std::fabs(wp.value(wp.beta(k))), 9.35e-5 + 1e-6 - kSolverTol);
}

TEST(WeightProgramme, MagnitudeExtremesOfNegativeEntries) {
  // The smallest magnitude is the negative pcoef(2), the largest anywhere.
  const Json list = Json::parse(R"([
    {"id": "min-abs", "kind": "extreme", "table": "pcoef", "which": "min_abs", "value": "-0.25", "at": 2},
    {"id": "max-abs", "kind": "extreme", "table": "pcoef", "which": "max_abs", "value": "-3"},
    {"id": "neg", "kind": "count", "table": "pcoef", "pred": "negative", "count": 4}])");
  const FactList facts(list);
  WeightProgramme wp(4, 1, options());
  wp.add_facts(facts);
  wp.solve();
  const auto w = wp.values("pcoef");
  EXPECT_NEAR(w[1], -0.25, kSolverTol);
  double largest = 0;
  for (int i : {0, 2, 3}) {
    EXPECT_GE(std::fabs(w[i]), 0.25 + 1e-3 - kSolverTol) << i;
    largest = std::max(largest, std::fabs(w[i]));
  }
  EXPECT_NEAR(largest, 3, kSolverTol);
}

TEST(WeightProgramme, SkippedFactsAreLeftToTheStage) {
  const FactList facts(kFacts);
  WeightProgramme wp(8, 3, options());
  const auto left = wp.add_facts(facts, {"pos", "top"});
  EXPECT_EQ(left, (std::vector<std::string>{"pos", "top", "other"}));
}

TEST(WeightProgramme, ContradictoryFactsFailWithTheSolverStatus) {
  // Five positive weights cannot sum to zero with a minimum of -7 among eight
  // when every weight is at most 0.5.
  Json f = kFacts;
  f.push_back(Json::parse(R"({"id": "cap", "kind": "range", "table": "pcoef", "min": "-7", "max": "0.5"})"));
  const FactList facts(f);
  WeightProgramme wp(8, 3, options());
  wp.add_facts(facts, {"max", "p1"});
  try {
    wp.solve();
    FAIL() << "solved a programme without a solution";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("infeasible"), std::string::npos) << e.what();
  }
}

TEST(WeightProgramme, DigitsBecomeTheRoundingInterval) {
  // 0.123 to three digits: within [0.1225, 0.1235], narrowed by the margin.
  const Json list = Json::parse(R"([
    {"id": "s", "kind": "sum", "table": "pcoef", "order": "double", "value": "0.123", "digits": 3}])");
  const FactList facts(list);
  for (const double cost : {1.0, -1.0}) {
    WeightProgramme wp(2, 1, options());
    wp.add_facts(facts);
    wp.mip().set_cost(wp.pcoef(1), cost);
    wp.mip().set_cost(wp.pcoef(2), cost);
    wp.solve();
    const double s = wp.value(wp.pcoef(1)) + wp.value(wp.pcoef(2));
    EXPECT_NEAR(s, cost > 0 ? 0.1225 + 0.0001 : 0.1235 - 0.0001, 1e-9);
  }
}

}  // namespace
