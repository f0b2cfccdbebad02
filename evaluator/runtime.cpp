/*
 * Opens the data files, ends the run with a report on failure, and sets the floating-point state.
 * A failing path builds its text in a ReportLine on the stack, writes it straight to descriptor 2
 * and leaves through std::_Exit, so no destructor, exit handler or stdio flush runs. An open goes
 * through try_open and then move_above_standard_streams; both leave their error in errno, which
 * open_unit must read before another call changes it.
 */
#include "runtime.h"

#include <algorithm>
#include <cerrno>
#include <cfenv>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <fpu_control.h>
#endif

namespace tavrel {
namespace {

// A line of a report, built in place: storage may be exhausted when a report
// is due, so nothing here allocates or throws. Text beyond the capacity is
// cut, which no report of this program reaches.
class ReportLine {
 public:
  ReportLine& operator<<(std::string_view text) {
    const std::size_t n = std::min(text.size(), sizeof data_ - size_);
    std::memcpy(data_ + size_, text.data(), n);
    size_ += n;
    return *this;
  }
  ReportLine& operator<<(int value) {
    // An int needs at most 11 characters, as in "-2147483648", so the conversion cannot run out of
    // room.
    char digits[16];
    const auto converted = std::to_chars(digits, digits + sizeof digits, value);
    return *this << std::string_view(digits, static_cast<std::size_t>(converted.ptr - digits));
  }
  std::string_view view() const { return {data_, size_}; }
  // One write of the whole line; if standard error cannot take it, it is lost.
  void write_to_stderr() const {
    std::size_t done = 0;
    while (done < size_) {
      const ssize_t n = ::write(2, data_ + done, size_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  char data_[1024];
  std::size_t size_ = 0;
};

// The names are at most 200 characters, as their fields.
constexpr std::size_t name_capacity = 200;

int try_open(const char* name, int mode) {
  int fd;
  do {
    // O_CREAT goes with all three access modes, so a missing file is made even for reading; ENOENT
    // is left for cases such as a missing directory in the path.
    fd = ::open(name, mode | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Keeps data files off the descriptors of the standard streams.
int move_above_standard_streams(int fd) {
  if (fd > 2) return fd;
  // The duplicate is the lowest free descriptor from 3 up: a run started with standard input
  // closed may get 0 from the open and continue on 3.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // The close may change errno, and open_unit still has to report why the duplication failed.
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

[[noreturn]] void open_failure_report(int line, int unit_number, int errnum, std::string_view name) {
  ReportLine text;
  switch (errnum) {
    case ENOENT: text << "File '" << name << "' does not exist"; break;
    case EACCES: text << "Permission denied trying to open file '" << name << "'"; break;
    case EISDIR: text << "'" << name << "' is a directory"; break;
    default: text << system_error_text(errnum); break;
  }
  failure_report(line, unit_number, "", text.view());
}

}  // namespace

const char* system_error_text(int errnum) {
  thread_local char buffer[256];
  // The returned pointer need not be the buffer: the GNU strerror_r may hand back a constant
  // string and leave the buffer unused.
  return strerror_r(errnum, buffer, sizeof buffer);
}

Unit open_unit(int line, int number, std::string_view name_field) {
  std::string_view name = name_field.substr(0, std::min(name_field.size(), name_capacity));
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  // The trimmed view has no terminator of its own, and open needs one; the cut to 200 characters
  // above keeps the copy within bounds.
  char path[name_capacity + 1];
  std::memcpy(path, name.data(), name.size());
  path[name.size()] = '\0';

  Unit u;
  u.number = number;
  u.name = name;
  u.access = Access::read_write;
  int fd = try_open(path, O_RDWR);
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    u.access = Access::read_only;
    fd = try_open(path, O_RDONLY);
    // EROFS ends the attempts here, since a read-only file system would refuse write-only access
    // too.
    if (fd < 0 && errno == EACCES) {
      u.access = Access::write_only;
      fd = try_open(path, O_WRONLY);
    }
  }
  if (fd >= 0) fd = move_above_standard_streams(fd);
  if (fd < 0) open_failure_report(line, number, errno, name);
  u.fd = fd;
  struct stat st;
  // If this fails, regular stays false and refuse_same_file lets the unit pass without comparing.
  if (::fstat(fd, &st) == 0) {
    u.device = st.st_dev;
    u.inode = st.st_ino;
    u.regular = S_ISREG(st.st_mode);
  }
  return u;
}

void refuse_same_file(int line, const Unit& unit, const Unit& other) {
  // Inode numbers repeat across file systems, so device and inode must both match.
  if (!unit.regular || !other.regular || unit.device != other.device || unit.inode != other.inode) return;
  ::close(unit.fd);
  failure_report(line, unit.number, "", system_error_text(EBUSY));
}

void failure_report(int line, int unit_number, std::string_view file, std::string_view text) {
  ReportLine locus;
  locus << "At line " << line << " of file tavrel (unit = " << unit_number << ", file = '" << file << "')\n";
  locus.write_to_stderr();
  ReportLine message;
  message << message_prefix << text << "\n";
  message.write_to_stderr();
  std::_Exit(2);
}

void os_error_report(int errnum) {
  ReportLine report;
  report << "Operating system error: " << system_error_text(errnum) << "\nMemory allocation failed\n";
  report.write_to_stderr();
  std::_Exit(1);
}

void runtime_error_report(std::string_view text) {
  ReportLine message;
  message << message_prefix << text << "\n";
  message.write_to_stderr();
  std::_Exit(2);
}

void set_floating_point_environment() {
  std::fesetround(FE_TONEAREST);
  fedisableexcept(FE_ALL_EXCEPT);
  std::feclearexcept(FE_ALL_EXCEPT);
#if defined(__x86_64__) || defined(__i386__)
  fpu_control_t cw;
  _FPU_GETCW(cw);
  // The long double steps in func rely on this: at a lower precision setting, x87 results would be
  // rounded to fewer than 64 bits.
  cw = (cw & ~_FPU_EXTENDED & ~_FPU_DOUBLE & ~_FPU_SINGLE) | _FPU_EXTENDED;
  // A set mask bit keeps that exception from trapping; DM covers denormal operands, which glibc
  // leaves out of FE_ALL_EXCEPT.
  cw |= _FPU_MASK_IM | _FPU_MASK_DM | _FPU_MASK_ZM | _FPU_MASK_OM | _FPU_MASK_UM | _FPU_MASK_PM;
  _FPU_SETCW(cw);
#endif
}

}  // namespace tavrel
