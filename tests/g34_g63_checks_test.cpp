// The checks of g34_g63_checks.cpp catch tables that break their facts: each
// case takes a fact of a model's file, spoils the committed tables and
// expects the check to fail; the tables as committed pass it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <ostream>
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
  for (const Json& f : file.at("facts"))
    if (f.at("id") == id) return f;
  throw std::runtime_error("no fact " + id + " in " + model);
}

double& s_at(DesignSetData& s, int point, int input) { return s.s[static_cast<std::size_t>(input - 1) * s.npts + (point - 1)]; }

// Weights so large that the correlation terms swamp the trend: the other
// arithmetic then moves far more than the last three printed decimals.
void swamp(DesignSetData&, ModelData& m) {
  for (double& w : m.pcoef) w *= 1e4;
}

// Input k no longer reaches `end` (its smallest or largest design value).
void pull_in(DesignSetData& s, int k, double end, double instead) {
  for (int i = 1; i <= s.npts; ++i)
    if (s.at(i, k) == end) s_at(s, i, k) = instead;
}

const Case kCases[] = {
    {"g52", "plain-line-changes", swamp},
    {"g52", "reversed-line-changes", swamp},
    // No correlation terms: every arithmetic gives beta(1), the line never changes.
    {"g36", "plain-line-changes", [](DesignSetData&, ModelData& m) { std::fill(m.pcoef.begin(), m.pcoef.end(), 0.0); }},
    {"g39", "func-0-at-lower", [](DesignSetData& s, ModelData&) { pull_in(s, 124, 1.5, 1.55); }},
    {"g39", "func-1-at-upper", [](DesignSetData& s, ModelData&) { pull_in(s, 1, 2.2, 2.15); }},
};

class G34G63Check : public ::testing::TestWithParam<Case> {};

TEST_P(G34G63Check, HoldsOnTheTablesAndFailsOnSpoiledOnes) {
  const Case& c = GetParam();
  DesignSetData set = tavrel::read_set_file(kRoot + "/data/sets/D22.txt");
  ModelData model = tavrel::read_model_file(kRoot + "/data/models/" + std::string(c.model) + ".txt");
  const Json fact = fact_of(c.model, c.fact_id);
  const auto* check = tavrel::facts::find_check(fact.at("check").get<std::string>());
  ASSERT_NE(check, nullptr);
  const CheckContext ctx(kRoot, &set, &model);
  EXPECT_NO_THROW((*check)(fact, ctx));
  c.spoil(set, model);
  const CheckContext spoiled(kRoot, &set, &model);
  EXPECT_THROW((*check)(fact, spoiled), FactFailed);
}

INSTANTIATE_TEST_SUITE_P(Facts, G34G63Check, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string n = std::string(info.param.model) + "_" + info.param.fact_id;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

}  // namespace
