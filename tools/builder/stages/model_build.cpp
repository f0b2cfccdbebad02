#include "model_build.h"

#include <memory>
#include <stdexcept>

namespace tavrel::builder {

ModelBuild& model_build(TableBuild& tb) {
  // One table is built per process at a time, but the map keeps the state
  // of each build apart all the same.
  static std::map<const TableBuild*, std::unique_ptr<ModelBuild>> builds;
  auto& b = builds[&tb];
  if (!b) b = std::make_unique<ModelBuild>(tb.rng(), tb.facts.at("facts"));
  return *b;
}

ModelData& model_of(TableBuild& tb) {
  if (tb.model.npts == 0) throw std::runtime_error("no model record: the plan must start with the stage \"scalars\"");
  return tb.model;
}

const ModelData& record_before(TableBuild& tb, const char* stage) {
  const ModelData& before = model_build(tb).before;
  if (before.npts == 0 || before.theta.size() != static_cast<std::size_t>(before.nin) ||
      before.pcoef.size() != static_cast<std::size_t>(before.npts))
    throw std::runtime_error(std::string(stage) + " from_start: no stage before \"scalars\" left weights and theta");
  return before;
}

}  // namespace tavrel::builder
