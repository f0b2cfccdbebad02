// Stage d22_tune_sums: the stated sums of the point weights (the exact sum
// and the double sum in index order) met by stepping the last digits of a
// few unstated weights (tune_sums). Option "sum_window": a tolerance of the
// builder's own on the exact sum about 0, tighter than the stated ones.
#include "d22_stage_common.h"
#include "last_bits.h"

namespace tavrel::builder {

TAVREL_BUILD_STAGE(d22_tune_sums) {
  Json sums = d22::facts_to_meet(tb.facts);
  const std::map<int, double> stated = d22::stated_weights(sums);
  if (options.contains("sum_window"))
    sums.push_back({{"kind", "sum"}, {"table", "pcoef"}, {"order", "exact"}, {"value", "0"}, {"tol", options.at("sum_window")}});
  ModelData& m = d22::table_model(tb);
  tune_sums(m, sums, stated, tb.rng(), tb.verbose);
  tb.model_ready = true;
}

}  // namespace tavrel::builder
