// Checks of model g59 that look at other models of its design set.
#include <filesystem>
#include <set>
#include <string>

#include "fact_check.h"
#include "table_files.h"

namespace tavrel::facts {

// No theta value of this model, apart from the listed "shared" ones, occurs
// in the theta of another model over the same design set ("models": the
// numbers K of those gK; a model whose tables are not built yet is passed
// over, and the message names how many were compared).
TAVREL_FACT_CHECK(d56_theta_own_values) {
  std::set<double> shared;
  for (const auto& v : fact.at("shared")) shared.insert(number(v));
  std::set<double> own;
  for (double t : ctx.model().theta)
    if (!shared.count(t)) own.insert(t);
  int compared = 0;
  for (const auto& k : fact.at("models")) {
    const int K = k.get<int>();
    if (K == ctx.model_number()) continue;
    const std::string path = ctx.root() + "/data/models/g" + std::to_string(K) + ".txt";
    if (!std::filesystem::exists(path)) continue;
    const ModelData other = read_model_file(path);
    if (other.set != ctx.model().set) throw FactFailed("g" + std::to_string(K) + " is over " + other.set);
    ++compared;
    for (double t : other.theta)
      if (own.count(t)) throw FactFailed("theta value " + std::to_string(t) + " also occurs in g" + std::to_string(K));
  }
  if (compared == 0) throw FactFailed("no other model's tables to compare with");
}

}  // namespace tavrel::facts
