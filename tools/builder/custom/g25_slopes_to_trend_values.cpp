// Stage g25_slopes_to_trend_values: the free slopes of g25 (D22, a linear
// trend on the logarithmic scale) moved until the trend part of yj is the
// stated double at the plan's "trend_targets" (ids of d22a_trend facts, the
// first "independent" of them independent in real arithmetic). First the
// plan's "large_slopes" are set and the other free slopes of each sign
// scaled so that the trend falls from the lower to the upper bounds and
// spreads over the box as stated; then the least relative change that meets
// the targets in real arithmetic, then steps of the 15th digit that never
// raise the total distance in units in the last place (the rounding of the
// sums decides the last bits). Every free slope stays inside the stated
// magnitudes: above the smallest, below the largest positive one and, when
// negative, below the stated bound of the small slopes.
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <vector>

#include "d22_facts.h"
#include "d22_point_values.h"
#include "fact_check.h"

namespace tavrel::builder::d22 {
namespace {

struct TrendTarget {
  std::string id;
  std::vector<double> x;
  double value;
};

struct SlopeBand {
  long double max_pos = 0, max_neg = 0, min_abs = 0;
  long double top(double b) const { return b > 0 ? max_pos : max_neg; }
  // The size of the change each slope takes: its own size, but not below
  // a tenth of the band, so that the small slopes move too.
  long double scale_of(double b) const { return std::max<long double>(std::fabs(b), top(b) / 10); }
};

// The least relative change of the free slopes that meets the first
// `independent` targets in real arithmetic, in damped rounds.
void meet_in_real_arithmetic(std::vector<double>& beta, std::vector<int> moving, const std::vector<TrendTarget>& targets,
                             int independent, const SlopeBand& band) {
  const int nt = independent;
  for (int round = 0; round < 60; ++round) {
    const int nf = static_cast<int>(moving.size());
    Mat a(nt, nf);
    Vec r(nt);
    for (int t = 0; t < nt; ++t) {
      r(t) = static_cast<long double>(targets[t].value) - trend_of(beta, targets[t].x);
      for (int j = 0; j < nf; ++j) a(t, j) = targets[t].x[moving[j] - 2] * band.scale_of(beta[moving[j] - 1]);
    }
    const Vec u = a.completeOrthogonalDecomposition().solve(r);
    // A relative change of at most a half per round keeps every sign; a
    // slope at the edge of its band stays there.
    const long double damp = std::min(1.0L, 0.5L / u.cwiseAbs().maxCoeff());
    std::vector<int> keep;
    for (int j = 0; j < nf; ++j) {
      double& b = beta[moving[j] - 1];
      const long double v = b + band.scale_of(b) * damp * u(j);
      const long double c = (v < 0) != (b < 0) ? band.min_abs * 1.01L
                                               : std::clamp(std::fabs(v), band.min_abs * 1.01L, band.top(b) * 0.99L);
      if (c == std::fabs(v)) keep.push_back(moving[j]);
      b = round15(std::copysign(c, b));
    }
    moving = keep;
    if (damp == 1 && u.cwiseAbs().maxCoeff() < 1e-9L) break;
  }
}

// Steps of the 15th digit of random free slopes, kept when the total
// distance in units in the last place does not grow (now and then one unit
// uphill, to leave a plateau).
void meet_last_bits(std::vector<double>& beta, const std::vector<int>& free, const std::vector<TrendTarget>& targets,
                    const SlopeBand& band, Prng& rng) {
  auto cost = [&]() {
    long c = 0;
    for (const auto& t : targets) c += ulps_off(trend_of(beta, t.x), t.value);
    return c;
  };
  long c = cost();
  std::set<double> used;
  for (double b : beta) used.insert(std::fabs(b));
  for (long iter = 0; c > 0 && iter < 3000000; ++iter) {
    const int j = free[rng.below(free.size())];
    double& b = beta[j - 1];
    const double old = b;
    const long steps[] = {1, 3, 10, 30, 100};
    const long n = steps[rng.below(5)] * (rng.below(2) ? 1 : -1);
    const double v = round15(static_cast<long double>(b) + n * unit15(b));
    if ((v < 0) != (b < 0) || std::fabs(v) >= band.top(b) || std::fabs(v) <= band.min_abs || used.count(std::fabs(v))) continue;
    b = v;
    const long c2 = cost();
    if (c2 <= c || (c2 == c + 1 && rng.below(20) == 0)) {
      used.erase(std::fabs(old));
      used.insert(std::fabs(v));
      c = c2;
    } else {
      b = old;
    }
  }
}

// The free slopes of each sign scaled so that the trend falls from the lower
// to the upper bounds by the stated amount and spreads over the box as
// stated, the plan's large slopes held.
void scale_free_slopes(const TableBuild& tb, std::vector<double>& beta, const std::vector<int>& free_slopes,
                       const std::map<int, double>& stated, const std::map<int, double>& large, const SlopeBand& band,
                       const std::vector<double>& lower, const std::vector<double>& upper) {
  auto trend_value = [&](const char* which, const char* value) -> const Json& {
    for (const Json& f : fact_list(tb))
      if (f.value("check", "") == "d22a_trend" && f.contains(which) && f.at(which) == value) return f.at("value");
    throw std::runtime_error(tb.facts_path + ": no trend stated at " + which + " " + value);
  };
  const long double fall = dec(trend_value("design", "1")) - static_cast<long double>(dec(trend_value("design", "0")));
  const long double spread = dec(trend_value("corner", "max")) - static_cast<long double>(dec(trend_value("corner", "min")));
  long double af = 0, bf = 0, pd = 0, nd = 0;
  for (int j = 2; j <= static_cast<int>(beta.size()); ++j) {
    const long double d = static_cast<long double>(upper[j - 2]) - lower[j - 2], b = beta[j - 1];
    if (stated.count(j) || large.count(j)) af += b * d, bf += std::fabs(b) * d;
    else (b > 0 ? pd : nd) += std::fabs(b) * d;
  }
  // af + a pd - b nd = fall, bf + a pd + b nd = spread.
  const long double a = ((fall - af) + (spread - bf)) / (2 * pd), b = ((spread - bf) - (fall - af)) / (2 * nd);
  if (!(a > 0 && b > 0)) throw std::runtime_error("the stated trend values leave no room for the free slopes");
  for (int j : free_slopes) {
    if (large.count(j)) continue;
    const long double v = beta[j - 1] * (beta[j - 1] > 0 ? a : b);
    beta[j - 1] = round15(std::copysign(std::clamp(std::fabs(v), band.min_abs * 1.01L, (v > 0 ? band.max_pos : band.max_neg) * 0.99L), v));
  }
}

// The band of the free slopes from the facts: the largest positive slope,
// the bound of the small ones, the smallest magnitude, each with a margin.
SlopeBand band_of(const TableBuild& tb) {
  SlopeBand band;
  for (const Json& f : fact_list(tb)) {
    if (f.value("table", "") != "beta") continue;
    if (f.at("kind") == "extreme" && f.at("which") == "max") band.max_pos = dec(f.at("value")) * 0.98L;
    if (f.at("kind") == "extreme" && f.at("which") == "min_abs") band.min_abs = dec(f.at("value")) * 1.5L;
    if (f.value("check", "") == "d22a_abs_below") band.max_neg = ldec(f.at("max")) * 0.98L;
  }
  return band;
}

// The input vector of a d22a_trend fact: a design point, a design through
// func, or the corner of the box where the trend is smallest or largest.
std::vector<double> target_input(const Json& f, const DesignSetData& s, const facts::CheckContext& ctx, const std::vector<double>& beta) {
  if (f.contains("point")) return row_of(s, f.at("point"));
  if (f.contains("design")) return ctx.func_input(dec(f.at("design")));
  const bool low = f.at("corner") == "min";
  const std::vector<double> lower = ctx.func_input(0), upper = ctx.func_input(1);
  std::vector<double> x(lower.size());
  for (std::size_t k = 0; k < x.size(); ++k) x[k] = ((beta[k + 1] > 0) != low) ? upper[k] : lower[k];
  return x;
}

}  // namespace

TAVREL_BUILD_STAGE(g25_slopes_to_trend_values) {
  ModelData& m = tb.model;
  const DesignSetData& s = tb.set();
  const std::map<int, double> stated = stated_entries(tb, "beta");
  const SlopeBand band = band_of(tb);
  std::vector<int> free_slopes;
  for (int j = 2; j <= m.nin + 1; ++j)
    if (!stated.count(j)) free_slopes.push_back(j);
  const facts::CheckContext ctx(tb.root, &s, &m);
  const std::vector<double> lower = ctx.func_input(0), upper = ctx.func_input(1);
  std::map<int, double> large;
  for (const auto& [j, v] : options.at("large_slopes").items()) large[std::stoi(j)] = dec(v);
  for (const auto& [j, v] : large) m.beta[j - 1] = v;
  scale_free_slopes(tb, m.beta, free_slopes, stated, large, band, lower, upper);
  std::vector<TrendTarget> targets;
  for (const Json& id : options.at("trend_targets")) {
    const Json& f = fact(tb, id.get<std::string>());
    targets.push_back({id.get<std::string>(), target_input(f, s, ctx, m.beta), dec(f.at("value"))});
  }
  meet_in_real_arithmetic(m.beta, free_slopes, targets, options.at("independent"), band);
  meet_last_bits(m.beta, free_slopes, targets, band, tb.rng());
  for (const auto& t : targets)
    if (const long off = ulps_off(trend_of(m.beta, t.x), t.value); off != 0)
      tb.say("g25: trend %s %ld units in the last place off\n", t.id.c_str(), off);
}

}  // namespace tavrel::builder::d22
