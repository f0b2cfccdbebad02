// The file work of a run and nothing else, the floor that a whole run of
// tavrel is measured against: reads 124 numbers from "input.txt", empties
// "output.txt" and rewrites it with 69 records of 28 bytes in the same
// system calls as tavrel (record 1 alone, the file cut behind it, then the
// other 68 records in one write), and prints "done". Linked statically, with
// no C++ library code, so that process start costs as little as it can.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int record_size = 28;
constexpr int records = 69;

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(2);
}

double design[124];

void read_design() {
  static char text[1 << 16];
  const int fd = ::open("input.txt", O_RDONLY);
  if (fd < 0) fail("input.txt");
  ssize_t size = 0, n;
  while ((n = ::read(fd, text + size, sizeof text - 1 - size)) > 0) size += n;
  ::close(fd);
  text[size] = '\0';
  char* at = text;
  for (double& v : design) {
    char* end;
    v = std::strtod(at, &end);
    if (end == at) fail("input.txt: fewer than 124 numbers");
    at = end;
  }
}

void write_results() {
  static char buffer[records * record_size];
  for (int r = 0; r < records; ++r) {
    char* record = buffer + r * record_size;
    std::snprintf(record, record_size + 1, "%27.16f", design[r % 124]);
    record[record_size - 1] = '\n';
  }
  const int fd = ::open("output.txt", O_RDWR | O_CREAT, 0666);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || ::ftruncate(fd, 0) != 0) fail("output.txt");
  if (::write(fd, buffer, record_size) != record_size || ::ftruncate(fd, record_size) != 0) fail("output.txt");
  const ssize_t rest = (records - 1) * record_size;
  if (::write(fd, buffer + record_size, rest) != rest || ::close(fd) != 0) fail("output.txt");
}

}  // namespace

int main() {
  read_design();
  write_results();
  std::fputs("done\n", stdout);
  return 0;
}
