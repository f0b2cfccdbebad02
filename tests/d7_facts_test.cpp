// The checks of design set D7 catch a changed table: each case alters one
// or two values of the real D7 in a scratch copy of the data and names the
// facts that must then fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "fact_check.h"
#include "table_files.h"

namespace {

namespace fs = std::filesystem;
const std::string kRoot = TAVREL_SOURCE_DIR;

struct Change {
  const char* name;
  std::vector<std::tuple<int, int, double>> values;  // point, input, new value
  std::vector<const char*> must_fail;
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class D7Change : public ::testing::TestWithParam<Change> {};

TEST_P(D7Change, NamedFactsFail) {
  const Change& c = GetParam();
  const fs::path scratch = fs::temp_directory_path() / ("d7_facts_" + std::string(c.name));
  fs::remove_all(scratch);
  fs::create_directories(scratch / "data" / "sets");
  fs::copy(kRoot + "/data/models", scratch / "data" / "models");
  auto set = tavrel::read_set_file(kRoot + "/data/sets/D7.txt");
  for (auto [i, k, v] : c.values) set.s[static_cast<std::size_t>(k - 1) * set.npts + (i - 1)] = v;
  tavrel::write_set_file((scratch / "data" / "sets" / "D7.txt").string(), set);
  const auto report = tavrel::facts::check_fact_file(kRoot + "/data/facts/sets/D7.json", scratch.string());
  std::set<std::string> failed;
  for (const auto& o : report.outcomes)
    if (!o.ok()) failed.insert(o.id);
  for (const char* id : c.must_fail) EXPECT_TRUE(failed.count(id)) << id << " holds although the table changed";
  fs::remove_all(scratch);
}

// Point 2 carries the reference configuration, point 1 is off it everywhere.
INSTANTIATE_TEST_SUITE_P(
    Tables, D7Change,
    ::testing::Values(
        Change{"swap_fixed_level", {{1, 61, 0.37912345}, {2, 61, 0.371808311}},
               {"configurations", "shared-off-points", "reference-zero-distances", "row-1"}},
        Change{"break_run", {{812, 28, 0.75}}, {"trailing-runs", "value-counts", "row-812"}},
        Change{"off_grid_elsewhere", {{40, 5, 1.21}}, {"grid-005", "distinct-design-whole"}},
        Change{"level_count", {{700, 66, 1.211460968}}, {"fixed-levels", "configurations"}},
        Change{"duplicate_pair", {{339, 15, 1.75}}, {"no-duplicates", "single-input-pairs"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
