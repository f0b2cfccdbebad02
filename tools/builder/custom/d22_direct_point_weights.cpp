// Stage d22_direct_point_weights: the point weights of a D22 model of g47
// to g52 whose facts state no grid of values at the design points: random
// weights with the stated signs and sizes ("weight_size"), then the least
// relative change of the free ones that meets every linear fact (stated
// predictions, the sums over each sign "sign_sums" or the zero sum, the sum
// of magnitudes "abs_sum" for the drawn sign pattern, the weighted column
// sums "column_sums"), repeated with stiffer weights where a sign or a bound
// breaks; rounded to 15 digits. The stated sums are met after it
// (d22_tune_sums or d22_exact_sign_sums).
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "d22_point_weights.h"
#include "d22_stage_common.h"

namespace tavrel::builder {

using namespace d22;

TAVREL_BUILD_STAGE(d22_direct_point_weights) {
  const PointWeightFacts wf = point_weight_facts(tb);
  const auto& [fl, st, b, preds] = wf;
  ModelData& m = tb.model;
  const DesignSetData& set = tb.set();
  Prng& rng = tb.rng();
  Vec w0 = start_weights(m, st, b, options, rng);
  std::vector<WeightRow> rows;
  for (const auto& p : preds) rows.push_back({p.id, p.c, p.target});
  if (const Json* cf = custom_fact(fl, "g45_55_column_sum_max")) {
    // Every weighted column sum within the cap, the stated largest one at
    // its input (options "column_sums": the cap of the others, and the
    // share of the random weights' sums they start from).
    const Json& cs = options.at("column_sums");
    const int at = cf->at("argmax");
    const long double top = number(cf->at("value")), cap = number(cs.at("cap"));
    for (int k = 1; k <= m.nin; ++k) {
      Vec c(m.npts);
      for (int i = 1; i <= m.npts; ++i) c(i - 1) = set.at(i, k);
      const long double now = c.dot(w0) * number(cs.at("shrink"));
      const long double want = k == at ? (now < 0 ? -top : top) : std::clamp(now, -cap, cap);
      rows.push_back({"column " + std::to_string(k), c, want});
    }
    // Random weights lie far from these rows: first the plain least change
    // that meets them and the zero sum, signs free; then the stated number
    // of negative weights by turning the smallest ones of the other sign.
    std::vector<WeightRow> pre = rows;
    pre.push_back({"sum", Vec::Ones(m.npts), 0});
    w0 = project(w0, pre, st);
    int neg = 0;
    std::vector<int> side;
    for (int i = 0; i < m.npts; ++i) neg += w0(i) < 0;
    for (int i = 0; i < m.npts; ++i)
      if (!st.count(i + 1) && ((neg > b.negative) == (w0(i) < 0))) side.push_back(i);
    std::sort(side.begin(), side.end(), [&](int a, int c) { return std::fabs(w0(a)) < std::fabs(w0(c)); });
    for (int k = 0; k < std::abs(neg - b.negative); ++k) w0(side[k]) = -w0(side[k]);
    for (int i = 0; i < m.npts; ++i)
      if (!st.count(i + 1) && std::fabs(w0(i)) < 1e-3L) w0(i) = w0(i) < 0 ? -1e-3L : 1e-3L;
  }
  if (const Json* sf = custom_fact(fl, "g45_55_sign_sums")) {
    Vec cp = Vec::Zero(m.npts), cn = Vec::Zero(m.npts);
    for (int i = 0; i < m.npts; ++i) (w0(i) > 0 ? cp : cn)(i) = 1;
    rows.push_back({"positive sum", cp, number(sf->at("positive"))});
    rows.push_back({"negative sum", cn, number(sf->at("negative"))});
  } else {
    rows.push_back({"sum", Vec::Ones(m.npts), 0});
  }
  if (const Json* af = custom_fact(fl, "g45_55_abs_sum")) {
    Vec c(m.npts);
    for (int i = 0; i < m.npts; ++i) c(i) = w0(i) < 0 ? -1 : 1;
    rows.push_back({"sum of magnitudes", c, number(af->at("value"))});
  }
  const Vec w = solve_direct(w0, rows, st, b, tb.verbose);
  for (int i = 0; i < m.npts; ++i) m.pcoef[i] = st.count(i + 1) ? st.at(i + 1) : round15(w(i));
}

}  // namespace tavrel::builder
