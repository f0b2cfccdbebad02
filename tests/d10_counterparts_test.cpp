// The pairing of D7's and D56's points with points of D10: the counts and the
// stated pair of the fact files, one D10 point for each, no D10 point for
// both sets, and none that D10's own facts keep apart.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <unistd.h>

#include <gtest/gtest.h>

#include "d10_counterparts.h"
#include "set_facts.h"

namespace tavrel::builder {
namespace {

TableBuild at_source() {
  TableBuild tb;
  tb.root = TAVREL_SOURCE_DIR;
  return tb;
}

TEST(D10Counterparts, EachSetGetsTheStatedNumberOfDistinctD10Points) {
  const TableBuild tb = at_source();
  const Json d7 = read_fact_file(tb, "sets", "D7"), d56 = read_fact_file(tb, "sets", "D56");
  const Counterparts c7 = d10_counterparts(tb, "D7"), c56 = d10_counterparts(tb, "D56");
  EXPECT_EQ(c7.variables.size(), 59u);
  EXPECT_EQ(c56.variables.size(), 44u);
  EXPECT_EQ(static_cast<int>(c7.pairs.size()), fact_by_id(d7, "agrees-with-D10").at("count").get<int>());
  std::vector<int> own56;
  for (auto [p, q] : c56.pairs) own56.push_back(p);
  EXPECT_EQ(own56, fact_by_id(d56, "d10-counterparts").at("points").get<std::vector<int>>());
  const auto pair = fact_by_id(d7, "agrees-with-D10").at("pair").get<std::vector<int>>();
  EXPECT_EQ(c7.pairs.front(), (std::pair<int, int>{pair[0], pair[1]}));
  std::set<int> d10;
  for (const Counterparts* c : {&c7, &c56})
    for (auto [p, q] : c->pairs) {
      EXPECT_TRUE(d10.insert(q).second) << c->set << " point " << p << " takes D10 point " << q << " a second time";
      EXPECT_TRUE(q >= 1 && q <= 544) << q;
    }
}

TEST(D10Counterparts, NoneIsAPointThatD10KeepsApart) {
  const TableBuild tb = at_source();
  const Json d10 = read_fact_file(tb, "sets", "D10"), d22 = read_fact_file(tb, "sets", "D22");
  std::set<int> apart;
  for (int p : fact_by_id(d10, "family-21").at("points").get<std::vector<int>>()) apart.insert(p);
  for (int p : fact_by_id(d10, "early-levels").at("except_points").get<std::vector<int>>()) apart.insert(p);
  for (int p : {1, 4, 544}) apart.insert(p);  // stated rows that cover shared variables
  const auto map = fact_by_id(d22, "point-map").at("map").get<std::vector<int>>();
  const std::set<int> in_d22(map.begin(), map.end());
  for (const char* set : {"D7", "D56"})
    for (auto [p, q] : d10_counterparts(tb, set).pairs) {
      if (std::string(set) == "D7" && p == 1) continue;  // stated: D10 point 316
      EXPECT_FALSE(apart.count(q)) << set << " point " << p << " takes D10 point " << q;
      EXPECT_TRUE(in_d22.count(q)) << set << " point " << p << " takes D10 point " << q << ", which D22 leaves out";
    }
}

// D22 allows at most 17 lower-bound inputs at its early grid points (all but
// its point 2), while D56's point 2 has 18 inputs at their smallest value,
// which are the lower bounds of its shared variables: that point must not
// go to a D10 point D22 counts there.
TEST(D10Counterparts, D56sPointAtItsSmallestMissesD22sEarlyGridPoints) {
  const TableBuild tb = at_source();
  const Json d56 = read_fact_file(tb, "sets", "D56"), d22 = read_fact_file(tb, "sets", "D22");
  int crowded = 0;
  for (const Json& g : fact_by_id(d56, "spread-at-smallest").at("groups"))
    if (g.contains("count")) crowded = g.at("points").at(0);
  ASSERT_EQ(crowded, 2);
  const auto map = fact_by_id(d22, "point-map").at("map").get<std::vector<int>>();
  std::set<int> early_grid;
  for (int p : fact_by_id(d22, "bounds-early-grid").at("points").get<std::vector<int>>()) early_grid.insert(map.at(p - 1));
  const Counterparts c56 = d10_counterparts(tb, "D56");
  bool seen = false;
  for (auto [p, q] : c56.pairs)
    if (p == crowded) {
      seen = true;
      EXPECT_FALSE(early_grid.count(q)) << "D56 point " << p << " takes D10 point " << q << ", an early grid point of D22";
    }
  EXPECT_TRUE(seen);
}

// D10's plan may keep late points from D56 ("d56_pool_except" in set_D10):
// the pairing then passes over them, D56 keeps its 141 points on distinct
// D10 points, and D7 may still take them.
TEST(D10Counterparts, PointsD10sPlanKeepsFromD56GoToNoD56Point) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("tavrel-pool-except-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "tools/builder/recipes");
  fs::create_directory_symlink(fs::path(TAVREL_SOURCE_DIR) / "data", root / "data");
  std::ifstream in(std::string(TAVREL_SOURCE_DIR) + "/tools/builder/recipes/D10.json");
  Json plan = Json::parse(in);
  for (Json& s : plan.at("stages"))
    if (s.at("stage") == "set_D10") s["d56_pool_except"] = Json::array({312});
  std::ofstream(root / "tools/builder/recipes/D10.json") << plan.dump();
  TableBuild tb;
  tb.root = root.string();
  const Counterparts before = d10_counterparts(at_source(), "D56"), after = d10_counterparts(tb, "D56");
  std::set<int> was, now;
  for (auto [p, q] : before.pairs) was.insert(q);
  for (auto [p, q] : after.pairs) now.insert(q);
  EXPECT_TRUE(was.count(312));
  EXPECT_FALSE(now.count(312));
  EXPECT_EQ(after.pairs.size(), before.pairs.size());
  EXPECT_EQ(now.size(), after.pairs.size());
  for (auto [p, q] : d10_counterparts(tb, "D7").pairs) EXPECT_FALSE(now.count(q)) << "D7 point " << p << " takes D56's D10 point " << q;
  const std::vector<int> d7_pool = d7_candidates(tb).d10;
  EXPECT_NE(std::find(d7_pool.begin(), d7_pool.end(), 312), d7_pool.end());
  fs::remove_all(root);
}

}  // namespace
}  // namespace tavrel::builder
