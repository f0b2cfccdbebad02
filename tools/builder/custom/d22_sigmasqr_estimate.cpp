// Stage d22_sigmasqr_estimate: for a model whose facts give no sigmasqr, the
// process-variance estimate sum_i pcoef(i) (y(i) - beta(1)) / npts of the
// tables themselves, y(i) the prediction at design point i (the prediction
// never reads it).
#include "d22_stage_common.h"

namespace tavrel::builder {

TAVREL_BUILD_STAGE(d22_sigmasqr_estimate) {
  for (const auto& f : d22::facts_to_meet(tb.facts))
    if (f.at("kind") == "scalar" && f.at("field") == "sigmasqr") return;
  ModelData& m = d22::table_model(tb);
  facts::CheckContext ctx(tb.root, &tb.set(), &m);
  long double total = 0;
  for (int i = 1; i <= m.npts; ++i) total += m.pcoef[i - 1] * (static_cast<long double>(ctx.predict_at_point(i)) - m.beta[0]);
  m.sigmasqr = round15(total / m.npts);
  tb.model_ready = true;
}

}  // namespace tavrel::builder
