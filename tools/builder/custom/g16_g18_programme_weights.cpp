// Stage g16_g18_programme_weights: the weights and the linear trend of g16
// and g18 as one mixed-integer programme over D10, from the theta, scalars
// and the start weights that the stage before it (d10_fitted_weights) left
// in the record.
//
// The standard kinds (stated entries, counts, extremes, ranges, ranked
// magnitudes, sums) come from the weight programme; this stage adds what
// only these models state: the orthogonality to the trend, the responses at
// named design points and the range of all of them, predictions at given
// inputs (output or log scale), the correlation terms at an input and the
// sum of their magnitudes, the trend along lower + t width and the t from
// which the output is infinite or exactly offset, the sum of magnitudes of
// the weights, counts of magnitude classes and of slope spans, and the spans
// of stated slopes. The programme has no objective: the solver's first
// solution is taken (plan option "solver", "solutions": 1).
//
// The solver's answer is within its own tolerance (about 1e-7); it is then
// polished in extended precision: with the signs it chose held, the least
// change of the free unknowns puts every equality and every band row back
// inside its band (narrow ones at their centre). Each free value is then one
// of the two 15-digit decimals around it, switched one at a time while that
// lowers the errors of those rows against their tolerances; the last digits
// then set the sums of the weights.
//
// Plan options: those of the weight programme ("bound", "sign_gap",
// "band_margin", "solver"), "range_gap" (how far, on the log scale, the
// design points other than the two ends keep inside the stated range),
// "leave" (ids of facts the stage does not state: those the others make
// unreachable), "start_classes" (start the search from the signs and
// magnitude classes of the record, moved to the stated counts),
// "class_rounds" (choose the signs and magnitude classes by up to that many
// elastic linear programmes, see assign_by_lp, and fix them before the solve),
// "swap_trials" (how many swaps within a magnitude class a stalled round
// may try), "tie_step" (entries the solver left equal are moved apart).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include "decimals.h"
#include "fact_check.h"
#include "fact_vocabulary.h"
#include "g16_g18_sums.h"
#include "kriging.h"
#include "table_build.h"
#include "table_files.h"
#include "weight_programme.h"

namespace {

using tavrel::DesignSetData;
using tavrel::ModelData;
using tavrel::builder::Mip;
using tavrel::builder::MipTerms;
using tavrel::builder::TableBuild;
using tavrel::builder::WeightProgramme;
using tavrel::builder::g16_g18::set_sums;
using tavrel::builder::g16_g18::sum_window;
namespace facts = tavrel::facts;
using Json = nlohmann::json;
using tavrel::builder::Mat;
using tavrel::builder::Real;
using tavrel::builder::Vec;

constexpr Real kNone = 1e300L;

// A linear row over z = [pcoef; beta] (or over their magnitudes) that must
// lie in [lo, hi]. `polish`: the row takes part in the least change after
// the solve (as an equality at its value clamped into the band); `scale`:
// the error of the row that the rounding to 15 digits may cost, at most.
struct Row {
  std::string id;
  Vec coef;
  bool by_magnitude = false;
  Real lo = 0, hi = 0;
  bool polish = true;
  Real scale = 0;
  Real abs_tol = kNone;  // orthogonality: the absolute bound beside the relative one
};

Real half_of(const facts::Tolerance& t, Real v) {
  if (t.digits) return t.half_digit(v);
  if (t.tol) return *t.tol;
  if (t.rel) return *t.rel * std::fabs(v);
  return 0;
}

// The band [v - keep h, v + keep h] of a stated value v with half-width h.
void set_band(Row& r, Real v, Real h, Real keep) {
  r.lo = v - keep * h;
  r.hi = v + keep * h;
  r.scale = std::max(h * (1 - keep), std::fabs(v) * 1e-17L);
}

struct Model {
  const DesignSetData& s;
  ModelData m;
  tavrel::ModelTables t;
  int n, q;
  Model(const DesignSetData& set, const ModelData& md) : s(set), m(md), t(tavrel::tables_of(m, s)), n(s.npts), q(s.nin + 1) {}
  // The row over z of yj, the prediction on the log scale, at x.
  Vec yj_row(const std::vector<double>& x) const {
    Vec row = Vec::Zero(n + q);
    const auto c = tavrel::builder::correlations(t, x.data());
    for (int i = 0; i < n; ++i) row(i) = c[i];
    row(n) = 1;
    for (int k = 1; k <= s.nin; ++k) row(n + k) = x[k - 1];
    return row;
  }
  std::vector<double> point(int i) const {
    std::vector<double> x(s.nin);
    for (int k = 1; k <= s.nin; ++k) x[k - 1] = s.at(i, k);
    return x;
  }
  Real y_of(Real out) const { return std::log(out - static_cast<Real>(m.offset)); }
  // The yj from which the engine's output is +infinity (`inf`) or at which
  // it stops being exactly offset, found on the engine's own output step:
  // a record whose trend is the constant yj and whose weights are 0.
  Real output_edge(bool inf) const {
    ModelData c = m;
    std::fill(c.beta.begin(), c.beta.end(), 0.0);
    std::fill(c.pcoef.begin(), c.pcoef.end(), 0.0);
    const std::vector<double> x(s.nin, 0.0);
    std::vector<double> dxp(static_cast<std::size_t>(s.nin) * n);
    auto event = [&](double yj) {
      c.beta[0] = yj;
      const double out = tavrel::predict_reference(tavrel::tables_of(c, s), x.data(), dxp.data());
      return inf ? std::isinf(out) : out == c.offset;
    };
    double in = inf ? 1e4 : -1e4, out = 0;  // the event holds at `in`, not at `out`
    for (int it = 0; it < 200; ++it) {
      const double mid = out + (in - out) / 2;
      if (mid == in || mid == out) break;
      (event(mid) ? in : out) = mid;
    }
    return (static_cast<Real>(in) + out) / 2;
  }
};

// The rows of the facts that the weight programme leaves to the stage.
std::vector<Row> model_rows(const Model& md, const facts::FactList& fl, const Json& options, Real keep) {
  const int n = md.n, q = md.q;
  std::vector<Row> rows;
  const Real range_gap = options.contains("range_gap") ? tavrel::builder::ldec(options.at("range_gap")) : 1e-4L;
  // Orthogonality to every trend term, exact: the rounding may cost a share
  // of the stated bound (relative: scaled by the sum of magnitudes after the solve).
  for (const auto& f : fl.all()) {
    if (f.kind != "orthogonal") continue;
    const Real rel = f.json->contains("rel") ? facts::number(f.json->at("rel")) : 1;
    const Real tol = f.json->contains("tol") ? facts::number(f.json->at("tol")) : kNone;
    for (int k = 0; k < q; ++k) {
      Row r{"orthogonal " + std::to_string(k), Vec::Zero(n + q)};
      for (int i = 0; i < n; ++i) r.coef(i) = k == 0 ? 1.0L : static_cast<Real>(md.s.at(i + 1, k));
      r.scale = rel;
      r.abs_tol = tol;
      rows.push_back(r);
    }
  }
  // Responses at named design points and the range of all of them.
  std::map<int, Real> at_point, point_tol;
  Real ymin = -INFINITY, ymax = INFINITY;
  for (const auto& f : fl.all()) {
    if (const auto* p = std::get_if<facts::Prediction>(&f.value); p && p->where == facts::Prediction::Where::point) {
      at_point[p->point] = p->value;
      point_tol[p->point] = half_of(p->tolerance, p->value);
    }
    if (const auto* pr = std::get_if<facts::PointRange>(&f.value)) {
      const Real tol = half_of(facts::tolerance_of(*f.json), pr->min);
      at_point[pr->argmin] = pr->min, point_tol[pr->argmin] = tol;
      at_point[pr->argmax] = pr->max, point_tol[pr->argmax] = tol;
      ymin = md.y_of(pr->min), ymax = md.y_of(pr->max);
    }
  }
  for (int i = 1; i <= n; ++i) {
    Row r{"point " + std::to_string(i), md.yj_row(md.point(i))};
    if (at_point.count(i)) {
      const Real v = at_point[i], h = point_tol[i];
      r.lo = r.hi = md.y_of(v);
      r.scale = (1 - keep) * h / (v - md.m.offset);
      rows.push_back(r);
    } else if (std::isfinite(ymin)) {
      r.lo = ymin + range_gap, r.hi = ymax - range_gap, r.polish = false;
      rows.push_back(r);
    }
  }
  // Predictions at given inputs: on the output scale, moved to the log scale.
  auto predicted = [&](const std::string& id, const std::vector<double>& x, Real v, const facts::Tolerance& t, bool log_scale) {
    Row r{id, md.yj_row(x)};
    const Real h = half_of(t, v);
    if (log_scale) {
      set_band(r, v, h, keep);
    } else {
      r.lo = md.y_of(v - keep * h), r.hi = md.y_of(v + keep * h);
      r.scale = (1 - keep) * h / (v - md.m.offset);
    }
    rows.push_back(r);
  };
  std::set<std::vector<double>> at_output;
  for (const auto& f : fl.all()) {
    const auto* p = std::get_if<facts::Prediction>(&f.value);
    if (p && p->where == facts::Prediction::Where::input) {
      const auto x = p->x.empty() ? std::vector<double>(md.s.nin, p->uniform) : p->x;
      predicted(f.id, x, p->value, p->tolerance, false);
      at_output.insert(x);
    }
    if (f.kind == "custom" && f.json->at("check") == "d10m_predict_at") {
      const auto x = facts::numbers(f.json->at("x"));
      predicted(f.id, x, facts::number(f.json->at("value")), facts::tolerance_of(*f.json), false);
      at_output.insert(x);
    }
  }
  for (const auto& f : fl.all()) {
    if (f.kind != "custom") continue;
    const Json& j = *f.json;
    const std::string check = j.at("check");
    const auto tol = facts::tolerance_of(j);
    if (check == "d10m_yj_at") {
      // A stated yj at the input of a stated output: the output's band is the narrower.
      const auto x = facts::numbers(j.at("x"));
      if (!at_output.count(x)) predicted(f.id, x, facts::number(j.at("value")), tol, true);
    } else if (check == "d10m_corr_terms_at") {
      const auto x = facts::numbers(j.at("x"));
      Row sum{f.id + " sum", md.yj_row(x)};
      sum.coef.tail(q).setZero();
      Row mag = sum;
      mag.id = f.id + " magnitudes", mag.by_magnitude = true;
      const Real vs = facts::number(j.at("sum")), va = facts::number(j.at("abs_sum"));
      set_band(sum, vs, tol.half_digit(vs), keep);
      set_band(mag, va, tol.half_digit(va), keep);
      rows.push_back(sum);
      rows.push_back(mag);
    } else if (check == "d10m_trend_line") {
      Row a{f.id + " a", Vec::Zero(n + q)}, b{f.id + " b", Vec::Zero(n + q)};
      a.coef(n) = 1;
      for (int k = 1; k <= md.s.nin; ++k) {
        a.coef(n + k) = facts::input_lowest(md.s, k);
        b.coef(n + k) = facts::input_spread(md.s, k);
      }
      const Real va = facts::number(j.at("a")), vb = facts::number(j.at("b"));
      set_band(a, va, tol.half_digit(va), keep);
      set_band(b, vb, tol.half_digit(vb), keep);
      rows.push_back(a);
      rows.push_back(b);
    } else if (check == "d10m_t_threshold" && j.at("event") != "corr_zero") {
      // Beyond the reach of the correlations yj is the trend a + b t; the
      // output is infinite once yj passes the log of the largest double, and
      // exactly offset once exp(yj) is below half a unit of the offset.
      const Real T = facts::number(j.at("value")), h = tol.half_digit(T);
      const bool inf = j.at("event") == "inf";
      const Real edge = md.output_edge(inf);
      const int dir = j.at("direction");
      for (int side = -1; side <= 1; side += 2) {
        Row r{f.id + (side < 0 ? " below" : " above"), Vec::Zero(n + q)};
        r.coef(n) = 1;
        const Real t = T + side * keep * h;
        for (int k = 1; k <= md.s.nin; ++k)
          r.coef(n + k) = facts::input_lowest(md.s, k) + t * static_cast<Real>(facts::input_spread(md.s, k));
        // The event holds on the far side of T (above it for direction 1):
        // there yj is past the edge (above it for inf, below it for offset).
        const bool far_side = (side > 0) == (dir > 0);
        const bool yj_above = far_side == inf;
        r.lo = yj_above ? edge : -kNone;
        r.hi = yj_above ? kNone : edge;
        r.polish = false;
        rows.push_back(r);
      }
    } else if (check == "d10m_abs_sum") {
      Row r{f.id, Vec::Zero(n + q)};
      r.by_magnitude = true;
      for (int i = 0; i < n; ++i) r.coef(i) = 1;
      const Real v = facts::number(j.at("value"));
      set_band(r, v, half_of(tol, v), keep);
      rows.push_back(r);
    } else if (check == "d10m_slope_span") {
      // |beta(k+1)| w_k at the listed inputs, to the digits of the text.
      const auto ins = facts::inputs_of(j, md.s.nin);
      for (std::size_t m = 0; m < ins.size(); ++m) {
        const std::string text = j.at("values")[m];
        Row r{f.id + " " + std::to_string(ins[m]), Vec::Zero(n + q)};
        r.by_magnitude = true;
        r.coef(n + ins[m]) = facts::input_spread(md.s, ins[m]);
        facts::Tolerance t;
        t.digits = facts::significant_digits(text);
        const Real v = facts::number(Json(text));
        set_band(r, v, t.half_digit(v), keep);
        rows.push_back(r);
      }
    }
  }
  return rows;
}

// Counts of magnitude classes: entries above `above` (and below `below`),
// and slopes whose span |beta(k+1)| w_k exceeds a level.
// A binary of a magnitude class: set when |var| is above `level`.
struct ClassBit {
  int bit, var;
  double level;
};

void add_class_counts(WeightProgramme& wp, const Model& md, const facts::FactList& fl, std::vector<ClassBit>& bits) {
  Mip& mip = wp.mip();
  const double bound = wp.options().bound, gap = wp.options().sign_gap;
  // A fixed entry counts as it is (a split would ask it for the sign gap).
  int fixed_over = 0;
  auto over_level = [&](MipTerms& count, int var, double level, int sign) {
    if (mip.lower(var) == mip.upper(var)) {
      fixed_over += sign * (std::fabs(mip.lower(var)) > level);
      return;
    }
    const auto& sp = wp.split(var);
    const int bit = mip.magnitude_class(sp, bound, level * (1 - 1e-4) - gap, level * (1 + 1e-4) + gap);
    bits.push_back({bit, var, level});
    count.push_back({bit, sign});
  };
  for (const auto& f : fl.all()) {
    if (f.kind != "custom") continue;
    const Json& j = *f.json;
    const std::string check = j.at("check");
    if (check == "d10m_abs_count" && j.contains("count")) {
      const auto& vars = wp.table(j.at("table"));
      MipTerms count;
      fixed_over = 0;
      for (int v : vars) {
        over_level(count, v, facts::number(j.at("above")), 1);
        if (j.contains("below")) over_level(count, v, facts::number(j.at("below")), -1);
      }
      mip.add_equal(count, j.at("count").get<int>() - fixed_over);
    }
    if (check == "d10m_slope_span") {
      const double level = facts::number(j.at("count_above"));
      MipTerms count;
      fixed_over = 0;
      for (int k = 1; k <= md.s.nin; ++k) over_level(count, wp.beta(k + 1), level / facts::input_spread(md.s, k), 1);
      mip.add_equal(count, j.at("count").get<int>() - fixed_over);
    }
  }
}

// The row's terms; in a row over magnitudes a fixed entry adds its
// magnitude to `constant` instead.
MipTerms terms_of(WeightProgramme& wp, const Row& r, int n, double& constant) {
  MipTerms t;
  constant = 0;
  for (int c = 0; c < r.coef.size(); ++c) {
    if (r.coef(c) == 0) continue;
    const int var = c < n ? wp.pcoef(c + 1) : wp.beta(c - n + 1);
    const double a = static_cast<double>(r.coef(c));
    if (r.by_magnitude && wp.mip().lower(var) == wp.mip().upper(var)) {
      constant += a * std::fabs(wp.mip().lower(var));
    } else if (r.by_magnitude) {
      const auto& s = wp.split(var);
      t.push_back({s.pos, a});
      t.push_back({s.neg, a});
    } else {
      t.push_back({var, a});
    }
  }
  return t;
}

// The value of a row at z (magnitudes of z for rows over magnitudes), the
// products and sums in quadruple precision.
Real row_value(const Row& r, const Vec& z) {
  __float128 s = 0;
  for (int c = 0; c < z.size(); ++c) {
    if (r.coef(c) == 0) continue;
    const Real v = r.by_magnitude ? std::fabs(z(c)) : z(c);
    s += static_cast<__float128>(r.coef(c)) * static_cast<__float128>(v);
  }
  return static_cast<Real>(s);
}

// The sum of magnitudes of the terms of a row, the scale of a relative bound.
Real row_magnitude(const Row& r, const Vec& z) {
  Real s = 0;
  for (int c = 0; c < z.size(); ++c) s += std::fabs(r.coef(c) * z(c));
  return s;
}

// The least change of the free unknowns that puts every polish row on its
// target; rows over magnitudes hold the signs of z.
void polish(Vec& z, const std::vector<Row>& rows, const std::vector<bool>& fixed, const std::vector<Real>& target, bool verbose) {
  std::vector<int> use;
  for (std::size_t r = 0; r < rows.size(); ++r)
    if (rows[r].polish) use.push_back(static_cast<int>(r));
  const int m = static_cast<int>(use.size()), d = static_cast<int>(z.size());
  Mat C = Mat::Zero(m, d);
  Vec norm(m);
  for (int a = 0; a < m; ++a) {
    const Row& r = rows[use[a]];
    for (int c = 0; c < d; ++c)
      if (!fixed[c]) C(a, c) = r.by_magnitude ? (z(c) < 0 ? -r.coef(c) : r.coef(c)) : r.coef(c);
    norm(a) = C.row(a).norm();
    if (norm(a) > 0) C.row(a) /= norm(a);
  }
  // The rows are unit vectors; a tiny damping keeps nearly dependent ones
  // from asking for large changes.
  Mat G = C * C.transpose();
  G.diagonal().array() += 1e-16L;
  const Eigen::LDLT<Mat> dec(G);
  for (int it = 0; it < 8; ++it) {
    Vec res(m);
    for (int a = 0; a < m; ++a) res(a) = norm(a) > 0 ? (target[use[a]] - row_value(rows[use[a]], z)) / norm(a) : 0;
    int worst = 0;
    res.cwiseAbs().maxCoeff(&worst);
    if (verbose) std::fprintf(stderr, "  polish %d: largest residual %.3Le (%s)\n", it, res.cwiseAbs().maxCoeff(), rows[use[worst]].id.c_str());
    z += C.transpose() * dec.solve(res);
  }
}

// The binaries (var -> 0 or 1) that the counts ask for, given the values
// `start` (var -> value) of the weights and slopes.
std::map<int, double> class_assignment(WeightProgramme& wp, const facts::FactList& fl, const Model& md,
                                       const std::vector<ClassBit>& bits, const std::map<int, double>& start) {
  Mip& mip = wp.mip();
  const ModelData& m = md.m;
  auto fixed = [&](int v) { return mip.lower(v) == mip.upper(v); };
  std::map<int, double> want;  // binary -> value
  // Signs: the largest start values of each count positive.
  for (const auto& f : fl.all()) {
    const auto* c = std::get_if<facts::Count>(&f.value);
    if (!c || (c->pred != "positive" && c->pred != "negative")) continue;
    std::vector<std::pair<double, int>> free;  // (start value, var)
    int fixed_pos = 0, n = 0;
    for (int i : facts::over_of(*f.json, static_cast<int>(wp.table(c->table).size()))) {
      const int v = wp.table(c->table).at(i - 1);
      ++n;
      if (fixed(v)) fixed_pos += mip.lower(v) > 0;
      else free.push_back({start.at(v), v});
    }
    const int pos = (c->pred == "positive" ? c->count : n - c->count) - fixed_pos;
    std::sort(free.begin(), free.end());
    for (std::size_t j = 0; j < free.size(); ++j)
      want[wp.split(free[j].second).positive] = static_cast<long>(j) >= static_cast<long>(free.size()) - pos ? 1 : 0;
  }
  // Classes: how many entries in all lie above each level of the weights (a
  // count between two levels adds to the count above the upper one), and
  // how many slopes have a span above the level; the largest starts (against
  // the level) are above it.
  std::map<double, int> above;
  int spans = -1;
  double span_level = 0;
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& f : fl.all()) {
      if (f.kind != "custom") continue;
      const Json& j = *f.json;
      if (j.at("check") == "d10m_abs_count" && j.contains("count") && j.contains("below") == (pass == 1))
        above[facts::number(j.at("above"))] =
            j.at("count").get<int>() + (pass == 1 ? above.at(facts::number(j.at("below"))) : 0);
      if (j.at("check") == "d10m_slope_span") spans = j.at("count").get<int>(), span_level = facts::number(j.at("count_above"));
    }
  // A slope whose span is stated ranks by the magnitude its span asks for,
  // not by its start: the programme holds it there whatever the start was.
  std::map<int, double> magnitude;
  for (const auto& [v, x] : start) magnitude[v] = std::fabs(x);
  if (const Json* sp = fl.custom("d10m_slope_span")) {
    const auto ins = facts::inputs_of(*sp, md.s.nin);
    for (std::size_t k = 0; k < ins.size(); ++k)
      magnitude[wp.beta(ins[k] + 1)] = facts::number(Json(sp->at("values")[k])) / facts::input_spread(md.s, ins[k]);
  }
  auto assign = [&](const std::vector<int>& vars, const std::vector<double>& level, int total) {
    std::vector<std::pair<double, int>> ranked;
    int fixed_above = 0;
    for (std::size_t j = 0; j < vars.size(); ++j) {
      if (fixed(vars[j])) fixed_above += std::fabs(mip.lower(vars[j])) > level[j];
      else ranked.push_back({magnitude.at(vars[j]) / level[j], vars[j]});
    }
    std::sort(ranked.rbegin(), ranked.rend());
    std::set<int> on;
    for (int r = 0; r < total - fixed_above && r < static_cast<int>(ranked.size()); ++r) on.insert(ranked[r].second);
    return on;
  };
  for (const auto& [level, total] : above) {
    const auto& vars = wp.table("pcoef");
    const auto on = assign(vars, std::vector<double>(vars.size(), level), total);
    for (const auto& b : bits)
      if (b.level == level && std::find(vars.begin(), vars.end(), b.var) != vars.end()) want[b.bit] = on.count(b.var);
  }
  if (spans >= 0) {
    std::vector<int> vars;
    std::vector<double> level;
    for (int k = 1; k <= m.nin; ++k) vars.push_back(wp.beta(k + 1)), level.push_back(span_level / facts::input_spread(md.s, k));
    const auto on = assign(vars, level, spans);
    for (const auto& b : bits)
      if (std::find(vars.begin(), vars.end(), b.var) != vars.end()) want[b.bit] = on.count(b.var);
  }
  return want;
}

// The values of the record by unknown.
std::map<int, double> record_values(WeightProgramme& wp, const ModelData& m) {
  std::map<int, double> start;  // var -> value
  for (int i = 1; i <= m.npts; ++i) start[wp.pcoef(i)] = m.pcoef[i - 1];
  for (int k = 1; k <= m.nin + 1; ++k) start[wp.beta(k)] = m.beta[k - 1];
  return start;
}

// A start for the search: the signs and magnitude classes of the weights
// and slopes of the record (the stage before), moved to meet the stated
// counts: the entries nearest the edge of a sign or class change first.
// The solver completes the continuous unknowns from it (or drops it).
void start_classes(WeightProgramme& wp, const facts::FactList& fl, const Model& md, const std::vector<ClassBit>& bits) {
  const auto want = class_assignment(wp, fl, md, bits, record_values(wp, md.m));
  wp.mip().set_start(std::vector<std::pair<int, double>>(want.begin(), want.end()));
}

// What the facts other than the counts ask of each free entry: signed
// bounds (the located extremes, ranges) and bounds on its magnitude (the
// located smallest magnitude, the largest magnitudes ranked above it).
struct EntryLimits {
  double lo, hi, mlo = 0, mhi;
};

std::map<int, EntryLimits> entry_limits(WeightProgramme& wp, const facts::FactList& fl, Real keep) {
  Mip& mip = wp.mip();
  const double gap = wp.options().sign_gap;
  std::map<int, EntryLimits> lim;
  for (const char* t : {"pcoef", "beta"})
    for (int v : wp.table(t))
      if (mip.lower(v) != mip.upper(v)) lim[v] = {mip.lower(v), mip.upper(v), 0, wp.options().bound};
  for (const auto& f : fl.all()) {
    const auto tol = facts::tolerance_of(*f.json);
    if (const auto* e = std::get_if<facts::Extreme>(&f.value); e && (e->table == "pcoef" || e->table == "beta")) {
      const auto& vars = wp.table(e->table);
      const double h = static_cast<double>(half_of(tol, e->value) * keep);
      if (e->at && lim.count(vars.at(e->at - 1))) {  // the located entry: its band
        auto& l = lim[vars.at(e->at - 1)];
        l.lo = std::max(l.lo, e->value - h), l.hi = std::min(l.hi, e->value + h);
      }
      for (int i : facts::over_of(*f.json, static_cast<int>(vars.size()))) {
        auto it = lim.find(vars.at(i - 1));
        if (it == lim.end() || (e->at && i == e->at)) continue;
        auto& l = it->second;
        const double edge = e->at ? gap : -h;  // others keep off a located extreme by the gap
        if (e->which == "min") l.lo = std::max(l.lo, e->value + edge);
        if (e->which == "max") l.hi = std::min(l.hi, e->value - edge);
        if (e->which == "min_abs") l.mlo = std::max(l.mlo, std::fabs(e->value) + edge);
        if (e->which == "max_abs") l.mhi = std::min(l.mhi, std::fabs(e->value) - edge);
      }
    }
    if (const auto* r = std::get_if<facts::Range>(&f.value); r && (r->table == "pcoef" || r->table == "beta")) {
      const auto& vars = wp.table(r->table);
      for (int i : facts::over_of(*f.json, static_cast<int>(vars.size()))) {
        auto it = lim.find(vars.at(i - 1));
        if (it == lim.end()) continue;
        it->second.lo = std::max(it->second.lo, r->min - static_cast<double>(half_of(tol, r->min) * keep));
        it->second.hi = std::min(it->second.hi, r->max + static_cast<double>(half_of(tol, r->max) * keep));
      }
    }
    if (const auto* t = std::get_if<facts::TopAbs>(&f.value); t && (t->table == "pcoef" || t->table == "beta")) {
      const auto& vars = wp.table(t->table);
      const int last = vars.at(t->at.back() - 1);
      if (mip.lower(last) != mip.upper(last)) continue;
      std::set<int> top;
      for (int i : t->at) top.insert(vars.at(i - 1));
      for (int v : vars)
        if (!top.count(v) && lim.count(v)) lim[v].mhi = std::min(lim[v].mhi, std::fabs(mip.lower(last)) - gap);
    }
  }
  return lim;
}

// The binaries chosen by linear programmes: from the values of the record,
// the counts give each entry a sign and a magnitude class (the largest
// values positive, the largest magnitudes in the upper classes); with those
// held every fact is linear, and a programme with elastic bounds on the
// signs, the classes and the rows over magnitudes finds the values nearest
// to meeting them (least total excess). Its values give the next signs and
// classes, until the excess is zero. The binaries are then fixed in the
// weight programme, which the solver completes as a linear one.
void assign_by_lp(WeightProgramme& wp, const facts::FactList& fl, const Model& md, const std::vector<ClassBit>& bits,
                  const std::vector<Row>& rows, Real keep, int rounds, const Json& options, const TableBuild& tb) {
  Mip& mip = wp.mip();
  const int n = md.n, q = md.q;
  const double gap = wp.options().sign_gap;
  auto var_of = [&](int c) { return c < n ? wp.pcoef(c + 1) : wp.beta(c - n + 1); };
  auto fixed = [&](int v) { return mip.lower(v) == mip.upper(v); };
  const auto base = entry_limits(wp, fl, keep);
  // Entries with a sign binary: those under a sign count, in a class or in a
  // row over magnitudes.
  std::set<int> signed_vars;
  for (const auto& f : fl.all())
    if (const auto* c = std::get_if<facts::Count>(&f.value); c && (c->pred == "positive" || c->pred == "negative"))
      for (int i : facts::over_of(*f.json, static_cast<int>(wp.table(c->table).size())))
        if (!fixed(wp.table(c->table).at(i - 1))) signed_vars.insert(wp.table(c->table).at(i - 1));
  for (const auto& b : bits) signed_vars.insert(b.var);
  for (const auto& r : rows)
    if (r.by_magnitude)
      for (int c = 0; c < n + q; ++c)
        if (r.coef(c) != 0 && !fixed(var_of(c))) signed_vars.insert(var_of(c));
  const facts::Sum* exact = nullptr;
  for (const facts::Sum* sm : fl.of<facts::Sum>("pcoef"))
    if (sm->exact) exact = sm;
  std::map<int, double> z = record_values(wp, md.m);
  for (auto& [v, x] : z)
    if (fixed(v)) x = mip.lower(v);
  // One elastic programme: the signs and classes of `want` held, the
  // excesses over them and over the rows on magnitudes at unit cost.
  struct Elastic {
    tavrel::builder::MipResult res;
    std::map<int, EntryLimits> lim;
    std::map<int, int> sign, x;
    std::vector<std::pair<int, std::string>> excess;  // excess unknown, what it relaxes (for the log)
  };
  auto elastic = [&](const std::map<int, double>& want) {
    Elastic e;
    auto& lim = e.lim;
    auto& sign = e.sign;
    auto& x = e.x;
    auto& excess = e.excess;
    lim = base;
    for (int v : signed_vars) {
      sign[v] = want.at(wp.split(v).positive) > 0.5 ? 1 : -1;
      lim[v].mlo = std::max(lim[v].mlo, gap);
    }
    for (const auto& b : bits) {
      auto& l = lim[b.var];
      if (want.at(b.bit) > 0.5) l.mlo = std::max(l.mlo, b.level * (1 + 1e-4) + gap);
      else l.mhi = std::min(l.mhi, b.level * (1 - 1e-4) - gap);
    }
    Mip lp;
    for (const auto& [v, l] : lim) x[v] = lp.add_var(l.lo, l.hi);
    for (int v : signed_vars) {
      const auto& l = lim[v];
      const double s = sign[v];
      const int up = lp.add_var(0, Mip::kInf, 1), down = lp.add_var(0, Mip::kInf, 1);
      lp.add_row({{x[v], s}, {up, 1.0}}, l.mlo, Mip::kInf);
      lp.add_row({{x[v], s}, {down, -1.0}}, -Mip::kInf, std::max(l.mhi, l.mlo));
      excess.push_back({up, "below its class"});
      excess.push_back({down, "above its class"});
    }
    for (const auto& r : rows) {
      MipTerms t;
      double constant = 0;
      for (int c = 0; c < n + q; ++c) {
        if (r.coef(c) == 0) continue;
        const int v = var_of(c);
        const double a = static_cast<double>(r.coef(c));
        if (fixed(v)) constant += a * (r.by_magnitude ? std::fabs(mip.lower(v)) : mip.lower(v));
        else t.push_back({x.at(v), r.by_magnitude ? a * sign.at(v) : a});
      }
      if (t.empty()) continue;
      const double lo = r.lo <= -kNone ? -Mip::kInf : static_cast<double>(r.lo) - constant;
      const double hi = r.hi >= kNone ? Mip::kInf : static_cast<double>(r.hi) - constant;
      if (r.by_magnitude) {
        const int up = lp.add_var(0, Mip::kInf, 1), down = lp.add_var(0, Mip::kInf, 1);
        t.push_back({up, 1.0});
        t.push_back({down, -1.0});
        excess.push_back({up, r.id});
        excess.push_back({down, r.id});
      }
      lp.add_row(t, lo, hi);
    }
    if (exact) {
      MipTerms t;
      double constant = 0;
      for (int v : wp.table("pcoef")) {
        if (fixed(v)) constant += mip.lower(v);
        else t.push_back({x.at(v), 1});
      }
      lp.add_equal(t, exact->value - constant);
    }
    tavrel::builder::MipLimits limits;
    limits.seconds = wp.options().limits.seconds;
    e.res = lp.solve(limits);
    if (!e.res.solved) throw std::runtime_error("the elastic programme of the signs and classes: " + e.res.status);
    return e;
  };
  auto name_of = [&](int v) {
    for (int i = 1; i <= n; ++i)
      if (wp.pcoef(i) == v) return "pcoef(" + std::to_string(i) + ")";
    for (int k = 1; k <= q; ++k)
      if (wp.beta(k) == v) return "beta(" + std::to_string(k) + ")";
    return std::string("?");
  };
  // A stalled round (the values of the round before rank the entries as
  // they were) tries swaps within a magnitude class: an entry outside its
  // class trades classes with one of the other class of its count, those
  // nearest the level first, at most "swap_trials" programmes; the swap
  // that lowers the excess most is kept. A located extreme held at its
  // value is never traded.
  const int swap_trials = options.value("swap_trials", 0);
  auto group_of = [&](const ClassBit& b) {
    const bool weight = std::find(wp.table("pcoef").begin(), wp.table("pcoef").end(), b.var) != wp.table("pcoef").end();
    return weight ? b.level : -1.0;  // the weights' counts go by level, the slopes' spans are one count
  };
  std::map<int, double> want, before;
  Elastic last;
  for (int round = 0;; ++round) {
    want = class_assignment(wp, fl, md, bits, z);
    for (int v : signed_vars) {
      const auto& sp = wp.split(v);
      if (!want.count(sp.positive)) want[sp.positive] = z.at(v) >= 0;
    }
    const bool stalled = round > 0 && want == before;
    Elastic e = stalled ? last : elastic(want);
    if (stalled && swap_trials > 0 && e.res.objective > 1e-9) {
      auto magnitude = [&](const Elastic& el, int v) { return std::fabs(el.res.x.at(el.x.at(v))); };
      // An entry's binaries at one level (one from each count that names
      // the level) trade together.
      std::set<std::pair<double, int>> seen;  // (group, var)
      std::vector<std::pair<double, const ClassBit*>> outside;  // (how far outside, bit)
      for (const auto& b : bits) {
        const double a = magnitude(e, b.var);
        const bool up = want.at(b.bit) > 0.5;
        if (((!up && a > b.level) || (up && a < b.level)) && seen.insert({group_of(b), b.var}).second)
          outside.push_back({std::fabs(a - b.level), &b});
      }
      std::sort(outside.begin(), outside.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      auto trade = [&](std::map<int, double>& w, int var, double group, double value) {
        for (const auto& b : bits)
          if (b.var == var && group_of(b) == group) w[b.bit] = value;
      };
      int trials = 0;
      double best = e.res.objective;
      std::map<int, double> best_want;
      Elastic best_e;
      for (const auto& [far, c] : outside) {
        const bool c_up = want.at(c->bit) > 0.5;
        std::vector<std::pair<double, const ClassBit*>> partners;  // (distance from the level, bit)
        std::set<int> named;
        for (const auto& b : bits) {
          const auto& l = e.lim.at(b.var);
          if (b.var == c->var || group_of(b) != group_of(*c) || (want.at(b.bit) > 0.5) == c_up || l.lo == l.hi ||
              !named.insert(b.var).second)
            continue;
          partners.push_back({std::fabs(magnitude(e, b.var) - b.level), &b});
        }
        std::sort(partners.begin(), partners.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [dist, p] : partners) {
          if (trials >= swap_trials) break;
          ++trials;
          std::map<int, double> w = want;
          trade(w, c->var, group_of(*c), c_up ? 0 : 1);
          trade(w, p->var, group_of(*p), c_up ? 1 : 0);
          Elastic t = elastic(w);
          tb.say("  swap %s and %s: excess %.4g (%.1f s)\n", name_of(c->var).c_str(), name_of(p->var).c_str(), t.res.objective,
                 t.res.seconds);
          if (t.res.objective < best - 1e-9) best = t.res.objective, best_want = w, best_e = t;
        }
      }
      if (!best_want.empty()) want = best_want, e = best_e;
    }
    before = want;
    last = e;
    const auto& res = e.res;
    int off = 0;
    for (int v : signed_vars) {
      const double a = e.sign[v] * res.x.at(e.x[v]);
      const bool out = a < e.lim[v].mlo - 1e-9 || a > e.lim[v].mhi + 1e-9;
      off += out;
      if (out)
        tb.say("    %s: sign %d, value %.6g, class [%.6g, %.6g], start %.6g\n", name_of(v).c_str(), e.sign[v],
                     res.x.at(e.x[v]), e.lim[v].mlo, e.lim[v].mhi, z.at(v));
    }
    tb.say("  signs and classes, round %d: excess %.4g, %d entries outside their class (%.1f s)\n", round, res.objective, off,
           res.seconds);
    if (tb.verbose) {
      std::map<std::string, std::pair<int, double>> by_kind;
      for (const auto& [ex, what] : e.excess)
        if (res.x.at(ex) > 1e-9) ++by_kind[what].first, by_kind[what].second += res.x.at(ex);
      for (const auto& [what, c] : by_kind) tb.say("    excess %s: %d, %.4g\n", what.c_str(), c.first, c.second);
    }
    for (const auto& [v, c] : e.x) z[v] = res.x.at(c);
    if (res.objective <= 1e-9) break;
    if (round + 1 >= rounds) throw std::runtime_error("no signs and classes found in " + std::to_string(rounds) + " rounds");
  }
  for (const auto& [bit, val] : want) mip.set_bounds(bit, val, val);
  std::vector<std::pair<int, double>> start(want.begin(), want.end());
  for (const auto& [v, val] : z)
    if (!fixed(v)) start.push_back({v, val});
  mip.set_start(start);
}

}  // namespace

TAVREL_BUILD_STAGE(g16_g18_programme_weights) {
  const DesignSetData& s = tb.set();
  const Model md(s, tb.model);
  const int n = md.n, q = md.q;
  // The facts the plan leaves out ("leave": ids) are not stated at all.
  Json stated_facts = Json::array();
  {
    std::set<std::string> leave;
    if (options.contains("leave"))
      for (const auto& id : options.at("leave")) leave.insert(id.get<std::string>());
    for (const auto& f : tb.facts.at("facts"))
      if (!leave.count(f.at("id").get<std::string>())) stated_facts.push_back(f);
  }
  const facts::FactList fl(stated_facts);
  const auto opt = WeightProgramme::options_from(options);
  const Real keep = 1 - opt.band_margin;
  WeightProgramme wp(n, q, opt);
  // Located extremes of magnitude with a negative stated entry: the entry is
  // stated, every other magnitude keeps off its magnitude by the gap (the
  // programme's own rows would bound the magnitude by the signed value).
  std::vector<std::string> skip;
  for (const auto& f : fl.all()) {
    const auto* e = std::get_if<facts::Extreme>(&f.value);
    if (!e || !e->at || e->value >= 0 || (e->which != "min_abs" && e->which != "max_abs")) continue;
    skip.push_back(f.id);
    const auto& vars = wp.table(e->table);
    const int at = vars.at(e->at - 1);
    wp.fix(at, e->value);
    const bool is_min = e->which == "min_abs";
    for (int i : facts::over_of(*f.json, static_cast<int>(vars.size()))) {
      const int v = vars.at(i - 1);
      if (v == at) continue;
      const double edge = std::fabs(e->value) + (is_min ? 1 : -1) * opt.sign_gap;
      if (is_min) wp.mip().add_row(wp.magnitude(v), edge, Mip::kInf);
      else wp.mip().add_row(wp.magnitude(v), 0, edge);
    }
  }
  // The double sum in index order differs from the exact sum only by the
  // roundings of its additions, which the last digits set after the solve:
  // where their windows do not overlap, the programme states the exact one.
  for (const facts::Sum* d : fl.of<facts::Sum>("pcoef")) {
    if (d->exact) continue;
    for (const facts::Sum* e : fl.of<facts::Sum>("pcoef"))
      if (e->exact && (sum_window(*d).second < sum_window(*e).first || sum_window(*e).second < sum_window(*d).first))
        for (const auto& f : fl.all())
          if (std::get_if<facts::Sum>(&f.value) == d) skip.push_back(f.id);
  }
  const auto left = wp.add_facts(fl, skip);
  std::vector<ClassBit> class_bits;
  add_class_counts(wp, md, fl, class_bits);
  std::vector<Row> rows = model_rows(md, fl, options, keep);
  auto var_of = [&](int c) { return c < n ? wp.pcoef(c + 1) : wp.beta(c - n + 1); };
  // A row over stated entries alone is what they make it: nothing to solve.
  rows.erase(std::remove_if(rows.begin(), rows.end(),
                            [&](const Row& r) {
                              for (int c = 0; c < n + q; ++c)
                                if (r.coef(c) != 0 && wp.mip().lower(var_of(c)) != wp.mip().upper(var_of(c))) return false;
                              return true;
                            }),
             rows.end());
  for (const auto& r : rows) {
    double constant = 0;
    const MipTerms terms = terms_of(wp, r, n, constant);
    const double lo = r.lo <= -kNone ? -Mip::kInf : static_cast<double>(r.lo - constant);
    const double hi = r.hi >= kNone ? Mip::kInf : static_cast<double>(r.hi - constant);
    wp.mip().add_row(terms, lo, hi);
  }
  if (options.value("start_classes", false)) start_classes(wp, fl, md, class_bits);
  if (options.contains("class_rounds")) assign_by_lp(wp, fl, md, class_bits, rows, keep, options.at("class_rounds"), options, tb);
  {
    std::string ids;
    for (const auto& id : left) ids += " " + id;
    tb.say("  programme: %d unknowns, %zu rows of the stage; facts not stated here:%s\n", wp.mip().size(), rows.size(), ids.c_str());
  }
  // The solver's own log with -v; the values are read from its result.
  const auto res = wp.mip().solve(opt.limits, tb.verbose);
  std::fprintf(stderr, "  %s: solver %s, %d nodes, %.1f s, objective %.6g\n", tb.name.c_str(), res.status.c_str(), res.nodes,
               res.seconds, res.objective);
  if (!res.solved) throw std::runtime_error("the weight programme has no solution the plan can rely on (" + res.status + ")");
  Vec z(n + q);
  std::vector<bool> fixed(n + q);
  for (int c = 0; c < n + q; ++c) {
    fixed[c] = wp.mip().lower(var_of(c)) == wp.mip().upper(var_of(c));
    z(c) = fixed[c] ? wp.mip().lower(var_of(c)) : res.x.at(var_of(c));
  }
  // Located extremes of the weights and slopes stated exactly are entries as well.
  for (const auto& f : fl.all())
    if (const auto* e = std::get_if<facts::Extreme>(&f.value);
        e && e->at && (e->table == "pcoef" || e->table == "beta") && !f.json->contains("digits") && !f.json->contains("tol")) {
      const int c = e->table == "pcoef" ? e->at - 1 : n + e->at - 1;
      fixed[c] = true, z(c) = e->value;
    }
  // The solver's vertex may put many free entries on one bound (a class
  // edge, the sign gap), where they would stay equal through the rounding
  // and break the counts of distinct values: with "tie_step" the k-th
  // repeat of a value (in index order) moves by k steps of that relative
  // size towards zero, far inside every class margin; the polish below
  // then restores the narrow rows.
  if (options.contains("tie_step")) {
    const Real step = tavrel::builder::ldec(options.at("tie_step"));
    std::map<Real, int> seen;
    int moved = 0;
    for (int c = 0; c < n + q; ++c) {
      if (fixed[c]) continue;
      const int k = seen[z(c)]++;
      if (k > 0) z(c) *= 1 - k * step, ++moved;
    }
    tb.say("  ties: %d entries moved off a value an entry before them has\n", moved);
  }
  // Relative bounds (orthogonality) against the sums of magnitudes of their
  // terms. A stated input where the sum is relatively largest: that sum at
  // 0.6 of its bound, the others at most a quarter of its relative size.
  const Json* worst = fl.custom("d10m_orthogonal_worst");
  const Row* at_worst = nullptr;
  for (auto& r : rows)
    if (worst && r.id == "orthogonal " + std::to_string(worst->at("input").get<int>())) at_worst = &r;
  const Real worst_rel = at_worst ? 0.6L * std::min(at_worst->abs_tol, at_worst->scale * row_magnitude(*at_worst, z)) /
                                        row_magnitude(*at_worst, z)
                                  : 0;
  for (auto& r : rows) {
    if (r.id.rfind("orthogonal ", 0) != 0) continue;
    const Real mag = row_magnitude(r, z);
    if (&r == at_worst) {
      r.lo = r.hi = worst_rel * mag;
      r.scale = worst_rel * mag / 6;
    } else {
      r.scale = 0.3L * std::min(r.abs_tol, r.scale * mag);
      if (at_worst) r.scale = std::min(r.scale, 0.25L * worst_rel * mag);
    }
  }
  // Targets: each row's value clamped into its band, so that a row the
  // solver left inside stays where it is and nearly dependent rows (a
  // prediction far out is nearly the trend line) ask for no change. Only
  // rows whose band is narrow against the solver's tolerance take part; the
  // solver leaves the wide ones well inside.
  std::vector<Real> target(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Real w = rows[r].hi - rows[r].lo;
    target[r] = std::clamp(row_value(rows[r], z), rows[r].lo, rows[r].hi);
    if (w > 1e-5L * std::max<Real>(1, std::fabs(target[r]))) rows[r].polish = false;
  }
  polish(z, rows, fixed, target, tb.verbose);
  {
    Real worst = 0;
    std::string which = "none";
    for (const auto& r : rows) {
      const Real v = row_value(r, z);
      const Real off = std::max(r.lo - v, v - r.hi);
      if (off > 0 && (r.scale == 0 || off / r.scale > worst)) worst = r.scale > 0 ? off / r.scale : off, which = r.id;
    }
    tb.say("  polished: worst row outside its band by %.3Lg (%s)\n", worst, which.c_str());
  }
  // 15 digits: each free value one of the two decimals around it, switched
  // while that lowers the sum of fourth powers of the row errors, each in
  // units of its share.
  std::vector<double> val(n + q);
  for (int c = 0; c < n + q; ++c) val[c] = fixed[c] ? static_cast<double>(z(c)) : tavrel::builder::round15(z(c));
  std::vector<int> use;
  for (std::size_t r = 0; r < rows.size(); ++r)
    if (rows[r].polish && rows[r].scale > 0) use.push_back(static_cast<int>(r));
  Vec err(use.size());
  {
    Vec zz(n + q);
    for (int c = 0; c < n + q; ++c) zz(c) = val[c];
    for (std::size_t a = 0; a < use.size(); ++a) err(a) = (row_value(rows[use[a]], zz) - target[use[a]]) / rows[use[a]].scale;
  }
  auto cost = [](const Vec& e) { return e.array().square().square().sum(); };
  const Real before = err.cwiseAbs().maxCoeff();
  for (int pass = 0; pass < 40; ++pass) {
    int switched = 0;
    for (int c = 0; c < n + q; ++c) {
      if (fixed[c]) continue;
      const double cur = val[c];
      const double alt = tavrel::builder::step15(cur, z(c) > cur ? 1 : -1);
      if (std::signbit(alt) != std::signbit(cur) || alt == 0) continue;
      Vec e2 = err;
      for (std::size_t a = 0; a < use.size(); ++a) {
        const Row& r = rows[use[a]];
        if (r.coef(c) == 0) continue;
        const Real d = r.by_magnitude ? std::fabs(static_cast<Real>(alt)) - std::fabs(static_cast<Real>(cur))
                                      : static_cast<Real>(alt) - cur;
        e2(a) += r.coef(c) * d / r.scale;
      }
      if (cost(e2) < cost(err)) val[c] = alt, err = e2, ++switched;
    }
    if (switched == 0) break;
  }
  tb.say("  roundings: largest row error %.3Lg of its share before, %.3Lg after\n", before, err.cwiseAbs().maxCoeff());
  ModelData out = tb.model;
  for (int i = 0; i < n; ++i) out.pcoef[i] = val[i];
  for (int k = 0; k < q; ++k) out.beta[k] = val[n + k];
  std::map<int, double> stated;
  for (int i = 0; i < n; ++i)
    if (fixed[i]) stated[i + 1] = val[i];
  set_sums(out.pcoef, fl, stated, tb);
  tb.model = out;
  tb.model_ready = true;
}
