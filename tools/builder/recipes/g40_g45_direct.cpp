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
std::vector<double> choose_pcoef(const Json& fl, const Json& recipe, const DesignSetData& s, const std::map<int, double>& stated,
                                 Prng& rng) {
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
    if (kind == "orthogonal") orthogonal = true;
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
  m.pcoef = choose_pcoef(fl, recipe, set, stated, rng);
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
