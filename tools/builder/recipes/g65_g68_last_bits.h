// The last digits of the weights of g65 to g68: the stated sums of the
// stored weights. A sum stated to a few digits goes to the builder's own
// stage; an exact sum stated to the last bit (the nearest double of the
// exact sum of the stored doubles) and the double sum in index order are met
// here: the exact sum by moving two small unstated weights by whole units of
// their 15th digit so that their changes, counted exactly, make up the
// deficit; then the double sum by pairs of such moves whose changes cancel
// exactly, tried until the rounded additions land on the stated double.
#pragma once

#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "fact_check.h"
#include "kriging.h"
#include "last_bits.h"

namespace tavrel::builder {

namespace last_bits_detail {

// A double as an exact integer count of 2^-80 (every weight here is far
// above 2^-27, so its last bit is a whole count).
inline __int128 units_of(double v) { return static_cast<__int128>(std::ldexp(static_cast<long double>(v), 80)); }

inline long double unit15(double v) { return std::pow(10.0L, std::floor(std::log10(std::fabs(static_cast<long double>(v)))) - 14); }
inline double step15(double v, long k) { return round15(static_cast<long double>(v) + k * unit15(v)); }

inline double double_sum(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

struct Hash {
  std::size_t operator()(__int128 v) const { return std::hash<long long>()(static_cast<long long>(v ^ (v >> 64))); }
};

// The moves of weight j by -K..K units: its exact change -> units.
inline std::unordered_map<__int128, long, Hash> moves_of(double v, long K) {
  std::unordered_map<__int128, long, Hash> m;
  const __int128 u0 = units_of(v);
  for (long k = -K; k <= K; ++k) m.emplace(units_of(step15(v, k)) - u0, k);
  return m;
}

}  // namespace last_bits_detail

inline void finish_last_bits(ModelData& m, const nlohmann::json& facts, const std::map<int, double>& stated, Prng& rng,
                             bool verbose, long K = 4000) {
  using namespace last_bits_detail;
  const nlohmann::json *exact = nullptr, *dbl = nullptr;
  for (const auto& f : facts) {
    if (f.value("kind", "") != "sum" || f.value("table", "") != "pcoef") continue;
    (f.value("order", "exact") == "exact" ? exact : dbl) = &f;
  }
  const bool to_the_bit = exact && !exact->contains("tol") && !exact->contains("digits") && !exact->contains("rel");
  if (!to_the_bit) {
    try {
      tune_sums(m, facts, stated, rng, verbose);
    } catch (const std::exception& e) {
      // The tables are still written, so that the checker names what is missed.
      std::fprintf(stderr, "  last digits: %s\n", e.what());
    }
    return;
  }
  // The smallest unstated weights: the finest last bits.
  std::vector<int> cand;
  for (int i = 0; i < m.npts; ++i)
    if (!stated.count(i + 1)) cand.push_back(i);
  std::sort(cand.begin(), cand.end(), [&](int a, int b) { return std::fabs(m.pcoef[a]) < std::fabs(m.pcoef[b]); });
  cand.resize(std::min<std::size_t>(cand.size(), 8));
  const __int128 target = units_of(facts::number(exact->at("value")));
  auto deficit = [&] {
    __int128 s = 0;
    for (double v : m.pcoef) s += units_of(v);
    return target - s;
  };
  bool met = false;
  for (std::size_t a = 0; a < cand.size() && !met; ++a) {
    const auto ma = moves_of(m.pcoef[cand[a]], K);
    for (std::size_t b = a + 1; b < cand.size() && !met; ++b) {
      const double vb = m.pcoef[cand[b]];
      const __int128 d = deficit(), ub = units_of(vb);
      for (long k = -K; k <= K && !met; ++k) {
        const double nb = step15(vb, k);
        const auto it = ma.find(d - (units_of(nb) - ub));
        if (it == ma.end()) continue;
        m.pcoef[cand[a]] = step15(m.pcoef[cand[a]], it->second);
        m.pcoef[cand[b]] = nb;
        met = true;
      }
    }
  }
  if (!met || deficit() != 0) {
    std::fprintf(stderr, "  last digits: the exact sum is not met\n");
    return;
  }
  if (verbose) std::fprintf(stderr, "  exact sum met\n");
  if (!dbl) return;
  const double want = facts::number(dbl->at("value"));
  // Pairs of moves that keep the exact sum, until the double sum lands.
  int tries = 0;
  for (; tries < 20000 && double_sum(m.pcoef) != want; ++tries) {
    const int a = cand[rng.below(cand.size())], b = cand[rng.below(cand.size())];
    if (a == b) continue;
    const long ka = static_cast<long>(rng.below(2 * 50 + 1)) - 50;
    const double na = step15(m.pcoef[a], ka);
    const __int128 da = units_of(na) - units_of(m.pcoef[a]);
    const auto mb = moves_of(m.pcoef[b], 200);
    const auto it = mb.find(-da);
    if (it == mb.end()) continue;
    m.pcoef[a] = na;
    m.pcoef[b] = step15(m.pcoef[b], it->second);
  }
  if (double_sum(m.pcoef) != want) std::fprintf(stderr, "  last digits: the double sum is not met\n");
  else if (verbose) std::fprintf(stderr, "  double sum met after %d tries\n", tries);
}

}  // namespace tavrel::builder
