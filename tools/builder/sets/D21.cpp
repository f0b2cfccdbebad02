// Design set D21 (445 points by 124 inputs, models g21): the D10 points its
// fact file's point map names, in that order (see d10_family.h).
#include "d10_family.h"

namespace tavrel::builder {

TAVREL_BUILD_STAGE(set_D21) { build_d10_subset(tb); }

}  // namespace tavrel::builder
