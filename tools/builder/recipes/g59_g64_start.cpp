// Starting weights for the D56 models g59, g61, g62 and g64, whose facts
// state many single weights, a profile of the others (signs, counts by size,
// the sum of magnitudes, block means) and the values at some design points.
// Random responses give weights of thousands; these models' weights are
// moderate, so the start comes from weights: the weights of responses R^alpha
// times random values (between white responses, alpha 0, and white weights,
// alpha 1), the stated number of negative ones, then rounds of a regularised
// least-squares fit: each free weight stays near its target (relative to its
// size), each response near its start clipped into its interval, and every
// linear condition of the facts holds exactly (stated responses, the zero
// sum, orthogonality for a linear trend, predictions at given inputs, sums of
// magnitudes with the current signs). Weights or responses that leave their
// intervals are pulled harder in the next round. The result is written as a
// model file that d56_lattice_weights reads through its recipe's
// "start_from"; it puts the responses onto their grids and meets the
// conditions exactly. A recipe whose "step" is this program takes the fitted
// weights as the model's tables instead.
//
// Usage: g59_g64_start ROOT gK [-v]   (recipe: tools/builder/recipes/gK.json,
// its object "start")
// Fields of "start": "seed"; "r_power" [alpha, spread] (spread: the standard
// deviation of the start responses around the trend); "range" [lo, hi] of the
// responses (default: the facts' range of the design-point values), kept
// "margin" inside; "floor" (smallest free magnitude), "cap" (largest) or
// "classes" [[count, lo, hi], ..] (intervals of magnitude, largest weights
// first, given after "class_round" rounds); "response_spread",
// "weight_spread" (how far responses and weights may move in the fit);
// "adaptive_signs" (the sign targets follow the fit, the count kept by
// turning the smallest weights); "pull_cap"; "rounds".
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>

#include "d56_recipe.h"
#include "kriging.h"
#include "last_bits.h"

namespace tavrel::builder {
namespace {

using facts::number;
using Json = nlohmann::json;

struct Row {
  Vec a;          // a . p = target
  Real target;
};

int run(const std::string& root, const std::string& name, bool verbose) {
  const Json doc = read_json(root + "/data/facts/models/" + name + ".json");
  const Json recipe = read_json(root + "/tools/builder/recipes/" + name + ".json");
  const Json& st = recipe.at("start");
  const Json& fl = doc.at("facts");
  const DesignSetData set = read_set_file(root + "/data/sets/" + doc.at("set").get<std::string>() + ".txt");
  Prng rng(std::stoull(st.at("seed").get<std::string>(), nullptr, 0));
  const int n = set.npts, nin = set.nin;
  std::map<int, double> stated;
  ModelData m = model_from_facts(fl, recipe, name, set, rng, stated);
  bool linear = false;
  for (int k = 1; k <= nin; ++k) linear = linear || m.beta[k] != 0.0;
  auto yscale = [&](Real z) { return m.uselog ? std::log(z - m.offset) : z; };

  const ModelTables t0 = tables_of(m, set);
  const Mat R = correlation_matrix(t0);
  auto trend_at = [&](const std::vector<double>& x) {
    Real v = m.beta[0];
    if (linear)
      for (int k = 1; k <= nin; ++k) v += static_cast<Real>(m.beta[k]) * x[k - 1];
    return v;
  };
  Vec fb(n);
  for (int i = 0; i < n; ++i) {
    std::vector<double> x(nin);
    for (int k = 1; k <= nin; ++k) x[k - 1] = set.at(i + 1, k);
    fb(i) = trend_at(x);
  }

  // Responses: the stated ones and the range.
  std::map<int, Real> fixed_z;
  Real lo = NAN, hi = NAN;
  for (const auto& f : fl) {
    const std::string kind = f.at("kind");
    if (kind == "predict_point") fixed_z[f.at("point")] = number(f.at("value"));
    if (kind == "predict_points_range") lo = number(f.at("min")), hi = number(f.at("max"));
    if (f.value("check", "") == "d56_points_extreme" && f.contains("value"))
      (f.at("which") == "min" ? lo : hi) = number(f.at("value"));
  }
  if (st.contains("range")) lo = number(st.at("range")[0]), hi = number(st.at("range")[1]);
  const Real margin = st.contains("margin") ? number(st.at("margin")) : 0.02L * (hi - lo);

  // Linear conditions that do not depend on the current weights.
  std::vector<Row> rows;
  rows.push_back({Vec::Ones(n), 0});
  if (find_fact(fl, "orthogonal"))
    for (int k = 1; k <= nin; ++k) {
      Vec a(n);
      for (int i = 0; i < n; ++i) a(i) = set.at(i + 1, k);
      rows.push_back({a, 0});
    }
  for (auto [i, z] : fixed_z) rows.push_back({R.row(i - 1).transpose(), yscale(z) - fb(i - 1)});
  for (const auto& f : fl) {
    const bool at = f.at("kind") == "predict_at" && (f.contains("tol") || f.contains("digits") || f.contains("rel"));
    const bool below = f.value("check", "") == "d56_predict_below_beta1";
    if (!at && !below) continue;
    std::vector<double> x;
    if (f.contains("x")) x = facts::numbers(f.at("x"));
    else x.assign(nin, number(f.at("uniform")));
    const auto c = correlations(t0, x.data());
    Vec a(n);
    for (int i = 0; i < n; ++i) a(i) = c[i];
    const Real v = number(f.at("value"));
    rows.push_back({a, below ? -v : yscale(v) - trend_at(x)});
  }
  const Json* abs_sum = find_fact(fl, "pcoef-abs-sum");
  std::vector<std::pair<std::pair<int, int>, Real>> means;
  for (const auto& f : fl)
    if (f.value("check", "") == "d56_mean_abs") means.push_back({{f.at("over")[0], f.at("over")[1]}, number(f.at("value"))});

  // The stated weights, and the free ones from R^alpha times noise.
  Vec p = Vec::Zero(n);
  std::vector<bool> is_stated(n, false);
  for (auto [j, v] : stated) p(j - 1) = v, is_stated[j - 1] = true;
  // Recipe "r_power" [alpha, spread]: weights whose responses are
  // R^alpha times random values: between white responses (alpha 0, the
  // weights of an interpolation of noise) and white weights (alpha 1), with
  // the responses' standard deviation around the trend `spread`.
  if (st.contains("r_power")) {
    const Real alpha = number(st.at("r_power")[0]), spread = number(st.at("r_power")[1]);
    Eigen::SelfAdjointEigenSolver<Mat> eig(R);
    Vec w(n);
    for (int i = 0; i < n; ++i) w(i) = 2 * rng.unit() - 1;
    Vec lam = eig.eigenvalues();
    for (int i = 0; i < n; ++i) lam(i) = std::pow(std::max<Real>(lam(i), 1e-30L), alpha - 1);
    Vec v = eig.eigenvectors() * (lam.asDiagonal() * (eig.eigenvectors().transpose() * w));
    const Vec yv = R * v;
    const Real sd = std::sqrt(yv.squaredNorm() / n);
    for (int i = 0; i < n; ++i)
      if (!is_stated[i]) p(i) = v(i) * spread / sd;
  }
  const Json* neg_fact = find_fact(fl, "pcoef-negative");
  auto fix_signs = [&] {
    if (!neg_fact) return;
    const int want = neg_fact->at("count");
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return std::fabs(p(a)) < std::fabs(p(b)); });
    int have = 0;
    for (int i = 0; i < n; ++i) have += p(i) < 0;
    for (int i : order) {
      if (have == want) break;
      if (is_stated[i]) continue;
      if (have > want && p(i) < 0) p(i) = -p(i), --have;
      else if (have < want && p(i) > 0) p(i) = -p(i), ++have;
    }
  };
  fix_signs();
  const Real floor_abs = st.contains("floor") ? number(st.at("floor")) : 0;
  const Real cap = st.contains("cap") ? number(st.at("cap")) : INFINITY;
  // Each free weight's interval of magnitudes: floor..cap, or by the
  // classes [count, lo, hi] of the recipe's "classes", given to the free
  // weights in the order of their start magnitudes (largest first); the
  // start magnitudes are put into their intervals.
  std::vector<Real> wlo(n, floor_abs), whi(n, cap);
  // Each point's interval of responses: the range, and for a stated count
  // of points above a bound, the points of highest start response above it
  // (with the stated point of the largest value among them) and the others
  // below it.
  std::vector<Real> zlo(n, lo + margin), zhi(n, hi - margin);
  auto assign_responses = [&] {
    const Vec ys = fb + R * p;
    const Json* above = nullptr;
    int at_max = 0;
    for (const auto& f : fl) {
      if (f.value("check", "") == "d56_points_count_above") above = &f;
      if (f.value("check", "") == "d56_points_extreme" && f.at("which") == "max") at_max = f.at("at");
    }
    if (above) {
      const Real bound = number(above->at("bound"));
      std::vector<int> order(n);
      std::iota(order.begin(), order.end(), 0);
      std::sort(order.begin(), order.end(), [&](int a, int b) { return ys(a) > ys(b); });
      if (at_max) order.erase(std::find(order.begin(), order.end(), at_max - 1)), order.insert(order.begin(), at_max - 1);
      const int count = above->at("count");
      for (int q = 0; q < n; ++q) {
        const int i = order[q];
        if (q < count) zlo[i] = bound + margin;
        else zhi[i] = bound - margin;
      }
      if (at_max) zlo[at_max - 1] = hi - margin, zhi[at_max - 1] = hi;
      for (int q = 1; q < n; ++q) zhi[order[q]] = std::min(zhi[order[q]], hi - 2 * margin);
    }
  };
  assign_responses();

  if (verbose) {
    const Vec y = fb + R * p;
    Real asum = 0, a1 = 0, a2 = 0;
    for (int i = 0; i < n; ++i) asum += std::fabs(p(i)), a1 += i < 60 ? std::fabs(p(i)) : 0, a2 += i >= 200 ? std::fabs(p(i)) : 0;
    std::fprintf(stderr, "  start: responses %.5Lg..%.5Lg, |sum| %.6Lg, block means %.4Lg %.4Lg, sum %.4Lg\n", y.minCoeff(), y.maxCoeff(), asum, a1 / 60, a2 / 18, p.sum());
  }
  // Rounds of a regularised least-squares fit of the free weights: each
  // free weight stays near its start (relative to its size), each response
  // near its start clipped into the range, and the linear conditions hold
  // exactly. A response that leaves the range weighs more in the next round.
  auto assign_classes = [&] {
    std::vector<int> order;
    for (int i = 0; i < n; ++i)
      if (!is_stated[i]) order.push_back(i);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return std::fabs(p(a)) > std::fabs(p(b)); });
    std::size_t at = 0;
    for (const auto& c : st.at("classes"))
      for (int q = 0; q < c[0].get<int>() && at < order.size(); ++q, ++at)
        wlo[order[at]] = number(c[1]), whi[order[at]] = number(c[2]);
    if (at != order.size()) throw std::runtime_error("the classes hold " + std::to_string(at) + " of the free weights");
    for (int i : order) {
      const Real a = std::fabs(p(i));
      if (a < wlo[i] || a > whi[i]) p(i) = std::copysign(wlo[i] * std::pow(whi[i] / wlo[i], 0.2L + 0.6L * rng.unit()), p(i));
    }
  };
  const int class_round = st.contains("classes") ? st.value("class_round", 8) : -1;
  Vec p0 = p;
  Vec wy = Vec::Constant(n, 1);
  const Real sy = st.contains("response_spread") ? number(st.at("response_spread")) : 0.1L * (hi - lo);
  const Real sp = st.contains("weight_spread") ? number(st.at("weight_spread")) : 1;
  std::vector<int> fr;
  for (int i = 0; i < n; ++i)
    if (!is_stated[i]) fr.push_back(i);
  const int nf = static_cast<int>(fr.size());
  Mat RF(n, nf);
  for (int c = 0; c < nf; ++c) RF.col(c) = R.col(fr[c]);
  Vec y0 = fb + R * p0;
  Vec pw = Vec::Constant(nf, 1), pt(nf);
  for (int c = 0; c < nf; ++c) pt(c) = p0(fr[c]);
  const int rounds = st.value("rounds", 20);
  // How much harder than at the start a stray weight or response may be pulled.
  const Real pull_cap = st.contains("pull_cap") ? number(st.at("pull_cap")) : 1e4L;
  for (int round = 0; round < rounds; ++round) {
    if (round == class_round) {
      // The classes go by the magnitudes of the fit so far.
      assign_classes();
      fix_signs();
      std::fill(zlo.begin(), zlo.end(), lo + margin), std::fill(zhi.begin(), zhi.end(), hi - margin);
      assign_responses();
      p0 = p;
      for (int c = 0; c < nf; ++c) pt(c) = p0(fr[c]), pw(c) = 1;
      y0 = fb + R * p0;
      wy.setConstant(1);
    }
    Vec cst = fb;
    for (int j = 0; j < n; ++j)
      if (is_stated[j]) cst += R.col(j) * p(j);
    Vec t(n);
    for (int i = 0; i < n; ++i) {
      const Real z = m.uselog ? std::exp(y0(i)) + m.offset : y0(i);
      t(i) = yscale(std::clamp<Real>(z, zlo[i] + margin / 2, zhi[i] - margin / 2));
    }
    std::vector<Row> all = rows;
    if (abs_sum) {
      Vec a(n);
      for (int i = 0; i < n; ++i) a(i) = p(i) < 0 ? -1 : 1;
      all.push_back({a, number(abs_sum->at("value"))});
    }
    for (const auto& [over, mean] : means) {
      Vec a = Vec::Zero(n);
      for (int i = over.first; i <= over.second; ++i) a(i - 1) = p(i - 1) < 0 ? -1 : 1;
      all.push_back({a, mean * (over.second - over.first + 1)});
    }
    const int mc = static_cast<int>(all.size());
    Vec wp(nf);
    for (int c = 0; c < nf; ++c) wp(c) = pw(c) / std::pow(sp * (std::fabs(p0(fr[c])) + wlo[fr[c]] + 0.01L), 2);
    Mat K = Mat::Zero(nf + mc, nf + mc);
    Vec rhs = Vec::Zero(nf + mc);
    const Mat WR = (wy / (sy * sy)).asDiagonal() * RF;
    K.topLeftCorner(nf, nf) = RF.transpose() * WR;
    for (int c = 0; c < nf; ++c) K(c, c) += wp(c);
    rhs.head(nf) = WR.transpose() * (t - cst);
    for (int c = 0; c < nf; ++c) rhs(c) += wp(c) * pt(c);
    for (int r = 0; r < mc; ++r) {
      Real target = all[r].target;
      for (int j = 0; j < n; ++j)
        if (is_stated[j]) target -= all[r].a(j) * p(j);
      for (int c = 0; c < nf; ++c) K(nf + r, c) = K(c, nf + r) = all[r].a(fr[c]);
      rhs(nf + r) = target;
    }
    const Vec sol = K.fullPivLu().solve(rhs);
    for (int c = 0; c < nf; ++c) p(fr[c]) = sol(c);
    // Recipe "adaptive_signs": the targets follow the fit, and the stated
    // count of negative weights is kept by turning the smallest weights of
    // the wrong sign (at the floor's size), which the next round then fits.
    if (st.value("adaptive_signs", false) && neg_fact) {
      p0 = p;
      const int want = neg_fact->at("count");
      int have = 0;
      for (int i = 0; i < n; ++i) have += p0(i) < 0;
      std::vector<int> order(fr);
      std::sort(order.begin(), order.end(), [&](int a, int b) { return std::fabs(p0(a)) < std::fabs(p0(b)); });
      for (int i : order) {
        if (have == want) break;
        if ((have > want) != (p0(i) < 0)) continue;
        have += p0(i) < 0 ? -1 : 1;
        p0(i) = -std::copysign(std::max<Real>(std::fabs(p0(i)), wlo[i] * 1.2L), p0(i));
      }
      for (int c = 0; c < nf; ++c) pt(c) = p0(fr[c]);
    }
    // Weights beyond the cap or below the floor are pulled back harder in
    // the next round, towards a target inside.
    int astray = 0, flipped = 0;
    for (int c = 0; c < nf; ++c) {
      const int i = fr[c];
      const Real a = std::fabs(p(i));
      if (a < wlo[i] || a > whi[i] || (p(i) < 0) != (p0(i) < 0)) {
        ++astray;
        if ((p(i) < 0) != (p0(i) < 0)) ++flipped;
        pw(c) = std::min<Real>(pw(c) * 2, pull_cap);
        pt(c) = std::copysign(std::clamp<Real>(a, wlo[i] * 1.2L, whi[i] * 0.9L), p0(i));
      }
    }
    const Vec y = fb + R * p;
    int outside = 0;
    Real zmin = INFINITY, zmax = -INFINITY;
    for (int i = 0; i < n; ++i) {
      const Real z = m.uselog ? std::exp(y(i)) + m.offset : y(i);
      zmin = std::min(zmin, z), zmax = std::max(zmax, z);
      if (!fixed_z.count(i + 1) && (z < zlo[i] || z > zhi[i])) wy(i) = std::min<Real>(wy(i) * 2, pull_cap), ++outside;
    }
    if (verbose) {
      Real asum = 0;
      for (int i = 0; i < n; ++i) asum += std::fabs(p(i));
      std::string ms;
      for (const auto& [over, mean] : means) {
        Real s = 0;
        for (int i = over.first; i <= over.second; ++i) s += std::fabs(p(i - 1));
        ms += " " + std::to_string(static_cast<double>(s / (over.second - over.first + 1)));
      }
      std::fprintf(stderr, "  round %d: %d outside, %d weights astray (%d signs); weights %.4Lg..%.4Lg (|sum| %.6Lg, means%s), responses %.5Lg..%.5Lg\n", round,
                   outside, astray, flipped, p.minCoeff(), p.maxCoeff(), asum, ms.c_str(), zmin, zmax);
    }
  }
  fix_signs();
  for (int i = 0; i < n; ++i) m.pcoef[i] = is_stated[i] ? static_cast<double>(p(i)) : round15(p(i));
  // A model whose recipe names this program as its step takes these weights
  // as its tables: the responses are then not put onto their grid (see the
  // model's facts declared not met), every other linear condition holds.
  if (recipe.at("step") == "g59_g64_start") {
    tune_sums(m, fl, stated, rng, verbose);
    return write_and_check_recipe(root, m, "g59_g64_start");
  }
  const std::string path = root + "/" + recipe.at("start_from").get<std::string>();
  write_model_file(path, m, {"Starting weights of " + name + ", built by tools/builder/recipes/g59_g64_start.cpp from data/facts/models/" +
                                 name + ".json and the recipe's \"start\"; only the weights are read."});
  std::printf("%s: start written to %s\n", name.c_str(), path.c_str());
  return 0;
}

}  // namespace
}  // namespace tavrel::builder

int main(int argc, char** argv) {
  return tavrel::builder::recipe_main(argc, argv, "g59_g64_start", "ROOT gK [-v]", [&] { return tavrel::builder::run(argv[1], argv[2], argc > 3 && std::string(argv[3]) == "-v"); });
}
