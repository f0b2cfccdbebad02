// The checks of the facts added for g22 and g25 catch tables that break
// them: each case takes a fact of the model's file, spoils one value of the
// committed tables and expects the check to fail; the tables as committed
// pass it.
#include "spoiled_tables.h"

#include <algorithm>

namespace {

using tavrel::DesignSetData;
using tavrel::ModelData;
using tavrel::facts::CheckContext;
using tavrel::facts::FactFailed;
using tavrel::facts::Json;
using tavrel::test::fact_of;
using tavrel::test::kRoot;
using Case = tavrel::test::SpoilCase;

const Case kCases[] = {
    // Weights a million times larger: the far terms move beta(1).
    {"g22", "func-3-terms-small", [](DesignSetData&, ModelData& m) { for (double& w : m.pcoef) w *= 1e6; }},
    // A slope on input 1: +infinity there gives +infinity, not NaN.
    {"g22", "inf-x1", [](DesignSetData&, ModelData& m) { m.beta[1] = 1.0; }},
    // An offset near the top of the range overflows at the edge.
    {"g25", "overflow-yj", [](DesignSetData&, ModelData& m) { m.offset = 1e308; }},
    // An offset of 1 does not absorb exp(-31.19).
    {"g25", "offset-floor", [](DesignSetData&, ModelData& m) { m.offset = 1.0; }},
    // One weight moved: the slot at the midpoint vector changes.
    {"g25", "mid-direct", [](DesignSetData&, ModelData& m) { m.pcoef[99] += 1e-6; }},
    {"g25", "mid-direct-trend", [](DesignSetData&, ModelData& m) { m.beta[10] *= 1.001; }},
};

class G22G25Check : public ::testing::TestWithParam<Case> {};

TEST_P(G22G25Check, HoldsOnTheTablesAndFailsOnSpoiledOnes) { tavrel::test::expect_check_catches("D22", GetParam()); }

INSTANTIATE_TEST_SUITE_P(Facts, G22G25Check, ::testing::ValuesIn(kCases), tavrel::test::case_name);

// The bounds of yj over the box follow from the sums of each sign: weights
// scaled to the stated sums (about -20.377 and 20.377) give the stated
// bounds; the committed weights, whose sums are larger, do not.
TEST(G25YjBoxBounds, HoldsWithTheStatedSignSumsOnly) {
  DesignSetData set = tavrel::read_set_file(kRoot + "/data/sets/D22.txt");
  ModelData model = tavrel::read_model_file(kRoot + "/data/models/g25.txt");
  const Json fact = fact_of("g25", "yj-box-bounds");
  const auto* check = tavrel::facts::find_check("g25_yj_box_bounds");
  ASSERT_NE(check, nullptr);
  EXPECT_THROW((*check)(fact, CheckContext(kRoot, &set, &model)), FactFailed);
  long double neg = 0, pos = 0;
  for (double w : model.pcoef) (w < 0 ? neg : pos) += w;
  for (double& w : model.pcoef) w = static_cast<double>(w * (w < 0 ? -20.377065511973022L / neg : 20.37706551197301L / pos));
  EXPECT_NO_THROW((*check)(fact, CheckContext(kRoot, &set, &model)));
  model.pcoef[0] += 0.01;  // the positive sum 20.387: the largest yj 28.25
  EXPECT_THROW((*check)(fact, CheckContext(kRoot, &set, &model)), FactFailed);
}

}  // namespace
