// Correlation weights theta from a model's facts: stated entries, inputs at
// the ends (and stated levels) of the scale theta(k) r(k)^1.9, ranges over
// groups of inputs, the number of distinct values; the rest at random.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "fact_vocabulary.h"
#include "prng.h"
#include "table_files.h"

namespace tavrel::builder {

// `facts`: the "facts" array of the model's fact file. `recipe` may hold
// "theta_at_lo" / "theta_at_hi" (inputs to put at the ends when the facts
// give only counts) and "theta" ({"k": "decimal"}: chosen values).
std::vector<double> build_theta(const nlohmann::json& facts, const nlohmann::json& recipe, const DesignSetData& set,
                                Prng& rng);
std::vector<double> build_theta(const facts::FactList& facts, const nlohmann::json& recipe, const DesignSetData& set,
                                Prng& rng);

// The spread of input k (from 1) over the set, in double.
double spread(const DesignSetData& set, int k);

}  // namespace tavrel::builder
