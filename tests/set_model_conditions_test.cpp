// The joint conditions of design sets and model facts on small sets whose
// answers are worked out by hand: the point and the bound that decide each
// margin, and the programmes' optima where a stated total or a range binds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "sets/set_model_conditions.h"

namespace tavrel::builder {
namespace {

DesignSetData set_of(const std::vector<std::vector<double>>& points) {
  DesignSetData s;
  s.name = "T";
  s.npts = static_cast<int>(points.size());
  s.nin = static_cast<int>(points[0].size());
  s.s.resize(static_cast<std::size_t>(s.npts) * s.nin);
  for (int i = 0; i < s.npts; ++i)
    for (int k = 0; k < s.nin; ++k) s.s[static_cast<std::size_t>(k) * s.npts + i] = points[i][k];
  return s;
}

Json scalar(const char* field, Json value) { return {{"id", field}, {"kind", "scalar"}, {"field", field}, {"value", value}}; }

ModelFactFile model_of(const std::string& name, Json facts) {
  facts.push_back(scalar("p", "1.9"));
  facts.push_back(scalar("offset", "0.0"));
  facts.push_back(scalar("uselog", 0));
  return {name, Json{{"model", name}, {"facts", facts}}, Json::object(), Json::object()};
}

Json theta_entries(const std::vector<std::string>& values) {
  return {{"id", "theta"}, {"kind", "entries"}, {"table", "theta"}, {"from", 1}, {"values", values}};
}

// Three points spanning [0, 1] in both inputs; with c = (1, 2) point 1 sits
// at the lower bound of both and reaches 3 at the far corner, the others
// 1 + 2 (1/2)^1.9 and (1/2)^1.9 + 2.
TEST(SetModelConditions, BoxSumIsTheFartherCornerOfTheWorstPoint) {
  const DesignSetData s = set_of({{0, 0}, {1, 0.5}, {0.5, 1}});
  const ModelFactFile g = model_of("g16", {theta_entries({"1", "2"}),
                                           {{"id", "box-sum-max"}, {"kind", "custom"}, {"below", "2.5"}},
                                           {{"id", "box-factor-min"}, {"kind", "custom"}, {"value", "0.06"}}});
  const JointMargin m = g16_box_sum_max(s, g);
  EXPECT_NEAR(static_cast<double>(m.reached), 3.0, 1e-15);
  EXPECT_NEAR(static_cast<double>(m.margin), 0.5, 1e-15);
  EXPECT_EQ(m.where.rfind("point 1,", 0), 0u) << m.where;
  const JointMargin f = g16_box_factor_min(s, g);
  EXPECT_NEAR(static_cast<double>(f.reached), std::exp(-3.0), 1e-15);
  EXPECT_NEAR(static_cast<double>(f.margin), 0.06 - std::exp(-3.0), 1e-15);
}

// The threshold along lower + t w is where the last factor underflows: at
// it every factor is 0, a little toward the set one is not; a stated value
// at its four digits leaves no margin, one ten units away leaves one.
TEST(SetModelConditions, VanishDownIsWhereTheLastFactorUnderflows) {
  const std::vector<std::vector<double>> pts = {{0, 0}, {1, 0.5}, {0.5, 1}};
  const DesignSetData s = set_of(pts);
  auto model = [&](const std::string& value) {
    return model_of("g16", {theta_entries({"1", "2"}),
                            {{"id", "vanish-down"}, {"kind", "custom"}, {"direction", -1}, {"value", value}, {"digits", 4}}});
  };
  const JointMargin m = g16_vanish_down(s, model("-1"));
  const double t = static_cast<double>(m.reached);
  auto any_factor = [&](double at) {
    for (const auto& p : pts) {
      const double sum = std::pow(std::fabs(at - p[0]), 1.9) + 2 * std::pow(std::fabs(at - p[1]), 1.9);
      if (std::exp(-sum) != 0) return true;
    }
    return false;
  };
  EXPECT_LT(t, -10);
  EXPECT_FALSE(any_factor(t));
  EXPECT_TRUE(any_factor(t + 1e-3));
  EXPECT_EQ(m.where, "the last point to vanish is 1");
  char at4[32], off[32];
  std::snprintf(at4, sizeof at4, "%.3e", t);
  std::snprintf(off, sizeof off, "%.3e", t + 0.01 * std::pow(10.0, std::floor(std::log10(-t))));
  EXPECT_LE(g16_vanish_down(s, model(at4)).margin, 0);
  EXPECT_GT(g16_vanish_down(s, model(off)).margin, 0);
}

// The least factor among the named points is that of the farthest pair in
// the weighted metric; a point outside the list does not count.
TEST(SetModelConditions, SevenFactorsTakeTheWorstNamedPair) {
  const DesignSetData s = set_of({{0, 0}, {0.1, 0}, {0, 0.3}, {1, 1}});
  const ModelFactFile g = model_of(
      "g18", {theta_entries({"1", "1"}), {{"id", "seven-factors"}, {"kind", "custom"}, {"points", {1, 2, 3}}, {"min", "0.9"}}});
  const JointMargin m = g18_seven_factors(s, g);
  const double want = std::exp(-(std::pow(0.1, 1.9) + std::pow(0.3, 1.9)));
  EXPECT_NEAR(static_cast<double>(m.reached), want, 1e-15);
  EXPECT_NEAR(static_cast<double>(m.margin), 0.9 - want, 1e-15);
  EXPECT_EQ(m.where, "points 2 and 3");
}

// With the unstated inner weights free, the programme puts the least weight
// on the input in which the pair differs most, as far as the stated total
// lets it: input 1 at its floor in one case; in the other the total forces
// input 2 (above 0.1) up to 0.695.
TEST(SetModelConditions, FreeThetaMeetsTheStatedTotal) {
  struct Case {
    std::vector<double> second;
    double pair_sum;
  };
  const std::vector<Case> cases = {
      {{0.2, 0, 0.1}, 0.001 * std::pow(0.2, 1.9) + 0.5 * std::pow(0.1, 1.9)},
      {{0, 0.2, 0.1}, 0.695 * std::pow(0.2, 1.9) + 0.5 * std::pow(0.1, 1.9)},
  };
  for (const auto& c : cases) {
    const DesignSetData s = set_of({{0, 0, 0}, c.second, {1, 1, 1}});
    const ModelFactFile g = model_of(
        "g18", {{{"id", "theta-3"}, {"kind", "entry"}, {"table", "theta"}, {"index", 3}, {"value", "0.5"}},
                {{"id", "theta-inner"}, {"kind", "custom"}, {"input_list", {1, 2}}, {"strict_lo", "0.001"}, {"strict_hi", "1"}},
                {{"id", "theta-inner-over-0.1"}, {"kind", "custom"}, {"input_list", {1, 2}}, {"above", "0.1"}, {"above_at", {2}}},
                {{"id", "theta-inner-ends"}, {"kind", "custom"}, {"max", "0.8"}},
                {{"id", "theta-scaled-sum"}, {"kind", "custom"}, {"value", "1.30"}, {"digits", 3}},
                {{"id", "seven-factors"}, {"kind", "custom"}, {"points", {1, 2}}, {"min", "0.99"}}});
    const JointMargin m = g18_seven_factors_free_theta(s, g);
    EXPECT_NEAR(static_cast<double>(m.reached), std::exp(-c.pair_sum), 1e-7) << c.second[0];
  }
}

// Three points far apart (the correlations vanish): the response of a point
// is its weight. Point 1 stated at 3 and the zero sum leave the others -3 in
// all, so the least sum of magnitudes is 6, with or without a range that
// lets them share it; a range that does not is infeasible.
TEST(SetModelConditions, LeastSumOfMagnitudesUnderStatedResponses) {
  const DesignSetData s = set_of({{0.0}, {10.0}, {20.0}});
  struct Case {
    const char* min;
    bool feasible;
  };
  for (const Case& c : std::vector<Case>{{"-2", true}, {"-1.5", true}, {"-1.4", false}}) {
    const ModelFactFile g = model_of(
        "g68", {theta_entries({"1"}),
                {{"id", "beta1"}, {"kind", "entry"}, {"table", "beta"}, {"index", 1}, {"value", "0.0"}},
                {{"id", "sum"}, {"kind", "sum"}, {"table", "pcoef"}, {"order", "exact"}, {"value", "0.0"}},
                {{"id", "point-1"}, {"kind", "predict_point"}, {"point", 1}, {"value", "3"}, {"tol", "1e-9"}},
                {{"id", "range"}, {"kind", "predict_points_range"}, {"min", c.min}, {"max", "5"}},
                {{"id", "pcoef-abs-sum"}, {"kind", "custom"}, {"value", "5"}}});
    EXPECT_NEAR(static_cast<double>(g68_least_abs_sum(s, g, false).reached), 6, 1e-6);
    if (c.feasible) {
      const JointMargin m = g68_least_abs_sum(s, g, true);
      EXPECT_NEAR(static_cast<double>(m.reached), 6, 1e-6) << c.min;
      EXPECT_NEAR(static_cast<double>(m.margin), 1, 1e-6) << c.min;
    } else {
      EXPECT_THROW(g68_least_abs_sum(s, g, true), std::runtime_error) << c.min;
    }
  }
}

// The trend at point 3 = (1, 1): slope 1 is fixed at 1.5 by the stated
// trend at point 1 = (1, 0); slope 2 is negative, between -3 and -0.1. So
// the trend there reaches -1.5 to 1.4; 2.0 stated is 0.6 out of reach.
TEST(SetModelConditions, TrendReachOverTheFreeSlopes) {
  const DesignSetData s = set_of({{1, 0}, {0, 1}, {1, 1}});
  const ModelFactFile g = model_of(
      "g25", {theta_entries({"1", "1"}),
              {{"id", "beta1"}, {"kind", "entry"}, {"table", "beta"}, {"index", 1}, {"value", "0.0"}},
              {{"id", "positive"}, {"kind", "custom"}, {"check", "d22a_positive_at"}, {"shift", 1}, {"at", {1}}},
              {{"id", "max"}, {"kind", "extreme"}, {"table", "beta"}, {"which", "max"}, {"value", "2"}},
              {{"id", "min-abs"}, {"kind", "extreme"}, {"table", "beta"}, {"which", "min_abs"}, {"value", "0.1"}},
              {{"id", "small"}, {"kind", "custom"}, {"check", "d22a_abs_below"}, {"table", "beta"}, {"max", "3"}},
              {{"id", "point-1-trend"}, {"kind", "custom"}, {"check", "d22a_trend"}, {"point", 1}, {"value", "1.5"}},
              {{"id", "point-3-trend"}, {"kind", "custom"}, {"check", "d22a_trend"}, {"point", 3}, {"value", "2.0"}}});
  const TrendReach r = g25_trend_reach(TAVREL_SOURCE_DIR, s, g, 3);
  EXPECT_NEAR(static_cast<double>(r.lo), -1.5, 1e-7);
  EXPECT_NEAR(static_cast<double>(r.hi), 1.4, 1e-7);
  EXPECT_NEAR(static_cast<double>(g25_point_3_trend(TAVREL_SOURCE_DIR, s, g).margin), 0.6, 1e-7);
}

// Three far points on one input at 0, 10 and 20, a zero trend: the zero sum
// and orthogonality to the input leave the weights t (1, -2, 1), and yj = 2
// stated at point 1 makes t = 2. So the least sum of magnitudes is 8, each
// sign's sum 4, the magnitudes weighed by the input 0 * 2 + 10 * 4 + 20 * 2
// = 80 at the weights (2, -4, 2); a range that leaves out point 2's -4 is
// infeasible.
TEST(SetModelConditions, SlopeAndWeightProgrammeRows) {
  const DesignSetData s = set_of({{0.0}, {10.0}, {20.0}});
  auto model = [](const char* range_min) {
    return model_of(
        "g25", {theta_entries({"1"}),
                {{"id", "beta"}, {"kind", "entries"}, {"table", "beta"}, {"from", 1}, {"values", {"0.0", "0.0"}}},
                {{"id", "positive"}, {"kind", "custom"}, {"check", "d22a_positive_at"}, {"shift", 1}, {"at", Json::array()}},
                {{"id", "sum"}, {"kind", "sum"}, {"table", "pcoef"}, {"order", "exact"}, {"value", "0.0"}},
                {{"id", "column-sums"}, {"kind", "custom"}, {"max", "1e-12"}, {"max_at", 1}, {"max_mag", "70"}, {"mag_digits", 2}},
                {{"id", "point-1-yj"}, {"kind", "custom"}, {"check", "d22a_yj"}, {"point", 1}, {"value", "2"}},
                {{"id", "point-3-trend"}, {"kind", "custom"}, {"check", "d22a_trend"}, {"point", 3}, {"value", "0.0"}},
                {{"id", "range"}, {"kind", "predict_points_range"}, {"min", range_min}, {"max", "5"}},
                {{"id", "pcoef-abs-sum"}, {"kind", "custom"}, {"abs", "7"}},
                {{"id", "pcoef-positive-sum-rounded"}, {"kind", "custom"}, {"positive", "4.0"}, {"digits", 2}}});
  };
  const ModelFactFile g = model("-4.5");
  for (bool range : {false, true}) {
    EXPECT_NEAR(static_cast<double>(g25_least_abs_sum(TAVREL_SOURCE_DIR, s, g, range, true).reached), 8, 1e-6);
    EXPECT_NEAR(static_cast<double>(g25_least_abs_sum(TAVREL_SOURCE_DIR, s, g, range, true).margin), 1, 1e-6);
    EXPECT_NEAR(static_cast<double>(g25_positive_sum_rounded(TAVREL_SOURCE_DIR, s, g, range, true).margin), -0.05, 1e-6);
    std::vector<double> w;
    const JointMargin c = g25_column_magnitudes(TAVREL_SOURCE_DIR, s, g, range, true, &w);
    EXPECT_NEAR(static_cast<double>(c.reached), 80, 1e-5);
    EXPECT_NEAR(static_cast<double>(c.margin), 80 - 70.5, 1e-5);
    // The optimum's weights, which the D10 step reads to find the heavy points.
    ASSERT_EQ(w.size(), 3u);
    EXPECT_NEAR(w[0], 2, 1e-6);
    EXPECT_NEAR(w[1], -4, 1e-6);
    EXPECT_NEAR(w[2], 2, 1e-6);
  }
  EXPECT_THROW(g25_least_abs_sum(TAVREL_SOURCE_DIR, s, model("-3.5"), true, true), std::runtime_error);
  EXPECT_NEAR(static_cast<double>(g25_least_abs_sum(TAVREL_SOURCE_DIR, s, model("-3.5"), false, true).reached), 8, 1e-6);
}

// Points 1 and 2 of one input at 0 and 1 (correlation 1/e), point 3 far
// away (its correlations vanish), a zero trend, the range [0, 1]. With the
// weight of point 1 stated at -3 (so every other weight lies in [-3, 3]) and
// point 3's value stated at 0, point 1 reaches at most -3 + 3/e: the range
// must widen by 3 - 3/e; a stated exact sum of -1 leaves w(2) = 2 and a
// widening of 3 - 2/e, and a sum of magnitudes stated below the 5 those
// weights have leaves no solution. With the weight 0.5 stated at point 3
// instead, both other values fit at the midpoint (all the room, -1/2); a
// stated value no weight within the bound reaches leaves no solution at all.
TEST(SetModelConditions, PointsRangeWideningOverTheFreeWeights) {
  const DesignSetData s = set_of({{0.0}, {1.0}, {10.0}});
  struct Case {
    int stated_at;
    const char* weight;
    const char* value_3;
    bool sums;
    const char* abs_sum;
    double widening;
  };
  const double e = std::exp(-1.0);
  const std::vector<Case> cases = {
      {1, "-3", "0", false, "4", 3 - 3 * e},
      {1, "-3", "0", true, "9", 3 - 2 * e},
      {1, "-3", "0", true, "4", 1e6},
      {3, "0.5", "0.5", false, "9", -0.5},
      {1, "-3", "5", false, "9", 1e6},
  };
  for (const Case& c : cases) {
    const ModelFactFile g = model_of(
        "g6", {theta_entries({"1"}),
               {{"id", "beta1"}, {"kind", "entry"}, {"table", "beta"}, {"index", 1}, {"value", "0.0"}},
               {{"id", "top"}, {"kind", "top_abs"}, {"table", "pcoef"}, {"at", {c.stated_at}}, {"values", {c.weight}}},
               {{"id", "sum"}, {"kind", "sum"}, {"table", "pcoef"}, {"order", "exact"}, {"value", "-1"}},
               {{"id", "abs-sum"}, {"kind", "custom"}, {"check", "d2_abs_sum"}, {"value", c.abs_sum}, {"digits", 1}},
               {{"id", "point-3"}, {"kind", "predict_point"}, {"point", 3}, {"value", c.value_3}, {"tol", "1e-9"}},
               {{"id", "range"}, {"kind", "predict_points_range"}, {"min", "0"}, {"max", "1"}}});
    const JointMargin m = d2_points_range(TAVREL_SOURCE_DIR, s, g, c.sums);
    EXPECT_NEAR(static_cast<double>(m.margin), c.widening, 1e-7) << c.weight << " " << c.value_3 << " " << c.sums << " " << c.abs_sum;
    if (c.widening > 0 && c.widening < 1e6) {
      EXPECT_NE(m.where.find("at point 1;"), std::string::npos) << m.where;
    }
  }
  // With no largest magnitudes stated, the stated range of the weights
  // bounds the free ones: [-3, 2] leaves w(2) at most 2, so point 1 reaches
  // -3 + 2/e; with neither stated there is no bound to work with.
  auto ranged = [](bool with_range) {
    Json f = {theta_entries({"1"}),
              {{"id", "beta1"}, {"kind", "entry"}, {"table", "beta"}, {"index", 1}, {"value", "0.0"}},
              {{"id", "w1"}, {"kind", "entry"}, {"table", "pcoef"}, {"index", 1}, {"value", "-3"}},
              {{"id", "point-3"}, {"kind", "predict_point"}, {"point", 3}, {"value", "0"}, {"tol", "1e-9"}},
              {{"id", "range"}, {"kind", "predict_points_range"}, {"min", "0"}, {"max", "1"}}};
    if (with_range) f.push_back({{"id", "w-range"}, {"kind", "range"}, {"table", "pcoef"}, {"min", "-3"}, {"max", "2"}});
    return model_of("g2", f);
  };
  EXPECT_NEAR(static_cast<double>(d2_points_range(TAVREL_SOURCE_DIR, s, ranged(true), false).margin), 3 - 2 * e, 1e-7);
  EXPECT_THROW(d2_points_range(TAVREL_SOURCE_DIR, s, ranged(false), false), std::runtime_error);
}

}  // namespace
}  // namespace tavrel::builder
