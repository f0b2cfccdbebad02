// trend: the trend coefficients beta, stated by the facts or chosen by the
// plan ("beta": {"k": "decimal"}); every one must be given.
#include <stdexcept>

#include "fact_check.h"
#include "model_build.h"

namespace tavrel::builder {

TAVREL_BUILD_STAGE(trend) {
  ModelData& m = model_of(tb);
  std::vector<bool> given(m.nin + 1, false);
  for (const auto& f : model_build(tb).aims) {
    if (f.value("table", "") != "beta") continue;
    if (f.at("kind") == "entry") {
      m.beta[f.at("index").get<int>() - 1] = facts::number(f.at("value"));
      given[f.at("index").get<int>() - 1] = true;
    } else if (f.at("kind") == "entries") {
      int i = f.at("from");
      for (const auto& v : f.at("values")) m.beta[i - 1] = facts::number(v), given[i - 1] = true, ++i;
    }
  }
  for (const auto& [k, v] : facts::list_field(options, "beta").items())
    m.beta[std::stoi(k) - 1] = facts::number(v), given[std::stoi(k) - 1] = true;
  for (int k = 0; k <= m.nin; ++k)
    if (!given[k]) throw std::runtime_error("beta(" + std::to_string(k + 1) + ") is neither stated nor in the plan");
}

}  // namespace tavrel::builder
