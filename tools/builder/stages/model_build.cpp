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

}  // namespace tavrel::builder
