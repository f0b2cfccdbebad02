// The rounded sums of the correlation terms, the bulk of an evaluation. For
// one input of a design set, each design point's running sum takes one term:
//
//   sums[i] = (double)((long double)theta * values[position[i]] + sums[i])
//
// the product and the sum in x87 extended precision (64-bit significand, each
// rounded to nearest), the result rounded to double. Two forms give exactly
// these bits: the x87 loop, and an AVX-512 form that sums in double
// arithmetic, proves lane by lane that its result is the x87 one and hands
// every lane it cannot prove to the x87 unit (see rounded_sums.cpp).
#pragma once

#include <cstdint>

namespace tavrel {

enum class SumPath { x87, avx512 };

// True when the processor and the system support AVX-512F, as the C library
// found at process start (no CPUID of ours).
bool avx512_available();

// The AVX-512 form where it is available, else the x87 loop.
SumPath fastest_sum_path();

// One input's terms for the points 0 .. count-1: theta, the powered
// distances of the input's nvalues distinct values, and each point's place
// among them.
void add_terms_x87(double theta, const double* values, const std::uint8_t* position, int count, double* sums);
void add_terms_x87(double theta, const double* values, const std::uint16_t* position, int count, double* sums);

// The same bits by the AVX-512 form; only where avx512_available().
void add_terms_avx512(double theta, const double* values, int nvalues, const std::uint8_t* position, int count,
                      double* sums);
void add_terms_avx512(double theta, const double* values, int nvalues, const std::uint16_t* position, int count,
                      double* sums);

template <class Position>
void add_terms(SumPath path, double theta, const double* values, int nvalues, const Position* position, int count,
               double* sums) {
  if (path == SumPath::avx512)
    add_terms_avx512(theta, values, nvalues, position, count, sums);
  else
    add_terms_x87(theta, values, position, count, sums);
}

}  // namespace tavrel
