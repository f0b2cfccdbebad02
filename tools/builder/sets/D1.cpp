// Design set D1 (253 points by 91 inputs), built together with D2 (see
// d1_d2_pair.h); this stage writes D1.
#include "d1_d2_pair.h"
#include "set_facts.h"

namespace tavrel::builder {

TAVREL_BUILD_STAGE(set_D1) {
  tb.write_set(build_d1_d2(tb.seed(), tb.facts, read_fact_file(tb, "sets", "D2")).d1);
}

}  // namespace tavrel::builder
