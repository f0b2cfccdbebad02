// Stage d7_shaped_weights (model g8 over D7, on the logarithmic scale): the
// kriging weights of a plausible response on the log scale, then shaped
// directly, since no design-point value is stated: the stated weights, the
// extremes and their order, the counts of magnitudes and signs, and last the
// two sums of the weights, by stepping last bits.
//
// Plan options: "noise_seed" (the stream of the irregular part), "smooth"
// (size of the smooth part), "above1_short" (how many fewer free weights
// above 1 the bisection of the irregular part aims at), "exact_sum_window"
// and "double_sum_window" (the aims of the last bits, inside the stated
// digits), "tune_steps".
#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "d2_d7_d10_stated.h"
#include "d7_kriging_steps.h"
#include "sums.h"

namespace tavrel::d7 {
namespace {

using builder::Json;
using builder::TableBuild;
using builder::dec;

int count_if_free(const std::vector<double>& p, const std::vector<int>& free, auto pred) {
  int n = 0;
  for (int i : free) n += pred(p[i]);
  return n;
}

// What the facts state of the weights that the shaping keeps.
struct WeightFacts {
  std::map<int, double> stated;  // point -> weight
  int positive = 0, above1 = 0, above10 = 0;
  double top = 0, bottom = 0;  // the free weights stay inside the second largest and third smallest
  double least = 0;            // the smallest magnitude
};

WeightFacts weight_facts(const Json& facts) {
  WeightFacts w;
  w.stated = builder::stated::entries(facts, "pcoef");
  w.positive = builder::stated::count(facts, "pcoef", "positive");
  const Json& exceed = builder::stated::first(facts, "custom", "check", "d7_pcoef_exceed").at("exceed");
  w.above1 = exceed.at("1");
  w.above10 = exceed.at("10");
  const Json& rank = builder::stated::first(facts, "custom", "check", "d7_pcoef_rank");
  w.top = w.stated.at(rank.at("largest").back().get<int>());
  w.bottom = w.stated.at(rank.at("smallest").back().get<int>());
  w.least = std::fabs(builder::stated::extreme(facts, "pcoef", "min_abs"));
  return w;
}

// Weights of the smooth response plus the irregular part whose size gives
// about the stated count of free weights above 1.
std::vector<double> natural_weights(const TableBuild& tb, const Json& options, const ModelData& m, const WeightFacts& wf,
                                    const std::vector<int>& free, Random& rng) {
  const DesignSetData& set = tb.set();
  const Mat r = correlation(set, m.theta);
  const Eigen::LDLT<Mat> ldlt(r);
  const Vec smooth = natural_response(set, rng, dec(options.at("smooth")), 0.0);
  Random noise_rng(options.at("noise_seed").get<std::uint64_t>());
  const Vec rough = natural_response(set, noise_rng, 0.0, 1.0);
  const int aim = wf.above1 - options.at("above1_short").get<int>();
  Vec w;
  double lo = 1e-6, hi = 10;
  for (int it = 0; it < 50; ++it) {
    const double mid = std::sqrt(lo * hi);
    w = ldlt.solve(smooth + mid * rough);
    int n = 0;
    for (int i : free) n += std::fabs(static_cast<double>(w(i))) > 1;
    (n < aim ? lo : hi) = mid;
  }
  std::vector<double> p(set.npts);
  for (int i = 0; i < set.npts; ++i) p[i] = static_cast<double>(w(i));
  for (auto [i, v] : wf.stated) p[i - 1] = v;
  return p;
}

// The free weights inside the extremes that the stated rows set, above the
// smallest magnitude, with the counts of magnitudes and signs.
void shape(std::vector<double>& p, const std::vector<int>& free, const WeightFacts& wf, Random& rng) {
  for (int i : free) {
    if (p[i] >= wf.top * 0.98) p[i] = wf.top * (0.9 + 0.05 * rng.unit());
    if (p[i] <= wf.bottom * 0.98) p[i] = wf.bottom * (0.9 + 0.05 * rng.unit());
    if (std::fabs(p[i]) < wf.least * 1.5) p[i] = std::copysign(wf.least * (2 + rng.unit()), p[i]);
  }
  auto magnitude_count = [&](double t) { return count_if_free(p, free, [t](double v) { return std::fabs(v) > t; }); };
  auto adjust = [&](double t, int want, double below, double above) {
    std::vector<int> order = free;
    std::sort(order.begin(), order.end(), [&](int a, int b) { return std::fabs(p[a]) < std::fabs(p[b]); });
    int have = magnitude_count(t);
    // Move the magnitudes nearest the threshold across it.
    for (int i : order)
      if (have > want && std::fabs(p[i]) > t) p[i] = std::copysign(below * (1 - 0.02 * rng.unit()), p[i]), --have;
    for (auto it = order.rbegin(); it != order.rend(); ++it)
      if (have < want && std::fabs(p[*it]) <= t) p[*it] = std::copysign(above * (1 + 0.02 * rng.unit()), p[*it]), ++have;
  };
  int stated10 = 0, stated1 = 0, stated_pos = 0;
  for (auto [i, v] : wf.stated) stated10 += std::fabs(v) > 10, stated1 += std::fabs(v) > 1, stated_pos += v > 0;
  adjust(10, wf.above10 - stated10, 9.5, 10.5);
  adjust(1, wf.above1 - stated1, 0.95, 1.05);
  int pos = count_if_free(p, free, [](double v) { return v > 0; });
  for (int i : free) {
    if (pos == wf.positive - stated_pos) break;
    if (std::fabs(p[i]) < 0.5 && (p[i] > 0) == (pos > wf.positive - stated_pos)) {
      pos += p[i] > 0 ? -1 : 1;
      p[i] = -p[i];
    }
  }
}

// How far v lies outside the window [lo, hi] of a plan option.
double miss(double v, const Json& window) {
  const double lo = dec(window.at(0)), hi = dec(window.at(1));
  return v < lo ? lo - v : v > hi ? v - hi : 0.0;
}

}  // namespace

TAVREL_BUILD_STAGE(d7_shaped_weights) {
  Random rng(tb.seed());
  ModelData m = builder::stated::record(tb);
  const WeightFacts wf = weight_facts(tb.facts);
  std::vector<int> free;
  for (int i = 0; i < m.npts; ++i)
    if (!wf.stated.count(i + 1)) free.push_back(i);
  std::vector<double> p = natural_weights(tb, options, m, wf, free, rng);
  shape(p, free, wf, rng);
  // The weights sum to zero: spread the sum over the free weights of middle
  // size, where a small change crosses no threshold.
  std::vector<int> middle;
  for (int i : free)
    if (std::fabs(p[i]) > 1.5 && std::fabs(p[i]) < 9) middle.push_back(i);
  for (int it = 0; it < 6; ++it) {
    Real s = 0;
    for (double v : p) s += v;
    for (int i : middle) p[i] = static_cast<double>(p[i] - s / middle.size());
  }
  const Json exact_window = options.at("exact_sum_window"), double_window = options.at("double_sum_window");
  auto cost = [&](const std::vector<double>& v) {
    return miss(builder::exact_sum(v), exact_window) + miss(builder::double_sum(v), double_window);
  };
  if (!tune_last_bits(p, middle, rng, cost, options.at("tune_steps").get<long>()))
    throw std::runtime_error("the weight sums cannot be met");
  m.pcoef = p;
  tb.model = m;
  tb.write_model(m, {options.at("comment").get<std::string>()});
}

}  // namespace tavrel::d7
