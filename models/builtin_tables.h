// The constant tables of the constraint models, compiled into the program
// from the model table files by gen_model_tables.
#pragma once

#include "response_model.h"

namespace tavrel::builtin {

// One model's constants and its work storage of npts * nin doubles.
struct BuiltinModel {
  ModelTables tables;
  double* dxp;
};

// models[K - 1] is model gK, or nullptr when gK has no table file.
extern const BuiltinModel* const models[68];

}  // namespace tavrel::builtin
