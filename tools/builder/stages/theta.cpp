// theta: the correlation weights from the facts (build_theta), with the
// plan's choices: "at_lo" / "at_hi" (inputs put at the ends of the scale
// when the facts give only counts), "values" ({"k": "decimal"}) and
// "free_scale" ([lo, hi]: the scale the free inputs are drawn in) and
// "from_start" (every theta as the stage before "scalars" left it).
#include "decimals.h"
#include "model_build.h"
#include "theta.h"

namespace tavrel::builder {

TAVREL_BUILD_STAGE(theta) {
  ModelData& m = model_of(tb);
  ModelBuild& b = model_build(tb);
  Json choices = Json::object();
  for (const auto& [option, key] : {std::pair{"at_lo", "theta_at_lo"}, std::pair{"at_hi", "theta_at_hi"},
                                    std::pair{"values", "theta"}, std::pair{"free_scale", "theta_free_scale"}})
    if (options.contains(option)) choices[key] = options.at(option);
  if (options.value("from_start", false)) {
    const ModelData& before = record_before(tb, "theta");
    for (int k = 1; k <= m.nin; ++k) choices["theta"][std::to_string(k)] = shortest(before.theta[k - 1]);
  }
  m.theta = build_theta(b.aims, choices, tb.set(), b.rng);
}

}  // namespace tavrel::builder
