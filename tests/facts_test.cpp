// Runs the fact checker over every fact file under data/facts: one test per
// file, each failure naming the facts that do not hold.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "fact_check.h"

namespace {

using tavrel::facts::check_fact_file;
using tavrel::facts::fact_files;

const std::string kRoot = TAVREL_SOURCE_DIR;

class FactFile : public ::testing::TestWithParam<std::string> {};

TEST_P(FactFile, EveryFactHolds) {
  const auto report = check_fact_file(GetParam(), kRoot);
  ASSERT_TRUE(report.tables_missing.empty()) << GetParam() << ": no table " << report.tables_missing;
  EXPECT_TRUE(report.ok()) << GetParam() << ": facts that fail:\n" << report.failures();
  int not_met = 0;
  for (const auto& o : report.outcomes) not_met += o.declared_not_met;
  if (not_met > 0) std::printf("%s: %d facts declared not met\n", GetParam().c_str(), not_met);
}

std::string test_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string n = std::filesystem::path(info.param).parent_path().filename().string() + "_" +
                  std::filesystem::path(info.param).stem().string();
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Data, FactFile, ::testing::ValuesIn(fact_files(kRoot)), test_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FactFile);

}  // namespace

// The checker catches changed tables: a scratch copy of the data with one
// change must fail exactly where the facts say.
namespace {

namespace fs = std::filesystem;

class ChangedTables : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tavrel_facts_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (const char* d : {"data/sets", "data/models", "data/facts/sets", "data/facts/models"}) fs::create_directories(root_ / d);
    for (const char* f : {"data/sets/D1.txt", "data/models/g1.txt", "data/facts/models/g1.json", "data/facts/sets/D1.json"})
      fs::copy_file(fs::path(kRoot) / f, root_ / f);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The failing fact ids of g1 after pcoef(point) is changed by `change`.
  std::vector<std::string> failing_after(int point, double change) {
    auto m = tavrel::read_model_file((root_ / "data/models/g1.txt").string());
    m.pcoef[point - 1] += change;
    tavrel::write_model_file((root_ / "data/models/g1.txt").string(), m);
    const auto report = check_fact_file("data/facts/models/g1.json", root_.string());
    std::vector<std::string> ids;
    for (const auto& o : report.outcomes)
      if (!o.ok()) ids.push_back(o.id);
    return ids;
  }

  fs::path root_;
};

bool has(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

TEST_F(ChangedTables, UnchangedTablesPass) {
  EXPECT_TRUE(failing_after(100, 0.0).empty());
}

TEST_F(ChangedTables, AChangedWeightFailsTheResponsesAndTheSum) {
  // 1e-6 on one unstated weight: its own design point and every point near
  // it leave the decimal grid, and the weights no longer sum to zero.
  const auto ids = failing_after(100, 1e-6);
  EXPECT_TRUE(has(ids, "points-5-decimals")) << ::testing::PrintToString(ids);
  EXPECT_TRUE(has(ids, "pcoef-sum-exact")) << ::testing::PrintToString(ids);
  EXPECT_TRUE(has(ids, "pcoef-sum-double")) << ::testing::PrintToString(ids);
  EXPECT_FALSE(has(ids, "pcoef-first"));
}

TEST_F(ChangedTables, AStatedWeightOneUlpOffFailsItsFact) {
  auto m = tavrel::read_model_file((root_ / "data/models/g1.txt").string());
  const double w = m.pcoef[2];
  const auto ids = failing_after(3, std::nextafter(w, 1e300) - w);
  EXPECT_TRUE(has(ids, "pcoef-first")) << ::testing::PrintToString(ids);
}

TEST_F(ChangedTables, AChangedDesignValueFailsTheSetFacts) {
  auto s = tavrel::read_set_file((root_ / "data/sets/D1.txt").string());
  s.s[0] = 0.85;  // s(1,1), stated as 0.8
  tavrel::write_set_file((root_ / "data/sets/D1.txt").string(), s);
  const auto report = check_fact_file("data/facts/sets/D1.json", root_.string());
  EXPECT_FALSE(report.ok());
  EXPECT_NE(report.failures().find("point-1-head"), std::string::npos) << report.failures();
}

// A fact file whose table is missing fails, in the checker and through
// check_facts, whatever its facts would say.
TEST_F(ChangedTables, AMissingTableFailsItsFactFile) {
  fs::remove(root_ / "data/models/g1.txt");
  const auto report = check_fact_file("data/facts/models/g1.json", root_.string());
  EXPECT_FALSE(report.ok());
  const std::string cmd = std::string(CHECK_FACTS) + " " + root_.string() + " data/facts/models/g1.json > /dev/null";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << cmd;
  EXPECT_EQ(WEXITSTATUS(status), 1) << cmd;
  fs::copy_file(fs::path(kRoot) / "data/models/g1.txt", root_ / "data/models/g1.txt");
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace
