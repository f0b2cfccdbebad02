// fixed_sum_theta: a "fixed_sums" fact with its largest value at a given
// point. The option "inputs" names free theta inputs; the first one in
// which that point deviates from the fixed value gets the theta that puts
// the point's sum at the stated value.
#include <cmath>
#include <stdexcept>

#include "design.h"
#include "fact_check.h"
#include "model_build.h"
#include "theta.h"

namespace tavrel::builder {

TAVREL_BUILD_STAGE(fixed_sum_theta) {
  ModelData& m = model_of(tb);
  const DesignSetData& set = tb.set();
  for (const auto& f : model_build(tb).aims) {
    if (f.at("kind") != "fixed_sums" || !f.contains("argmax")) continue;
    const ProblemState& ps = problem();
    const std::string map_name = f.at("map");
    const int* map = map_name == "uuuu2opt" ? ps.uuuu2opt : map_name == "eeee2opt" ? ps.eeee2opt : ps.ssss2opt;
    const int point = f.at("argmax");
    const long double target = facts::number(f.at("max"));
    auto term = [&](int k) {
      const double a = ps.aaaa[-map[k - 1] - 1];
      const double d = static_cast<double>(std::fabs(static_cast<long double>(a) - set.at(point, k)));
      return std::pow(d, m.p);
    };
    for (const auto& kj : options.at("inputs")) {
      const int K = kj.get<int>();
      if (term(K) == 0) continue;
      long double rest = 0;
      for (int k = f.at("inputs")[0].get<int>(); k <= f.at("inputs")[1].get<int>(); ++k)
        if (k != K) rest += m.theta[k - 1] * static_cast<long double>(term(k));
      const double old = m.theta[K - 1];
      m.theta[K - 1] = round15((target - rest) / term(K));
      tb.say("  theta(%d): %.15g -> %.15g, scale %.4Lg, for the fixed sum of point %d\n", K, old, m.theta[K - 1],
             m.theta[K - 1] * std::pow(static_cast<long double>(spread(set, K)), 1.9L), point);
      return;
    }
    throw std::runtime_error("no input of fixed_sum_theta where point " + std::to_string(point) + " deviates");
  }
}

}  // namespace tavrel::builder
