// The steps that the stages of the models over design set D10 (g10 to g18)
// share: the widths of the inputs, the 0.001 rule of theta, the random
// stream a model's stages draw from in turn, and the construction of weights
// that keep stated sums, counts, extremes and the orthogonality of a linear
// trend.
#pragma once

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "d2_d7_d10_stated.h"
#include "decimals.h"
#include "prng.h"
#include "sums.h"
#include "table_build.h"
#include "table_files.h"

namespace g10g18 {

using tavrel::DesignSetData;
using tavrel::ModelData;

// The builder's generator, with the two mappings these stages add.
class Rng : public tavrel::builder::Prng {
 public:
  using Prng::Prng;
  double between(double a, double b) { return a + (b - a) * unit(); }
  // About normal: the sum of twelve uniforms, centred.
  double normal() {
    double s = 0;
    for (int i = 0; i < 12; ++i) s += unit();
    return s - 6;
  }
  int below(int n) { return static_cast<int>(Prng::below(static_cast<std::uint64_t>(n))); }
};

using tavrel::builder::dec;
using tavrel::builder::double_sum;

// The stream a model's stages draw from in turn, seeded by the plan's seed;
// the first stage to ask for it also starts the model record from the facts
// (scalars, every stated entry of theta and beta).
inline Rng& model_stream(tavrel::builder::TableBuild& tb) {
  static std::map<std::string, Rng> streams;
  auto it = streams.find(tb.name);
  if (it == streams.end()) {
    it = streams.emplace(tb.name, Rng(tb.seed())).first;
    tb.model = tavrel::builder::stated::record(tb);
  }
  return it->second;
}

// The double nearest v rounded to 15 significant decimal digits.
inline double round_digits(double v) { return tavrel::builder::round15(v); }

// Width of input k (from 1) of the set, as the two-decimal number it is.
inline double width(const DesignSetData& s, int k) { return std::round(tavrel::facts::input_spread(s, k) * 100) / 100; }
inline double lower(const DesignSetData& s, int k) { return tavrel::facts::input_lowest(s, k); }

// a / w^1.9 rounded to 15 significant digits: the floor (a = 0.001) and
// ceiling (a = 1) values of theta.
inline double rule(const DesignSetData& s, int k, double a) { return round_digits(a / std::pow(width(s, k), 1.9)); }
inline double scale_of(const DesignSetData& s, int k) { return std::pow(width(s, k), 1.9); }

// The sum of doubles, compensated in extended precision: the sum these
// models' weights were set by. It is not always the exact sum (sums.h), and
// the tables keep their bytes only with this one.
inline double compensated_sum(const std::vector<double>& v) {
  long double s = 0, c = 0;
  for (double x : v) {
    const long double t = s + x;
    c += std::fabs(s) >= std::fabs(static_cast<long double>(x)) ? (s - t) + x : (x - t) + s;
    s = t;
  }
  return static_cast<double>(s + c);
}

// Free theta values: for each listed input, c = theta w^1.9 drawn log-uniform
// in c_lo..c_hi, then scaled together so that the sum over all 124 inputs of
// `what` (theta or c) reaches `target` (when given); rounded to 15 digits.
inline void free_theta(const DesignSetData& s, ModelData& m, Rng& rng, const std::vector<int>& inputs, double c_lo,
                       double c_hi, bool sum_of_c = false, double target = 0) {
  std::vector<double> c(inputs.size());
  for (auto& x : c) x = std::exp(rng.between(std::log(c_lo), std::log(c_hi)));
  if (target > 0) {
    double fixed = 0, part = 0;
    std::set<int> mine(inputs.begin(), inputs.end());
    for (int k = 1; k <= 124; ++k)
      if (!mine.count(k)) fixed += sum_of_c ? m.theta[k - 1] * scale_of(s, k) : m.theta[k - 1];
    for (std::size_t j = 0; j < c.size(); ++j) part += sum_of_c ? c[j] : c[j] / scale_of(s, inputs[j]);
    // Scale only the part above c_lo, so that no value falls below it.
    double base = 0;
    for (std::size_t j = 0; j < c.size(); ++j) base += sum_of_c ? c_lo : c_lo / scale_of(s, inputs[j]);
    const double f = (target - fixed - base) / (part - base);
    if (f <= 0) throw std::runtime_error(m.name + ": theta sum target out of reach");
    for (auto& x : c) x = c_lo + (x - c_lo) * f;
  }
  for (std::size_t j = 0; j < c.size(); ++j) m.theta[inputs[j] - 1] = round_digits(c[j] / scale_of(s, inputs[j]));
}

// What the point weights must keep, besides their fixed entries.
struct WeightRule {
  std::map<int, double> fixed;      // point -> value
  int positive = 0;                 // over all 544
  double mag_lo = 0, mag_hi = 0;    // bounds for the magnitudes of the free entries
  double median = 0, sigma = 1;     // log-normal start values of the free magnitudes
  double pos_sum = 0, neg_sum = 0;  // sums of the positive and negative entries (0: not imposed)
  double abs_sum = 0;               // sum of magnitudes (0: not imposed)
  double split = 0;                 // exactly `split_below` magnitudes under `split` (0: not imposed)
  int split_below = 0;
  double median_abs = 0;            // the median magnitude, to a relative 1e-4 (0: not imposed)
  bool orthogonal = false;  // to the constant and every input column of the set
  double sum = 0;           // the target of the sum of all entries
  double sum_tol = 0;       // allowed distance of the exact sum from `sum`
  double double_sum_tol = -1;  // of the double sum in index order (< 0: not imposed)
  double double_sum = 0;
};

// Sets the last digits of a few free entries so that the exact sum (and the
// double sum in index order, when imposed) lands within tolerance.
inline void fix_sum(std::vector<double>& p, const std::vector<int>& free, const WeightRule& w, Rng& rng) {
  std::vector<int> small;  // entries of magnitude 0.1..1: their 15th digit is 1e-15
  for (int i : free)
    if (std::fabs(p[i - 1]) >= 0.1 && std::fabs(p[i - 1]) < 1) small.push_back(i);
  if (small.size() < 2) throw std::runtime_error("no entries to adjust the sum");
  for (int attempt = 0; attempt < 200000; ++attempt) {
    const int j = small[rng.below(static_cast<int>(small.size()))];
    if (attempt > 0) {  // move another entry by one unit in its last digit
      const int i = small[rng.below(static_cast<int>(small.size()))];
      p[i - 1] = round_digits(p[i - 1] + (rng.unit() < 0.5 ? 1e-15 : -1e-15));
    }
    const double e = compensated_sum(p);
    p[j - 1] = round_digits(p[j - 1] - (e - w.sum));
    const bool exact_ok = std::fabs(compensated_sum(p) - w.sum) <= w.sum_tol;
    const bool double_ok = w.double_sum_tol < 0 || std::fabs(double_sum(p) - w.double_sum) <= w.double_sum_tol;
    if (exact_ok && double_ok) return;
  }
  throw std::runtime_error("cannot meet the sum of the weights");
}

// Point weights with fixed entries, a sign and a band of magnitudes for each
// free entry, and linear conditions (the sum, the sums of each sign or of the
// magnitudes, orthogonality to every input column): alternating projections
// between the bands and the affine set of the conditions, until a point of
// the affine set lies inside the bands. Every entry a 15-digit decimal.
inline std::vector<double> weights(const DesignSetData& s, const WeightRule& w, Rng& rng) {
  using M = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;
  using V = Eigen::Matrix<long double, Eigen::Dynamic, 1>;
  std::vector<double> p(s.npts, 0.0);
  std::vector<int> free;
  int fixed_pos = 0;
  for (auto [i, v] : w.fixed) p[i - 1] = v, fixed_pos += v > 0;
  for (int i = 1; i <= s.npts; ++i)
    if (!w.fixed.count(i)) free.push_back(i);
  const int n = static_cast<int>(free.size());
  // Signs and start magnitudes; the smallest draws go below the split.
  std::vector<double> mag(n), lo(n, w.mag_lo * 1.2), hi(n, w.mag_hi * 0.97);
  std::vector<int> sign(n);
  for (int j = 0; j < n; ++j) {
    // Bands of slightly different widths, so that entries held at a bound differ.
    lo[j] *= 1 + 1e-5 * rng.unit();
    hi[j] *= 1 - 1e-5 * rng.unit();
    do mag[j] = w.median * std::exp(w.sigma * rng.normal());
    while (!(mag[j] > lo[j] && mag[j] < hi[j]));
  }
  std::vector<int> order(n);
  for (int j = 0; j < n; ++j) order[j] = j;
  rng.shuffle(order);
  for (int j = 0; j < n; ++j) sign[order[j]] = j < w.positive - fixed_pos ? 1 : -1;
  // The linear conditions on the free entries: rows of A, right-hand sides b.
  std::vector<std::vector<long double>> rows;
  std::vector<long double> rhs;
  auto condition = [&](const std::function<long double(int, int)>& coef, long double target) {
    std::vector<long double> r(n);
    long double t = target;
    for (int j = 0; j < n; ++j) r[j] = coef(free[j], sign[j]);
    for (auto [i, v] : w.fixed) t -= coef(i, v > 0 ? 1 : -1) * v;
    rows.push_back(r);
    rhs.push_back(t);
  };
  condition([](int, int) { return 1.0L; }, w.sum);
  if (w.orthogonal)
    for (int k = 1; k <= s.nin; ++k) condition([&](int i, int) { return static_cast<long double>(s.at(i, k)); }, 0);
  if (w.pos_sum != 0) condition([](int, int sg) { return sg > 0 ? 1.0L : 0.0L; }, w.pos_sum);
  if (w.abs_sum != 0) condition([](int, int sg) { return static_cast<long double>(sg); }, w.abs_sum);
  const int m = static_cast<int>(rows.size());
  M A(m, n);
  V b(m);
  for (int c = 0; c < m; ++c) {
    b(c) = rhs[c];
    for (int j = 0; j < n; ++j) A(c, j) = rows[c][j];
  }
  const Eigen::LDLT<M> G(A * A.transpose());
  V x(n);
  for (int j = 0; j < n; ++j) x(j) = sign[j] * mag[j];
  auto solve = [&]() {
    for (int it = 0; it < 20000; ++it) {
      x -= A.transpose() * G.solve(A * x - b);
      bool done = true;
      for (int j = 0; j < n; ++j) {
        const long double a = sign[j] * x(j);
        const long double c = std::clamp(a, static_cast<long double>(lo[j]), static_cast<long double>(hi[j]));
        if (a != c) done = false, x(j) = sign[j] * c;
      }
      if (done) return;
    }
    throw std::runtime_error("the weights do not meet their bands and conditions together");
  };
  solve();
  // A count of magnitudes below `split` (or a median at it): bands by the
  // ranks of the solution just found, then solve again from there.
  if (w.split != 0 || w.median_abs != 0) {
    std::vector<std::pair<long double, int>> ranked;  // magnitude, free index or -1
    for (auto [i, v] : w.fixed) ranked.push_back({std::fabs(v), -1});
    for (int j = 0; j < n; ++j) ranked.push_back({std::fabs(x(j)), j});
    std::sort(ranked.begin(), ranked.end());
    const double t = w.split != 0 ? w.split : w.median_abs;
    const int half = static_cast<int>(ranked.size()) / 2;
    // Fixed entries stay on their side: the free ones fill the rest.
    int fixed_below = 0;
    for (auto [i, v] : w.fixed) fixed_below += std::fabs(v) < t;
    int free_rank = 0;
    for (int r = 0; r < static_cast<int>(ranked.size()); ++r) {
      const int j = ranked[r].second;
      if (j < 0) continue;
      const int rank = free_rank++ + fixed_below;  // its rank among all, fixed ones below counted first
      const bool below = w.split != 0 ? rank < w.split_below : rank < half - 1;
      const bool middle = w.median_abs != 0 && (rank == half - 1 || rank == half);
      const double jitter = 1e-6 * rng.unit();
      if (middle) lo[j] = t * (1 - 1e-4 + jitter), hi[j] = t * (1 + 1e-4 - jitter);
      else if (below) hi[j] = std::min(hi[j], t * (1 - 1e-4 - jitter));
      else lo[j] = std::max(lo[j], t * (1 + 1e-4 + jitter));
    }
    solve();
  }
  for (int j = 0; j < n; ++j) p[free[j] - 1] = round_digits(static_cast<double>(x(j)));
  fix_sum(p, free, w, rng);
  return p;
}

}  // namespace g10g18
