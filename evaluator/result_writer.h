// The result file: one F27.16 record per value, written through one buffer.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "runtime.h"

namespace tavrel {

// Formats v as an F27.16 field: exactly 27 characters, no terminator.
// The digits are those of v rounded to 23 significant digits (ties to even),
// then cut at the 16th decimal, the 17th decimal alone deciding the round-up.
// Negative values and negative zero get "-"; a text wider than the field
// gives 27 asterisks; NaN and the infinities are right-aligned words.
// Independent of the locale; allocates nothing.
void format_f27_16(double v, char (&field)[27]);

// Writes the records of the result file. The first record empties a regular
// file; a file that held bytes when it was opened gets record 1 at once and is
// cut behind it; the other records wait in the buffer until the close, except
// on a terminal, which gets each record at the end of its statement.
class ResultWriter {
 public:
  explicit ResultWriter(const Unit& unit);
  // Writes v as one record (field and line feed) for the statement at `line`.
  void write(int line, double v);
  // Hands over what is buffered and closes the unit (statement line 33).
  void close();

 private:
  void begin_first_record(int line);
  void hand_over(int line);
  void cut(int line, off_t length);
  [[noreturn]] void fail(int line, int errnum) const;

  const Unit& unit_;
  std::size_t records_ = 0;
  bool regular_ = false;     // a regular file: cut at the first record
  bool held_bytes_ = false;  // a regular file that was not empty when opened
  bool terminal_ = false;    // records are handed over one by one
  off_t handed_over_ = 0;    // bytes the system has taken, from the file's start
  char buffer_[8192];
  std::size_t used_ = 0;
};

}  // namespace tavrel
