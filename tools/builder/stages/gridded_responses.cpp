// gridded_responses: the weights from responses on a decimal grid at the
// design points (solve_weights: least change toward every linear condition,
// then integer lattice moves of the responses within a slack), repeated
// with the start weights of the points whose weights break the bounds the
// facts set (number of negative weights, smallest magnitude, range, largest
// magnitudes) moved, until none does.
//
// Options: "lattice_points" (responses moved at a time, default 80),
// "slack_share" (share of the grid tolerance a response may lie off its
// grid value, default 0.3), "response_range" ([lo, hi] when the facts state
// none), "response_grid" ({"decimals", "tol"}: a grid the facts leave
// open), "range_points" ({"argmin", "argmax"}: the points of the smallest
// and largest response when the facts leave them open), "lattice_edge",
// "flip_size", "range_margin", "weight_rounds" (default 40) and
// "keep_unsettled" (keep the last weights when they do not settle).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "fact_check.h"
#include "model_build.h"

namespace tavrel::builder {
namespace {

using facts::number;

// Bounds on the unstated weights implied by the facts.
struct WeightBounds {
  int negative = -1;              // number of negative weights, all of them
  Real min_abs = 0;               // every unstated weight is larger in magnitude
  Real lo = -INFINITY, hi = INFINITY;  // every unstated weight lies inside
  Real max_abs = INFINITY;        // and below this magnitude
  Real flip_size = -1;            // magnitude of a weight sent to the other side (default: just past min_abs)
  Real range_margin = 0.99L;      // share of the range within which an unstated weight stays put
};

WeightBounds weight_bounds(const facts::FactList& aims, const std::map<int, double>& stated) {
  WeightBounds b;
  b.negative = aims.count("pcoef", "negative");
  // In file order: a range stated after an extreme overrides it.
  for (const auto& f : aims.all()) {
    if (const auto* x = std::get_if<facts::Extreme>(&f.value); x && x->table == "pcoef") {
      if (x->which == "min_abs") b.min_abs = std::fabs(x->value);
      if (x->which == "min") b.lo = x->value;
      if (x->which == "max") b.hi = x->value;
    }
    if (const auto* r = std::get_if<facts::Range>(&f.value); r && r->table == "pcoef") b.lo = r->min, b.hi = r->max;
    if (const auto* t = std::get_if<facts::TopAbs>(&f.value); t && t->table == "pcoef")
      for (int i : t->at) b.max_abs = std::min<Real>(b.max_abs, std::fabs(stated.at(i)));
  }
  return b;
}

bool inside_range(Real v, const WeightBounds& b) {
  return v > std::max<Real>(b.lo, -b.max_abs) * b.range_margin && v < std::min<Real>(b.hi, b.max_abs) * b.range_margin;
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
    const bool inside = inside_range(v, b);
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

// The grid of the responses, their range and the responses the facts state.
ResponseRule response_rule(const facts::FactList& aims, const Json& options) {
  ResponseRule rule;
  bool have_range = false;
  int argmin = 0, argmax = 0;
  if (options.contains("range_points")) argmin = options.at("range_points").at("argmin"), argmax = options.at("range_points").at("argmax");
  for (const facts::PointGrid* g : aims.of<facts::PointGrid>()) {
    rule.decimals = g->decimals;
    rule.slack = g->tol * options.value("slack_share", 0.3);
  }
  const facts::PointRange* range = aims.first<facts::PointRange>();
  if (range) {
    rule.min = range->min;
    rule.max = range->max;
    have_range = true;
    if (range->argmin) argmin = range->argmin, argmax = range->argmax;
  }
  if (options.contains("response_grid")) {
    rule.decimals = options.at("response_grid").at("decimals");
    rule.slack = number(options.at("response_grid").at("tol")) * options.value("slack_share", 0.3);
  }
  // A narrow range of responses (few grid steps) needs lattice moves nearer its ends.
  if (options.contains("lattice_edge")) rule.lattice_edge = options.at("lattice_edge").get<long>();
  if (options.contains("response_range")) {
    rule.min = number(options.at("response_range")[0]);
    rule.max = number(options.at("response_range")[1]);
    have_range = true;
  }
  if (!have_range) throw std::runtime_error("no range of responses: state one or give response_range in the plan");
  const Real h = std::pow(10.0L, -rule.decimals);
  auto grid_of = [&](double v) { return std::lround(static_cast<Real>(v) / h); };
  for (const facts::Prediction* p : aims.of<facts::Prediction>())
    if (p->where == facts::Prediction::Where::point) rule.stated[p->point] = grid_of(p->value);
  if (range) {
    if (!argmin || !argmax)
      throw std::runtime_error("the facts name no points of the smallest and largest response: give range_points in the plan");
    rule.stated[argmin] = grid_of(range->min);
    rule.stated[argmax] = grid_of(range->max);
  }
  return rule;
}

}  // namespace

TAVREL_BUILD_STAGE(gridded_responses) {
  ModelData& m = model_of(tb);
  ModelBuild& b = model_build(tb);
  const DesignSetData& set = tb.set();
  const ResponseRule rule = response_rule(b.aims, options);
  const Real h = std::pow(10.0L, -rule.decimals);
  tb.say("%s: %zu conditions, %zu stated weights, %zu stated responses\n", tb.name.c_str(), b.conditions.size(),
         b.stated_pcoef.size(), rule.stated.size());
  WeightBounds wb = weight_bounds(b.aims, b.stated_pcoef);
  // Where the lattice moves shift every weight by more than a few hundredths,
  // a weight sent just past zero falls back; the plan can send it further.
  if (options.contains("flip_size")) wb.flip_size = number(options.at("flip_size"));
  if (options.contains("range_margin")) wb.range_margin = number(options.at("range_margin"));
  const int rounds = options.value("weight_rounds", 40);
  // After the first round the responses start from the last solution, with
  // the responses of the offending points moved by what their weights lack.
  std::vector<long> start;
  for (int iter = 0;; ++iter) {
    WeightResult w;
    try {
      w = solve_weights(m, set, rule, b.conditions, b.stated_pcoef, b.start, iter == 0, options.value("lattice_points", 80),
                        b.rng, tb.verbose, start.empty() ? nullptr : &start);
    } catch (const std::runtime_error& e) {
      // The lattice search draws its subsets at random: draw again.
      if (iter == rounds) throw;
      tb.say("  weights round %d: %s; again\n", iter, e.what());
      continue;
    }
    m.pcoef = w.pcoef;
    const Vec w_before = b.start;
    const int moved = adjust_start(m.pcoef, b.stated_pcoef, wb, b.start);
    start = w.grid;
    for (int i = 0; i < m.npts; ++i)
      if (b.start(i) != w_before(i)) {
        const Real dy = (b.start(i) - w_before(i)) / w.rinv_diag[i];
        const Real dz = m.uselog ? dy * (w.responses[i] - m.offset) : dy;
        start[i] += std::lround(dz / h);
      }
    if (tb.verbose) {
      int neg = 0, out = 0;
      for (int i = 1; i <= m.npts; ++i) {
        neg += m.pcoef[i - 1] < 0;
        if (!b.stated_pcoef.count(i)) out += !inside_range(m.pcoef[i - 1], wb);
      }
      tb.say("  weights round %d: %d weights to move (%d negative, %d near or past the range)\n", iter, moved, neg, out);
      // Which weights break a bound, and by how much: a round that trades
      // one offender for another shows here.
      for (int i = 1; i <= m.npts; ++i)
        if (!b.stated_pcoef.count(i) && (!inside_range(m.pcoef[i - 1], wb) || std::fabs(m.pcoef[i - 1]) <= wb.min_abs * 1.02L))
          tb.say("    point %d: weight %.6g (its start moved by %.6Lg)\n", i, m.pcoef[i - 1], static_cast<Real>(b.start(i - 1) - w_before(i - 1)));
    }
    if (moved == 0) break;
    if (iter == rounds) {
      // The plan may keep the last weights (they meet every linear
      // condition); the checker then names the facts they break.
      if (!options.value("keep_unsettled", false)) throw std::runtime_error("the weights do not settle within their bounds");
      std::fprintf(stderr, "%s: the weights do not settle within their bounds; %d offending weights kept\n", tb.name.c_str(), moved);
      break;
    }
  }
}

}  // namespace tavrel::builder
