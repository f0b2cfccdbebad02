#include "design_reader.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unistd.h>

namespace tavrel {
namespace {

constexpr int line_feed = '\n';
constexpr int carriage_return = '\r';

// Character classes of the design file; every byte is one character and no
// encoding is interpreted.
bool is_blank(int c) { return c == ' ' || c == '\t'; }
bool is_line_end(int c) { return c == line_feed || c == carriage_return; }
bool is_separator(int c) { return is_blank(c) || c == ',' || c == '/' || is_line_end(c); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_sign(int c) { return c == '+' || c == '-'; }
bool is_exponent_letter(int c) { return c == 'E' || c == 'e' || c == 'D' || c == 'd'; }
int ascii_lower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }
bool starts_named_value(int c) { return ascii_lower(c) == 'i' || ascii_lower(c) == 'n'; }

constexpr std::string_view bad_real_number = "Bad real number in item 1 of list input";
// The conversion's own failure: a mantissa without a digit is no number.
constexpr std::string_view floating_point_read_error = "Error during floating point read";

}  // namespace

DesignReader::DesignReader(const Unit& unit) : unit_(unit) {}

void DesignReader::fail(std::string_view text) const {
  failure_report(line::read_design, unit_.number, unit_.name, text);
}

void DesignReader::read(double& x) {
  if (unit_.access == Access::write_only) fail("Cannot read from file opened for WRITE");
  pending_ = -1;
  end_of_line_ = false;
  comma_ = false;
  point_ = false;
  empty_value_text();
  double value = 0.0;
  bool taken = false;
  // Start of the read: a separator first on the line either ends the read
  // without a value or, when it ended a line, lets the blank lines go by.
  const int c = skip_blanks();
  if (c == ',' || c == '/' || is_line_end(c)) {
    separator_step();
    if (!comma_ && end_of_line_) {
      further_blank_lines();
      taken = scan_value(value);
    }
  } else {
    taken = scan_value(value);
  }
  // The rest of the line is not read by later statements.
  if (!end_of_line_) discard_through_line_feed();
  if (taken) x = value;
}

void DesignReader::empty_value_text() {
  sign_ = 0;
  named_ = Named::none;
  any_digit_ = false;
  mantissa_digits_ = 0;
  integer_digits_ = 0;
  first_significant_ = 0;
  kept_ = 0;
  sticky_ = false;
  negative_exponent_ = false;
  exponent_ = 0;
}

void DesignReader::mantissa_digit(int c) {
  any_digit_ = true;
  if (c != '0' || kept_ > 0) {
    if (kept_ == 0) first_significant_ = mantissa_digits_;
    if (kept_ < kept_digits) {
      significant_[kept_++] = static_cast<char>(c);
    } else if (c != '0') {
      sticky_ = true;
    }
  }
  ++mantissa_digits_;
  if (!point_) ++integer_digits_;
}

void DesignReader::exponent_digit(int c) {
  // Beyond this the value is an infinity or a zero anyway; the bound keeps
  // the exponent arithmetic inside 64 bits for exponents of any length.
  constexpr std::int64_t exponent_bound = 1'000'000'000'000'000;
  exponent_ = std::min(exponent_ * 10 + (c - '0'), exponent_bound);
}

// The magnitude of the mantissa and exponent scanned, correctly rounded to
// the nearest double whatever the locale and however many digits it has.
double DesignReader::decimal_magnitude() const {
  if (kept_ == 0) return 0.0;
  // The value is 0.ddd times ten to the power `scale`, ddd its significant
  // digits; it lies at or above 1e309 or below 1e-324 outside these.
  const std::int64_t scale =
      integer_digits_ - first_significant_ + (negative_exponent_ ? -exponent_ : exponent_);
  constexpr double infinity = std::numeric_limits<double>::infinity();
  if (scale > 400) return infinity;
  if (scale < -400) return 0.0;

  // The kept digits, a 1 behind them for any non-zero digit that was not
  // kept, and the exponent of the last digit.
  char text[kept_digits + 1 + 8];
  std::size_t n = kept_;
  std::copy_n(significant_.data(), kept_, text);
  if (sticky_) text[n++] = '1';
  text[n++] = 'e';
  const auto written = std::to_chars(text + n, text + sizeof text, scale - static_cast<std::int64_t>(n - 1));
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text, written.ptr, value);
  (void)end;
  if (ec == std::errc::result_out_of_range) return scale > 0 ? infinity : 0.0;
  return value;
}

int DesignReader::next_byte() {
  if (pos_ == end_) {
    ssize_t n;
    do {
      n = ::read(unit_.fd, buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) fail(system_error_text(errno));
    if (n == 0) fail("End of file");
    pos_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
  return static_cast<unsigned char>(buffer_[pos_++]);
}

int DesignReader::take() {
  int c;
  if (pending_ >= 0) {
    c = pending_;
    pending_ = -1;
  } else {
    c = next_byte();
  }
  end_of_line_ = is_line_end(c);
  return c;
}

int DesignReader::skip_blanks() {
  int c;
  while (is_blank(c = take())) {
  }
  hand_back(c);
  return c;
}

// Consumes the separator that ends a value or starts a read: a comma with
// the blanks around it, a slash, an LF, or a CR with the LF behind it.
void DesignReader::separator_step() {
  skip_blanks();
  comma_ = false;
  const int c = take();
  if (c == ',') {
    comma_ = true;
    skip_blanks();
  } else if (c == carriage_return) {
    const int next = take();
    if (next != line_feed) hand_back(next);
  } else if (c != '/' && c != line_feed) {
    hand_back(c);
  }
}

// Skips empty lines, and lines holding only a comma, after the line that the
// read started on; a slash or a comma before the value is consumed.
void DesignReader::further_blank_lines() {
  for (;;) {
    skip_blanks();
    const int c = take();
    if (is_line_end(c)) continue;
    if (c == '/') return;
    if (c == ',') {
      if (is_line_end(skip_blanks())) continue;
      return;
    }
    hand_back(c);
    return;
  }
}

void DesignReader::discard_through_line_feed() {
  while (take() != line_feed) {
  }
}

void DesignReader::bad_value() {
  discard_through_line_feed();
  fail(bad_real_number);
}

// A separator where the value should begin: the read takes no value.
bool DesignReader::no_value(int separator) {
  hand_back(separator);
  separator_step();
  return false;
}

bool DesignReader::signed_value(int sign, double& value) {
  sign_ = sign;
  return after_sign(take(), value);
}

// The first character of the value.
bool DesignReader::scan_value(double& value) {
  const int c = take();
  if (is_separator(c)) return no_value(c);
  if (is_sign(c)) return signed_value(c, value);
  if (c == '.') {
    point_ = true;
    return digits(true, value);
  }
  if (is_digit(c)) {
    mantissa_digit(c);
    return digits(true, value);
  }
  if (starts_named_value(c)) return named_value(c, value);
  bad_value();
}

// After a sign, or after the sign that a repeat count puts in front.
bool DesignReader::after_sign(int c, double& value) {
  if (is_digit(c)) {
    mantissa_digit(c);
    return digits(false, value);
  }
  if (c == '.') {
    point_ = true;
    return digits(false, value);
  }
  if (starts_named_value(c)) return named_value(c, value);
  bad_value();
}

// The digits of the mantissa with at most one point. An asterisk makes the
// digits so far a repeat count, if the value began with a digit and has no
// point. A sign directly behind the digits starts the exponent.
bool DesignReader::digits(bool count_allowed, double& value) {
  for (;;) {
    const int c = take();
    if (is_digit(c)) {
      mantissa_digit(c);
    } else if (c == '.' && !point_) {
      point_ = true;
    } else if (c == '*' && count_allowed && !point_) {
      return repeat_form(value);
    } else if (is_sign(c)) {
      negative_exponent_ = c == '-';
      return exponent_digits(take(), value);
    } else if (is_exponent_letter(c)) {
      return exponent_letter(value);
    } else if (is_separator(c)) {
      return end_of_value(c, value);
    } else {
      bad_value();
    }
  }
}

// r*value: the statement reads one value, so only the count's range matters.
// The count is the digits so far: all before any point, none a sign.
bool DesignReader::repeat_form(double& value) {
  if (kept_ == 0) fail("Zero repeat count in item 1 of list input");
  const std::int64_t count_digits = integer_digits_ - first_significant_;
  if (count_digits > 9 || (count_digits == 9 && std::string_view(significant_.data(), 9) > "200000000"))
    fail("Repeat count overflow in item 1 of list input");
  empty_value_text();
  const int c = take();
  if (is_separator(c)) return no_value(c);
  if (is_sign(c)) return signed_value(c, value);
  return after_sign(c, value);
}

// INF, INFINITY or NAN in any case, ended by a separator.
bool DesignReader::named_value(int c, double& value) {
  const bool infinity = ascii_lower(c) == 'i';
  const auto expect = [this](std::string_view letters) {
    for (char letter : letters)
      if (ascii_lower(take()) != letter) bad_value();
  };
  expect(infinity ? "nf" : "an");
  c = take();
  if (infinity && ascii_lower(c) == 'i') {
    expect("nity");
    c = take();
  }
  if (!is_separator(c)) bad_value();
  named_ = infinity ? Named::infinity : Named::nan;
  return end_of_value(c, value);
}

bool DesignReader::exponent_letter(double& value) {
  int c = take();
  if (is_sign(c)) {
    negative_exponent_ = c == '-';
    c = take();
  }
  return exponent_digits(c, value);
}

bool DesignReader::exponent_digits(int c, double& value) {
  if (!is_digit(c)) bad_value();
  for (;;) {
    exponent_digit(c);
    c = take();
    if (is_digit(c)) continue;
    if (is_separator(c)) return end_of_value(c, value);
    bad_value();
  }
}

// The value ends at its separator, which is consumed; then it is converted.
// A mantissa without a digit is no number, which the conversion reports.
bool DesignReader::end_of_value(int separator, double& value) {
  hand_back(separator);
  separator_step();
  if (named_ == Named::nan) {
    // One quiet NaN whatever the sign written: the sign of a NaN means nothing.
    value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  double magnitude;
  if (named_ == Named::infinity) {
    magnitude = std::numeric_limits<double>::infinity();
  } else {
    if (!any_digit_) fail(floating_point_read_error);
    magnitude = decimal_magnitude();
  }
  value = sign_ == '-' ? -magnitude : magnitude;
  return true;
}

}  // namespace tavrel
