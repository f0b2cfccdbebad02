// Preloaded into the tavrel binary by tests: records every write, ftruncate
// and close on data-file descriptors (above 2) and can make one of those calls
// fail or fall short, as a kernel may.
//
//   TAVREL_IO_LOG    file that receives one line per call, e.g. "write 28 28"
//                    (bytes asked, result), "ftruncate 0 0", "close 0"
//   TAVREL_IO_FAULT  "<call> <n> <fault>": the n-th such call on a data file
//                    gets the fault: eintr (nothing done), short (half the
//                    bytes written), eio or eperm (nothing done, that error;
//                    a close still closes)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr int max_fd = 1024;
bool touched[max_fd];  // written or truncated: its close is recorded
int calls_write = 0, calls_ftruncate = 0, calls_close = 0;

bool data_fd(int fd) { return fd > 2 && fd < max_fd; }

void log_line(const char* format, long a, long b = 0) {
  const char* path = std::getenv("TAVREL_IO_LOG");
  if (path == nullptr) return;
  char line[96];
  int n = std::snprintf(line, sizeof line, format, a, b);
  int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (fd < 0) return;
  ::syscall(SYS_write, fd, line, n);
  ::syscall(SYS_close, fd);
}

// The fault planned for the count-th call named `call`, or "" for none.
const char* fault_for(const char* call, int count) {
  const char* spec = std::getenv("TAVREL_IO_FAULT");
  if (spec == nullptr) return "";
  char name[16];
  int n = 0;
  static char fault[16];
  if (std::sscanf(spec, "%15s %d %15s", name, &n, fault) != 3) return "";
  return std::strcmp(name, call) == 0 && n == count ? fault : "";
}

long fail_with(int error) {
  errno = error;
  return -1;
}

int error_of(const char* fault) {
  if (std::strcmp(fault, "eintr") == 0) return EINTR;
  if (std::strcmp(fault, "eio") == 0) return EIO;
  if (std::strcmp(fault, "eperm") == 0) return EPERM;
  return 0;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size) {
  if (!data_fd(fd)) return ::syscall(SYS_write, fd, data, size);
  touched[fd] = true;
  const char* fault = fault_for("write", ++calls_write);
  long result;
  if (std::strcmp(fault, "short") == 0) result = ::syscall(SYS_write, fd, data, size / 2);
  else if (int error = error_of(fault)) result = fail_with(error);
  else result = ::syscall(SYS_write, fd, data, size);
  int saved = errno;
  log_line("write %ld %ld\n", static_cast<long>(size), result);
  errno = saved;
  return result;
}

int ftruncate(int fd, off_t length) {
  if (!data_fd(fd)) return static_cast<int>(::syscall(SYS_ftruncate, fd, length));
  touched[fd] = true;
  const char* fault = fault_for("ftruncate", ++calls_ftruncate);
  long result = error_of(fault) ? fail_with(error_of(fault)) : ::syscall(SYS_ftruncate, fd, length);
  int saved = errno;
  log_line("ftruncate %ld %ld\n", static_cast<long>(length), result);
  errno = saved;
  return static_cast<int>(result);
}

int close(int fd) {
  if (!data_fd(fd) || !touched[fd]) return static_cast<int>(::syscall(SYS_close, fd));
  touched[fd] = false;
  long result = ::syscall(SYS_close, fd);
  if (int error = error_of(fault_for("close", ++calls_close))) result = fail_with(error);
  int saved = errno;
  log_line("close %ld\n", result);
  errno = saved;
  return static_cast<int>(result);
}

// Other ways of writing are recorded so that a test counting writes sees them.
ssize_t writev(int fd, const struct iovec* iov, int count) {
  long result = ::syscall(SYS_writev, fd, iov, count);
  if (data_fd(fd)) log_line("writev %ld %ld\n", count, result);
  return result;
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  long result = ::syscall(SYS_pwrite64, fd, data, size, offset);
  if (data_fd(fd)) log_line("pwrite %ld %ld\n", static_cast<long>(size), result);
  return result;
}

}  // extern "C"
