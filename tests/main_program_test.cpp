// The main program through the real binary: the run, the open rule, the
// failure reports and the exit statuses.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime.h"
#include "scratch_run.h"

namespace tavrel::test {
namespace {

// Spelled out here rather than taken from message_prefix, so that a change of the program's text
// makes these tests fail instead of moving with it.
const std::string prefix = "tavrel run-time error: ";

std::string locus(int line, int unit, const std::string& file) {
  return "At line " + std::to_string(line) + " of file tavrel (unit = " + std::to_string(unit) + ", file = '" +
         file + "')\n";
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  // EXPECT rather than ASSERT, because a fatal assertion can stand only in a function that returns
  // void.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits, so the result compares directly with a value such as 0640.
  return st.st_mode & 07777;
}

struct timespec mtime_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

// An unprivileged user sees permission bits; root would not.
RunOptions as_unprivileged() {
  RunOptions o;
  // Without root the options stay as they are, since the permission bits already bind the user
  // running the tests.
  if (running_as_root()) o.uid = unprivileged_uid;
  return o;
}

// With descriptors 0, 1 and 2 free, a plain open would hand the lowest of them to a data file, and
// text meant for a standard stream would land in that file.
RunOptions all_streams_closed() {
  RunOptions o;
  o.close_stdin = o.close_stdout = o.close_stderr = true;
  return o;
}

TEST(MainProgram, CompleteRunWritesTheResultFileAndDone) {
  ScratchDir dir;
  dir.write("input.txt", uniform_design("0.5"));
  RunOptions options;
  // Arguments must change neither the status nor the output.
  options.args = {"ignored", "--also-ignored"};
  RunResult r = run_tavrel(dir.path(), options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "done\n");
  EXPECT_EQ(r.err, "");
  std::string output = dir.read("output.txt");
  ASSERT_EQ(output.size(), 1932u);
  // The first record is a 27-character field, 7 blanks and 20 characters of number, plus its
  // newline: 28 in all.
  EXPECT_EQ(output.substr(0, 28), "       303.2663811285121938\n");
}

TEST(MainProgram, ExistingDesignFileIsNeverChanged) {
  ScratchDir dir;
  const std::string design = uniform_design("0.25");
  dir.write("input.txt", design);
  ::chmod(dir.file("input.txt").c_str(), 0640);
  // Taken before the pause, so that a write during the run would get a visibly later time even
  // where file times advance in coarse ticks.
  struct timespec before = mtime_of(dir.file("input.txt"));
  ::usleep(20000);
  RunResult r = run_tavrel(dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.read("input.txt"), design);
  struct timespec after = mtime_of(dir.file("input.txt"));
  EXPECT_EQ(before.tv_sec, after.tv_sec);
  EXPECT_EQ(before.tv_nsec, after.tv_nsec);
  EXPECT_EQ(mode_of(dir.file("input.txt")), 0640u);
}

TEST(MainProgram, MissingDesignFileIsCreatedEmptyAndTheFirstReadFails) {
  // The created file must have mode 0666 less the mask: 022 gives 0644, 0 gives 0666 and 077 gives
  // 0600.
  for (unsigned mask : {022u, 0u, 077u}) {
    SCOPED_TRACE(mask);
    ScratchDir dir;
    dir.write("output.txt", "earlier results\n");
    RunOptions options;
    options.umask = mask;
    RunResult r = run_tavrel(dir.path(), options);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, locus(22, 7, "input.txt") + prefix + "End of file\n");
    ASSERT_TRUE(dir.exists("input.txt"));
    EXPECT_EQ(dir.read("input.txt"), "");
    EXPECT_EQ(mode_of(dir.file("input.txt")), 0666u & ~mask);
    // The run ends before the result file is opened, so earlier results survive.
    EXPECT_EQ(dir.read("output.txt"), "earlier results\n");
  }
}

// Each case: how the design file is prepared, the expected report (empty for
// a clean run) and whether "input.txt" must exist afterwards.
struct OpenCase {
  const char* name;
  bool needs_unprivileged;
  // A plain function pointer, so the lambdas in the table cannot capture anything and must reach
  // the files through their argument.
  void (*prepare)(const ScratchDir&);
  std::string expected_err;
};

TEST(MainProgram, OpenRuleForTheDesignFile) {
  // Shared by two cases: a file that may be neither read nor written, and a missing file that the
  // directory's mode forbids creating.
  const std::string denied = locus(20, 7, "") + prefix + "Permission denied trying to open file 'input.txt'\n";
  const OpenCase cases[] = {
      {"directory", false, [](const ScratchDir& d) { ::mkdir(d.file("input.txt").c_str(), 0755); },
       locus(20, 7, "") + prefix + "'input.txt' is a directory\n"},
      {"link into a missing directory", false,
       [](const ScratchDir& d) { ::symlink("missing/input.txt", d.file("input.txt").c_str()); },
       locus(20, 7, "") + prefix + "File 'input.txt' does not exist\n"},
      {"missing in a read-only directory", true, [](const ScratchDir& d) { ::chmod(d.path().c_str(), 0555); },
       denied},
      {"neither readable nor writable", true,
       [](const ScratchDir& d) {
         d.write("input.txt", uniform_design("0.5"));
         ::chmod(d.file("input.txt").c_str(), 0);
       },
       denied},
      {"readable only", true,
       [](const ScratchDir& d) {
         // Read permission alone is enough for a complete run, so the expected report is empty.
         d.write("input.txt", uniform_design("0.5"));
         ::chmod(d.file("input.txt").c_str(), 0444);
       },
       ""},
      {"writable only", true,
       [](const ScratchDir& d) {
         d.write("input.txt", uniform_design("0.5"));
         ::chmod(d.file("input.txt").c_str(), 0222);
       },
       locus(22, 7, "input.txt") + prefix + "Cannot read from file opened for WRITE\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    c.prepare(dir);
    RunOptions options = c.needs_unprivileged ? as_unprivileged() : RunOptions{};
    RunResult r = run_tavrel(dir.path(), options);
    if (c.expected_err.empty()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, "done\n");
    } else {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, c.expected_err);
      EXPECT_EQ(r.out, "");
      ::chmod(dir.path().c_str(), 0777);
      // A failure at the design file must come before the result file is opened, so none may have
      // been created.
      EXPECT_FALSE(dir.exists("output.txt"));
    }
  }
}

TEST(MainProgram, MissingDesignFileInReadOnlyDirectoryCreatesNothing) {
  ScratchDir dir;
  ::chmod(dir.path().c_str(), 0555);
  // Mode 0555 lets this user search the directory but not add an entry to it.
  RunResult r = run_tavrel(dir.path(), as_unprivileged());
  EXPECT_EQ(r.status, 2);
  ::chmod(dir.path().c_str(), 0777);
  EXPECT_FALSE(dir.exists("input.txt"));
}

TEST(MainProgram, ResultFileThatIsADirectoryFailsAfterTheEvaluation) {
  ScratchDir dir;
  dir.write("input.txt", uniform_design("0.5"));
  ::mkdir(dir.file("output.txt").c_str(), 0755);
  RunResult r = run_tavrel(dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, locus(28, 8, "") + prefix + "'output.txt' is a directory\n");
  EXPECT_EQ(r.out, "");
}

TEST(MainProgram, ReadOnlyResultFileIsOpenedForReadingAndKeptIntact) {
  ScratchDir dir;
  dir.write("input.txt", uniform_design("0.5"));
  dir.write("output.txt", "keep me\n");
  ::chmod(dir.file("output.txt").c_str(), 0444);
  RunResult r = run_tavrel(dir.path(), as_unprivileged());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, locus(29, 8, "output.txt") + prefix + "Cannot write to file opened for READ\n");
  EXPECT_EQ(dir.read("output.txt"), "keep me\n");
}

// A result file that is the design file under another name (a symbolic or a
// hard link to it) would overwrite the design: the run fails at the open of
// line 28, before anything is written, and the design stays as it was.
TEST(MainProgram, ResultFileThatIsTheDesignFileFailsAtItsOpen) {
  const std::string design = uniform_design("0.5");
  const std::string busy = locus(28, 8, "") + prefix + system_error_text(EBUSY) + "\n";
  // A hard link has no path leading back to "input.txt", so comparing names or resolving links
  // could not detect it; the two names share only the file's identity.
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    ScratchDir dir;
    dir.write("input.txt", design);
    // The time is set far in the past, so any write during the run would replace it with the
    // present and fail the last check, without a pause being needed.
    const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, dir.file("input.txt").c_str(), past, 0);
    if (hard) {
      // Fatal, because without the link the run would simply create an ordinary result file and
      // test nothing.
      ASSERT_EQ(::link(dir.file("input.txt").c_str(), dir.file("output.txt").c_str()), 0);
    } else {
      ASSERT_EQ(::symlink("input.txt", dir.file("output.txt").c_str()), 0);
    }
    RunResult r = run_tavrel(dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, busy);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dir.read("input.txt"), design);
    EXPECT_EQ(mtime_of(dir.file("input.txt")).tv_sec, 1000000000);
  }
}

// One named pipe as both files is no design to overwrite: the design is read
// from it and the results are written into it.
TEST(MainProgram, OnePipeAsDesignAndResultFileIsReadAndWritten) {
  ScratchDir dir;
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0666), 0);
  ASSERT_EQ(::symlink("pipe", dir.file("input.txt").c_str()), 0);
  ASSERT_EQ(::symlink("pipe", dir.file("output.txt").c_str()), 0);
  // This end keeps what passes through the pipe until it is read.
  const int reader = ::open(dir.file("pipe").c_str(), O_RDONLY | O_NONBLOCK);
  // The order matters: opening a pipe for writing blocks until it has a reader, while the
  // non-blocking open for reading returns at once.
  const int writer = ::open(dir.file("pipe").c_str(), O_WRONLY);
  ASSERT_GE(reader, 0);
  ASSERT_GE(writer, 0);
  const std::string design = uniform_design("0.5");
  // Nobody reads during this write, so the whole design has to fit into the pipe's buffer. It
  // stays there after the writer closes because the reading end is still open.
  ASSERT_EQ(::write(writer, design.data(), design.size()), static_cast<ssize_t>(design.size()));
  ::close(writer);
  RunResult r = run_tavrel(dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "done\n");
  char buffer[4096];
  // The run must have consumed the design, so just the 1932 bytes of results remain; leftover
  // design text would come first and change both the count and the beginning. The non-blocking end
  // keeps an empty pipe from hanging the test.
  const ssize_t n = ::read(reader, buffer, sizeof buffer);
  ::close(reader);
  ASSERT_EQ(n, 1932);
  EXPECT_EQ(std::string(buffer, 28), "       303.2663811285121938\n");
}

TEST(MainProgram, DataFilesNeverTakeTheDescriptorsOfStandardStreams) {
  {
    SCOPED_TRACE("standard input and output closed: a complete run");
    ScratchDir dir;
    dir.write("input.txt", uniform_design("0.5"));
    RunOptions options;
    // Descriptors 0 and 1 are free here, the ones that the two data files would otherwise receive.
    options.close_stdin = options.close_stdout = true;
    RunResult r = run_tavrel(dir.path(), options);
    EXPECT_EQ(r.status, 0);
    // Had "done" and its newline gone into the result file, the size would be 1937.
    EXPECT_EQ(dir.read("output.txt").size(), 1932u);
    EXPECT_EQ(dir.read("input.txt"), uniform_design("0.5"));
  }
  {
    SCOPED_TRACE("all three closed and a failure: the report goes nowhere");
    ScratchDir dir;
    // No design file exists, so the run creates an empty one and fails at the first read. Its
    // report must not end up in that new file through descriptor 2.
    RunResult r = run_tavrel(dir.path(), all_streams_closed());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(dir.read("input.txt"), "");  // not the text of the report
  }
  {
    SCOPED_TRACE("all three closed and a complete run");
    ScratchDir dir;
    dir.write("input.txt", uniform_design("1"));
    RunResult r = run_tavrel(dir.path(), all_streams_closed());
    EXPECT_EQ(r.status, 0);
    std::string output = dir.read("output.txt");
    EXPECT_EQ(output.size(), 1932u);
    // The size alone would not reveal "done" written over part of the results, so the text is
    // searched as well.
    EXPECT_EQ(output.find("done"), std::string::npos);
    EXPECT_EQ(dir.read("input.txt"), uniform_design("1"));
  }
}

}  // namespace
}  // namespace tavrel::test
