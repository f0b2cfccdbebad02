// The table builder is deterministic: rebuilding the design sets, or a
// model, gives the committed files byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// g23, g24 and g33 over D22 build in a fraction of a second.
TEST(Builder, RebuildsModelsByteForByte) {
  const fs::path root = fs::temp_directory_path() / ("tavrel_model_build_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "data/sets");
  fs::create_directories(root / "data/models");
  fs::copy_file(fs::path(TAVREL_SOURCE_DIR) / "data/sets/D22.txt", root / "data/sets/D22.txt");
  const std::string cmd = std::string(DIRECT_RECIPE) + " " + root.string() + " g23 g24 g33 > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  for (const char* f : {"data/models/g23.txt", "data/models/g24.txt", "data/models/g33.txt"}) {
    const std::string built = slurp(root / f), committed = slurp(fs::path(TAVREL_SOURCE_DIR) / f);
    EXPECT_FALSE(built.empty()) << f;
    EXPECT_TRUE(built == committed) << f << " differs from the rebuilt one";
  }
  fs::remove_all(root);
}

// g26 (a linear trend, point weights orthogonal to it) builds in a fraction
// of a second from its fact file.
TEST(Builder, RebuildsTheLinearTrendModelByteForByte) {
  const fs::path root = fs::temp_directory_path() / ("tavrel_g26_build_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "data/sets");
  fs::create_directories(root / "data/models");
  fs::create_directories(root / "data/facts/models");
  fs::copy_file(fs::path(TAVREL_SOURCE_DIR) / "data/sets/D22.txt", root / "data/sets/D22.txt");
  fs::copy_file(fs::path(TAVREL_SOURCE_DIR) / "data/facts/models/g26.json", root / "data/facts/models/g26.json");
  const std::string cmd = std::string(LINEAR_TREND_RECIPE) + " " + root.string() + " g26 > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string built = slurp(root / "data/models/g26.txt"), committed = slurp(fs::path(TAVREL_SOURCE_DIR) / "data/models/g26.txt");
  EXPECT_FALSE(built.empty());
  EXPECT_TRUE(built == committed) << "data/models/g26.txt differs from the rebuilt one";
  fs::remove_all(root);
}

}  // namespace
