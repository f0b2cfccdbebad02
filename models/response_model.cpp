#include "response_model.h"

#include <cmath>

namespace tavrel {

double predict_reference(const ModelTables& m, const double* x, double* dxp) {
  using ld = long double;
  const int nin = m.nin, npts = m.npts;

  // Powered distances: input outer, point inner. The difference is formed
  // in extended precision and rounded to double when passed to pow.
  for (int k = 0; k < nin; ++k) {
    const double xk = x[k];
    const double* sk = m.s + static_cast<long>(k) * npts;
    double* dk = dxp + static_cast<long>(k) * npts;
    for (int i = 0; i < npts; ++i) dk[i] = powered_distance(xk, sk[i], m.p);
  }

  // Trend, rounded after every term.
  double yj = m.beta[0];
  for (int k = 0; k < nin; ++k) yj = add_term(yj, m.beta[k + 1], x[k]);

  // Correlation terms.
  const int nused = m.nused;
  for (int i = 0; i < nused; ++i) {
    double sum = 0.0;
    for (int k = 0; k < nin; ++k) sum = add_term(sum, m.theta[k], dxp[static_cast<long>(k) * npts + i]);
    const double t = static_cast<double>(static_cast<ld>(m.pcoef[i]) * (1.0L - static_cast<ld>(m.evp)));
    const double e = std::exp(-sum);
    yj = add_term(yj, e, t);
  }

  if (m.uselog != 0) return static_cast<double>(static_cast<ld>(std::exp(yj)) + m.offset);
  return yj;
}

}  // namespace tavrel
