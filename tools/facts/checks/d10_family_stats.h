// Statistics of the D10 family of design sets (D10, D19, D20, D21, D22):
// the figures that their fact files state, computed from a table of
// values. The recipe that builds the sets reports them while it searches,
// and the custom fact checks compare them with the fact files.
//
// Values are handled as whole thousandths (every design value is a decimal
// with at most three places), so that grids and equality are exact.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "func.h"

namespace d10family {

// A design set as whole thousandths, point-major: v[(i-1)*nin + (k-1)].
struct Milli {
  int npts = 0;
  int nin = 0;
  std::vector<int> v;
  int at(int i, int k) const { return v[static_cast<std::size_t>(i - 1) * nin + (k - 1)]; }
  int& at(int i, int k) { return v[static_cast<std::size_t>(i - 1) * nin + (k - 1)]; }
};

// Bounds of the 124 design variables in thousandths, from the problem
// tables (func fills them on its first call; every bound is a whole number
// of thousandths).
inline const std::array<std::array<int, 125>, 2>& bounds_milli() {
  static const std::array<std::array<int, 125>, 2> b = [] {
    if (tavrel::problem_state().first) {
      std::vector<double> x(124, 0.5), g(68);
      double f;
      const std::int32_t n = 124, m = 68;
      tavrel::func(n, m, x.data(), f, g.data());
    }
    const tavrel::ProblemState& ps = tavrel::problem_state();
    std::array<std::array<int, 125>, 2> t{};
    for (int k = 1; k <= 124; ++k) {
      t[0][k] = static_cast<int>(std::lround(ps.lower[k - 1] * 1000.0));
      t[1][k] = static_cast<int>(std::lround(ps.upper[k - 1] * 1000.0));
    }
    return t;
  }();
  return b;
}
inline int lower_milli(int k) { return bounds_milli()[0][k]; }
inline int upper_milli(int k) { return bounds_milli()[1][k]; }
inline int width_milli(int k) { return upper_milli(k) - lower_milli(k); }

inline bool contains_pt(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

inline bool on_grid(int milli, int step) { return milli % step == 0; }

// Relative position of a value in its variable's range, 0 at the lower bound.
inline double rel(int milli, int k) { return double(milli - lower_milli(k)) / width_milli(k); }

inline double mean_position(const Milli& t, int i) {
  double s = 0;
  for (int k = 1; k <= t.nin; ++k) s += rel(t.at(i, k), k);
  return s / t.nin;
}

inline int count_at_lower(const Milli& t, int i) {
  int c = 0;
  for (int k = 1; k <= t.nin; ++k) c += t.at(i, k) == lower_milli(k);
  return c;
}
inline int count_at_upper(const Milli& t, int i) {
  int c = 0;
  for (int k = 1; k <= t.nin; ++k) c += t.at(i, k) == upper_milli(k);
  return c;
}

// Squared Euclidean distance between two points: in relative positions
// (each input divided by its width) or in physical units.
inline double dist2(const Milli& t, int a, int b, bool physical) {
  double s = 0;
  for (int k = 1; k <= t.nin; ++k) {
    double d = t.at(a, k) - t.at(b, k);
    d = physical ? d / 1000.0 : d / width_milli(k);
    s += d * d;
  }
  return s;
}

inline int differing_inputs(const Milli& t, int a, int b) {
  int c = 0;
  for (int k = 1; k <= t.nin; ++k) c += t.at(a, k) != t.at(b, k);
  return c;
}

inline double median(std::vector<double> x) {
  if (x.empty()) return NAN;
  std::sort(x.begin(), x.end());
  std::size_t n = x.size();
  return n % 2 ? x[n / 2] : 0.5 * (x[n / 2 - 1] + x[n / 2]);
}

// Distance from each of `points` to its nearest other point of the set.
inline std::vector<double> nn_distances(const Milli& t, const std::vector<int>& points, bool physical) {
  std::vector<double> out;
  for (int a : points) {
    double best = INFINITY;
    for (int b = 1; b <= t.npts; ++b)
      if (b != a) best = std::min(best, dist2(t, a, b, physical));
    out.push_back(std::sqrt(best));
  }
  return out;
}

// Rounds x to `digits` decimals and compares with the stated decimal text
// converted the same way: "to the digits given".
inline bool rounds_to(double x, double stated, int digits) {
  double f = std::pow(10.0, digits);
  return std::llround(x * f) == std::llround(stated * f);
}

// Number of maximal stretches of consecutive D10 points in a point map.
inline int stretches(const std::vector<int>& map) {
  if (map.empty()) return 0;
  int s = 1;
  for (std::size_t j = 1; j < map.size(); ++j) s += map[j] != map[j - 1] + 1;
  return s;
}

// Distinct values of the whole table, or of one input.
inline int distinct_whole(const Milli& t) { return static_cast<int>(std::set<int>(t.v.begin(), t.v.end()).size()); }
inline int distinct_input(const Milli& t, int k) {
  std::set<int> s;
  for (int i = 1; i <= t.npts; ++i) s.insert(t.at(i, k));
  return static_cast<int>(s.size());
}

// Takes the points of `from` named by a 1-based map.
inline Milli take(const Milli& from, const std::vector<int>& map) {
  Milli t;
  t.npts = static_cast<int>(map.size());
  t.nin = from.nin;
  t.v.resize(static_cast<std::size_t>(t.npts) * t.nin);
  for (int j = 1; j <= t.npts; ++j)
    for (int k = 1; k <= t.nin; ++k) t.at(j, k) = from.at(map[j - 1], k);
  return t;
}

}  // namespace d10family
