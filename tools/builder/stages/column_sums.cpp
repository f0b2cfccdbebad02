// column_sums: the facts on the weights that the solve does not aim at,
// met by moving only unstated weights:
//  - the weighted column sums |sum_i pcoef(i) * s(i,k)| (custom check
//    g19_21_weighted_column_sums): every one kept between the stated
//    smallest and largest, those two put at their inputs;
//  - the sum of magnitudes (custom check g19_21_abs_sum).
// The least change that meets the column sums (and the zero sum) alternates
// with a scaling of the unstated weights toward the sum of magnitudes; signs
// are kept and every weight stays strictly inside the stated extremes. Only
// for models with no stated values at their design points: the moves change
// them.
#include <algorithm>
#include <cmath>

#include "fact_check.h"
#include "model_build.h"

namespace tavrel::builder {
namespace {

using facts::number;

// The weights the facts state (entries and located extremes) and the
// bounds of every weight (the stated min and max).
struct Stated {
  std::map<int, double> at;
  Real lo = -INFINITY, hi = INFINITY;
};

Stated stated_weights(const facts::FactList& facts) {
  Stated st;
  st.at = facts.stated("pcoef", false);
  for (const facts::Extreme* x : facts.of<facts::Extreme>("pcoef")) {
    if (x->which == "min") st.lo = x->value;
    if (x->which == "max") st.hi = x->value;
  }
  return st;
}

// The targets of the column sums: kept where they are, clamped inside the
// stated extremes, the two extremes put at their inputs.
Vec column_targets(const Mat& full, const Vec& w, const Json* cols, int nin) {
  Vec target = Vec::Zero(full.rows());
  if (!cols) return target;
  const Vec now = full.topRows(nin) * w;
  const int min_at = cols->at("min_at"), max_at = cols->at("max_at");
  const Real lo = number(cols->at("min")), hi = number(cols->at("max"));
  for (int k = 1; k <= nin; ++k) {
    const Real sign = now(k - 1) < 0 ? -1 : 1;
    Real t = std::clamp<Real>(std::fabs(now(k - 1)), lo * 1.5L, hi * 0.97L);
    if (k == min_at) t = lo;
    if (k == max_at) t = hi;
    target(k - 1) = sign * t;
  }
  return target;
}

}  // namespace

TAVREL_BUILD_STAGE(column_sums) {
  ModelData& m = model_of(tb);
  const DesignSetData& set = tb.set();
  // Every fact, those declared not met too: their bounds hold all the same.
  const facts::FactList facts(tb.facts.at("facts"));
  const Stated st = stated_weights(facts);
  const Json* cols = facts.custom("g19_21_weighted_column_sums");
  const Json* abs_sum = facts.custom("g19_21_abs_sum");
  if (!cols && !abs_sum) return;
  const int n = m.npts, nin = m.nin;
  std::vector<int> free;
  for (int i = 1; i <= n; ++i)
    if (!st.at.count(i)) free.push_back(i);
  const int nf = static_cast<int>(free.size());
  Vec w(n);
  for (int i = 0; i < n; ++i) w(i) = m.pcoef[i];
  // Conditions: the column sums (when asked for) and the zero sum.
  const int nc = (cols ? nin : 0) + 1;
  Mat full(nc, n);
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < nc - 1; ++k) full(k, i) = set.at(i + 1, k + 1);
    full(nc - 1, i) = 1;
  }
  const Vec target = column_targets(full, w, cols, nin);
  Mat a(nc, nf);
  for (int c = 0; c < nf; ++c) a.col(c) = full.col(free[c] - 1);
  const Eigen::LDLT<Mat> gram(a * a.transpose());
  Real stated_abs = 0;
  for (const auto& [i, v] : st.at) stated_abs += std::fabs(v);
  for (int round = 0; round < 200; ++round) {
    if (abs_sum) {
      Real free_abs = 0;
      for (int i : free) free_abs += std::fabs(w(i - 1));
      const Real scale = (number(abs_sum->at("value")) - stated_abs) / free_abs;
      for (int i : free) w(i - 1) *= scale;
    }
    const Vec r = target - full * w;
    const Vec d = a.transpose() * gram.solve(r);
    Real moved = 0;
    for (int c = 0; c < nf; ++c) {
      const int i = free[c] - 1;
      const Real before = w(i);
      Real v = before + d(c);
      // Keep the sign and stay inside the stated extremes.
      if ((v > 0) != (before > 0)) v = before * 0.5L;
      v = std::clamp(v, st.lo * 0.98L, st.hi * 0.98L);
      moved = std::max(moved, std::fabs(v - before));
      w(i) = v;
    }
    if (moved < 1e-13L) break;
  }
  for (int i = 0; i < n; ++i) m.pcoef[i] = static_cast<double>(w(i));
  for (const auto& [i, v] : st.at) m.pcoef[i - 1] = v;
}

}  // namespace tavrel::builder
