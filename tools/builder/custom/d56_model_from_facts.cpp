// Stage d56_model_from_facts: the model record of a D56 model (or of g53 to
// g55 over D22) from its facts: scalars, beta, theta, the weights still zero.
// Options: "beta" ({"k": "decimal"}: entries the facts leave open) and the
// theta settings of build_theta ("theta", "theta_at_lo", ...).
#include "d56_model.h"

namespace tavrel::builder {

TAVREL_BUILD_STAGE(d56_model_from_facts) {
  tb.model = d56::model_from_facts(tb.facts.at("facts"), options, tb.name, tb.set(), tb.rng());
}

}  // namespace tavrel::builder
