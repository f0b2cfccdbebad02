// Design set D10 (544 points by 124 inputs, models g10 to g18), the set the
// others of its family are taken from (see d10_family.h).
#include "d10_family.h"

namespace tavrel::builder {

TAVREL_BUILD_STAGE(set_D10) { tb.write_set(build_d10(tb, options), kD10FamilyComments); }

}  // namespace tavrel::builder
