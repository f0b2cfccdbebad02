// Reading "input.txt" through the real binary: the whole effect of each read
// case (exit status, both report lines, standard output, the two files), at
// the first read and at a later one, and the file-level cases.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "design_reader_cases.h"
#include "runtime.h"
#include "scratch_run.h"

namespace tavrel::test {
namespace {

const std::string locus = "At line 22 of file tavrel (unit = 7, file = 'input.txt')\n";
const std::string previous_output = "results of an earlier run\n";

std::string failure_text(const std::string& message) {
  return locus + std::string(message_prefix) + message + "\n";
}

std::string lines(int count, const std::string& line = "0.5") {
  std::string s;
  for (int i = 0; i < count; ++i) s += line + "\n";
  return s;
}

// The shortest text that reads back as v.
std::string value_line(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", v);
  return buffer;
}

struct Observed {
  RunResult run;
  std::string input;
  std::string output;
  timespec input_mtime{};
};

timespec mtime(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}

// Runs tavrel on `design` with an earlier "output.txt" in place.
Observed run_on(const std::string& design) {
  ScratchDir dir;
  dir.write("input.txt", design);
  dir.write("output.txt", previous_output);
  // Push the file times into the past so that a rewrite would show.
  timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, dir.file("input.txt").c_str(), past, 0);
  ::utimensat(AT_FDCWD, dir.file("output.txt").c_str(), past, 0);
  Observed o;
  o.run = run_tavrel(dir.path());
  o.input = dir.read("input.txt");
  o.output = dir.read("output.txt");
  o.input_mtime = mtime(dir.file("input.txt"));
  return o;
}

void expect_input_unchanged(const Observed& o, const std::string& design) {
  EXPECT_EQ(o.input, design);
  EXPECT_EQ(o.input_mtime.tv_sec, 1000000000);
}

void expect_failure(const Observed& o, const std::string& design, const std::string& message) {
  EXPECT_EQ(o.run.status, 2);
  EXPECT_EQ(o.run.err, failure_text(message));
  EXPECT_EQ(o.run.out, "");
  expect_input_unchanged(o, design);
  EXPECT_EQ(o.output, previous_output);
}

void expect_success(const Observed& o, const std::string& design) {
  EXPECT_EQ(o.run.status, 0);
  EXPECT_EQ(o.run.err, "");
  EXPECT_EQ(o.run.out, "done\n");
  expect_input_unchanged(o, design);
  EXPECT_EQ(o.output.size(), 1932u);
}

// The same run as `o` gave must come from the plain design `reference`.
void expect_same_results(const Observed& o, const std::string& reference) {
  Observed r = run_on(reference);
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  EXPECT_EQ(o.output, r.output);
}

class ReadCaseThroughBinary : public testing::TestWithParam<ReadCase> {};

// Each case at the first read and at the 57th; the reads before it take 0.5
// each, and the reads after it take the lines that follow it.
TEST_P(ReadCaseThroughBinary, HasItsWholeEffect) {
  const ReadCase& c = GetParam();
  for (int before : {0, 56}) {
    SCOPED_TRACE("case at read " + std::to_string(before + 1));
    const std::string after = c.ends_file ? "" : lines(123 - before);
    const std::string design = lines(before) + c.text + after;
    Observed o = run_on(design);
    if (c.kind == ReadCase::failure) {
      expect_failure(o, design, c.message);
      continue;
    }
    expect_success(o, design);
    // A read that takes no value leaves its element at zero.
    const std::string line = c.kind == ReadCase::value ? value_line(c.expected) : "0";
    expect_same_results(o, lines(before) + line + "\n" + after);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadCaseThroughBinary, testing::ValuesIn(read_cases()),
                         [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// 124 distinct values, one per line.
std::string distinct_design(const std::string& line_end) {
  std::string s;
  for (int i = 1; i <= 124; ++i) s += std::to_string(i) + "e-3" + line_end;
  return s;
}

TEST(DesignFile, CrLfLinesReadLikeLfLines) {
  const std::string design = distinct_design("\r\n");
  Observed o = run_on(design);
  expect_success(o, design);
  expect_same_results(o, distinct_design("\n"));
}

TEST(DesignFile, DistinctValuesReachTheirElements) {
  // Moving one value to another line changes the result.
  const std::string design = distinct_design("\n");
  Observed o = run_on(design);
  expect_success(o, design);
  Observed swapped = run_on("2e-3\n1e-3\n" + design.substr(design.find("3e-3")));
  ASSERT_EQ(swapped.run.status, 0);
  EXPECT_NE(o.output, swapped.output);
}

TEST(DesignFile, TextAfterTheLastValueIsNeverRead) {
  const std::string design = lines(124) + "\n\n garbage ;!\x01\xff\n1e\n5x";
  Observed o = run_on(design);
  expect_success(o, design);
  expect_same_results(o, lines(124));
}

TEST(DesignFile, BlankLinesBetweenAndAfterValuesChangeNothing) {
  std::string design = "\n \t\n";
  for (int i = 0; i < 124; ++i) design += "0.5\n\n\t \n";
  Observed o = run_on(design);
  expect_success(o, design);
  expect_same_results(o, lines(124));
}

TEST(DesignFile, LastValueWithoutLineFeedIsEndOfFile) {
  const std::string design = lines(123) + "0.5";
  expect_failure(run_on(design), design, end_of_file);
  expect_success(run_on(design + "\n"), design + "\n");
}

TEST(DesignFile, FewerValuesThanReadsIsEndOfFile) {
  for (const std::string& design : {std::string(), lines(1), lines(123), lines(60) + "\n\n"}) {
    SCOPED_TRACE(design.size());
    expect_failure(run_on(design), design, end_of_file);
  }
}

TEST(DesignFile, FailureAtTheLastReadShowsTheSameLocus) {
  const std::string design = lines(123) + "5x\n";
  expect_failure(run_on(design), design, bad_real);
}

TEST(DesignFile, LinesEndedByCrAloneAreEndOfFile) {
  std::string design;
  for (int i = 0; i < 124; ++i) design += "0.5\r";
  expect_failure(run_on(design), design, end_of_file);
}

TEST(DesignFile, OneLineEndedByCrAloneTakesTheNextLineWithIt) {
  // Line 3 ends in CR alone: value 4 is discarded and the rest move up.
  std::string design, reference;
  for (int i = 1; i <= 125; ++i) {
    const std::string v = std::to_string(i) + "e-3";
    design += v + (i == 3 ? "\r" : "\n");
    if (i != 4) reference += v + "\n";
  }
  Observed o = run_on(design);
  expect_success(o, design);
  expect_same_results(o, reference);
}

TEST(DesignFile, MillionDigitValueIsCorrectlyRounded) {
  // Halfway between 2^30 and the next double; the last of a million digits
  // rounds it up, which the objective shows.
  const std::string huge = "1073741824.00000011920928955078125" + std::string(1000000, '0') + "1";
  const std::string design = huge + "\n" + lines(123);
  Observed o = run_on(design);
  expect_success(o, design);
  expect_same_results(o, "1073741824.0000002384185791015625\n" + lines(123));
  Observed tie = run_on("1073741824\n" + lines(123));
  ASSERT_EQ(tie.run.status, 0);
  EXPECT_NE(o.output.substr(0, 28), tie.output.substr(0, 28));
}

TEST(DesignFile, WriteOnlyFileCannotBeRead) {
  ScratchDir dir;
  const std::string design = lines(124);
  dir.write("input.txt", design);
  dir.write("output.txt", previous_output);
  RunOptions options;
  if (running_as_root()) {
    options.uid = unprivileged_uid;
    ::chmod(dir.file("input.txt").c_str(), 0222);
  } else {
    ::chmod(dir.file("input.txt").c_str(), 0200);
  }
  RunResult r = run_tavrel(dir.path(), options);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, failure_text("Cannot read from file opened for WRITE"));
  EXPECT_EQ(r.out, "");
  ::chmod(dir.file("input.txt").c_str(), 0644);
  EXPECT_EQ(dir.read("input.txt"), design);
  EXPECT_EQ(dir.read("output.txt"), previous_output);
}

TEST(DesignFile, ReadErrorShowsTheSystemDescription) {
  // The process's own memory file gives an input/output error at offset 0.
  ScratchDir dir;
  ASSERT_EQ(::symlink("/proc/self/mem", dir.file("input.txt").c_str()), 0);
  dir.write("output.txt", previous_output);
  RunResult r = run_tavrel(dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, failure_text(system_error_text(EIO)));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(dir.read("output.txt"), previous_output);
}

}  // namespace
}  // namespace tavrel::test
