#include "runtime.h"

#include <cerrno>
#include <cfenv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <fpu_control.h>
#endif

namespace tavrel {
namespace {

// One write of the whole line; if standard error cannot take it, it is lost.
void write_stderr(std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(2, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string open_failure_text(int errnum, const std::string& name) {
  switch (errnum) {
    case ENOENT: return "File '" + name + "' does not exist";
    case EACCES: return "Permission denied trying to open file '" + name + "'";
    case EISDIR: return "'" + name + "' is a directory";
    default: return system_error_text(errnum);
  }
}

int try_open(const std::string& name, int mode) {
  int fd;
  do {
    fd = ::open(name.c_str(), mode | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Keeps data files off the descriptors of the standard streams.
int move_above_standard_streams(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

}  // namespace

std::string system_error_text(int errnum) {
  char buffer[256];
  return std::string(strerror_r(errnum, buffer, sizeof buffer));
}

Unit open_unit(int line, int number, std::string_view name_field) {
  std::string name(name_field);
  while (!name.empty() && name.back() == ' ') name.pop_back();

  Unit u;
  u.number = number;
  u.name = name;
  u.access = Access::read_write;
  int fd = try_open(name, O_RDWR);
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    u.access = Access::read_only;
    fd = try_open(name, O_RDONLY);
    if (fd < 0 && errno == EACCES) {
      u.access = Access::write_only;
      fd = try_open(name, O_WRONLY);
    }
  }
  if (fd >= 0) fd = move_above_standard_streams(fd);
  if (fd < 0) failure_report(line, number, "", open_failure_text(errno, name));
  u.fd = fd;
  return u;
}

void failure_report(int line, int unit_number, std::string_view file, std::string_view text) {
  std::string locus = "At line " + std::to_string(line) + " of file tavrel (unit = " +
                      std::to_string(unit_number) + ", file = '" + std::string(file) + "')\n";
  write_stderr(locus);
  std::string message = std::string(message_prefix) + std::string(text) + "\n";
  write_stderr(message);
  std::_Exit(2);
}

void os_error_report(int errnum) {
  // Built in a fixed buffer: storage may be exhausted.
  char buffer[512];
  char description[256];
  const char* text = strerror_r(errnum, description, sizeof description);
  int n = std::snprintf(buffer, sizeof buffer, "Operating system error: %s\nMemory allocation failed\n", text);
  if (n > 0) write_stderr(std::string_view(buffer, std::min<std::size_t>(n, sizeof buffer - 1)));
  std::_Exit(1);
}

void runtime_error_report(std::string_view text) {
  std::string message = std::string(message_prefix) + std::string(text) + "\n";
  write_stderr(message);
  std::_Exit(2);
}

void set_floating_point_environment() {
  std::fesetround(FE_TONEAREST);
  fedisableexcept(FE_ALL_EXCEPT);
  std::feclearexcept(FE_ALL_EXCEPT);
#if defined(__x86_64__) || defined(__i386__)
  fpu_control_t cw;
  _FPU_GETCW(cw);
  cw = (cw & ~_FPU_EXTENDED & ~_FPU_DOUBLE & ~_FPU_SINGLE) | _FPU_EXTENDED;
  cw |= _FPU_MASK_IM | _FPU_MASK_DM | _FPU_MASK_ZM | _FPU_MASK_OM | _FPU_MASK_UM | _FPU_MASK_PM;
  _FPU_SETCW(cw);
#endif
}

}  // namespace tavrel
