// The response model shared by all 68 constraint models: a kriging predictor
// with a constant or linear trend plus a weighted sum of power-exponential
// correlations with fixed design points, optionally on a logarithmic scale.
#pragma once

#include <cmath>
#include <cstdint>

namespace tavrel {

// The constant tables of one model, as loaded. Arrays are numbered from 0
// here; s is stored with the design-point index fastest: s[k * npts + i] is
// the value of input k at design point i.
struct ModelTables {
  std::int32_t nin = 0;
  std::int32_t npts = 0;
  std::int32_t nused = 0;
  std::int32_t uselog = 0;
  double p = 1.9;
  const double* s = nullptr;      // npts * nin
  const double* theta = nullptr;  // nin
  double evp = 0.0;
  const double* beta = nullptr;  // nin + 1: constant term, then one slope per input
  double sigmasqr = 0.0;         // loaded, never read by the prediction
  const double* pcoef = nullptr;  // npts
  double offset = 0.0;
};

// The two roundings of the prediction, shared with the tools that build and
// check the tables. A powered distance: the difference formed in x87
// extended precision, rounded to double when passed to pow.
inline double powered_distance(double x, double s, double p) {
  return std::pow(static_cast<double>(std::fabs(static_cast<long double>(x) - static_cast<long double>(s))), p);
}
// A term added to a running sum: the product a * b formed in extended
// precision, the sum rounded to double after every term.
inline double add_term(double sum, double a, double b) {
  return static_cast<double>(static_cast<long double>(a) * b + sum);
}

// The prediction exactly as the model is defined: every difference, product and sum in
// x87 extended precision, rounded to double where the rule says, all loops in
// index order, pow and exp of the platform. dxp is work storage of
// npts * nin doubles. Returns the value written into the model's slot.
double predict_reference(const ModelTables& m, const double* x, double* dxp);

// The prediction at x from its correlations already formed (corr[i] =
// exp(-sum) of design point i, nused of them): the trend, the correlation
// terms and the output by the same steps as predict_reference. The tools
// that build the tables call it with correlations they keep, so that their
// values are the program's own.
double predict_from_correlations(const ModelTables& m, const double* x, const double* corr);

}  // namespace tavrel
