// The joint facts of a design set and the models on it, as margins of
// candidate set points (see set_model_conditions.h). Sums of correlation
// terms follow the prediction's arithmetic where a fact is stated to the
// digit (the running sum of theta(k) |d|^p in extended precision, rounded
// at every step); the programmes work in the solver's double.
#include "set_model_conditions.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "custom/d22_facts.h"
#include "custom/d22_point_values.h"
#include "decimals.h"
#include "fact_check.h"
#include "kriging.h"
#include "mip.h"

namespace tavrel::builder {
namespace {

using ld = long double;

// The reference points into m.facts, so it holds only while the caller's ModelFactFile lives and
// stays unchanged. When two facts share an id the first in file order wins, and a missing id
// throws, so callers can read fields straight away.
const Json& fact_of(const ModelFactFile& m, const std::string& id) {
  for (const Json& f : m.facts.at("facts"))
    if (f.value("id", "") == id) return f;
  throw std::runtime_error(m.name + ": no fact \"" + id + "\"");
}

// An empty check matches whatever check the fact has, so a caller can search by kind alone.
// Absence is a normal answer here, unlike in fact_of: the result is nullptr and the caller decides
// whether that is an error.
const Json* first_fact(const ModelFactFile& m, const std::string& kind, const std::string& check = "") {
  for (const Json& f : m.facts.at("facts"))
    if (f.value("kind", "") == kind && (check.empty() || f.value("check", "") == check)) return &f;
  return nullptr;
}

// d22::stated_entries wants a TableBuild, so the facts are wrapped in an otherwise default one.
// The keys of the result count from 1, which is why callers subtract 1 before they index a vector.
std::map<int, double> stated_entries(const ModelFactFile& m, const std::string& table) {
  TableBuild tb;
  tb.facts = m.facts;
  return d22::stated_entries(tb, table);
}

// A scalar field the fact file states ("p", "offset", "uselog").
double scalar_of(const ModelFactFile& m, const std::string& field) {
  for (const Json& f : m.facts.at("facts"))
    if (f.value("kind", "") == "scalar" && f.value("field", "") == field) return facts::number(f.at("value"));
  throw std::runtime_error(m.name + ": no scalar " + field);
}

// The model record on `set` with the stated scalars, theta and trend (the
// weights zero): what the correlations and the trend are formed from.
ModelData record_of(const ModelFactFile& m, const DesignSetData& set) {
  ModelData r;
  r.name = m.name;
  r.set = set.name;
  r.nin = set.nin;
  r.npts = r.nused = set.npts;
  r.uselog = static_cast<int>(scalar_of(m, "uselog"));
  r.p = scalar_of(m, "p");
  r.offset = scalar_of(m, "offset");
  r.theta = stated_theta(m, set);
  // Slot 0 is the constant of the trend and slot k the slope of input k, hence nin + 1 slots. A
  // stated entry k goes to slot k - 1, and an entry the facts leave out stays zero.
  r.beta.assign(set.nin + 1, 0.0);
  for (const auto& [k, v] : stated_entries(m, "beta")) r.beta.at(k - 1) = v;
  r.pcoef.assign(set.npts, 0.0);
  return r;
}

// The correlation sum of points a and b as the prediction forms it.
double pair_sum(const DesignSetData& s, const std::vector<double>& theta, double p, int a, int b) {
  double sum = 0;
  for (int k = 1; k <= s.nin; ++k) {
    // add_term does the rounding of each step, so the inputs must be added in rising order of k.
    // Another order, or a plain sum in long double, could differ in the last digits from what the
    // prediction gives.
    sum = add_term(sum, theta[k - 1], powered_distance(s.at(a, k), s.at(b, k), p));
  }
  return sum;
}

// Half a unit of the last stated digit of `v` at `digits` significant digits.
ld half_unit(ld v, int digits) { return 0.5L * std::pow(10.0L, std::floor(std::log10(std::fabs(v))) - digits + 1); }

// The inputs that carry most of a sum, largest first, with their parts.
std::string heaviest(const std::vector<std::pair<ld, int>>& parts, int count) {
  // The sort works on a copy, so the caller's parts keep their order by input. With fewer parts
  // than count, all of them are listed.
  auto v = parts;
  std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  std::string s;
  for (int j = 0; j < count && j < static_cast<int>(v.size()); ++j) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%d: %.4Lg", j ? ", " : "", v[j].second, v[j].first);
    s += buf;
  }
  return s;
}

}  // namespace

ModelFactFile read_model_fact_file(const std::string& root, const std::string& model) {
  // A file that cannot be opened throws with its path in the message, and malformed JSON throws
  // from the parser, so a ModelFactFile is either complete or not returned at all.
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error(path + " cannot be read");
    return Json::parse(in);
  };
  ModelFactFile m{model, read(root + "/data/facts/models/" + model + ".json"), read(root + "/tools/builder/recipes/" + model + ".json"),
                  Json::object()};
  // Only the first stage of the plan is looked at for a choices file. Without one, choices stays
  // an empty object, so a later contains() on it simply answers no.
  if (m.plan.contains("stages") && !m.plan.at("stages").empty() && m.plan.at("stages")[0].contains("choices"))
    m.choices = read(root + "/" + m.plan.at("stages")[0].at("choices").get<std::string>());
  return m;
}

// The entries of map are point numbers of d10 counted from 1: with map {3, 7}, point 2 of the new
// set is point 7 of d10. Repeated entries give repeated points, and at() throws when j runs past
// the map.
DesignSetData d10_points(const DesignSetData& d10, const std::vector<int>& map, const std::string& name) {
  DesignSetData s;
  s.name = name;
  s.npts = static_cast<int>(map.size());
  s.nin = d10.nin;
  s.s.resize(static_cast<std::size_t>(s.npts) * s.nin);
  // The values are stored input by input, the npts values of input 1 first, so point j of input k
  // sits at (k - 1) * npts + (j - 1). This layout has to agree with what DesignSetData::at reads.
  for (int k = 1; k <= s.nin; ++k)
    for (int j = 1; j <= s.npts; ++j) s.s[static_cast<std::size_t>(k - 1) * s.npts + (j - 1)] = d10.at(map.at(j - 1), k);
  return s;
}

std::vector<double> stated_theta(const ModelFactFile& m, const DesignSetData& set) {
  // NaN marks an input whose theta is still unknown. Each source below fills only the NaN slots,
  // so the order of the blocks is the order of precedence: stated entries, the plan's first stage,
  // normalised weights, the least inner weight, and last the lower end of the theta scale.
  std::vector<double> t(set.nin, std::numeric_limits<double>::quiet_NaN());
  for (const auto& [k, v] : stated_entries(m, "theta")) t.at(k - 1) = v;
  if (m.plan.contains("stages") && !m.plan.at("stages").empty() && m.plan.at("stages")[0].contains("theta"))
    for (const auto& [k, v] : m.plan.at("stages")[0].at("theta").items())
      if (std::isnan(t.at(std::stoi(k) - 1))) t.at(std::stoi(k) - 1) = dec(v);
  // Normalised weights: those the facts state first, then the plan's choices.
  std::map<int, ld> norm;
  // The least inner weight serves as a stand-by for inputs that a d2_norm_weight_levels fact lists
  // under "between" without giving a value. It stays 0, which switches that fallback off, unless
  // an extreme fact with which = "min" sets it.
  ld least_inner = 0;
  std::set<int> inner;
  // Assignment through norm[...] lets a later fact replace an earlier one for the same input. The
  // facts are read to the end before any weight is turned into a theta, so their order relative to
  // the levels fact does not matter.
  for (const Json& f : m.facts.at("facts")) {
    const std::string check = f.value("check", "");
    if (check == "d2_norm_weight_at") norm[f.at("input").get<int>()] = ldec(f.at("value"));
    if (check == "d2_norm_weight_extreme") {
      norm[f.at("at").get<int>()] = ldec(f.at("value"));
      if (f.at("which") == "min") least_inner = ldec(f.at("value"));
    }
    if (check == "d2_norm_weight_order")
      for (std::size_t j = 0; j < f.at("inputs").size(); ++j) norm[f.at("inputs")[j].get<int>()] = ldec(f.at("values")[j]);
    if (check == "d2_norm_weight_levels")
      for (int k : f.at("between")) inner.insert(k);
  }
  // emplace leaves an existing key alone, so a chosen weight is taken only for an input whose
  // weight no fact states.
  if (m.choices.contains("norm_weights"))
    for (const auto& [k, v] : m.choices.at("norm_weights").items()) norm.emplace(std::stoi(k), ldec(v));
  // A normalised weight is theta times the input's spread to the power 1.9, so theta is the weight
  // divided by that power. A weight of 0.5 on a spread of 2 gives 0.5 / 3.732, about 0.134. The
  // exponent is the literal 1.9, not the scalar p.
  for (const auto& [k, v] : norm)
    if (std::isnan(t.at(k - 1))) t.at(k - 1) = round15(v / std::pow(static_cast<ld>(facts::input_spread(set, k)), 1.9L));
  const Json* scale = first_fact(m, "theta_scale");
  for (int k = 1; k <= set.nin; ++k) {
    if (!std::isnan(t[k - 1])) continue;
    if (inner.count(k) && least_inner > 0) {
      t[k - 1] = round15(least_inner / std::pow(static_cast<ld>(facts::input_spread(set, k)), 1.9L));
      continue;
    }
    if (!scale) throw std::runtime_error(m.name + ": theta of input " + std::to_string(k) + " is not stated");
    // This last resort takes the lower end of the theta_scale fact as the normalised weight. It is
    // cast straight to double, without the round15 step that the other two conversions apply.
    t[k - 1] = static_cast<double>(ldec(scale->at("lo")) / std::pow(static_cast<ld>(facts::input_spread(set, k)), 1.9L));
  }
  return t;
}

// ---------------------------------------------------------------- g16

namespace {

// The largest correlation sum of a design point inside the box of the design
// ranges (each input at its farther end), as the fact checker forms it.
struct BoxSum {
  // With these defaults a set whose sums are all zero reports point 0, which is no real point,
  // since points count from 1.
  ld sum = 0;
  int point = 0;
  std::vector<std::pair<ld, int>> parts;  // of that point, by input
};

// Over a box the distance from a design point grows independently in each input, so the largest
// sum is reached at a corner and can be found one input at a time, with no search over the
// corners. The spread of every input must be nonzero, as it is a divisor.
BoxSum box_sum(const DesignSetData& s, const std::vector<double>& theta) {
  BoxSum best;
  std::vector<ld> lo(s.nin), w(s.nin), c(s.nin);
  for (int k = 1; k <= s.nin; ++k) {
    lo[k - 1] = facts::input_lowest(s, k), w[k - 1] = facts::input_spread(s, k);
    // Folding the spread into the coefficient lets the loop below work with relative positions
    // between 0 and 1, as c * rel^1.9 equals theta * |d|^1.9.
    c[k - 1] = theta[k - 1] * std::pow(w[k - 1], 1.9L);
  }
  for (int i = 1; i <= s.npts; ++i) {
    ld sum = 0;
    std::vector<std::pair<ld, int>> parts;
    for (int k = 1; k <= s.nin; ++k) {
      // rel is how far along the input's range the point lies, and the farther end is max(rel, 1 -
      // rel) away. At rel = 0.3 the upper end is farther, and the part is c * 0.7^1.9, about 0.508
      // c.
      const ld rel = (s.at(i, k) - lo[k - 1]) / w[k - 1];
      const ld part = c[k - 1] * std::pow(std::max(rel, 1 - rel), 1.9L);
      sum += part;
      parts.push_back({part, k});
    }
    // The strict comparison keeps the lowest-numbered point when two points tie.
    if (sum > best.sum) best = {sum, i, parts};
  }
  return best;
}

}  // namespace

JointMargin g16_box_sum_max(const DesignSetData& d10, const ModelFactFile& g16) {
  const BoxSum b = box_sum(d10, stated_theta(g16, d10));
  // The margin is the sum less the stated bound, so it is positive when the candidate set breaks
  // the bound and negative by the room that is left.
  const ld below = ldec(fact_of(g16, "box-sum-max").at("below"));
  return {"g16 box-sum-max", b.sum, below, b.sum - below, "point " + std::to_string(b.point) + ", inputs " + heaviest(b.parts, 6)};
}

JointMargin g16_box_factor_min(const DesignSetData& d10, const ModelFactFile& g16) {
  const BoxSum b = box_sum(d10, stated_theta(g16, d10));
  // The smallest correlation factor in the box belongs to the largest sum, so box_sum serves here
  // too. The cast to double rounds the factor to the precision of a stored value before it is
  // compared.
  const ld f = static_cast<double>(std::exp(-b.sum));
  const ld want = ldec(fact_of(g16, "box-factor-min").at("value"));
  return {"g16 box-factor-min", f, want, want - f, "point " + std::to_string(b.point)};
}

// This finds how far along the box's diagonal, in units of each input's spread, one must go from
// the lower corner before the correlation with every design point underflows to zero. The distance
// found is then held against the stated one.
JointMargin g16_vanish_down(const DesignSetData& d10, const ModelFactFile& g16) {
  const Json& f = fact_of(g16, "vanish-down");
  const std::vector<double> theta = stated_theta(g16, d10);
  const double p = scalar_of(g16, "p");
  const int dir = f.at("direction");
  std::vector<ld> lo(d10.nin), w(d10.nin);
  for (int k = 1; k <= d10.nin; ++k) lo[k - 1] = facts::input_lowest(d10, k), w[k - 1] = facts::input_spread(d10, k);
  // The least correlation sum over the points at x = lower + t w, and its point.
  auto least = [&](ld t, int* at) {
    // All inputs move together with the one parameter t: t = 0 is the lower corner, t = 1 the
    // upper one, and a negative t lies below the box. The vector is rounded to double before the
    // distances are formed.
    std::vector<double> x(d10.nin);
    for (int k = 0; k < d10.nin; ++k) x[k] = static_cast<double>(lo[k] + t * w[k]);
    double best = std::numeric_limits<double>::infinity();
    for (int i = 1; i <= d10.npts; ++i) {
      double sum = 0;
      for (int k = 1; k <= d10.nin; ++k) {
        sum = add_term(sum, theta[k - 1], powered_distance(x[k - 1], d10.at(i, k), p));
      }
      if (sum < best) best = sum, *at = i;
    }
    return best;
  };
  int at = 0;
  // The least sum has the largest factor, so once that factor is zero all the others are too. The
  // exponential is taken in double, where it reaches zero for sums above about 745.
  auto vanished = [&](ld t) { return std::exp(-least(t, &at)) == 0; };
  // The search doubles its step until it meets a vanished position: with dir = -1 it tries -1, -2,
  // -4 and so on. The last position that had not vanished becomes the near end of the bracket.
  ld near = 0, far = dir;
  while (!vanished(far)) near = far, far *= 2;
  // Each halving keeps far on the vanished side, so far ends as the first vanished position to
  // within the final width. A bracket of width 4 shrinks to 4 / 2^60, about 3.5e-18.
  for (int it = 0; it < 60; ++it) {
    const ld mid = (near + far) / 2;
    (vanished(mid) ? far : near) = mid;
  }
  // The bisection leaves the point number of whichever midpoint was tried last, so least runs once
  // more at far to name the point that belongs to the answer.
  least(far, &at);
  const ld want = ldec(f.at("value"));
  // The margin is zero or less when the distance found agrees with the stated value to within half
  // a unit of its last digit.
  return {"g16 vanish-down", far, want, std::fabs(far - want) - half_unit(want, f.at("digits")),
          "the last point to vanish is " + std::to_string(at)};
}

// ---------------------------------------------------------------- g18

JointMargin g18_seven_factors(const DesignSetData& d10, const ModelFactFile& g18) {
  const Json& f = fact_of(g18, "seven-factors");
  const std::vector<int> pts = f.at("points").get<std::vector<int>>();
  const std::vector<double> theta = stated_theta(g18, d10);
  const double p = scalar_of(g18, "p");
  // A factor is exp(-sum) and does not exceed 1 for a sum of zero or more, so 1 is the neutral
  // start for a minimum. If every pair had factor 1, the point numbers would stay 0.
  double worst = 1;
  int wa = 0, wb = 0;
  for (std::size_t a = 0; a < pts.size(); ++a)
    for (std::size_t b = a + 1; b < pts.size(); ++b)
      if (const double fac = std::exp(-pair_sum(d10, theta, p, pts[a], pts[b])); fac < worst) worst = fac, wa = pts[a], wb = pts[b];
  const ld want = ldec(f.at("min"));
  return {"g18 seven-factors", worst, want, want - worst, "points " + std::to_string(wa) + " and " + std::to_string(wb)};
}

JointMargin g18_seven_factors_free_theta(const DesignSetData& d10, const ModelFactFile& g18) {
  // The best least factor that any theta agreeing with the facts could give is found here, where
  // g18_seven_factors takes one particular theta. A positive margin therefore means that no choice
  // of the free weights meets the stated minimum on these points. The problem is linear because
  // each pair sum is linear in the weights.
  const Json& f = fact_of(g18, "seven-factors");
  const std::vector<int> pts = f.at("points").get<std::vector<int>>();
  const int n = d10.nin;
  // What the facts fix of theta (the plan's start values are not facts).
  std::vector<double> fixed(n, std::numeric_limits<double>::quiet_NaN());
  for (const auto& [k, v] : stated_entries(g18, "theta")) fixed.at(k - 1) = v;
  const Json& inner = fact_of(g18, "theta-inner");
  const Json& over = fact_of(g18, "theta-inner-over-0.1");
  const Json& ends = fact_of(g18, "theta-inner-ends");
  const Json& total = fact_of(g18, "theta-scaled-sum");
  // The inner inputs split at the cut: those listed under above_at get a weight between cut and
  // top, the others one between the strict lower limit and cut. The solver treats the strict limit
  // as an ordinary closed bound.
  const std::set<int> above(over.at("above_at").begin(), over.at("above_at").end());
  const double lo = facts::number(inner.at("strict_lo")), cut = facts::number(over.at("above"));
  const double top = facts::number(ends.at("max"));
  // The stated total is a rounded number, so the weights may sum to anything that rounds to it.
  const ld sum_half = half_unit(ldec(total.at("value")), total.at("digits"));
  std::vector<ld> wpow(n);
  for (int k = 1; k <= n; ++k) wpow[k - 1] = std::pow(static_cast<ld>(facts::input_spread(d10, k)), 1.9L);
  // Unknowns: the normalised weight c(k) of every unstated inner input, and
  // z, the largest pair sum; minimise z.
  Mip mip;
  std::map<int, int> var;
  ld fixed_total = 0;
  for (int k : facts::inputs_of(inner, n))
    if (std::isnan(fixed[k - 1])) var[k] = above.count(k) ? mip.add_var(cut, top) : mip.add_var(lo, cut);
  // An input that is not an unknown must have a stated theta. Its normalised weight is gathered in
  // fixed_total, since the stated total covers these inputs as well as the free ones.
  for (int k = 1; k <= n; ++k)
    if (!var.count(k)) {
      if (std::isnan(fixed[k - 1])) throw std::runtime_error("g18: theta of input " + std::to_string(k) + " is neither stated nor inner");
      fixed_total += fixed[k - 1] * wpow[k - 1];
    }
  const int z = mip.add_var(0, Mip::kInf, 1);
  MipTerms all;
  for (const auto& [k, v] : var) all.push_back({v, 1});
  // The free weights have to make up what the fixed ones leave. A total of 5.0 at 2 digits with
  // 1.2 already fixed puts their sum between 3.75 and 3.85.
  mip.add_row(all, static_cast<double>(ldec(total.at("value")) - sum_half - fixed_total),
              static_cast<double>(ldec(total.at("value")) + sum_half - fixed_total));
  for (std::size_t a = 0; a < pts.size(); ++a)
    for (std::size_t b = a + 1; b < pts.size(); ++b) {
      // Each pair gives a row "free part - z <= -rest", which says that z is at least the whole
      // pair sum. As z is minimised it settles on the largest of them.
      MipTerms t{{z, -1}};
      ld rest = 0;
      for (int k = 1; k <= n; ++k) {
        // r is the pair's distance in input k relative to the spread, to the power 1.9, so the
        // weight times r is the same as theta * |d|^1.9. It is 0 when the two points agree in that
        // input.
        const ld r = std::pow(std::fabs(static_cast<ld>(d10.at(pts[a], k)) - d10.at(pts[b], k)), 1.9L) / wpow[k - 1];
        if (var.count(k)) t.push_back({var[k], static_cast<double>(r)});
        else rest += fixed[k - 1] * wpow[k - 1] * r;
      }
      mip.add_row(t, -Mip::kInf, static_cast<double>(-rest));
    }
  const MipResult res = mip.solve(MipLimits{});
  if (!res.solved) throw std::runtime_error("g18: the programme over theta gives " + res.status);
  // The least reachable value of the largest sum turns into the greatest reachable value of the
  // smallest factor.
  const ld best = std::exp(-static_cast<ld>(res.objective));
  const ld want = ldec(f.at("min"));
  return {"g18 seven-factors (free theta)", best, want, want - best, std::to_string(var.size()) + " free inner weights"};
}

// ---------------------------------------------------------------- g54

JointMargin g54_nearest(const DesignSetData& d22, const ModelFactFile& g54) {
  const Json& f = fact_of(g54, "nearest");
  const std::vector<double> theta = stated_theta(g54, d22);
  const double p = scalar_of(g54, "p");
  double worst = 1;
  int wi = 0, wj = 0;
  for (int i = 1; i <= d22.npts; ++i) {
    // A neighbour is recorded only when its factor is above zero, so bj stays 0 for a point whose
    // correlations have all underflowed. The outer loop then looks for the point whose best
    // neighbour is weakest.
    double best = 0;
    int bj = 0;
    for (int j = 1; j <= d22.npts; ++j)
      if (j != i)
        if (const double fac = std::exp(-pair_sum(d22, theta, p, i, j)); fac > best) best = fac, bj = j;
    if (best < worst) worst = best, wi = i, wj = bj;
  }
  const ld want = ldec(f.at("min"));
  return {"g54 nearest", worst, want, want - worst, "point " + std::to_string(wi) + ", nearest " + std::to_string(wj)};
}

// ---------------------------------------------------------------- g25

namespace {

// The free slopes of g25 as unknowns of a programme, each in the band of
// its stated sign, and the trend at an input vector as terms over them.
class SlopeUnknowns {
 public:
  // A slot of var_ at -1 means the value is known and sits in beta_; otherwise it holds the index
  // of the programme's variable. The constructor adds its variables to the mip it is given, so
  // this object belongs with that mip only.
  SlopeUnknowns(Mip& mip, const ModelFactFile& g25, int nin) : beta_(nin + 1, 0.0), var_(nin + 1, -1) {
    const auto stated = stated_entries(g25, "beta");
    for (const auto& [j, v] : stated) beta_.at(j - 1) = v;
    const Json& pos = *first_fact(g25, "custom", "d22a_positive_at");
    std::set<int> positive;
    // The fact may number its entries differently from the beta table, and shift brings them to
    // table numbers, where entry 1 is the constant and entry k + 1 the slope of input k.
    for (int k : pos.at("at")) positive.insert(k + pos.value("shift", 0));
    // These three magnitudes form the bands: a positive slope lies between min_abs and max_pos, a
    // negative one between -max_neg and -min_abs. Keeping both bands away from zero is what lets
    // positive_slope read a sign before anything is solved.
    double max_pos = 0, min_abs = 0, max_neg = 0;
    for (const Json& f : g25.facts.at("facts")) {
      if (f.value("table", "") != "beta") continue;
      if (f.at("kind") == "extreme" && f.at("which") == "max") max_pos = facts::number(f.at("value"));
      if (f.at("kind") == "extreme" && f.at("which") == "min_abs") min_abs = facts::number(f.at("value"));
      if (f.value("check", "") == "d22a_abs_below") max_neg = facts::number(f.at("max"));
    }
    // The loop starts at entry 2, so the constant of the trend does not become an unknown.
    for (int j = 2; j <= nin + 1; ++j)
      if (!stated.count(j)) var_[j - 1] = positive.count(j) ? mip.add_var(min_abs, max_pos) : mip.add_var(-max_neg, -min_abs);
  }
  // trend(x) = constant + terms.
  std::pair<ld, MipTerms> trend(const std::vector<double>& x) const {
    ld c = beta_[0];
    MipTerms t;
    for (std::size_t k = 0; k < x.size(); ++k) {
      // x counts its inputs from 0 while slot 0 of beta_ and var_ is the constant, hence the k +
      // 1. Known slopes go into the constant part, which is summed in extended precision.
      if (var_[k + 1] < 0) c += static_cast<ld>(beta_[k + 1]) * x[k];
      else t.push_back({var_[k + 1], x[k]});
    }
    return {c, t};
  }
  bool positive_slope(int k, const Mip& mip) const {
    // For a free slope the sign comes from the band: a lower bound above zero can only be the
    // positive band.
    return var_[k] < 0 ? beta_[k] > 0 : mip.lower(var_[k]) > 0;
  }

 private:
  std::vector<double> beta_;
  std::vector<int> var_;
};

// The input vector of a d22a_trend or d22a_yj fact.
std::vector<double> fact_input(const Json& f, const DesignSetData& s, const facts::CheckContext& ctx, const SlopeUnknowns& u,
                               const Mip& mip) {
  // The forms are tried in a fixed order: a design point, a design passed through func_input, then
  // the middle or a corner of the box whose ends are func_input(0) and func_input(1).
  if (f.contains("point")) return d22::row_of(s, f.at("point"));
  if (f.contains("design")) return ctx.func_input(dec(f.at("design")));
  const std::vector<double> lower = ctx.func_input(0), upper = ctx.func_input(1);
  std::vector<double> x(lower.size());
  for (std::size_t k = 0; k < x.size(); ++k) {
    // The corner of least trend takes the lower end where the slope is positive and the upper end
    // where it is negative; the corner of greatest trend is the reverse. As the signs are known in
    // advance, the corner is a fixed vector and its row stays linear in the slopes.
    if (f.value("midpoint", false)) x[k] = (lower[k] + upper[k]) / 2;
    else x[k] = (u.positive_slope(static_cast<int>(k) + 1, mip) != (f.at("corner") == "min")) ? upper[k] : lower[k];
  }
  return x;
}

void add_equal(Mip& mip, const std::pair<ld, MipTerms>& lhs, ld value) {
  // The known part of the left side moves to the right before the cast, so the subtraction is done
  // in extended precision.
  mip.add_equal(lhs.second, static_cast<double>(value - lhs.first));
}

// The stated trend values as rows, but those at `skip_point`.
void add_trend_rows(Mip& mip, const ModelFactFile& g25, const DesignSetData& d22, const facts::CheckContext& ctx,
                    const SlopeUnknowns& u, int skip_point) {
  for (const Json& f : g25.facts.at("facts")) {
    if (f.value("check", "") != "d22a_trend" || f.value("point", 0) == skip_point) continue;
    add_equal(mip, u.trend(fact_input(f, d22, ctx, u, mip)), ldec(f.at("value")));
  }
}

}  // namespace

TrendReach g25_trend_reach(const std::string& root, const DesignSetData& d22, const ModelFactFile& g25, int point) {
  const ModelData rec = record_of(g25, d22);
  const facts::CheckContext ctx(root, &d22, &rec);
  TrendReach r;
  // Each direction builds its own programme from scratch, first minimising and then maximising the
  // trend at the point under the same rows.
  for (bool up : {false, true}) {
    Mip mip;
    const SlopeUnknowns u(mip, g25, d22.nin);
    add_trend_rows(mip, g25, d22, ctx, u, point);
    const auto [c, t] = u.trend(d22::row_of(d22, point));
    for (const auto& [v, a] : t) mip.set_cost(v, a);
    mip.maximize(up);
    const MipResult res = mip.solve(MipLimits{});
    if (!res.solved) throw std::runtime_error("g25: the programme over the slopes gives " + res.status);
    (up ? r.hi : r.lo) = c + res.objective;
  }
  return r;
}

JointMargin g25_point_3_trend(const std::string& root, const DesignSetData& d22, const ModelFactFile& g25) {
  const Json& f = fact_of(g25, "point-3-trend");
  const TrendReach r = g25_trend_reach(root, d22, g25, f.at("point"));
  const ld want = ldec(f.at("value"));
  char buf[96];
  std::snprintf(buf, sizeof buf, "reachable %.6Lf to %.6Lf", r.lo, r.hi);
  // The margin is the distance from the stated value to the reachable interval, negative inside
  // it. With a reach of 1 to 2, a stated 2.5 gives 0.5 and a stated 1.5 gives -0.5.
  return {"g25 point-3-trend", want > r.hi ? r.hi : r.lo, want, std::max(want - r.hi, r.lo - want), buf};
}

namespace {

// The weights as unknowns: pos - neg, the stated ones fixed, the others in
// [lo, hi]; the objective their sum of magnitudes. value(i) is the weight as
// terms plus a constant.
class WeightUnknowns {
 public:
  // `cost`: the weight of each |w(i)| in the objective (default 1).
  WeightUnknowns(Mip& mip, int n, const std::map<int, double>& stated, double lo, double hi, std::vector<double> cost = {})
      : stated_(stated), pos_(n, -1), neg_(n, -1) {
    if (cost.empty()) cost.assign(n, 1.0);
    for (int i = 1; i <= n; ++i) {
      if (stated.count(i)) {
        // A stated weight needs no variable. Its share of the objective is a constant, kept aside
        // in fixed_abs_ for the caller to add after solving.
        fixed_abs_ += cost[i - 1] * std::fabs(static_cast<ld>(stated.at(i)));
        continue;
      }
      // A positive cost makes it wasteful to have both parts above zero, so at the optimum one of
      // them is 0 and their sum is the magnitude: a weight of -3 becomes pos = 0, neg = 3. If the
      // range excludes one sign, that part is held at 0.
      pos_[i - 1] = mip.add_var(0, std::max(hi, 0.0), cost[i - 1]);
      neg_[i - 1] = mip.add_var(0, std::max(-lo, 0.0), cost[i - 1]);
      // lo <= pos - neg <= hi
      mip.add_row({{pos_[i - 1], 1}, {neg_[i - 1], -1}}, lo, hi);
    }
  }
  // sum_i a(i) w(i) as (constant, terms).
  std::pair<ld, MipTerms> combination(const std::vector<double>& a) const {
    ld c = 0;
    MipTerms t;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (pos_[i] < 0) {
        c += static_cast<ld>(a[i]) * stated_.at(static_cast<int>(i) + 1);
      } else if (a[i] != 0) {
        t.push_back({pos_[i], a[i]});
        t.push_back({neg_[i], -a[i]});
      }
    }
    return {c, t};
  }
  // sum_i a(i) |w(i)| as (constant, terms): an upper bound on it is convex,
  // so the programme holds it exactly.
  std::pair<ld, MipTerms> magnitudes(const std::vector<double>& a) const {
    // Both parts enter with the same sign, so the terms give a(i) times pos + neg, which is at
    // least a(i) |w(i)| when a(i) is not negative. Callers use this only under an upper limit,
    // with coefficients that are magnitudes or correlations.
    ld c = 0;
    MipTerms t;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (pos_[i] < 0) {
        c += static_cast<ld>(a[i]) * std::fabs(static_cast<ld>(stated_.at(static_cast<int>(i) + 1)));
      } else if (a[i] != 0) {
        t.push_back({pos_[i], a[i]});
        t.push_back({neg_[i], a[i]});
      }
    }
    return {c, t};
  }
  // The objective's part from the stated weights.
  ld fixed_abs() const { return fixed_abs_; }
  // The weights at a solution x of the programme.
  std::vector<double> values(const std::vector<double>& x) const {
    // x is the solution vector of the same programme, indexed by the variable numbers saved in the
    // constructor. Stated weights come back unchanged, so the result covers all points.
    std::vector<double> w(pos_.size());
    for (std::size_t i = 0; i < w.size(); ++i)
      w[i] = pos_[i] < 0 ? stated_.at(static_cast<int>(i) + 1) : x.at(pos_[i]) - x.at(neg_[i]);
    return w;
  }

 private:
  std::map<int, double> stated_;
  std::vector<int> pos_, neg_;
  ld fixed_abs_ = 0;
};

std::pair<ld, MipTerms> plus(std::pair<ld, MipTerms> a, const std::pair<ld, MipTerms>& b) {
  // The term lists are joined without merging repeated variables. The one use adds slopes to
  // weights, whose variables are distinct.
  a.first += b.first;
  a.second.insert(a.second.end(), b.second.begin(), b.second.end());
  return a;
}

void add_band(Mip& mip, const std::pair<ld, MipTerms>& lhs, ld lo, ld hi) {
  mip.add_row(lhs.second, static_cast<double>(lo - lhs.first), static_cast<double>(hi - lhs.first));
}

// The stated range of the design-point values on the scale of yj.
std::pair<ld, ld> yj_range(const ModelFactFile& m, const ModelData& rec) {
  const Json* r = first_fact(m, "predict_points_range");
  if (!r) throw std::runtime_error(m.name + ": no range of the design-point values");
  // The logarithm rises with its argument, so the ends of the range map to ends in the same order.
  // It needs the stated minimum to lie above the offset.
  auto y = [&](const Json& v) { return rec.uselog ? std::log(ldec(v) - static_cast<ld>(rec.offset)) : ldec(v); };
  return {y(r->at("min")), y(r->at("max"))};
}

}  // namespace

namespace {

// The least sum over the weights of cost(i) |w(i)| that the rows of
// g25_least_abs_sum allow.
ld g25_least_weighted_sum(const std::string& root, const DesignSetData& d22, const ModelFactFile& g25, bool range, bool point_3_trend,
                          const std::vector<double>& cost, std::vector<double>* weights = nullptr) {
  // The programme has the free slopes and the free weights as unknowns and only the weights'
  // magnitudes in its objective. Its rows are conditions the facts state, so the result is a lower
  // limit: no weights that meet these rows can have a smaller cost sum.
  const ModelData rec = record_of(g25, d22);
  const facts::CheckContext ctx(root, &d22, &rec);
  const ModelTables tables = tables_of(rec, d22);
  const int n = d22.npts;
  Mip mip;
  const SlopeUnknowns u(mip, g25, d22.nin);
  // The free weights are bounded by the last value of each ranked list: if the lowest listed
  // weights are -9, -7 and -5, a weight not listed cannot lie below -5. A side without a list
  // stays unbounded.
  double lo = -Mip::kInf, hi = Mip::kInf;
  for (const Json& f : g25.facts.at("facts"))
    if (f.value("check", "") == "d22a_ranked") (f.at("which") == "min" ? lo : hi) = facts::number(f.at("values").back());
  const WeightUnknowns w(mip, n, stated_entries(g25, "pcoef"), lo, hi, cost);
  // The zero sum and orthogonality to every input, to the stated column sums.
  const Json& sum = *first_fact(g25, "sum");
  const Json& cols = fact_of(g25, "column-sums");
  add_equal(mip, w.combination(std::vector<double>(n, 1.0)), ldec(sum.at("value")));
  // The largest stated column sum limits the signed sum of weight times input in every column, on
  // both sides of zero.
  const ld col_max = ldec(cols.at("max"));
  for (int k = 1; k <= d22.nin; ++k) {
    std::vector<double> a(n);
    for (int i = 1; i <= n; ++i) a[i - 1] = d22.at(i, k);
    add_band(mip, w.combination(a), -col_max, col_max);
  }
  add_trend_rows(mip, g25, d22, ctx, u, point_3_trend ? 0 : fact_of(g25, "point-3-trend").at("point").get<int>());
  // yj at every stated vector: the d22a_yj facts, and the stated slots at
  // points that no yj fact names.
  std::set<int> yj_points;
  // The response is the trend at x plus the weights times the correlations of x with the design
  // points, so it is linear in both groups of unknowns. Equal limits make the row an equation.
  auto add_yj = [&](const std::vector<double>& x, ld lo_y, ld hi_y) {
    add_band(mip, plus(u.trend(x), w.combination(correlations(tables, x.data()))), lo_y, hi_y);
  };
  for (const Json& f : g25.facts.at("facts"))
    if (f.value("check", "") == "d22a_yj") {
      add_yj(fact_input(f, d22, ctx, u, mip), ldec(f.at("value")), ldec(f.at("value")));
      // Remembering the point keeps a predict_point fact, or the general range, from adding a
      // second row for a response that is already held to its value.
      if (f.contains("point")) yj_points.insert(f.at("point").get<int>());
    }
  for (const Json& f : g25.facts.at("facts"))
    if (f.value("kind", "") == "predict_point" && !yj_points.count(f.at("point").get<int>())) {
      // The slot value is on the plain scale, so its tolerance is applied before the logarithm and
      // the band on yj need not be symmetric. With no tolerance the row is an equation.
      const ld z = ldec(f.at("value")), tol = f.contains("tol") ? ldec(f.at("tol")) : 0;
      add_yj(d22::row_of(d22, f.at("point")), std::log(z - tol - rec.offset), std::log(z + tol - rec.offset));
      yj_points.insert(f.at("point").get<int>());
    }
  if (range) {
    const auto [ylo, yhi] = yj_range(g25, rec);
    // A design point without a stated value need only have its response inside the stated range.
    // These rows are optional, so a caller can see how much of the bound comes from them.
    for (int i = 1; i <= n; ++i)
      if (!yj_points.count(i)) add_yj(d22::row_of(d22, i), ylo, yhi);
  }
  const MipResult res = mip.solve(MipLimits{});
  if (!res.solved) throw std::runtime_error("g25: the programme over the weights gives " + res.status);
  if (weights) *weights = w.values(res.x);
  // The solver's optimum counts the free weights only, and the stated ones add their fixed cost
  // here.
  return res.objective + w.fixed_abs();
}

std::string g25_rows(bool range, bool point_3_trend) {
  return std::string(range ? "with" : "without") + " the range, " + (point_3_trend ? "with" : "without") + " the trend at point 3";
}

}  // namespace

JointMargin g25_least_abs_sum(const std::string& root, const DesignSetData& d22, const ModelFactFile& g25, bool range,
                              bool point_3_trend) {
  const ld least = g25_least_weighted_sum(root, d22, g25, range, point_3_trend, {});
  // A positive margin means that even the least sum of magnitudes is larger than the stated one,
  // so no weights can meet these facts on this design set.
  const ld want = ldec(fact_of(g25, "pcoef-abs-sum").at("abs"));
  return {"g25 pcoef-abs-sum", least, want, least - want, g25_rows(range, point_3_trend)};
}

// The weights sum to (almost) zero, so each sign's sum is half the sum of
// magnitudes: its least value against the upper end of the stated rounding.
JointMargin g25_positive_sum_rounded(const std::string& root, const DesignSetData& d22, const ModelFactFile& g25, bool range,
                                     bool point_3_trend) {
  const Json& f = fact_of(g25, "pcoef-positive-sum-rounded");
  const ld half = g25_least_weighted_sum(root, d22, g25, range, point_3_trend, {}) / 2;
  const ld want = ldec(f.at("positive"));
  // The comparison is with the largest number that still rounds to the stated one: 12.3 at 3
  // digits allows up to 12.35.
  return {"g25 pcoef-positive-sum-rounded", half, want, half - (want + half_unit(want, f.at("digits"))), g25_rows(range, point_3_trend)};
}

// The sum of |pcoef(i) s(i,k)| at the input of the largest column sum: its
// least value against the stated one at its digits.
JointMargin g25_column_magnitudes(const std::string& root, const DesignSetData& d22, const ModelFactFile& g25, bool range,
                                  bool point_3_trend, std::vector<double>* weights) {
  const Json& f = fact_of(g25, "column-sums");
  const int k = f.at("max_at");
  std::vector<double> cost(d22.npts);
  // With |s(i,k)| as the cost of weight i, the objective becomes the sum of term magnitudes in
  // column k. A point whose value in that input is 0 costs nothing, however large its weight.
  for (int i = 1; i <= d22.npts; ++i) cost[i - 1] = std::fabs(d22.at(i, k));
  const ld least = g25_least_weighted_sum(root, d22, g25, range, point_3_trend, cost, weights);
  const ld want = ldec(f.at("max_mag"));
  return {"g25 column-sums", least, want, least - (want + half_unit(want, f.value("mag_digits", 6))),
          "input " + std::to_string(k) + ", " + g25_rows(range, point_3_trend)};
}

// yj over the box lies between the trend's corners plus the sums of each
// sign: with the stated corners and each sign's sum at least half the least
// sum of magnitudes, the bounds come no closer than this to the stated ones.
JointMargin g25_yj_box_bounds(const std::string& root, const DesignSetData& d22, const ModelFactFile& g25, bool range,
                              bool point_3_trend) {
  const Json& f = fact_of(g25, "yj-box-bounds");
  const ld half = g25_least_weighted_sum(root, d22, g25, range, point_3_trend, {}) / 2;
  ld tmin = 0, tmax = 0;
  for (const Json& t : g25.facts.at("facts"))
    if (t.value("check", "") == "d22a_trend" && t.contains("corner")) (t.at("corner") == "min" ? tmin : tmax) = ldec(t.at("value"));
  // With trend corners at -2 and 3 and a half sum of 4, the bounds are -6 and 7. Against stated
  // bounds of -5 and 8 the margin is max(1, -1) = 1, so the worse side decides.
  const ld lo = tmin - half, hi = tmax + half;
  const ld want_lo = ldec(f.at("yj_min")), want_hi = ldec(f.at("yj_max"));
  char buf[96];
  std::snprintf(buf, sizeof buf, "yj from %.4Lf to %.4Lf at best, ", lo, hi);
  return {"g25 yj-box-bounds", lo, want_lo, std::max(want_lo - lo, hi - want_hi), buf + g25_rows(range, point_3_trend)};
}

// ---------------------------------------------------------------- g68

JointMargin g68_least_abs_sum(const DesignSetData& d56, const ModelFactFile& g68, bool range) {
  const ModelData rec = record_of(g68, d56);
  // Slots from 1 on are the slopes. With all of them zero the trend is its constant alone, which
  // is the only form that response() below adds.
  for (int k = 1; k <= rec.nin; ++k)
    if (rec.beta[k] != 0) throw std::runtime_error("g68: a linear trend is not handled here");
  const Mat R = correlation_matrix(tables_of(rec, d56));
  const int n = d56.npts;
  Mip mip;
  // The stated extremes of the weights bound the free ones, and a side the facts do not state
  // stays open.
  double lo = -Mip::kInf, hi = Mip::kInf;
  for (const Json& f : g68.facts.at("facts"))
    if (f.value("kind", "") == "extreme" && f.value("table", "") == "pcoef") {
      if (f.at("which") == "min") lo = facts::number(f.at("value"));
      if (f.at("which") == "max") hi = facts::number(f.at("value"));
    }
  const WeightUnknowns w(mip, n, stated_entries(g68, "pcoef"), lo, hi);
  const Json* sum = nullptr;
  for (const Json& f : g68.facts.at("facts"))
    if (f.value("kind", "") == "sum" && f.value("order", "") == "exact") sum = &f;
  // The sum row is a necessary part of this bound, so a fact file without an exact sum is refused
  // rather than solved with a looser programme.
  if (!sum) throw std::runtime_error("g68: no exact sum");
  add_equal(mip, w.combination(std::vector<double>(n, 1.0)), ldec(sum->at("value")));
  auto response = [&](int i) {
    std::vector<double> a(n);
    // Row i of the correlation matrix holds the correlations of design point i with all design
    // points, so no distances need to be formed again. R counts from 0 and i from 1.
    for (int j = 0; j < n; ++j) a[j] = static_cast<double>(R(i - 1, j));
    auto c = w.combination(a);
    c.first += rec.beta[0];
    return c;
  };
  auto y = [&](ld z) { return rec.uselog ? std::log(z - static_cast<ld>(rec.offset)) : z; };
  std::set<int> stated;
  for (const Json& f : g68.facts.at("facts"))
    if (f.value("kind", "") == "predict_point") {
      const ld z = ldec(f.at("value")), tol = f.contains("tol") ? ldec(f.at("tol")) : 0;
      // The tolerance is applied on the plain scale and each end then passes through y, which
      // takes the logarithm only when the model uses one.
      add_band(mip, response(f.at("point")), y(z - tol), y(z + tol));
      stated.insert(f.at("point").get<int>());
    }
  if (range) {
    const auto [ylo, yhi] = yj_range(g68, rec);
    for (int i = 1; i <= n; ++i)
      if (!stated.count(i)) add_band(mip, response(i), ylo, yhi);
  }
  const MipResult res = mip.solve(MipLimits{});
  if (!res.solved) throw std::runtime_error("g68: the programme over the weights gives " + res.status);
  const ld least = res.objective + w.fixed_abs();
  const ld want = ldec(fact_of(g68, "pcoef-abs-sum").at("value"));
  return {"g68 points-range with the profile", least, want, least - want, range ? "every response inside the range" : "the stated responses only"};
}

// ---------------------------------------------------------------- g6

JointMargin d2_points_range(const std::string& root, const DesignSetData& d2, const ModelFactFile& model, bool sums,
                            const std::vector<double>* theta) {
  // The question here is whether any weights can keep the responses inside the stated range.
  // Instead of a yes or no, the programme finds the least widening of that range, as a fraction of
  // its span, under which the other rows can be met.
  ModelData rec = record_of(model, d2);
  // The caller's theta replaces the derived one before the tables are formed, so the correlations
  // below all follow it.
  if (theta) rec.theta = *theta;
  if (rec.uselog) throw std::runtime_error(model.name + ": the plain scale only");
  for (int k = 1; k <= rec.nin; ++k)
    if (rec.beta[k] != 0) throw std::runtime_error(model.name + ": a linear trend is not handled here");
  const ModelTables tables = tables_of(rec, d2);
  const Mat R = correlation_matrix(tables);
  const int n = d2.npts;
  // Every free weight within the smallest stated largest magnitude, or else
  // inside the stated range of the weights.
  double lo = 0, hi = 0;
  if (const Json* top = first_fact(model, "top_abs")) {
    // A weight that is not stated can be no larger than the smallest entry of the list of largest
    // magnitudes: for 9, -7 and 5, every free weight lies between -5 and 5.
    hi = Mip::kInf;
    for (const Json& v : top->at("values")) hi = std::min(hi, std::fabs(dec(v)));
    lo = -hi;
  } else {
    for (const Json& f : model.facts.at("facts"))
      if (f.value("kind", "") == "range" && f.value("table", "") == "pcoef" && !f.contains("over")) lo = dec(f.at("min")), hi = dec(f.at("max"));
    if (lo >= hi) throw std::runtime_error(model.name + ": neither largest magnitudes nor a range of the weights stated");
  }
  Mip mip;
  // The costs are all zero because only the widening is minimised; the weights just have to
  // satisfy the rows. Both parts of a weight may then be positive at once, and values() still gets
  // the weight from their difference.
  const WeightUnknowns w(mip, n, stated_entries(model, "pcoef"), lo, hi, std::vector<double>(n, 0.0));
  auto response = [&](const std::vector<double>& r) {
    auto c = w.combination(r);
    c.first += rec.beta[0];
    return c;
  };
  auto row_of_r = [&](int i) {
    std::vector<double> a(n);
    for (int j = 0; j < n; ++j) a[j] = static_cast<double>(R(i - 1, j));
    return a;
  };
  std::set<int> stated;
  for (const Json& f : model.facts.at("facts"))
    if (f.value("kind", "") == "predict_point") {
      const ld z = ldec(f.at("value")), tol = f.contains("tol") ? ldec(f.at("tol")) : 0;
      add_band(mip, response(row_of_r(f.at("point"))), z - tol, z + tol);
      stated.insert(f.at("point").get<int>());
    }
  if (sums) {
    for (const Json& f : model.facts.at("facts"))
      if (f.value("kind", "") == "sum" && f.value("table", "") == "pcoef" && f.value("order", "") == "exact")
        add_equal(mip, w.combination(std::vector<double>(n, 1.0)), ldec(f.at("value")));
    // The check context is built at the first func value that needs it and shared from then on. It
    // holds the address of rec, so rec must stay in place until this block ends.
    std::unique_ptr<facts::CheckContext> ctx;
    for (const Json& f : model.facts.at("facts")) {
      if (f.value("kind", "") != "predict_func" || std::fabs(dec(f.at("design"))) > 5) continue;
      if (!ctx) ctx = std::make_unique<facts::CheckContext>(root, &d2, &rec);
      const std::vector<double> x = ctx->func_input(dec(f.at("design")));
      const std::vector<double> r = correlations(tables, x.data());
      // Far from every design point the trend alone gives the value.
      if (*std::max_element(r.begin(), r.end()) < 1e-30) continue;
      const ld v = ldec(f.at("value"));
      // The half-width comes from the stated digits if there are any, else from the tolerance,
      // else it is 0 and the row is an equation.
      const ld half = f.contains("digits") ? half_unit(v, f.at("digits")) : f.contains("tol") ? ldec(f.at("tol")) : 0;
      add_band(mip, response(r), v - half, v + half);
    }
    // The upper ends of the stated magnitudes: every term through func at
    // the design of the largest one, the sum of magnitudes, and the sums of
    // term magnitudes against the value at each func design.
    auto upper = [](const Json& v, int digits) { return ldec(v) + half_unit(ldec(v), digits); };
    auto func_r = [&](const Json& design) {
      if (!ctx) ctx = std::make_unique<facts::CheckContext>(root, &d2, &rec);
      const std::vector<double> x = ctx->func_input(dec(design));
      return correlations(tables, x.data());
    };
    for (const Json& f : model.facts.at("facts")) {
      const std::string check = f.value("check", "");
      if (check == "d2_abs_sum") add_band(mip, w.magnitudes(std::vector<double>(n, 1.0)), 0, upper(f.at("value"), f.at("digits")));
      if (check == "d2_term_magnitudes") {
        const std::vector<double> r = func_r(f.at("design"));
        const ld cap = upper(f.at("max_abs"), f.at("digits"));
        for (int i = 0; i < n; ++i) {
          std::vector<double> one(n, 0.0);
          one[i] = r[i];
          // Each term gets its own row under the cap. A stated weight, or a correlation of exactly
          // zero, yields no variables, and the row is left out.
          if (const auto m = w.magnitudes(one); !m.second.empty()) add_band(mip, m, 0, cap);
        }
      }
      if (check == "d2_cancellation_ratio")
        for (const Json& d : f.at("designs")) {
          ld value = 0;
          for (const Json& p : model.facts.at("facts"))
            if (p.value("kind", "") == "predict_func" && dec(p.at("design")) == dec(d)) value = ldec(p.at("value"));
          // The ratio is the sum of term magnitudes over the size of the value, and multiplying it
          // out keeps the row linear. A ratio of 2.5 at 2 digits may be up to 2.55, so a value of
          // 4 caps the sum at 10.2.
          add_band(mip, w.magnitudes(func_r(d)), 0, upper(f.at("max"), f.at("max_digits")) * std::fabs(value));
        }
    }
  }
  const Json* range = first_fact(model, "predict_points_range");
  if (!range) throw std::runtime_error(model.name + ": no range of the design-point values");
  const ld lo_y = ldec(range->at("min")), hi_y = ldec(range->at("max")), span = hi_y - lo_y;
  // lo - t span <= value <= hi + t span; t = -1/2 leaves only the midpoint.
  const int t = mip.add_var(-0.5, Mip::kInf, 1);
  for (int i = 1; i <= n; ++i) {
    if (stated.count(i)) continue;
    auto [c, terms] = response(row_of_r(i));
    // The first row says value + t span >= lo and the second value - t span <= hi, so only the
    // sign of the last term changes between them. For a range of 2 to 6, t = 0.25 allows 1 to 7
    // and t = -0.25 only 3 to 5.
    terms.push_back({t, static_cast<double>(span)});
    mip.add_row(terms, static_cast<double>(lo_y - c), Mip::kInf);
    terms.back().second = static_cast<double>(-span);
    mip.add_row(terms, -Mip::kInf, static_cast<double>(hi_y - c));
  }
  const std::string rows = sums ? "with the zero sum, the values through func and the magnitudes' bounds" : "the stated values and the range";
  const MipResult res = mip.solve(MipLimits{});
  // Since t has no upper limit, the range rows can be met by widening far enough and do not make
  // the programme infeasible by themselves. The failure is returned as a very large margin instead
  // of an exception, so a caller comparing candidates can go on.
  if (!res.solved) return {model.name + " points-range", 0, 0, 1e6L, "no solution (" + res.status + "), " + rows};
  // The point farthest outside the range (or closest to its ends) at the optimum.
  const std::vector<double> wv = w.values(res.x);
  ld worst = -Mip::kInf;
  int at = 0;
  for (int i = 1; i <= n; ++i) {
    if (stated.count(i)) continue;
    ld y = rec.beta[0];
    for (int j = 0; j < n; ++j) y += R(i - 1, j) * static_cast<ld>(wv[j]);
    // The excess is measured in spans, like t: 0 is an end of the range, positive is outside it
    // and -0.5 is the midpoint. Responses are summed afresh from the solved weights to find which
    // point sets the optimum.
    const ld out = std::max(lo_y - y, y - hi_y) / span;
    if (out > worst) worst = out, at = i;
  }
  char buf[160];
  std::snprintf(buf, sizeof buf, "widening %.6f of the span, reached at point %d; %s", res.x[t], at, rows.c_str());
  return {model.name + " points-range", res.x[t], 0, res.x[t], buf};
}

}  // namespace tavrel::builder
