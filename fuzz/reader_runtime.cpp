// The run-time services that the reader calls, for running it in the fuzzing
// process: a failure throws instead of ending the process, so that the
// target can compare it and go on with the next input.
#include <cerrno>
#include <cstring>
#include <string>

#include "reader_failure.h"
#include "runtime.h"

namespace tavrel {

void failure_report(int line, int unit_number, std::string_view file, std::string_view text) {
  throw fuzz::ReportedFailure{line, unit_number, std::string(file), std::string(text)};
}

void os_error_report(int errnum) {
  throw fuzz::ReportedFailure{0, 0, "", std::string("Operating system error: ") + system_error_text(errnum)};
}

void runtime_error_report(std::string_view text) {
  throw fuzz::ReportedFailure{0, 0, "", std::string(text)};
}

const char* system_error_text(int errnum) {
  thread_local char buffer[256];
  return strerror_r(errnum, buffer, sizeof buffer);
}

}  // namespace tavrel
