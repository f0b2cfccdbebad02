// The constant tables of the constraint models, compiled into the program
// from the model table files by gen_model_tables.
#pragma once

#include "fast_model.h"
#include "response_model.h"

namespace tavrel::builtin {

// One model's constants and the tables of its design set for the fast path.
struct BuiltinModel {
  ModelTables tables;
  const FastSet* fast;
};

// models[K - 1] is model gK, or nullptr when gK has no table file.
extern const BuiltinModel* const models[68];

// Work storage of predict_reference, npts * nin doubles of the largest
// model; only the reference path, which tavrel does not take, writes it.
extern double reference_dxp[];

}  // namespace tavrel::builtin
