#include "design_reader.h"

#include <cerrno>
#include <charconv>
#include <string>
#include <unistd.h>

namespace tavrel {

DesignReader::DesignReader(const Unit& unit) : unit_(unit), buffer_(8192) {}

void DesignReader::fail(const char* text) const {
  failure_report(line::read_design, unit_.number, unit_.name, text);
}

int DesignReader::get() {
  if (pos_ == end_) {
    if (at_end_) return -1;
    ssize_t n;
    do {
      n = ::read(unit_.fd, buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) failure_report(line::read_design, unit_.number, unit_.name, system_error_text(errno));
    if (n == 0) {
      at_end_ = true;
      return -1;
    }
    pos_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
  return static_cast<unsigned char>(buffer_[pos_++]);
}

// Minimal form: skips blank lines, takes one number ended by a blank, tab,
// comma, slash or line end, and discards the rest of its line.
void DesignReader::read(double& x) {
  if (unit_.access == Access::write_only) fail("Cannot read from file opened for WRITE");
  int c;
  do {
    c = get();
    if (c < 0) fail("End of file");
  } while (c == ' ' || c == '\t' || c == '\n' || c == '\r');
  std::string text;
  while (c >= 0 && c != ' ' && c != '\t' && c != ',' && c != '/' && c != '\n' && c != '\r') {
    text.push_back(static_cast<char>(c));
    c = get();
  }
  while (c >= 0 && c != '\n') c = get();
  const char* begin = text.data();
  if (!text.empty() && text[0] == '+') ++begin;
  double value;
  auto [p, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (ec != std::errc() || p != text.data() + text.size()) fail("Bad real number in item 1 of list input");
  x = value;
}

}  // namespace tavrel
