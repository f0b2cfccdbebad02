// The reader on files in a scratch directory: the exact value each case
// stores, where the next read starts, correct rounding against the C
// library's conversion and at the longest midpoints, and a long line read in
// bounded storage.
#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/resource.h>
#include <unistd.h>

#include "design_reader.h"
#include "design_reader_cases.h"
#include "scratch_run.h"

namespace tavrel::test {
namespace {

// A design file of the given text, open for reading as unit 7.
class OpenDesign {
 public:
  explicit OpenDesign(const std::string& text) {
    dir_.write("input.txt", text);
    unit_.number = 7;
    unit_.name = "input.txt";
    unit_.access = Access::read_only;
    unit_.fd = ::open(dir_.file("input.txt").c_str(), O_RDONLY);
    if (unit_.fd < 0) throw std::runtime_error("cannot open the design file");
  }
  ~OpenDesign() { ::close(unit_.fd); }
  const Unit& unit() const { return unit_; }

 private:
  ScratchDir dir_;
  Unit unit_;
};

bool same_value(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string show(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%a", v);
  return buffer;
}

// Every case that ends without a failure, at the first read and at the
// fourth: the value stored (or none), then the next read takes the line
// after the case's text.
TEST(DesignReader, StoresEachCaseValueAndGoesOnAfterIt) {
  constexpr double untouched = 42.0;
  for (const ReadCase& c : read_cases()) {
    if (c.kind == ReadCase::failure) continue;
    for (int before : {0, 3}) {
      SCOPED_TRACE(c.name + " at read " + std::to_string(before + 1));
      std::string text;
      for (int i = 0; i < before; ++i) text += "0.25\n";
      OpenDesign design(text + c.text + "0.75\n");
      DesignReader reader(design.unit());
      for (int i = 0; i < before; ++i) {
        double earlier = 0.0;
        reader.read(earlier);
        ASSERT_EQ(earlier, 0.25);
      }
      double x = untouched;
      reader.read(x);
      const double expected = c.kind == ReadCase::value ? c.expected : untouched;
      EXPECT_TRUE(same_value(x, expected)) << show(x) << " instead of " << show(expected);
      double next = 0.0;
      reader.read(next);
      EXPECT_EQ(next, 0.75);
    }
  }
}

// Decimal texts of many shapes, converted by the C library in the "C"
// locale as the reference for correct rounding.
std::vector<std::string> hard_decimals() {
  std::mt19937_64 rng(20261226);
  std::vector<std::string> texts;
  auto digits = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('0' + rng() % 10);
    return s;
  };
  // Random digits and exponents over the whole range, subnormals included.
  for (int i = 0; i < 3000; ++i) {
    const int n = 1 + static_cast<int>(rng() % 40);
    const int e = static_cast<int>(rng() % 660) - 340;
    texts.push_back(digits(n) + "." + digits(static_cast<int>(rng() % 5)) + "e" + std::to_string(e));
  }
  // Exactly halfway between two doubles, and just off it far behind.
  for (int i = 0; i < 500; ++i) {
    std::uint64_t bits = rng() & 0x7fefffffffffffffULL;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    long double mid = d + (static_cast<long double>(std::nextafter(d, INFINITY)) - d) / 2;
    if (!std::isfinite(mid)) continue;
    char buffer[1300];
    std::snprintf(buffer, sizeof buffer, "%.1100Le", mid);
    std::string s = buffer;
    const std::size_t e = s.find('e');
    std::string mantissa = s.substr(0, e);
    while (mantissa.back() == '0') mantissa.pop_back();
    const std::string exponent = s.substr(e);
    texts.push_back(mantissa + exponent);
    texts.push_back(mantissa + std::string(900, '0') + "1" + exponent);
    mantissa.back() = static_cast<char>(mantissa.back() - 1);
    texts.push_back(mantissa + std::string(900, '9') + exponent);
  }
  return texts;
}

TEST(DesignReader, ConvertsLikeACorrectlyRoundedConversion) {
  const std::vector<std::string> texts = hard_decimals();
  std::string file;
  for (const std::string& t : texts) file += t + "\n";
  OpenDesign design(file);  // far longer than one buffer of the reader
  DesignReader reader(design.unit());
  int wrong = 0;
  for (const std::string& t : texts) {
    double x = 0.0;
    reader.read(x);
    const double expected = std::strtod(t.c_str(), nullptr);
    if (!same_value(x, expected) && ++wrong <= 5)
      ADD_FAILURE() << t.substr(0, 60) << ": " << show(x) << " instead of " << show(expected);
  }
  EXPECT_EQ(wrong, 0);
}

// The significant digits of v in full, and the exponent that makes them an
// integer: v = digits * 10^exponent.
std::pair<std::string, int> exact_digits(long double v) {
  char buffer[1300];
  std::snprintf(buffer, sizeof buffer, "%.1100Le", v);
  std::string s = buffer;
  const int exponent = std::atoi(s.c_str() + s.find('e') + 1);
  std::string digits = s.substr(0, 1) + s.substr(2, s.find('e') - 2);
  while (digits.back() == '0') digits.pop_back();
  return {digits, exponent - static_cast<int>(digits.size()) + 1};
}

// The two midpoints beside the least normal double have 768 significant
// digits, the most any midpoint has: all of them must be kept, and a digit
// behind them, however far, decides the rounding.
TEST(DesignReader, LongestMidpointsRoundByTheirLastDigit) {
  const double least_normal = DBL_MIN;
  const double odd = std::nextafter(least_normal, 0.0);  // the largest subnormal
  const double even = std::nextafter(odd, 0.0);
  const auto [upper, upper_exponent] = exact_digits((static_cast<long double>(odd) + least_normal) / 2);
  const auto [lower, lower_exponent] = exact_digits((static_cast<long double>(even) + odd) / 2);
  ASSERT_EQ(upper.size(), 768u);
  ASSERT_EQ(lower.size(), 768u);
  // The digits, then `fill` and `last`, so that `last` stands at significant
  // position `position`.
  const auto text = [](const std::string& digits, int exponent, char fill, char last, std::size_t position) {
    const std::string all = digits + std::string(position - digits.size() - 1, fill) + last;
    return all + "e" + std::to_string(exponent - static_cast<int>(all.size() - digits.size()));
  };
  std::string just_below = upper;
  just_below.back() = static_cast<char>(just_below.back() - 1);
  struct Case {
    std::string text;
    double expected;
  };
  std::vector<Case> cases = {
      {upper + "e" + std::to_string(upper_exponent), least_normal},  // a tie: to the even neighbour above
      {lower + "e" + std::to_string(lower_exponent), even},          // a tie: to the even neighbour below
  };
  for (std::size_t position : {769u, 800u, 801u, 802u, 5000u}) {
    cases.push_back({text(lower, lower_exponent, '0', '1', position), odd});
    cases.push_back({text(just_below, upper_exponent, '9', '9', position), odd});
  }
  std::string file;
  for (const Case& c : cases) file += c.text + "\n";
  OpenDesign design(file);
  DesignReader reader(design.unit());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.text.size()) + " characters: " + c.text.substr(0, 20) + "..." +
                 c.text.substr(c.text.size() - 12));
    double x = 0.0;
    reader.read(x);
    EXPECT_TRUE(same_value(x, c.expected)) << show(x) << " instead of " << show(c.expected);
  }
}

// Sets a locale whose decimal separator is the comma: an installed one, or
// one compiled into `dir` from the system's locale sources.
bool set_decimal_comma_locale(const ScratchDir& dir) {
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr) return true;
  const std::string command = "localedef -i de_DE -f UTF-8 " + dir.file("de_DE.UTF-8") + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return false;
  ::setenv("LOCPATH", dir.path().c_str(), 1);
  const bool set = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  ::unsetenv("LOCPATH");
  return set;
}

TEST(DesignReader, PointIsTheDecimalSeparatorInAnyLocale) {
  ScratchDir locales;
  if (!set_decimal_comma_locale(locales)) GTEST_SKIP() << "no locale with a decimal comma can be had";
  const std::string decimal_point = std::localeconv()->decimal_point;
  OpenDesign design("0.5\n1,5\n");
  DesignReader reader(design.unit());
  double x = 0.0, y = 1.0;
  reader.read(x);
  reader.read(y);
  std::setlocale(LC_ALL, "C");
  ASSERT_EQ(decimal_point, ",");
  EXPECT_EQ(x, 0.5);
  EXPECT_EQ(y, 1.0);
}

TEST(DesignReader, MillionDigitLineIsReadAndConverted) {
  const std::string halfway = "0.50000000000000005551115123125782702118158340454101562500";
  OpenDesign design(halfway + std::string(1000000, '0') + "1\n" + halfway + std::string(1000000, '0') + "\n");
  DesignReader reader(design.unit());
  double up = 0.0, even = 1.0;
  reader.read(up);
  reader.read(even);
  EXPECT_EQ(up, std::nextafter(0.5, 1.0));
  EXPECT_EQ(even, 0.5);
}

#if defined(__SANITIZE_ADDRESS__)
#define TAVREL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVREL_ADDRESS_SANITIZER 1
#endif
#endif

// A line of 256 MB of digits from a pipe, read with the address space
// limited to 8 MB above what the process holds: the value text takes no
// storage that grows with its length, and the line still rounds as a whole.
[[noreturn]] void read_long_line_in_little_memory(double expected) {
  int fds[2];
  if (::pipe(fds) != 0) std::_Exit(100);
  if (::fork() == 0) {
    ::close(fds[0]);
    char digits[65536];
    std::memset(digits, '7', sizeof digits);
    bool written = ::write(fds[1], "0.", 2) == 2;
    for (int i = 0; written && i < 4096; ++i) written = ::write(fds[1], digits, sizeof digits) == sizeof digits;
    if (written) written = ::write(fds[1], "\n", 1) == 1;
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  const rlim_t limit = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (8u << 20);
  const rlimit address_space = {limit, limit};
  ::setrlimit(RLIMIT_AS, &address_space);
  Unit unit;
  unit.number = 7;
  unit.name = "input.txt";
  unit.access = Access::read_only;
  unit.fd = fds[0];
  DesignReader reader(unit);
  double x = 0.0;
  reader.read(x);
  std::_Exit(same_value(x, expected) ? 0 : 3);
}

TEST(DesignReaderDeathTest, LongLineIsReadInBoundedStorage) {
#ifdef TAVREL_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer needs an unlimited address space";
#endif
  const double expected = std::strtod(("0." + std::string(2000, '7')).c_str(), nullptr);
  EXPECT_EXIT(read_long_line_in_little_memory(expected), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavrel::test
