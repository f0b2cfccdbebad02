#include "response_model.h"

#include <cmath>

namespace tavrel {

double predict_reference(const ModelTables& m, const double* x, double* dxp) {
  const int nin = m.nin, npts = m.npts;

  // Powered distances: input outer, point inner. The difference is formed
  // in extended precision and rounded to double when passed to pow.
  for (int k = 0; k < nin; ++k) {
    const double xk = x[k];
    const double* sk = m.s + static_cast<long>(k) * npts;
    double* dk = dxp + static_cast<long>(k) * npts;
    for (int i = 0; i < npts; ++i) dk[i] = powered_distance(xk, sk[i], m.p);
  }

  // Correlations in point order; each one goes into the first row of the
  // work storage, whose entry for that point is no longer needed.
  const int nused = m.nused;
  for (int i = 0; i < nused; ++i) {
    double sum = 0.0;
    for (int k = 0; k < nin; ++k) sum = add_term(sum, m.theta[k], dxp[static_cast<long>(k) * npts + i]);
    dxp[i] = std::exp(-sum);
  }
  return predict_from_correlations(m, x, dxp);
}

double predict_from_correlations(const ModelTables& m, const double* x, const double* corr) {
  using ld = long double;
  // Trend, rounded after every term.
  double yj = m.beta[0];
  for (int k = 0; k < m.nin; ++k) yj = add_term(yj, m.beta[k + 1], x[k]);

  // Correlation terms.
  for (int i = 0; i < m.nused; ++i) {
    const double t = static_cast<double>(static_cast<ld>(m.pcoef[i]) * (1.0L - static_cast<ld>(m.evp)));
    yj = add_term(yj, corr[i], t);
  }

  if (m.uselog != 0) return static_cast<double>(static_cast<ld>(std::exp(yj)) + m.offset);
  return yj;
}

}  // namespace tavrel
