// Stage g11_g13_solved_weights: the weights and the trend of g11 (constant
// trend) and g13 (linear trend) over D10, from one mixed-integer programme.
//
// The unknowns are pcoef and beta. On the log scale the value at design
// point i is beta . f(i) + sum_j R(i, j) pcoef(j), and at an input x it is
// beta . f(x) + r(x) . pcoef, so the stated responses, the range of the
// design-point values, the predictions at given inputs and the orthogonality
// to the trend are linear rows. The stated entries, counts, extremes and
// sums come from the weight programme; the sums of magnitudes, the sums of
// each sign, the bounds of yj and the trend over the box of the inputs are
// rows over the sign splits.
//
// The solver starts from the point of two linear programmes (the least sum
// of magnitudes, then every row under its signs). It meets its rows to its
// own tolerance (about 1e-7), far coarser than the stated responses: its
// point is refined in extended precision onto every row narrower than that,
// and an entry that the refinement carries past its bound (its sign gap, the
// smallest magnitude, a located extreme) is held there and the refinement
// repeated. Then every value is rounded to 15 digits, equal values are moved
// apart by units of their last digit, and the last digits of free weights
// set the exact sum and the double sum in index order, the orthogonality
// kept.
//
// Plan options: "trend" ("constant" or "linear"), "theta" (the values the
// facts leave free), "range_points" [at_min, at_max] (the design points that
// hold the ends of a range stated without them), "inside" (how far the other
// design-point values keep inside a range whose ends sit at named points),
// and the weight programme's "bound", "sign_gap", "band_margin", "solver".
// g11's values go onto their grid in the stage after it
// (g11_grid_values_by_theta).
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "d2_d7_d10_stated.h"
#include "decimals.h"
#include "fact_check.h"
#include "fact_vocabulary.h"
#include "g11_g13_last_digits.h"
#include "kriging.h"
#include "sums.h"
#include "table_build.h"
#include "table_files.h"
#include "weight_programme.h"

namespace {

using Json = nlohmann::json;
using tavrel::DesignSetData;
using tavrel::ModelData;
using tavrel::builder::Mat;
using tavrel::builder::Mip;
using tavrel::builder::MipTerms;
using tavrel::builder::Real;
using tavrel::builder::Vec;
using tavrel::builder::WeightProgramme;
using tavrel::builder::g11_g13::band;
using tavrel::builder::g11_g13::Orthogonality;
using tavrel::builder::g11_g13::separate;
using tavrel::builder::g11_g13::set_sums;
namespace facts = tavrel::facts;

// A row over z = [pcoef; beta]: lo <= sum_j pos(j) z+(j) + neg(j) z-(j) <= hi,
// where z = z+ - z- is the sign split. A plain linear row has neg = -pos and
// needs no split.
struct Row {
  std::string id;
  std::vector<Real> pos, neg;
  bool split = false;
  Real lo = 0, hi = 0;
};

struct Problem {
  const DesignSetData& s;
  ModelData m;
  bool linear = false;
  int n = 0, nb = 0;  // weights; entries of beta (nin + 1)
  Mat R;
  std::vector<Row> rows;

  Problem(const DesignSetData& set, const ModelData& model, bool lin) : s(set), m(model), linear(lin) {
    n = s.npts;
    nb = s.nin + 1;
    R = tavrel::builder::correlation_matrix(tavrel::tables_of(m, s));
  }
  int size() const { return n + nb; }
  Row plain(const std::string& id) const {
    Row r{id, std::vector<Real>(size(), 0), std::vector<Real>(size(), 0), false, 0, 0};
    return r;
  }
  // The log-scale value at a design point or at an input vector.
  Row at_point(const std::string& id, int i) const {
    Row r = plain(id);
    for (int j = 0; j < n; ++j) r.pos[j] = R(i - 1, j);
    r.pos[n] = 1;
    if (linear)
      for (int k = 1; k <= s.nin; ++k) r.pos[n + k] = s.at(i, k);
    return r;
  }
  Row at_input(const std::string& id, const std::vector<double>& x) const {
    Row r = plain(id);
    const auto c = tavrel::builder::correlations(tavrel::tables_of(m, s), x.data());
    for (int j = 0; j < n; ++j) r.pos[j] = c[j];
    r.pos[n] = 1;
    if (linear)
      for (int k = 1; k <= s.nin; ++k) r.pos[n + k] = x[k - 1];
    return r;
  }
  // The row's value at z, with the signs of z.
  Real value(const Row& r, const std::vector<Real>& z) const {
    Real v = 0;
    for (int j = 0; j < size(); ++j) v += coef(r, j, z[j]) * z[j];
    return v;
  }
  // The coefficient of z(j) once its sign is that of zj.
  static Real coef(const Row& r, int j, Real zj) {
    if (!r.split) return r.pos[j];
    return zj >= 0 ? r.pos[j] : -r.neg[j];
  }
  Real log_of(Real v) const { return std::log(v - static_cast<Real>(m.offset)); }
};

double num(const Json& v) { return facts::number(v); }

// The same band of an output, on the log scale of yj.
std::pair<Real, Real> log_band(const Problem& pb, double v, const facts::Tolerance& t, double keep) {
  const auto [lo, hi] = band(v, t, keep);
  return {pb.log_of(lo), pb.log_of(hi)};
}

// The rows of the facts that the weight programme leaves to the stage.
void state_rows(Problem& pb, const std::string& root, const Json& plan, const facts::FactList& list, const std::vector<std::string>& left,
                double keep) {
  const std::set<std::string> mine(left.begin(), left.end());
  const int n = pb.n, nin = pb.s.nin;
  std::vector<double> point_lo(n + 1, -1), point_hi(n + 1, -1);  // output-scale band of each design point
  double vmin = 0, vmax = 0;
  std::map<int, double> ends;  // design points that hold an end of the range
  for (const auto& f : list.all()) {
    if (!mine.count(f.id)) continue;
    const Json& j = *f.json;
    if (const auto* p = std::get_if<facts::Prediction>(&f.value)) {
      Row r;
      if (p->where == facts::Prediction::Where::func) {
        // The model on the input vector func builds from the design.
        if (p->stage != "raw") throw std::runtime_error(f.id + ": only the raw value through func is stated here");
        const facts::CheckContext ctx(root, &pb.s, &pb.m);
        r = pb.at_input(f.id, ctx.func_input(p->design));
      } else if (p->where == facts::Prediction::Where::point) {
        r = pb.at_point(f.id, p->point);
      } else {
        r = pb.at_input(f.id, p->x.empty() ? std::vector<double>(nin, p->uniform) : p->x);
      }
      std::tie(r.lo, r.hi) = log_band(pb, p->value, p->tolerance, keep);
      pb.rows.push_back(r);
      continue;
    }
    if (const auto* pr = std::get_if<facts::PointRange>(&f.value)) {
      vmin = pr->min, vmax = pr->max;
      if (pr->argmin) ends[pr->argmin] = pr->min;
      if (pr->argmax) ends[pr->argmax] = pr->max;
      continue;
    }
    if (std::holds_alternative<facts::Orthogonal>(f.value)) {
      for (int k = 1; k <= nin; ++k) {
        Row r = pb.plain("orthogonal " + std::to_string(k));
        for (int i = 1; i <= n; ++i) r.pos[i - 1] = pb.s.at(i, k);
        pb.rows.push_back(r);
      }
      continue;
    }
    const auto* c = std::get_if<facts::Custom>(&f.value);
    if (!c) continue;
    const facts::Tolerance tol = facts::tolerance_of(j);
    if (c->check == "d10m_points_range") {
      // The ends within tol of the stated values: two named points hold
      // them, on the two-decimal grid, and the others lie between.
      vmin = num(j.at("min")), vmax = num(j.at("max"));
      const Json& at = plan.at("range_points");
      ends[at.at(0).get<int>()] = vmin;
      ends[at.at(1).get<int>()] = vmax;
    } else if (c->check == "d10m_abs_sum") {
      Row r = pb.plain(f.id);
      r.split = true;
      for (int i = 0; i < n; ++i) r.pos[i] = 1, r.neg[i] = 1;
      std::tie(r.lo, r.hi) = band(num(j.at("value")), tol, keep);
      pb.rows.push_back(r);
    } else if (c->check == "d10m_sign_sums") {
      // Each sum of one sign within [lo, hi), kept off the ends.
      const double lo = num(j.at("magnitude_lo")), hi = num(j.at("magnitude_hi"));
      const double inset = (1 - keep) * (hi - lo) / 2;
      for (int sign : {1, -1}) {
        Row r = pb.plain(f.id + (sign > 0 ? " positive" : " negative"));
        r.split = true;
        for (int i = 0; i < n; ++i) (sign > 0 ? r.pos : r.neg)[i] = 1;
        r.lo = lo + inset, r.hi = hi - inset;
        pb.rows.push_back(r);
      }
    } else if (c->check == "d10m_yj_bounds") {
      // beta(1) plus the sum of the negative, and of the positive, weights.
      for (const char* end : {"low", "high"}) {
        Row r = pb.plain(f.id + " " + end);
        r.split = true;
        r.pos[n] = 1, r.neg[n] = -1;
        for (int i = 0; i < n; ++i) (std::string(end) == "low" ? r.neg[i] = -1 : r.pos[i] = 1);
        std::tie(r.lo, r.hi) = band(num(j.at(end)), tol, keep);
        pb.rows.push_back(r);
      }
    } else if (c->check == "trend_box") {
      // Each slope takes its input to the end of its range that lowers (or
      // raises) the trend: z+ times one end, z- times the other.
      for (const char* end : {"min", "max"}) {
        Row r = pb.plain(f.id + " " + end);
        r.split = true;
        r.pos[n] = 1, r.neg[n] = -1;
        for (int k = 1; k <= nin; ++k) {
          const Real low = facts::input_lowest(pb.s, k), high = low + facts::input_spread(pb.s, k);
          const bool is_min = std::string(end) == "min";
          r.pos[n + k] = is_min ? low : high;
          r.neg[n + k] = is_min ? -high : -low;
        }
        std::tie(r.lo, r.hi) = band(num(j.at(end)), tol, keep);
        pb.rows.push_back(r);
      }
    }
  }
  // Every design point within the range; the named ends at their values and
  // the others, where the ends are named by the facts, `inside` within.
  if (vmax > vmin) {
    const double inside = plan.value("inside", 0.0);
    for (int i = 1; i <= n; ++i) {
      Row r = pb.at_point("point " + std::to_string(i), i);
      const auto e = ends.find(i);
      if (e != ends.end()) r.lo = r.hi = pb.log_of(e->second);
      else r.lo = pb.log_of(vmin + inside), r.hi = pb.log_of(vmax - inside);
      pb.rows.push_back(r);
    }
  }
}

// Rows narrower than the solver's tolerance: those the refinement meets.
bool is_tight(const Row& r) { return r.hi - r.lo <= 1e-6L * std::max<Real>(1, std::fabs(r.lo)); }

// The least change of the unknowns not in `held` that meets every tight row
// at its centre, with the signs of z; twice, in extended precision.
void refine(const Problem& pb, std::vector<Real>& z, const std::vector<bool>& held, const std::vector<Row>& extra) {
  std::vector<const Row*> tight;
  for (const auto& r : pb.rows)
    if (is_tight(r)) tight.push_back(&r);
  for (const auto& r : extra) tight.push_back(&r);
  std::vector<int> free;
  for (int j = 0; j < pb.size(); ++j)
    if (!held[j]) free.push_back(j);
  const int m = static_cast<int>(tight.size()), f = static_cast<int>(free.size());
  for (int pass = 0; pass < 3; ++pass) {
    Mat A(m, f);
    Vec r(m);
    for (int c = 0; c < m; ++c) {
      for (int j = 0; j < f; ++j) A(c, j) = Problem::coef(*tight[c], free[j], z[free[j]]);
      r(c) = (tight[c]->lo + tight[c]->hi) / 2 - pb.value(*tight[c], z);
    }
    const Vec d = A.transpose() * (A * A.transpose()).ldlt().solve(r);
    for (int j = 0; j < f; ++j) z[free[j]] += d(j);
  }
}

// The smallest magnitude of a table (over its `over` entries) at the stated
// value: every free entry at least that, one chosen by a binary at it. A
// stated entry has a known magnitude and gets no sign split: the solver
// reports a split of an unknown fixed at a small value (9.35e-5 with bound
// 30 and gap 1e-6) as infeasible, so the weight programme's own rows for
// this fact are not used.
void add_min_abs(WeightProgramme& wp, const facts::Fact& f, const facts::Extreme& e, std::map<int, int>& chooser) {
  const auto& vars = wp.table(e.table);
  const double M = wp.options().bound;
  MipTerms choose;
  for (int i : facts::over_of(*f.json, static_cast<int>(vars.size()))) {
    const int v = vars.at(i - 1);
    if (wp.mip().lower(v) == wp.mip().upper(v)) {
      if (std::fabs(wp.mip().lower(v)) < e.value) throw std::runtime_error(f.id + ": a stated entry lies below it");
      continue;
    }
    MipTerms x = wp.magnitude(v);
    wp.mip().add_row(x, e.value, Mip::kInf);
    const int z = wp.mip().add_binary();
    chooser[v] = z;
    choose.push_back({z, 1});
    x.push_back({z, M});
    wp.mip().add_row(x, -Mip::kInf, e.value + M);
    // The chosen entry is positive: v >= value when z = 1.
    wp.mip().add_row({{v, 1}, {z, -2 * M}}, e.value - 2 * M, Mip::kInf);
  }
  wp.mip().add_row(choose, 1, Mip::kInf);
}

// A start for the solver from two linear programmes. The first meets every
// row that needs no sign (stated entries, located extremes, predictions,
// orthogonality, the sums) with the least sum of magnitudes: its signs, the
// zeros among them given the signs the counts leave, are a pattern under
// which the other rows are linear. The second meets every row with the signs
// held at that pattern and each entry at least its gap from zero. Returns
// the values of pcoef and beta, or none when the second has no solution.

std::vector<Real> start_point(WeightProgramme& wp, const Problem& pb, const facts::FactList& list, const tavrel::builder::TableBuild& tb) {
  const int N = pb.size();
  const double gap = wp.options().sign_gap;
  auto var = [&](int j) { return j < pb.n ? wp.pcoef(j + 1) : wp.beta(j - pb.n + 1); };
  std::vector<double> lo(N), hi(N);
  std::vector<bool> fixed(N);
  for (int j = 0; j < N; ++j) lo[j] = wp.mip().lower(var(j)), hi[j] = wp.mip().upper(var(j)), fixed[j] = lo[j] == hi[j];
  // Located extremes: the others on their side, by the gap.
  for (const auto& f : list.all()) {
    const auto* e = std::get_if<facts::Extreme>(&f.value);
    if (!e || !e->at || (e->which != "min" && e->which != "max")) continue;
    const int base = e->table == "pcoef" ? 0 : pb.n;
    const int at = base + e->at - 1;
    lo[at] = hi[at] = e->value, fixed[at] = true;
    for (int i : facts::over_of(*f.json, e->table == "pcoef" ? pb.n : pb.nb)) {
      const int j = base + i - 1;
      if (fixed[j]) continue;
      if (e->which == "min") lo[j] = std::max(lo[j], e->value + gap);
      else hi[j] = std::min(hi[j], e->value - gap);
    }
  }
  std::vector<Row> sum_rows;
  for (const auto* s : list.of<facts::Sum>("pcoef")) {
    if (!s->exact) continue;
    Row r = pb.plain("sum");
    for (int i = 0; i < pb.n; ++i) r.pos[i] = 1;
    r.lo = r.hi = s->value;
    sum_rows.push_back(r);
  }
  auto add_rows = [&](Mip& m, const std::vector<int>& zv, const std::vector<int>* sign) {
    auto put = [&](const Row& r) {
      if (r.split && !sign) return;
      MipTerms t;
      for (int j = 0; j < N; ++j) {
        const Real c = r.split ? ((*sign)[j] >= 0 ? r.pos[j] : -r.neg[j]) : r.pos[j];
        if (c != 0) t.push_back({zv[j], static_cast<double>(c)});
      }
      if (is_tight(r)) m.add_equal(t, static_cast<double>((r.lo + r.hi) / 2));
      else m.add_row(t, static_cast<double>(r.lo), static_cast<double>(r.hi));
    };
    for (const auto& r : pb.rows) put(r);
    for (const auto& r : sum_rows) put(r);
  };
  // The least sum of magnitudes.
  Mip first;
  std::vector<int> zv(N);
  for (int j = 0; j < N; ++j) {
    zv[j] = first.add_var(lo[j], hi[j]);
    if (fixed[j]) continue;
    const int a = first.add_var(0, Mip::kInf, 1), b = first.add_var(0, Mip::kInf, 1);
    first.add_equal({{zv[j], 1}, {a, -1}, {b, 1}}, 0);
  }
  add_rows(first, zv, nullptr);
  const auto r1 = first.solve(wp.options().limits);
  if (!r1.solved) throw std::runtime_error("the rows without signs have no solution (" + r1.status + ")");
  std::vector<double> z1(N);
  for (int j = 0; j < N; ++j) z1[j] = r1.x[zv[j]];
  // Signs: those of the solution; the counts then settle the zeros and, if
  // need be, the entries of least magnitude.
  std::vector<int> sign(N, 1);
  for (int j = 0; j < N; ++j) sign[j] = z1[j] >= 0 ? 1 : -1;
  for (const auto& f : list.all()) {
    const auto* c = std::get_if<facts::Count>(&f.value);
    if (!c || c->pred != "positive") continue;
    const int base = c->table == "pcoef" ? 0 : pb.n;
    std::vector<int> free;
    int want = c->count;
    for (int i : facts::over_of(*f.json, c->table == "pcoef" ? pb.n : pb.nb)) {
      const int j = base + i - 1;
      if (fixed[j]) want -= lo[j] > 0;
      else free.push_back(j);
    }
    // Most positive first: the first `want` are positive.
    std::stable_sort(free.begin(), free.end(), [&](int a, int b) { return z1[a] > z1[b]; });
    for (std::size_t n = 0; n < free.size(); ++n) sign[free[n]] = static_cast<int>(n) < want ? 1 : -1;
  }
  // Least magnitudes: the sign gap, the smallest magnitude stated by a fact
  // (one entry, the smallest of the first solution, at it).
  std::vector<double> least(N, gap);
  std::vector<bool> at_least(N, false);
  for (const auto& f : list.all()) {
    const auto* e = std::get_if<facts::Extreme>(&f.value);
    if (!e || e->which != "min_abs" || e->at) continue;
    const int base = e->table == "pcoef" ? 0 : pb.n;
    int best = -1;
    for (int i : facts::over_of(*f.json, e->table == "pcoef" ? pb.n : pb.nb)) {
      const int j = base + i - 1;
      if (fixed[j]) continue;
      least[j] = e->value * (1 + 1e-6);
      if (best < 0 || std::fabs(z1[j]) < std::fabs(z1[best])) best = j;
    }
    if (best >= 0) least[best] = e->value, at_least[best] = true;
  }
  Mip second;
  for (int j = 0; j < N; ++j) {
    double l = lo[j], h = hi[j];
    if (!fixed[j]) {
      if (sign[j] > 0) l = std::max(l, least[j]);
      else h = std::min(h, -least[j]);
      if (at_least[j]) l = h = sign[j] * least[j];
    }
    if (l > h) throw std::runtime_error("the sign pattern of the start leaves an entry no room");
    zv[j] = second.add_var(l, h);
  }
  add_rows(second, zv, &sign);
  const auto r2 = second.solve(wp.options().limits);
  tb.say("  start: least sum of magnitudes %.6g (%s), then with its signs: %s\n", r1.objective, r1.status.c_str(), r2.status.c_str());
  if (!r2.solved) return {};
  std::vector<Real> z(N);
  for (int j = 0; j < N; ++j) z[j] = r2.x[zv[j]];
  return z;
}

MipTerms terms_of(WeightProgramme& wp, const Problem& pb, const Row& r) {
  MipTerms t;
  auto var = [&](int j) { return j < pb.n ? wp.pcoef(j + 1) : wp.beta(j - pb.n + 1); };
  for (int j = 0; j < pb.size(); ++j) {
    if (!r.split) {
      if (r.pos[j] != 0) t.push_back({var(j), static_cast<double>(r.pos[j])});
      continue;
    }
    if (r.pos[j] == 0 && r.neg[j] == 0) continue;
    if (wp.mip().lower(var(j)) == wp.mip().upper(var(j))) {  // a stated entry: its sign is known
      const double v = wp.mip().lower(var(j));
      t.push_back({var(j), static_cast<double>(v >= 0 ? r.pos[j] : -r.neg[j])});
      continue;
    }
    const auto& sp = wp.split(var(j));
    if (r.pos[j] != 0) t.push_back({sp.pos, static_cast<double>(r.pos[j])});
    if (r.neg[j] != 0) t.push_back({sp.neg, static_cast<double>(r.neg[j])});
  }
  return t;
}

}  // namespace

TAVREL_BUILD_STAGE(g11_g13_solved_weights) {
  const DesignSetData& s = tb.set();
  ModelData m = tavrel::builder::stated::record(tb);
  if (options.contains("theta"))
    for (const auto& [k, v] : options.at("theta").items()) m.theta.at(std::stoi(k) - 1) = tavrel::builder::dec(v.get<std::string>());
  const bool linear = options.at("trend") == "linear";
  Problem pb(s, m, linear);
  const facts::FactList list(tb.facts.at("facts"), true);

  const auto opt = WeightProgramme::options_from(options);
  WeightProgramme wp(pb.n, pb.nb, opt);
  std::vector<std::string> skip;
  for (const auto& f : list.all())
    if (const auto* e = std::get_if<facts::Extreme>(&f.value); e && e->which == "min_abs" && !e->at) skip.push_back(f.id);
  const auto left = wp.add_facts(list, skip);
  std::map<int, int> chooser;
  std::map<int, double> min_abs_of;
  for (const auto& f : list.all())
    if (const auto* e = std::get_if<facts::Extreme>(&f.value); e && e->which == "min_abs" && !e->at) {
      add_min_abs(wp, f, *e, chooser);
      for (int v : wp.table(e->table)) min_abs_of[v] = e->value;
    }
  state_rows(pb, tb.root, options, list, left, 1 - opt.band_margin);
  for (const auto& r : pb.rows) {
    const MipTerms t = terms_of(wp, pb, r);
    // The solver cannot hold a row narrower than its tolerance: such rows are
    // equalities at their centre here, and met exactly by the refinement.
    if (is_tight(r)) wp.mip().add_equal(t, static_cast<double>((r.lo + r.hi) / 2));
    else wp.mip().add_row(t, static_cast<double>(r.lo), static_cast<double>(r.hi));
  }
  tb.say("  %zu rows of the stage, %d unknowns in all\n", pb.rows.size(), wp.mip().size());
  {
    const auto z0 = start_point(wp, pb, list, tb);
    if (!z0.empty()) {
      std::vector<std::pair<int, double>> start;
      for (int j = 0; j < pb.size(); ++j) {
        const int v = j < pb.n ? wp.pcoef(j + 1) : wp.beta(j - pb.n + 1);
        const double x = static_cast<double>(z0[j]);
        start.push_back({v, x});
        if (wp.mip().lower(v) == wp.mip().upper(v)) continue;
        const auto& sp = wp.split(v);
        start.push_back({sp.pos, std::max(x, 0.0)});
        start.push_back({sp.neg, std::max(-x, 0.0)});
        start.push_back({sp.positive, x > 0 ? 1.0 : 0.0});
        if (const auto c = chooser.find(v); c != chooser.end()) start.push_back({c->second, std::fabs(x) <= min_abs_of[v] ? 1.0 : 0.0});
      }
      wp.mip().set_start(start);
    }
  }
  const auto result = wp.solve();
  tb.say("  solved: %s, %d nodes, %.1f s\n", result.status.c_str(), result.nodes, result.seconds);

  // The solver's point, and for each free entry the interval its sign and
  // the facts leave it: at least the sign gap (or the stated smallest
  // magnitude, a part in 1e12 above it) from zero, and on the right side of
  // the located extremes by the gap. The entry at the smallest magnitude
  // sits at it, positive.
  std::vector<Real> z(pb.size());
  std::vector<bool> held(pb.size(), false);
  std::vector<Real> lo(pb.size(), -opt.bound), hi(pb.size(), opt.bound);
  std::set<int> stated_p, stated_b;
  auto index_of = [&](const std::string& table, int i) { return table == "pcoef" ? i - 1 : pb.n + i - 1; };
  for (int j = 0; j < pb.size(); ++j) {
    const int var = j < pb.n ? wp.pcoef(j + 1) : wp.beta(j - pb.n + 1);
    z[j] = wp.value(var);
    if (wp.mip().lower(var) == wp.mip().upper(var)) {
      z[j] = wp.mip().lower(var), held[j] = true;
      (j < pb.n ? stated_p : stated_b).insert(j < pb.n ? j : j - pb.n);
      continue;
    }
    if (z[j] > 0) lo[j] = opt.sign_gap;
    else hi[j] = -opt.sign_gap;
  }
  for (const auto& f : list.all()) {
    const auto* e = std::get_if<facts::Extreme>(&f.value);
    if (!e || (e->table != "pcoef" && e->table != "beta")) continue;
    if (e->at) {  // the located extreme is a stated entry
      const int j = index_of(e->table, e->at);
      z[j] = e->value, held[j] = true;
      (j < pb.n ? stated_p : stated_b).insert(j < pb.n ? j : j - pb.n);
    }
    for (int i : facts::over_of(*f.json, e->table == "pcoef" ? pb.n : pb.nb)) {
      const int j = index_of(e->table, i);
      if (held[j]) continue;
      if (e->which == "min") lo[j] = std::max<Real>(lo[j], e->value + opt.sign_gap);
      if (e->which == "max") hi[j] = std::min<Real>(hi[j], e->value - opt.sign_gap);
      if (e->which == "min_abs") {
        const int v = e->table == "pcoef" ? wp.pcoef(i) : wp.beta(i);
        const Real least = e->value * (1 + 1e-12L);
        if (chooser.count(v) && wp.value(chooser.at(v)) > 0.5) z[j] = e->value, held[j] = true;
        else if (z[j] > 0) lo[j] = std::max(lo[j], least);
        else hi[j] = std::min(hi[j], -least);
      }
    }
  }
  // The exact sum of the weights at its stated value.
  std::vector<Row> sums;
  for (const auto* sm : list.of<facts::Sum>("pcoef")) {
    if (!sm->exact) continue;
    Row r = pb.plain("sum");
    for (int i = 0; i < pb.n; ++i) r.pos[i] = 1;
    r.lo = r.hi = sm->value;
    sums.push_back(r);
  }
  const std::vector<bool> stated_held = held;  // held by the facts, not at a bound
  // The refinement may carry an entry the solver left at a bound past it:
  // such entries are held at the bound and the refinement repeated.
  for (int round = 0; round < 20; ++round) {
    refine(pb, z, held, sums);
    int pinned = 0;
    for (int j = 0; j < pb.size(); ++j) {
      if (held[j]) continue;
      if (z[j] < lo[j]) z[j] = lo[j], held[j] = true, ++pinned;
      if (z[j] > hi[j]) z[j] = hi[j], held[j] = true, ++pinned;
    }
    tb.say("  refinement %d: %d entries held at a bound\n", round, pinned);
    if (pinned == 0) break;
  }
  int off = 0;
  for (const auto& r : pb.rows) {
    const Real v = pb.value(r, z);
    const Real slack = 1e-13L * std::max<Real>(1, std::fabs(r.lo));
    if (v < r.lo - slack || v > r.hi + slack) {
      tb.say("  %s: %.17Lg outside [%.17Lg, %.17Lg]\n", r.id.c_str(), v, r.lo, r.hi);
      ++off;
    }
  }
  tb.say("  refined: %d rows off\n", off);

  ModelData out = m;
  for (int i = 0; i < pb.n; ++i) out.pcoef[i] = stated_p.count(i) ? static_cast<double>(z[i]) : tavrel::builder::round15(z[i]);
  for (int k = 0; k < pb.nb; ++k) out.beta[k] = stated_b.count(k) ? static_cast<double>(z[pb.n + k]) : tavrel::builder::round15(z[pb.n + k]);
  const int moved = separate(out.pcoef, stated_p) + (linear ? separate(out.beta, stated_b) : 0);
  tb.say("  %d equal values moved apart\n", moved);
  double keep_above = 0;  // the smallest stated magnitude of a weight, and a margin
  for (const auto* e : list.of<facts::Extreme>("pcoef"))
    if (e->which == "min_abs") keep_above = 1.01 * e->value;
  Orthogonality orth;
  for (const auto& f : list.all())
    if (std::holds_alternative<facts::Orthogonal>(f.value)) {
      orth.s = &s;
      if (f.json->contains("tol")) orth.tol = facts::number(f.json->at("tol"));
      if (f.json->contains("rel")) orth.rel = facts::number(f.json->at("rel"));
    }
  orth.start(out.pcoef);
  set_sums(out.pcoef, stated_p, keep_above, orth, list, tb.rng(), tb);
  tb.model = out;
  tb.model_ready = true;
}
