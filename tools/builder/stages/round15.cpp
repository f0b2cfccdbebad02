// round15: every value of the named tables ("tables", default pcoef and
// theta) the double nearest its 15-significant-digit decimal; with
// "unstated_only", the stated weights keep the digits the facts give them.
#include "decimals.h"
#include "model_build.h"

namespace tavrel::builder {

TAVREL_BUILD_STAGE(round15) {
  ModelData& m = model_of(tb);
  const ModelBuild& b = model_build(tb);
  const bool unstated_only = options.value("unstated_only", false);
  for (const auto& t : options.value("tables", Json::array({"pcoef", "theta"}))) {
    std::vector<double>& table = t == "theta" ? m.theta : t == "beta" ? m.beta : m.pcoef;
    for (std::size_t i = 0; i < table.size(); ++i)
      if (!(unstated_only && t == "pcoef" && b.stated_pcoef.count(static_cast<int>(i) + 1))) table[i] = round15(table[i]);
  }
  tb.model_ready = true;
}

}  // namespace tavrel::builder
