// What the recipe programs of the D22 models share with the D22 stages of
// build_tables (tools/builder/custom/): reading the fact file, the model
// record's start and the theta rule of a drawn band (reading, main and
// writing are in recipe_io.h).
#pragma once

#include "../custom/d22_stage_common.h"
#include "../custom/d22_theta_rule.h"
#include "kriging.h"
#include "recipe_io.h"

namespace tavrel::builder {

using d22::facts_to_meet;
using d22::model_over;
using d22::set_scalar;

}  // namespace tavrel::builder
