// Linked into tavrel_synthetic_reference only: switches the models to the
// reference path before the main program starts, so that a whole run can be
// timed against the reference with the same main program.
#include "model_record.h"

namespace {
const bool reference_path = (tavrel::set_model_path(tavrel::ModelPath::reference), true);
}
