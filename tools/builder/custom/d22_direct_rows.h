// What the D22 stages that choose a model's tables directly share (theta,
// slopes and point weights of g40 to g45): log-uniform draws, the box of the
// input bounds, and the least relative change that meets linear rows.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "d22_stage_common.h"
#include "kriging.h"

namespace tavrel::builder::d22 {

inline long double log_uniform(Prng& rng, long double lo, long double hi) {
  return std::exp(std::log(lo) + rng.unit() * (std::log(hi) - std::log(lo)));
}

// The variable bounds of input k: the lowest design value and the spread.
struct Box {
  std::vector<long double> lower, upper, width;
};

inline Box box_of(const DesignSetData& s) {
  Box b;
  for (int k = 1; k <= s.nin; ++k) {
    b.lower.push_back(facts::input_lowest(s, k));
    b.width.push_back(facts::input_spread(s, k));
    b.upper.push_back(b.lower.back() + b.width.back());
  }
  return b;
}

// One linear condition on a vector of values: row . x = target.
struct Row {
  std::string id;
  std::vector<long double> a;
  long double target;
};

// The least relative change of the free entries of x (scale of entry j:
// max(|x0(j)|, floor)) that meets every row; fixed entries stay. Returns the
// largest residual before the change.
inline long double meet_rows(std::vector<long double>& x, const std::vector<bool>& is_free, const std::vector<Row>& rows,
                      long double floor) {
  const int n = static_cast<int>(x.size()), m = static_cast<int>(rows.size());
  Mat A(m, n);
  Vec r(m), d2(n);
  long double worst = 0;
  for (int c = 0; c < m; ++c) {
    long double v = 0;
    for (int j = 0; j < n; ++j) A(c, j) = rows[c].a[j], v += rows[c].a[j] * x[j];
    r(c) = rows[c].target - v;
    worst = std::max(worst, std::fabs(r(c)));
  }
  for (int j = 0; j < n; ++j) {
    const long double s = std::max(std::fabs(x[j]), floor);
    d2(j) = is_free[j] ? s * s : 0;
  }
  const Mat AD = A * d2.asDiagonal();
  const Mat G = AD * A.transpose();
  const Vec lambda = G.fullPivLu().solve(r);
  const Vec dx = AD.transpose() * lambda;
  for (int j = 0; j < n; ++j) x[j] += dx(j);
  return worst;
}

// x as a 15-digit decimal that `used` does not hold yet (stepped up in its
// 15th digit until it is new), added to `used`.
inline double new_value15(long double x, std::set<double>& used) {
  double v = round15(x);
  for (long u = 1; used.count(v); ++u) v = step15(round15(x), u);
  used.insert(v);
  return v;
}

}  // namespace tavrel::builder::d22
