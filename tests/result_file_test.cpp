// The result file through the real binary: its bytes, what becomes of an
// earlier content, when the bytes reach the file, and every failure of the
// write and close statements.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "func.h"
#include "result_writer.h"
#include "runtime.h"
#include "scratch_run.h"

namespace tavrel::test {
namespace {

// Must stay the same value that expected_file puts into x (0.5), or every comparison of the file's
// bytes fails.
const std::string design = uniform_design("0.5");

// The result file that a run on `design` must leave: f, then g(1) to g(68),
// each converted in this process.
const std::string& expected_file() {
  // The lambda runs on the first call only; later calls return the same string. It holds 69
  // records of 27 characters and a newline, 69 * 28 = 1932 bytes.
  static const std::string text = [] {
    // Comes before func because the floating-point environment can change the last bits of a
    // result, and the tests compare byte for byte.
    set_floating_point_environment();
    double x[124], f, g[68];
    for (double& v : x) v = 0.5;
    const std::int32_t n = 124, m = 68;
    func(n, m, x, f, g);
    std::string s;
    // Exactly the width of the field, with no room for a terminating null, so each append passes
    // the length 27.
    char field[27];
    format_f27_16(f, field);
    s.append(field, 27).push_back('\n');
    for (double v : g) {
      format_f27_16(v, field);
      s.append(field, 27).push_back('\n');
    }
    return s;
  }();
  return text;
}

std::string locus(int line) {
  return "At line " + std::to_string(line) + " of file tavrel (unit = 8, file = 'output.txt')\n";
}

std::string report(int line, const std::string& message) {
  return locus(line) + std::string(message_prefix) + message + "\n";
}

// The keyword struct is needed because the function stat hides the type of the same name. A failed
// call is recorded without ending the test, and the zeroed structure is returned.
struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Puts a file's modification time far in the past, so that any write shows.
void age(const std::string& path) {
  // The first entry is the access time, the second the modification time.
  // ReadOnlyFileKeepsItsContentAndTime compares with the same number.
  const timespec times[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Runs with the recording shim preloaded; `fault` as in io_shim.cpp.
struct ShimRun {
  RunResult result;
  // One entry per recorded call, in order: the name, the size asked for and the result; close has
  // only its result. "write 28 14" asked for 28 bytes and had 14 taken; -1 is a failed call.
  std::vector<std::string> calls;
};

ShimRun run_with_shim(const ScratchDir& dir, const std::string& fault = "", RunOptions options = {}) {
  const std::string log = dir.file("io.log");
  // Replaces any in_child the caller put into options. The link order check of AddressSanitizer is
  // turned off because a sanitized program otherwise refuses to start when a preloaded library
  // comes before the sanitizer's runtime.
  options.in_child = [log, fault] {
    ::setenv("LD_PRELOAD", TAVREL_IO_SHIM, 1);
    ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    ::setenv("TAVREL_IO_LOG", log.c_str(), 1);
    // With an empty fault the variable is not set here, and the calls are only recorded.
    if (!fault.empty()) ::setenv("TAVREL_IO_FAULT", fault.c_str(), 1);
  };
  ShimRun run;
  run.result = run_tavrel(dir.path(), options);
  std::istringstream lines(dir.read("io.log"));
  for (std::string line; std::getline(lines, line);) run.calls.push_back(line);
  return run;
}

void expect_complete_run(const RunResult& r) {
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "done\n");
  EXPECT_EQ(r.err, "");
}

TEST(ResultFile, CompleteRunWritesSixtyNineRecordsOfTwentySevenCharacters) {
  ScratchDir dir;
  dir.write("input.txt", design);
  expect_complete_run(run_tavrel(dir.path()));
  const std::string out = dir.read("output.txt");
  ASSERT_EQ(out.size(), 1932u);
  for (std::size_t i = 0; i < 69; ++i) {
    // Record i starts at byte 28 * i and its newline is 27 bytes further on; for the last one that
    // is 68 * 28 + 27 = 1931, the final byte of the file.
    EXPECT_EQ(out[i * 28 + 27], '\n') << "record " << i + 1;
    EXPECT_EQ(out.substr(i * 28, 27).find_first_of("\n\r"), std::string::npos) << "record " << i + 1;
  }
  EXPECT_EQ(out, expected_file());
  // The expected 0644 supposes a umask of 022 in the run.
  EXPECT_EQ(stat_of(dir.file("output.txt")).st_mode & 07777, 0644u);  // 0666 less the umask
}

// An earlier file keeps none of its bytes and stays the same file.
TEST(ResultFile, EarlierContentIsReplacedInPlace) {
  // Empty, shorter than the result, exactly as long, and longer; in the last case bytes past 1932
  // would survive if the file were not cut.
  for (std::size_t old_size : {std::size_t{0}, std::size_t{100}, std::size_t{1932}, std::size_t{5000}}) {
    SCOPED_TRACE("earlier size " + std::to_string(old_size));
    ScratchDir dir;
    dir.write("input.txt", design);
    dir.write("target.txt", std::string(old_size, 'x'));
    // A mode unlike the 0644 of a newly created file, so that a replacement shows in st_mode. The
    // foreign owner and group below serve the same end, but only root may set them.
    ASSERT_EQ(::chmod(dir.file("target.txt").c_str(), 0604), 0);
    if (running_as_root()) {
      ASSERT_EQ(::chown(dir.file("target.txt").c_str(), 12345, 54321), 0);
    }
    // The second name shows the new bytes only if the same inode is rewritten; a new file renamed
    // over target.txt would leave the old content here.
    ASSERT_EQ(::link(dir.file("target.txt").c_str(), dir.file("other-link.txt").c_str()), 0);
    ASSERT_EQ(::symlink("target.txt", dir.file("output.txt").c_str()), 0);
    const struct stat before = stat_of(dir.file("target.txt"));

    expect_complete_run(run_tavrel(dir.path()));
    EXPECT_EQ(dir.read("target.txt"), expected_file());
    EXPECT_EQ(dir.read("other-link.txt"), expected_file());
    const struct stat after = stat_of(dir.file("target.txt"));
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    // The two names are target.txt and other-link.txt; a symbolic link does not count.
    EXPECT_EQ(after.st_nlink, 2u);
    struct stat link {};
    ASSERT_EQ(::lstat(dir.file("output.txt").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
  }
}

// Counts the system calls on the result file: two writes for a file that
// held bytes, one for a new or empty file, and the two cuts.
TEST(ResultFile, HandsItsDataOverInTwoWritesOrOne) {
  // The first record goes out alone (28 bytes), the file is cut to that length, and the other 68
  // records follow together: 68 * 28 = 1904.
  const std::vector<std::string> held = {"ftruncate 0 0", "write 28 28", "ftruncate 28 0", "write 1904 1904",
                                         "close 0"};
  const std::vector<std::string> empty = {"ftruncate 0 0", "write 1932 1932", "close 0"};
  struct Case {
    const char* name;
    int earlier_size;  // -1: no file
    const std::vector<std::string>& calls;
  } cases[] = {{"missing", -1, empty}, {"empty", 0, empty}, {"short", 100, held}, {"long", 5000, held}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.write("input.txt", design);
    // The test for -1 is essential: as a string length it would convert to an enormous count and
    // the constructor would throw.
    if (c.earlier_size >= 0) dir.write("output.txt", std::string(c.earlier_size, 'x'));
    ShimRun run = run_with_shim(dir);
    expect_complete_run(run.result);
    EXPECT_EQ(run.calls, c.calls);
    EXPECT_EQ(dir.read("output.txt"), expected_file());
  }
}

TEST(ResultFile, InterruptedAndShortWritesAreCompleted) {
  struct Case {
    int earlier_size;
    // Names the call, which one of its kind counting from 1, and what happens to it. In the lists
    // below "short" takes half of the bytes, 1932 becoming 966, and "eintr" fails the call once.
    const char* fault;
    // After a short write only the rest is asked for (14 + 14 = 28); after an interruption the
    // whole call is repeated with the same size.
    std::vector<std::string> calls;
  } cases[] = {
      {-1, "write 1 eintr", {"ftruncate 0 0", "write 1932 -1", "write 1932 1932", "close 0"}},
      {-1, "write 1 short", {"ftruncate 0 0", "write 1932 966", "write 966 966", "close 0"}},
      {5000, "write 1 short", {"ftruncate 0 0", "write 28 14", "write 14 14", "ftruncate 28 0", "write 1904 1904", "close 0"}},
      {5000, "write 2 eintr", {"ftruncate 0 0", "write 28 28", "ftruncate 28 0", "write 1904 -1", "write 1904 1904", "close 0"}},
      {5000, "ftruncate 1 eintr", {"ftruncate 0 -1", "ftruncate 0 0", "write 28 28", "ftruncate 28 0", "write 1904 1904", "close 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    ScratchDir dir;
    dir.write("input.txt", design);
    if (c.earlier_size >= 0) dir.write("output.txt", std::string(c.earlier_size, 'x'));
    ShimRun run = run_with_shim(dir, c.fault);
    expect_complete_run(run.result);
    EXPECT_EQ(run.calls, c.calls);
    EXPECT_EQ(dir.read("output.txt"), expected_file());
  }
}

// Each failure reports at its statement, prints no "done", and leaves the file
// as far as the system took it.
TEST(ResultFile, FailedCutWriteOrCloseEndsTheRunAtItsStatement) {
  const std::string old(5000, 'x');
  const std::string record1 = expected_file().substr(0, 28);
  struct Case {
    bool earlier;  // a 5000-byte file, else none
    const char* fault;
    int line;
    const char* message;
    // The content follows from the order of calls: a failed first cut leaves the old bytes, a
    // failed first write finds the file already emptied, a failure after the first record leaves
    // that record, and a failed close comes after all the data.
    std::string left;
  } cases[] = {
      {true, "ftruncate 1 eperm", 29, "Operation not permitted", old},
      {true, "write 1 eio", 29, "Input/output error", ""},
      {true, "ftruncate 2 eperm", 29, "Operation not permitted", record1},
      {true, "write 2 eio", 33, "Input/output error", record1},
      {false, "write 1 eio", 33, "Input/output error", ""},
      {false, "close 1 eio", 33, "Input/output error", expected_file()},
      {true, "close 1 eio", 33, "Input/output error", expected_file()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + (c.earlier ? ", earlier file" : ", new file"));
    ScratchDir dir;
    dir.write("input.txt", design);
    if (c.earlier) dir.write("output.txt", old);
    ShimRun run = run_with_shim(dir, c.fault);
    EXPECT_EQ(run.result.status, 2);
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.result.err, report(c.line, c.message));
    EXPECT_EQ(dir.read("output.txt"), c.left);
  }
}

// No space left, and a file-size limit whose signal the caller ignores: the
// kernel takes part of the data, then refuses the rest.
TEST(ResultFile, FullDeviceAndFileSizeLimitAreReportedWithoutDone) {
  {
    // Every write to this device fails with ENOSPC. The expected line is 33, as for a new file, so
    // nothing is written at the first statement.
    SCOPED_TRACE("output.txt links to /dev/full");
    ScratchDir dir;
    dir.write("input.txt", design);
    ASSERT_EQ(::symlink("/dev/full", dir.file("output.txt").c_str()), 0);
    RunResult r = run_tavrel(dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, report(33, "No space left on device"));
  }
  struct Case {
    int earlier_size;
    rlim_t limit;
    int line;
  } cases[] = {{-1, 1000, 33}, {5000, 10, 29}, {5000, 100, 33}};
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + ", earlier size " + std::to_string(c.earlier_size));
    ScratchDir dir;
    dir.write("input.txt", design);
    if (c.earlier_size >= 0) dir.write("output.txt", std::string(c.earlier_size, 'x'));
    RunOptions options;
    const rlim_t limit = c.limit;
    // By default SIGXFSZ ends the process. An ignored signal stays ignored across exec, so the
    // write fails with EFBIG instead and the program can report it.
    options.in_child = [limit] {
      const rlimit l = {limit, limit};
      ::setrlimit(RLIMIT_FSIZE, &l);
      ::signal(SIGXFSZ, SIG_IGN);
    };
    RunResult r = run_tavrel(dir.path(), options);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, report(c.line, "File too large"));
    EXPECT_EQ(dir.read("output.txt"), expected_file().substr(0, c.limit));
  }
}

// Runs as an unprivileged user when the tests run as root, so that
// permission bits count.
RunOptions as_ordinary_user() {
  RunOptions options;
  // Root passes the permission checks on files, so a read-only file would be writable to it.
  if (running_as_root()) options.uid = unprivileged_uid;
  return options;
}

TEST(ResultFile, ReadOnlyFileKeepsItsContentAndTime) {
  ScratchDir dir;
  dir.write("input.txt", design);
  const std::string old = "earlier result\n";
  dir.write("output.txt", old);
  ASSERT_EQ(::chmod(dir.file("output.txt").c_str(), 0444), 0);
  // Must follow the write that creates the content, which would set the time anew; chmod leaves
  // the modification time alone.
  age(dir.file("output.txt"));
  RunResult r = run_tavrel(dir.path(), as_ordinary_user());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, report(29, "Cannot write to file opened for READ"));
  EXPECT_EQ(dir.read("output.txt"), old);
  EXPECT_EQ(stat_of(dir.file("output.txt")).st_mtim.tv_sec, 946684800);
}

TEST(ResultFile, WriteOnlyFileIsEmptiedAndWritten) {
  ScratchDir dir;
  dir.write("input.txt", design);
  dir.write("output.txt", std::string(5000, 'x'));
  // Without read permission, opening the file for both reading and writing fails for an ordinary
  // user, so the run has to manage with writing alone.
  ASSERT_EQ(::chmod(dir.file("output.txt").c_str(), 0222), 0);
  expect_complete_run(run_tavrel(dir.path(), as_ordinary_user()));
  EXPECT_EQ(stat_of(dir.file("output.txt")).st_mode & 07777, 0222u);
  ASSERT_EQ(::chmod(dir.file("output.txt").c_str(), 0644), 0);  // to read it back
  EXPECT_EQ(dir.read("output.txt"), expected_file());
}

TEST(ResultFile, NamedPipeReaderReceivesEveryRecordUncut) {
  ScratchDir dir;
  dir.write("input.txt", design);
  ASSERT_EQ(::mkfifo(dir.file("output.txt").c_str(), 0644), 0);
  // The reader is open before the run; the pipe holds the 1932 bytes.
  const int reader = ::open(dir.file("output.txt").c_str(), O_RDONLY | O_NONBLOCK);
  // Opening a pipe for writing blocks until a reader exists, so the run could hang without this
  // one. O_NONBLOCK lets the reader open before there is a writer.
  ASSERT_GE(reader, 0);
  ShimRun run = run_with_shim(dir);
  expect_complete_run(run.result);
  // No ftruncate appears, and the records arrive in a single write.
  EXPECT_EQ(run.calls, (std::vector<std::string>{"write 1932 1932", "close 0"}));
  std::string received;
  char buffer[4096];
  for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) received.append(buffer, n);
  ::close(reader);
  EXPECT_EQ(received, expected_file());
}

TEST(ResultFile, TerminalGetsEachRecordAtItsOwnStatement) {
  // O_NONBLOCK ends the read loop at the bottom: the slave is still open there, so a blocking read
  // would wait for more once the data is drained.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
    GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
  const std::string terminal = ::ptsname(master);
  // Held open here too, raw, so that nothing is translated or lost.
  const int slave = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios raw {};
  ASSERT_EQ(::tcgetattr(slave, &raw), 0);
  ::cfmakeraw(&raw);
  // In the usual output mode each newline would reach the master as carriage return and newline,
  // giving 1932 + 69 = 2001 bytes.
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);

  ScratchDir dir;
  dir.write("input.txt", design);
  ASSERT_EQ(::symlink(terminal.c_str(), dir.file("output.txt").c_str()), 0);
  ShimRun run = run_with_shim(dir);
  expect_complete_run(run.result);
  // Unlike a file or pipe, the terminal gets 69 separate writes, and no cuts.
  std::vector<std::string> one_by_one(69, "write 28 28");
  one_by_one.push_back("close 0");
  EXPECT_EQ(run.calls, one_by_one);

  std::string received;
  char buffer[4096];
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) received.append(buffer, n);
  EXPECT_EQ(received, expected_file());
  ::close(slave);
  ::close(master);
}

// A "done" that cannot be written is not reported (a closed standard output
// is covered with the main program).
TEST(ResultFile, FullStandardOutputStillEndsWithStatusZero) {
  ScratchDir dir;
  dir.write("input.txt", design);
  RunOptions options;
  // Descriptor 1 stays redirected across exec, so the program's "done" meets a full device while
  // output.txt is unaffected.
  options.in_child = [] { ::dup2(::open("/dev/full", O_WRONLY), 1); };
  RunResult r = run_tavrel(dir.path(), options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dir.read("output.txt"), expected_file());
}

}  // namespace
}  // namespace tavrel::test
