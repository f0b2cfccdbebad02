// scalars: the model record on its design set, with the scalar fields the
// facts state (nused, uselog, p, evp, sigmasqr, offset) and zero weights.
// The record a stage before left is kept aside (ModelBuild::before).
#include "model_build.h"

namespace tavrel::builder {

TAVREL_BUILD_STAGE(scalars) {
  const DesignSetData& set = tb.set();
  model_build(tb).before = tb.model;
  ModelData& m = tb.model;
  m = ModelData{};
  m.name = tb.name;
  m.set = set.name;
  m.nin = set.nin;
  m.npts = set.npts;
  m.nused = set.npts;
  m.beta.assign(m.nin + 1, 0.0);
  m.pcoef.assign(m.npts, 0.0);
  for (const facts::Scalar* s : model_build(tb).aims.of<facts::Scalar>()) {
    const std::string& fld = s->field;
    const double v = s->value;
    if (fld == "nused") m.nused = static_cast<int>(v);
    else if (fld == "uselog") m.uselog = static_cast<int>(v);
    else if (fld == "p") m.p = v;
    else if (fld == "evp") m.evp = v;
    else if (fld == "sigmasqr") m.sigmasqr = v;
    else if (fld == "offset") m.offset = v;
  }
}

}  // namespace tavrel::builder
