// What the facts of a smooth-weights D22 model (g34 to g38) ask of its point
// weights: the stated weights, the linear conditions (the zero sum,
// predictions at given inputs, stated responses, a range of responses, a
// grid of them), and the facts that are not linear (the number of negative
// weights, bounds, magnitude ranks, decade counts, the sum of magnitudes).
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "d22_stage_common.h"
#include "kriging.h"
#include "weights.h"

namespace tavrel::builder::d22 {

using facts::number;

// What the facts ask of the weights beyond the linear conditions.
struct WeightFacts {
  int negative = -1;                   // negative weights in all
  Real lo = -INFINITY, hi = INFINITY;  // unstated weights strictly inside
  Real min_abs = 0;                    // unstated weights larger in magnitude
  Real abs_sum = 0, abs_tol = 0;       // sum of magnitudes
  // Magnitude ranks: entry `at` holds rank `rank` (from 1).
  std::map<int, int> rank_at;
  std::vector<Real> edges;  // decade counts: edges and counts
  std::vector<int> counts;
};

struct SmoothPlan {
  ModelData m;
  std::map<int, double> stated_pcoef;
  ResponseRule rule;
  std::vector<Condition> conds;  // linear conditions on the weights beyond the stated ones
  std::vector<std::pair<int, Real>> stated_y;  // stated responses (point from 1, value)
  bool has_grid = false;                       // responses on a stated grid
  bool has_range = false;                      // responses within a stated range
  bool choose_ends = false;                    // the range's ends are at points of our choice
  bool min_abs_open = false;                   // the smallest magnitude at a point of our choice
  bool distinct = false;                       // no two weights equal
  Real sum_rel = 0;                            // the exact sum within this share of the magnitudes
  WeightFacts wf;
};

// Windows on the total of either sign (sign sums, bounds of yj): the common
// magnitude A of both totals lies in all of them.
struct TotalsWindow {
  Real lo = 0, hi = INFINITY;
  bool zero_sum = false;  // the facts imply a zero sum
};

// Scalars, stated entries and the facts on the point weights as a table;
// false when `f` is none of these.
inline bool read_table_fact(SmoothPlan& pl, const Json& f) {
  const std::string kind = f.at("kind"), table = f.value("table", "");
  ModelData& m = pl.m;
  if (kind == "scalar") {
    set_scalar(m, f);
  } else if (kind == "entry" || kind == "entries") {
    std::vector<double>* t = table == "beta" ? &m.beta : table == "theta" ? &m.theta : nullptr;
    int i = kind == "entry" ? f.at("index").get<int>() : f.at("from").get<int>();
    const Json vals = kind == "entry" ? Json::array({f.at("value")}) : f.at("values");
    for (const auto& v : vals) {
      if (t) (*t)[i - 1] = number(v);
      else pl.stated_pcoef[i] = number(v);
      ++i;
    }
  } else if (table == "pcoef" && kind == "extreme") {
    pl.stated_pcoef[f.at("at")] = number(f.at("value"));
    (f.at("which") == "min" ? pl.wf.lo : pl.wf.hi) = number(f.at("value"));
  } else if (table == "pcoef" && kind == "top_abs") {
    for (std::size_t n = 0; n < f.at("at").size(); ++n) {
      pl.wf.rank_at[f.at("at")[n]] = static_cast<int>(n) + 1;
      if (f.contains("values")) pl.stated_pcoef[f.at("at")[n]] = number(f.at("values")[n]);
    }
  } else if (table == "pcoef" && kind == "count" && f.at("pred") == "negative") {
    pl.wf.negative = f.at("count");
  } else if (kind == "distinct" && table == "pcoef") {
    pl.distinct = f.at("count") == m.npts;
  } else {
    return false;
  }
  return true;
}

// The custom checks of these models on the weights; false when `f` is none.
inline bool read_custom_fact(SmoothPlan& pl, TotalsWindow& w, const Json& f) {
  if (f.at("kind") != "custom") return false;
  const std::string check = f.at("check");
  if (check == "g34_44_min_abs") {
    if (f.contains("at")) pl.stated_pcoef[f.at("at")] = number(f.at("value"));
    else pl.min_abs_open = true;
    pl.wf.min_abs = number(f.at("value"));
  } else if (check == "g34_44_sign_sums") {
    for (const char* side : {"positive", "negative"}) {
      const Real v = std::fabs(number(f.at(side))), h = half_unit(v, f.at("digits"));
      w.lo = std::max(w.lo, v - h), w.hi = std::min(w.hi, v + h);
    }
    w.zero_sum = true;
  } else if (check == "g34_44_yj_bounds") {
    // beta(1) plus the negative total, and plus the positive total.
    const int digits = f.contains("digits") ? f.at("digits").get<int>() : static_cast<int>(f.at("min").get<std::string>().size()) - 2;
    const Real lo = number(f.at("min")), hi = number(f.at("max")), b = pl.m.beta[0];
    w.lo = std::max({w.lo, b - lo - half_unit(lo, digits), hi - b - half_unit(hi, digits)});
    w.hi = std::min({w.hi, b - lo + half_unit(lo, digits), hi - b + half_unit(hi, digits)});
  } else if (check == "g34_44_sum_rel") {
    pl.sum_rel = number(f.at("rel"));
    w.zero_sum = true;
  } else if (check == "g34_44_abs_rank") {
    pl.stated_pcoef[f.at("at")] = number(f.at("value"));
    pl.wf.rank_at[f.at("at")] = f.at("rank");
  } else if (check == "g34_44_abs_sum") {
    pl.wf.abs_sum = number(f.at("value"));
    pl.wf.abs_tol = tolerance_of(f, pl.wf.abs_sum);
  } else if (check == "g34_44_abs_bins") {
    for (const auto& e : f.at("edges")) pl.wf.edges.push_back(number(e));
    for (const auto& c : f.at("counts")) pl.wf.counts.push_back(c);
  } else {
    return false;
  }
  return true;
}

// Responses on a grid, stated responses, a range of responses, the exact
// sum and predictions at given inputs (linear conditions, in the order of
// the facts).
inline void read_response_fact(SmoothPlan& pl, const Json& f, const DesignSetData& set) {
  const std::string kind = f.at("kind"), table = f.value("table", "");
  ModelData& m = pl.m;
  if (kind == "predict_points") {
    pl.has_grid = true;
    pl.rule.decimals = f.at("decimals");
    pl.rule.slack = number(f.at("tol"));
  } else if (kind == "predict_point") {
    pl.stated_y.emplace_back(f.at("point"), number(f.at("value")));
  } else if (kind == "predict_points_range") {
    pl.has_range = true;
    pl.rule.min = number(f.at("min"));
    pl.rule.max = number(f.at("max"));
    if (f.contains("argmin")) {
      pl.stated_y.emplace_back(f.at("argmin"), pl.rule.min);
      pl.stated_y.emplace_back(f.at("argmax"), pl.rule.max);
    } else {
      pl.choose_ends = true;
    }
  } else if (kind == "sum" && table == "pcoef" && f.at("order") == "exact" && pl.conds.empty()) {
    Condition c;
    c.id = f.at("id");
    c.c = Vec::Ones(m.npts);
    pl.conds.push_back(c);
  } else if (kind == "predict_at" && f.contains("x")) {
    Condition c;
    c.id = f.at("id");
    const auto x = facts::numbers(f.at("x"));
    const auto r = correlations(tables_of(m, set), x.data());
    c.c = Vec(m.npts);
    for (int i = 0; i < m.npts; ++i) c.c(i) = r[i];
    c.target = number(f.at("value")) - static_cast<Real>(m.beta[0]);
    c.tol = tolerance_of(f, number(f.at("value")));
    pl.conds.push_back(c);
  }
}

inline SmoothPlan plan_of(const Json& fl, const DesignSetData& set) {
  SmoothPlan pl;
  TotalsWindow w;
  ModelData& m = pl.m;
  m = model_over(set);
  m.theta.assign(m.nin, 0.0);
  for (const auto& f : fl)
    if (f.at("kind") == "entry" && f.value("table", "") == "beta") m.beta[f.at("index").get<int>() - 1] = number(f.at("value"));
  for (const auto& f : fl)
    if (!read_table_fact(pl, f) && !read_custom_fact(pl, w, f)) read_response_fact(pl, f, set);
  if (w.zero_sum && pl.conds.empty()) {
    Condition c;
    c.id = "zero sum";
    c.c = Vec::Ones(m.npts);
    pl.conds.insert(pl.conds.begin(), c);
  }
  if (w.hi < INFINITY) {
    if (!(w.lo < w.hi)) throw std::runtime_error("the windows on the totals of either sign do not meet");
    pl.wf.abs_sum = w.lo + w.hi;  // twice the middle
    pl.wf.abs_tol = (w.hi - w.lo) / 4;
  }
  return pl;
}

// The correlations of the predict_at conditions were formed before theta
// was complete when a theta fact follows them: form them again.
inline void refresh_conditions(SmoothPlan& pl, const Json& fl, const DesignSetData& set) {
  const ModelTables t = tables_of(pl.m, set);
  for (auto& c : pl.conds)
    for (const auto& f : fl)
      if (f.at("id") == c.id && f.at("kind") == "predict_at") {
        const auto x = facts::numbers(f.at("x"));
        const auto r = correlations(t, x.data());
        for (int i = 0; i < pl.m.npts; ++i) c.c(i) = r[i];
      }
}

}  // namespace tavrel::builder::d22
