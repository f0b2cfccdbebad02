// Process-level services of a run: the data units, the open rule and the
// three failure reports with their exit statuses. The reports are built in
// fixed buffers and throw nothing: they must work when no storage is left.
#pragma once

#include <string_view>
#include <sys/types.h>

namespace tavrel {

// Statement line numbers of the main program; every report shows them.
namespace line {
constexpr int open_design = 20;
constexpr int read_design = 22;
constexpr int close_design = 24;
constexpr int open_result = 28;
constexpr int write_objective = 29;
constexpr int write_constraint = 31;
constexpr int close_result = 33;
constexpr int write_done = 35;
}  // namespace line

// Unit numbers of the data streams.
namespace unit {
constexpr int standard_output = 6;
constexpr int design = 7;
constexpr int result = 8;
}  // namespace unit

enum class Access { read_write, read_only, write_only };

// A file connected to a unit by the open rule.
struct Unit {
  int number = 0;
  int fd = -1;
  std::string_view name;  // without trailing blanks
  Access access = Access::read_write;
  // The file's identity, from the open.
  dev_t device = 0;
  ino_t inode = 0;
  bool regular = false;
};

// Opens `name` by the open rule: read-write, else read-only, else write-only,
// creating a missing file with mode 0666 less the umask and never truncating.
// The descriptor is never 0, 1 or 2. A failed open ends the run with the
// failure report of statement `line`. `name` must outlive the unit.
Unit open_unit(int line, int number, std::string_view name);

// Ends the run with the failure report of a failed open at `line` when `unit`
// is the regular file `other`: writing it would overwrite that file. The
// unit is closed first; the message is the system's description of EBUSY.
void refuse_same_file(int line, const Unit& unit, const Unit& other);

// Prefix of every message line; it marks a run-time error of this program.
constexpr std::string_view message_prefix = "tavrel run-time error: ";

// Failure report: locus line and message line on standard error, exit 2.
// `file` is the name connected to the unit, empty after a failed open.
[[noreturn]] void failure_report(int line, int unit_number, std::string_view file,
                                 std::string_view text);

// Operating-system error report for a failed allocation: the system's
// description of `errnum`, then "Memory allocation failed"; exit 1.
[[noreturn]] void os_error_report(int errnum);

// Run-time error report: the message line alone; exit 2.
[[noreturn]] void runtime_error_report(std::string_view text);

// The system's description of an error number; the text stays valid until
// the next call in the same thread.
const char* system_error_text(int errnum);

// Sets the floating-point environment of the run: all five traps disabled,
// rounding to nearest, x87 precision control at its 64-bit significand.
void set_floating_point_environment();

}  // namespace tavrel
