// The custom checks of design set D2 and models g3 to g6 catch tables that
// break their facts: each case takes a fact of a model's file, spoils one
// value of the committed tables and expects the check to fail; the tables
// as committed pass it.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <algorithm>
#include <functional>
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
  std::function<void(DesignSetData&, ModelData&)> spoil;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.model << " " << c.fact_id; }

Json fact_of(const std::string& model, const std::string& id) {
  std::ifstream in(kRoot + "/data/facts/models/" + model + ".json");
  const Json file = Json::parse(in);
  for (const char* part : {"facts", "set_facts"})
    if (file.contains(part))
      for (const Json& f : file.at(part))
        if (f.at("id") == id) return f;
  throw std::runtime_error("no fact " + id + " in " + model);
}

double& s_at(DesignSetData& s, int point, int input) { return s.s[static_cast<std::size_t>(input - 1) * s.npts + (point - 1)]; }

const Case kCases[] = {
    {"g3", "norm-levels", [](DesignSetData&, ModelData& m) { m.theta[1] *= 1.001; }},  // input 2 leaves the floor
    {"g3", "theta-floor-15", [](DesignSetData&, ModelData& m) { m.theta[1] = 0.000462835441774406; }},
    {"g4", "norm-above-0.28", [](DesignSetData&, ModelData& m) { m.theta[0] *= 20; }},
    {"g4", "norm-16", [](DesignSetData&, ModelData& m) { m.theta[15] *= 1.0001; }},
    {"g5", "norm-largest", [](DesignSetData&, ModelData& m) { m.theta[46] *= 1.01; }},  // t(47) above t(14)
    {"g6", "norm-levels", [](DesignSetData&, ModelData& m) { m.theta[61] *= 2; }},  // input 62 above 0.001
    {"g3", "pcoef-sum-ratio", [](DesignSetData&, ModelData& m) { m.pcoef[100] += 1e-9; }},
    {"g5", "far-bound", [](DesignSetData&, ModelData& m) { m.pcoef[0] = 1e5; }},
    {"g5", "far-input-out", [](DesignSetData&, ModelData& m) { m.pcoef[0] = 1e30; }},
    {"g3", "nonfinite-nan", [](DesignSetData&, ModelData& m) { m.beta[60] = 1.0; }},  // no zero times infinity at input 60
    {"g5", "terms-0.5", [](DesignSetData&, ModelData& m) { m.pcoef[187] *= 1.5; }},
    {"g5", "near-pairs", [](DesignSetData& s, ModelData&) { s_at(s, 114, 1) = s.at(9, 1) == 0.7 ? 0.75 : 0.7; }},
    {"g3", "digits-10", [](DesignSetData& s, ModelData&) { s_at(s, 5, 5) += 1e-12; }},
    {"g3", "design-ranges", [](DesignSetData& s, ModelData&) {
       for (int i = 1; i <= s.npts; ++i) s_at(s, i, 57) = std::min(s.at(i, 57), 1.95);  // range 0.45
     }},
    {"g5", "fixed-off-grid", [](DesignSetData& s, ModelData&) { s_at(s, 3, 70) = 0.55; }},
};

class D2Check : public ::testing::TestWithParam<Case> {};

TEST_P(D2Check, HoldsOnTheTablesAndFailsOnSpoiledOnes) {
  const Case& c = GetParam();
  DesignSetData set = tavrel::read_set_file(kRoot + "/data/sets/D2.txt");
  ModelData model = tavrel::read_model_file(kRoot + "/data/models/" + std::string(c.model) + ".txt");
  const Json fact = fact_of(c.model, c.fact_id);
  const auto* check = tavrel::facts::find_check(fact.at("check").get<std::string>());
  ASSERT_NE(check, nullptr);
  if (fact.value("status", "met") == "met") {
    const CheckContext ctx(kRoot, &set, &model);
    EXPECT_NO_THROW((*check)(fact, ctx));
  }
  c.spoil(set, model);
  const CheckContext spoiled(kRoot, &set, &model);
  EXPECT_THROW((*check)(fact, spoiled), FactFailed);
}

INSTANTIATE_TEST_SUITE_P(Facts, D2Check, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string n = std::string(info.param.model) + "_" + info.param.fact_id;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

}  // namespace
