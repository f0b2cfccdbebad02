// The table builder is deterministic: rebuilding the design sets gives the
// committed files byte for byte.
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

TEST(Builder, RebuildsTheDesignSetsByteForByte) {
  const fs::path root = fs::temp_directory_path() / ("tavrel_build_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "data/sets");
  const std::string cmd = std::string(BUILD_SETS) + " " + root.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  for (const char* f : {"data/sets/D1.txt", "data/sets/D2.txt"}) {
    const std::string built = slurp(root / f), committed = slurp(fs::path(TAVREL_SOURCE_DIR) / f);
    EXPECT_FALSE(built.empty()) << f;
    EXPECT_TRUE(built == committed) << f << " differs from the rebuilt one";
  }
  fs::remove_all(root);
}

}  // namespace
