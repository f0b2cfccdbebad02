// Stage d56_sum_last_digits: the stated sums of the weights (exact and in
// double) met in the last digits of unstated weights; the tables are then
// ready to be written.
#include "d56_model.h"
#include "last_bits.h"

namespace tavrel::builder {

TAVREL_BUILD_STAGE(d56_sum_last_digits) {
  const Json& fl = tb.facts.at("facts");
  tune_sums(tb.model, fl, d56::stated_weights(fl), tb.rng(), tb.verbose);
  tb.model_ready = true;
}

}  // namespace tavrel::builder
