// What a failure report would have shown, thrown by the fuzzing process's
// stand-in for the run-time services.
#pragma once

#include <string>

namespace tavrel::fuzz {

struct ReportedFailure {
  int line;
  int unit;
  std::string file;
  std::string text;
};

}  // namespace tavrel::fuzz
