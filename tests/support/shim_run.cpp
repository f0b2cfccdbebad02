/*
 * Adds a child hook that preloads the shim and sets its variables, then returns the log with one
 * entry per line.
 */
#include "shim_run.h"

#include <cstdlib>
#include <sstream>

namespace tavrel::test {

ShimRun run_with_shim(const ScratchDir& dir, const std::string& fault, RunOptions options,
                      const std::string& malloc_fail) {
  const std::string log = dir.file("io.log");
  // `then` copies the caller's hook before the assignment replaces it.
  options.in_child = [log, fault, malloc_fail, then = options.in_child] {
    ::setenv("LD_PRELOAD", TAVREL_IO_SHIM, 1);
    ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    ::setenv("TAVREL_IO_LOG", log.c_str(), 1);
    if (!fault.empty()) ::setenv("TAVREL_IO_FAULT", fault.c_str(), 1);
    if (!malloc_fail.empty()) ::setenv("TAVREL_MALLOC_FAIL", malloc_fail.c_str(), 1);
    if (then) then();
  };
  ShimRun run;
  run.result = run_tavrel(dir.path(), options);
  // The shim appends, so a second run in the same directory also returns the first run's lines.
  std::istringstream lines(dir.read("io.log"));
  for (std::string line; std::getline(lines, line);) run.calls.push_back(line);
  return run;
}

}  // namespace tavrel::test
