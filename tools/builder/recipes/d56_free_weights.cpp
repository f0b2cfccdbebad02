// Builds the tables of a model whose facts put no condition on its values at
// the design points (g57, g60, g63 over D56; g53, g54, g55 over D22): the
// point weights are chosen directly. The free weights start as the weights of random responses around
// the trend, are scaled to the stated magnitudes, given the stated signs,
// counts, block means, sum of magnitudes and orthogonality, and written as
// 15-digit decimals; the sums are then met in the last digits. Every fact is
// checked by the fact checker at the end.
//
// Usage: d56_free_weights ROOT gK   (recipe: tools/builder/recipes/gK.json)
// Recipe fields: "step" (the tool that builds the model), "seed"; "spread" (half-width of the random responses
// around the trend, on the scale of yj); "beta" (entries the facts leave open) and the theta settings of
// tools/builder/README.md.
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

namespace tavrel::builder {
namespace {

using facts::number;
using Json = nlohmann::json;

// Scales the free entries in `idx` so that their magnitudes have the mean `mean`.
void scale_mean(std::vector<Real>& p, const std::vector<int>& idx, Real mean, const std::vector<bool>& stated) {
  Real fixed = 0, free = 0;
  int n = 0;
  for (int i : idx) {
    (stated[i] ? fixed : free) += std::fabs(p[i]);
    ++n;
  }
  const Real want_free = mean * n - fixed;
  if (free <= 0 || want_free <= 0) throw std::runtime_error("cannot reach the stated mean magnitude");
  for (int i : idx)
    if (!stated[i]) p[i] *= want_free / free;
}

int run(const std::string& root, const std::string& name) {
  const Json doc = read_json(root + "/data/facts/models/" + name + ".json");
  const Json recipe = read_json(root + "/tools/builder/recipes/" + name + ".json");
  const Json& fl = doc.at("facts");
  const DesignSetData set = read_set_file(root + "/data/sets/" + doc.at("set").get<std::string>() + ".txt");
  Prng rng(std::stoull(recipe.at("seed").get<std::string>(), nullptr, 0));
  const int n = set.npts, nin = set.nin;
  std::map<int, double> stated;
  ModelData m = model_from_facts(fl, recipe, name, set, rng, stated);

  // Weights of random responses around the trend.
  const Mat R = correlation_matrix(tables_of(m, set));
  const Solver solver(R);
  Vec y(n);
  const Real spread = number(recipe.at("spread"));
  for (int i = 0; i < n; ++i) y(i) = spread * (2 * rng.unit() - 1);
  const Vec w = solver.solve(y);
  std::vector<Real> p(n);
  std::vector<bool> is_stated(n, false);
  for (int i = 0; i < n; ++i) p[i] = w(i);
  for (auto [i, v] : stated) p[i - 1] = v, is_stated[i - 1] = true;

  // The largest free magnitude stays below the smallest magnitude that the
  // facts single out (the extremes, the entries of largest magnitude).
  Real cap = INFINITY, floor_abs = 0;
  for (const auto& f : fl) {
    if (f.value("table", "") != "pcoef" && f.value("check", "") != "d56_largest_entries") continue;
    const std::string kind = f.at("kind");
    if (kind == "extreme" && f.at("which") != "min_abs") cap = std::min<Real>(cap, std::fabs(number(f.at("value"))));
    if (kind == "extreme" && f.at("which") == "min_abs") floor_abs = std::fabs(number(f.at("value")));
    if (f.value("check", "") == "d56_largest_entries" || f.value("check", "") == "d56_count_abs_above")
      if (f.contains("at"))
        for (const auto& i : f.at("at")) cap = std::min<Real>(cap, std::fabs(stated.at(i.get<int>())));
  }
  Real mx = 0;
  for (int i = 0; i < n; ++i)
    if (!is_stated[i]) mx = std::max(mx, std::fabs(p[i]));
  const Real target_max = recipe.contains("free_max") ? number(recipe.at("free_max")) : 0.8L * cap;
  for (int i = 0; i < n; ++i)
    if (!is_stated[i]) p[i] *= target_max / mx;

  // Signs: flip the free weights of smallest magnitude until the counts hold.
  const Json* neg_fact = find_fact(fl, "pcoef-negative");
  auto fix_signs = [&] {
    if (!neg_fact) return;
    const int want = neg_fact->at("count");
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return std::fabs(p[a]) < std::fabs(p[b]); });
    int have = static_cast<int>(std::count_if(p.begin(), p.end(), [](Real v) { return v < 0; }));
    for (int i : order) {
      if (have == want) break;
      if (is_stated[i]) continue;
      if (have > want && p[i] < 0) p[i] = -p[i], --have;
      else if (have < want && p[i] > 0) p[i] = -p[i], ++have;
    }
  };

  // Magnitude facts, signs, then the zero sum (and orthogonality to the
  // trend terms); a few rounds, since each step disturbs the others a little.
  std::vector<std::pair<std::vector<int>, Real>> means;
  for (const auto& f : fl)
    if (f.value("check", "") == "d56_mean_abs") {
      std::vector<int> idx;
      for (int i = f.at("over")[0].get<int>(); i <= f.at("over")[1].get<int>(); ++i) idx.push_back(i - 1);
      means.emplace_back(idx, number(f.at("value")));
    }
  // The stated sum of magnitudes: given as such, or as the sums of the
  // positive and of the negative weights.
  double abs_total = NAN;
  for (const auto& f : fl) {
    const std::string check = f.value("check", "");
    if (f.at("id") == "pcoef-abs-sum" || check == "g45_55_abs_sum") abs_total = number(f.at("value"));
    if (check == "g45_55_sign_sums") abs_total = number(f.at("positive")) - number(f.at("negative"));
  }
  const bool orthogonal = find_fact(fl, "orthogonal") != nullptr;
  std::vector<int> all(n);
  std::iota(all.begin(), all.end(), 0);
  for (int round = 0; round < 40; ++round) {
    for (const auto& [idx, mean] : means) scale_mean(p, idx, mean, is_stated);
    if (!std::isnan(abs_total)) scale_mean(p, all, abs_total / n, is_stated);
    for (int i = 0; i < n; ++i) {
      if (is_stated[i]) continue;
      // Clipped values spread out, so that no two weights coincide.
      if (std::fabs(p[i]) < floor_abs * 1.5L) p[i] = std::copysign(floor_abs * (1.5L + rng.unit()), p[i]);
      if (std::fabs(p[i]) > 0.95L * cap) p[i] = std::copysign(cap * (0.8L + 0.15L * rng.unit()), p[i]);
    }
    fix_signs();
    if (!orthogonal) {
      // Zero sum by scaling the free positive and free negative weights
      // apart, which keeps every sign and the sum of magnitudes.
      Real pos = 0, neg = 0, fixed = 0, fixed_abs = 0;
      for (int i = 0; i < n; ++i) {
        if (is_stated[i]) fixed += p[i], fixed_abs += std::fabs(p[i]);
        else (p[i] > 0 ? pos : neg) += std::fabs(p[i]);
      }
      const Real total = pos + neg;  // keep the free magnitudes' total
      // a pos - b neg = -fixed, a pos + b neg = total
      const Real a = (total - fixed) / (2 * pos), b = (total + fixed) / (2 * neg);
      for (int i = 0; i < n; ++i)
        if (!is_stated[i]) p[i] *= p[i] > 0 ? a : b;
      continue;
    }
    // Zero sum and zero moments by the least change of the free weights.
    std::vector<Vec> rows{Vec::Ones(n)};
    for (int k = 1; k <= nin; ++k) {
      Vec r(n);
      for (int i = 0; i < n; ++i) r(i) = set.at(i + 1, k);
      rows.push_back(r);
    }
    const int mc = static_cast<int>(rows.size());
    Mat A(mc, n);
    for (int c = 0; c < mc; ++c) A.row(c) = rows[c].transpose();
    for (int i = 0; i < n; ++i)
      if (is_stated[i]) A.col(i).setZero();
    Vec pv(n);
    for (int i = 0; i < n; ++i) pv(i) = p[i];
    Vec full_r(mc);
    for (int c = 0; c < mc; ++c) full_r(c) = rows[c].dot(pv);
    const Vec d = A.transpose() * (A * A.transpose()).ldlt().solve(full_r);
    for (int i = 0; i < n; ++i)
      if (!is_stated[i]) p[i] -= d(i);
  }

  for (int i = 0; i < n; ++i) m.pcoef[i] = is_stated[i] ? static_cast<double>(p[i]) : round15(p[i]);
  tune_sums(m, fl, stated, rng, false);

  return write_and_check_recipe(root, m, "d56_free_weights");
}

}  // namespace
}  // namespace tavrel::builder

int main(int argc, char** argv) {
  return tavrel::builder::recipe_main(argc, argv, "d56_free_weights", "ROOT gK", [&] { return tavrel::builder::run(argv[1], argv[2]); });
}
