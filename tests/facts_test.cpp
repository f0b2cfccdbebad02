// Runs the fact checker over every fact file under data/facts: one test per
// file, each failure naming the facts that do not hold.
#include <gtest/gtest.h>

#include <filesystem>

#include "fact_check.h"

namespace {

using tavrel::facts::check_fact_file;
using tavrel::facts::fact_files;

const std::string kRoot = TAVREL_SOURCE_DIR;

class FactFile : public ::testing::TestWithParam<std::string> {};

TEST_P(FactFile, EveryFactHolds) {
  const auto report = check_fact_file(GetParam(), kRoot);
  if (!report.tables_missing.empty()) GTEST_SKIP() << "no tables yet: " << report.tables_missing;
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
