// Every plan of build_tables rebuilds its committed table byte for byte: the
// table is removed from a scratch copy of the tree and built again from its
// plan, its fact file and the other committed tables. Plans whose recorded
// "cost_seconds" is above a minute are the suite RebuildSlow (label
// rebuild-slow), the others RebuildFast.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
const fs::path kSource = TAVREL_SOURCE_DIR;
constexpr double kSlowSeconds = 60;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

double cost_of(const std::string& name) {
  std::ifstream in(kSource / "tools/builder/recipes" / (name + ".json"));
  const auto plan = nlohmann::json::parse(in);
  return plan.value("cost_seconds", 0.0);
}

// The names `build_tables --list` prints, those slow or not.
std::vector<std::string> tables(bool slow) {
  std::vector<std::string> v;
  const std::string cmd = std::string(BUILD_TABLES) + " " + kSource.string() + " --list";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return v;
  char line[256];
  while (std::fgets(line, sizeof line, p)) {
    std::string n(line);
    while (!n.empty() && (n.back() == '\n' || n.back() == '\r')) n.pop_back();
    if (!n.empty() && (cost_of(n) > kSlowSeconds) == slow) v.push_back(n);
  }
  pclose(p);
  return v;
}

class Rebuild : public testing::TestWithParam<std::string> {};

TEST_P(Rebuild, GivesTheCommittedTableByteForByte) {
  const std::string name = GetParam();
  const std::string dir = name[0] == 'D' ? "data/sets" : "data/models";
  const fs::path root = fs::temp_directory_path() / ("tavrel_rebuild_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "data");
  fs::copy(kSource / "data/sets", root / "data/sets");
  fs::copy(kSource / "data/models", root / "data/models");
  fs::create_directory_symlink(kSource / "data/facts", root / "data/facts");
  fs::create_directory_symlink(kSource / "tools", root / "tools");
  const fs::path table = fs::path(dir) / (name + ".txt");
  fs::remove(root / table);
  const std::string cmd = std::string(BUILD_TABLES) + " " + root.string() + " " + name + " > " +
                          (root / "build.log").string() + " 2>&1";
  const int status = std::system(cmd.c_str());
  EXPECT_EQ(status, 0) << cmd << "\n" << slurp(root / "build.log");
  const std::string built = slurp(root / table), committed = slurp(kSource / table);
  EXPECT_FALSE(committed.empty()) << table;
  EXPECT_TRUE(built == committed) << table << " differs from the rebuilt one (" << built.size() << " bytes against "
                                  << committed.size() << ")";
  if (!HasFailure()) fs::remove_all(root);
}

std::string test_name(const testing::TestParamInfo<std::string>& info) { return info.param; }

INSTANTIATE_TEST_SUITE_P(RebuildFast, Rebuild, testing::ValuesIn(tables(false)), test_name);
INSTANTIATE_TEST_SUITE_P(RebuildSlow, Rebuild, testing::ValuesIn(tables(true)), test_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Rebuild);

}  // namespace
