#include "last_bits.h"

#include <mpfr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "fact_check.h"
#include "kriging.h"

namespace tavrel::builder {

double exact_sum(const std::vector<double>& v) {
  mpfr_t acc;
  mpfr_init2(acc, 2400);
  mpfr_set_zero(acc, 1);
  for (double d : v) mpfr_add_d(acc, acc, d, MPFR_RNDN);
  const double r = mpfr_get_d(acc, MPFR_RNDN);
  mpfr_clear(acc);
  return r;
}

namespace {

double double_sum(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

struct Window {
  double lo, hi;
  bool contains(double v) const { return v >= lo && v <= hi; }
};

Window window_of(const nlohmann::json& f) {
  const double v = facts::number(f.at("value"));
  long double half = 0;
  if (f.contains("digits")) {
    const long double e = std::floor(std::log10(std::fabs(static_cast<long double>(v))));
    half = 0.5L * std::pow(10.0L, e - f.at("digits").get<int>() + 1) * 0.98L;
  } else if (f.contains("tol")) {
    half = facts::number(f.at("tol"));
  }
  return {static_cast<double>(v - half), static_cast<double>(v + half)};
}

}  // namespace

void tune_sums(ModelData& m, const nlohmann::json& fl, const std::map<int, double>& stated, Prng& rng, bool verbose) {
  const Window none{-INFINITY, INFINITY};
  Window exact = none, dbl = none;
  for (const auto& f : fl) {
    if (f.value("kind", "") != "sum" || f.value("table", "") != "pcoef") continue;
    if (f.value("order", "exact") == "exact") exact = window_of(f);
    else dbl = window_of(f);
  }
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
    for (; tries < 200000 && !dbl.contains(double_sum(m.pcoef)); ++tries) {
      const int a = free[rng.below(free.size() / 2)], b = free[rng.below(free.size() / 2)];
      if (a == b || unit15(m.pcoef[a - 1]) != unit15(m.pcoef[b - 1])) continue;
      const double pa = m.pcoef[a - 1], pb = m.pcoef[b - 1];
      m.pcoef[a - 1] = step15(pa, 1);
      m.pcoef[b - 1] = step15(pb, -1);
      if (!exact.contains(exact_sum(m.pcoef))) m.pcoef[a - 1] = pa, m.pcoef[b - 1] = pb;
    }
    if (!dbl.contains(double_sum(m.pcoef))) throw std::runtime_error("cannot meet the double sum of the weights");
    if (verbose) std::fprintf(stderr, "  double sum met after %d tries\n", tries);
  }
  if (verbose)
    std::fprintf(stderr, "  sums: exact %.3e, double %.3e\n", exact_sum(m.pcoef), double_sum(m.pcoef));
}

}  // namespace tavrel::builder
