// The extended-precision functions of the programs that build and check the
// tables give the nearest 64-bit value (so that a table rebuilds to the same
// bytes on any processor), the standard special values and exact results.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using ld = long double;

// Through a volatile, so that the compiler cannot work the call out itself.
ld opaque(ld x) {
  volatile ld v = x;
  return v;
}

struct Case {
  const char* name;
  ld (*f)(ld);
  ld x, nearest;
};

// Arguments where the C library's x87 routines give a neighbour of the
// nearest value (seen on one processor at least); the nearest values were
// worked out at 256 bits.
TEST(RoundedExtendedFunctions, GiveTheNearestValue) {
  const Case cases[] = {
      {"exp", [](ld x) { return std::exp(x); }, -0x9.78d4fdf3b645a1dp-9L, 0xf.b4ebae1d5687215p-4L},
      {"exp", [](ld x) { return std::exp(x); }, -0x9.78d4fdf3b645a1dp-7L, 0xe.dbd6d99c4edc529p-4L},
      {"log", [](ld x) { return std::log(x); }, 0xe.075f6fd21ff2e49p-10L, -0x8.94a9fe4a94c719ap-1L},
      {"log", [](ld x) { return std::log(x); }, 0x9.a5119ce075f6fd2p-6L, -0xf.23c441ab1bd0aeep-3L},
      {"log2", [](ld x) { return std::log2(x); }, 0xe.075f6fd21ff2e49p-7L, -0xc.c23b8d3a2e1554dp-2L},
      {"log10", [](ld x) { return std::log10(x); }, 0xe.075f6fd21ff2e49p-10L, -0xe.e7ff0c1afb35cd3p-3L},
      {"sin", [](ld x) { return std::sin(x); }, 0xb.851eb851eb851ebp-5L, 0xb.45d49ce47ac4ce1p-5L},
      {"cos", [](ld x) { return std::cos(x); }, 0x9.bc6a7ef9db22d0ep-3L, 0xb.16366a1ff1f5e11p-5L},
      {"pow 1.9", [](ld x) { return std::pow(x, opaque(0xf.333333333333333p-3L)); }, 0x8.4bc6a7ef9db22d1p-4L,
       0x9.2fddb799247592bp-5L},
      {"pow 1.9", [](ld x) { return std::pow(x, opaque(0xf.333333333333333p-3L)); }, 0x8.6b9a176ddaceee1p-4L,
       0x9.7347edd6d378b7dp-5L},
  };
  for (const Case& c : cases) EXPECT_EQ(c.f(opaque(c.x)), c.nearest) << c.name << " at " << static_cast<double>(c.x);
}

TEST(RoundedExtendedFunctions, SineAndCosineTogetherAsApart) {
  ld s = 0, c = 0;
  const ld x = opaque(0x9.bc6a7ef9db22d0ep-3L);
  sincosl(x, &s, &c);
  EXPECT_EQ(s, std::sin(x));
  EXPECT_EQ(c, 0xb.16366a1ff1f5e11p-5L);
}

TEST(RoundedExtendedFunctions, SpecialAndExactValues) {
  const ld inf = std::numeric_limits<ld>::infinity(), nan = std::numeric_limits<ld>::quiet_NaN();
  EXPECT_EQ(std::exp(opaque(-inf)), 0);
  EXPECT_EQ(std::exp(opaque(inf)), inf);
  EXPECT_EQ(std::exp(opaque(0)), 1);
  EXPECT_EQ(std::exp(opaque(12000)), inf);
  EXPECT_TRUE(std::isnan(std::exp(opaque(nan))));
  EXPECT_EQ(std::log(opaque(0)), -inf);
  EXPECT_EQ(std::log(opaque(1)), 0);
  EXPECT_TRUE(std::isnan(std::log(opaque(-1))));
  EXPECT_EQ(std::log10(opaque(1000)), 3);
  EXPECT_EQ(std::log2(opaque(0x1p-16000L)), -16000);
  EXPECT_TRUE(std::isnan(std::cos(opaque(inf))));
  EXPECT_EQ(std::pow(opaque(nan), opaque(0)), 1);
  EXPECT_EQ(std::pow(opaque(1), opaque(nan)), 1);
  EXPECT_EQ(std::pow(opaque(-1), opaque(inf)), 1);
  EXPECT_EQ(std::pow(opaque(-2), opaque(3)), -8);
  EXPECT_EQ(std::pow(opaque(0), opaque(-1)), inf);
  EXPECT_EQ(std::pow(opaque(-0.0L), opaque(-1)), -inf);
  EXPECT_EQ(std::pow(opaque(0), opaque(1.9L)), 0);
  EXPECT_TRUE(std::isnan(std::pow(opaque(-8), opaque(1.0L / 3))));
}

}  // namespace
