// Stage d7_grid_weights_through_func (model g7 over D7): weights that
// interpolate responses on the grid of hundredths. A plausible response is
// bent until the stated weights and design-point values hold, rounded to
// hundredths, and then annealed point by point (one response at a time, in
// steps of hundredths) until the weights show the stated sizes and signs; a
// lattice search then restores the stated weights, the weight sum and the
// value through func, and the last bits are fitted on the engine.
//
// theta: the entries the facts state, the ends of the scaled theta that the
// facts name, and for the inputs they leave open the plan's "chosen_theta".
// The place of the smallest weight magnitude is chosen here (the free point
// of the stated sign whose plausible weight is smallest). The size classes
// of the free weights, the bounds of the moves and the value through func
// aimed at (inside the window that both stated figures allow) are this
// stage's own choices.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "d2_d7_d10_stated.h"
#include "d7_kriging_steps.h"
#include "fact_check.h"
#include "sums.h"

namespace tavrel::d7 {
namespace {

using builder::dec;
using builder::exact_sum;
using builder::Json;

// The value through func at a design of all 0.5 that the weights aim at:
// inside the interval that both stated figures allow.
constexpr Real kFuncValue = 129.807374963385L;

// Size classes of the free weights, with a margin inside each class.
const std::vector<Band> kBands = {{{1.6, 9.2, 30}, {12, 92, 206}, {110, 930, 491}, {1080, 5800, 76}}};

// The inputs at an end of the scaled theta (theta_scale's at_lo and at_hi)
// that no fact states by value: the end over spread^1.9, to 15 digits.
void theta_at_ends(const builder::TableBuild& tb, ModelData& m) {
  const Json& scale = builder::stated::first(tb.facts, "theta_scale", "kind", "theta_scale");
  for (const char* end : {"lo", "hi"}) {
    const std::string at = std::string("at_") + end;
    if (!scale.contains(at)) continue;
    const double level = dec(scale.at(end));
    for (const Json& k : scale.at(at)) {
      double& t = m.theta.at(k.get<int>() - 1);
      if (t == 0) t = builder::round15(level / std::pow(static_cast<Real>(facts::input_spread(tb.set(), k.get<int>())), 1.9L));
    }
  }
}

}  // namespace

// The input vector that func builds from a design of all 0.5: the
// design-variable inputs at 0.7 + 0.5 (2.2 - 0.7) in extended precision
// (1.4500000000000002), the fixed-value inputs at their reference levels,
// which point 812 carries.
std::vector<double> func_input_at_half(const DesignSetData& set) {
  std::vector<double> x(84);
  const long double lo = 0.7, hi = 2.2;
  for (int k = 1; k <= 59; ++k) x[k - 1] = static_cast<double>(lo + 0.5L * (hi - lo));
  for (int k = 60; k <= 84; ++k) x[k - 1] = set.at(812, k);
  return x;
}

// The engine's value through func into the window that both stated figures
// allow. Weight j moves it by r0(j) per unit: the free weight nearest the
// input takes the step, a weight far from it gives the step back to the sum,
// and the last bits of far weights refit the exact sum.
void fit_func_value(ModelData& m, const DesignSetData& set, const std::vector<double>& x, const Vec& r0,
                    const std::map<int, double>& stated, Random& rng) {
  const double lo = 129.80737496335, hi = 129.80737496342;
  int near = -1;
  std::vector<int> far_weights;
  for (int j = 0; j < set.npts; ++j) {
    if (stated.count(j)) continue;
    if (near < 0 || r0(j) > r0(near)) near = j;
    if (std::fabs(m.pcoef[j]) > 20 && std::fabs(m.pcoef[j]) < 90) far_weights.push_back(j);
  }
  // The 40 of those least correlated with the input.
  std::sort(far_weights.begin(), far_weights.end(), [&](int a, int b) { return r0(a) < r0(b); });
  far_weights.resize(std::min<std::size_t>(far_weights.size(), 40));
  if (far_weights.empty()) throw std::runtime_error("g7: no weight to give the step back");
  const int far = far_weights.front();
  std::fprintf(stderr, "g7: r0 %.3Lg near, %.3Lg far\n", r0(near), r0(far));
  auto sum_cost = [](const std::vector<double>& v) {
    const double e = exact_sum(v);
    return e < -6.249e-11 ? -6.249e-11 - e : e > -6.151e-11 ? e + 6.151e-11 : 0.0;
  };
  for (int round = 0; round < 6; ++round) {
    const double y0 = engine_at(m, set, x);
    std::fprintf(stderr, "g7: value through func %.17g\n", y0);
    if (y0 > lo + 2e-12 && y0 < hi - 2e-12 && sum_cost(m.pcoef) == 0) return;
    const Real step = (static_cast<Real>(lo + hi) / 2 - y0) / r0(near);
    m.pcoef[near] = static_cast<double>(m.pcoef[near] + step);
    m.pcoef[far] = static_cast<double>(m.pcoef[far] - step);
    tune_last_bits(m.pcoef, far_weights, rng, sum_cost, 200'000);
  }
  throw std::runtime_error("g7: the value through func cannot be met");
}

TAVREL_BUILD_STAGE(d7_grid_weights_through_func) {
  const DesignSetData& set = tb.set();
  const std::vector<double> x_func = func_input_at_half(set);
  Random rng(tb.seed());
  ModelData m = builder::stated::record(tb);
  theta_at_ends(tb, m);
  for (const auto& [k, v] : options.at("chosen_theta").items()) m.theta.at(std::stoi(k) - 1) = dec(v);
  for (int k = 1; k <= m.nin; ++k)
    if (m.theta[k - 1] == 0) throw std::runtime_error("theta(" + std::to_string(k) + ") is neither stated nor chosen");
  const std::vector<double>& kTheta = m.theta;
  const std::map<int, double> kStated = builder::stated::entries(tb.facts, "pcoef");
  // The smallest magnitude as stated: the fact check compares it with its sign.
  const double kLeast = builder::stated::extreme(tb.facts, "pcoef", "min_abs");
  const Real kAbsSum = dec(builder::stated::first(tb.facts, "custom", "check", "d7_abs_sum").at("value"));
  const int positive = builder::stated::count(tb.facts, "pcoef", "positive");
  std::array<int, 5> stated_bins{};  // magnitudes from 1000 up, 100, 10, 1, below 1
  {
    const Json& bins = builder::stated::first(tb.facts, "custom", "check", "d7_pcoef_bins").at("bins");
    for (int b = 0; b < 5; ++b) stated_bins[b] = bins.at(b).at(2);
  }
  // Free weights stay inside the stated extremes, cut to whole numbers.
  const double p_min = std::trunc(builder::stated::extreme(tb.facts, "pcoef", "min"));
  const double p_max = std::trunc(builder::stated::extreme(tb.facts, "pcoef", "max"));
  const Real sum_target = builder::ldec(builder::stated::sum_fact(tb.facts, "pcoef", "exact").at("value"));
  const int n = set.npts;
  const Mat r = correlation(set, kTheta);
  const Eigen::LDLT<Mat> ldlt(r);
  const Mat rinv = ldlt.solve(Mat::Identity(n, n));
  const Vec r0 = correlations_with(set, kTheta, x_func);
  const Vec a0 = rinv * r0;
  const Real beta = m.beta[0];
  // A plausible response with weights of about the stated size.
  Vec y = natural_response(set, rng, 30.0, 2.6);
  y = (y.array() - y.minCoeff()) / (y.maxCoeff() - y.minCoeff()) * 105.0L + 30.0L;
  const Vec w1 = rinv * Vec::Ones(n);
  y.array() -= (w1.dot(y) - beta * w1.sum()) / w1.sum();
  const Vec p_nat = rinv * (y - Vec::Constant(n, beta));
  // The point whose plausible weight is smallest among those of the stated
  // sign gets the stated smallest magnitude (not the point of the smallest
  // design-point value).
  const int lowest_point = builder::stated::first(tb.facts, "predict_points_range", "kind", "predict_points_range").at("argmin").get<int>() - 1;
  int least = -1;
  for (int j = 0; j < n; ++j)
    if (!kStated.count(j + 1) && j != lowest_point && (p_nat(j) < 0) == (kLeast < 0) &&
        (least < 0 || std::fabs(p_nat(j)) < std::fabs(p_nat(least))))
      least = j;
  std::map<int, double> stated;
  for (auto [i, v] : kStated) stated[i - 1] = v;
  stated[least] = kLeast;
  std::map<int, long> fixed;  // the stated design-point values, in hundredths
  for (const Json& f : tb.facts.at("facts")) {
    if (f.at("kind") == "predict_point") fixed[f.at("point").get<int>() - 1] = std::lround(dec(f.at("value")) * 100);
    if (f.at("kind") == "predict_points_range") {
      fixed[f.at("argmin").get<int>() - 1] = std::lround(dec(f.at("min")) * 100);
      fixed[f.at("argmax").get<int>() - 1] = std::lround(dec(f.at("max")) * 100);
    }
  }

  std::vector<Vec> c;
  std::vector<Real> t;
  for (auto [j, v] : stated) {
    Vec e = Vec::Zero(n);
    e(j) = 1;
    c.push_back(e), t.push_back(v);
  }
  for (auto [i, h] : fixed) c.push_back(r.row(i).transpose()), t.push_back(h / 100.0L - beta);
  c.push_back(Vec::Ones(n)), t.push_back(0);
  c.push_back(r0), t.push_back(kFuncValue - beta);
  std::set<int> free;
  for (int j = 0; j < n; ++j)
    if (!stated.count(j)) free.insert(j);
  Vec p = bend_within(r, p_nat, c, t, 1e-4L, beta, 23.5, 141.5, -5800, 5950, free);

  // Responses in hundredths; anneal them until the weights have the stated
  // sizes and signs, keeping the stated weights, the sum and the value
  // through func near their targets.
  std::vector<long> z(n);
  {
    const Vec yy = r * p + Vec::Constant(n, beta);
    for (int i = 0; i < n; ++i) z[i] = fixed.count(i) ? fixed.at(i) : std::lround(static_cast<double>(100 * yy(i)));
  }
  AnnealGoal goal;
  goal.stated = stated;
  goal.fixed = fixed;
  goal.bands = {kBands.begin(), kBands.end()};
  goal.value_lo = -5850;
  goal.value_hi = 6050;
  goal.positive = positive;
  goal.abs_sum = kAbsSum;
  goal.prediction_row = a0;
  goal.prediction_target = kFuncValue - beta;
  goal.z_lo = 2300;
  goal.z_hi = 14210;

  GridProblem g;
  g.r = &r;
  g.ldlt = &ldlt;
  g.beta = beta;
  g.stated = stated;
  g.fixed = fixed;
  Vec sign_row(n);
  for (int j = 0; j < n; ++j) sign_row(j) = p(j) >= 0 ? 1 : -1;
  g.rows = {Vec::Ones(n), r0, sign_row};
  g.targets = {0, kFuncValue - beta, kAbsSum};
  g.weights = {1e11, 1e12, 100};
  g.engine_x = {{}, x_func, {}};
  g.z_lo = 2295;
  g.z_hi = 14217;
  // Whether the weights of responses z have the stated sizes, signs and extremes.
  auto weights_keep = [&](const std::vector<long>& zs) {
    Vec zz(n);
    for (int i = 0; i < n; ++i) zz(i) = zs[i] / 100.0L - beta;
    const Vec pf = rinv * zz;
    std::array<int, 5> bins{};
    int pos = 0;
    bool inside = true;
    for (int j = 0; j < n; ++j) {
      const double a = std::fabs(static_cast<double>(pf(j)));
      pos += pf(j) > 0;
      bins[a >= 1000 ? 0 : a >= 100 ? 1 : a >= 10 ? 2 : a >= 1 ? 3 : 4]++;
      if (!stated.count(j)) inside = inside && pf(j) > p_min && pf(j) < p_max && a > 0.43;
    }
    std::fprintf(stderr, "g7: %d positive, sizes %d %d %d %d %d, bounds %s\n", pos, bins[0], bins[1], bins[2], bins[3],
                 bins[4], inside ? "kept" : "left");
    return pos == positive && inside && bins == stated_bins;
  };
  // The lattice search can push a weight across a bound again: anneal, then
  // search a few times from the annealed responses, until the bounds hold.
  std::vector<long> z_final;
  bool done = false;
  for (int attempt = 0; attempt < 5 && !done; ++attempt) {
    anneal_responses(rinv, beta, goal, z, p, rng);
    for (int j = 0; j < n; ++j) g.rows[2](j) = p(j) >= 0 ? 1 : -1;
    g.keep.clear();
    for (int i = 0; i < n; ++i)
      if (z[i] < 2300 || z[i] > 14210) g.keep.insert(i);
    // Weights near zero or near the edge of a size class.
    std::vector<int> sensitive;
    for (int j = 0; j < n; ++j) {
      const double a = std::fabs(static_cast<double>(p(j)));
      bool near = a < 4;
      for (double edge : {10.0, 100.0, 1000.0}) near = near || std::fabs(a - edge) < 0.12 * edge;
      if (!stated.count(j) && near) sensitive.push_back(j);
    }
    keep_near(rinv, sensitive, 4, g.keep);
    std::fprintf(stderr, "g7: %zu sensitive weights, %zu responses kept\n", sensitive.size(), g.keep.size());
    for (int search = 0; search < 4 && !done; ++search) {
      z_final = grid_responses(g, p, rng, 250);
      done = weights_keep(z_final);
    }
    goal.steps = 600'000;
  }
  if (!done) throw std::runtime_error("g7: the weights leave their sizes");
  // The sum of the magnitudes needs to hold only to half a unit: it steers
  // the lattice search, not the fit.
  g.rows.pop_back();
  g.targets.pop_back();
  g.weights.pop_back();
  g.engine_x.pop_back();
  m.pcoef = weights_for(g, z_final);
  g.targets[0] = sum_target;
  polish_on_engine(g, m, set, z_final, 3e-11, 5);
  // The exact sum about -6.2e-11: the last bits of weights of middle size.
  std::vector<int> middle;
  for (int j = 0; j < n; ++j)
    if (!stated.count(j) && std::fabs(m.pcoef[j]) > 20 && std::fabs(m.pcoef[j]) < 90) middle.push_back(j);
  auto sum_cost = [](const std::vector<double>& v) {
    const double e = exact_sum(v);
    return e < -6.249e-11 ? -6.249e-11 - e : e > -6.151e-11 ? e + 6.151e-11 : 0.0;
  };
  std::fprintf(stderr, "g7: exact weight sum %.4g before the last bits\n", exact_sum(m.pcoef));
  if (!tune_last_bits(m.pcoef, middle, rng, sum_cost, 500'000)) throw std::runtime_error("g7: the weight sum cannot be met");
  fit_func_value(m, set, x_func, r0, stated, rng);
  tb.model = m;
  tb.write_model(m, {options.at("comment").get<std::string>()});
}

}  // namespace tavrel::d7
