#include "rounded_sums.h"

#include <bit>

#if defined(__x86_64__)
#include <immintrin.h>
#if __has_include(<sys/platform/x86.h>)
// The C library's header is written for C and GCC; clang's C++ lacks _Bool.
#if defined(__clang__)
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#define TAVREL_CPU_FEATURES 1
#endif
#endif

namespace tavrel {
namespace {

using ld = long double;

// One term as the x87 unit forms it: the exact product of two doubles
// rounded to 64 bits, the sum rounded to 64 bits, then to double.
inline double x87_term(ld theta, double d, double sum) { return static_cast<double>(theta * d + sum); }

template <class Position>
void x87_terms(double theta, const double* values, const Position* position, int count, double* sums) {
  const ld t = theta;
  // Each rounded term goes through a store of the sum; unrolled, the loop
  // issues those stores back to back.
#pragma GCC unroll 4
  for (int i = 0; i < count; ++i) sums[i] = x87_term(t, values[position[i]], sums[i]);
}

}  // namespace

void add_terms_x87(double theta, const double* values, const std::uint8_t* position, int count, double* sums) {
  x87_terms(theta, values, position, count, sums);
}
void add_terms_x87(double theta, const double* values, const std::uint16_t* position, int count, double* sums) {
  x87_terms(theta, values, position, count, sums);
}

bool avx512_available() {
#ifdef TAVREL_CPU_FEATURES
  // The C library's record of CPUID and of the registers the system saves.
  return CPU_FEATURE_ACTIVE(AVX512F);
#else
  return false;
#endif
}

SumPath fastest_sum_path() { return avx512_available() ? SumPath::avx512 : SumPath::x87; }

// The AVX-512 form, eight points at a time. Per lane, with s the sum, d the
// powered distance and theta the weight, and round() to double:
//
//   h = round(theta * d), l = theta * d - h        (a fused multiply-add)
//   S = round(s + h),     e = s + h - S            (an error-free sum)
//   t = round(e + l)
//   lo = round(S + t * (1 - 2^-9)), hi = round(S + t * (1 + 2^-9))  (two FMAs)
//
// and the lane keeps lo when lo == hi; any other lane is formed again by the
// x87 unit. Why lo is then the x87 result, for lanes in the checked range
// (below): V = s + theta * d = S + e + l exactly, and t is within 2^-53 ulp(S)
// of e + l. The x87 unit rounds twice to 64 bits, each time by at most half
// an ulp of 64 bits of a value no larger than V, so its value before the last
// rounding lies within 2^-11 ulp(S) + 2^-53 ulp(S) of S + t. Every real
// between lo's and hi's arguments rounds to lo; the x87 value rounds to
// something else only if a midpoint between two doubles lies between S + t
// and it, outside that interval of half-width 2^-9 |t|. A midpoint is at
// least ulp(S)/2 from S (ulp(S)/4 below a power of two, where the x87 errors
// are at most half as large), so |t| would have to be nearly ulp(S)/2 and
// 2^-9 |t| would exceed the distance of 2^-11 ulp(S): no such midpoint
// exists. About one lane in 400 has a midpoint inside the interval.
//
// The range that argument needs: theta in [2^-500, 2^500], every powered
// distance +0 or in [2^-469, 2^500], and s in [+0, 2^1000]. Then the product
// is +0 (and every step exact) or at least 2^-969, so its error is a double
// and nothing is subnormal; nothing overflows, and the terms do not cancel.
// A column outside it (a NaN, an infinity, a subnormal or negative value, or
// more than 64 distinct values) goes to the x87 loop whole; a lane whose sum
// is outside it (-0 included) is formed again like any other.
#if defined(__x86_64__)
namespace {

constexpr double sum_limit = 0x1p1000;
constexpr double theta_min = 0x1p-500, theta_max = 0x1p500;
constexpr double value_min = 0x1p-469, value_max = 0x1p500;
constexpr double narrow = 1 - 0x1p-9, wide = 1 + 0x1p-9;

// The distinct values of one input in 2 * Pairs registers of eight. A
// two-table permute picks among sixteen values by the low four bits of a
// position; bits 4 and 5 choose the pair.
template <int Pairs>
struct ValueTable {
  __m512d r[2 * Pairs];

  // Loads the values, zero beyond nvalues; false when any value is outside
  // the range above.
  __attribute__((target("avx512f"))) bool load(const double* values, int nvalues) {
    const __m512i zero_bits = _mm512_setzero_si512();
    const __m512i min_bits = _mm512_set1_epi64(std::bit_cast<std::int64_t>(value_min));
    const __m512i span = _mm512_set1_epi64(std::bit_cast<std::int64_t>(value_max) - std::bit_cast<std::int64_t>(value_min));
    __mmask8 bad = 0;
    for (int j = 0; j < 2 * Pairs; ++j) {
      const int left = nvalues - 8 * j;
      const __mmask8 present = left >= 8 ? 0xFF : left <= 0 ? 0 : static_cast<__mmask8>((1u << left) - 1);
      r[j] = _mm512_maskz_loadu_pd(present, values + 8 * j);
      const __m512i b = _mm512_castpd_si512(r[j]);
      // As unsigned integers, the bit patterns of [value_min, value_max] are
      // a range, and negative values, infinities and NaNs lie above it.
      const __mmask8 in_range = _mm512_cmple_epu64_mask(_mm512_sub_epi64(b, min_bits), span);
      const __mmask8 plus_zero = _mm512_cmpeq_epi64_mask(b, zero_bits);
      bad |= present & static_cast<__mmask8>(~(in_range | plus_zero));
    }
    return bad == 0;
  }

  __attribute__((target("avx512f"))) __m512d at(__m512i position) const {
    __m512d v = _mm512_permutex2var_pd(r[0], position, r[1]);
    if constexpr (Pairs >= 2) {
      const __mmask8 bit4 = _mm512_test_epi64_mask(position, _mm512_set1_epi64(16));
      v = _mm512_mask_blend_pd(bit4, v, _mm512_permutex2var_pd(r[2], position, r[3]));
      if constexpr (Pairs >= 3) {
        __m512d upper = _mm512_permutex2var_pd(r[4], position, r[5]);
        if constexpr (Pairs == 4) upper = _mm512_mask_blend_pd(bit4, upper, _mm512_permutex2var_pd(r[6], position, r[7]));
        const __mmask8 bit5 = _mm512_test_epi64_mask(position, _mm512_set1_epi64(32));
        v = _mm512_mask_blend_pd(bit5, v, upper);
      }
    }
    return v;
  }
};

__attribute__((target("avx512f"))) inline __m512i load_positions(const std::uint8_t* p) {
  return _mm512_maskz_cvtepu8_epi64(0xFF, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
__attribute__((target("avx512f"))) inline __m512i load_positions(const std::uint16_t* p) {
  return _mm512_maskz_cvtepu16_epi64(0xFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The lanes of `keep` hold the x87 result; the others are formed again from
// their sum and powered distance.
__attribute__((target("avx512f"))) void redo_lanes(__mmask8 keep, ld theta, __m512d s, __m512d d, double* sums) {
  alignas(64) double sv[8], dv[8];
  _mm512_store_pd(sv, s);
  _mm512_store_pd(dv, d);
  for (int j = 0; j < 8; ++j)
    if ((keep >> j & 1) == 0) sums[j] = x87_term(theta, dv[j], sv[j]);
}

template <int Pairs, class Position>
__attribute__((target("avx512f"))) void vector_terms(double theta, const double* values, int nvalues,
                                                     const Position* position, int count, double* sums) {
  ValueTable<Pairs> table;
  if (!(theta >= theta_min && theta <= theta_max) || !table.load(values, nvalues)) {
    x87_terms(theta, values, position, count, sums);
    return;
  }
  const __m512d th = _mm512_set1_pd(theta);
  const __m512d below = _mm512_set1_pd(narrow), above = _mm512_set1_pd(wide);
  const __m512i limit = _mm512_set1_epi64(std::bit_cast<std::int64_t>(sum_limit));
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m512d d = table.at(load_positions(position + i));
    const __m512d s = _mm512_loadu_pd(sums + i);
    const __m512d h = _mm512_mul_pd(th, d);
    const __m512d l = _mm512_fmsub_pd(th, d, h);
    // The two-sum with the larger term first, exact when |a| >= |b|: so in
    // every lane that is kept, where s and h are both at least +0.
    const __m512d a = _mm512_maskz_max_pd(0xFF, s, h), b = _mm512_maskz_min_pd(0xFF, s, h);
    const __m512d S = _mm512_add_pd(a, b);
    const __m512d e = _mm512_sub_pd(b, _mm512_sub_pd(S, a));
    const __m512d t = _mm512_add_pd(e, l);
    const __m512d lo = _mm512_fmadd_pd(t, below, S);
    const __m512d hi = _mm512_fmadd_pd(t, above, S);
    // s in [+0, 2^1000]: as an unsigned integer its bit pattern is at most
    // that of 2^1000 (-0, negative values and NaNs are above).
    const __mmask8 sum_in_range = _mm512_cmple_epu64_mask(_mm512_castpd_si512(s), limit);
    const __mmask8 keep = _mm512_mask_cmp_pd_mask(sum_in_range, lo, hi, _CMP_EQ_OQ);
    _mm512_storeu_pd(sums + i, lo);
    if (keep != 0xFF) redo_lanes(keep, theta, s, d, sums + i);
  }
  x87_terms(theta, values, position + i, count - i, sums + i);
}

template <class Position>
__attribute__((target("avx512f"))) void dispatch(double theta, const double* values, int nvalues,
                                                 const Position* position, int count, double* sums) {
  switch ((nvalues + 15) / 16) {
    case 0:
    case 1: vector_terms<1>(theta, values, nvalues, position, count, sums); return;
    case 2: vector_terms<2>(theta, values, nvalues, position, count, sums); return;
    case 3: vector_terms<3>(theta, values, nvalues, position, count, sums); return;
    case 4: vector_terms<4>(theta, values, nvalues, position, count, sums); return;
    default: x87_terms(theta, values, position, count, sums);
  }
}

}  // namespace

void add_terms_avx512(double theta, const double* values, int nvalues, const std::uint8_t* position, int count,
                      double* sums) {
  dispatch(theta, values, nvalues, position, count, sums);
}
void add_terms_avx512(double theta, const double* values, int nvalues, const std::uint16_t* position, int count,
                      double* sums) {
  dispatch(theta, values, nvalues, position, count, sums);
}
#else
void add_terms_avx512(double theta, const double* values, int, const std::uint8_t* position, int count,
                      double* sums) {
  add_terms_x87(theta, values, position, count, sums);
}
void add_terms_avx512(double theta, const double* values, int, const std::uint16_t* position, int count,
                      double* sums) {
  add_terms_x87(theta, values, position, count, sums);
}
#endif

}  // namespace tavrel
