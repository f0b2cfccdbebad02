// What the tests of custom checks share: a fact read from a model's fact
// file, and the test that a check holds on the committed tables (when the
// fact is declared met) and fails once a value of them is spoiled.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "fact_check.h"

namespace tavrel::test {

inline const std::string kRoot = TAVREL_SOURCE_DIR;

struct SpoilCase {
  const char* model;
  const char* fact_id;
  std::function<void(DesignSetData&, ModelData&)> spoil;
};

inline void PrintTo(const SpoilCase& c, std::ostream* os) { *os << c.model << " " << c.fact_id; }

// The fact `id` of the model's file (its facts or its set facts).
inline facts::Json fact_of(const std::string& model, const std::string& id) {
  std::ifstream in(kRoot + "/data/facts/models/" + model + ".json");
  const facts::Json file = facts::Json::parse(in);
  for (const char* part : {"facts", "set_facts"})
    if (file.contains(part))
      for (const facts::Json& f : file.at(part))
        if (f.at("id") == id) return f;
  throw std::runtime_error("no fact " + id + " in " + model);
}

inline double& s_at(DesignSetData& s, int point, int input) {
  return s.s[static_cast<std::size_t>(input - 1) * s.npts + (point - 1)];
}

// The committed tables of the case's model on `set_name` pass the fact's
// check (unless the fact is declared not met); spoiled, they fail it.
inline void expect_check_catches(const std::string& set_name, const SpoilCase& c) {
  DesignSetData set = read_set_file(kRoot + "/data/sets/" + set_name + ".txt");
  ModelData model = read_model_file(kRoot + "/data/models/" + std::string(c.model) + ".txt");
  const facts::Json fact = fact_of(c.model, c.fact_id);
  const auto* check = facts::find_check(fact.at("check").get<std::string>());
  ASSERT_NE(check, nullptr);
  if (fact.value("status", "met") == "met") {
    const facts::CheckContext ctx(kRoot, &set, &model);
    EXPECT_NO_THROW((*check)(fact, ctx));
  }
  c.spoil(set, model);
  const facts::CheckContext spoiled(kRoot, &set, &model);
  EXPECT_THROW((*check)(fact, spoiled), facts::FactFailed);
}

// "g5_far_bound": the test name of a case.
inline std::string case_name(const ::testing::TestParamInfo<SpoilCase>& info) {
  std::string n = std::string(info.param.model) + "_" + info.param.fact_id;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

}  // namespace tavrel::test
