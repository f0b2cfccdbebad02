// The last stage of a model's weights: sums stated to a few digits (the
// exact sum of the stored doubles, and the double sum in index order) are
// met by stepping the last digits of a few unstated weights.
#pragma once

#include <map>
#include <nlohmann/json.hpp>

#include "fact_vocabulary.h"
#include "prng.h"
#include "table_files.h"

namespace tavrel::builder {

// The exact sum of doubles, rounded to double (that of the fact checker).
// Recipe programs that define a double_sum of their own include this header,
// so it does not include sums.h, which has both.
double exact_sum(const std::vector<double>& v);

// Meets the "sum" facts of table pcoef in `facts` by moving unstated weights
// (not in `stated`) by a few units of their 15th significant digit.
void tune_sums(ModelData& m, const nlohmann::json& facts, const std::map<int, double>& stated, Prng& rng, bool verbose);
void tune_sums(ModelData& m, const facts::FactList& facts, const std::map<int, double>& stated, Prng& rng, bool verbose);

}  // namespace tavrel::builder
