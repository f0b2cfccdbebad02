// Design set D2 (188 points by 96 inputs), built together with D1 (see
// d1_d2_pair.h): 128 of its points are points of D1, so the D1 that this
// build makes must be the committed one.
#include "d1_d2_pair.h"
#include "set_facts.h"

namespace tavrel::builder {

TAVREL_BUILD_STAGE(set_D2) {
  const D1D2 b = build_d1_d2(tb.seed(), read_fact_file(tb, "sets", "D1"), tb.facts);
  if (b.d1.s != tb.set_named("D1").s) throw std::runtime_error("data/sets/D1.txt is not the D1 this build makes; build D1 first");
  tb.write_set(b.d2);
}

}  // namespace tavrel::builder
