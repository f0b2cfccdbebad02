// The fast evaluation of a model, used by g1 to g68 in tavrel: the same bits
// as predict_reference, with the work shared between models and cut down.
//
// A powered distance pow(|x(k) - s(i,k)|, p) depends only on x(k), p and
// the design value s(i,k), and each input takes few distinct design values.
// So the build lists the distinct values of every input once per group of
// design sets (a set whose points are all points of a larger set joins that
// set's group), and the model tables hold, for each design point and input,
// the position of its value in that list. An evaluation raises each distinct
// value once per group; the models of the group then read the powers through
// the positions. Every sum keeps its terms, their order and their roundings.
#pragma once

#include <cstdint>

#include "response_model.h"
#include "rounded_sums.h"

namespace tavrel {

// Work storage of a group: the powers of its distinct values for the input
// vector and exponent they were last computed for.
struct PowerWork {
  std::int32_t ready = 0;  // nonzero once x, p and powered agree
  double p = 0.0;
  double* x = nullptr;        // nin
  double* powered = nullptr;  // first[nin]
};

// The distinct design values of a group of design sets.
struct ValueGroup {
  std::int32_t nin = 0;
  const std::int32_t* first = nullptr;  // nin + 1: input k owns values[first[k] .. first[k+1])
  const double* values = nullptr;
  PowerWork* work = nullptr;
};

// One design set as the fast path reads it. position[k * npts + i] is the
// place of s(i,k) among the values of input k in the group (point index
// fastest, the order in which the sums read it); exactly one of position8
// and position16 is set, the narrower whenever every input has at most 256
// distinct values.
struct FastSet {
  std::int32_t npts = 0;
  std::int32_t nin = 0;
  const ValueGroup* group = nullptr;
  const std::uint8_t* position8 = nullptr;
  const std::uint16_t* position16 = nullptr;
  double* sums = nullptr;  // work storage: the running sum of each design point
};

// The prediction of predict_reference for a model whose design set is
// `set`, bit for bit, for every input vector.
double predict_fast(const ModelTables& m, const FastSet& set, const double* x);

// The form of the rounded sums that predict_fast uses: fastest_sum_path()
// from process start; the tests and the benchmark choose one to compare
// them. Both give the same bits.
void set_sum_path(SumPath path);
SumPath sum_path();

}  // namespace tavrel
