#include "design_reader.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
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

// The magnitude of an unsigned decimal in normalised form (digits with at
// most one point, then optionally 'e', a sign and digits), correctly rounded
// to the nearest double whatever the locale and however many digits it has.
// Empty when the mantissa holds no digit.
std::optional<double> decimal_magnitude(std::string_view text) {
  const std::size_t e = text.find('e');
  const std::string_view mantissa = text.substr(0, e);

  // Beyond this the value is an infinity or a zero anyway; the bound keeps
  // the exponent arithmetic inside 64 bits for exponents of any length.
  constexpr std::int64_t exponent_bound = 1'000'000'000'000'000;
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    const std::string_view written = text.substr(e + 1);  // sign, then digits
    for (char d : written.substr(1)) exponent = std::min(exponent * 10 + (d - '0'), exponent_bound);
    if (written[0] == '-') exponent = -exponent;
  }

  // The significant digits, without leading and trailing zeros, and the
  // decimal exponent of the value written as 0.ddd times a power of ten.
  std::string significant;
  bool any_digit = false;
  bool after_point = false;
  std::int64_t integer_digits = 0;
  std::int64_t index = 0;
  std::int64_t first_significant = 0;
  for (char c : mantissa) {
    if (c == '.') {
      after_point = true;
      continue;
    }
    any_digit = true;
    if (c != '0' || !significant.empty()) {
      if (significant.empty()) first_significant = index;
      significant.push_back(c);
    }
    ++index;
    if (!after_point) ++integer_digits;
  }
  if (!any_digit) return std::nullopt;
  while (!significant.empty() && significant.back() == '0') significant.pop_back();
  if (significant.empty()) return 0.0;

  const std::int64_t scale = integer_digits - first_significant + exponent;
  constexpr double infinity = std::numeric_limits<double>::infinity();
  // 0.ddd e scale lies at or above 1e309 or below 1e-324 outside these.
  if (scale > 400) return infinity;
  if (scale < -400) return 0.0;

  const std::int64_t digits = static_cast<std::int64_t>(significant.size());
  significant += 'e';
  significant += std::to_string(scale - digits);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(significant.data(), significant.data() + significant.size(), value);
  (void)end;
  if (ec == std::errc::result_out_of_range) return scale > 0 ? infinity : 0.0;
  return value;
}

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
  text_.clear();
  try {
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
  } catch (const std::bad_alloc&) {
    os_error_report(ENOMEM);
  }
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
  text_.push_back(static_cast<char>(sign));
  return after_sign(take(), value);
}

// The first character of the value.
bool DesignReader::scan_value(double& value) {
  const int c = take();
  if (is_separator(c)) return no_value(c);
  if (is_sign(c)) return signed_value(c, value);
  if (c == '.') {
    text_.push_back('.');
    point_ = true;
    return digits(true, value);
  }
  if (is_digit(c)) {
    text_.push_back(static_cast<char>(c));
    return digits(true, value);
  }
  if (starts_named_value(c)) return named_value(c, value);
  bad_value();
}

// After a sign, or after the sign that a repeat count puts in front.
bool DesignReader::after_sign(int c, double& value) {
  if (is_digit(c)) {
    text_.push_back(static_cast<char>(c));
    return digits(false, value);
  }
  if (c == '.') {
    text_.push_back('.');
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
      text_.push_back(static_cast<char>(c));
    } else if (c == '.' && !point_) {
      text_.push_back('.');
      point_ = true;
    } else if (c == '*' && count_allowed && !point_) {
      return repeat_form(value);
    } else if (is_sign(c)) {
      text_.push_back('e');
      text_.push_back(static_cast<char>(c));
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
bool DesignReader::repeat_form(double& value) {
  std::string_view count = text_;
  count.remove_prefix(std::min(count.find_first_not_of('0'), count.size()));
  if (count.empty()) fail("Zero repeat count in item 1 of list input");
  if (count.size() > 9 || (count.size() == 9 && count > "200000000"))
    fail("Repeat count overflow in item 1 of list input");
  text_.clear();
  const int c = take();
  if (is_separator(c)) return no_value(c);
  if (is_sign(c)) return signed_value(c, value);
  text_.push_back('+');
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
  text_ += infinity ? "inf" : "nan";
  return end_of_value(c, value);
}

bool DesignReader::exponent_letter(double& value) {
  text_.push_back('e');
  int c = take();
  if (is_sign(c)) {
    text_.push_back(static_cast<char>(c));
    c = take();
  } else {
    text_.push_back('+');
  }
  return exponent_digits(c, value);
}

bool DesignReader::exponent_digits(int c, double& value) {
  if (!is_digit(c)) bad_value();
  for (;;) {
    text_.push_back(static_cast<char>(c));
    c = take();
    if (is_digit(c)) continue;
    if (is_separator(c)) return end_of_value(c, value);
    bad_value();
  }
}

// The value ends at its separator, which is consumed; then it is converted.
// A mantissa without a digit is no number.
bool DesignReader::end_of_value(int separator, double& value) {
  hand_back(separator);
  separator_step();
  std::string_view text = text_;
  const bool negative = text[0] == '-';
  if (is_sign(text[0])) text.remove_prefix(1);
  double magnitude;
  if (text == "nan") {
    // One quiet NaN whatever the sign written: the sign of a NaN means nothing.
    value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (text == "inf") {
    magnitude = std::numeric_limits<double>::infinity();
  } else {
    const std::optional<double> converted = decimal_magnitude(text);
    if (!converted) fail(bad_real_number);
    magnitude = *converted;
  }
  value = negative ? -magnitude : magnitude;
  return true;
}

}  // namespace tavrel
