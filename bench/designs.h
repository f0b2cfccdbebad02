// The designs and the evaluation that the benchmark programs share.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "func.h"
#include "fast_model.h"
#include "model_record.h"

namespace tavrel::bench {

struct Evaluation {
  double f = 0;
  double g[68] = {};
};

// `count` distinct random designs, each value uniform in the unit interval,
// the same in every program and run.
inline std::vector<std::vector<double>> random_designs(int count) {
  std::mt19937_64 rng(124);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::vector<double>> designs(count, std::vector<double>(124));
  for (auto& x : designs)
    for (double& v : x) v = unit(rng);
  return designs;
}

// One evaluation of func with the paths as they are set.
inline Evaluation evaluate(const std::vector<double>& x) {
  Evaluation e;
  const std::int32_t n = 124, m = 68;
  func(n, m, x.data(), e.f, e.g);
  return e;
}

inline Evaluation evaluate(const std::vector<double>& x, ModelPath path) {
  set_model_path(path);
  return evaluate(x);
}

// On the fast path, with the given form of the rounded sums.
inline Evaluation evaluate(const std::vector<double>& x, SumPath sums) {
  set_model_path(ModelPath::fast);
  set_sum_path(sums);
  return evaluate(x);
}

}  // namespace tavrel::bench
