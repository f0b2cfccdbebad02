// The record each constraint model holds: its load flag, its constant tables
// once loaded, and its work storage.
#pragma once

#include <cstdint>

#include "response_model.h"

namespace tavrel {

struct ModelRecord {
  std::int32_t loaded = 0;  // nonzero once the load has begun; it never runs again
  ModelTables tables;       // the constants, filled by the load
  double* dxp = nullptr;    // the model's own work storage, npts * nin doubles
};

// The record of model gK, 1 <= K <= 68, for tests and diagnostics.
ModelRecord& model_record(int k);

// True when gK was built with constant tables; a model without them writes
// a quiet NaN.
bool model_has_tables(int k);

}  // namespace tavrel
