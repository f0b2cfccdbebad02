// The reader behind the read statement at line 22: list-directed reading of
// one real value per statement from the design file.
#pragma once

#include <cstddef>
#include <vector>

#include "runtime.h"

namespace tavrel {

class DesignReader {
 public:
  explicit DesignReader(const Unit& unit);
  // Executes one read statement: takes one value from the file into x, or
  // leaves x unchanged when the statement takes no value. A failed read ends
  // the run with the failure report of line 22.
  void read(double& x);

 private:
  int get();  // next byte, or -1 at the end of the file
  [[noreturn]] void fail(const char* text) const;

  const Unit& unit_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool at_end_ = false;
};

}  // namespace tavrel
