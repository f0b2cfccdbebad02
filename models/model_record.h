// The record each constraint model holds: its load flag, its constant tables
// once loaded, and the tables of its design set for the fast path.
#pragma once

#include <cstdint>

#include "fast_model.h"
#include "response_model.h"

namespace tavrel {

struct ModelRecord {
  std::int32_t loaded = 0;      // nonzero once the load has begun; it never runs again
  ModelTables tables;           // the constants, filled by the load
  const FastSet* fast = nullptr;  // the design set's positions and shared work storage
};

// The record of model gK, 1 <= K <= 68, for tests and diagnostics.
ModelRecord& model_record(int k);

// True when gK was built with constant tables; a model without them writes
// a quiet NaN.
bool model_has_tables(int k);

// The routine behind g1 to g68. tavrel always uses the fast one; the tests
// and the benchmark switch to predict_reference to compare the two. Both give
// the same bits.
enum class ModelPath { fast, reference };
void set_model_path(ModelPath path);

}  // namespace tavrel
