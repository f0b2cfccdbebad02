// d2_programme_weights: the point weights of a D2 model (constant trend,
// design-point values on a decimal grid) from one programme, over the theta
// an earlier stage chose. The programme (WeightProgramme) states the weight
// facts (stated entries, counts, extremes, ranked magnitudes, the sum), the
// stated design-point values, the values through func at the designs of the
// predict_func facts, the sum of magnitudes ("abs_sum_check"), the largest
// correlation term through func ("terms_check": every free weight's term
// below the stated magnitude) and the ratios of the sums of term magnitudes
// to the value through func ("ratio_check", at the designs "ratio_at":
// {"max", "min"}, any other between). The other design-point values are free
// unless "range_margin" is given. Then, as for g19: the values onto the grid
// by one closest lattice vector in the metric of the weights, the stated
// weights, the zero sum and the values through func exactly within the grid's
// slack, 15-digit weights and the stated sums in their last digits.
//
// Options besides those of WeightProgramme: "moved" (default 100), "tries"
// (default 6), "stated_error" (default 1e-8), "lattice_scale" (default 1000),
// "signs" (a committed file whose "negative" lists the free weights that are
// negative: the sign binaries are then fixed and the programme is a linear
// one, for a model whose signs a search chose), "range_margin" (states the
// predict_points_range fact: every other design-point value inside the range
// by this much, and a grid that leaves it is refused), "exact_abs_sum" (true:
// the sum of magnitudes, with the programme's signs, joins the exact rows of
// the grid step, for a model whose grid otherwise moves it by more than its
// last stated digit).
#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <stdexcept>

#include "fact_check.h"
#include "kriging.h"
#include "last_bits.h"
#include "weights.h"
#include "weight_programme.h"
#include "table_build.h"

namespace tavrel::builder {
namespace {

using facts::number;

struct Through {
  double design;
  Vec r;          // correlations at func's input vector
  double value;   // stated value
  double half;    // half its last stated digit
};

}  // namespace

TAVREL_BUILD_STAGE(d2_programme_weights) {
  ModelData& m = tb.model;
  const DesignSetData& set = tb.set();
  const int n = m.npts;
  for (int k = 1; k <= m.nin; ++k)
    if (m.beta[k] != 0.0 || m.uselog) throw std::runtime_error("d2_programme_weights: a constant trend on the plain scale only");
  const facts::FactList aims(tb.facts.at("facts"), true);
  const std::map<int, double> stated = aims.stated("pcoef");
  const facts::PointGrid* grid_fact = aims.first<facts::PointGrid>();
  if (!grid_fact) throw std::runtime_error("d2_programme_weights: needs predict_points");
  const Real h = std::pow(10.0L, -grid_fact->decimals);
  const Real slack = grid_fact->tol * 0.3L;
  std::map<int, long> stated_grid;
  for (const facts::Prediction* p : aims.of<facts::Prediction>())
    if (p->where == facts::Prediction::Where::point) stated_grid[p->point] = std::lround(p->value / h);
  const Real beta1 = m.beta[0];

  ModelData work = m;
  work.pcoef.assign(n, 0.0);
  const ModelTables t0 = tables_of(work, set);
  const Mat R = correlation_matrix(t0);
  const Solver solver(R);
  const Mat rinv = solver.solve(Mat(Mat::Identity(n, n)));
  facts::CheckContext ctx(tb.root, &set, &work);
  std::vector<Through> through;
  for (const auto& f : aims.all()) {
    const auto* p = std::get_if<facts::Prediction>(&f.value);
    if (!p || p->where != facts::Prediction::Where::func || std::fabs(p->design) > 5) continue;
    Through th{p->design, Vec(n), p->value, static_cast<double>(p->tolerance.half_digit(p->value))};
    const auto x = ctx.func_input(p->design);
    const auto r = correlations(t0, x.data());
    for (int i = 0; i < n; ++i) th.r(i) = r[i];
    // Far from every design point the trend alone gives the value.
    if (th.r.cwiseAbs().maxCoeff() > 1e-30L) through.push_back(th);
  }
  auto through_at = [&](const std::string& design) -> const Through& {
    for (const auto& th : through)
      if (th.design == number(Json(design))) return th;
    throw std::runtime_error("d2_programme_weights: no value through func at " + design);
  };

  // 1. The programme.
  WeightProgramme wp(n, 0, WeightProgramme::options_from(options));
  std::vector<std::string> skip;
  for (const auto& f : aims.all())
    if (f.json->value("table", "pcoef") != "pcoef") skip.push_back(f.id);
  wp.add_facts(aims, skip);
  if (options.contains("signs")) {
    std::ifstream in(tb.path(options.at("signs").get<std::string>()));
    if (!in) throw std::runtime_error("d2_programme_weights: cannot read the file of signs");
    const Json signs = Json::parse(in);
    std::set<int> negative;
    for (int i : signs.at("negative").get<std::vector<int>>()) negative.insert(i);
    for (int i = 1; i <= n; ++i) {
      if (stated.count(i)) continue;
      const double positive = negative.count(i) ? 0 : 1;
      wp.mip().set_bounds(wp.split(wp.pcoef(i)).positive, positive, positive);
    }
  }
  const facts::PointRange* range = nullptr;
  double range_margin = 0;
  if (options.contains("range_margin")) {
    range = aims.first<facts::PointRange>();
    if (!range) throw std::runtime_error("d2_programme_weights: range_margin needs predict_points_range");
    range_margin = number(options.at("range_margin"));
    for (int j = 1; j <= n; ++j) {
      if (stated_grid.count(j)) continue;
      MipTerms t;
      for (int i = 1; i <= n; ++i) t.push_back({wp.pcoef(i), static_cast<double>(R(j - 1, i - 1))});
      wp.mip().add_row(t, range->min + range_margin - static_cast<double>(beta1), range->max - range_margin - static_cast<double>(beta1));
    }
  }
  const double keep = 1 - wp.options().band_margin;
  auto magnitudes = [&](const Vec& coef, double& constant) {
    MipTerms t;
    constant = 0;
    for (int i = 1; i <= n; ++i) {
      if (stated.count(i)) {
        constant += std::fabs(stated.at(i)) * static_cast<double>(coef(i - 1));
        continue;
      }
      for (auto [v, c] : wp.magnitude(wp.pcoef(i))) t.push_back({v, c * static_cast<double>(coef(i - 1))});
    }
    return t;
  };
  auto fact_of = [&](const char* key) -> const Json& {
    const Json* f = aims.custom(options.at(key).get<std::string>());
    if (!f) throw std::runtime_error(std::string("d2_programme_weights: no fact for ") + key);
    return *f;
  };
  auto half_digits = [](double v, int digits) {
    return 0.5 * std::pow(10.0, std::floor(std::log10(std::fabs(v))) - digits + 1);
  };
  {
    const Json& f = fact_of("abs_sum_check");
    const double v = number(f.at("value")), half = half_digits(v, f.at("digits").get<int>()) * keep;
    double c;
    const MipTerms t = magnitudes(Vec::Ones(n), c);
    wp.mip().add_row(t, v - half - c, v + half - c);
  }
  {
    const Json& f = fact_of("terms_check");
    const Through& th = through_at(f.at("design").get<std::string>());
    const double cap = number(f.at("max_abs"));
    for (int i = 1; i <= n; ++i) {
      if (stated.count(i)) continue;
      MipTerms t;
      for (auto [v, c] : wp.magnitude(wp.pcoef(i))) t.push_back({v, c * static_cast<double>(th.r(i - 1))});
      wp.mip().add_row(t, -Mip::kInf, cap);
    }
  }
  const Json& ratio = fact_of("ratio_check");
  const double rmin = number(ratio.at("min")), rmax = number(ratio.at("max"));
  const double rmin_half = half_digits(rmin, ratio.at("min_digits").get<int>()) * keep;
  const double rmax_half = half_digits(rmax, ratio.at("max_digits").get<int>()) * keep;
  const std::string at_max = options.at("ratio_at").at("max"), at_min = options.at("ratio_at").at("min");
  for (const auto& d : ratio.at("designs")) {
    const Through& th = through_at(d.get<std::string>());
    double c;
    const MipTerms t = magnitudes(th.r, c);
    const double f = std::fabs(th.value);
    double lo = (rmin + rmin_half) * f, hi = (rmax - rmax_half) * f;
    if (d == at_max) lo = (rmax - rmax_half) * f, hi = (rmax + rmax_half) * f;
    if (d == at_min) lo = (rmin - rmin_half) * f, hi = (rmin + rmin_half) * f;
    wp.mip().add_row(t, lo - c, hi - c);
  }
  for (const auto& th : through) {
    MipTerms t;
    for (int i = 1; i <= n; ++i) t.push_back({wp.pcoef(i), static_cast<double>(th.r(i - 1))});
    const double half = th.half * keep;
    wp.mip().add_row(t, th.value - half - static_cast<double>(beta1), th.value + half - static_cast<double>(beta1));
  }
  for (auto [pt, g] : stated_grid) {
    MipTerms t;
    for (int j = 1; j <= n; ++j) t.push_back({wp.pcoef(j), static_cast<double>(R(pt - 1, j - 1))});
    wp.mip().add_equal(t, static_cast<double>(g * h - beta1));
  }
  const MipResult res = wp.solve();
  tb.say("%s: programme %s, %d nodes, %.1f s\n", tb.name.c_str(), res.status.c_str(), res.nodes, res.seconds);
  Vec ps(n);
  for (int i = 0; i < n; ++i) ps(i) = wp.value(wp.pcoef(i + 1));
  const Vec y_star = R * ps + Vec::Constant(n, beta1);

  // 2. and 3. as for g19, with the values through func among the exact rows.
  const Real stated_err = number(options.value("stated_error", Json("1e-8")));
  double lo_bound = -INFINITY, hi_bound = INFINITY;
  for (const auto* e : aims.of<facts::Extreme>("pcoef")) {
    if (e->which == "min") lo_bound = e->value;
    if (e->which == "max") hi_bound = e->value;
  }
  Vec allowed(n), sign(n);
  for (int i = 0; i < n; ++i) {
    const Real v = ps(i);
    sign(i) = v < 0 ? -1 : 1;
    Real a = std::min<Real>(std::fabs(v), std::min<Real>(v - lo_bound, hi_bound - v)) * 0.5L;
    allowed(i) = stated.count(i + 1) ? stated_err : std::max(a, stated_err);
  }
  std::vector<int> by_weight;
  for (int i = 0; i < n; ++i)
    if (!stated_grid.count(i + 1)) by_weight.push_back(i);
  std::sort(by_weight.begin(), by_weight.end(), [&](int a, int c) { return rinv(a, a) > rinv(c, c); });
  const int moved = options.value("moved", 100), tries = options.value("tries", 6);
  const Real scale = number(options.value("lattice_scale", Json("1000")));
  const int nt = static_cast<int>(through.size());
  // The exact targets: the zero sum and the stated values through func.
  std::vector<Condition> exact{{"sum", Vec::Ones(n), 0, stated_err}};
  for (int d = 0; d < nt; ++d) exact.push_back({"through func", through[d].r, static_cast<Real>(through[d].value) - beta1, stated_err});
  // The sum of magnitudes is linear in the weights while their signs hold;
  // the grid moves each weight by less than its magnitude, so they do.
  const bool exact_abs = options.value("exact_abs_sum", false);
  if (exact_abs) {
    Vec signs(n);
    for (int i = 0; i < n; ++i) signs(i) = stated.count(i + 1) ? (stated.at(i + 1) < 0 ? -1 : 1) : sign(i);
    exact.push_back({"sum of magnitudes", signs, static_cast<Real>(number(fact_of("abs_sum_check").at("value"))), stated_err});
  }
  const int ne = static_cast<int>(exact.size()) - 1 - nt;
  for (int attempt = 0; attempt < tries; ++attempt) {
    const std::vector<long> grid = grid_draw(rinv, beta1, h, y_star, stated_grid, by_weight, moved, ps, allowed, exact, scale, tb.rng());
    if (grid.empty()) continue;
    auto p_of = [&](const std::vector<long>& g) {
      Vec y(n);
      for (int i = 0; i < n; ++i) y(i) = g[i] * h;
      return Vec(rinv * (y - Vec::Constant(n, beta1)));
    };
    // Exact: stated weights, zero sum, values through func.
    Vec yg(n);
    for (int i = 0; i < n; ++i) yg(i) = grid[i] * h;
    const Vec p1 = p_of(grid);
    std::vector<int> cond;
    for (auto [pt, v] : stated) cond.push_back(pt - 1);
    const int mc = static_cast<int>(cond.size()) + 1 + nt + ne;
    Mat A(mc, n);
    Vec r(mc);
    int c = 0;
    for (int i : cond) A.row(c) = rinv.row(i), r(c++) = static_cast<Real>(stated.at(i + 1)) - p1(i);
    A.row(c) = rinv.colwise().sum(), r(c++) = -p1.sum();
    for (int d = 0; d < nt; ++d)
      A.row(c) = through[d].r.transpose() * rinv, r(c++) = static_cast<Real>(through[d].value) - beta1 - through[d].r.dot(p1);
    for (int k = 1 + nt; k < static_cast<int>(exact.size()); ++k)
      A.row(c) = exact[k].c.transpose() * rinv, r(c++) = exact[k].target - exact[k].c.dot(p1);
    if (tb.verbose)
      for (int k = 0; k < mc; ++k) tb.say("    exact row %d: needs %.3Le, row norm %.3Le\n", k, r(k), A.row(k).norm());
    const Vec e = least_norm_change(A, r);
    const Real emax = e.cwiseAbs().maxCoeff() / slack;
    Real worst = 0;
    for (int i = 0; i < n; ++i)
      if (!stated.count(i + 1)) worst = std::max<Real>(worst, std::fabs(p1(i) - ps(i)) / allowed(i));
    tb.say("  try %d: free weights move up to %.3Lf of what they may; slack needed %.3Lg\n", attempt, worst, emax);
    if (!(emax <= 1) || worst >= 1.9L) continue;
    if (range) {
      bool inside = true;
      for (int i = 0; i < n; ++i)
        if (!stated_grid.count(i + 1)) inside = inside && yg(i) > range->min && yg(i) < range->max;
      if (!inside) continue;
    }
    const Vec pv = solver.solve(Vec(yg + e - Vec::Constant(n, beta1)));
    std::set<double> used;
    for (auto [i, v] : stated) used.insert(v);
    m.pcoef.assign(n, 0.0);
    bool distinct = true, signs_kept = true;
    for (int i = 0; i < n; ++i) {
      m.pcoef[i] = stated.count(i + 1) ? stated.at(i + 1) : round15(pv(i));
      if (!stated.count(i + 1)) distinct = used.insert(m.pcoef[i]).second && distinct;
      if (exact_abs && !stated.count(i + 1) && (m.pcoef[i] < 0) != (sign(i) < 0)) signs_kept = false;
    }
    if (!distinct || !signs_kept) continue;
    tune_sums(m, aims, stated, tb.rng(), tb.verbose);
    tb.model_ready = true;
    return;
  }
  throw std::runtime_error("d2_programme_weights: no grid of responses keeps the weights within their bounds");
}

}  // namespace tavrel::builder
