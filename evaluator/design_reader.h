// The reader behind the read statement at line 22: list-directed reading of
// one real value per statement from the design file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime.h"

namespace tavrel {

class DesignReader {
 public:
  explicit DesignReader(const Unit& unit);
  // Executes one read statement: takes one value from the file into x, or
  // leaves x unchanged when the statement takes no value. A failed read ends
  // the run with the failure report of line 22. A value of any length is
  // read in the reader's own fixed storage.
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

  // The value text, kept in bounded form as it is scanned.
  void mantissa_digit(int c);
  void exponent_digit(int c);
  void empty_value_text();
  double decimal_magnitude() const;

  [[noreturn]] void bad_value();
  [[noreturn]] void fail(std::string_view text) const;

  // Every double and every midpoint between neighbouring doubles has at most
  // 768 significant decimal digits, so the first 800 significant digits and
  // whether any digit behind them is non-zero round as the whole mantissa.
  static constexpr std::size_t kept_digits = 800;

  const Unit& unit_;
  std::array<char, 8192> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;

  // State of one read, reset when a read starts.
  int pending_ = -1;  // the character handed back, or -1
  bool end_of_line_ = false;
  bool comma_ = false;
  bool point_ = false;

  // The value text: the sign, then either a named value or the mantissa's
  // digits (the point's place given by the count of integer digits) and
  // the exponent.
  int sign_ = 0;  // '+', '-', or 0 when none is written
  enum class Named { none, infinity, nan } named_ = Named::none;
  bool any_digit_ = false;             // the mantissa has a digit
  std::int64_t mantissa_digits_ = 0;   // all of them, zeros included
  std::int64_t integer_digits_ = 0;    // those before the point
  std::int64_t first_significant_ = 0;  // index of the first non-zero digit
  std::array<char, kept_digits> significant_;  // from the first non-zero digit on
  std::size_t kept_ = 0;
  bool sticky_ = false;  // a non-zero digit behind the kept ones
  bool negative_exponent_ = false;
  std::int64_t exponent_ = 0;  // its magnitude, held at a bound
};

}  // namespace tavrel
