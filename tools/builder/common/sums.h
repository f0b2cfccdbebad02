// The two sums the facts state of a table's weights: the exact sum of the
// stored doubles rounded once, and the double sum in index order (each
// addition rounded, as a plain loop over the table adds them).
#pragma once

#include <vector>

#include "fact_check.h"

namespace tavrel::builder {

inline double exact_sum(const std::vector<double>& v) { return facts::exact_sum(v); }

inline double double_sum(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

}  // namespace tavrel::builder
