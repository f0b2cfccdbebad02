// last_bits: the stated sums of the weights (the exact sum, and the double
// sum in index order) met by stepping the 15th significant digit of a few
// unstated weights. "seed_offset": n draws from a stream of its own, seeded
// with the plan's seed plus n, instead of the plan's one stream.
#include <optional>

#include "last_bits.h"
#include "model_build.h"

namespace tavrel::builder {

TAVREL_BUILD_STAGE(last_bits) {
  ModelData& m = model_of(tb);
  ModelBuild& b = model_build(tb);
  if (options.contains("seed_offset")) {
    Prng own(tb.seed() + options.at("seed_offset").get<std::uint64_t>());
    tune_sums(m, b.aims, b.stated_pcoef, own, tb.verbose);
  } else {
    tune_sums(m, b.aims, b.stated_pcoef, b.rng, tb.verbose);
  }
  tb.model_ready = true;
}

}  // namespace tavrel::builder
