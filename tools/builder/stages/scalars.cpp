// scalars: the model record on its design set, with the scalar fields the
// facts state (nused, uselog, p, evp, sigmasqr, offset) and zero weights.
// The record a stage before left is kept aside (ModelBuild::before).
#include "model_build.h"

namespace tavrel::builder {

TAVREL_BUILD_STAGE(scalars) {
  const DesignSetData& set = tb.set();
  model_build(tb).before = tb.model;
  ModelData& m = tb.model;
  m = model_over(set, tb.name);
  m.pcoef.assign(m.npts, 0.0);
  for (const facts::Scalar* s : model_build(tb).aims.of<facts::Scalar>()) set_model_scalar(m, s->field, s->value);
}

}  // namespace tavrel::builder
