// fixed_sum_theta: a "fixed_sums" fact with its largest value at a given
// point. The option "inputs" names free theta inputs; the first one in
// which that point deviates from the fixed value gets the theta that puts
// the point's sum at the stated value.
#include <cmath>
#include <stdexcept>

#include "design.h"
#include "model_build.h"
#include "theta.h"

namespace tavrel::builder {

TAVREL_BUILD_STAGE(fixed_sum_theta) {
  ModelData& m = model_of(tb);
  const DesignSetData& set = tb.set();
  for (const facts::FixedSums* f : model_build(tb).aims.of<facts::FixedSums>()) {
    if (!f->argmax) continue;
    const ProblemState& ps = problem();
    const int* map = f->map == "uuuu2opt" ? ps.uuuu2opt : f->map == "eeee2opt" ? ps.eeee2opt : ps.ssss2opt;
    const int point = f->argmax;
    const long double target = f->max;
    auto term = [&](int k) {
      const double a = ps.aaaa[-map[k - 1] - 1];
      return powered_distance(a, set.at(point, k), m.p);
    };
    for (const auto& kj : options.at("inputs")) {
      const int K = kj.get<int>();
      if (term(K) == 0) continue;
      long double rest = 0;
      for (int k = f->first; k <= f->last; ++k)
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
