// Stage d7_grid_weights (model g9 over D7): weights that interpolate
// responses on the grid of hundredths. A plausible response is bent, with as
// little change as it takes, until the stated weights, the stated
// design-point values and a zero weight sum hold; the responses are rounded
// to hundredths, annealed until the signs and bounds of the weights hold, and
// a lattice search moves a few of them so that the conditions hold again; the
// last bits are fitted on the engine, and the sum in index order by the last
// bits of weights late in the order.
//
// Plan options (builder aims, inside what the facts state): "bend" {"responses",
// "weights"}; "anneal" {"weight_band", "values", "responses", "steps",
// "later_steps"}; "lattice" {"responses", "kept_inside", "near_zero",
// "keep_per_weight", "moved"}; "keep" {"within", "above_abs"} (the bounds the
// weights must keep); "polish" {"tol", "rounds"}; "late" {"from", "abs"}
// (the weights whose last bits fit the sum); "tune_steps"; "comment".
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "d2_d7_d10_stated.h"
#include "d7_kriging_steps.h"
#include "sums.h"

namespace tavrel::d7 {
namespace {

using builder::dec;
using builder::Json;
using builder::TableBuild;

long hundredths(const Json& v) { return std::lround(dec(v) * 100); }

// The stated design-point values: the named points, and the smallest and
// largest value, put at the points whose plausible response is lowest and
// highest (after the named ones).
std::map<int, long> stated_responses(const Json& facts, const Vec& y) {
  std::map<int, long> fixed;
  for (const Json& f : facts.at("facts"))
    if (f.at("kind") == "predict_point") fixed[f.at("point").get<int>() - 1] = hundredths(f.at("value"));
  const int named = static_cast<int>(fixed.size());
  int amin = 0, amax = 0;
  for (int i = 0; i < y.size(); ++i) {
    if (i < named) continue;
    if (y(i) < y(amin) || amin < named) amin = i;
    if (y(i) > y(amax) || amax < named) amax = i;
  }
  const Json& range = builder::stated::first(facts, "custom", "check", "d7_predict_points_bounds");
  fixed[amin] = hundredths(range.at("min"));
  fixed[amax] = hundredths(range.at("max"));
  return fixed;
}

// Two reals of a plan option [lo, hi].
std::pair<double, double> pair_of(const Json& v) { return {dec(v.at(0)), dec(v.at(1))}; }

}  // namespace

TAVREL_BUILD_STAGE(d7_grid_weights) {
  const DesignSetData& set = tb.set();
  Random rng(tb.seed());
  ModelData m = builder::stated::record(tb);
  const int n = set.npts;
  const Mat r = correlation(set, m.theta);
  const Eigen::LDLT<Mat> ldlt(r);
  // A plausible response, scaled into 10.2 .. 14.5.
  Vec y = natural_response(set, rng, 1.0, 0.04);
  const Real lo = y.minCoeff(), hi = y.maxCoeff();
  y = (y.array() - lo) / (hi - lo) * 4.3L + 10.2L;
  GridProblem g;
  g.r = &r;
  g.ldlt = &ldlt;
  g.beta = m.beta[0];
  for (auto [i, v] : builder::stated::entries(tb.facts, "pcoef")) g.stated[i - 1] = v;
  g.fixed = stated_responses(tb.facts, y);
  const Vec ones = Vec::Ones(n);
  g.rows = {ones};
  g.targets = {0};
  g.weights = {1e13};
  const Vec p_nat = ldlt.solve(y - Vec::Constant(n, g.beta));
  std::vector<Vec> c;
  std::vector<Real> t;
  for (auto [j, v] : g.stated) {
    Vec e = Vec::Zero(n);
    e(j) = 1;
    c.push_back(e), t.push_back(v);
  }
  for (auto [i, h] : g.fixed) c.push_back(r.row(i).transpose()), t.push_back(h / 100.0L - g.beta);
  c.push_back(ones), t.push_back(0);
  std::set<int> free_points;
  for (int j = 0; j < n; ++j)
    if (!g.stated.count(j)) free_points.insert(j);
  const Json& bend = options.at("bend");
  const auto [y_lo, y_hi] = pair_of(bend.at("responses"));
  const auto [p_lo, p_hi] = pair_of(bend.at("weights"));
  const Vec p_want = bend_within(r, p_nat, c, t, 1e-3L, g.beta, y_lo, y_hi, p_lo, p_hi, free_points);
  const Vec y_want = r * p_want + Vec::Constant(n, g.beta);
  std::fprintf(stderr, "%s: bent responses %.4Lf .. %.4Lf, weights %.4Lf .. %.4Lf\n", tb.name.c_str(), y_want.minCoeff(),
               y_want.maxCoeff(), p_want.minCoeff(), p_want.maxCoeff());
  // Responses in hundredths, annealed until the stated count of weights is
  // positive and no free weight comes near zero or the extremes.
  std::vector<long> z(n);
  for (int i = 0; i < n; ++i) z[i] = g.fixed.count(i) ? g.fixed.at(i) : std::lround(static_cast<double>(100 * y_want(i)));
  const Mat rinv = ldlt.solve(Mat::Identity(n, n));
  const int positive = builder::stated::count(tb.facts, "pcoef", "positive");
  const Json& an = options.at("anneal");
  AnnealGoal goal;
  goal.stated = g.stated;
  goal.fixed = g.fixed;
  const auto [band_lo, band_hi] = pair_of(an.at("weight_band"));
  goal.bands = {{band_lo, band_hi, n}};
  std::tie(goal.value_lo, goal.value_hi) = pair_of(an.at("values"));
  goal.positive = positive;
  goal.z_lo = hundredths(an.at("responses").at(0));
  goal.z_hi = hundredths(an.at("responses").at(1));
  goal.steps = an.at("steps");
  const Json& lat = options.at("lattice");
  g.z_lo = hundredths(lat.at("responses").at(0));
  g.z_hi = hundredths(lat.at("responses").at(1));
  const long inside_lo = hundredths(lat.at("kept_inside").at(0)), inside_hi = hundredths(lat.at("kept_inside").at(1));
  const double near_zero = dec(lat.at("near_zero"));
  const auto [keep_lo, keep_hi] = pair_of(options.at("keep").at("within"));
  const double keep_abs = dec(options.at("keep").at("above_abs"));
  // Whether the weights of responses z keep their bounds and signs.
  auto weights_keep = [&](const std::vector<long>& zs) {
    Vec zz(n);
    for (int i = 0; i < n; ++i) zz(i) = zs[i] / 100.0L - g.beta;
    const Vec p = rinv * zz;
    int pos = 0;
    bool inside = true;
    for (int j = 0; j < n; ++j) {
      pos += p(j) > 0;
      if (!g.stated.count(j)) inside = inside && p(j) > keep_lo && p(j) < keep_hi && std::fabs(p(j)) > keep_abs;
    }
    std::fprintf(stderr, "%s: %d positive weights, bounds %s\n", tb.name.c_str(), pos, inside ? "kept" : "left");
    return pos == positive && inside;
  };
  // The lattice search can push a weight across a bound again: anneal, then
  // search a few times from the annealed responses, until the bounds hold.
  bool done = false;
  for (int attempt = 0; attempt < 5 && !done; ++attempt) {
    Vec p_grid;
    anneal_responses(rinv, g.beta, goal, z, p_grid, rng);
    g.keep.clear();
    for (int i = 0; i < n; ++i)
      if (z[i] < inside_lo || z[i] > inside_hi) g.keep.insert(i);
    std::vector<int> sensitive;
    for (int j = 0; j < n; ++j)
      if (!g.stated.count(j) && std::fabs(p_grid(j)) < near_zero) sensitive.push_back(j);
    keep_near(rinv, sensitive, lat.at("keep_per_weight"), g.keep);
    std::fprintf(stderr, "%s: %zu weights near zero, %zu responses kept\n", tb.name.c_str(), sensitive.size(), g.keep.size());
    const std::vector<long> annealed = z;
    for (int search = 0; search < 4 && !done; ++search) {
      z = grid_responses(g, p_grid, rng, lat.at("moved"));
      done = weights_keep(z);
    }
    if (!done) z = annealed;
    goal.steps = an.at("later_steps");
  }
  if (!done) throw std::runtime_error("the weights leave their bounds");
  m.pcoef = weights_for(g, z);
  polish_on_engine(g, m, set, z, dec(options.at("polish").at("tol")), options.at("polish").at("rounds"));
  // The sum in index order, fitted by the last bits of weights late in the
  // order, whose changes no later rounding swallows.
  std::fprintf(stderr, "%s: weight sum in index order %.3g before the fit\n", tb.name.c_str(), builder::double_sum(m.pcoef));
  const Json& late_opt = options.at("late");
  const auto [late_lo, late_hi] = pair_of(late_opt.at("abs"));
  std::vector<int> late;
  for (int i = late_opt.at("from").get<int>(); i < n - 1; ++i)
    if (!g.stated.count(i) && std::fabs(m.pcoef[i]) > late_lo && std::fabs(m.pcoef[i]) < late_hi) late.push_back(i);
  // The stated sum in index order where it can be met, else the attainable
  // sum that the facts derive from it.
  double target = 0;
  for (const Json& f : tb.facts.at("facts"))
    if (f.at("kind") == "sum" && f.value("table", "") == "pcoef" && f.at("order") == "double" &&
        f.value("status", "met") != "not-met")
      target = dec(f.at("value"));
  auto cost = [target](const std::vector<double>& v) { return std::fabs(builder::double_sum(v) - target); };
  if (!tune_last_bits(m.pcoef, late, rng, cost, options.at("tune_steps").get<long>()))
    throw std::runtime_error("the weight sum cannot be met");
  tb.model = m;
  tb.write_model(m, {options.at("comment").get<std::string>()});
}

}  // namespace tavrel::d7
