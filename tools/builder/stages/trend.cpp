// trend: the trend coefficients beta, stated by the facts or chosen by the
// plan ("beta": {"k": "decimal"}); every one must be given.
#include <stdexcept>

#include "fact_check.h"
#include "model_build.h"

namespace tavrel::builder {

TAVREL_BUILD_STAGE(trend) {
  ModelData& m = model_of(tb);
  std::vector<bool> given(m.nin + 1, false);
  for (const auto& [i, v] : model_build(tb).aims.stated("beta")) m.beta[i - 1] = v, given[i - 1] = true;
  for (const auto& [k, v] : facts::list_field(options, "beta").items())
    m.beta[std::stoi(k) - 1] = facts::number(v), given[std::stoi(k) - 1] = true;
  for (int k = 0; k <= m.nin; ++k)
    if (!given[k]) throw std::runtime_error("beta(" + std::to_string(k + 1) + ") is neither stated nor in the plan");
}

}  // namespace tavrel::builder
