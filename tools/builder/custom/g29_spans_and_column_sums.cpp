// Stages of model g29 (D22, a linear trend, natural scale). Its facts state
// no prediction: they fix theta whole, some slopes and point weights, the
// signs and ranges of the rest, the spans of the trend and its value at both
// corners of the box, and ask the point weights to be orthogonal to every
// trend term, with given residuals.
// g29_slopes_to_spans: the plan's "spans" of inputs whose slopes are not
// stated; the free slopes drawn (log-uniform in "draw") with the stated
// signs, then moved by the least relative change that gives the stated sum
// of spans and the trend at the lower corner (aimed "aim_shift" inside).
// g29_weights_to_column_sums: point weights drawn with the stated signs and
// sizes, then brought by alternating projections onto those orthogonal to
// the constant and to every input with the stated sum of magnitudes and the
// smallest and largest sums of magnitudes of the column terms (at the plan's
// inputs and values) inside the box of their signs and sizes; rounded to 15
// digits. The exact residuals of the column sums (the largest at its stated
// input) and of the sum are then set by moving the free weights below 10 in
// magnitude, whose 15th digit is fine enough, and the exact sum last by the
// last digit of the smallest free weight.
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "d22_facts.h"
#include "d22_point_values.h"
#include "sums.h"
#include "weight_programme.h"

namespace tavrel::builder::d22 {
namespace {

// The least change d of x, each entry weighted by scale(j)^2, with
// C (x + d) = target: d = D^2 C^T (C D^2 C^T)^-1 (target - C x).
Vec least_change(const Mat& C, const Vec& x, const Vec& scale, const Vec& target) {
  const Mat CD = C * scale.asDiagonal();
  const Mat G = CD * CD.transpose();
  const Vec lambda = G.completeOrthogonalDecomposition().solve(target - C * x);
  return scale.cwiseAbs2().asDiagonal() * (C.transpose() * lambda);
}

struct Box {
  std::vector<double> lower, upper, spread;
};

Box box_of(const DesignSetData& s) {
  Box b;
  for (int k = 1; k <= s.nin; ++k) {
    double lo = s.at(1, k), hi = lo;
    for (int i = 2; i <= s.npts; ++i) lo = std::min(lo, s.at(i, k)), hi = std::max(hi, s.at(i, k));
    b.lower.push_back(lo);
    b.upper.push_back(hi);
    b.spread.push_back(hi - lo);
  }
  return b;
}

// beta(1..125): the stated entries, two chosen spans and the free slopes.
std::vector<double> build_beta(const TableBuild& doc, const Json& options, const Box& box, Prng& rng) {
  std::vector<double> beta(125, 0.0);
  std::set<int> fixed;
  auto put = [&](int i, double v) { beta[i - 1] = v, fixed.insert(i); };
  put(1, dec(fact(doc, "beta1").at("value")));
  for (const char* id : {"beta-first", "beta-last"}) {
    const auto f = fact(doc, id);
    int i = f.at("from");
    for (const auto& v : f.at("values")) put(i++, dec(v));
  }
  for (const char* id : {"beta-121"}) put(fact(doc, id).at("index"), dec(fact(doc, id).at("value")));
  for (const char* id : {"slope-min", "slope-max", "slope-min-abs"}) put(fact(doc, id).at("at"), dec(fact(doc, id).at("value")));
  // The plan's spans of inputs whose slopes are not stated.
  for (const auto& [j, span] : options.at("spans").items()) put(std::stoi(j), round15(ldec(span) / box.spread[std::stoi(j) - 2]));
  int negative = fact(doc, "slopes-negative").at("count");
  for (int i : fixed)
    if (i > 1) negative -= beta[i - 1] < 0;
  std::vector<int> free;
  for (int i = 2; i <= 125; ++i)
    if (!fixed.count(i)) free.push_back(i);
  rng.shuffle(free);
  Vec x(free.size());
  for (std::size_t j = 0; j < free.size(); ++j) {
    const long double a = std::exp(std::log(ldec(options.at("draw").at(0))) + rng.unit() * (std::log(ldec(options.at("draw").at(1))) - std::log(ldec(options.at("draw").at(0)))));
    x(j) = static_cast<int>(j) < negative ? -a : a;
  }
  // Sum of spans and trend at the lower corner.
  const long double total = dec(fact(doc, "slope-spans").at("total"));
  const long double at_lower = dec(fact(doc, "trend-lower").at("value"));
  long double fixed_span = 0, fixed_lower = beta[0];
  for (int i : fixed)
    if (i > 1) fixed_span += beta[i - 1] * static_cast<long double>(box.spread[i - 2]), fixed_lower += beta[i - 1] * static_cast<long double>(box.lower[i - 2]);
  Mat C(2, free.size());
  for (std::size_t j = 0; j < free.size(); ++j) C(0, j) = box.spread[free[j] - 2], C(1, j) = box.lower[free[j] - 2];
  Vec target(2);
  // Within the stated half units, the sum of spans and the lower trend are
  // aimed (the plan's "aim_shift") where the free slopes of the inputs of
  // range [0.7, 2.2] can reach both with small changes (the ratio of their
  // lower bound to their span).
  target << total + ldec(options.at("aim_shift").at(0)) - fixed_span, at_lower + ldec(options.at("aim_shift").at(1)) - fixed_lower;
  const Vec d = least_change(C, x, x, target);
  for (std::size_t j = 0; j < free.size(); ++j) {
    const long double v = x(j) + d(j);
    if ((v < 0) != (x(j) < 0) || std::fabs(v) < 0.002L || std::fabs(v) * box.spread[free[j] - 2] > 0.9L || v > 0.5L)
      throw std::runtime_error("free slope " + std::to_string(free[j]) + " leaves its bounds (" + std::to_string(static_cast<double>(v)) +
                               ", targets " + std::to_string(static_cast<double>(target(0))) + " " + std::to_string(static_cast<double>(target(1))) + "): draw again");
    beta[free[j] - 1] = round15(v);
  }
  return beta;
}

struct PcoefRule {
  std::map<int, double> fixed;
  std::set<int> big;  // free weights above big_above in magnitude
  long double big_above = 0;
  int negative = 0;
  long double lo = 0, hi = 0, min_abs = 0;
  long double abs_sum = 0, mag_min = 0, mag_max = 0;
  int mag_min_at = 0, mag_max_at = 0;  // inputs that take them (our choice)
  long double bias_up = 0, bias_down = 0;  // draw larger weights where those inputs are at their ends
  long double draw_lo = 0, draw_hi = 0;    // magnitudes of the other free weights, log-uniform
  double big_draw_lo = 0, big_draw_width = 0;  // magnitudes of the big ones, uniform
  int residual_at = 0;
  long double residual = 0, sum_lo = 0, sum_hi = 0;
};

// Signs at random; sizes log-uniform, larger where the inputs of the
// largest and smallest sums of magnitudes are at their upper and lower ends,
// so that the least change can reach those sums. The big weights uniform.
Vec drawn_start(const PcoefRule& p, const DesignSetData& s, const std::vector<int>& free, int negative, Prng& rng) {
  const int nf = static_cast<int>(free.size());
  std::vector<int> order = free;
  rng.shuffle(order);
  Vec x(nf);
  std::map<int, int> place;
  for (int j = 0; j < nf; ++j) place[free[j]] = j;
  for (int m = 0; m < nf; ++m) {
    const int i = order[m];
    long double a;
    if (p.big.count(i)) {
      a = p.big_draw_lo + p.big_draw_width * rng.unit();
    } else {
      a = std::exp(std::log(p.draw_lo) + rng.unit() * (std::log(p.draw_hi) - std::log(p.draw_lo)));
      const long double up = (s.at(i, p.mag_max_at) - 4.2L) / 1.7L, down = (s.at(i, p.mag_min_at) - 0.7L) / 1.5L;
      a *= std::exp(p.bias_up * up - p.bias_down * down);
    }
    x(place[i]) = m < negative ? -a : a;
  }
  return x;
}

// The conditions: the sum, one per input, the sum of magnitudes, and the
// sums of magnitudes of two columns, for the signs of x.
void set_conditions(const PcoefRule& p, const DesignSetData& s, const std::vector<int>& free, const Vec& x, Mat& C, Vec& target) {
  const int nf = static_cast<int>(free.size()), nin = s.nin, nc = 1 + nin + 3;
  C = Mat(nc, nf);
  target = Vec(nc);
  long double fixed_abs = 0, fixed_lo = 0, fixed_hi = 0;
  for (const auto& [i, v] : p.fixed)
    fixed_abs += std::fabs(v), fixed_lo += std::fabs(v) * s.at(i, p.mag_min_at), fixed_hi += std::fabs(v) * s.at(i, p.mag_max_at);
  for (int j = 0; j < nf; ++j) {
    const int i = free[j];
    const long double sign = x(j) < 0 ? -1 : 1;
    C(0, j) = 1;
    for (int k = 1; k <= nin; ++k) C(k, j) = s.at(i, k);
    C(nin + 1, j) = sign;
    C(nin + 2, j) = sign * s.at(i, p.mag_min_at);
    C(nin + 3, j) = sign * s.at(i, p.mag_max_at);
  }
  for (int k = 0; k <= nin; ++k) {
    long double t = 0;
    for (const auto& [i, v] : p.fixed) t -= v * (k == 0 ? 1.0L : s.at(i, k));
    target(k) = t;
  }
  target(nin + 1) = p.abs_sum - fixed_abs;
  target(nin + 2) = p.mag_min - fixed_lo;
  target(nin + 3) = p.mag_max - fixed_hi;
}

// Alternating projections between the weights that meet every condition
// (an affine set) and the box of the stated signs and sizes (the big ones
// just above the stated bound, the others just below it); both convex, so
// the iteration closes in on a point of both where one exists.
void project_into_box(const PcoefRule& p, const std::vector<int>& free, const Mat& C, const Vec& target, Vec& x) {
  const int nf = static_cast<int>(free.size());
  Vec lo(nf), hi(nf);
  for (int j = 0; j < nf; ++j) {
    const bool big = p.big.count(free[j]) > 0;
    const long double a = big ? p.big_above + 0.5L : p.min_abs * 1.3L, b = big ? (x(j) < 0 ? -p.lo : p.hi) * 0.98L : p.big_above - 0.5L;
    lo(j) = x(j) < 0 ? -b : a;
    hi(j) = x(j) < 0 ? -a : b;
  }
  const Mat M = C.transpose() * (C * C.transpose()).completeOrthogonalDecomposition().pseudoInverse();
  auto project = [&](Vec& v) { v += M * (target - C * v); };
  for (int round = 0; round < 20000; ++round) {
    project(x);
    int outside = 0;
    for (int j = 0; j < nf; ++j)
      if (x(j) < lo(j) || x(j) > hi(j)) ++outside, x(j) = std::clamp(x(j), lo(j), hi(j));
    if (outside == 0) break;
  }
  project(x);
  for (int j = 0; j < nf; ++j) {
    const long double v = x(j);
    const bool big = p.big.count(free[j]) > 0;
    if ((v < 0) != (lo(j) < 0) || v <= p.lo || v >= p.hi ||
        (big ? std::fabs(v) <= p.big_above : std::fabs(v) >= p.big_above || std::fabs(v) <= p.min_abs * 1.1L))
      throw std::runtime_error("the weights do not settle inside their bounds");
  }
}

// The start as one programme (WeightProgramme) instead of a draw: the signs
// by binaries with the stated count, the sizes in the bands of
// project_into_box (narrowed by "size_margin"), the sum, orthogonality, the
// sum of magnitudes, the two chosen columns' sums of magnitudes at their
// aims and every other column's inside the band from "column_band".
Vec programme_start(const PcoefRule& p, const DesignSetData& s, const std::vector<int>& free, int negative,
                    const Json& options, const TableBuild& tb) {
  const int n = s.npts, nin = s.nin;
  const Json& o = options.at("programme");
  WeightProgramme wp(n, 0, WeightProgramme::options_from(o));
  Mip& mip = wp.mip();
  for (const auto& [i, v] : p.fixed) wp.fix(wp.pcoef(i), v);
  const double margin = dec(o.at("size_margin"));
  MipTerms positives, sum, abs_terms;
  std::vector<MipTerms> column(nin + 1);
  std::vector<double> column_fixed(nin + 1, 0.0);
  double fixed_abs = 0, fixed_sum = 0;
  for (const auto& [i, v] : p.fixed) {
    fixed_abs += std::fabs(v), fixed_sum += v;
    for (int k = 1; k <= nin; ++k) column_fixed[k] += std::fabs(v) * s.at(i, k);
  }
  for (int i : free) {
    const bool big = p.big.count(i) > 0;
    const double a = big ? static_cast<double>(p.big_above) + 0.5 + margin : static_cast<double>(p.min_abs) * 1.3 + margin;
    const double b_pos = (big ? 0.98 * static_cast<double>(p.hi) : static_cast<double>(p.big_above) - 0.5) - margin;
    const double b_neg = (big ? -0.98 * static_cast<double>(p.lo) : static_cast<double>(p.big_above) - 0.5) - margin;
    const Mip::SignSplit sp = mip.split_sign(wp.pcoef(i), std::max(b_pos, b_neg), a);
    mip.set_bounds(sp.pos, 0, b_pos);
    mip.set_bounds(sp.neg, 0, b_neg);
    positives.push_back({sp.positive, 1});
    sum.push_back({wp.pcoef(i), 1});
    abs_terms.push_back({sp.pos, 1});
    abs_terms.push_back({sp.neg, 1});
    for (int k = 1; k <= nin; ++k) {
      column[k].push_back({sp.pos, s.at(i, k)});
      column[k].push_back({sp.neg, s.at(i, k)});
    }
  }
  mip.add_equal(positives, static_cast<double>(free.size()) - negative);
  mip.add_equal(sum, static_cast<double>((p.sum_lo + p.sum_hi) / 2) - fixed_sum);
  mip.add_equal(abs_terms, static_cast<double>(p.abs_sum) - fixed_abs);
  const double band_lo = dec(o.at("column_band").at(0)), band_hi = dec(o.at("column_band").at(1));
  for (int k = 1; k <= nin; ++k) {
    MipTerms orth;
    for (int i = 1; i <= n; ++i) orth.push_back({wp.pcoef(i), s.at(i, k)});
    mip.add_equal(orth, 0);
    if (k == p.mag_min_at) mip.add_equal(column[k], static_cast<double>(p.mag_min) - column_fixed[k]);
    else if (k == p.mag_max_at) mip.add_equal(column[k], static_cast<double>(p.mag_max) - column_fixed[k]);
    else mip.add_row(column[k], band_lo - column_fixed[k], band_hi - column_fixed[k]);
  }
  const MipResult res = wp.solve();
  tb.say("%s: programme %s, %d nodes, %.1f s\n", tb.name.c_str(), res.status.c_str(), res.nodes, res.seconds);
  Vec x(free.size());
  for (std::size_t j = 0; j < free.size(); ++j) x(j) = wp.value(wp.pcoef(free[j]));
  return x;
}

// The exact residuals: moved by the free weights below 10 in magnitude.
void set_residuals(const PcoefRule& p, const DesignSetData& s, const std::vector<int>& free, std::vector<double>& w) {
  const int nin = s.nin;
  std::vector<int> fine;
  for (int i : free)
    if (std::fabs(w[i - 1]) < 10 && std::fabs(w[i - 1]) > p.min_abs * 1.3L) fine.push_back(i);
  const int nq = static_cast<int>(fine.size());
  if (nq < 3 * (nin + 1) / 2) throw std::runtime_error("too few small weights to set the residuals");
  Mat F(1 + nin, nq);
  for (int j = 0; j < nq; ++j) {
    F(0, j) = 1;
    for (int k = 1; k <= nin; ++k) F(k, j) = s.at(fine[j], k);
  }
  for (int round = 0; round < 6; ++round) {
    Vec r(1 + nin), want = Vec::Zero(1 + nin), y(nq);
    for (int k = 0; k <= nin; ++k) r(k) = column_residual(w, s, k);
    want(0) = (p.sum_lo + p.sum_hi) / 2;
    want(p.residual_at) = p.residual;
    for (int j = 0; j < nq; ++j) y(j) = 0;
    const Vec d = least_change(F, y, Vec::Ones(nq), want - r);
    for (int j = 0; j < nq; ++j) w[fine[j] - 1] = round15(w[fine[j] - 1] + d(j));
  }
}

std::vector<double> build_pcoef(const PcoefRule& p, const DesignSetData& s, Prng& rng, const Json& options, const TableBuild& tb) {
  std::vector<double> w(s.npts, 0.0);
  int negative = p.negative;
  for (const auto& [i, v] : p.fixed) w[i - 1] = v, negative -= v < 0;
  std::vector<int> free;
  for (int i = 1; i <= s.npts; ++i)
    if (!p.fixed.count(i)) free.push_back(i);
  Vec x = options.contains("programme") ? programme_start(p, s, free, negative, options, tb) : drawn_start(p, s, free, negative, rng);
  Mat C;
  Vec target;
  set_conditions(p, s, free, x, C, target);
  project_into_box(p, free, C, target, x);
  for (std::size_t j = 0; j < free.size(); ++j) w[free[j] - 1] = round15(x(j));
  set_residuals(p, s, free, w);
  step_smallest_to_exact_sum(w, free, p.sum_lo, p.sum_hi, 200);
  return w;
}

PcoefRule rule_of(const TableBuild& doc, const Json& options) {
  PcoefRule p;
  for (const char* id : {"pcoef-first", "pcoef-last"}) {
    const auto f = fact(doc, id);
    int i = f.at("from");
    for (const auto& v : f.at("values")) p.fixed[i++] = dec(v);
  }
  for (const char* id : {"pcoef-min", "pcoef-max", "pcoef-min-abs"}) p.fixed[fact(doc, id).at("at")] = dec(fact(doc, id).at("value"));
  for (int i : fact(doc, "pcoef-over-100").at("at"))
    if (!p.fixed.count(i)) p.big.insert(i);
  p.big_above = dec(fact(doc, "pcoef-over-100").at("min"));
  p.negative = fact(doc, "pcoef-negative").at("count");
  p.lo = dec(fact(doc, "pcoef-min").at("value"));
  p.hi = dec(fact(doc, "pcoef-max").at("value"));
  p.min_abs = std::fabs(dec(fact(doc, "pcoef-min-abs").at("value")));
  p.abs_sum = dec(fact(doc, "pcoef-abs-sum").at("value"));
  const auto cs = fact(doc, "column-sums");
  // The smallest and largest sums of magnitudes of the column terms: at the
  // plan's inputs, the smallest aimed "mag_min_above" its stated band's
  // lower end, the largest at the plan's "mag_max".
  p.mag_min = dec(fact(doc, "column-magnitudes-min").at("mag_min")) + dec(options.at("mag_min_above"));
  p.mag_max = ldec(options.at("mag_max"));
  p.mag_min_at = options.at("mag_min_at");
  p.mag_max_at = options.at("mag_max_at");
  if (!options.contains("programme")) {  // the draw's knobs
    p.bias_up = ldec(options.at("bias").at(0));
    p.bias_down = ldec(options.at("bias").at(1));
    p.draw_lo = ldec(options.at("draw").at(0)), p.draw_hi = ldec(options.at("draw").at(1));
    p.big_draw_lo = dec(options.at("big_draw").at(0)), p.big_draw_width = dec(options.at("big_draw").at(1));
  }
  p.residual_at = cs.at("max_at");
  p.residual = dec(cs.at("max"));
  const long double sum = dec(fact(doc, "pcoef-sum").at("value"));
  p.sum_lo = sum - ldec(options.at("sum_half_window")), p.sum_hi = sum + ldec(options.at("sum_half_window"));
  return p;
}

}  // namespace

TAVREL_BUILD_STAGE(g29_slopes_to_spans) {
  tb.model.beta = build_beta(tb, options, box_of(tb.set()), tb.rng());
}

TAVREL_BUILD_STAGE(g29_weights_to_column_sums) {
  tb.model.pcoef = build_pcoef(rule_of(tb, options), tb.set(), tb.rng(), options, tb);
  check_model_against_set(tb.model, tb.set(), tb.table_path);
}

}  // namespace tavrel::builder::d22
