// Design sets D1 and D2, built together: 128 points of D2 are points of D1,
// and the levels of D1's shared points are drawn from the levels both sets
// use, so the two constructions interleave. Each set draws from a random
// stream of its own, so that a change to one leaves the other as it was.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "table_files.h"

namespace tavrel::builder {

struct D1D2 {
  DesignSetData d1, d2;
};

// Builds both sets from the seed of their plans and their fact files
// (data/facts/sets/D1.json, D2.json).
D1D2 build_d1_d2(std::uint64_t seed, const nlohmann::json& d1_facts, const nlohmann::json& d2_facts);

}  // namespace tavrel::builder
