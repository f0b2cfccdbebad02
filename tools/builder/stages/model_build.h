// What the generic model stages hand on to one another while one model is
// built: the random numbers (one stream for the whole plan, drawn in stage
// order), the facts the builder aims at, the weights the model must have,
// the linear conditions on the weights and the weights to start from.
#pragma once

#include <map>
#include <vector>

#include "fact_vocabulary.h"
#include "prng.h"
#include "table_build.h"
#include "weights.h"

namespace tavrel::builder {

struct ModelBuild {
  ModelBuild(Prng& stream, const Json& facts) : rng(stream), aims(facts, true) {}
  Prng& rng;  // the table's stream (TableBuild::rng)
  // The facts of the model that are met: a fact declared not met is one the
  // tables cannot meet together with the others; the builder aims at the rest.
  facts::FactList aims;
  std::map<int, double> stated_pcoef;  // point (from 1) -> weight met exactly
  std::vector<Condition> conditions;   // linear conditions on the weights
  Vec start;                           // the weights the solve starts from
  int negative = -1;                   // stated count of negative weights, or -1
  // The record a stage before "scalars" left (e.g. a custom start of the
  // weights and theta), for the options "from_start" of theta and start_weights.
  ModelData before;
};

// The state of `tb`'s model, made (seeded from the plan) on first use.
ModelBuild& model_build(TableBuild& tb);

// The model record a stage works on; throws unless "scalars" made it.
ModelData& model_of(TableBuild& tb);

// The record a stage before "scalars" left (option "from_start" of `stage`);
// throws when no stage left one.
const ModelData& record_before(TableBuild& tb, const char* stage);

}  // namespace tavrel::builder
