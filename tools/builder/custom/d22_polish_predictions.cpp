// Stage d22_polish_predictions: the engine rounds every term of the
// prediction to double, which can move a value by several times a tight
// tolerance where the terms cancel; pairs of free weights are stepped by one
// unit of their 15th digit, one up and one down (the exact sum stays), until
// the engine's value at each stated input (not a design point) is within its
// tolerance.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "d22_point_weights.h"
#include "d22_stage_common.h"

namespace tavrel::builder {

using namespace d22;

namespace {

void polish_predictions(ModelData& m, const DesignSetData& set, const std::map<int, double>& st,
                        const std::vector<Prediction>& preds, const std::string& root, bool verbose) {
  facts::CheckContext ctx(root, &set, &m);
  for (const auto& p : preds) {
    // On the scale of the condition: log(z - offset) for a logarithmic model.
    const long double want = p.target + m.beta[0];
    auto off = [&]() {
      const long double z = ctx.predict(p.x.data());
      return (m.uselog ? std::log(z - m.offset) : z) - want;
    };
    long double e = off();
    if (verbose) std::fprintf(stderr, "  %s: the engine is off by %.3Le (tolerance %.3Le)\n", p.id.c_str(), e, p.tol);
    // Free weights by unit, the least correlated first.
    std::map<long, std::vector<int>> by_unit;
    for (int i = 1; i <= m.npts; ++i)
      if (!st.count(i)) by_unit[std::lround(std::log10(unit15(m.pcoef[i - 1])))].push_back(i - 1);
    for (auto& [u, v] : by_unit) std::sort(v.begin(), v.end(), [&](int a, int b) { return p.c(a) < p.c(b); });
    for (int pass = 0; pass < 4 && std::fabs(e) > 0.3L * p.tol; ++pass)
      for (auto& [u, v] : by_unit)
        for (auto it = v.rbegin(); it != v.rend() && std::fabs(e) > 0.3L * p.tol; ++it) {
          const int i = *it, j = v.front();
          const long double unit = std::pow(10.0L, u), lever = (p.c(i) - p.c(j)) * unit;
          if (i == j || lever > std::fabs(e)) continue;
          const double oi = m.pcoef[i], oj = m.pcoef[j];
          const int dir = e > 0 ? -1 : 1;
          m.pcoef[i] = round15(static_cast<long double>(oi) + dir * unit);
          m.pcoef[j] = round15(static_cast<long double>(oj) - dir * unit);
          const long double e2 = off();
          const bool same_unit = unit15(m.pcoef[i]) == unit && unit15(m.pcoef[j]) == unit;
          if (same_unit && std::fabs(e2) < std::fabs(e)) e = e2;
          else m.pcoef[i] = oi, m.pcoef[j] = oj;
        }
    if (verbose) std::fprintf(stderr, "  %s: after polishing off by %.3Le\n", p.id.c_str(), e);
  }
}

}  // namespace

TAVREL_BUILD_STAGE(d22_polish_predictions) {
  const Json fl = facts_to_meet(tb.facts);
  ModelData& m = table_model(tb);
  std::vector<Prediction> keep;
  for (const auto& p : predictions(fl, m, tb.set(), tb.root))
    if (!p.at_point) keep.push_back(p);
  polish_predictions(m, tb.set(), stated_weights(fl), keep, tb.root, tb.verbose);
  tb.model_ready = true;
}

}  // namespace tavrel::builder
