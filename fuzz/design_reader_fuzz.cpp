// Fuzz target: the program's design-file reader, in this process, against
// the simple reading of the rules. Each input is a whole design file; the
// 124 reads must store exactly the values the rules give (bit for bit, any
// NaN for a NaN), leave the element alone where the rules take no value, and
// fail at the same read with the same message, reported for line 22, unit 7
// and 'input.txt'.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "design_reader.h"
#include "reader_failure.h"
#include "simple_reading.h"

namespace {

using tavrel::fuzz::ReportedFailure;

// A bit pattern that no conversion gives: a signalling NaN with a payload.
constexpr std::uint64_t untouched_bits = 0x7ff400000000deadULL;

std::uint64_t bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

double untouched() {
  double v;
  std::memcpy(&v, &untouched_bits, sizeof v);
  return v;
}

[[noreturn]] void mismatch(int read, const std::string& what) {
  std::fprintf(stderr, "read %d: %s\n", read + 1, what.c_str());
  std::abort();
}

std::string show(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%a", v);
  return buffer;
}

// One memory file, refilled for every input.
int design_fd() {
  static const int fd = ::memfd_create("input.txt", MFD_CLOEXEC);
  return fd;
}

void load(const std::uint8_t* data, std::size_t size) {
  const int fd = design_fd();
  if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr int reads = 124;
  const tavrel::fuzz::SimpleOutcome expected =
      tavrel::fuzz::read_simply(std::string_view(reinterpret_cast<const char*>(data), size), reads);

  load(data, size);
  tavrel::Unit unit;
  unit.number = 7;
  unit.fd = design_fd();
  unit.name = "input.txt";
  unit.access = tavrel::Access::read_only;
  tavrel::DesignReader reader(unit);

  int i = 0;
  try {
    for (; i < reads; ++i) {
      double x = untouched();
      reader.read(x);
      if (i >= static_cast<int>(expected.reads.size()))
        mismatch(i, "read succeeded, the rules fail with \"" + expected.failure + "\"");
      const tavrel::fuzz::SimpleRead& e = expected.reads[i];
      if (!e.taken) {
        if (bits(x) != untouched_bits) mismatch(i, "took " + show(x) + ", the rules take no value");
      } else if (std::isnan(e.value)) {
        if (!std::isnan(x) || bits(x) == untouched_bits) mismatch(i, "took " + show(x) + ", the rules take a NaN");
      } else if (bits(x) != bits(e.value)) {
        mismatch(i, "took " + show(x) + ", the rules take " + show(e.value));
      }
    }
  } catch (const ReportedFailure& f) {
    if (i != static_cast<int>(expected.reads.size()) || expected.failure.empty())
      mismatch(i, "failed with \"" + f.text + "\", the rules fail at read " +
                      std::to_string(expected.reads.size() + 1) + " with \"" + expected.failure + "\"");
    if (f.text != expected.failure) mismatch(i, "message \"" + f.text + "\", the rules give \"" + expected.failure + "\"");
    if (f.line != 22 || f.unit != 7 || f.file != "input.txt") mismatch(i, "wrong locus");
  }
  return 0;
}
