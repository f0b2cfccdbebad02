#include "result_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace tavrel {

// Minimal form: printf's fixed-point conversion, asterisks when too wide.
void format_f27_16(double v, char (&field)[27]) {
  char text[400];
  int n = std::snprintf(text, sizeof text, "%27.16f", v);
  if (n != 27) {
    std::memset(field, '*', 27);
    return;
  }
  std::memcpy(field, text, 27);
}

ResultWriter::ResultWriter(const Unit& unit) : unit_(unit) {}

void ResultWriter::write(int line, double v) {
  if (unit_.access == Access::read_only)
    failure_report(line, unit_.number, unit_.name, "Cannot write to file opened for READ");
  if (line == line::write_objective && ::ftruncate(unit_.fd, 0) != 0)
    failure_report(line, unit_.number, unit_.name, system_error_text(errno));
  char field[27];
  format_f27_16(v, field);
  std::memcpy(buffer_ + used_, field, 27);
  buffer_[used_ + 27] = '\n';
  used_ += 28;
}

void ResultWriter::flush(int line) {
  std::size_t done = 0;
  while (done < used_) {
    ssize_t n = ::write(unit_.fd, buffer_ + done, used_ - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure_report(line, unit_.number, unit_.name, system_error_text(errno));
    done += static_cast<std::size_t>(n);
  }
  used_ = 0;
}

void ResultWriter::close() {
  flush(line::close_result);
  if (::close(unit_.fd) != 0) failure_report(line::close_result, unit_.number, unit_.name, system_error_text(errno));
}

}  // namespace tavrel
