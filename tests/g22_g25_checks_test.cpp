// The checks of the facts added for g22 and g25 catch tables that break
// them: each case takes a fact of the model's file, spoils one value of the
// committed tables and expects the check to fail; the tables as committed
// pass it.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "fact_check.h"

namespace {

using tavrel::DesignSetData;
using tavrel::ModelData;
using tavrel::facts::CheckContext;
using tavrel::facts::FactFailed;
using tavrel::facts::Json;

const std::string kRoot = TAVREL_SOURCE_DIR;

struct Case {
  const char* model;
  const char* fact_id;
  std::function<void(ModelData&)> spoil;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.model << " " << c.fact_id; }

Json fact_of(const std::string& model, const std::string& id) {
  std::ifstream in(kRoot + "/data/facts/models/" + model + ".json");
  const Json file = Json::parse(in);
  for (const Json& f : file.at("facts"))
    if (f.at("id") == id) return f;
  throw std::runtime_error("no fact " + id + " in " + model);
}

const Case kCases[] = {
    // Weights a million times larger: the far terms move beta(1).
    {"g22", "func-3-terms-small", [](ModelData& m) { for (double& w : m.pcoef) w *= 1e6; }},
    // A slope on input 1: +infinity there gives +infinity, not NaN.
    {"g22", "inf-x1", [](ModelData& m) { m.beta[1] = 1.0; }},
    // An offset near the top of the range overflows at the edge.
    {"g25", "overflow-yj", [](ModelData& m) { m.offset = 1e308; }},
    // An offset of 1 does not absorb exp(-31.19).
    {"g25", "offset-floor", [](ModelData& m) { m.offset = 1.0; }},
    // One weight moved: the slot at the midpoint vector changes.
    {"g25", "mid-direct", [](ModelData& m) { m.pcoef[99] += 1e-6; }},
    {"g25", "mid-direct-trend", [](ModelData& m) { m.beta[10] *= 1.001; }},
};

class G22G25Check : public ::testing::TestWithParam<Case> {};

TEST_P(G22G25Check, HoldsOnTheTablesAndFailsOnSpoiledOnes) {
  const Case& c = GetParam();
  DesignSetData set = tavrel::read_set_file(kRoot + "/data/sets/D22.txt");
  ModelData model = tavrel::read_model_file(kRoot + "/data/models/" + std::string(c.model) + ".txt");
  const Json fact = fact_of(c.model, c.fact_id);
  const auto* check = tavrel::facts::find_check(fact.at("check").get<std::string>());
  ASSERT_NE(check, nullptr);
  const CheckContext ctx(kRoot, &set, &model);
  EXPECT_NO_THROW((*check)(fact, ctx));
  c.spoil(model);
  const CheckContext spoiled(kRoot, &set, &model);
  EXPECT_THROW((*check)(fact, spoiled), FactFailed);
}

INSTANTIATE_TEST_SUITE_P(Facts, G22G25Check, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string n = std::string(info.param.model) + "_" + info.param.fact_id;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

}  // namespace

namespace {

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
