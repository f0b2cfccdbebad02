// Builds the tables of a model over D56 whose values at the design points
// are decimals (g56, g58, g59, g61, g62, g64 to g68): the responses at the
// design points lie on a decimal grid (per point: 0.01 or 0.001), the point
// weights are solved from them, and the stated linear facts (stated weights,
// predictions at given inputs, the zero sum, orthogonality for a linear
// trend) are met by integer moves of the responses (a closest-vector search
// of the library) and a slack within the stated tolerance. Responses on a
// logarithmic scale are moved and linearised again until the conditions
// hold. The sums are then met in the last digits, and every fact is checked.
//
// Usage: d56_lattice_weights ROOT gK   (recipe: tools/builder/recipes/gK.json)
// Recipe fields: "step" (the tool that builds the model), "seed";
// "response_range" [lo, hi] where the facts state
// none; "slack_share" (default 0.3); "attempts" (default 8); "initial_weights"
// (bands of magnitudes of the free weights) or "start_from" (a model file
// whose weights give the starting responses), with "keep_small" (weights
// below this size keep their sign) and "pcoef_targets"; "lattice_points"
// (default 160); "fix_rounding".
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>

#include "d56_recipe.h"
#include "kriging.h"
#include "last_bits.h"
#include "lattice.h"

namespace tavrel::builder {
namespace {

using facts::number;
using Json = nlohmann::json;

Real tolerance_of(const Json& f, Real value) {
  Real t = INFINITY;
  if (f.contains("tol")) t = std::min<Real>(t, number(f.at("tol")));
  if (f.contains("rel")) t = std::min<Real>(t, number(f.at("rel")) * std::fabs(value));
  if (f.contains("digits")) t = std::min<Real>(t, 0.5L * std::pow(10.0L, std::floor(std::log10(std::fabs(value))) - f.at("digits").get<int>() + 1));
  return t;
}

struct Cond {
  std::string id;
  Vec c;           // c . pcoef = target
  Real target = 0;
  Real tol = 0;    // met to this, beyond the slack (0: by the slack alone)
};

int run(const std::string& root, const std::string& name, bool verbose) {
  const Json doc = read_json(root + "/data/facts/models/" + name + ".json");
  const Json recipe = read_json(root + "/tools/builder/recipes/" + name + ".json");
  const Json& fl = doc.at("facts");
  const DesignSetData set = read_set_file(root + "/data/sets/" + doc.at("set").get<std::string>() + ".txt");
  Prng rng(std::stoull(recipe.at("seed").get<std::string>(), nullptr, 0));
  const int n = set.npts, nin = set.nin;

  std::map<int, double> stated;
  ModelData m = model_from_facts(fl, recipe, name, set, rng, stated);
  std::map<int, Real> stated_response;  // point -> response
  int decimals = 3;
  std::set<int> three_places;  // points allowed three decimals where the rest have two
  Real tol_points = 0, rel_points = 0, lo = NAN, hi = NAN;
  for (const auto& f : fl) {
    const std::string kind = f.at("kind");
    if (kind == "predict_points") {
      const int d = f.at("decimals");
      if (d < decimals || f.contains("except_points")) {
        decimals = std::min(decimals, d);
        if (f.contains("except_points"))
          for (const auto& i : f.at("except_points")) three_places.insert(i.get<int>());
      }
      if (f.contains("tol")) tol_points = tol_points ? std::min<Real>(tol_points, number(f.at("tol"))) : number(f.at("tol"));
      if (f.contains("rel")) rel_points = number(f.at("rel"));
    } else if (kind == "predict_points_range") {
      lo = number(f.at("min"));
      hi = number(f.at("max"));
      stated_response[f.at("argmin")] = lo;
      stated_response[f.at("argmax")] = hi;
    } else if (kind == "predict_point" && (f.contains("tol") || f.contains("rel"))) {
      stated_response[f.at("point")] = number(f.at("value"));
    }
  }
  if (recipe.contains("response_range")) lo = number(recipe.at("response_range")[0]), hi = number(recipe.at("response_range")[1]);
  if (!(lo < hi) && !recipe.contains("initial_weights")) throw std::runtime_error("no range of responses: give response_range in the recipe");
  bool linear = false;
  for (int k = 1; k <= nin; ++k) linear = linear || m.beta[k] != 0.0;

  // Grid step and slack of every point, on the output scale.
  std::vector<Real> h(n), slack(n);
  const Real share = recipe.contains("slack_share") ? number(recipe.at("slack_share")) : 0.3L;
  for (int i = 0; i < n; ++i) {
    h[i] = std::pow(10.0L, -(three_places.count(i + 1) ? 3 : decimals));
    Real t = tol_points > 0 ? tol_points : INFINITY;
    if (rel_points > 0) t = std::min<Real>(t, rel_points * lo);
    slack[i] = share * t;
  }

  const ModelTables t0 = tables_of(m, set);
  const Mat R = correlation_matrix(t0);
  const Solver solver(R);
  auto yscale = [&](Real z) { return m.uselog ? std::log(z - m.offset) : z; };
  auto dyscale = [&](Real z) { return m.uselog ? 1 / (z - m.offset) : 1; };
  Vec fb(n);
  for (int i = 0; i < n; ++i) {
    Real v = m.beta[0];
    if (linear)
      for (int k = 1; k <= nin; ++k) v += static_cast<Real>(m.beta[k]) * set.at(i + 1, k);
    fb(i) = v;
  }

  // The linear conditions on pcoef.
  std::vector<Cond> conds;
  for (auto [j, v] : stated) {
    Cond c{"pcoef(" + std::to_string(j) + ")", Vec::Zero(n), v, 0};
    c.c(j - 1) = 1;
    conds.push_back(c);
  }
  for (const auto& f : fl) {
    const std::string kind = f.at("kind");
    if (kind == "sum" && f.value("table", "") == "pcoef") {
      // Met by the slack here, and in the last digits afterwards.
      conds.push_back({f.at("id"), Vec::Ones(n), 0, 0});
      break;
    }
  }
  if (find_fact(fl, "orthogonal"))
    for (int k = 1; k <= nin; ++k) {
      Cond c{"orthogonal-" + std::to_string(k), Vec(n), 0, 0};
      for (int i = 0; i < n; ++i) c.c(i) = set.at(i + 1, k);
      conds.push_back(c);
    }
  for (const auto& f : fl) {
    if (f.at("kind") != "predict_at" || !(f.contains("tol") || f.contains("digits") || f.contains("rel"))) continue;
    std::vector<double> x;
    if (f.contains("x")) x = facts::numbers(f.at("x"));
    else x.assign(nin, number(f.at("uniform")));
    const auto r = correlations(t0, x.data());
    Cond c{f.at("id"), Vec(n), 0, 0};
    for (int i = 0; i < n; ++i) c.c(i) = r[i];
    Real trend = m.beta[0];
    if (linear)
      for (int k = 1; k <= nin; ++k) trend += static_cast<Real>(m.beta[k]) * x[k - 1];
    const Real value = number(f.at("value"));
    c.target = yscale(value) - trend;
    c.tol = 0.5L * tolerance_of(f, value) * dyscale(value);
    conds.push_back(c);
  }
  // The distance below beta(1) at a given input (a constant-trend model far
  // out, where only a few points still reach): a linear condition too.
  for (const auto& f : fl) {
    if (f.value("check", "") != "d56_predict_below_beta1") continue;
    std::vector<double> x;
    if (f.contains("x")) x = facts::numbers(f.at("x"));
    else x.assign(nin, number(f.at("uniform")));
    const auto r = correlations(t0, x.data());
    Cond c{f.at("id"), Vec(n), 0, 0};
    for (int i = 0; i < n; ++i) c.c(i) = r[i];
    const Real value = number(f.at("value"));
    c.target = -value;
    c.tol = 0.5L * tolerance_of(f, value);
    conds.push_back(c);
  }
  // With a start from earlier weights the signs are known, and the sum of
  // magnitudes is the linear condition sum sign(p0(i)) p(i) = stated.
  // (Without a stated sum of magnitudes, the recipe's "keep_small" alone
  // still keeps the small weights' signs.)
  const Json* abs_sum_fact = find_fact(fl, "pcoef-abs-sum");
  if (recipe.contains("start_from") && (abs_sum_fact || recipe.contains("keep_small")))
    if (const Json* f = abs_sum_fact; true) {
      const ModelData prev = read_model_file(root + "/" + recipe.at("start_from").get<std::string>());
      if (f) {
        Cond c{"abs-sum", Vec(n), number(f->at("value")), 0.3L * tolerance_of(*f, number(f->at("value")))};
        for (int i = 0; i < n; ++i) c.c(i) = prev.pcoef[i] < 0 ? -1 : 1;
        conds.push_back(c);
      }
      // Small weights keep their sign: each stays within half its size.
      const Real keep = recipe.contains("keep_small") ? number(recipe.at("keep_small")) : 0;
      for (int i = 0; i < n; ++i)
        if (std::fabs(prev.pcoef[i]) < keep && !stated.count(i + 1) && !(recipe.contains("pcoef_targets") && recipe.at("pcoef_targets").contains(std::to_string(i + 1)))) {
          Cond k{"keep-" + std::to_string(i + 1), Vec::Zero(n), prev.pcoef[i], 0.5L * std::fabs(prev.pcoef[i])};
          k.c(i) = 1;
          conds.push_back(k);
        }
    }
  // Weights moved to a chosen value (within a tolerance): "pcoef_targets":
  // {"i": ["value", "tol"]}, to give a weight its sign or its size.
  if (recipe.contains("pcoef_targets"))
    for (const auto& [k, v] : recipe.at("pcoef_targets").items()) {
      Cond c{"target-" + k, Vec::Zero(n), number(v[0]), number(v[1])};
      c.c(std::stoi(k) - 1) = 1;
      conds.push_back(c);
    }
  const int mc = static_cast<int>(conds.size());
  Mat C(n, mc);
  for (int c = 0; c < mc; ++c) C.col(c) = conds[c].c;
  const Mat A = solver.solve(C).transpose();  // conditions on y - fb
  Vec b(mc);
  for (int c = 0; c < mc; ++c) b(c) = conds[c].target + A.row(c).dot(fb);

  // Responses: stated ones fixed, the others random on their grid, or
  // (recipe "initial_weights") the responses of chosen weights: random
  // magnitudes of the given scale, below "cap" and above "floor", the stated
  // signs and sum of magnitudes, so that the solved weights keep that profile.
  std::vector<long> grid(n);
  std::vector<bool> is_free(n, true);
  if (recipe.contains("start_from")) {
    // The weights of an earlier build (for instance the library's
    // build_model, whose grid is one step for all points): its responses,
    // each put onto its own point's grid, are the start.
    const ModelData prev = read_model_file(root + "/" + recipe.at("start_from").get<std::string>());
    Vec pv(n);
    for (int i = 0; i < n; ++i) pv(i) = prev.pcoef[i];
    const Vec y0 = fb + R * pv;
    for (int i = 0; i < n; ++i) grid[i] = std::lround((m.uselog ? std::exp(y0(i)) + m.offset : y0(i)) / h[i]);
  } else if (recipe.contains("initial_weights")) {
    const Json& iw = recipe.at("initial_weights");
    // Magnitudes of the free weights in bands [count, lo, hi], log-uniform
    // within a band; the bands together hold every free weight.
    std::vector<int> free_w;
    for (int i = 0; i < n; ++i)
      if (!stated.count(i + 1)) free_w.push_back(i);
    rng.shuffle(free_w);
    std::vector<Real> p0(n, 0);
    std::vector<int> band_of(n, -1);
    std::size_t at = 0;
    for (std::size_t bnd = 0; bnd < iw.at("bands").size(); ++bnd) {
      const Json& band = iw.at("bands")[bnd];
      const Real blo = number(band[1]), bhi = number(band[2]);
      for (int c = 0; c < band[0].get<int>(); ++c, ++at) {
        if (at >= free_w.size()) throw std::runtime_error("the bands hold more weights than are free");
        const int i = free_w[at];
        p0[i] = std::exp(std::log(blo) + rng.unit() * (std::log(bhi) - std::log(blo))) * (rng.unit() < 0.5 ? -1 : 1);
        band_of[i] = static_cast<int>(bnd);
      }
    }
    if (at != free_w.size()) throw std::runtime_error("the bands hold " + std::to_string(at) + " of the " + std::to_string(free_w.size()) + " free weights");
    for (auto [j, v] : stated) p0[j - 1] = v;
    if (const Json* f = find_fact(fl, "pcoef-negative")) {
      std::vector<int> order(n);
      std::iota(order.begin(), order.end(), 0);
      rng.shuffle(order);
      int have = static_cast<int>(std::count_if(p0.begin(), p0.end(), [](Real v) { return v < 0; }));
      const int want = f->at("count");
      for (int i : order) {
        if (have == want) break;
        if (stated.count(i + 1)) continue;
        if (have > want && p0[i] < 0) p0[i] = -p0[i], --have;
        else if (have < want && p0[i] > 0) p0[i] = -p0[i], ++have;
      }
    }
    if (iw.contains("abs_sum")) {  // scale the band "abs_sum_band" to the stated sum of magnitudes
      const int sb = iw.value("abs_sum_band", 0);
      Real other = 0, in_band = 0;
      for (int i = 0; i < n; ++i) (band_of[i] == sb ? in_band : other) += std::fabs(p0[i]);
      const Real k = (number(iw.at("abs_sum")) - other) / in_band;
      for (int i = 0; i < n; ++i)
        if (band_of[i] == sb) p0[i] *= k;
    }
    // Zero sum: shift the free weights' sum by scaling positives and negatives apart.
    Real pos = 0, neg = 0, fixed = 0;
    for (int i = 0; i < n; ++i) {
      if (stated.count(i + 1)) fixed += p0[i];
      else (p0[i] > 0 ? pos : neg) += std::fabs(p0[i]);
    }
    const Real total = pos + neg, a = (total - fixed) / (2 * pos), bneg = (total + fixed) / (2 * neg);
    for (int i = 0; i < n; ++i)
      if (!stated.count(i + 1)) p0[i] *= p0[i] > 0 ? a : bneg;
    Vec pv(n);
    for (int i = 0; i < n; ++i) pv(i) = p0[i];
    const Vec y0 = fb + R * pv;
    // With a stated range the responses are clipped into it (2% inside).
    const bool ranged = lo < hi;
    const Real span = hi - lo;
    for (int i = 0; i < n; ++i) {
      Real z = m.uselog ? std::exp(y0(i)) + m.offset : y0(i);
      if (ranged) z = std::clamp<Real>(z, lo + 0.02L * span, hi - 0.02L * span);
      grid[i] = std::lround(z / h[i]);
    }
    if (!ranged) lo = -1e9, hi = 1e9;
  } else {
    for (int i = 0; i < n; ++i) {
      const Real z = lo + (hi - lo) * (0.05L + 0.9L * rng.unit());
      grid[i] = std::lround(z / h[i]);
    }
  }
  for (auto [p, v] : stated_response) is_free[p - 1] = false, grid[p - 1] = std::lround(static_cast<Real>(v) / h[p - 1]);
  auto y_of = [&](const std::vector<long>& g) {
    Vec y(n);
    for (int i = 0; i < n; ++i) y(i) = yscale(g[i] * h[i]);
    return y;
  };
  std::vector<int> free;
  for (int i = 0; i < n; ++i)
    if (is_free[i]) free.push_back(i);

  // Continuous correction of the free responses, then back onto the grid.
  for (int round = 0; round < 3; ++round) {
    Vec y = y_of(grid);
    Mat Af(mc, free.size());
    for (std::size_t c = 0; c < free.size(); ++c) Af.col(c) = A.col(free[c]);
    const Vec r = b - A * y;
    const Vec d = Af.transpose() * (Af * Af.transpose()).ldlt().solve(r);
    for (std::size_t c = 0; c < free.size(); ++c) {
      const int i = free[c];
      const Real z = m.uselog ? std::exp(y(i) + d(c)) + m.offset : y(i) + d(c);
      grid[i] = std::clamp<long>(std::lround(z / h[i]), std::lround(lo / h[i]) + 1, std::lround(hi / h[i]) - 1);
    }
  }

  // Slack in y units and the metric of the conditions.
  Vec sl(n);
  for (int i = 0; i < n; ++i) sl(i) = slack[i] * dyscale(grid[i] * h[i]);
  auto metric = [&] {
    const Mat AD = A * sl.asDiagonal();
    Mat G = AD * AD.transpose();
    for (int c = 0; c < mc; ++c) G(c, c) += conds[c].tol * conds[c].tol;
    return G;
  };
  Mat G = metric();
  Eigen::LLT<Mat> llt(G);
  auto used = [&](const std::vector<long>& g) { return llt.matrixL().solve(Vec(b - A * y_of(g))).norm(); };
  const int attempts = recipe.value("attempts", 8);
  for (int attempt = 0; attempt < attempts && used(grid) > 0.7L; ++attempt) {
    // Steps of the free responses, linearised at the current grid.
    std::vector<int> idx = free;
    rng.shuffle(idx);
    const int q = std::min<int>(static_cast<int>(idx.size()), recipe.value("lattice_points", 160));
    idx.resize(q);
    Mat steps(mc, q);
    for (int c = 0; c < q; ++c) {
      const int i = idx[c];
      steps.col(c) = A.col(i) * (yscale((grid[i] + 1) * h[i]) - yscale(grid[i] * h[i]));
    }
    const Vec r = b - A * y_of(grid);
    const Real before = used(grid);
    std::vector<long> delta;
    try {
      delta = closest_combination(steps, r, G, 4 * std::sqrt(static_cast<Real>(q)) * (1 + attempt % 4));
    } catch (const std::exception& e) {  // a reduction that does not converge: try the next subset
      if (verbose) std::fprintf(stderr, "  attempt %d: %s\n", attempt, e.what());
      continue;
    }
    if (delta.empty()) continue;
    std::vector<long> g2 = grid;
    for (int c = 0; c < q; ++c) g2[idx[c]] += delta[c];
    const Real after = used(g2);
    if (verbose) std::fprintf(stderr, "  attempt %d: slack used %.3Le -> %.3Le\n", attempt, before, after);
    if (after < before) grid = g2;
  }

  // The slack: least weighted change of the responses that meets every
  // condition (within its own tolerance).
  const Vec y1 = y_of(grid);
  const Vec r = b - A * y1;
  const Mat AD = A * sl.asDiagonal();
  const Vec e = sl.asDiagonal() * (AD.transpose() * G.ldlt().solve(r));
  Real emax = 0;
  for (int i = 0; i < n; ++i) emax = std::max(emax, std::fabs(e(i)) / sl(i));
  if (verbose) std::fprintf(stderr, "  slack used: %.3Lf of the allowed\n", emax);
  if (emax > 1) throw std::runtime_error("the conditions cannot be met within the slack of the responses");
  const Vec p = solver.solve(Vec(y1 + e - fb));
  for (int i = 0; i < n; ++i) m.pcoef[i] = round15(p(i));
  for (auto [j, v] : stated) m.pcoef[j - 1] = v;
  // Recipe "fix_rounding": writing the weights as 15-digit decimals moves
  // the responses by up to a few 1e-13 where large weights lie close
  // together; one-unit steps of the 15th digit of the free weights, taken
  // while they bring the responses' squared distances to their grid values
  // (relative to the stated tolerance) down, take that back.
  if (recipe.value("fix_rounding", false) && !m.uselog) {
    const Real share_inv = 1 / share;
    Vec pv(n);
    for (int i = 0; i < n; ++i) pv(i) = m.pcoef[i];
    Vec E = fb + R * pv - y_of(grid);
    Vec w(n);
    for (int i = 0; i < n; ++i) w(i) = 1 / std::pow(slack[i] * share_inv, 2);
    const Vec rr = (R.array().square().matrix().transpose() * w);
    auto unit = [](double v) { return std::pow(10.0L, std::floor(std::log10(std::fabs(static_cast<Real>(v)))) - 14); };
    auto worst = [&] {
      Real q = 0;
      for (int i = 0; i < n; ++i) q = std::max(q, std::fabs(E(i)) * std::sqrt(w(i)));
      return q;
    };
    const Real before = worst();
    int steps_taken = 0;
    for (; steps_taken < 20 * n; ++steps_taken) {
      const Vec g = R.transpose() * (w.asDiagonal() * E);
      Real best = 0;
      int bj = -1;
      Real bs = 0;
      for (int j = 0; j < n; ++j) {
        if (stated.count(j + 1)) continue;
        const Real u = unit(m.pcoef[j]);
        for (Real sgn : {-1.0L, 1.0L}) {
          const Real d = 2 * sgn * u * g(j) + u * u * rr(j);
          if (d < best) best = d, bj = j, bs = sgn * u;
        }
      }
      if (bj < 0) break;
      const double nv = round15(static_cast<Real>(m.pcoef[bj]) + bs);
      E += R.col(bj) * (static_cast<Real>(nv) - static_cast<Real>(m.pcoef[bj]));
      m.pcoef[bj] = nv;
    }
    if (verbose) std::fprintf(stderr, "  rounding: %d steps, worst response %.3Lf -> %.3Lf of the tolerance\n", steps_taken, before, worst());
  }
  tune_sums(m, fl, stated, rng, verbose);

  return write_and_check_recipe(root, m, "d56_lattice_weights");
}

}  // namespace
}  // namespace tavrel::builder

int main(int argc, char** argv) {
  return tavrel::builder::recipe_main(argc, argv, "d56_lattice_weights", "ROOT gK [-v]", [&] { return tavrel::builder::run(argv[1], argv[2], argc > 3 && std::string(argv[3]) == "-v"); });
}
