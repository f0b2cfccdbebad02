// Load: many runs of the real binary at once, each in its own working
// directory on its own random design, one design file of 100 MB and one
// number of 200 MB.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "reference_result.h"
#include "scratch_run.h"

namespace tavrel::test {
namespace {

struct Design {
  double x[124];
  std::string text;
};

// Random values in 0..1, each written with 17 significant digits so that it
// reads back exactly, in varied but well-formed layouts.
Design random_design(std::mt19937_64& random) {
  std::uniform_real_distribution<double> value(0.0, 1.0);
  std::uniform_int_distribution<int> layout(0, 5);
  Design d;
  for (double& v : d.x) {
    v = value(random);
    char number[40];
    std::snprintf(number, sizeof number, "%.17g", v);
    switch (layout(random)) {
      case 0: d.text += std::string(number) + "\n"; break;
      case 1: d.text += std::string("  \t") + number + "\r\n"; break;
      case 2: d.text += std::string("\n\n") + number + "\n"; break;
      case 3: d.text += std::string(number) + " design value\n"; break;
      case 4: d.text += std::string(number) + ",0.25\n"; break;
      default: d.text += std::string("\n,\n") + number + "/\n"; break;
    }
  }
  return d;
}

// The reference files of all designs, each from an evaluation in a child of
// this process, `workers` children at a time; the designs are dealt out
// round the children.
std::vector<std::string> reference_files(const std::vector<Design>& designs, int workers) {
  ScratchDir dir;
  std::vector<pid_t> children;
  for (int w = 0; w < workers; ++w) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      for (std::size_t i = w; i < designs.size(); i += workers)
        dir.write("reference-" + std::to_string(i), reference_result_file(designs[i].x));
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("reference child failed");
  }
  std::vector<std::string> files;
  for (std::size_t i = 0; i < designs.size(); ++i) files.push_back(dir.read("reference-" + std::to_string(i)));
  return files;
}

TEST(Load, TwoThousandParallelRunsEachGiveTheSingleRunResult) {
  constexpr int runs = 2000;
  const int parallel = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::mt19937_64 random(20261226);
  std::vector<Design> designs;
  for (int i = 0; i < runs; ++i) designs.push_back(random_design(random));
  const std::vector<std::string> expected = reference_files(designs, parallel);

  std::vector<std::string> outputs(runs);
  std::vector<RunResult> results(runs);
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < parallel; ++t) {
    threads.emplace_back([&] {
      for (int i; (i = next++) < runs;) {
        ScratchDir dir;
        dir.write("input.txt", designs[i].text);
        results[i] = run_tavrel(dir.path());
        outputs[i] = dir.read("output.txt");
      }
    });
  }
  for (std::thread& t : threads) t.join();

  int held = 0;
  for (int i = 0; i < runs; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    EXPECT_EQ(results[i].status, 0) << results[i].err;
    EXPECT_EQ(results[i].out, "done\n");
    EXPECT_EQ(results[i].err, "");
    EXPECT_EQ(outputs[i].size(), 1932u);
    EXPECT_EQ(outputs[i], expected[i]);
    if (results[i].status == 0 && outputs[i] == expected[i]) ++held;
  }
  std::printf("%d of %d runs held, %d at a time\n", held, runs, parallel);
}

// Runs tavrel in `dir` under the max_rss helper and returns its exit status
// and its largest resident set in kilobytes.
std::pair<int, long> run_measured(const std::string& dir) {
  RunOptions options;
  options.in_child = [] {
    char* argv[] = {const_cast<char*>(MAX_RSS), const_cast<char*>(TAVREL_BINARY), nullptr};
    ::execv(MAX_RSS, argv);
    ::_exit(127);
  };
  // The helper's line follows whatever the run wrote to standard output.
  const RunResult r = run_tavrel(dir, options);
  const std::size_t last = r.out.rfind('\n', r.out.size() - 2);
  const std::string figures = r.out.substr(last == std::string::npos ? 0 : last + 1);
  int status = -1;
  long kb = -1;
  if (r.status != 0 || std::sscanf(figures.c_str(), "%d %ld", &status, &kb) != 2)
    throw std::runtime_error("max_rss failed: " + r.out + r.err);
  return {status, kb};
}

TEST(Load, HundredMegabyteDesignFileIsReadInAFewBuffers) {
  // 50 MB of blank lines (blanks, tabs, CR LF, and lines holding a comma and
  // blanks) before the first value, and a 50 MB comment behind it.
  const std::string pattern = "\n   \t  \r\n , \t\n" + std::string(100, ' ') + "\n";
  std::string text;
  text.reserve(101u << 20);
  while (text.size() < (50u << 20)) text += pattern;
  text += "0.5 ";
  const std::string words = "a comment that the reader discards; 1e, INF 0x10 ";
  while (text.size() < (100u << 20)) text += words;
  text += "\n" + uniform_design("0.5").substr(4);
  ASSERT_GE(text.size(), 100u << 20);

  ScratchDir huge, plain;
  huge.write("input.txt", text);
  plain.write("input.txt", uniform_design("0.5"));
  text.clear();
  text.shrink_to_fit();
  const auto [plain_status, plain_kb] = run_measured(plain.path());
  const auto [huge_status, huge_kb] = run_measured(huge.path());
  ASSERT_EQ(plain_status, 0);
  ASSERT_EQ(huge_status, 0);
  EXPECT_EQ(huge.read("output.txt"), plain.read("output.txt"));
  // The peak of a run moves by a few hundred kilobytes from run to run (the
  // pages of the tables it touches first); holding the file would take
  // 100 MB. So the bound is a plain run's peak plus 4 MB.
  std::printf("max resident set: plain design %ld kB, 100 MB design %ld kB\n", plain_kb, huge_kb);
  EXPECT_LE(huge_kb, plain_kb + 4096);
}

TEST(Load, TwoHundredMegabyteNumberIsReadInBoundedMemory) {
  // One number of 200 MB: behind the point 100 MB of zeros, the digits of
  // the value halfway between 2^30 and the next double, 100 MB of zeros and a
  // 1 that rounds it up; the exponent puts the point back.
  constexpr std::size_t zeros = 100u << 20;
  std::string text = "0.";
  text.reserve(2 * zeros + 4096);
  text.append(zeros, '0');
  text += "107374182400000011920928955078125";
  text.append(zeros, '0');
  text += "1e" + std::to_string(zeros + 10) + "\n";
  ASSERT_GE(text.size(), 200u << 20);
  const std::string rest = uniform_design("0.5").substr(4);
  ScratchDir huge, rounded, tie;
  huge.write("input.txt", text + rest);
  rounded.write("input.txt", "1073741824.0000002384185791015625\n" + rest);
  tie.write("input.txt", "1073741824\n" + rest);
  text.clear();
  text.shrink_to_fit();
  const auto [rounded_status, rounded_kb] = run_measured(rounded.path());
  const auto [huge_status, huge_kb] = run_measured(huge.path());
  const auto [tie_status, tie_kb] = run_measured(tie.path());
  ASSERT_EQ(rounded_status, 0);
  ASSERT_EQ(huge_status, 0);
  ASSERT_EQ(tie_status, 0);
  EXPECT_EQ(huge.read("output.txt"), rounded.read("output.txt"));
  // The last digit decided: without it the value would be 2^30.
  EXPECT_NE(huge.read("output.txt").substr(0, 28), tie.read("output.txt").substr(0, 28));
  // Holding the number would take 200 MB; the bound is that of the test above.
  std::printf("max resident set: short number %ld kB, 200 MB number %ld kB\n", rounded_kb, huge_kb);
  EXPECT_LE(huge_kb, rounded_kb + 4096);
}

}  // namespace
}  // namespace tavrel::test
