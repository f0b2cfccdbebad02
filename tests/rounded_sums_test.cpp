// The AVX-512 form of the rounded sums against the x87 loop, bit for bit,
// called directly: sums whose exact value lies at or within a hair of a
// midpoint between two doubles (where rounding first to 64 bits can decide
// the result), products of full length, powers of two, signed zeros,
// subnormal, infinite and NaN terms, negative sums that cancel the product,
// weights outside the proven range, and random columns of every table size.
// The exact sums come from GMP, so the tests also show that their cases are
// the hard ones: sums that the two roundings of the x87 unit put on the other
// side of a midpoint.
#include <gtest/gtest.h>
#include <gmpxx.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "rounded_sums.h"

namespace tavrel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMin = std::numeric_limits<double>::min();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kTrue = std::numeric_limits<double>::denorm_min();

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

std::string hex(double v) {
  std::ostringstream s;
  s << std::hexfloat << v;
  return s.str();
}

// The exact value theta * d + s as an integer times a power of two; all
// three finite.
mpz_class exact_sum(double theta, double d, double s, long& exponent) {
  auto split = [](double v, mpz_class& m, long& e) {
    int ex = 0;
    const double f = std::frexp(v, &ex);  // v = f * 2^ex, |f| in [0.5, 1)
    m = mpz_class(std::ldexp(f, 53));     // an integer of at most 53 bits
    e = ex - 53;
  };
  mpz_class mt, md, ms;
  long et, ed, es;
  split(theta, mt, et);
  split(d, md, ed);
  split(s, ms, es);
  const mpz_class mp = mt * md;
  const long ep = et + ed;
  exponent = std::min(ep, es);
  return (mpz_class(mp << (ep - exponent))) + (mpz_class(ms << (es - exponent)));
}

// The distance of theta * d + s from the nearest midpoint between two
// doubles, in units in the last place of the value (0 at a midpoint).
// Normal values only.
double midpoint_distance(double theta, double d, double s) {
  long exponent = 0;
  mpz_class v = exact_sum(theta, d, s, exponent);
  v = abs(v);
  const long length = static_cast<long>(mpz_sizeinbase(v.get_mpz_t(), 2));
  if (v == 0 || length <= 53) return 0.5;  // a double
  const long shift = length - 53;
  const mpz_class ulp = mpz_class(1) << shift;
  const mpz_class rest = v - ((v >> shift) << shift);
  const mpq_class distance(abs(2 * rest - ulp), 2 * ulp);
  return distance.get_d();
}

// One column through both forms; every point must agree. Returns the x87
// sums.
template <class Position>
std::vector<double> both_forms(double theta, const std::vector<double>& values, const std::vector<Position>& position,
                               const std::vector<double>& sums, const std::string& what) {
  std::vector<double> x87 = sums, vector = sums;
  const int count = static_cast<int>(position.size());
  add_terms_x87(theta, values.data(), position.data(), count, x87.data());
  add_terms_avx512(theta, values.data(), static_cast<int>(values.size()), position.data(), count, vector.data());
  int differ = 0;
  for (int i = 0; i < count; ++i) {
    if (bits(x87[i]) == bits(vector[i])) continue;
    if (++differ <= 5)
      ADD_FAILURE() << what << ", point " << i << ": theta " << hex(theta) << ", d " << hex(values[position[i]])
                    << ", s " << hex(sums[i]) << ": x87 " << hex(x87[i]) << ", AVX-512 " << hex(vector[i]);
  }
  return x87;
}

class RoundedSums : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!avx512_available())
      GTEST_SKIP() << "this processor (or system) has no AVX-512F: the AVX-512 form cannot run here, and tavrel "
                      "uses the x87 loop";
  }
};

// One term in every place of a column of eleven points: the eight lanes of
// a vector and the three points of the tail.
double one_term(double theta, double d, double s, const std::string& what) {
  const std::vector<double> values = {d};
  const std::vector<std::uint8_t> position(11, 0);
  return both_forms(theta, values, position, std::vector<double>(11, s), what)[0];
}

TEST_F(RoundedSums, TermsAtAndNearAMidpointAgree) {
  // 1 + 2^-53 is the midpoint between 1 and 1 + 2^-52; 1 - 2^-54 the one
  // between 1 - 2^-53 and 1, below a power of two.
  const double odd = 0x1.0000000000001p0, below_one = 0x1.fffffffffffffp-1;
  struct Case {
    double theta, d, s;
    const char* what;
    bool double_rounded;  // the x87 result differs from the once-rounded sum
  } cases[] = {
      {1, 0x1p-53, 1, "at a midpoint, tie to even below", false},
      {1, 0x1p-53, odd, "at a midpoint, tie to even above", false},
      {0.5, 0x1p-52, 1, "at a midpoint, powers of two", false},
      {1, 0x1p-53 + 0x1p-64, 1, "2^-12 ulp above a midpoint: a 64-bit tie to it, then a tie to even", true},
      {1, 0x1p-53 + 0x1p-65, 1, "2^-13 ulp above a midpoint, rounded down to it", true},
      {1, 0x1p-53 - 0x1p-65, odd, "2^-13 ulp below a midpoint, rounded up to it", true},
      {1, 0x1p-53 - 0x1p-64, odd, "2^-12 ulp below a midpoint: a 64-bit tie to it", true},
      {1, 0x1p-53 + 0x1p-63, 1, "2^-11 ulp above a midpoint: exact in 64 bits", false},
      {1, 0x1p-53 + 0x1p-70, 1, "2^-18 ulp above a midpoint", true},
      {1, 0x1p-54, below_one, "at the midpoint below a power of two", false},
      {1, 0x1p-54 + 0x1p-66, below_one, "2^-13 ulp above the midpoint below a power of two", false},
      {1, 0x1p-54 - 0x1p-66, below_one, "2^-13 ulp below the midpoint below a power of two", true},
      {1, 0x1p-53, below_one, "exactly a power of two", false},
      {1, 0x1p-52, below_one, "at the first midpoint above a power of two", false},
      {1, 0x1p-52 + 0x1p-65, below_one, "2^-13 ulp above the first midpoint above a power of two", true},
      {0x1.8p0, 0x1.5555555555555p-1, 0, "a product exactly at the midpoint below 1", false},
      {0x1p-500, 0x1p-469, 0x1p-970, "the smallest product of the proven range", false},
      {0x1p500, 0x1p500, 0x1p1000, "the largest terms of the proven range", false},
  };
  for (const Case& c : cases) {
    const double x87 = one_term(c.theta, c.d, c.s, c.what);
    EXPECT_EQ(bits(x87) != bits(std::fma(c.theta, c.d, c.s)), c.double_rounded) << c.what;
  }
}

// Columns of eight terms whose exact sums lie within 2^-9 ulp of a
// midpoint: one weight per column, random products of full length, and sums
// from far below the product (the product's rounding decides) to well above
// it (the sum's rounding decides), or none.
TEST_F(RoundedSums, RandomTermsNearAMidpointAgree) {
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> mantissa(1.0, 2.0);
  std::uniform_int_distribution<int> scale(-8, 8), offset(-64, 4);
  int lanes = 0, within_2_11 = 0, double_rounded = 0;
  for (int column = 0; column < 400; ++column) {
    const double theta = std::ldexp(mantissa(rng), scale(rng));
    std::vector<double> values, sums;
    while (values.size() < 8) {
      const double d = std::ldexp(mantissa(rng), scale(rng));
      const int shift = offset(rng);
      const double s = shift == 4 ? 0.0 : std::ldexp(mantissa(rng), std::ilogb(theta * d) + shift);
      const double distance = midpoint_distance(theta, d, s);
      if (distance > 0x1p-9) continue;
      values.push_back(d);
      sums.push_back(s);
      within_2_11 += distance <= 0x1p-11;
    }
    const std::vector<std::uint8_t> position = {0, 1, 2, 3, 4, 5, 6, 7};
    const std::vector<double> x87 = both_forms(theta, values, position, sums, "column " + std::to_string(column));
    for (int j = 0; j < 8; ++j) double_rounded += bits(x87[j]) != bits(std::fma(theta, values[j], sums[j]));
    lanes += 8;
  }
  // The cases are the hard ones: many lie inside the band where the 64-bit
  // roundings can decide, and in many they do.
  EXPECT_GE(within_2_11, lanes / 8);
  EXPECT_GE(double_rounded, lanes / 100);
}

// Every pair of a special powered distance and a special sum, under weights
// inside and outside the proven range.
TEST_F(RoundedSums, SpecialTermsAgree) {
  // 0.5 and 2^-606 make products of half the smallest subnormal from the
  // values below: rounded once more in double, their sums with an odd
  // subnormal would round the other way.
  const double thetas[] = {1.0,     0.5,      0.0,      -1.0,     0x1p-500, 0x1.fffffffffffffp-501, 0x1p-606,
                           0x1p500, 0x1.0000000000001p500, kInf, kNaN, kTrue, 1e300, 0x1.0000000000001p0};
  const std::vector<double> values = {0.0,   -0.0,     kTrue, 0x1p-1022 / 3, 0x1p-469, 0x1.fffffffffffffp-470,
                                      0x1p500, 0x1.0000000000001p500, kInf, -kInf, kNaN, -1.0, 1e-300, 0.75};
  const double sums[] = {0.0,       -0.0,  kTrue, 0x1.fffffffffffffp-1023, kMin, 1.0, 0x1p1000,
                         0x1.0000000000001p1000, kMax, kInf, -kInf, kNaN, -1.0, -kMin};
  for (const double theta : thetas) {
    // Each value with each sum, in changing lanes.
    std::vector<std::uint8_t> position;
    std::vector<double> start;
    for (std::size_t v = 0; v < values.size(); ++v)
      for (const double s : sums) {
        position.push_back(static_cast<std::uint8_t>(v));
        start.push_back(s);
      }
    both_forms(theta, values, position, start, "theta " + hex(theta) + ", every value");
    // The same where the column holds no special value, so that the special
    // sums meet the vector form itself.
    const std::vector<double> plain = {0.0, 0.75, 0x1p-469, 0x1p500, 3.25e-5};
    for (std::size_t i = 0; i < position.size(); ++i) position[i] = static_cast<std::uint8_t>(i % plain.size());
    both_forms(theta, plain, position, start, "theta " + hex(theta) + ", plain values");
  }
}

// Negative sums that cancel most of the product, outside the proven range:
// the x87 unit's first rounding, of the large product, can then move the
// result by more than the vector form's interval covers, and in these cases
// does.
TEST_F(RoundedSums, CancellingTermsAgree) {
  const struct {
    double theta, d, s;
  } cases[] = {
      {0x1.c121c5f8dd558p+0, 0x1.7fb879d7c6af3p+0, -0x1.11078e9e2ef33p+1},
      {0x1.82a243598f1cep+0, 0x1.53daa478bcfcep+0, -0x1.fbc9279ac371dp+0},
      {0x1.2683ad2389538p+0, 0x1.3de39fd856614p+0, -0x1.59e4ca6086f8p+0},
      {0x1.f7ca8863119fp+0, 0x1.febb816fae54ap+0, -0x1.cfdebd67d7481p+1},
      {0x1.383ca2587556cp+0, 0x1.e68bed008b224p+0, -0x1.1c60290d3dfc2p+1},
  };
  for (const auto& c : cases) {
    const double x87 = one_term(c.theta, c.d, c.s, "cancelling sum " + hex(c.s));
    // The x87 result is not the once-rounded sum, which the vector
    // arithmetic alone would give.
    EXPECT_NE(bits(x87), bits(std::fma(c.theta, c.d, c.s))) << hex(c.s);
  }
}

// Random columns of powered distances, as the models have them, one after
// another on the same sums: every table size from 1 to 80 values (more than
// 64 go to the x87 loop), 8- and 16-bit positions, and counts that leave
// every length of tail.
template <class Position>
void random_columns(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int nvalues = 1; nvalues <= 80; ++nvalues) {
    const int count = static_cast<int>(rng() % 300);
    std::vector<double> sums(count, 0.0);
    for (int column = 0; column < 12; ++column) {
      const double p = 1 + unit(rng);
      std::vector<double> values(nvalues);
      for (double& v : values) v = rng() % 10 == 0 ? 0.0 : std::pow(4 * unit(rng), p);
      std::vector<Position> position(count);
      for (Position& at : position) at = static_cast<Position>(rng() % nvalues);
      const double theta = std::exp(8 * unit(rng) - 5);
      sums = both_forms(theta, values, position, sums,
                        std::to_string(nvalues) + " values, column " + std::to_string(column));
    }
  }
}

TEST_F(RoundedSums, RandomColumnsAgree) {
  random_columns<std::uint8_t>(8);
  random_columns<std::uint16_t>(16);
}

TEST(RoundedSumPath, FastestPathFollowsTheProcessor) {
  EXPECT_EQ(fastest_sum_path(), avx512_available() ? SumPath::avx512 : SumPath::x87);
}

}  // namespace
}  // namespace tavrel
