// The last digits of the weights of g11 and g13: equal values moved apart,
// then the exact sum and the double sum in index order set by steps of the
// 15th digits of free weights (the orthogonality to a linear trend kept).
// Shared by the stages that finish these two models' weights.
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "decimals.h"
#include "fact_vocabulary.h"
#include "kriging.h"
#include "prng.h"
#include "sums.h"
#include "table_build.h"
#include "table_files.h"

namespace tavrel::builder::g11_g13 {

namespace facts = tavrel::facts;

// The band a stated value and its tolerance allow, narrowed to `keep` of
// each side (no tolerance: the value itself).
inline std::pair<Real, Real> band(double v, const facts::Tolerance& t, double keep) {
  Real h = 0;
  if (t.tol) h = *t.tol;
  if (t.digits) h = t.half_digit(v);
  if (t.rel) h = *t.rel * std::fabs(v);
  return {v - keep * h, v + keep * h};
}


// Moves apart equal values of a table by units of their last digit (one of
// them, a stated one if any, stays): away from zero for the smaller half of
// the magnitudes and toward it for the larger, so that entries held at a
// bound move inward.
inline int separate(std::vector<double>& v, const std::set<int>& stated) {
  std::vector<double> mags;
  for (double x : v) mags.push_back(std::fabs(x));
  std::nth_element(mags.begin(), mags.begin() + mags.size() / 2, mags.end());
  const double median = mags[mags.size() / 2];
  int moved = 0;
  for (int round = 0; round < 20; ++round) {
    std::map<double, std::vector<int>> at;
    for (int i = 0; i < static_cast<int>(v.size()); ++i) at[v[i]].push_back(i);
    bool any = false;
    for (auto& [x, idx] : at) {
      if (idx.size() < 2) continue;
      any = true;
      long step = 1;
      // One stays (a stated one if there is one); the others step away.
      int stays = idx.front();
      for (int i : idx)
        if (stated.count(i)) stays = i;
      for (int i : idx) {
        if (i == stays || stated.count(i)) continue;
        const bool outward = std::fabs(x) < median;
        v[i] = tavrel::builder::step15(x, (outward == (x > 0) ? 1 : -1) * step++);
        ++moved;
      }
    }
    if (!any) break;
  }
  return moved;
}

// The last digits of free weights set the exact sum and the double sum in
// index order. Random opposite steps of the 15th digits of two weights of
// the same size move the roundings of the double sum until it lands; then
// steps of the finest weights move the exact sum into its band, each kept
// only if it leaves the double sum as it was (a step far below the last
// place of its partial sum does not change that rounding). The exact sum is
// kept in quadruple precision, which holds these sums without rounding
// (a span of at most 2^80 between the largest partial sum and the finest
// last place); the fact checker's own sum is the last word.
using Quad = __float128;

inline Quad quad_sum(const std::vector<double>& p) {
  Quad s = 0;
  for (double x : p) s += x;
  return s;
}

// The sums over the design points of pcoef(i) s(i, k), kept within a part
// of the orthogonality's bounds while the last digits move. With `worst`
// (an input, 1-based) that input's sum stays in [worst_lo, worst_hi] in
// magnitude and every other one at most `others_rel` of its terms'
// magnitudes, so the input where the sums are relatively largest stays put.
struct Orthogonality {
  const DesignSetData* s = nullptr;  // none: no orthogonality stated
  std::vector<long double> sum, abs;
  long double tol = 0, rel = 0;
  int worst = 0;
  long double worst_lo = 0, worst_hi = 0, others_rel = 0;
  void start(const std::vector<double>& p) {
    if (!s) return;
    sum.assign(s->nin, 0), abs.assign(s->nin, 0);
    for (int k = 1; k <= s->nin; ++k)
      for (int i = 1; i <= s->npts; ++i) {
        const long double t = static_cast<long double>(p[i - 1]) * s->at(i, k);
        sum[k - 1] += t, abs[k - 1] += std::fabs(t);
      }
  }
  // Whether moving weight i by d keeps every sum within half its bounds.
  bool keeps(int i, long double d) const {
    if (!s) return true;
    for (int k = 1; k <= s->nin; ++k) {
      const long double v = std::fabs(sum[k - 1] + d * s->at(i + 1, k));
      if (k == worst) {
        if (v < worst_lo || v > worst_hi) return false;
        continue;
      }
      if ((tol > 0 && v > tol / 2) || (rel > 0 && v > rel * abs[k - 1] / 2)) return false;
      if (worst > 0 && v > others_rel * abs[k - 1]) return false;
    }
    return true;
  }
  void move(int i, long double d) {
    if (!s) return;
    for (int k = 1; k <= s->nin; ++k) sum[k - 1] += d * s->at(i + 1, k);
  }
};

// The values at the design points (on the scale the weights see), each
// kept in its band [lo, hi] while the last digits of the weights move: a
// step d of weight i moves the value at point r by corr(r, i) d.
struct PointValues {
  const Mat* corr = nullptr;  // none: the values are not held
  std::vector<long double> y, lo, hi;
  bool keeps(int i, long double d) const {
    if (!corr) return true;
    for (int r = 0; r < static_cast<int>(y.size()); ++r) {
      const long double v = y[r] + (*corr)(r, i) * d;
      if (v < lo[r] || v > hi[r]) return false;
    }
    return true;
  }
  void move(int i, long double d) {
    if (!corr) return;
    for (int r = 0; r < static_cast<int>(y.size()); ++r) y[r] += (*corr)(r, i) * d;
  }
};

inline void set_sums(std::vector<double>& p, const std::set<int>& stated, double keep_above, Orthogonality orth,
              const facts::FactList& list, tavrel::builder::Prng& rng, const tavrel::builder::TableBuild& tb,
              PointValues* values = nullptr) {
  PointValues none;
  PointValues& vals = values ? *values : none;
  const facts::Sum *exact = nullptr, *dbl = nullptr;
  for (const auto* s : list.of<facts::Sum>("pcoef")) (s->exact ? exact : dbl) = s;
  if (!exact && !dbl) return;
  auto within = [](const facts::Sum* s, double v) {
    if (!s) return true;
    const auto [lo, hi] = band(s->value, s->tolerance, 0.98);
    return v >= lo && v <= hi;
  };
  const double target = exact ? exact->value : dbl->value;
  // Entries that may move: free, and clear of the smallest stated magnitude.
  std::vector<int> free;
  for (int i = 0; i < static_cast<int>(p.size()); ++i)
    if (!stated.count(i) && std::fabs(p[i]) > keep_above) free.push_back(i);
  // First the exact sum near its target, by steps of up to 20 units of the
  // last digit of any free weight, the largest first.
  {
    Quad e_sum = quad_sum(p);
    std::vector<int> coarse = free;
    std::sort(coarse.begin(), coarse.end(), [&](int a, int b) { return std::fabs(p[a]) > std::fabs(p[b]); });
    for (int i : coarse) {
      const long double e = static_cast<long double>(static_cast<Quad>(target) - e_sum);
      const long double u = tavrel::builder::unit15(p[i]);
      const long steps = std::clamp<long>(std::lround(static_cast<double>(e / u)), -20, 20);
      if (steps == 0) continue;
      const double now = tavrel::builder::step15(p[i], steps);
      if (std::signbit(now) != std::signbit(p[i]) || std::fabs(now) <= keep_above) continue;
      if (!orth.keeps(i, static_cast<long double>(now) - p[i]) || !vals.keeps(i, static_cast<long double>(now) - p[i])) continue;
      orth.move(i, static_cast<long double>(now) - p[i]);
      vals.move(i, static_cast<long double>(now) - p[i]);
      e_sum += static_cast<Quad>(now) - static_cast<Quad>(p[i]);
      p[i] = now;
    }
    tb.say("  sums: exact %.6g after the steps of single weights (target %.6g), in index order %.6g\n", static_cast<double>(e_sum), target,
           tavrel::builder::double_sum(p));
  }
  std::vector<int> fine = free;  // finest last places first
  std::sort(fine.begin(), fine.end(), [&](int a, int b) { return std::fabs(p[a]) < std::fabs(p[b]); });
  auto fix_exact = [&](std::vector<double>& q, Quad& e_sum) {
    const double d = tavrel::builder::double_sum(q);
    for (int pass = 0; pass < 4 && !within(exact, static_cast<double>(e_sum)); ++pass)
      for (int i : fine) {
        if (within(exact, static_cast<double>(e_sum))) break;
        const long double e = static_cast<long double>(static_cast<Quad>(target) - e_sum);
        const long double u = tavrel::builder::unit15(q[i]);
        const long steps = std::lround(static_cast<double>(e / u));
        if (steps == 0 || std::labs(steps) > 9) continue;
        const double old = q[i], now = tavrel::builder::step15(old, steps);
        if (std::signbit(now) != std::signbit(old) || std::fabs(now) <= keep_above) continue;
        if (!orth.keeps(i, static_cast<long double>(now) - old) || !vals.keeps(i, static_cast<long double>(now) - old)) continue;
        q[i] = now;
        if (tavrel::builder::double_sum(q) != d) {
          q[i] = old;
          continue;
        }
        orth.move(i, static_cast<long double>(now) - old);
        vals.move(i, static_cast<long double>(now) - old);
        e_sum += static_cast<Quad>(now) - static_cast<Quad>(old);
      }
    return within(exact, static_cast<double>(e_sum));
  };
  // A walk of the double sum toward its target: a pair of opposite steps is
  // kept when it brings the double sum no farther from it.
  const double goal = dbl ? dbl->value : target;
  std::vector<double> cur = p;
  double cur_d = tavrel::builder::double_sum(cur);
  for (long attempt = 0; attempt < 400000; ++attempt) {
    std::vector<double> q = cur;
    if (attempt > 0) {
      const int i = free[rng.below(free.size())], j = free[rng.below(free.size())];
      if (i == j || tavrel::builder::unit15(q[i]) != tavrel::builder::unit15(q[j])) continue;
      const long k = 1 + static_cast<long>(rng.below(4));
      q[i] = tavrel::builder::step15(q[i], k), q[j] = tavrel::builder::step15(q[j], -k);
      if (std::signbit(q[i]) != std::signbit(cur[i]) || std::signbit(q[j]) != std::signbit(cur[j])) continue;
      const double d = tavrel::builder::double_sum(q);
      if (std::fabs(d - goal) > std::fabs(cur_d - goal)) continue;
      const long double di = static_cast<long double>(q[i]) - cur[i], dj = static_cast<long double>(q[j]) - cur[j];
      if (!orth.keeps(i, di) || !vals.keeps(i, di)) continue;
      orth.move(i, di);
      vals.move(i, di);
      if (!orth.keeps(j, dj) || !vals.keeps(j, dj)) {
        orth.move(i, -di);
        vals.move(i, -di);
        continue;
      }
      orth.move(j, dj);
      vals.move(j, dj);
      cur = q, cur_d = d;
    }
    if (!within(dbl, cur_d)) continue;
    Quad e_sum = quad_sum(q);
    const Orthogonality before = orth;
    const PointValues vals_before = vals;
    if (!fix_exact(q, e_sum)) {
      orth = before;
      vals = vals_before;
      continue;
    }
    if (!within(exact, tavrel::builder::exact_sum(q)) || !within(dbl, tavrel::builder::double_sum(q))) {
      vals = vals_before;
      continue;
    }
    p = q;
    tb.say("  sums set after %ld attempts: exact %.6g, in index order %.6g\n", attempt, tavrel::builder::exact_sum(p),
           tavrel::builder::double_sum(p));
    return;
  }
  tb.say("  the sums of the weights stay at: exact %.6g, in index order %.6g\n", tavrel::builder::exact_sum(p),
         tavrel::builder::double_sum(p));
}

}  // namespace tavrel::builder::g11_g13
