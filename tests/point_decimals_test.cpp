// A design-point decimals fact with "rel" measures the distance to the
// nearest decimal relative to that decimal, and one with "tol" absolutely:
// on model g62 (off the grid at most points), a relative tolerance just
// above a point's relative distance holds, just below it fails, and the same
// number taken as an absolute tolerance fails.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fact_check.h"
#include "table_files.h"

namespace {

namespace fs = std::filesystem;
const std::string kRoot = TAVREL_SOURCE_DIR;

bool holds(const std::string& tolerance_field, double value, int point) {
  char num[40];
  std::snprintf(num, sizeof num, "%.17g", value);
  const fs::path file = fs::temp_directory_path() / "point_decimals_test.json";
  std::ofstream(file) << R"({"model": "g62", "set": "D56", "facts": [{"id": "p", "kind": "predict_points", "decimals": 3, "over": [)"
                      << point << ", " << point << R"(], ")" << tolerance_field << R"(": ")" << num << R"("}]})";
  const auto report = tavrel::facts::check_fact_file(file.string(), kRoot, false);
  fs::remove(file);
  EXPECT_EQ(report.outcomes.size(), 1u);
  return report.ok();
}

TEST(PointDecimals, RelativeToTheDecimal) {
  const auto set = tavrel::read_set_file(kRoot + "/data/sets/D56.txt");
  const auto model = tavrel::read_model_file(kRoot + "/data/models/g62.txt");
  const tavrel::facts::CheckContext ctx(kRoot, &set, &model);
  // The first point whose value is off its three-decimal grid.
  int point = 0;
  double dist = 0, near = 0;
  for (int i = 1; i <= set.npts && point == 0; ++i) {
    const double v = ctx.predict_at_point(i);
    near = std::nearbyint(v * 1000) / 1000;
    dist = std::fabs(v - near);
    if (dist > 1e-9) point = i;
  }
  ASSERT_NE(point, 0);
  ASSERT_GT(std::fabs(near), 2.0);  // so that relative and absolute differ
  const double rel = dist / std::fabs(near);
  EXPECT_TRUE(holds("rel", rel * 1.01, point));
  EXPECT_FALSE(holds("rel", rel * 0.99, point));
  EXPECT_FALSE(holds("tol", rel * 1.01, point));
  EXPECT_TRUE(holds("tol", dist * 1.01, point));
}

}  // namespace
