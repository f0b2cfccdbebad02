// Stage d22_build_model_steps: the steps of tools/builder/build_model (its
// run, from the facts to the last bits) on the build's facts, with the
// stage's options as the recipe, for the D22 models built that way (g30,
// g32). A stand-in: the generic stages split from build_model replace it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "d22_facts.h"
#include "design.h"
#include "fact_check.h"
#include "last_bits.h"
#include "theta.h"
#include "weights.h"

namespace tavrel::builder::d22 {
namespace {

using facts::list_field;
using facts::number;

// Bounds on the unstated weights implied by the facts.
struct WeightBounds {
  int negative = -1;              // number of negative weights, all of them
  Real min_abs = 0;               // every unstated weight is larger in magnitude
  Real lo = -INFINITY, hi = INFINITY;  // every unstated weight lies inside
  Real max_abs = INFINITY;        // and below this magnitude
  Real flip_size = -1;            // magnitude of a weight sent to the other side (recipe "flip_size"; default: just past min_abs)
  Real range_margin = 0.99L;      // share of the range within which an unstated weight stays put (recipe "range_margin")
};

WeightBounds weight_bounds(const Json& fl, const std::map<int, double>& stated) {
  WeightBounds b;
  for (const auto& f : fl) {
    if (f.value("table", "") != "pcoef") continue;
    const std::string kind = f.at("kind");
    if (kind == "count" && f.value("pred", "") == "negative") b.negative = f.at("count");
    if (kind == "extreme" && f.value("which", "") == "min_abs") b.min_abs = std::fabs(number(f.at("value")));
    if (kind == "extreme" && f.value("which", "") == "min") b.lo = number(f.at("value"));
    if (kind == "extreme" && f.value("which", "") == "max") b.hi = number(f.at("value"));
    if (kind == "range") b.lo = number(f.at("min")), b.hi = number(f.at("max"));
    if (kind == "top_abs")
      for (const auto& i : f.at("at")) b.max_abs = std::min<Real>(b.max_abs, std::fabs(stated.at(i.get<int>())));
  }
  return b;
}

// Moves the starting weights of the unstated points whose weights break the
// bounds; returns how many it moved.
int adjust_start(const std::vector<double>& p, const std::map<int, double>& stated, const WeightBounds& b, Vec& w0) {
  const Real margin_lo = std::max<Real>(b.min_abs * 3, 1e-3);
  std::vector<Real> want(p.begin(), p.end());
  int moved = 0;
  for (int i = 1; i <= static_cast<int>(p.size()); ++i) {
    if (stated.count(i)) continue;
    Real v = p[i - 1];
    // Only weights that break a bound (with a small margin) move.
    const bool inside = v > std::max<Real>(b.lo, -b.max_abs) * b.range_margin && v < std::min<Real>(b.hi, b.max_abs) * b.range_margin;
    if (std::fabs(v) <= b.min_abs * 1.02L) v = (v < 0 ? -1 : 1) * (margin_lo + 0.01);
    // Inside the range and below the largest magnitudes, with a margin.
    if (!inside) v = std::clamp<Real>(v, std::max<Real>(b.lo, -b.max_abs) * 0.93L, std::min<Real>(b.hi, b.max_abs) * 0.93L);
    want[i - 1] = v;
  }
  if (b.negative >= 0) {
    int neg = 0;
    for (Real v : want) neg += v < 0;
    // The unstated weights nearest zero on the side that has too many change sides.
    std::vector<int> side;
    for (int i = 1; i <= static_cast<int>(p.size()); ++i)
      if (!stated.count(i) && ((neg > b.negative) == (want[i - 1] < 0))) side.push_back(i);
    std::sort(side.begin(), side.end(), [&](int a, int c) { return std::fabs(want[a - 1]) < std::fabs(want[c - 1]); });
    for (int n = 0; n < std::abs(neg - b.negative) && n < static_cast<int>(side.size()); ++n)
      want[side[n] - 1] = (want[side[n] - 1] < 0 ? 1 : -1) * (b.flip_size > 0 ? b.flip_size : margin_lo + 0.02);
  }
  for (int i = 1; i <= static_cast<int>(p.size()); ++i)
    if (want[i - 1] != p[i - 1]) {
      w0(i - 1) += want[i - 1] - p[i - 1];
      ++moved;
    }
  return moved;
}

// A "fixed_sums" fact with a largest value at a given point: the recipe's
// "fixed_sum_tune" names free theta inputs; the first one in which that
// point deviates from the fixed value gets the theta that puts the point's
// sum at the stated value.
void tune_fixed_sum(ModelData& m, const DesignSetData& set, const Json& fl, const Json& recipe, bool verbose) {
  if (!recipe.contains("fixed_sum_tune")) return;
  for (const auto& f : fl) {
    if (f.at("kind") != "fixed_sums" || !f.contains("argmax")) continue;
    const ProblemState& ps = problem();
    const std::string map_name = f.at("map");
    const int* map = map_name == "uuuu2opt" ? ps.uuuu2opt : map_name == "eeee2opt" ? ps.eeee2opt : ps.ssss2opt;
    const int point = f.at("argmax");
    const Real target = number(f.at("max"));
    auto term = [&](int k) {
      const double a = ps.aaaa[-map[k - 1] - 1];
      const double d = static_cast<double>(std::fabs(static_cast<long double>(a) - set.at(point, k)));
      return std::pow(d, m.p);
    };
    for (const auto& kj : recipe.at("fixed_sum_tune")) {
      const int K = kj.get<int>();
      if (term(K) == 0) continue;
      Real rest = 0;
      for (int k = f.at("inputs")[0].get<int>(); k <= f.at("inputs")[1].get<int>(); ++k)
        if (k != K) rest += m.theta[k - 1] * static_cast<Real>(term(k));
      const double old = m.theta[K - 1];
      m.theta[K - 1] = round15((target - rest) / term(K));
      if (verbose)
        std::fprintf(stderr, "  theta(%d): %.15g -> %.15g, scale %.4Lg, for the fixed sum of point %d\n", K, old, m.theta[K - 1],
                     m.theta[K - 1] * std::pow(static_cast<Real>(spread(set, K)), 1.9L), point);
      return;
    }
    throw std::runtime_error("no input of fixed_sum_tune where point " + std::to_string(point) + " deviates");
  }
}

}  // namespace

TAVREL_BUILD_STAGE(d22_build_model_steps) {
  const Json& recipe = options;
  const bool verbose = tb.verbose;
  // A fact declared not met is one the tables cannot meet together with the
  // others: the checker still expects it to fail, the builder aims at the rest.
  Json fl = Json::array();
  for (const auto& f : tb.facts.at("facts"))
    if (f.value("status", "met") != "not-met") fl.push_back(f);
  const DesignSetData& set = tb.set();
  Prng& rng = tb.rng();

  ModelData m;
  m.name = tb.name;
  m.set = set.name;
  m.nin = set.nin;
  m.npts = set.npts;
  m.nused = set.npts;
  m.beta.assign(m.nin + 1, 0.0);
  std::vector<bool> beta_set(m.nin + 1, false);
  std::map<int, double> stated_pcoef;
  ResponseRule rule;
  bool have_range = false;
  for (const auto& f : fl) {
    const std::string kind = f.at("kind");
    const std::string table = f.value("table", "");
    if (kind == "scalar") {
      const std::string fld = f.at("field");
      const double v = number(f.at("value"));
      if (fld == "nused") m.nused = static_cast<int>(v);
      else if (fld == "uselog") m.uselog = static_cast<int>(v);
      else if (fld == "p") m.p = v;
      else if (fld == "evp") m.evp = v;
      else if (fld == "sigmasqr") m.sigmasqr = v;
      else if (fld == "offset") m.offset = v;
    } else if (table == "beta" && kind == "entry") {
      m.beta[f.at("index").get<int>() - 1] = number(f.at("value"));
      beta_set[f.at("index").get<int>() - 1] = true;
    } else if (table == "beta" && kind == "entries") {
      int i = f.at("from");
      for (const auto& v : f.at("values")) m.beta[i - 1] = number(v), beta_set[i - 1] = true, ++i;
    } else if (table == "pcoef" && kind == "entry") {
      stated_pcoef[f.at("index")] = number(f.at("value"));
    } else if (table == "pcoef" && kind == "entries") {
      int i = f.at("from");
      for (const auto& v : f.at("values")) stated_pcoef[i++] = number(v);
    } else if (table == "pcoef" && (kind == "extreme" || kind == "top_abs") && f.contains("at")) {
      if (kind == "extreme") stated_pcoef[f.at("at")] = number(f.at("value"));
      else
        for (std::size_t n = 0; n < f.at("at").size() && f.contains("values"); ++n)
          stated_pcoef[f.at("at")[n]] = number(f.at("values")[n]);
    } else if (kind == "predict_points") {
      rule.decimals = f.at("decimals");
      rule.slack = number(f.at("tol")) * recipe.value("slack_share", 0.3);
    } else if (kind == "predict_points_range") {
      rule.min = number(f.at("min"));
      rule.max = number(f.at("max"));
      have_range = true;
    }
  }
  // Weights the recipe chooses (to steer a cluster of close points): met
  // exactly, like stated ones.
  for (const auto& [k, v] : list_field(recipe, "pcoef_targets").items()) stated_pcoef[std::stoi(k)] = number(v);
  if (recipe.contains("beta"))
    for (const auto& [k, v] : recipe.at("beta").items()) m.beta[std::stoi(k) - 1] = number(v), beta_set[std::stoi(k) - 1] = true;
  for (int k = 0; k <= m.nin; ++k)
    if (!beta_set[k]) throw std::runtime_error("beta(" + std::to_string(k + 1) + ") is neither stated nor in the recipe");
  // A narrow range of responses (few grid steps) needs lattice moves nearer its ends.
  if (recipe.contains("lattice_edge")) rule.lattice_edge = recipe.at("lattice_edge").get<long>();
  if (recipe.contains("response_range")) {
    rule.min = number(recipe.at("response_range")[0]);
    rule.max = number(recipe.at("response_range")[1]);
    have_range = true;
  }
  if (!have_range) throw std::runtime_error("no range of responses: state one or give response_range in the recipe");
  const Real h = std::pow(10.0L, -rule.decimals);
  auto grid_of = [&](double v) {
    const long g = std::lround(static_cast<Real>(v) / h);
    return g;
  };
  for (const auto& f : fl) {
    const std::string kind = f.at("kind");
    if (kind == "predict_point") rule.stated[f.at("point")] = grid_of(number(f.at("value")));
    if (kind == "predict_points_range") {
      rule.stated[f.at("argmin")] = grid_of(number(f.at("min")));
      rule.stated[f.at("argmax")] = grid_of(number(f.at("max")));
    }
  }

  // theta.
  // Options "weights_from_start", "theta_from_start": the weights and theta
  // of the stage before (d22_start_weights_direct) are the initial weights
  // and the chosen theta.
  const bool from_model = recipe.value("weights_from_start", false);
  Json chosen = recipe;
  if (recipe.value("theta_from_start", false))
    for (int k = 1; k <= m.nin; ++k) chosen["theta"][std::to_string(k)] = shortest(tb.model.theta.at(k - 1));
  m.theta = build_theta(fl, chosen, set, rng);
  m.pcoef.assign(m.npts, 0.0);
  tune_fixed_sum(m, set, fl, recipe, verbose);

  // Linear conditions.
  bool linear = false;
  for (int k = 1; k <= m.nin; ++k) linear = linear || m.beta[k] != 0.0;
  std::vector<Condition> conds;
  const ModelTables t0 = tables_of(m, set);
  facts::CheckContext ctx(tb.root, &set, &m);
  auto add_prediction = [&](const std::string& id, const std::vector<double>& x, double value, const Json& f) {
    Condition c;
    c.id = id;
    const auto r = correlations(t0, x.data());
    c.c = Vec(m.npts);
    for (int i = 0; i < m.npts; ++i) c.c(i) = r[i];
    Real trend = m.beta[0];
    if (linear)
      for (int k = 1; k <= m.nin; ++k) trend += static_cast<Real>(m.beta[k]) * x[k - 1];
    const Real yv = m.uselog ? std::log(static_cast<Real>(value) - m.offset) : static_cast<Real>(value);
    c.target = yv - trend;
    c.tol = tolerance_of(f, value);
    conds.push_back(c);
  };
  bool have_sum = false;
  for (const auto& f : fl) {
    const std::string kind = f.at("kind");
    if (kind == "sum" && f.value("table", "") == "pcoef" && !have_sum) {
      have_sum = true;
      Condition c;
      c.id = f.at("id");
      c.c = Vec::Ones(m.npts);
      conds.push_back(c);
    } else if (kind == "orthogonal") {
      for (int k = 1; k <= m.nin; ++k) {
        Condition c;
        c.id = "orthogonal-" + std::to_string(k);
        c.c = Vec(m.npts);
        for (int i = 1; i <= m.npts; ++i) c.c(i - 1) = set.at(i, k);
        conds.push_back(c);
      }
    } else if (kind == "predict_func") {
      const double design = number(f.at("design"));
      if (std::fabs(design) > 5) continue;  // far designs: the trend alone
      if (f.value("stage", "raw") != "raw") throw std::runtime_error("only raw predict_func facts can be built");
      add_prediction(f.at("id"), ctx.func_input(design), number(f.at("value")), f);
    } else if (kind == "predict_at") {
      std::vector<double> x;
      if (f.contains("x")) x = facts::numbers(f.at("x"));
      else x.assign(m.nin, number(f.at("uniform")));
      const auto r = correlations(t0, x.data());
      bool far = true;
      for (double v : r) far = far && v == 0.0;
      if (!far) add_prediction(f.at("id"), x, number(f.at("value")), f);
    }
  }
  if (verbose) std::fprintf(stderr, "%s: %zu conditions, %zu stated weights, %zu stated responses\n", tb.name.c_str(), conds.size(),
                            stated_pcoef.size(), rule.stated.size());

  // Initial weights: the stated ones, and random ones with the stated
  // number of negative weights and sizes from the recipe
  // ("weight_size": [smallest, largest], log-uniform), summing to zero.
  int negative = -1;
  for (const auto& f : fl)
    if (f.at("kind") == "count" && f.value("table", "") == "pcoef" && f.value("pred", "") == "negative") negative = f.at("count");
  Vec w0 = Vec::Zero(m.npts);
  std::vector<int> free_points;
  for (int i = 1; i <= m.npts; ++i) {
    if (stated_pcoef.count(i)) {
      w0(i - 1) = stated_pcoef[i];
      negative -= stated_pcoef[i] < 0;
    } else {
      free_points.push_back(i);
    }
  }
  if (negative < 0) negative = static_cast<int>(free_points.size()) / 2;
  {
    std::vector<int> order = free_points;
    rng.shuffle(order);
    const Real lo = std::log(static_cast<Real>(number(recipe.value("weight_size", Json::array({"0.5", "20"}))[0])));
    const Real hi = std::log(static_cast<Real>(number(recipe.value("weight_size", Json::array({"0.5", "20"}))[1])));
    for (std::size_t n = 0; n < order.size(); ++n)
      w0(order[n] - 1) = (static_cast<int>(n) < negative ? -1 : 1) * std::exp(lo + rng.unit() * (hi - lo));
    for (const auto& [k, v] : list_field(recipe, "initial_weights").items()) w0(std::stoi(k) - 1) = number(v);
    if (from_model)
      for (int i = 0; i < m.npts; ++i) w0(i) = tb.model.pcoef.at(i);
    // Zero sum: scale the free weights of the sign that has too much.
    Real pos = 0, neg = 0, total = w0.sum();
    for (int i : free_points) (w0(i - 1) > 0 ? pos : neg) += w0(i - 1);
    for (int i : free_points) {
      if (total > 0 && w0(i - 1) < 0) w0(i - 1) *= (neg - total) / neg;
      if (total < 0 && w0(i - 1) > 0) w0(i - 1) *= (pos - total) / pos;
    }
  }
  // The facts on the weights that are not linear: how many are negative,
  // the smallest magnitude, the range, the largest magnitudes. The solve is
  // repeated with the starting weights of the offending points moved.
  // After the first round the responses start from the last solution, with
  // the responses of the offending points moved by what their weights lack.
  WeightBounds wb = weight_bounds(fl, stated_pcoef);
  // Where the lattice moves shift every weight by more than a few hundredths,
  // a weight sent just past zero falls back; the recipe can send it further.
  if (recipe.contains("flip_size")) wb.flip_size = number(recipe.at("flip_size"));
  if (recipe.contains("range_margin")) wb.range_margin = number(recipe.at("range_margin"));
  const int rounds = recipe.value("weight_rounds", 40);
  std::vector<long> start;
  for (int iter = 0;; ++iter) {
    WeightResult w;
    try {
      w = solve_weights(m, set, rule, conds, stated_pcoef, w0, iter == 0, recipe.value("lattice_points", 80), rng, verbose,
                        start.empty() ? nullptr : &start);
    } catch (const std::runtime_error& e) {
      // The lattice search draws its subsets at random: draw again.
      if (iter == rounds) throw;
      if (verbose) std::fprintf(stderr, "  weights round %d: %s; again\n", iter, e.what());
      continue;
    }
    m.pcoef = w.pcoef;
    const Vec w_before = w0;
    const int moved = adjust_start(m.pcoef, stated_pcoef, wb, w0);
    start = w.grid;
    for (int i = 0; i < m.npts; ++i)
      if (w0(i) != w_before(i)) {
        const Real dy = (w0(i) - w_before(i)) / w.rinv_diag[i];
        const Real dz = m.uselog ? dy * (w.responses[i] - m.offset) : dy;
        start[i] += std::lround(dz / h);
      }
    if (verbose) {
      int neg = 0, out = 0;
      for (int i = 1; i <= m.npts; ++i) {
        neg += m.pcoef[i - 1] < 0;
        if (!stated_pcoef.count(i))
          out += !(m.pcoef[i - 1] > std::max<Real>(wb.lo, -wb.max_abs) * wb.range_margin && m.pcoef[i - 1] < std::min<Real>(wb.hi, wb.max_abs) * wb.range_margin);
      }
      std::fprintf(stderr, "  weights round %d: %d weights to move (%d negative, %d near or past the range)\n", iter, moved, neg, out);
    }
    if (moved == 0) break;
    if (iter == rounds) {
      // The recipe may keep the last weights (they meet every linear
      // condition); the checker then names the facts they break.
      if (!recipe.value("keep_unsettled", false)) throw std::runtime_error("the weights do not settle within their bounds");
      std::fprintf(stderr, "%s: the weights do not settle within their bounds; %d offending weights kept\n", tb.name.c_str(), moved);
      break;
    }
  }

  // Last bits: sums stated to a few digits.
  tune_sums(m, fl, stated_pcoef, rng, verbose);

  tb.model = m;
  tb.model_ready = true;
}

}  // namespace tavrel::builder::d22
