// The last digits of the weights of a D56 model (g65 to g68): the stated
// sums of the stored weights. A sum stated to a few digits goes to the builder's own
// stage; an exact sum stated to the last bit (the nearest double of the
// exact sum of the stored doubles) and the double sum in index order are met
// here: the exact sum by moving two small unstated weights by whole units of
// their 15th digit so that their changes, counted exactly, make up the
// deficit. The double sum in index order is only reported when missed.
#pragma once

#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "decimals.h"
#include "fact_check.h"
#include "kriging.h"
#include "last_bits.h"
#include "sums.h"

namespace tavrel::builder {

namespace last_bits_detail {

// A double as an exact integer count of 2^-80 (every weight here is far
// above 2^-27, so its last bit is a whole count).
inline __int128 units_of(double v) { return static_cast<__int128>(std::ldexp(static_cast<long double>(v), 80)); }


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
  // The smallest unstated weights of each sign: the finest last bits.
  std::vector<int> fine[2];
  {
    std::vector<int> all;
    for (int i = 0; i < m.npts; ++i)
      if (!stated.count(i + 1)) all.push_back(i);
    std::sort(all.begin(), all.end(), [&](int a, int b) { return std::fabs(m.pcoef[a]) < std::fabs(m.pcoef[b]); });
    for (int i : all)
      if (fine[m.pcoef[i] > 0].size() < 3) fine[m.pcoef[i] > 0].push_back(i);
  }
  auto sum_of = [&](int sign) {  // exact sum of the weights of one sign (or all: -1)
    __int128 s = 0;
    for (double v : m.pcoef)
      if (sign < 0 || (v > 0) == (sign == 1)) s += units_of(v);
    return s;
  };
  // Two fine weights of one sign whose moves make up the deficit d exactly.
  auto make_up = [&](int sign, __int128 d) {
    const auto& c = fine[sign];
    for (std::size_t a = 0; a < c.size(); ++a) {
      const auto ma = moves_of(m.pcoef[c[a]], K);
      for (std::size_t b = a + 1; b < c.size(); ++b) {
        const double vb = m.pcoef[c[b]];
        const __int128 ub = units_of(vb);
        for (long k = -K; k <= K; ++k) {
          const double nb = step15(vb, k);
          const auto it = ma.find(d - (units_of(nb) - ub));
          if (it == ma.end()) continue;
          m.pcoef[c[a]] = step15(m.pcoef[c[a]], it->second);
          m.pcoef[c[b]] = nb;
          return true;
        }
      }
    }
    return false;
  };
  // Targets of the exact sums: the total, and the sums of each sign where a
  // fact states them correctly rounded; else the positive sum keeps its value.
  const __int128 total = units_of(facts::number(exact->at("value")));
  __int128 want_pos = sum_of(1);
  for (const auto& f : facts)
    if (f.value("check", "") == "d56_signed_sums" && f.value("rounding", "") == "correct") {
      // A value of the positive sum within half a unit of both stated sums.
      const double P = facts::number(f.at("positive")), N = facts::number(f.at("negative"));
      const __int128 half_p = units_of(std::nextafter(P, INFINITY)) - units_of(P);
      const __int128 lo = std::max<__int128>(units_of(P) - half_p / 2 + 1, total - (units_of(N) + half_p / 2 - 1));
      const __int128 hi = std::min<__int128>(units_of(P) + half_p / 2 - 1, total - (units_of(N) - half_p / 2 + 1));
      if (lo > hi) throw std::runtime_error("the stated signed sums and total do not fit together");
      want_pos = (lo + hi) / 2;
      want_pos -= want_pos % (__int128{1} << 20);  // on the grid of the fine weights' last bits
    }
  auto meet = [&] { return make_up(1, want_pos - sum_of(1)) && make_up(0, (total - want_pos) - sum_of(0)); };
  if (!meet() || sum_of(-1) != total) {
    std::fprintf(stderr, "  last digits: the exact sum is not met\n");
    return;
  }
  if (verbose) std::fprintf(stderr, "  exact sums met\n");
  // The double sum in index order is not tuned: it is reported when missed.
  if (dbl && double_sum(m.pcoef) != facts::number(dbl->at("value")))
    std::fprintf(stderr, "  last digits: the double sum is not met\n");
}

}  // namespace tavrel::builder
