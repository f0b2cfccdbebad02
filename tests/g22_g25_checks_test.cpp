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
