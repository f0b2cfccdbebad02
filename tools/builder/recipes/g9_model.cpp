// Builds the tables of model g9 (design set D7) and writes data/models/g9.txt:
// g9_model ROOT
//
// The weights interpolate responses on the grid of hundredths: a plausible
// response is bent, with as little change as it takes, until the stated
// weights, the stated design-point values and a zero weight sum hold; the
// responses are rounded to hundredths and a lattice search moves a few of
// them so that the conditions hold again; the last bits are fitted on the
// engine.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "d7_models_common.h"

namespace tavrel::d7 {
namespace {

const std::vector<double> kTheta = {
    0.000462835441774405, 0.29873719914586, 0.197329880060544, 0.000462835441774405,
    0.00858471129409799, 0.385663443309037, 0.000462835441774405, 0.00126665190958273,
    0.000462835441774405, 0.0180769817997321, 0.000462835441774405, 0.00815602664973732,
    0.000462835441774405, 0.0200699166094654, 0.336468744921516, 0.086808865654289,
    0.0481575087911304, 0.419548538688229, 0.000462835441774405, 0.00394125612450696,
    0.00248832923669185, 0.00367759474798203, 0.000462835441774405, 0.0013569824424158,
    0.15897557420058, 0.000462835441774405, 0.000462835441774405, 0.000462835441774405,
    0.462835441774405, 0.172908208370471, 0.000462835441774405, 0.000462835441774405,
    0.0262647482217506, 0.193424288772685, 0.0564075234844905, 0.000462835441774405,
    0.000462835441774405, 0.000517827429105046, 0.0237835382509138, 0.308259766815134,
    0.193964938683447, 0.462835441774405, 0.0471511521498854, 0.111441830514997,
    0.0515561938571289, 0.462835441774405, 0.149910909661922, 0.084307537808968,
    0.126831771880385, 0.00992923603817595, 0.0332880620570301, 0.000462835441774405,
    0.000462835441774405, 0.0127914785244563, 0.000462835441774405, 0.000462835441774405,
    0.000462835441774405, 0.00864772888474797, 0.000462835441774405, 0.0820360376479666,
    11.4281805371457, 0.0412874301497836, 0.0778971160083907, 0.0101969145569821,
    0.0151722797434567, 0.0778971160083907, 0.0192502123790021, 0.444444341855253,
    0.00606093951086349, 0.00197323638316731, 0.0039021602824347, 0.00606093951086349,
    1.73057078399883, 0.00730049210578523, 0.0412874301497836, 0.0778971160083907,
    0.00671980121899303, 0.552692500445168, 0.0578266926734024, 0.0192502123790021,
    1.61051800201642, 0.0177220886080999, 0.00640505123854832, 0.030324162612143,
};

const std::map<int, double> kStated = {
    {1, 0.121356632514423}, {2, 5.27615680427727}, {3, -1.13823601022459}, {812, -43.2382354474476},
    {328, -103.846634563569}, {338, 178.548962454387}, {71, 0.0103103594966106}};

}  // namespace

ModelData build_g9(const DesignSetData& set) {
  Random rng{9};
  ModelData m = model_over_d7("g9", 0, 12.0080403784307, 0.737683115920726, 0.0);
  m.theta = kTheta;
  const int n = set.npts;
  const Mat r = correlation(set, kTheta);
  const Eigen::LDLT<Mat> ldlt(r);
  // A plausible response, scaled into 9.8 .. 14.9.
  Vec y = natural_response(set, rng, 1.0, 0.04);
  const Real lo = y.minCoeff(), hi = y.maxCoeff();
  y = (y.array() - lo) / (hi - lo) * 4.3L + 10.2L;
  int amin = 0, amax = 0;
  for (int i = 0; i < n; ++i) {
    if (i < 2) continue;
    if (y(i) < y(amin) || amin < 2) amin = i;
    if (y(i) > y(amax) || amax < 2) amax = i;
  }
  GridProblem g;
  g.r = &r;
  g.ldlt = &ldlt;
  g.beta = m.beta[0];
  for (auto [i, v] : kStated) g.stated[i - 1] = v;
  g.fixed = {{0, 1078}, {1, 1139}, {amin, 974}, {amax, 1497}};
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
  const Vec p_want = bend_within(r, p_nat, c, t, 1e-3L, g.beta, 9.8, 14.9, -100.0, 170.0, free_points);
  const Vec y_want = r * p_want + Vec::Constant(n, g.beta);
  std::fprintf(stderr, "g9: bent responses %.4Lf .. %.4Lf, weights %.4Lf .. %.4Lf\n", y_want.minCoeff(), y_want.maxCoeff(),
               p_want.minCoeff(), p_want.maxCoeff());
  for (int i = 0; i < n; ++i)
    if (y_want(i) < 9.9L || y_want(i) > 14.8L) g.keep.insert(i);
  // Responses in hundredths, annealed until 400 weights are positive and no
  // free weight comes near zero or the extremes.
  std::vector<long> z(n);
  const Vec y_bent = r * p_want + Vec::Constant(n, g.beta);
  for (int i = 0; i < n; ++i) z[i] = g.fixed.count(i) ? g.fixed.at(i) : std::lround(static_cast<double>(100 * y_bent(i)));
  const Mat rinv = ldlt.solve(Mat::Identity(n, n));
  AnnealGoal goal;
  goal.stated = g.stated;
  goal.fixed = g.fixed;
  goal.bands = {{2.0, 165, n}};
  goal.value_lo = -95;
  goal.value_hi = 165;
  goal.positive = 400;
  goal.z_lo = 980;
  goal.z_hi = 1490;
  goal.steps = 1'500'000;
  g.z_lo = 975;
  g.z_hi = 1496;
  // Whether the weights of responses z keep their bounds and signs.
  auto weights_keep = [&](const std::vector<long>& zs) {
    Vec zz(n);
    for (int i = 0; i < n; ++i) zz(i) = zs[i] / 100.0L - g.beta;
    const Vec p = rinv * zz;
    int positive = 0;
    bool inside = true;
    for (int j = 0; j < n; ++j) {
      positive += p(j) > 0;
      if (!g.stated.count(j)) inside = inside && p(j) > -103.8 && p(j) < 178.5 && std::fabs(p(j)) > 0.0104;
    }
    std::fprintf(stderr, "g9: %d positive weights, bounds %s\n", positive, inside ? "kept" : "left");
    return positive == 400 && inside;
  };
  // The lattice search can push a weight across a bound again: anneal, then
  // search a few times from the annealed responses, until the bounds hold.
  bool done = false;
  for (int attempt = 0; attempt < 5 && !done; ++attempt) {
    Vec p_grid;
    anneal_responses(rinv, g.beta, goal, z, p_grid, rng);
    g.keep.clear();
    for (int i = 0; i < n; ++i)
      if (z[i] < 985 || z[i] > 1485) g.keep.insert(i);
    std::vector<int> sensitive;
    for (int j = 0; j < n; ++j)
      if (!g.stated.count(j) && std::fabs(p_grid(j)) < 5) sensitive.push_back(j);
    keep_near(rinv, sensitive, 6, g.keep);
    std::fprintf(stderr, "g9: %zu weights near zero, %zu responses kept\n", sensitive.size(), g.keep.size());
    const std::vector<long> annealed = z;
    for (int search = 0; search < 4 && !done; ++search) {
      z = grid_responses(g, p_grid, rng, 200);
      done = weights_keep(z);
    }
    if (!done) z = annealed;
    goal.steps = 400'000;
  }
  if (!done) throw std::runtime_error("g9: the weights leave their bounds");
  m.pcoef = weights_for(g, z);
  polish_on_engine(g, m, set, z, 2e-12, 4);
  // The sum in index order near -5.2e-14, fitted by the last bits of weights
  // late in the order, whose changes no later rounding swallows.
  std::fprintf(stderr, "g9: weight sum in index order %.3g before the fit\n", double_sum(m.pcoef));
  std::vector<int> late;
  for (int i = 700; i < n - 1; ++i)
    if (!g.stated.count(i) && std::fabs(m.pcoef[i]) > 1 && std::fabs(m.pcoef[i]) < 40) late.push_back(i);
  // The last addition, of pcoef(812) = -43.2..., is exact, so the sum is a
  // multiple of 2^-47: -7 * 2^-47 is the multiple nearest -5.2e-14.
  const double target = -7 * 0x1p-47;
  auto cost = [target](const std::vector<double>& v) { return std::fabs(double_sum(v) - target); };
  if (!tune_last_bits(m.pcoef, late, rng, cost, 200'000)) throw std::runtime_error("g9: the weight sum cannot be met");
  return m;
}

}  // namespace tavrel::d7

int main(int argc, char** argv) {
  return tavrel::d7::run_model_recipe(argc, argv, "g9", "constraint 9 over design set D7.", tavrel::d7::build_g9);
}
