// The theta rule of the D22 models built from a drawn band: the stated
// entries, the inputs at the floor value 0.001 / w^1.9 of their width w, a
// few just above it, and the rest drawn log-uniform in a band of scaled
// weights theta w^1.9, every drawn value a 15-digit decimal not yet taken.
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "decimals.h"
#include "prng.h"

namespace tavrel::builder {

namespace d22 {

// The width of input k of D22 (upper(k) - lower(k), which is also its
// spread), for the recipe programs of g22 to g33, which give no widths.
inline long double width(int k) {
  if (k == 10 || (k >= 118 && k <= 121)) return 1.7L;
  if (k == 67 || k == 113) return 1.8L;
  if (k == 116 || k == 117) return 2.0L;
  if (k == 122 || k == 123) return 0.5L;
  if (k == 124) return 1.0L;
  return 1.5L;
}

// How theta is chosen: the stated entries, the inputs at the floor value of
// their width, a few just above it, and the rest drawn log-uniform in a band
// of scaled weights, every drawn value a 15-digit decimal not yet taken.
struct ThetaRule {
  std::map<int, const char*> fixed;
  std::vector<int> floor_named;   // inputs at the floor value of their width
  int floor_common = 0;           // inputs of the most common width at its floor value, named ones included
  std::vector<int> common_named;  // among them
  std::vector<int> near_floor;    // just above the floor: a relative 2e-9 to 2.5e-8
  long double free_lo = 0, free_hi = 0;  // band of the scaled weight of the free inputs
  long double free_total = 0;     // when not 0: the sum of all scaled weights, met by scaling the free ones
  // The widths of the inputs (those of D22 when empty) and the floor of the
  // scaled weight theta w^1.9.
  std::vector<long double> widths;
  long double floor_scale = 0.001L;

  int inputs() const { return widths.empty() ? 124 : static_cast<int>(widths.size()); }
  long double width(int k) const { return widths.empty() ? d22::width(k) : widths[k - 1]; }
  // The floor value floor_scale / w^1.9 of input k, to 15 significant digits.
  double floor_theta(int k) const { return round15(floor_scale / std::pow(width(k), 1.9L)); }
  // The scaled weight theta w(k)^1.9 of input k.
  long double scaled(double theta, int k) const { return theta * std::pow(width(k), 1.9L); }
  // The width most inputs have.
  long double common_width() const {
    std::map<long double, int> n;
    for (int k = 1; k <= inputs(); ++k) ++n[width(k)];
    return std::max_element(n.begin(), n.end(), [](auto a, auto b) { return a.second < b.second; })->first;
  }
};

inline std::vector<double> build_theta(const ThetaRule& t, Prng& rng) {
  const int nin = t.inputs();
  const long double common_width = t.common_width();
  std::vector<double> theta(nin, 0.0);
  std::set<int> taken;
  for (const auto& [k, v] : t.fixed) theta[k - 1] = dec(v), taken.insert(k);
  for (int k : t.floor_named) theta[k - 1] = t.floor_theta(k), taken.insert(k);
  std::vector<int> common = t.common_named;
  for (int k : common) theta[k - 1] = t.floor_theta(k), taken.insert(k);
  for (int k : t.near_floor) taken.insert(k);
  std::vector<int> pool;
  for (int k = 1; k <= nin; ++k)
    if (t.width(k) == common_width && !taken.count(k)) pool.push_back(k);
  rng.shuffle(pool);
  for (int n = 0; static_cast<int>(common.size()) < t.floor_common; ++n) {
    common.push_back(pool.at(n));
    theta[pool[n] - 1] = t.floor_theta(pool[n]);
    taken.insert(pool[n]);
  }
  std::set<double> used(theta.begin(), theta.end());
  used.erase(0.0);  // the entries not yet chosen
  for (int k : t.near_floor) {
    double v;
    do v = round15(t.floor_theta(k) * (1 + 2e-9L + 2.3e-8L * rng.unit()));
    while (used.count(v));
    theta[k - 1] = v;
    used.insert(v);
  }
  const long double log_lo = std::log(t.free_lo), log_hi = std::log(t.free_hi);
  std::vector<int> free;
  for (int k = 1; k <= nin; ++k) {
    if (taken.count(k)) continue;
    double v;
    do v = round15(std::exp(log_lo + (log_hi - log_lo) * rng.unit()) / std::pow(t.width(k), 1.9L));
    while (used.count(v));
    theta[k - 1] = v;
    used.insert(v);
    free.push_back(k);
  }
  if (t.free_total != 0) {
    long double fixed_sum = 0, free_sum = 0;
    for (int k = 1; k <= nin; ++k)
      (std::count(free.begin(), free.end(), k) ? free_sum : fixed_sum) += t.scaled(theta[k - 1], k);
    const long double f = (t.free_total - fixed_sum) / free_sum;
    for (int k : free) theta[k - 1] = round15(theta[k - 1] * f);
    for (int k : free)
      if (!(t.scaled(theta[k - 1], k) > t.free_lo * f * 0.999L && t.scaled(theta[k - 1], k) < t.free_hi * f * 1.001L))
        throw std::runtime_error("a free theta leaves its band");
  }
  if (std::set<double>(theta.begin(), theta.end()).size() != used.size()) throw std::runtime_error("theta values collide");
  return theta;
}

}  // namespace d22

}  // namespace tavrel::builder
