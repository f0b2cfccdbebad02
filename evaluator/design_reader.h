// The reader behind the read statement at line 22: list-directed reading of
// one real value per statement from the design file.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "runtime.h"

namespace tavrel {

class DesignReader {
 public:
  explicit DesignReader(const Unit& unit);
  // Executes one read statement: takes one value from the file into x, or
  // leaves x unchanged when the statement takes no value. A failed read ends
  // the run with the failure report of line 22; storage that cannot be
  // obtained ends it with the operating-system error report.
  void read(double& x);

 private:
  // Characters: taking one (from the pending slot, else from the file) and
  // handing one back into the pending slot.
  int take();
  void hand_back(int c) { pending_ = c; }
  int next_byte();
  int skip_blanks();

  void separator_step();
  void further_blank_lines();
  void discard_through_line_feed();

  // Scanning of the value. Each returns true when the read takes a value,
  // which is then in `value`.
  bool scan_value(double& value);
  bool no_value(int separator);
  bool signed_value(int sign, double& value);
  bool after_sign(int c, double& value);
  bool digits(bool count_allowed, double& value);
  bool repeat_form(double& value);
  bool named_value(int c, double& value);
  bool exponent_letter(double& value);
  bool exponent_digits(int c, double& value);
  bool end_of_value(int separator, double& value);

  [[noreturn]] void bad_value();
  [[noreturn]] void fail(std::string_view text) const;

  const Unit& unit_;
  std::array<char, 8192> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;

  // State of one read, reset when a read starts.
  int pending_ = -1;  // the character handed back, or -1
  bool end_of_line_ = false;
  bool comma_ = false;
  bool point_ = false;
  std::string text_;  // the value text in normalised form
};

}  // namespace tavrel
