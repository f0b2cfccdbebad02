// Builds the tables of the models over design set D22 whose facts state no
// value at the design points, g40, g42, g44 and g45: their point weights are
// free but for stated entries, counts, extremes and sums, so they are chosen
// directly rather than through responses at the design points.
//
// Per model, from its fact file and its recipe (tools/builder/recipes/gK.json):
//  - theta: the stated entries, the recipe's "theta" values, the inputs of
//    "theta_floor" at 0.001 / r^1.9 (15 digits, r the spread of the input),
//    of "theta_scaled" at the given scaled weight / r^1.9, of
//    "theta_near_floor" ({"inputs", "rel": [a, b]}) a relative amount
//    log-uniform in a..b above the floor, the rest log-uniform on the scaled
//    band "theta_free_scale"; every value a 15-digit decimal;
//  - beta: the stated slopes, the recipe's "beta", the rest drawn with the
//    stated numbers of each sign, magnitudes log-uniform on "slope_size",
//    strictly inside the stated extremes and ranks; the trend facts (the
//    extremes over the box of the bounds, the trend at the lower and at the
//    upper ends, the share of the variation carried by named inputs) are met
//    by the least relative change of the drawn slopes;
//  - pcoef: the stated weights, the rest drawn with the stated number of
//    negative ones (magnitudes log-uniform on "weight_size", or per band of
//    "weight_bins": [[lo, hi, count], ...]); the linear facts (the sum,
//    orthogonality to every input, the sum of magnitudes with the signs
//    drawn) are met by the least relative change of the free weights,
//    repeated while signs or bounds break; then every weight is rounded to
//    15 digits and the exact sum set by stepping last digits;
//  - for a model whose values at the design points lie on a decimal grid
//    (g43), the weights so chosen start the builder's weight solve
//    (solve_weights), which puts every response on the grid and meets the
//    stated weights and sums within the slack; weights that then break an
//    extreme or the count of negative ones are set inside them, the others
//    follow with the least change, and the solve is repeated from the
//    responses of these weights ("response_range", "pin_close",
//    "pin_below", "repair_response", "slack_share", "grid_rounds",
//    "keep_unsettled");
//  - sigmasqr, where the facts give none: the process-variance estimate
//    sum_i pcoef(i) (y(i) - beta(1)) / npts of the tables themselves.
// Writes data/models/gK.txt and runs the fact checker on it.
//
// usage: build/tools/builder/recipes/g40_g45_direct REPO_DIR gK... [-v]
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fact_check.h"
#include "kriging.h"
#include "last_bits.h"
#include "prng.h"
#include "table_files.h"
#include "theta.h"
#include "weights.h"

namespace {

using namespace tavrel;
using namespace tavrel::builder;
using Json = nlohmann::json;
using facts::number;

bool verbose = false;

Json read_json(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(path + ": cannot open");
  return Json::parse(in);
}

long double log_uniform(Prng& rng, long double lo, long double hi) {
  return std::exp(std::log(lo) + rng.unit() * (std::log(hi) - std::log(lo)));
}

// The variable bounds of input k: the lowest design value and the spread.
struct Box {
  std::vector<long double> lower, upper, width;
};

Box box_of(const DesignSetData& s) {
  Box b;
  for (int k = 1; k <= s.nin; ++k) {
    b.lower.push_back(facts::input_lowest(s, k));
    b.width.push_back(facts::input_spread(s, k));
    b.upper.push_back(b.lower.back() + b.width.back());
  }
  return b;
}

// One linear condition on a vector of values: row . x = target.
struct Row {
  std::string id;
  std::vector<long double> a;
  long double target;
};

// The least relative change of the free entries of x (scale of entry j:
// max(|x0(j)|, floor)) that meets every row; fixed entries stay. Returns the
// largest residual before the change.
long double meet_rows(std::vector<long double>& x, const std::vector<bool>& is_free, const std::vector<Row>& rows,
                      long double floor) {
  const int n = static_cast<int>(x.size()), m = static_cast<int>(rows.size());
  Mat A(m, n);
  Vec r(m), d2(n);
  long double worst = 0;
  for (int c = 0; c < m; ++c) {
    long double v = 0;
    for (int j = 0; j < n; ++j) A(c, j) = rows[c].a[j], v += rows[c].a[j] * x[j];
    r(c) = rows[c].target - v;
    worst = std::max(worst, std::fabs(r(c)));
  }
  for (int j = 0; j < n; ++j) {
    const long double s = std::max(std::fabs(x[j]), floor);
    d2(j) = is_free[j] ? s * s : 0;
  }
  const Mat AD = A * d2.asDiagonal();
  const Mat G = AD * A.transpose();
  const Vec lambda = G.fullPivLu().solve(r);
  const Vec dx = AD.transpose() * lambda;
  for (int j = 0; j < n; ++j) x[j] += dx(j);
  return worst;
}

// v moved by `units` of its 15th significant digit, as a 15-digit decimal.
double step_digits(double v, long units) {
  const long double unit = std::pow(10.0L, std::floor(std::log10(std::fabs(static_cast<long double>(v)))) - 14);
  return round15(v + units * unit);
}

// ---- theta -----------------------------------------------------------------

std::vector<double> choose_theta(const Json& fl, const Json& recipe, const DesignSetData& s, Prng& rng) {
  const int nin = s.nin;
  std::vector<double> theta(nin, 0.0);
  std::vector<long double> r19(nin);
  for (int k = 1; k <= nin; ++k) r19[k - 1] = std::pow(static_cast<long double>(facts::input_spread(s, k)), 1.9L);
  auto put = [&](int k, double v) {
    if (theta[k - 1] != 0 && theta[k - 1] != v) throw std::runtime_error("theta(" + std::to_string(k) + ") given twice, differently");
    theta[k - 1] = v;
  };
  for (const auto& f : fl) {
    if (f.value("table", "") != "theta") continue;
    const std::string kind = f.at("kind");
    if (kind == "entry") put(f.at("index"), number(f.at("value")));
    else if (kind == "entries") {
      int k = f.at("from");
      for (const auto& v : f.at("values")) put(k++, number(v));
    } else if (kind == "equal_at") {
      for (const auto& k : f.at("at")) put(k, number(f.at("value")));
    } else if (kind == "extreme" && f.contains("at")) {
      put(f.at("at"), number(f.at("value")));
    }
  }
  for (const auto& [k, v] : facts::list_field(recipe, "theta").items()) put(std::stoi(k), number(v));
  for (const auto& k : facts::list_field(recipe, "theta_floor")) put(k, round15(0.001L / r19[k.get<int>() - 1]));
  for (const auto& [k, v] : facts::list_field(recipe, "theta_scaled").items())
    put(std::stoi(k), round15(number(v) / r19[std::stoi(k) - 1]));
  std::set<double> used(theta.begin(), theta.end());
  if (recipe.contains("theta_near_floor")) {
    const auto& nf = recipe.at("theta_near_floor");
    const long double a = number(nf.at("rel")[0]), b = number(nf.at("rel")[1]);
    for (const auto& kj : nf.at("inputs")) {
      const int k = kj;
      double v;
      do v = round15(0.001L * (1 + log_uniform(rng, a, b)) / r19[k - 1]);
      while (used.count(v));
      put(k, v);
      used.insert(v);
    }
  }
  for (int k = 1; k <= nin; ++k) {
    if (theta[k - 1] != 0) continue;
    if (!recipe.contains("theta_free_scale")) throw std::runtime_error("theta(" + std::to_string(k) + ") is left open");
    const long double lo = number(recipe.at("theta_free_scale")[0]), hi = number(recipe.at("theta_free_scale")[1]);
    double v;
    do v = round15(log_uniform(rng, lo, hi) / r19[k - 1]);
    while (used.count(v));
    theta[k - 1] = v;
    used.insert(v);
  }
  return theta;
}

// ---- beta ------------------------------------------------------------------

std::vector<int> list_of(const Json& v) {
  std::vector<int> out;
  for (const auto& k : v) out.push_back(k);
  return out;
}

std::vector<double> choose_beta(const Json& fl, const Json& recipe, const DesignSetData& s, Prng& rng) {
  const int nin = s.nin;
  std::vector<double> beta(nin + 1, 0.0);
  std::vector<bool> given(nin + 1, false);
  auto put = [&](int i, double v) { beta[i - 1] = v, given[i - 1] = true; };
  int positive = -1, negative = -1;
  long double max_pos = INFINITY, max_neg = INFINITY, min_abs = 0;
  for (const auto& f : fl) {
    if (f.value("table", "") != "beta") continue;
    const std::string kind = f.at("kind");
    if (kind == "entry") put(f.at("index"), number(f.at("value")));
    else if (kind == "entries") {
      int i = f.at("from");
      for (const auto& v : f.at("values")) put(i++, number(v));
    } else if (kind == "extreme" && f.contains("at")) {
      put(f.at("at"), number(f.at("value")));
      const long double v = number(f.at("value"));
      if (f.at("which") == "max") max_pos = std::min(max_pos, v);
      if (f.at("which") == "min") max_neg = std::min(max_neg, -v);
      if (f.at("which") == "min_abs") min_abs = std::max(min_abs, std::fabs(v));
    } else if (kind == "count" && f.value("pred", "") == "positive") positive = f.at("count");
    else if (kind == "count" && f.value("pred", "") == "negative") negative = f.at("count");
    else if (kind == "custom" && f.at("check") == "g34_44_ranked_abs") {
      const auto at = list_of(f.at("at"));
      for (std::size_t r = 0; r < at.size(); ++r) put(at[r], number(f.at("values")[r]));
      const long double last = std::fabs(number(f.at("values").back()));
      if (f.at("order") == "largest") max_pos = std::min(max_pos, last), max_neg = std::min(max_neg, last);
      else min_abs = std::max(min_abs, last);
    }
  }
  for (const auto& [k, v] : facts::list_field(recipe, "beta").items()) put(std::stoi(k), number(v));
  if (!given[0]) throw std::runtime_error("beta(1) is not stated");
  std::vector<int> free;
  for (int i = 2; i <= nin + 1; ++i)
    if (!given[i - 1]) free.push_back(i);
  if (free.empty()) return beta;
  for (int i = 2; i <= nin + 1; ++i)
    if (given[i - 1]) (beta[i - 1] > 0 ? positive : negative) -= 1;
  if (positive + negative != static_cast<int>(free.size()))
    throw std::runtime_error("the sign counts of the slopes do not add up to the free slopes");
  const long double lo = number(recipe.at("slope_size")[0]), hi = number(recipe.at("slope_size")[1]);
  std::vector<int> order = free;
  rng.shuffle(order);
  std::vector<long double> x(nin + 1, 0);
  std::vector<bool> is_free(nin + 1, false);
  for (int i = 1; i <= nin + 1; ++i) x[i - 1] = beta[i - 1];
  for (std::size_t n = 0; n < order.size(); ++n) {
    const int i = order[n];
    const bool neg = static_cast<int>(n) < negative;
    const long double top = neg ? max_neg : max_pos;
    x[i - 1] = (neg ? -1 : 1) * log_uniform(rng, std::max(lo, min_abs * 1.05L), std::min(hi, top * 0.95L));
    is_free[i - 1] = true;
  }
  // The trend facts, linear in the slopes once their signs are known.
  const Box b = box_of(s);
  for (int round = 0; round < 50; ++round) {
    std::vector<Row> rows;
    auto row = [&](const std::string& id) {
      rows.push_back({id, std::vector<long double>(nin + 1, 0), 0});
      return &rows.back();
    };
    for (const auto& f : fl) {
      if (f.value("kind", "") != "custom") continue;
      const std::string check = f.at("check");
      if (check == "trend_box" || check == "g34_44_trend_box") {
        Row* mn = row("trend min");
        mn->target = number(f.at("min"));
        Row* mx = row("trend max");
        mx->target = number(f.at("max"));
        mn->a[0] = mx->a[0] = 1;
        for (int k = 1; k <= nin; ++k) {
          const bool up = x[k] > 0;
          mn->a[k] = up ? b.lower[k - 1] : b.upper[k - 1];
          mx->a[k] = up ? b.upper[k - 1] : b.lower[k - 1];
        }
      } else if (check == "g45_55_trend_at") {
        Row* t = row(std::string("trend at ") + f.at("at").get<std::string>());
        t->target = number(f.at("value"));
        t->a[0] = 1;
        for (int k = 1; k <= nin; ++k) t->a[k] = f.at("at") == "upper" ? b.upper[k - 1] : b.lower[k - 1];
      } else if (check == "g45_55_trend_share") {
        // share * sum_all |b| w - sum_named |b| w = 0
        const long double share = number(f.at("value"));
        std::set<int> named;
        for (const auto& k : f.at("input_list")) named.insert(k.get<int>());
        Row* t = row("trend share");
        for (int k = 1; k <= nin; ++k) {
          const long double sg = x[k] > 0 ? 1 : -1;
          t->a[k] = sg * b.width[k - 1] * (share - (named.count(k) ? 1 : 0));
        }
      }
    }
    // The recipe may set targets within the stated digits that agree with
    // one another, or leave out a row that the others already fix.
    if (recipe.contains("trend_targets")) {
      std::vector<Row> kept;
      for (auto& r : rows) {
        const auto& t = recipe.at("trend_targets");
        if (!t.contains(r.id)) kept.push_back(r);
        else if (t.at(r.id) != "skip") r.target = number(t.at(r.id)), kept.push_back(r);
      }
      rows = kept;
    }
    if (rows.empty()) break;
    const long double worst = meet_rows(x, is_free, rows, 0);
    bool ok = true;
    for (int i : free) {
      const long double v = x[i - 1];
      const long double top = v < 0 ? max_neg : max_pos;
      if (std::fabs(v) >= top * 0.999L || std::fabs(v) <= min_abs * 1.001L || (v < 0) != (std::find(order.begin(), order.begin() + negative, i) != order.begin() + negative)) {
        ok = false;
        const bool neg = std::find(order.begin(), order.begin() + negative, i) != order.begin() + negative;
        // A little apart, so that slopes brought back together do not stay equal.
        x[i - 1] = (neg ? -1 : 1) * std::clamp(std::fabs(v), min_abs * 1.2L, top * 0.9L) * (1 - 0.02L * rng.unit());
      }
    }
    if (verbose) std::fprintf(stderr, "  slopes round %d: trend residual %.3Le%s\n", round, worst, ok ? "" : ", slopes clamped");
    if (ok && worst < 1e-12L) break;
    if (round == 49) throw std::runtime_error("the slopes do not settle");
  }
  std::set<double> used;
  for (int i = 2; i <= nin + 1; ++i)
    if (given[i - 1]) used.insert(beta[i - 1]);
  for (int i : free) {
    double v = round15(x[i - 1]);
    for (long u = 1; used.count(v); ++u) v = step_digits(round15(x[i - 1]), u);
    beta[i - 1] = v;
    used.insert(v);
  }
  return beta;
}

// ---- pcoef -----------------------------------------------------------------

// A stated value of a fact to meet with a linear row: "value" of the fact.
std::vector<double> choose_pcoef(const Json& fl, const Json& recipe, const DesignSetData& s, const ModelData& model,
                                 const std::map<int, double>& stated, Prng& rng) {
  const int n = s.npts;
  int negative = -1;
  long double lo = -INFINITY, hi = INFINITY, min_abs = 0;
  long double sum_target = 0, abs_target = -1;
  bool orthogonal = false;
  for (const auto& f : fl) {
    const std::string kind = f.at("kind");
    if (f.value("table", "") == "pcoef") {
      if (kind == "count" && f.value("pred", "") == "negative") negative = f.at("count");
      if (kind == "extreme" && f.at("which") == "min") lo = number(f.at("value"));
      if (kind == "extreme" && f.at("which") == "max") hi = number(f.at("value"));
      if (kind == "extreme" && f.at("which") == "min_abs") min_abs = std::fabs(number(f.at("value")));
      if (kind == "sum" && f.value("order", "exact") == "exact") sum_target = number(f.at("value"));
      if (kind == "custom" && (f.at("check") == "g34_44_abs_sum" || f.at("check") == "g45_55_abs_sum"))
        abs_target = number(f.at("value"));
    }
    // The positive and the negative weights summed: with the zero sum, the
    // sum of magnitudes is their difference.
    if (kind == "custom" && f.at("check") == "g34_44_sign_sums")
      abs_target = number(f.at("positive")) - number(f.at("negative"));
    if (kind == "orthogonal") orthogonal = true;
  }
  // The recipe may set the sum of magnitudes within the stated digits (so
  // that facts derived from it hold too).
  if (recipe.contains("abs_sum_target")) abs_target = number(recipe.at("abs_sum_target"));
  // Stated values at design points: rows of the correlation matrix.
  std::vector<Row> point_rows;
  {
    const ModelTables t = tables_of(model, s);
    for (const auto& f : fl) {
      if (f.at("kind") != "predict_point") continue;
      const int pt = f.at("point");
      std::vector<double> x(s.nin);
      for (int k = 1; k <= s.nin; ++k) x[k - 1] = s.at(pt, k);
      const auto r = correlations(t, x.data());
      long double trend = model.beta[0];
      for (int k = 1; k <= s.nin; ++k) trend += static_cast<long double>(model.beta[k]) * x[k - 1];
      const long double v = number(f.at("value"));
      Row row{"point " + std::to_string(pt), std::vector<long double>(r.begin(), r.end()),
              (model.uselog ? std::log(v - model.offset) : v) - trend};
      point_rows.push_back(row);
    }
  }
  std::vector<long double> x(n, 0);
  std::vector<bool> is_free(n, true);
  for (auto [i, v] : stated) {
    x[i - 1] = v, is_free[i - 1] = false;
    negative -= v < 0;
  }
  std::vector<int> free;
  for (int i = 1; i <= n; ++i)
    if (is_free[i - 1]) free.push_back(i);
  // Magnitudes: one band ("weight_size") or several ("weight_bins").
  std::vector<std::pair<long double, long double>> band(n + 1);
  {
    std::vector<int> order = free;
    rng.shuffle(order);
    std::size_t at = 0;
    if (recipe.contains("weight_bins")) {
      for (const auto& bin : recipe.at("weight_bins"))
        for (int c = 0; c < bin.at(2).get<int>(); ++c) band[order.at(at++)] = {number(bin.at(0)), number(bin.at(1))};
    }
    for (; at < order.size(); ++at) band[order[at]] = {number(recipe.at("weight_size")[0]), number(recipe.at("weight_size")[1])};
    std::vector<int> signs = free;
    rng.shuffle(signs);
    for (std::size_t c = 0; c < signs.size(); ++c) {
      const int i = signs[c];
      x[i - 1] = (static_cast<int>(c) < negative ? -1 : 1) * log_uniform(rng, band[i].first, band[i].second);
    }
  }
  std::vector<int> sign(n);
  for (int i = 1; i <= n; ++i) sign[i - 1] = x[i - 1] < 0 ? -1 : 1;
  // Bounds of free weight i: inside its band and the stated extremes.
  auto bound_lo = [&](int i) { return std::max({band[i].first * 1.001L, min_abs * 1.05L}); };
  auto bound_hi = [&](int i) {
    return std::min(band[i].second * 0.999L, (sign[i - 1] < 0 ? -lo : hi) * 0.999L);
  };
  for (int round = 0; round < 2000; ++round) {
    std::vector<Row> rows;
    rows.push_back({"sum", std::vector<long double>(n, 1), sum_target});
    if (orthogonal)
      for (int k = 1; k <= s.nin; ++k) {
        Row r{"orthogonal " + std::to_string(k), std::vector<long double>(n), 0};
        for (int i = 1; i <= n; ++i) r.a[i - 1] = s.at(i, k);
        rows.push_back(r);
      }
    for (const auto& r : point_rows) rows.push_back(r);
    if (abs_target > 0) {
      Row r{"sum of magnitudes", std::vector<long double>(n), abs_target};
      for (int i = 1; i <= n; ++i) r.a[i - 1] = sign[i - 1];
      rows.push_back(r);
    }
    const long double worst = meet_rows(x, is_free, rows, 0);
    // Weights that left their sign or their band go back inside it; the
    // next round spreads the difference over the others.
    int out = 0;
    for (int i : free) {
      const long double a = std::fabs(x[i - 1]);
      const bool flipped = (x[i - 1] < 0) != (sign[i - 1] < 0);
      if (flipped || a < bound_lo(i) || a > bound_hi(i)) {
        ++out;
        const long double want = flipped ? bound_lo(i) * 1.5L : std::clamp(a, bound_lo(i) * 1.02L, bound_hi(i) * 0.98L);
        x[i - 1] = sign[i - 1] * std::min(want, bound_hi(i) * 0.98L) * (1 - 0.02L * rng.unit());
      }
    }
    if (verbose && (round % 100 == 0 || out == 0))
      std::fprintf(stderr, "  weights round %d: residual %.3Le, %d weights brought back\n", round, worst, out);
    if (out == 0 && worst < 1e-9L) break;
    if (round == 1999) throw std::runtime_error("the weights do not settle within their bounds");
  }
  std::vector<double> p(n);
  std::set<double> used;
  for (auto [i, v] : stated) used.insert(v);
  for (int i = 1; i <= n; ++i) {
    if (!is_free[i - 1]) {
      p[i - 1] = stated.at(i);
      continue;
    }
    double v = round15(x[i - 1]);
    for (long u = 1; used.count(v); ++u) v = step_digits(round15(x[i - 1]), u);
    p[i - 1] = v;
    used.insert(v);
  }
  return p;
}

// A model whose values at the design points lie on a decimal grid: the
// weights chosen above are the start of the builder's weight solve, which
// puts every response on the grid (the stated ones at their values) and
// meets the stated weights, the zero sum and the sum of the positive
// weights (with the signs chosen) within the slack of the responses.
void grid_responses(ModelData& m, const DesignSetData& set, const Json& fl, const Json& recipe,
                    const std::map<int, double>& stated, Prng& rng) {
  ResponseRule rule;
  bool grid = false;
  for (const auto& f : fl) {
    if (f.at("kind") == "predict_points") {
      grid = true;
      rule.decimals = f.at("decimals");
      rule.slack = number(f.at("tol")) * recipe.value("slack_share", 0.3);
    }
  }
  if (!grid) return;
  const Real h = std::pow(10.0L, -rule.decimals);
  for (const auto& f : fl)
    if (f.at("kind") == "predict_point") rule.stated[f.at("point")] = std::lround(number(f.at("value")) / h);
  // The range of the responses: those of the chosen weights, widened.
  double lo = INFINITY, hi = -INFINITY;
  {
    const ModelTables t = tables_of(m, set);
    for (int i = 1; i <= m.npts; ++i) {
      std::vector<double> x(set.nin);
      for (int k = 1; k <= set.nin; ++k) x[k - 1] = set.at(i, k);
      const auto r = correlations(t, x.data());
      long double y = m.beta[0];
      for (int k = 1; k <= set.nin; ++k) y += static_cast<long double>(m.beta[k]) * x[k - 1];
      for (int j = 0; j < m.npts; ++j) y += m.pcoef[j] * static_cast<long double>(r[j]);
      const double z = static_cast<double>(m.uselog ? std::exp(y) + m.offset : y);
      lo = std::min(lo, z), hi = std::max(hi, z);
    }
  }
  const double span = hi - lo;
  rule.min = lo - 0.1 * span;
  rule.max = hi + 0.1 * span;
  if (m.uselog) rule.min = std::max<Real>(rule.min, m.offset + 0.5 * (lo - m.offset));
  if (verbose) std::fprintf(stderr, "  responses of the chosen weights from %.6g to %.6g\n", lo, hi);
  // Chosen weights far from smooth give responses far apart: the recipe's
  // "response_range" then bounds them, and the solve starts from them
  // clamped into it.
  if (recipe.contains("response_range")) rule.min = number(recipe.at("response_range")[0]), rule.max = number(recipe.at("response_range")[1]);
  // What the weights must keep besides the linear conditions.
  int negative = -1;
  double wmin = -INFINITY, wmax = INFINITY;
  bool sign_sums = false;
  for (const auto& f : fl) {
    if (f.value("check", "") == "g34_44_sign_sums") sign_sums = true;
    if (f.value("table", "") != "pcoef") continue;
    if (f.at("kind") == "count" && f.value("pred", "") == "negative") negative = f.at("count");
    if (f.at("kind") == "extreme" && f.at("which") == "min") wmin = number(f.at("value"));
    if (f.at("kind") == "extreme" && f.at("which") == "max") wmax = number(f.at("value"));
  }
  const long double pos_target = recipe.contains("abs_sum_target") ? number(recipe.at("abs_sum_target")) / 2 : 0;
  // Each round solves for responses on the grid with the weights pinned
  // where they must not move: stated ones, small ones (which a solve could
  // turn), ones beyond the extremes (brought inside), and as many of the
  // smallest of the side with too many as the count of negative weights
  // needs (turned). Later rounds start from the last responses.
  const double tau = number(recipe.value("pin_below", std::string("0.02")));
  std::map<int, double> pins = stated;
  const Mat Rm = correlation_matrix(tables_of(m, set));
  // Points that lie very close to another (correlation above "pin_close")
  // take weights that swing with the smallest change of their responses:
  // they are pinned from the start at moderate weights of either sign.
  if (recipe.contains("pin_close")) {
    const Real close = number(recipe.at("pin_close"));
    int n = 0;
    for (int i = 0; i < m.npts; ++i) {
      if (pins.count(i + 1)) continue;
      Real most = 0;
      for (int j = 0; j < m.npts; ++j)
        if (j != i) most = std::max(most, Rm(i, j));
      if (most <= close) continue;
      pins[i + 1] = round15((rng.unit() < 0.5 ? -1 : 1) * (0.3 + 0.4 * rng.unit()));
      ++n;
    }
    if (verbose) std::fprintf(stderr, "  %d points close to another pinned\n", n);
  }
  Vec w0(m.npts);
  for (int i = 0; i < m.npts; ++i) w0(i) = m.pcoef[i];
  std::vector<long> start;
  // The trend at each point and the scale of the interpolated values, for
  // the repair of weights.
  auto fb_of = [&](int pt) {
    long double v = m.beta[0];
    for (int k = 1; k <= set.nin; ++k) v += static_cast<long double>(m.beta[k]) * set.at(pt, k);
    return v;
  };
  auto sc_y = [&](Real z) { return m.uselog ? std::log(z - m.offset) : z; };
  for (int round = 0;; ++round) {
    std::vector<Condition> conds;
    Condition sum;
    sum.id = "sum";
    sum.c = Vec::Ones(m.npts);
    conds.push_back(sum);
    if (sign_sums) {
      Condition c;
      c.id = "sum of the positive weights";
      c.c = Vec::Zero(m.npts);
      for (int i = 0; i < m.npts; ++i) {
        const double v = pins.count(i + 1) ? pins.at(i + 1) : m.pcoef[i];
        if (v > 0) c.c(i) = 1;
      }
      c.target = pos_target;
      conds.push_back(c);
    }
    WeightResult w;
    for (int attempt = 0;; ++attempt) {
      try {
        w = solve_weights(m, set, rule, conds, pins, w0, round == 0, recipe.value("lattice_points", 120), rng, verbose,
                          start.empty() ? nullptr : &start);
        break;
      } catch (const std::runtime_error& e) {
        // The lattice search draws its subsets at random: draw again.
        if (attempt == 10) throw;
        if (verbose) std::fprintf(stderr, "  weight solve %d: %s; again\n", attempt, e.what());
      }
    }
    m.pcoef = w.pcoef;
    start = w.grid;
    // The weights each offending one should take: inside the extremes, and
    // as many of the smallest of the side with too many turned as the count
    // of negative weights needs.
    std::map<int, double> want;
    int neg = 0;
    for (double v : m.pcoef) neg += v < 0;
    std::vector<int> side;
    for (int i = 1; i <= m.npts; ++i) {
      if (pins.count(i)) continue;
      const double v = m.pcoef[i - 1];
      if (v <= wmin * 0.999 || v >= wmax * 0.999) want[i] = std::clamp(v, wmin * 0.93, wmax * 0.93);
      else if (std::fabs(v) < tau) want[i] = v < 0 ? -1.5 * tau : 1.5 * tau;
      else if ((neg > negative) == (v < 0)) side.push_back(i);
    }
    std::sort(side.begin(), side.end(), [&](int a, int b) { return std::fabs(m.pcoef[a - 1]) < std::fabs(m.pcoef[b - 1]); });
    const int turn = negative < 0 ? 0 : std::abs(neg - negative);
    for (int n = 0; n < turn && n < static_cast<int>(side.size()); ++n)
      want[side[n]] = m.pcoef[side[n] - 1] < 0 ? 0.021 : -0.021;
    // The offending weights take those values at once and the other free
    // weights the least relative change that keeps the sums and the stated
    // values at the design points; the responses of these weights, rounded
    // onto the grid, start the next solve, whose integer moves change the
    // weights far less than any of them measures.
    if (!want.empty()) {
      std::vector<long double> x(m.pcoef.begin(), m.pcoef.end());
      std::vector<bool> movable(m.npts, false);
      for (int i = 1; i <= m.npts; ++i) movable[i - 1] = !pins.count(i) && !want.count(i);
      for (auto [i, v] : want) x[i - 1] = v;
      std::vector<Row> rows;
      rows.push_back({"sum", std::vector<long double>(m.npts, 1), 0});
      if (sign_sums) {
        Row r{"positive", std::vector<long double>(m.npts, 0), pos_target};
        for (int i = 0; i < m.npts; ++i) r.a[i] = x[i] > 0;
        rows.push_back(r);
      }
      for (auto [pt, g] : rule.stated) {
        Row r{"point", std::vector<long double>(m.npts), sc_y(g * h) - fb_of(pt)};
        for (int j = 0; j < m.npts; ++j) r.a[j] = Rm(pt - 1, j);
        rows.push_back(r);
      }
      // The least change of the movable weights, relative to their size,
      // with the change of the responses (R times the change of every
      // weight, the offenders' included) weighed by "repair_response"; it
      // meets the rows exactly. Close points thus keep their responses
      // together and their weights' swings cancel.
      {
        const Real mu = number(recipe.value("repair_response", std::string("100")));
        std::vector<int> F;
        for (int i = 0; i < m.npts; ++i)
          if (movable[i]) F.push_back(i);
        const int nf = static_cast<int>(F.size()), mr = static_cast<int>(rows.size());
        Vec dO = Vec::Zero(m.npts);
        for (auto [i, v] : want) dO(i - 1) = v - m.pcoef[i - 1];
        Mat RF(m.npts, nf);
        for (int c = 0; c < nf; ++c) RF.col(c) = Rm.col(F[c]);
        Mat M = mu * RF.transpose() * RF;
        for (int c = 0; c < nf; ++c) M(c, c) += 1 / std::max<Real>(x[F[c]] * x[F[c]], 1e-6L);
        const Vec g = mu * RF.transpose() * (Rm * dO);
        Mat AF(mr, nf);
        Vec r(mr);
        for (int c = 0; c < mr; ++c) {
          long double v = 0;
          for (int j = 0; j < m.npts; ++j) v += rows[c].a[j] * x[j];
          r(c) = rows[c].target - v;
          for (int q = 0; q < nf; ++q) AF(c, q) = rows[c].a[F[q]];
        }
        const Eigen::LDLT<Mat> ldlt(M);
        const Mat MiAt = ldlt.solve(Mat(AF.transpose()));
        const Vec Mig = ldlt.solve(g);
        // AF (MiAt lambda - Mig) = r
        const Vec lambda = (AF * MiAt).fullPivLu().solve(Vec(r + AF * Mig));
        const Vec dF = MiAt * lambda - Mig;
        for (int c = 0; c < nf; ++c) x[F[c]] += dF(c);
      }
      double zlo = INFINITY, zhi = -INFINITY;
      for (int i = 0; i < m.npts; ++i) {
        long double y = fb_of(i + 1);
        for (int j = 0; j < m.npts; ++j) y += Rm(i, j) * x[j];
        const long double z = m.uselog ? std::exp(y) + m.offset : y;
        start[i] = std::lround(z / h);
        zlo = std::min<double>(zlo, z), zhi = std::max<double>(zhi, z);
      }
      if (verbose) std::fprintf(stderr, "  repaired weights: responses from %.6g to %.6g\n", zlo, zhi);
      // Every response inside the range, clear of its margin.
      const double sp = zhi - zlo;
      rule.min = std::min<Real>(rule.min, zlo - 0.05 * sp);
      rule.max = std::max<Real>(rule.max, zhi + 0.05 * sp);
      if (m.uselog) rule.min = std::max<Real>(rule.min, m.offset + 0.5 * (zlo - m.offset));
    }
    const int pinned = static_cast<int>(want.size());
    if (verbose)
      for (auto [i, v] : want) std::fprintf(stderr, "    weight %d: %.6g -> %.6g\n", i, m.pcoef[i - 1], v);
    if (verbose)
      std::fprintf(stderr, "  grid round %d: %d negative weights, %d weights %s\n", round, neg, pinned, "repaired");
    if (pinned == 0) break;
    if (round == recipe.value("grid_rounds", 40)) {
      // The recipe may keep the last solution, which meets every linear
      // condition, and leave the offending weights to the checker.
      if (!recipe.value("keep_unsettled", false)) throw std::runtime_error("the weights do not settle within their bounds");
      std::fprintf(stderr, "  the weights do not settle: the last solution is kept\n");
      break;
    }
  }
}

std::map<int, double> stated_pcoef(const Json& fl) {
  std::map<int, double> st;
  for (const auto& f : fl) {
    if (f.value("table", "") != "pcoef") continue;
    const std::string kind = f.at("kind");
    if (kind == "entry") st[f.at("index")] = number(f.at("value"));
    else if (kind == "entries") {
      int i = f.at("from");
      for (const auto& v : f.at("values")) st[i++] = number(v);
    } else if (kind == "extreme" && f.contains("at")) {
      st[f.at("at")] = number(f.at("value"));
    }
  }
  return st;
}

int build(const std::string& root, const std::string& name) {
  const Json doc = read_json(root + "/data/facts/models/" + name + ".json");
  const Json recipe = read_json(root + "/tools/builder/recipes/" + name + ".json");
  Json fl = Json::array();
  for (const auto& f : doc.at("facts"))
    if (f.value("status", "met") != "not-met") fl.push_back(f);
  const DesignSetData set = read_set_file(root + "/data/sets/" + doc.at("set").get<std::string>() + ".txt");
  Prng rng(std::stoull(recipe.at("seed").get<std::string>(), nullptr, 0));

  ModelData m;
  m.name = name;
  m.set = set.name;
  m.nin = set.nin;
  m.npts = set.npts;
  m.nused = set.npts;
  bool have_sigmasqr = false;
  for (const auto& f : fl) {
    if (f.at("kind") != "scalar") continue;
    const std::string fld = f.at("field");
    const double v = number(f.at("value"));
    if (fld == "nused") m.nused = static_cast<int>(v);
    else if (fld == "uselog") m.uselog = static_cast<int>(v);
    else if (fld == "p") m.p = v;
    else if (fld == "evp") m.evp = v;
    else if (fld == "sigmasqr") m.sigmasqr = v, have_sigmasqr = true;
    else if (fld == "offset") m.offset = v;
  }
  m.theta = choose_theta(fl, recipe, set, rng);
  m.beta = choose_beta(fl, recipe, set, rng);
  const auto stated = stated_pcoef(fl);
  m.pcoef = choose_pcoef(fl, recipe, set, m, stated, rng);
  grid_responses(m, set, fl, recipe, stated, rng);
  tune_sums(m, fl, stated, rng, verbose);
  if (!have_sigmasqr) {
    // The process-variance estimate of these tables; the prediction never reads it.
    facts::CheckContext ctx(root, &set, &m);
    long double total = 0;
    for (int i = 1; i <= m.npts; ++i) total += m.pcoef[i - 1] * (static_cast<long double>(ctx.predict_at_point(i)) - m.beta[0]);
    m.sigmasqr = round15(total / m.npts);
  }
  const std::string path = root + "/data/models/" + name + ".txt";
  write_model_file(path, m, {"Built by tools/builder/recipes/g40_g45_direct from data/facts/models/" + name +
                                 ".json and tools/builder/recipes/" + name + ".json; do not edit by hand."});
  const auto report = facts::check_fact_file("data/facts/models/" + name + ".json", root, false);
  std::printf("%s: %zu facts, %s\n%s", name.c_str(), report.outcomes.size(), report.ok() ? "all hold" : "some fail:",
              report.failures().c_str());
  return report.ok() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> names;
  for (int a = 2; a < argc; ++a) {
    if (std::string(argv[a]) == "-v") verbose = true;
    else names.push_back(argv[a]);
  }
  if (argc < 3 || names.empty()) {
    std::fprintf(stderr, "usage: %s REPO_DIR gK... [-v]\n", argv[0]);
    return 2;
  }
  int rc = 0;
  for (const auto& n : names) {
    try {
      rc |= build(argv[1], n);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", n.c_str(), e.what());
      rc = 1;
    }
  }
  return rc;
}
