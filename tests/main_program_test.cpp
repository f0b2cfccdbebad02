// The main program through the real binary: the run, the open rule, the
// failure reports and the exit statuses.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "scratch_run.h"

namespace tavrel::test {
namespace {

TEST(MainProgram, CompleteRunWritesTheResultFileAndDone) {
  ScratchDir dir;
  dir.write("input.txt", uniform_design("0.5"));
  RunResult r = run_tavrel(dir.path(), {.args = {"ignored", "--also-ignored"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "done\n");
  EXPECT_EQ(r.err, "");
  std::string output = dir.read("output.txt");
  ASSERT_EQ(output.size(), 1932u);
  EXPECT_EQ(output.substr(0, 28), "       303.2663811285121938\n");
}

}  // namespace
}  // namespace tavrel::test
