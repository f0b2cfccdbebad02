#include "response_model.h"

#include <cmath>

namespace tavrel {

namespace {

using ld = long double;

// Trend, rounded after every term.
double trend_value(const ModelTables& m, const double* x) {
  double yj = m.beta[0];
  for (int k = 0; k < m.nin; ++k) yj = add_term(yj, m.beta[k + 1], x[k]);
  return yj;
}

// The correlation term of point i added to the running sum.
double add_correlation_term(const ModelTables& m, double yj, int i, double e) {
  const double t = static_cast<double>(static_cast<ld>(m.pcoef[i]) * (1.0L - static_cast<ld>(m.evp)));
  return add_term(yj, e, t);
}

double model_output(const ModelTables& m, double yj) {
  if (m.uselog != 0) return static_cast<double>(static_cast<ld>(std::exp(yj)) + m.offset);
  return yj;
}

}  // namespace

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

  double yj = trend_value(m, x);

  // Correlation terms.
  const int nused = m.nused;
  for (int i = 0; i < nused; ++i) {
    double sum = 0.0;
    for (int k = 0; k < nin; ++k) sum = add_term(sum, m.theta[k], dxp[static_cast<long>(k) * npts + i]);
    yj = add_correlation_term(m, yj, i, std::exp(-sum));
  }

  return model_output(m, yj);
}

double predict_from_correlations(const ModelTables& m, const double* x, const double* corr) {
  double yj = trend_value(m, x);
  for (int i = 0; i < m.nused; ++i) yj = add_correlation_term(m, yj, i, corr[i]);
  return model_output(m, yj);
}

}  // namespace tavrel
