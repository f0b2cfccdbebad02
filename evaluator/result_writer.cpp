#include "result_writer.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel {
namespace {

constexpr int field_width = 27;
constexpr int decimals = 16;
constexpr std::size_t record_size = field_width + 1;

void right_align(const char* text, int length, char (&field)[27]) {
  std::memset(field, ' ', field_width - length);
  std::memcpy(field + field_width - length, text, length);
}

}  // namespace

void format_f27_16(double v, char (&field)[27]) {
  if (std::isnan(v)) {
    right_align("NaN", 3, field);
    return;
  }
  if (std::isinf(v)) {
    right_align(v > 0 ? "+Infinity" : "-Infinity", 9, field);
    return;
  }
  const bool negative = std::signbit(v);

  // The 23-digit form of the magnitude, "d.ddd...de+XX": to_chars rounds the
  // exact binary value to nearest with ties to even and ignores the locale.
  char form[32];
  const auto converted = std::to_chars(form, form + sizeof form - 1, std::fabs(v),
                                       std::chars_format::scientific, 22);
  *converted.ptr = '\0';
  char digit[23];
  digit[0] = static_cast<char>(form[0] - '0');
  for (int k = 1; k < 23; ++k) digit[k] = static_cast<char>(form[k + 1] - '0');
  int exponent = 0;
  std::from_chars(form + 26, converted.ptr, exponent);  // form[24] is 'e'
  if (form[25] == '-') exponent = -exponent;

  // More integer digits than the field holds, even before any carry.
  const int max_integer_digits = field_width - 1 - decimals - (negative ? 1 : 0);
  if (exponent >= max_integer_digits) {
    std::memset(field, '*', field_width);
    return;
  }

  // r[1..n] holds the decimal places from 10^top down to 10^-16, r[n + 1] the
  // 17th decimal; r[0] takes a carry that lengthens the integer part. Places
  // beyond the 23rd significant digit are 0.
  const int top = exponent > 0 ? exponent : 0;
  const int n = top + 1 + decimals;
  char r[field_width + 2];
  r[0] = 0;
  for (int i = 1; i <= n + 1; ++i) {
    const int k = exponent - (top - (i - 1));  // index into the 23 digits
    r[i] = (k >= 0 && k < 23) ? digit[k] : 0;
  }
  if (r[n + 1] >= 5) {
    int i = n;
    while (++r[i] == 10) r[i--] = 0;
  }

  char text[field_width + 2];
  int length = 0;
  if (negative) text[length++] = '-';
  const int first = r[0] != 0 ? 0 : 1;
  const int integer_digits = n - decimals - first + 1;
  if (length + integer_digits + 1 + decimals > field_width) {
    std::memset(field, '*', field_width);
    return;
  }
  for (int i = first; i <= n - decimals; ++i) text[length++] = static_cast<char>('0' + r[i]);
  text[length++] = '.';
  for (int i = n - decimals + 1; i <= n; ++i) text[length++] = static_cast<char>('0' + r[i]);
  right_align(text, length, field);
}

ResultWriter::ResultWriter(const Unit& unit) : unit_(unit) {}

void ResultWriter::fail(int line, int errnum) const {
  failure_report(line, unit_.number, unit_.name, system_error_text(errnum));
}

void ResultWriter::cut(int line, off_t length) {
  int rc;
  do {
    rc = ::ftruncate(unit_.fd, length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) fail(line, errno);
}

// Start of the first write statement: a regular file loses its earlier
// content now, whatever happens later. Pipes, terminals and devices are
// written as they are.
void ResultWriter::begin_first_record(int line) {
  struct stat st;
  if (::fstat(unit_.fd, &st) != 0) fail(line, errno);
  regular_ = S_ISREG(st.st_mode);
  held_bytes_ = regular_ && st.st_size > 0;
  terminal_ = S_ISCHR(st.st_mode) && ::isatty(unit_.fd);
  if (regular_) cut(line, 0);
}

// Hands the buffer to the system; an interrupted write is repeated and a
// short write continued with the bytes the system did not take.
void ResultWriter::hand_over(int line) {
  std::size_t done = 0;
  while (done < used_) {
    const ssize_t n = ::write(unit_.fd, buffer_ + done, used_ - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(line, errno);
    }
    done += static_cast<std::size_t>(n);
    handed_over_ += n;
  }
  used_ = 0;
}

void ResultWriter::write(int line, double v) {
  if (unit_.access == Access::read_only)
    failure_report(line, unit_.number, unit_.name, "Cannot write to file opened for READ");
  const bool first = records_ == 0;
  if (first) begin_first_record(line);

  if (used_ + record_size > sizeof buffer_) hand_over(line);
  char field[field_width];
  format_f27_16(v, field);
  std::memcpy(buffer_ + used_, field, field_width);
  buffer_[used_ + field_width] = '\n';
  used_ += record_size;
  ++records_;

  if (terminal_) {
    hand_over(line);
  } else if (first && held_bytes_) {
    // The old content must not outlive record 1, however the run ends.
    hand_over(line);
    cut(line, handed_over_);
  }
}

void ResultWriter::close() {
  hand_over(line::close_result);
  if (::close(unit_.fd) != 0) fail(line::close_result, errno);
}

}  // namespace tavrel
