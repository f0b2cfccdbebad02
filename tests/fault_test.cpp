// Faults injected into the real binary by the preloaded shim: system calls on
// the design and result files that fall short, are interrupted or fail, a
// refused allocation of the work storage, and all of it again with the three
// standard descriptors closed at start. Each run must give exactly its report
// (or none) and leave both files exactly as the failed statement leaves them.
#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "reference_result.h"
#include "runtime.h"
#include "scratch_run.h"
#include "shim_run.h"

namespace tavrel::test {
namespace {

const std::string design = uniform_design("0.5");
const std::string earlier(5000, 'x');

const std::string& complete_file() {
  static const std::string text = reference_result_file(0.5);
  return text;
}

std::string report(int line, int unit_number, const std::string& file, int errnum) {
  return "At line " + std::to_string(line) + " of file tavrel (unit = " + std::to_string(unit_number) +
         ", file = '" + file + "')\n" + std::string(message_prefix) + system_error_text(errnum) + "\n";
}

std::string result_report(int line, int errnum) { return report(line, unit::result, "output.txt", errnum); }
std::string design_report(int errnum) { return report(line::read_design, unit::design, "input.txt", errnum); }

const std::string memory_report =
    std::string("Operating system error: ") + system_error_text(ENOMEM) + "\nMemory allocation failed\n";

// Blank lines of `bytes` bytes in all, ahead of the values: the reader's
// 8192-byte buffer is refilled before the first value.
std::string blank_lines(std::size_t bytes) {
  std::string s;
  while (s.size() + 11 <= bytes) s += "        \t\n";  // 10 bytes a line
  s += std::string(bytes - s.size() - 1, ' ') + "\n";
  return s;
}

// A run that hangs under a fault is ended by the alarm and fails its test.
RunOptions standard_streams(bool closed) {
  RunOptions o;
  o.close_stdin = o.close_stdout = o.close_stderr = closed;
  o.in_child = [] { ::alarm(60); };
  return o;
}

struct Fault {
  const char* name;
  std::string input;       // the design file
  bool earlier_file;       // "output.txt" holds 5000 bytes before the run, else it is missing
  std::string fault;       // TAVREL_IO_FAULT
  std::string malloc_fail;  // TAVREL_MALLOC_FAIL
  int status;
  std::string err;         // standard error, with the standard streams open
  std::string left;        // "output.txt" afterwards; "-" for no such file
};

std::vector<Fault> faults() {
  const std::string record1 = complete_file().substr(0, 28);
  // The first value begins 2 bytes before the end of the first full buffer.
  const std::string straddling = blank_lines(8190) + design;
  return {
      // Short and interrupted calls: the run completes with the exact file.
      {"EveryWriteOneByteNewFile", design, false, "write * one", "", 0, "", complete_file()},
      {"EveryWriteOneByteEarlierFile", design, true, "write * one", "", 0, "", complete_file()},
      {"EveryWriteHalfEarlierFile", design, true, "write * short", "", 0, "", complete_file()},
      {"EveryReadOneByte", design, true, "read * one", "", 0, "", complete_file()},
      {"EveryReadHalf", straddling, true, "read * short", "", 0, "", complete_file()},
      {"FirstReadInterrupted", design, true, "read 1 eintr", "", 0, "", complete_file()},
      {"SecondBufferInterrupted", straddling, true, "read 2 eintr", "", 0, "", complete_file()},
      // Out of space at the first record and at the close.
      {"NoSpaceAtFirstRecord", design, true, "write 1 enospc", "", 2, result_report(29, ENOSPC), ""},
      {"NoSpaceAtCloseAfterFirstRecord", design, true, "write 2 enospc", "", 2, result_report(33, ENOSPC), record1},
      {"NoSpaceAtCloseNewFile", design, false, "write 1 enospc", "", 2, result_report(33, ENOSPC), ""},
      {"NoSpaceReportedByClose", design, true, "close 1 enospc", "", 2, result_report(33, ENOSPC), complete_file()},
      {"InterruptedCloseIsNotRepeated", design, false, "close 1 eintr", "", 2, result_report(33, EINTR),
       complete_file()},
      {"CutOfNewFileFails", design, false, "ftruncate 1 eio", "", 2, result_report(29, EIO), ""},
      // Reading the design file fails in the middle of the file, inside a value.
      {"ReadErrorInsideFirstValue", straddling, true, "read 2 eio", "", 2, design_report(EIO), earlier},
      {"ReadErrorOnLaterBuffer", blank_lines(20000) + design, false, "read 3 eio", "", 2, design_report(EIO), "-"},
      // The work storage of func cannot be obtained.
      {"WorkStorageRefused", design, true, "", "992", 1, memory_report, earlier},
      {"WorkStorageRefusedNoResultFile", design, false, "", "992", 1, memory_report, "-"},
  };
}

// Test parameters show as their names.
void PrintTo(const Fault& c, std::ostream* os) { *os << c.name; }

class InjectedFault : public testing::TestWithParam<Fault> {};

TEST_P(InjectedFault, GivesExactlyItsReportAndFileState) {
  const Fault& c = GetParam();
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "standard descriptors closed at start" : "standard descriptors open");
    ScratchDir dir;
    dir.write("input.txt", c.input);
    if (c.earlier_file) dir.write("output.txt", earlier);
    const ShimRun run = run_with_shim(dir, c.fault, standard_streams(closed), c.malloc_fail);
    EXPECT_EQ(run.result.status, c.status);
    if (!closed) {
      EXPECT_EQ(run.result.err, c.err);
      EXPECT_EQ(run.result.out, c.status == 0 ? "done\n" : "");
    }
    // A report never lands in a data file, whatever descriptors were free.
    EXPECT_EQ(dir.read("input.txt"), c.input);
    if (c.left == "-") {
      EXPECT_FALSE(dir.exists("output.txt"));
    } else {
      EXPECT_EQ(dir.read("output.txt"), c.left);
    }
    if (!c.malloc_fail.empty()) {
      // Exactly the one request of the work storage was refused.
      EXPECT_EQ(run.calls, std::vector<std::string>{"malloc 992 0"});
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, InjectedFault, testing::ValuesIn(faults()),
                         [](const testing::TestParamInfo<Fault>& info) { return info.param.name; });

// Every one-byte write is a separate call and together they hand over the
// file exactly once: no byte is written twice or skipped.
TEST(InjectedFault, OneByteWritesCoverTheFileOnce) {
  ScratchDir dir;
  dir.write("input.txt", design);
  dir.write("output.txt", earlier);
  const ShimRun run = run_with_shim(dir, "write * one");
  ASSERT_EQ(run.result.status, 0);
  long bytes = 0, writes = 0;
  for (const std::string& call : run.calls) {
    if (call.rfind("write ", 0) != 0) continue;
    ++writes;
    bytes += std::stol(call.substr(call.rfind(' ') + 1));
  }
  EXPECT_EQ(writes, 1932);
  EXPECT_EQ(bytes, 1932);
  EXPECT_EQ(dir.read("output.txt"), complete_file());
}

}  // namespace
}  // namespace tavrel::test
