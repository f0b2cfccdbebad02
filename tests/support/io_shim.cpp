// Preloaded into the tavrel binary by tests: records every write, ftruncate
// and close on data-file descriptors (above 2) and can make one of those calls,
// or a read, fail or fall short, as a kernel may; can also refuse one size of
// allocation.
//
//   TAVREL_IO_LOG    file that receives one line per call, e.g. "write 28 28"
//                    (bytes asked, result), "ftruncate 0 0", "close 0",
//                    "malloc 992 0" (a refused allocation); reads are not
//                    recorded
//   TAVREL_IO_FAULT  "<call> <n> <fault>": the n-th such call on a data file
//                    gets the fault, or every such call when n is "*". Calls:
//                    write, ftruncate, close, read. Faults: eintr (nothing
//                    done), short (half the bytes, at least one, transferred), one (one byte
//                    transferred), eio, eperm or enospc (nothing done, that
//                    error; a close still closes)
//   TAVREL_MALLOC_FAIL  "<size>": every malloc of exactly that many bytes
//                    returns null with ENOMEM
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr int max_fd = 1024;
bool touched[max_fd];  // written or truncated: its close is recorded
int calls_write = 0, calls_ftruncate = 0, calls_close = 0, calls_read = 0;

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
  const char* setting = std::getenv("TAVREL_IO_FAULT");
  if (setting == nullptr) return "";
  char name[16], which[16];
  static char fault[16];
  if (std::sscanf(setting, "%15s %15s %15s", name, which, fault) != 3) return "";
  if (std::strcmp(name, call) != 0) return "";
  return std::strcmp(which, "*") == 0 || std::atoi(which) == count ? fault : "";
}

long fail_with(int error) {
  errno = error;
  return -1;
}

int error_of(const char* fault) {
  if (std::strcmp(fault, "eintr") == 0) return EINTR;
  if (std::strcmp(fault, "eio") == 0) return EIO;
  if (std::strcmp(fault, "eperm") == 0) return EPERM;
  if (std::strcmp(fault, "enospc") == 0) return ENOSPC;
  return 0;
}

// The bytes that a call asked to transfer get under the fault.
size_t transfer_size(const char* fault, size_t size) {
  // A transfer that falls short still moves at least one byte, as the kernel's.
  if (std::strcmp(fault, "short") == 0) return size > 1 ? size / 2 : size;
  if (std::strcmp(fault, "one") == 0) return size > 1 ? 1 : size;
  return size;
}

using malloc_function = void* (*)(size_t);
malloc_function next_malloc = nullptr;

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size) {
  if (!data_fd(fd)) return ::syscall(SYS_write, fd, data, size);
  touched[fd] = true;
  const char* fault = fault_for("write", ++calls_write);
  long result;
  if (int error = error_of(fault)) result = fail_with(error);
  else result = ::syscall(SYS_write, fd, data, transfer_size(fault, size));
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

ssize_t read(int fd, void* data, size_t size) {
  if (!data_fd(fd)) return ::syscall(SYS_read, fd, data, size);
  const char* fault = fault_for("read", ++calls_read);
  if (int error = error_of(fault)) return fail_with(error);
  return ::syscall(SYS_read, fd, data, transfer_size(fault, size));
}

void* malloc(size_t size) {
  if (next_malloc == nullptr) next_malloc = reinterpret_cast<malloc_function>(::dlsym(RTLD_NEXT, "malloc"));
  const char* refused = std::getenv("TAVREL_MALLOC_FAIL");
  if (refused != nullptr && std::strtoul(refused, nullptr, 10) == size) {
    log_line("malloc %ld %ld\n", static_cast<long>(size), 0);
    errno = ENOMEM;
    return nullptr;
  }
  return next_malloc(size);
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
