// Runs the tavrel binary with the system-call shim (io_shim.cpp) preloaded.
#pragma once

#include <string>
#include <vector>

#include "scratch_run.h"

namespace tavrel::test {

struct ShimRun {
  RunResult result;
  std::vector<std::string> calls;  // the lines of the shim's log
};

// `fault` is a TAVREL_IO_FAULT text, `malloc_fail` a TAVREL_MALLOC_FAIL size,
// each unset when empty. The caller's `in_child` still runs, after the shim's
// variables are set. The log goes to "io.log" in `dir`.
ShimRun run_with_shim(const ScratchDir& dir, const std::string& fault = "", RunOptions options = {},
                      const std::string& malloc_fail = "");

}  // namespace tavrel::test
