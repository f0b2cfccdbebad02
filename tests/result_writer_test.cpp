// The F27.16 conversion: the worked cases, and a comparison with an exact
// decimal reference over a large sample of doubles of every magnitude.
#include <gtest/gtest.h>
#include <gmpxx.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "result_writer.h"

#if !defined(__SANITIZE_ADDRESS__)
// Counts the allocations made while `counting` is set.
extern "C" void* __libc_malloc(std::size_t);
namespace {
bool counting = false;
long allocations = 0;
}  // namespace
extern "C" void* malloc(std::size_t size) {
  if (counting) ++allocations;
  return __libc_malloc(size);
}
#endif

namespace tavrel {
namespace {

std::string field_of(double v) {
  char field[27];
  format_f27_16(v, field);
  return std::string(field, 27);
}

std::string blanks_then(int blanks, const std::string& text) { return std::string(blanks, ' ') + text; }

TEST(F27_16, WorkedCases) {
  struct Case {
    const char* value;  // shortest decimal that gives the double
    int blanks;
    const char* text;
  } cases[] = {
      {"0.5", 9, "0.5000000000000000"},
      {"0.0", 9, "0.0000000000000000"},
      {"-0.0", 8, "-0.0000000000000000"},
      {"-1.0", 8, "-1.0000000000000000"},
      {"0.1", 9, "0.1000000000000000"},
      {"-0.6666666666666666", 8, "-0.6666666666666666"},
      {"123.456", 7, "123.4560000000000031"},
      {"6e-17", 9, "0.0000000000000001"},
      {"5e-17", 9, "0.0000000000000000"},
      {"-4e-17", 8, "-0.0000000000000000"},
      {"9.6e-16", 9, "0.0000000000000010"},
      {"0.09999999999999999", 9, "0.1000000000000000"},
      {"844166.9122048343", 4, "844166.9122048342833296"},
      {"12345678.12345679", 2, "12345678.1234567891806360"},
      {"10000000.000015259", 2, "10000000.0000152587890620"},
      {"10000000.000045776", 2, "10000000.0000457763671880"},
      {"123456789.5", 1, "123456789.5000000000000000"},
      {"-123456789.5", 0, "-123456789.5000000000000000"},
      {"9999999999.999998", 0, "9999999999.9999980926514000"},
      {"1e10", 0, "***************************"},
      {"-999999999.9999999", 0, "-999999999.9999998807907100"},
      {"-1e9", 0, "***************************"},
      {"9999999999.99999999999", 0, "***************************"},
      {"-999999999.9999999999", 0, "***************************"},
      {"nan", 24, "NaN"},
      {"-nan", 24, "NaN"},
      {"inf", 18, "+Infinity"},
      {"-inf", 18, "-Infinity"},
  };
  for (const auto& c : cases) {
    const double v = std::strtod(c.value, nullptr);
    EXPECT_EQ(field_of(v), blanks_then(c.blanks, c.text)) << c.value;
  }
}

TEST(F27_16, NanPayloadsAndSignsAllPrintNaN) {
  for (std::uint64_t bits : {0x7ff8000000000000ull, 0xfff8000000000000ull, 0x7ff0000000000001ull,
                             0xfff00000deadbeefull, 0x7fffffffffffffffull})
    EXPECT_EQ(field_of(std::bit_cast<double>(bits)), blanks_then(24, "NaN")) << std::hex << bits;
}

TEST(F27_16, AsteriskThresholdsHoldExactlyAtTenBillionAndMinusOneBillion) {
  const double below_1e10 = std::nextafter(1e10, 0.0);
  const double above_m1e9 = std::nextafter(-1e9, 0.0);
  EXPECT_NE(field_of(below_1e10)[0], '*');
  EXPECT_NE(field_of(above_m1e9)[0], '*');
  // Every double beyond them, up to the largest, gives asterisks.
  for (double v : {1e10, std::nextafter(1e10, 2e10), 1e300, std::numeric_limits<double>::max(), -1e9,
                   std::nextafter(-1e9, -2e9), -1e10, -std::numeric_limits<double>::max()})
    EXPECT_EQ(field_of(v), std::string(27, '*')) << v;
}

TEST(F27_16, SmallestMagnitudesPrintAsZeroWithTheirSign) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  EXPECT_EQ(field_of(tiny), blanks_then(9, "0.0000000000000000"));
  EXPECT_EQ(field_of(-tiny), blanks_then(8, "-0.0000000000000000"));
  EXPECT_EQ(field_of(-std::numeric_limits<double>::min()), blanks_then(8, "-0.0000000000000000"));
  // A carry that runs through every decimal into the integer part.
  EXPECT_EQ(field_of(0.99999999999999995), blanks_then(9, "1.0000000000000000"));
  EXPECT_EQ(field_of(-9.99999999999999995), blanks_then(7, "-10.0000000000000000"));
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(F27_16, ObtainsNoStoragePerValue) {
  char field[27];
  std::mt19937_64 random(7);
  counting = true;
  for (int i = 0; i < 20000; ++i) format_f27_16(std::bit_cast<double>(random()), field);
  for (int i = 0; i < 20000; ++i) format_f27_16(std::ldexp(static_cast<double>(random() >> 11), -40), field);
  counting = false;
  EXPECT_EQ(allocations, 0);
}
#endif

// ---------------------------------------------------------------------------
// Exact reference: integer arithmetic on the exact value of the double.

mpz_class power_of_ten(int k) {
  mpz_class p;
  mpz_ui_pow_ui(p.get_mpz_t(), 10, static_cast<unsigned long>(k));
  return p;
}

// Rounds num / den to the nearest integer, ties to even; sets *tie when the
// quotient lay exactly halfway.
mpz_class round_half_even(const mpz_class& num, const mpz_class& den, bool* tie = nullptr) {
  mpz_class q, r;
  mpz_fdiv_qr(q.get_mpz_t(), r.get_mpz_t(), num.get_mpz_t(), den.get_mpz_t());
  const int c = cmp(2 * r, den);
  if (c > 0 || (c == 0 && mpz_odd_p(q.get_mpz_t()))) ++q;
  if (tie != nullptr) *tie = c == 0;
  return q;
}

struct Reference {
  std::string field;
  bool once_differs = false;  // rounding the exact value once gives other decimals
  bool tie = false;           // the exact value lies halfway between two 23-digit forms
};

std::string fit(bool negative, const mpz_class& units_of_1e_16) {
  const mpz_class scale = power_of_ten(16);
  const mpz_class integer = units_of_1e_16 / scale;
  std::string decimals = mpz_class(units_of_1e_16 % scale).get_str();
  decimals.insert(0, 16 - decimals.size(), '0');
  const std::string text = (negative ? "-" : "") + integer.get_str() + "." + decimals;
  if (text.size() > 27) return std::string(27, '*');
  return std::string(27 - text.size(), ' ') + text;
}

Reference reference_f27_16(double v) {
  if (std::isnan(v)) return {blanks_then(24, "NaN")};
  if (std::isinf(v)) return {blanks_then(18, v > 0 ? "+Infinity" : "-Infinity")};
  const bool negative = std::signbit(v);
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(v) & 0x7fffffffffffffffull;
  const int biased = static_cast<int>(bits >> 52);
  std::uint64_t mantissa = bits & ((1ull << 52) - 1);
  int exp2 = -1074;
  if (biased != 0) {
    mantissa |= 1ull << 52;
    exp2 = biased - 1075;
  }
  if (mantissa == 0) return {fit(negative, 0)};

  // The double is num / den exactly.
  mpz_class num(static_cast<unsigned long>(mantissa)), den(1);
  if (exp2 >= 0) num <<= exp2;
  else den <<= -exp2;

  // Decimal exponent E with 10^E <= |v| < 10^(E+1).
  int e = static_cast<int>(std::floor(std::log10(std::fabs(v))));
  auto below = [&](int k) {  // |v| < 10^k
    return k >= 0 ? num < den * power_of_ten(k) : num * power_of_ten(-k) < den;
  };
  while (below(e)) --e;
  while (!below(e + 1)) ++e;

  // 23 significant digits: n = round(|v| * 10^(22 - E)), ties to even.
  bool tie = false;
  mpz_class n = 22 - e >= 0 ? round_half_even(num * power_of_ten(22 - e), den, &tie)
                            : round_half_even(num, den * power_of_ten(e - 22), &tie);
  if (n == power_of_ten(23)) {
    n = power_of_ten(22);
    ++e;
  }
  // The 23-digit value in units of 1e-17, cut, then rounded at 1e-16 by its
  // last digit alone.
  const mpz_class units = e - 5 >= 0 ? mpz_class(n * power_of_ten(e - 5)) : mpz_class(n / power_of_ten(5 - e));
  const mpz_class twice = units / 10 + (units % 10 >= 5 ? 1 : 0);
  // The exact value rounded once at 1e-16 (to nearest; ties to even).
  const mpz_class once = round_half_even(num * power_of_ten(16), den);
  return {fit(negative, twice), once != twice, tie};
}

TEST(F27_16Reference, ReferenceAgreesWithTheWorkedCases) {
  EXPECT_EQ(reference_f27_16(844166.9122048343).field, blanks_then(4, "844166.9122048342833296"));
  EXPECT_TRUE(reference_f27_16(844166.9122048343).once_differs);
  EXPECT_EQ(reference_f27_16(10000000.000015259).field, blanks_then(2, "10000000.0000152587890620"));
  EXPECT_EQ(reference_f27_16(-999999999.9999999).field, blanks_then(0, "-999999999.9999998807907100"));
  EXPECT_EQ(reference_f27_16(-0.0).field, blanks_then(8, "-0.0000000000000000"));
  EXPECT_EQ(reference_f27_16(1e10).field, std::string(27, '*'));
}

struct SampleCounts {
  int once_differs = 0;  // values that a single rounding would print otherwise
  int ties = 0;          // exact ties of the 23-digit form
};

// Compares the conversion with the reference over `count` values from `draw`.
template <typename Draw>
SampleCounts compare_with_reference(const char* region, int count, Draw draw) {
  int failures = 0;
  SampleCounts counts;
  for (int i = 0; i < count; ++i) {
    const double v = draw();
    const Reference ref = reference_f27_16(v);
    counts.once_differs += ref.once_differs;
    counts.ties += ref.tie;
    const std::string got = field_of(v);
    if (got != ref.field && ++failures <= 5)
      ADD_FAILURE() << region << ": " << std::hexfloat << v << " gives '" << got << "', expected '" << ref.field
                    << "'";
  }
  EXPECT_EQ(failures, 0) << region;
  return counts;
}

TEST(F27_16Reference, AgreesWithExactDecimalArithmeticOverAllMagnitudes) {
  std::mt19937_64 random(20261226);
  auto sign = [&] { return (random() & 1) ? -1.0 : 1.0; };
  // Random bit patterns: every exponent, subnormals, NaNs and infinities.
  compare_with_reference("bit patterns", 50000, [&] { return std::bit_cast<double>(random()); });
  // Magnitudes spread evenly over the binary exponents that print digits.
  compare_with_reference("printable range", 100000, [&] {
    const int exp2 = static_cast<int>(random() % 100) - 65;  // 2^-65 .. 2^34
    return sign() * std::ldexp(1.0 + static_cast<double>(random() >> 12) * 0x1p-52, exp2);
  });
  // The two regions where the double rounding shows.
  std::uniform_real_distribution<double> upper(1e5, 1e6), lower(1e4, 1e5);
  // The sample must hold values that a single rounding would print otherwise.
  EXPECT_GT(compare_with_reference("1e5 to 1e6", 60000, [&] { return sign() * upper(random); }).once_differs,
            60000 / 40);
  EXPECT_GT(compare_with_reference("1e4 to 1e5", 60000, [&] { return sign() * lower(random); }).once_differs,
            60000 / 800);
  // Exact ties of the 23-digit form: d integer digits and 24 - d binary
  // decimals, the last bit set, give 24 significant digits ending in 5.
  const SampleCounts ties = compare_with_reference("ties", 40000, [&] {
    const int d = 1 + static_cast<int>(random() % 10);
    const double integer = std::floor(std::pow(10.0, d - 1) * (1.0 + 8.999 * static_cast<double>(random() >> 11) * 0x1p-53));
    const int bits = 24 - d;
    const double fraction = std::ldexp(static_cast<double>((random() % (1ull << bits)) | 1), -bits);
    return sign() * (integer + fraction);
  });
  EXPECT_EQ(ties.ties, 40000);
  // Around the thresholds and the points where the field changes shape.
  for (double centre : {1e10, -1e10, 1e9, -1e9, 1e7, 1e6, 5e-17, 1.5e-16, 1.0, 0.0}) {
    double v = centre;
    for (int i = 0; i < 2000; ++i) v = std::nextafter(v, -INFINITY);
    compare_with_reference("thresholds", 4000, [&] { return v = std::nextafter(v, INFINITY); });
  }
}

}  // namespace
}  // namespace tavrel
