// The draws that the recipes of D56 and of g3 to g6 were first written with:
// the 64-bit Mersenne Twister (fully fixed by the C++ standard) mapped to
// reals, integers and normal deviates the way GCC's standard library maps
// them. The mappings are written out here, so that those tables keep their
// bytes whatever standard library the builder is compiled with; new recipes
// use Prng (prng.h).
#pragma once

#include <cmath>
#include <cstdint>
#include <random>

namespace tavrel::builder {

class Mt64Draws {
 public:
  explicit Mt64Draws(std::uint64_t seed) : engine_(seed) {}

  std::uint64_t next() { return engine_(); }

  // Uniform in [0, 1): one 64-bit draw, rounded to double, over 2^64 (a
  // draw that rounds up to 1 gives the double below 1).
  double canonical() {
    const double r = static_cast<double>(next()) / 0x1.0p64;
    return r >= 1.0 ? std::nextafter(1.0, 0.0) : r;
  }

  // Uniform in [a, b).
  double uniform(double a, double b) { return canonical() * (b - a) + a; }

  // Uniform in a..b inclusive: the high half of a 128-bit product, with
  // the low half rejected below 2^64 mod (b - a + 1) (no bias).
  int uniform_int(int a, int b) {
    const std::uint64_t range = static_cast<std::uint64_t>(static_cast<std::uint32_t>(b) - static_cast<std::uint32_t>(a)) + 1;
    unsigned __int128 product = static_cast<unsigned __int128>(next()) * range;
    std::uint64_t low = static_cast<std::uint64_t>(product);
    if (low < range) {
      const std::uint64_t threshold = -range % range;
      while (low < threshold) {
        product = static_cast<unsigned __int128>(next()) * range;
        low = static_cast<std::uint64_t>(product);
      }
    }
    return static_cast<int>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(product >> 64));
  }

 private:
  std::mt19937_64 engine_;
};

// Normal deviates by the polar method: a pair per accepted point of the
// unit disc, the second kept for the next call. A recipe that made a new
// distribution for each draw makes a new NormalDraws for each.
class NormalDraws {
 public:
  NormalDraws(double mean = 0.0, double stddev = 1.0) : mean_(mean), stddev_(stddev) {}

  double operator()(Mt64Draws& d) {
    double ret;
    if (saved_available_) {
      saved_available_ = false;
      ret = saved_;
    } else {
      double x, y, r2;
      do {
        x = 2.0 * d.canonical() - 1.0;
        y = 2.0 * d.canonical() - 1.0;
        r2 = x * x + y * y;
      } while (r2 > 1.0 || r2 == 0.0);
      const double mult = std::sqrt(-2 * std::log(r2) / r2);
      saved_ = x * mult;
      saved_available_ = true;
      ret = y * mult;
    }
    return ret * stddev_ + mean_;
  }

 private:
  double mean_, stddev_;
  double saved_ = 0;
  bool saved_available_ = false;
};

}  // namespace tavrel::builder
