// Stage d22_direct_theta: theta of a D22 model chosen directly (g40 to g45):
// the stated entries, the options' "theta" values, the inputs of
// "theta_floor" at 0.001 / r^1.9 (15 digits, r the spread of the input, the
// floor 0.001 as the theta_scale fact states it), of
// "theta_scaled" at the given scaled weight / r^1.9, of
// "theta_scaled_stated" at the scaled weight the facts state, of "theta_near_floor"
// ({"inputs", "rel": [a, b]}) a relative amount log-uniform in a..b above the
// floor, the rest log-uniform on the scaled band "theta_free_scale"; every
// value a 15-digit decimal.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "d22_direct_rows.h"
#include "d22_stage_common.h"

namespace tavrel::builder {

using namespace d22;
using facts::number;

namespace {

std::vector<double> choose_theta(const Json& fl, const Json& recipe, const DesignSetData& s, Prng& rng) {
  const int nin = s.nin;
  std::vector<double> theta(nin, 0.0);
  std::vector<long double> r19(nin);
  for (int k = 1; k <= nin; ++k) r19[k - 1] = std::pow(static_cast<long double>(facts::input_spread(s, k)), 1.9L);
  auto put = [&](int k, double v) {
    if (theta[k - 1] != 0 && theta[k - 1] != v) throw std::runtime_error("theta(" + std::to_string(k) + ") given twice, differently");
    theta[k - 1] = v;
  };
  for_each_stated(fl, "theta", put);
  for (const auto& [k, v] : facts::list_field(recipe, "theta").items()) put(std::stoi(k), number(v));
  for (const auto& k : facts::list_field(recipe, "theta_floor")) put(k, round15(ldec(floor_scale_text(fl)) / r19[k.get<int>() - 1]));
  for (const auto& [k, v] : facts::list_field(recipe, "theta_scaled").items())
    put(std::stoi(k), round15(number(v) / r19[std::stoi(k) - 1]));
  for (const auto& kj : facts::list_field(recipe, "theta_scaled_stated")) {
    const int k = kj;
    put(k, round15(number(*stated_scaled(fl, k).value) / r19[k - 1]));
  }
  std::set<double> used(theta.begin(), theta.end());
  if (recipe.contains("theta_near_floor")) {
    const auto& nf = recipe.at("theta_near_floor");
    const long double a = number(nf.at("rel")[0]), b = number(nf.at("rel")[1]);
    for (const auto& kj : nf.at("inputs")) {
      const int k = kj;
      double v;
      do v = round15(ldec(floor_scale_text(fl)) * (1 + log_uniform(rng, a, b)) / r19[k - 1]);
      while (used.count(v));
      put(k, v);
      used.insert(v);
    }
  }
  for (int k = 1; k <= nin; ++k) {
    if (theta[k - 1] != 0) continue;
    if (!recipe.contains("theta_free_scale")) throw std::runtime_error("theta(" + std::to_string(k) + ") is left open");
    const long double lo = number(recipe.at("theta_free_scale")[0]), hi = number(recipe.at("theta_free_scale")[1]);
    double v;
    do v = round15(log_uniform(rng, lo, hi) / r19[k - 1]);
    while (used.count(v));
    theta[k - 1] = v;
    used.insert(v);
  }
  return theta;
}

}  // namespace

TAVREL_BUILD_STAGE(d22_direct_theta) {
  table_model(tb).theta = choose_theta(facts_to_meet(tb.facts), options, tb.set(), tb.rng());
}

}  // namespace tavrel::builder
