#include "last_bits.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "fact_check.h"
#include "fact_vocabulary.h"
#include "kriging.h"

namespace tavrel::builder {

double exact_sum(const std::vector<double>& v) { return facts::exact_sum(v); }

namespace {

// The sum in index order, each addition rounded (as sums.h's double_sum).
double index_order_sum(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

struct Window {
  double lo, hi;
  bool contains(double v) const { return v >= lo && v <= hi; }
};

// The stated sum to within a little less than half its last digit, or to its tolerance.
Window window_of(const facts::Sum& s) {
  const double v = s.value;
  long double half = 0;
  if (s.tolerance.digits) half = s.tolerance.half_digit(v) * 0.98L;
  else if (s.tolerance.tol) half = *s.tolerance.tol;
  return {static_cast<double>(v - half), static_cast<double>(v + half)};
}

}  // namespace

void tune_sums(ModelData& m, const nlohmann::json& fl, const std::map<int, double>& stated, Prng& rng, bool verbose) {
  tune_sums(m, facts::FactList(fl), stated, rng, verbose);
}

void tune_sums(ModelData& m, const facts::FactList& aims, const std::map<int, double>& stated, Prng& rng, bool verbose) {
  const Window none{-INFINITY, INFINITY};
  Window exact = none, dbl = none;
  for (const facts::Sum* s : aims.of<facts::Sum>("pcoef")) (s->exact ? exact : dbl) = window_of(*s);
  // Unstated weights, smallest first: the finest steps.
  std::vector<int> free;
  for (int i = 1; i <= m.npts; ++i)
    if (!stated.count(i)) free.push_back(i);
  std::sort(free.begin(), free.end(), [&](int a, int b) { return std::fabs(m.pcoef[a - 1]) < std::fabs(m.pcoef[b - 1]); });
  // The exact sum: step weights by whole units toward the middle of the window.
  const double mid = exact.lo == -INFINITY ? 0 : 0.5 * (exact.lo + exact.hi);
  for (int round = 0; round < 200 && !exact.contains(exact_sum(m.pcoef)); ++round) {
    const long double deficit = static_cast<long double>(mid) - exact_sum(m.pcoef);
    // The coarsest weight whose unit still fits the deficit.
    int best = -1;
    for (int i : free)
      if (unit15(m.pcoef[i - 1]) <= std::fabs(deficit)) best = i;
    if (best < 0) best = free.front();
    const long units = std::clamp<long>(std::lround(deficit / unit15(m.pcoef[best - 1])), -50, 50);
    m.pcoef[best - 1] = step15(m.pcoef[best - 1], units == 0 ? (deficit > 0 ? 1 : -1) : units);
  }
  if (!exact.contains(exact_sum(m.pcoef))) throw std::runtime_error("cannot meet the exact sum of the weights");
  // The double sum: move one unit from one weight to another of the same
  // unit, which keeps the exact sum, until the rounding lands in the window.
  if (dbl.lo != -INFINITY) {
    int tries = 0;
    for (; tries < 200000 && !dbl.contains(index_order_sum(m.pcoef)); ++tries) {
      const int a = free[rng.below(free.size() / 2)], b = free[rng.below(free.size() / 2)];
      if (a == b || unit15(m.pcoef[a - 1]) != unit15(m.pcoef[b - 1])) continue;
      const double pa = m.pcoef[a - 1], pb = m.pcoef[b - 1];
      m.pcoef[a - 1] = step15(pa, 1);
      m.pcoef[b - 1] = step15(pb, -1);
      if (!exact.contains(exact_sum(m.pcoef))) m.pcoef[a - 1] = pa, m.pcoef[b - 1] = pb;
    }
    if (!dbl.contains(index_order_sum(m.pcoef))) throw std::runtime_error("cannot meet the double sum of the weights");
    if (verbose) std::fprintf(stderr, "  double sum met after %d tries\n", tries);
  }
  if (verbose)
    std::fprintf(stderr, "  sums: exact %.3e, double %.3e\n", exact_sum(m.pcoef), index_order_sum(m.pcoef));
}

}  // namespace tavrel::builder
