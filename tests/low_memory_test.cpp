// Every failure report through the real binary with its address space held
// just above what loading it takes, where no heap storage can be had: each
// run must still end with exactly its report and status, never an abort.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "runtime.h"
#include "scratch_run.h"

namespace tavrel::test {
namespace {

std::string report(int line, int unit_number, const std::string& file, const std::string& text) {
  return "At line " + std::to_string(line) + " of file tavrel (unit = " + std::to_string(unit_number) +
         ", file = '" + file + "')\n" + std::string(message_prefix) + text + "\n";
}
std::string design_open(const std::string& text) { return report(line::open_design, unit::design, "", text); }
std::string design_read(const std::string& text) {
  return report(line::read_design, unit::design, "input.txt", text);
}
std::string result_open(const std::string& text) { return report(line::open_result, unit::result, "", text); }
std::string result_report(int line, const std::string& text) {
  return report(line, unit::result, "output.txt", text);
}

const std::string memory_report =
    std::string("Operating system error: ") + system_error_text(ENOMEM) + "\nMemory allocation failed\n";
const std::string design = uniform_design("0.5");

// Runs tavrel in `dir` with its address space limited to `limit` bytes; a
// run that hangs is ended by the alarm.
RunResult run_limited(const ScratchDir& dir, rlim_t limit, RunOptions options = {}) {
  options.in_child = [limit, then = options.in_child] {
    if (then) then();
    ::alarm(60);
    const rlimit address_space = {limit, limit};
    ::setrlimit(RLIMIT_AS, &address_space);
  };
  return run_tavrel(dir.path(), options);
}

// The run of a good design reached main: it completed, or its work storage
// was refused.
bool reached_main(const RunResult& r) { return r.status == 0 || (r.status == 1 && r.err == memory_report); }

// The smallest limit, to a page, at which `holds` is true of a good run.
rlim_t smallest_limit(const std::function<bool(const RunResult&)>& holds) {
  ScratchDir dir;
  dir.write("input.txt", design);
  rlim_t low = 0, high = 1u << 30;  // holds(high), not holds(low)
  while (high - low > 4096) {
    const rlim_t middle = (low + high) / 2;
    (holds(run_limited(dir, middle)) ? high : low) = middle;
  }
  return high;
}

RunOptions as_unprivileged() {
  RunOptions o;
  if (running_as_root()) o.uid = unprivileged_uid;
  return o;
}

struct Row {
  const char* name;
  std::function<void(const ScratchDir&)> prepare;  // after input.txt holds the design
  RunOptions options;
  bool after_evaluation;  // the work storage of the evaluation comes first
  std::string err;
};

std::vector<Row> rows() {
  const auto chmod = [](const char* name, mode_t mode) {
    return [name, mode](const ScratchDir& d) { ::chmod(d.file(name).c_str(), mode); };
  };
  const auto replace_design = [](std::function<void(const std::string&)> make) {
    return [make](const ScratchDir& d) {
      ::unlink(d.file("input.txt").c_str());
      make(d.file("input.txt"));
    };
  };
  const auto write_design = [](const std::string& text) {
    return [text](const ScratchDir& d) { d.write("input.txt", text); };
  };
  RunOptions file_size_10;
  file_size_10.in_child = [] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit size = {10, 10};
    ::setrlimit(RLIMIT_FSIZE, &size);
  };
  return {
      // Line 20: the open of the design file.
      {"DesignLinkIntoMissingDirectory",
       replace_design([](const std::string& p) { ::symlink("missing/input.txt", p.c_str()); }), {}, false,
       design_open("File 'input.txt' does not exist")},
      {"DesignDenied", chmod("input.txt", 0), as_unprivileged(), false,
       design_open("Permission denied trying to open file 'input.txt'")},
      {"DesignIsADirectory", replace_design([](const std::string& p) { ::mkdir(p.c_str(), 0755); }), {}, false,
       design_open("'input.txt' is a directory")},
      {"DesignLinkLoop", replace_design([](const std::string& p) { ::symlink("input.txt", p.c_str()); }), {},
       false, design_open(system_error_text(ELOOP))},
      // Line 22: the reads.
      {"EmptyDesign", write_design(""), {}, false, design_read("End of file")},
      {"BadValue", write_design("5x\n" + design), {}, false,
       design_read("Bad real number in item 1 of list input")},
      {"ZeroRepeatCount", write_design("0*1\n" + design), {}, false,
       design_read("Zero repeat count in item 1 of list input")},
      {"RepeatCountOverflow", write_design("200000001*1\n" + design), {}, false,
       design_read("Repeat count overflow in item 1 of list input")},
      {"MantissaWithoutDigit", write_design(".\n" + design), {}, false,
       design_read("Error during floating point read")},
      {"DesignWriteOnly", chmod("input.txt", 0222), as_unprivileged(), false,
       design_read("Cannot read from file opened for WRITE")},
      {"DesignReadError",
       replace_design([](const std::string& p) { ::symlink("/proc/self/mem", p.c_str()); }), {}, false,
       design_read(system_error_text(EIO))},
      // Line 28: the open of the result file.
      {"ResultIsADirectory", [](const ScratchDir& d) { ::mkdir(d.file("output.txt").c_str(), 0755); }, {}, true,
       result_open("'output.txt' is a directory")},
      {"ResultLinkIntoMissingDirectory",
       [](const ScratchDir& d) { ::symlink("missing/output.txt", d.file("output.txt").c_str()); }, {}, true,
       result_open("File 'output.txt' does not exist")},
      {"ResultDenied",
       [](const ScratchDir& d) {
         d.write("output.txt", "earlier\n");
         ::chmod(d.file("output.txt").c_str(), 0);
       },
       as_unprivileged(), true, result_open("Permission denied trying to open file 'output.txt'")},
      {"ResultIsTheDesignFile", [](const ScratchDir& d) { ::symlink("input.txt", d.file("output.txt").c_str()); },
       {}, true, result_open(system_error_text(EBUSY))},
      // Lines 29 and 33: the writes.
      {"ResultReadOnly",
       [](const ScratchDir& d) {
         d.write("output.txt", "earlier\n");
         ::chmod(d.file("output.txt").c_str(), 0444);
       },
       as_unprivileged(), true, result_report(line::write_objective, "Cannot write to file opened for READ")},
      {"FirstRecordTooLarge", [](const ScratchDir& d) { d.write("output.txt", "earlier\n"); }, file_size_10, true,
       result_report(line::write_objective, system_error_text(EFBIG))},
      {"NoSpaceAtClose", [](const ScratchDir& d) { ::symlink("/dev/full", d.file("output.txt").c_str()); }, {},
       true, result_report(line::close_result, system_error_text(ENOSPC))},
  };
}

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// The limits: from the least at which a run reaches main, through the band
// in which the work storage is refused, to a little above it.
struct Limits {
  rlim_t reach_main;
  rlim_t complete;
  std::vector<rlim_t> tried;
};

const Limits& limits() {
  static const Limits l = [] {
    Limits l;
    l.reach_main = smallest_limit(reached_main);
    l.complete = smallest_limit([](const RunResult& r) { return r.status == 0; });
    const rlim_t band = l.complete > l.reach_main ? l.complete - l.reach_main : 0;
    for (rlim_t step = 0; step < 6; ++step) {
      const rlim_t limit = l.reach_main + band * step / 8 / 4096 * 4096;
      if (limit + 65536 < l.complete) l.tried.push_back(limit);
    }
    l.tried.push_back(l.complete + 65536);
    l.tried.push_back(l.complete + (1u << 20));
    std::printf("a good run reaches main with %lu bytes of address space and completes with %lu\n",
                static_cast<unsigned long>(l.reach_main), static_cast<unsigned long>(l.complete));
    return l;
  }();
  return l;
}

class UnderAddressSpaceLimit : public testing::TestWithParam<Row> {};

TEST_P(UnderAddressSpaceLimit, FailureGivesExactlyItsReport) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs an unlimited address space";
#endif
  const Limits& l = limits();
  // The band exists: there, storage from the heap cannot be had.
  ASSERT_LT(l.reach_main, l.complete);
  const Row& row = GetParam();
  for (rlim_t limit : l.tried) {
    SCOPED_TRACE("address space limited to " + std::to_string(limit) + " bytes, " +
                 std::to_string(l.reach_main) + " to reach main, " + std::to_string(l.complete) +
                 " to complete");
    ScratchDir dir;
    dir.write("input.txt", design);
    row.prepare(dir);
    const RunResult r = run_limited(dir, limit, row.options);
    ::chmod(dir.path().c_str(), 0777);
    if (row.after_evaluation && limit < l.complete) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, memory_report);
    } else {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, row.err);
    }
    EXPECT_EQ(r.out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, UnderAddressSpaceLimit, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace tavrel::test
