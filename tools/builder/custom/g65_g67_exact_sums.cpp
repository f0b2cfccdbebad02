// Stage g65_g67_exact_sums: the sums of the weights of g66 stated to the
// last bit, the exact sum of the stored doubles and the double sum in index
// order, met together by moving two of the smallest unstated weights by
// whole units of their 15th digit: their changes, counted exactly, make up
// the deficit of the exact sum, and of those pairs the first whose double
// sum is the stated one (and whose sums of each sign stay within their
// stated digits) is kept. The finest weights move the sums least per unit,
// so their last bits reach any deficit of a few units of the sum's last bit.
// The tables are then ready to be written.
// Options: "candidates" (how many of the smallest weights, default 16),
// "reach" (units of the 15th digit each may move, default 4000).
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include "d56_exact_sums.h"
#include "d56_model.h"
#include "sums.h"

namespace tavrel::builder {
namespace {

using facts::number;

// The sums of the positive and of the negative weights, rounded once.
std::pair<double, double> signed_sums(const std::vector<double>& p) {
  __int128 pos = 0, neg = 0;
  for (double v : p) (v > 0 ? pos : neg) += last_bits_detail::units_of(v);
  return {static_cast<double>(std::ldexp(static_cast<long double>(pos), -80)), static_cast<double>(std::ldexp(static_cast<long double>(neg), -80))};
}

}  // namespace

TAVREL_BUILD_STAGE(g65_g67_exact_sums) {
  using last_bits_detail::units_of;
  const Json& fl = tb.facts.at("facts");
  ModelData& m = tb.model;
  tb.model_ready = true;
  const Json *exact = nullptr, *dbl = nullptr, *sides = nullptr;
  for (const auto& f : fl) {
    if (f.value("kind", "") == "sum" && f.value("table", "") == "pcoef" && !f.contains("digits") && !f.contains("tol"))
      (f.value("order", "exact") == "exact" ? exact : dbl) = &f;
    if (f.value("check", "") == "d56_signed_sums") sides = &f;
  }
  if (!exact) throw std::runtime_error("no exact sum stated to the last bit");
  const __int128 total = units_of(number(exact->at("value")));
  const double dbl_target = dbl ? number(dbl->at("value")) : NAN;
  auto sides_ok = [&](const std::vector<double>& p) {
    if (!sides) return true;
    const auto [pos, neg] = signed_sums(p);
    const Json tol = sides->contains("digits") ? Json{{"digits", sides->at("digits")}} : Json::object();
    for (auto [key, v] : {std::pair<const char*, double>{"positive", pos}, {"negative", neg}}) {
      if (!sides->contains(key)) continue;
      const double want = number(sides->at(key));
      if (std::fabs(static_cast<long double>(v) - want) > d56::tolerance_of(tol, want)) return false;
    }
    return true;
  };
  auto done = [&](const std::vector<double>& p) {
    __int128 s = 0;
    for (double v : p) s += units_of(v);
    return s == total && (!dbl || double_sum(p) == dbl_target) && sides_ok(p);
  };
  if (done(m.pcoef)) return tb.say("  exact sums: already met\n");
  const auto stated = d56::stated_weights(fl);
  std::vector<int> fine;
  for (int i = 0; i < m.npts; ++i)
    if (!stated.count(i + 1)) fine.push_back(i);
  std::sort(fine.begin(), fine.end(), [&](int a, int b) { return std::fabs(m.pcoef[a]) < std::fabs(m.pcoef[b]); });
  fine.resize(std::min<std::size_t>(fine.size(), options.value("candidates", 16)));
  const long K = options.value("reach", 4000);
  // The double sum in index order changes only where a move changes the
  // rounding of a partial sum: besides the pair, one larger weight ("coarse",
  // default 12 of them, each within "coarse_reach" of its value, default
  // 1e-12) may move a few units too.
  std::vector<int> coarse;
  for (int i = 0; i < m.npts; ++i)
    if (!stated.count(i + 1) && std::find(fine.begin(), fine.end(), i) == fine.end()) coarse.push_back(i);
  std::sort(coarse.begin(), coarse.end(), [&](int a, int b) { return std::fabs(m.pcoef[a]) > std::fabs(m.pcoef[b]); });
  coarse.resize(std::min<std::size_t>(coarse.size(), options.value("coarse", 12)));
  const long double coarse_reach = options.contains("coarse_reach") ? static_cast<long double>(dec(options.at("coarse_reach"))) : 1e-12L;
  std::vector<std::pair<int, long>> shifts{{-1, 0}};
  for (int c : coarse)
    for (long k = 1; k * unit15(m.pcoef[c]) <= coarse_reach; ++k) shifts.push_back({c, k}), shifts.push_back({c, -k});
  std::vector<std::unordered_map<__int128, long, last_bits_detail::Hash>> moves;
  for (int a : fine) moves.push_back(last_bits_detail::moves_of(m.pcoef[a], K));
  int tried = 0, double_missed = 0;
  for (auto [c, kc] : shifts) {
    std::vector<double> base = m.pcoef;
    if (c >= 0) base[c] = step15(base[c], kc);
    __int128 sum = 0;
    for (double v : base) sum += units_of(v);
    const __int128 deficit = total - sum;
    for (std::size_t a = 0; a < fine.size(); ++a)
      for (std::size_t b = a + 1; b < fine.size(); ++b) {
        const double vb = base[fine[b]];
        for (long k = -K; k <= K; ++k) {
          const double nb = step15(vb, k);
          const auto it = moves[a].find(deficit - (units_of(nb) - units_of(vb)));
          if (it == moves[a].end()) continue;
          std::vector<double> p = base;
          p[fine[a]] = step15(p[fine[a]], it->second);
          p[fine[b]] = nb;
          ++tried;
          if (dbl && double_sum(p) != dbl_target) ++double_missed;
          if (!done(p)) continue;
          tb.say("  exact sums: pcoef(%d) by %ld and pcoef(%d) by %ld units, pcoef(%d) by %ld (%d pairs tried)\n", fine[a] + 1,
                 it->second, fine[b] + 1, k, c + 1, kc, tried);
          m.pcoef = p;
          return;
        }
      }
  }
  tb.say("  exact sums: %d pairs meet the exact sum, %d of them miss the double sum\n", tried, double_missed);
  throw std::runtime_error("the exact and double sums are not met by two of the smallest weights (" + std::to_string(tried) +
                           " pairs meet the exact sum)");
}

}  // namespace tavrel::builder
