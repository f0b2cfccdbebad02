// Stages of the values a D22 model's facts state at a place.
// d22_stated_scalars: the model record over its design set with the scalars
// and the entries of beta that the facts state (the others zero), theta and
// the point weights zero for the stages that follow.
// d22_stated_theta: theta as the facts state it, every entry.
#include "d22_facts.h"

namespace tavrel::builder::d22 {

TAVREL_BUILD_STAGE(d22_stated_scalars) {
  const DesignSetData& s = tb.set();
  ModelData& m = tb.model;
  m = model_over(s, tb.name);
  m.theta.assign(m.nin, 0.0);
  m.pcoef.assign(m.npts, 0.0);
  for (const Json& f : fact_list(tb))
    if (f.at("kind") == "scalar") set_scalar(m, f);
  for (const auto& [j, v] : stated_entries(tb, "beta")) m.beta.at(j - 1) = v;
  tb.model_ready = true;
}

TAVREL_BUILD_STAGE(d22_stated_theta) {
  for (const auto& [k, v] : stated_entries(tb, "theta")) tb.model.theta.at(k - 1) = v;
  for (double t : tb.model.theta)
    if (!(t > 0)) throw std::runtime_error("the facts leave a theta open");
}

}  // namespace tavrel::builder::d22
