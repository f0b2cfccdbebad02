// Stage d22_level_theta: theta of a D22 model of g47 to g52: the entries the
// facts state; the "floor" inputs at the 15-digit decimal of 0.001 / r(k)^1.9
// (r the spread of input k, the floor as the theta_scale fact states it);
// each group of "levels" ({"inputs", "lo", "hi",
// "stride"}) spread log-evenly over its scale band theta(k) r(k)^1.9, the
// levels dealt to the group's inputs with a stride; the "scaled_stated"
// inputs at the scaled weight their facts state.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "d22_point_weights.h"
#include "d22_stage_common.h"
#include "theta.h"

namespace tavrel::builder {

using namespace d22;

namespace {

std::vector<double> make_theta(const Json& fl, const Json& r, const DesignSetData& set) {
  const int nin = set.nin;
  std::vector<double> theta(nin, 0.0);
  std::vector<long double> r19(nin + 1);
  for (int k = 1; k <= nin; ++k) r19[k] = std::pow(static_cast<long double>(spread(set, k)), 1.9L);
  auto put = [&](int k, double v) {
    if (theta[k - 1] != 0.0 && theta[k - 1] != v)
      throw std::runtime_error("theta(" + std::to_string(k) + ") given twice, differently");
    theta[k - 1] = v;
  };
  for_each_stated(fl, "theta", put);
  // The rule value, formed as the fact checker forms it.
  for (int k : ints(r.at("floor"))) put(k, round15(number(floor_scale_text(fl)) / std::pow(spread(set, k), 1.9)));
  for (const auto& g : r.value("levels", Json::array())) {
    const auto in = ints(g.at("inputs"));
    const long double lo = number(g.at("lo")), hi = number(g.at("hi"));
    const int n = static_cast<int>(in.size()), stride = g.value("stride", 1);
    // A stride that shares a factor with the size deals a level twice.
    if (std::gcd(n, stride) != 1) throw std::runtime_error("a stride of levels shares a factor with its group's size");
    for (int j = 0; j < n; ++j) {
      const int slot = (j * stride) % n;
      const long double level = n == 1 ? lo : lo * std::pow(hi / lo, static_cast<long double>(slot) / (n - 1));
      put(in[j], round15(level / r19[in[j]]));
    }
  }
  // Inputs at the scaled weight the facts state for them: stated to a few
  // digits, the 15-digit decimal of level / r^1.9; stated to a relative
  // "rel", the double whose product with r^1.9 lies nearest the level.
  for (int k : ints(r.value("scaled_stated", Json::array()))) {
    const StatedScaled st = stated_scaled(fl, k);
    const long double level = number(*st.value);
    if (!st.fact->contains("rel")) {
      put(k, round15(level / r19[k]));
      continue;
    }
    double t = static_cast<double>(level / r19[k]), best = t;
    for (int s = 0; s < 8; ++s) {
      const double up = std::nextafter(t, 1.0), dn = std::nextafter(t, 0.0);
      for (double c : {up, dn})
        if (std::fabs(c * r19[k] - level) < std::fabs(best * r19[k] - level)) best = c;
      t = best;
    }
    put(k, best);
  }
  for (int k = 1; k <= nin; ++k)
    if (theta[k - 1] <= 0) throw std::runtime_error("theta(" + std::to_string(k) + ") is not given by the facts or the recipe");
  return theta;
}

}  // namespace

TAVREL_BUILD_STAGE(d22_level_theta) {
  table_model(tb).theta = make_theta(facts_to_meet(tb.facts), options, tb.set());
}

}  // namespace tavrel::builder
