// The result file: one F27.16 record per value, written through one buffer.
#pragma once

#include <cstddef>

#include "runtime.h"

namespace tavrel {

// Formats v as an F27.16 field: exactly 27 characters, no terminator.
void format_f27_16(double v, char (&field)[27]);

class ResultWriter {
 public:
  explicit ResultWriter(const Unit& unit);
  // Writes v as one record (field and line feed) for the statement at `line`.
  void write(int line, double v);
  // Hands over what is buffered and closes the unit (statement line 33).
  void close();

 private:
  void flush(int line);
  const Unit& unit_;
  char buffer_[8192];
  std::size_t used_ = 0;
};

}  // namespace tavrel
