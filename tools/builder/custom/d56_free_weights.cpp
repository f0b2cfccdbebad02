// Stage d56_free_weights: the weights of a model whose facts put no
// condition on its values at the design points (g57, g60, g63 over D56;
// g53, g54, g55 over D22) are chosen directly. The free weights start as the
// weights of random responses around the trend, are scaled to the stated
// magnitudes, given the stated signs, counts, block means, sum of magnitudes
// and orthogonality, and written as 15-digit decimals.
// Options: "spread" (half-width of the random responses around the trend).
// The largest free magnitude is 0.8 of the smallest magnitude the facts
// single out.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "d56_model.h"
#include "decimals.h"
#include "fact_check.h"

namespace tavrel::builder {
namespace {

using facts::number;

struct FreeWeights {
  std::vector<Real> p;
  std::vector<bool> stated;
};

// Scales the free entries in `idx` so that their magnitudes have the mean `mean`.
void scale_mean(FreeWeights& w, const std::vector<int>& idx, Real mean) {
  Real fixed = 0, free = 0;
  for (int i : idx) (w.stated[i] ? fixed : free) += std::fabs(w.p[i]);
  const Real want_free = mean * static_cast<Real>(idx.size()) - fixed;
  if (free <= 0 || want_free <= 0) throw std::runtime_error("cannot reach the stated mean magnitude");
  for (int i : idx)
    if (!w.stated[i]) w.p[i] *= want_free / free;
}

// The weights of random responses around the trend, the stated ones in place.
FreeWeights random_weights(const ModelData& m, const DesignSetData& set, Real spread, Prng& rng) {
  const int n = set.npts;
  const Solver solver(correlation_matrix(tables_of(m, set)));
  Vec y(n);
  for (int i = 0; i < n; ++i) y(i) = spread * (2 * rng.unit() - 1);
  const Vec w = solver.solve(y);
  FreeWeights fw{std::vector<Real>(n), std::vector<bool>(n, false)};
  for (int i = 0; i < n; ++i) fw.p[i] = w(i);
  return fw;
}

// The largest free magnitude stays below the smallest magnitude that the
// facts single out (the extremes, the entries of largest magnitude); the
// smallest stated magnitude (min_abs) is the floor.
void magnitude_bounds(const Json& fl, const std::map<int, double>& stated, Real& cap, Real& floor_abs) {
  cap = INFINITY, floor_abs = 0;
  for (const auto& f : fl) {
    const std::string check = f.value("check", "");
    if (f.value("table", "") != "pcoef" && check != "d56_largest_entries") continue;
    const std::string kind = f.at("kind");
    if (kind == "extreme" && f.at("which") != "min_abs") cap = std::min<Real>(cap, std::fabs(number(f.at("value"))));
    if (kind == "extreme" && f.at("which") == "min_abs") floor_abs = std::fabs(number(f.at("value")));
    if ((check == "d56_largest_entries" || check == "d56_count_abs_above") && f.contains("at"))
      for (const auto& i : f.at("at")) cap = std::min<Real>(cap, std::fabs(stated.at(i.get<int>())));
  }
}

// Flips the free weights of smallest magnitude until `want` are negative.
void fix_signs(FreeWeights& w, int want) {
  const int n = static_cast<int>(w.p.size());
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int a, int b) { return std::fabs(w.p[a]) < std::fabs(w.p[b]); });
  int have = static_cast<int>(std::count_if(w.p.begin(), w.p.end(), [](Real v) { return v < 0; }));
  for (int i : order) {
    if (have == want) break;
    if (w.stated[i]) continue;
    if (have > want && w.p[i] < 0) w.p[i] = -w.p[i], --have;
    else if (have < want && w.p[i] > 0) w.p[i] = -w.p[i], ++have;
  }
}

// Zero sum by scaling the free positive and free negative weights apart,
// which keeps every sign and the free magnitudes' total.
void zero_sum_by_signs(FreeWeights& w) {
  Real pos = 0, neg = 0, fixed = 0;
  for (std::size_t i = 0; i < w.p.size(); ++i) {
    if (w.stated[i]) fixed += w.p[i];
    else (w.p[i] > 0 ? pos : neg) += std::fabs(w.p[i]);
  }
  const Real total = pos + neg;
  // a pos - b neg = -fixed, a pos + b neg = total
  const Real a = (total - fixed) / (2 * pos), b = (total + fixed) / (2 * neg);
  for (std::size_t i = 0; i < w.p.size(); ++i)
    if (!w.stated[i]) w.p[i] *= w.p[i] > 0 ? a : b;
}

// Zero sum and zero moments (orthogonality to the trend terms) by the least
// change of the free weights.
void zero_moments(FreeWeights& w, const DesignSetData& set) {
  const int n = set.npts;
  std::vector<Vec> rows{Vec::Ones(n)};
  for (int k = 1; k <= set.nin; ++k) {
    Vec r(n);
    for (int i = 0; i < n; ++i) r(i) = set.at(i + 1, k);
    rows.push_back(r);
  }
  const int mc = static_cast<int>(rows.size());
  Mat A(mc, n);
  for (int c = 0; c < mc; ++c) A.row(c) = rows[c].transpose();
  for (int i = 0; i < n; ++i)
    if (w.stated[i]) A.col(i).setZero();
  Vec pv(n);
  for (int i = 0; i < n; ++i) pv(i) = w.p[i];
  Vec full_r(mc);
  for (int c = 0; c < mc; ++c) full_r(c) = rows[c].dot(pv);
  const Vec d = A.transpose() * (A * A.transpose()).ldlt().solve(full_r);
  for (int i = 0; i < n; ++i)
    if (!w.stated[i]) w.p[i] -= d(i);
}

// The stated mean magnitudes of blocks of weights (d56_mean_abs).
std::vector<std::pair<std::vector<int>, Real>> block_means(const Json& fl) {
  std::vector<std::pair<std::vector<int>, Real>> means;
  for (const auto& f : fl)
    if (f.value("check", "") == "d56_mean_abs") {
      std::vector<int> idx;
      for (int i = f.at("over")[0].get<int>(); i <= f.at("over")[1].get<int>(); ++i) idx.push_back(i - 1);
      means.emplace_back(idx, number(f.at("value")));
    }
  return means;
}

// The stated sum of magnitudes: given as such, or as the sums of the
// positive and of the negative weights; NaN when none is stated.
double abs_sum_of(const Json& fl) {
  double abs_total = NAN;
  for (const auto& f : fl) {
    const std::string check = f.value("check", "");
    if (f.at("id") == "pcoef-abs-sum" || check == "g45_55_abs_sum") abs_total = number(f.at("value"));
    if (check == "g45_55_sign_sums") abs_total = number(f.at("positive")) - number(f.at("negative"));
  }
  return abs_total;
}

}  // namespace

TAVREL_BUILD_STAGE(d56_free_weights) {
  const Json& fl = tb.facts.at("facts");
  const DesignSetData& set = tb.set();
  ModelData& m = tb.model;
  Prng& rng = tb.rng();
  const int n = set.npts;
  const std::map<int, double> stated = d56::stated_weights(fl);
  FreeWeights w = random_weights(m, set, dec(options.at("spread")), rng);
  for (auto [i, v] : stated) w.p[i - 1] = v, w.stated[i - 1] = true;

  Real cap, floor_abs;
  magnitude_bounds(fl, stated, cap, floor_abs);
  Real mx = 0;
  for (int i = 0; i < n; ++i)
    if (!w.stated[i]) mx = std::max(mx, std::fabs(w.p[i]));
  const Real target_max = 0.8L * cap;
  for (int i = 0; i < n; ++i)
    if (!w.stated[i]) w.p[i] *= target_max / mx;

  // Magnitude facts, signs, then the zero sum (and orthogonality to the
  // trend terms); a few rounds, since each step disturbs the others a little.
  const auto means = block_means(fl);
  const double abs_total = abs_sum_of(fl);
  const Json* neg_fact = d56::find_fact(fl, "pcoef-negative");
  const bool orthogonal = d56::find_fact(fl, "orthogonal") != nullptr;
  std::vector<int> all(n);
  std::iota(all.begin(), all.end(), 0);
  for (int round = 0; round < 40; ++round) {
    for (const auto& [idx, mean] : means) scale_mean(w, idx, mean);
    if (!std::isnan(abs_total)) scale_mean(w, all, abs_total / n);
    for (int i = 0; i < n; ++i) {
      if (w.stated[i]) continue;
      // Clipped values spread out, so that no two weights coincide.
      if (std::fabs(w.p[i]) < floor_abs * 1.5L) w.p[i] = std::copysign(floor_abs * (1.5L + rng.unit()), w.p[i]);
      if (std::fabs(w.p[i]) > 0.95L * cap) w.p[i] = std::copysign(cap * (0.8L + 0.15L * rng.unit()), w.p[i]);
    }
    if (neg_fact) fix_signs(w, neg_fact->at("count"));
    if (orthogonal) zero_moments(w, set);
    else zero_sum_by_signs(w);
  }
  for (int i = 0; i < n; ++i) m.pcoef[i] = w.stated[i] ? static_cast<double>(w.p[i]) : round15(w.p[i]);
}

}  // namespace tavrel::builder
