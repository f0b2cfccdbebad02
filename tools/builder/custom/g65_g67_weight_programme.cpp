// Stage g65_g67_weight_programme: the weights of g65, g66 or g67 (constant
// trend over D56) as one mixed-integer programme over pcoef, solved near the
// weights that the stage before left (the least total change), then moved
// onto the exact values.
//
// The programme states the weight facts of the standard kinds (through
// WeightProgramme::add_facts) and these rows of its own:
// - the design-point values beta(1) + R p: each inside the stated range
//   (the ends only at their stated points), the stated ones fixed, and the
//   count below a bound (d56_points_count_below) by one binary a point;
// - the predictions at given inputs stated to a tolerance, and those stated
//   exactly (within a few units of the double, for the last digits to finish);
// - counts of magnitudes above a bound (d56_count_abs_above), one magnitude
//   class a weight;
// - where a prediction becomes exactly beta(1) for good along a common value
//   of all inputs (d56_switch_beta1): no term reaches the smallest addition
//   that changes beta(1) beyond the stated point, and one of them (chosen
//   by a binary) does at its near end; with a plain-double value as well,
//   the leading term's window meets both; with option "switch_walk", the
//   rounded terms do not cancel at any input the check's bisection can
//   evaluate short of the stated point (walk_rows);
// - the sums of each sign (d56_signed_sums) through the sign splits, the
//   largest magnitudes in order (d56_largest_entries) and the smallest and
//   largest magnitude at a stated weight;
// - option "close_pairs" [[id, id], ...]: two exact predictions at inputs a
//   rounding apart (the direct call and the vector func builds) differ to
//   first order by at most "pair_units" (default 0.25) units in the last
//   place, so that the last-digit search can meet both;
// - option "term_ranks" (true, "median", "max" or "split"): the median and
//   largest total magnitude of the terms at the design points
//   (d56_points_abs_terms), the points split in halves by their totals
//   with the start weights (or, with "term_rank_by": "reach", by the
//   largest total each can reach), by elastic rounds ("term_rounds") or by
//   the programme's own binaries ("split");
// - option "sampled_terms_cap": the mean total magnitude of the terms at
//   the inputs drawn for d56_plain_line_changes (inputs "random") at most
//   this. Plain double arithmetic changes the line when the rounding of a
//   product carries the running sum across a rounding boundary, which
//   happens about in proportion to the size of the term against the unit
//   of the sum; so the share of inputs whose line changes grows with the
//   terms there. With "sampled_terms_each", the total at each drawn input
//   at most this too (the size of the largest change follows the largest
//   totals);
// - option "line_rows" {"random": {...}, "points": {...}}: at the inputs of
//   d56_plain_line_changes (drawn, or the design points) whose total with the
//   start weights reaches "from", the rows of what sets the size of the
//   change there (line_change_rows): "sum", a bound on the running sum of
//   the terms, and "linear", one on the part of the change that is linear
//   in the weights;
// Options: those of WeightProgramme ("bound", "sign_gap", "band_margin",
// "solver"); "start_programme" (a first programme without some rows, whose
// continuous unknowns and signs start the search; off by default); "skip" [ids] (facts left out of the programme); "value_margin"
// (how far the free design-point values keep off the ends of the range and
// the bound of the count, default 0.01); "class_margin" (share of a
// magnitude bound kept free on either side, default 0.05). Where the
// design-point values lie on a decimal grid (a met predict_points fact) they
// go onto it by integer steps that keep the weights near the solver's
// (onto_grid: "weight_spread", "lattice_points", "attempts", "slack_share");
// else the stated values and predictions are met exactly by the least change
// of the weights the solver moved.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>
#include <utility>

#include "d56_model.h"
#include "d56_stated_predictions.h"
#include "decimals.h"
#include "fact_check.h"
#include "weight_programme.h"
#include "lattice.h"
#include "switch_bisection.h"

namespace tavrel::builder {
namespace {

using facts::number;

Real opt_real(const Json& opt, const char* key, Real fallback) {
  return opt.contains(key) ? static_cast<Real>(dec(opt.at(key))) : fallback;
}

// The smallest addition to beta(1) that changes it when yj = term + beta(1)
// is rounded to double once (extended) or formed in double (plain).
double least_change(double beta1, bool extended) {
  double lo = 0, hi = std::fabs(beta1);
  for (int it = 0; it < 200; ++it) {
    const double mid = 0.5 * (lo + hi);
    if (mid == lo || mid == hi) break;
    const double y = extended ? static_cast<double>(static_cast<long double>(mid) + beta1) : mid + beta1;
    (y != beta1 ? hi : lo) = mid;
  }
  return hi;
}

class Programme {
 public:
  // `rank_by`: the totals that split the points for "term_ranks" (empty: the
  // start's); `elastic`: the term rank rows take slacks and the programme's
  // solution is kept for the next round instead of becoming the table.
  Programme(TableBuild& tb, const Json& opt, std::vector<Real> rank_by = {}, bool elastic = false)
      : tb_(tb), m_(tb.model), set_(tb.set()), fl_(tb.facts.at("facts")), opt_(opt), n_(set_.npts),
        wp_(n_, set_.nin + 1, WeightProgramme::options_from(opt)), rank_by_(std::move(rank_by)), elastic_(elastic) {}

  void run();
  // After an elastic run: the total slack of the term rank rows and the
  // totals of the solution at the design points.
  Real excess() const { return excess_; }
  const std::vector<Real>& totals() const { return totals_; }

 private:
  Real yscale(Real z) const { return m_.uselog ? std::log(z - m_.offset) : z; }
  Real zscale(Real y) const { return m_.uselog ? std::exp(y) + m_.offset : y; }
  MipTerms row_of(const std::vector<double>& c, Real* scale) const;
  void value_rows();
  void prediction_rows();
  void class_rows();
  void switch_rows();
  struct WalkLead {
    int j, z;
    double need;  // its least magnitude as the lead
  };
  void walk_rows(const std::string& id, bool up, double lo, double hi, const std::vector<WalkLead>& leads);
  void pair_rows();
  void term_rank_rows();
  std::vector<Real> reach_totals() const;
  void signed_rows();
  void abs_extreme_rows();
  void sampled_term_rows();
  void line_change_rows();
  void closeness();
  std::vector<std::pair<int, double>> start_programme(const std::vector<std::pair<int, double>>& start,
                                                      const std::map<std::string, std::pair<int, int>>& parts);
  void to_exact(const std::vector<double>& p);
  void onto_grid(const std::vector<double>& p, const std::vector<d56::Cond>& cs);
  std::vector<d56::Cond> equalities() const;

  TableBuild& tb_;
  ModelData& m_;
  const DesignSetData& set_;
  const Json& fl_;
  const Json& opt_;
  int n_;
  WeightProgramme wp_;
  Mat R_;
  std::vector<double> p0_;
  std::vector<d56::Cond> pair_conds_;  // first-order differences of the close pairs, held at zero
  std::vector<std::pair<bool, Real>> signed_targets_;  // (positive side, stated sum)
  struct Lead {
    int j, z;
    double size;  // the middle of its window
  };
  std::vector<std::pair<double, std::vector<double>>> walk_inputs_;  // inputs of walk_rows, their correlations
  std::vector<Lead> leads_;  // weights that may make a term reach the last digit of beta(1)
  std::map<int, double> stated_;          // stated weights
  std::map<int, Real> stated_response_;  // point -> value
  std::set<std::string> skip_;
  std::set<int> held_;  // from 0
  std::vector<Real> critical_;      // magnitudes where a fact on the weights changes
  std::map<int, Real> caps_;        // from 0: a cap on the magnitude (the switch rows), else infinity
  std::vector<Real> value_bounds_;  // bounds of counts of the design-point values
  Real lo_ = NAN, hi_ = NAN, h_ = 0, tol_points_ = 0;
  bool grid_ = false;
  std::vector<Real> rank_by_;
  bool elastic_ = false;
  std::vector<int> term_slacks_;
  int cap_row_ = -1;  // the row of "sampled_terms_cap"
  Real excess_ = 0;
  std::vector<Real> totals_;
};

// A row with the coefficients c over pcoef, scaled so that its largest
// coefficient is 1 (the solver drops tiny ones); coefficients that small
// against it are left out. `scale` receives the factor.
MipTerms Programme::row_of(const std::vector<double>& c, Real* scale) const {
  Real mx = 0;
  for (double v : c) mx = std::max<Real>(mx, std::fabs(v));
  *scale = mx > 0 ? 1 / mx : 1;
  MipTerms t;
  for (int j = 0; j < n_; ++j)
    if (std::fabs(c[j]) * *scale > 1e-12L) t.push_back({wp_.pcoef(j + 1), static_cast<double>(c[j] * *scale)});
  return t;
}

// The design-point values: the range, the stated ones, the count below a bound.
void Programme::value_rows() {
  const Real b1 = m_.beta[0];
  const Real vm = opt_real(opt_, "value_margin", 0.01L);
  const Json* below = nullptr;
  for (const auto& f : fl_)
    if (f.value("check", "") == "d56_points_count_below" && !skip_.count(f.at("id"))) below = &f;
  if (below) value_bounds_.push_back(dec(below->at("bound")));
  std::vector<double> ri(n_);
  MipTerms count;
  int fixed_below = 0;
  for (int i = 0; i < n_; ++i) {
    for (int j = 0; j < n_; ++j) ri[j] = static_cast<double>(R_(i, j));
    MipTerms row;
    for (int j = 0; j < n_; ++j) row.push_back({wp_.pcoef(j + 1), ri[j]});
    if (auto it = stated_response_.find(i + 1); it != stated_response_.end()) {
      wp_.mip().add_equal(row, static_cast<double>(yscale(it->second) - b1));
      if (below) fixed_below += it->second < dec(below->at("bound"));
      continue;
    }
    // Off the ends of the range by a few grid steps, so that the extremes stay where they are stated.
    const Real lo = lo_ + std::max<Real>(3 * h_, vm), hi = hi_ - std::max<Real>(3 * h_, vm);
    wp_.mip().add_row(row, static_cast<double>(yscale(lo) - b1), static_cast<double>(yscale(hi) - b1));
    if (below) {
      // b = 1: below the bound by the margin; b = 0: above it by the margin.
      const Real bound = dec(below->at("bound"));
      const double ylo = static_cast<double>(yscale(bound - vm) - b1), yhi = static_cast<double>(yscale(bound + vm) - b1);
      const double M = static_cast<double>(yscale(hi_) - yscale(lo_)) + 1;
      const int b = wp_.mip().add_binary();
      MipTerms r1 = row, r2 = row;
      r1.push_back({b, M});
      r2.push_back({b, M});
      wp_.mip().add_row(r1, -Mip::kInf, ylo + M);
      wp_.mip().add_row(r2, yhi, Mip::kInf);
      count.push_back({b, 1});
    }
  }
  if (below) wp_.mip().add_equal(count, below->at("count").get<int>() - fixed_below);
}

// Predictions at given inputs: stated to a tolerance (a band) or exactly
// (within two units of the double: the last digits finish).
void Programme::prediction_rows() {
  const ModelTables t = tables_of(m_, set_);
  for (const auto& f : fl_) {
    const std::string kind = f.at("kind"), check = f.value("check", "");
    if (skip_.count(f.at("id"))) continue;
    const bool banded = kind == "predict_at" && d56::to_a_tolerance(f);
    const bool exact = check == "d56_predict_exact";
    if (!banded && !exact) continue;
    // A value stated to a tolerance and exactly too: the exact row alone
    // (the narrowed band may leave the exact double out).
    bool has_exact = false;
    for (const auto& g : fl_)
      has_exact = has_exact || (banded && g.value("check", "") == "d56_predict_exact" && !skip_.count(g.at("id")) &&
                                g.value("x", Json()) == f.value("x", Json()) && g.value("uniform", Json()) == f.value("uniform", Json()));
    if (has_exact) continue;
    const auto x = d56::input_of(f, set_.nin);
    const auto r = correlations(t, x.data());
    Real scale;
    const MipTerms row = row_of(r, &scale);
    if (row.empty()) continue;  // every term vanishes: beta(1)
    const Real value = number(f.at("value"));
    Real half = banded ? d56::tolerance_of(f, value) * (1 - wp_.options().band_margin)
                       : 2 * (std::nextafter(std::fabs(static_cast<double>(value)), INFINITY) - std::fabs(static_cast<double>(value)));
    const Real target = (yscale(value) - m_.beta[0]) * scale;
    half *= scale / (m_.uselog ? value - m_.offset : 1);
    // Rows the solver cannot tell from zero are left to the switch rows.
    if (half < 1e-9L && std::fabs(target) < 1e-9L) continue;
    wp_.mip().add_row(row, static_cast<double>(target - half), static_cast<double>(target + half));
  }
}

// Counts of weights above a magnitude: one class binary a free weight.
void Programme::class_rows() {
  const Real cm = opt_real(opt_, "class_margin", 0.05L);
  for (const auto& f : fl_) {
    if (f.value("check", "") != "d56_count_abs_above" || skip_.count(f.at("id"))) continue;
    const double bound = dec(f.at("bound"));
    critical_.push_back(bound);
    int fixed_above = 0;
    MipTerms count;
    for (int j = 1; j <= n_; ++j) {
      if (auto it = stated_.find(j); it != stated_.end()) {
        fixed_above += std::fabs(it->second) > bound;
        continue;
      }
      const int b = wp_.mip().magnitude_class(wp_.split(wp_.pcoef(j)), wp_.options().bound, bound * (1 - static_cast<double>(cm)),
                                              bound * (1 + static_cast<double>(cm)));
      count.push_back({b, 1});
    }
    wp_.mip().add_equal(count, f.at("count").get<int>() - fixed_above);
  }
}

// Where the value along a common value of all inputs becomes beta(1) for
// good: beyond the stated point (its far end) no term reaches the least
// change of beta(1); at its near end the largest term does.
void Programme::switch_rows() {
  const ModelTables t = tables_of(m_, set_);
  const double b1 = m_.beta[0];
  const double tau = least_change(b1, true);
  for (const auto& f : fl_) {
    if (f.value("check", "") != "d56_switch_beta1" || skip_.count(f.at("id"))) continue;
    const bool up = f.at("side") == "up";
    const double v = dec(f.at("value"));
    const double half = static_cast<double>(d56::tolerance_of(f, v));
    // The far end and the near end of the band of the stated value, kept a
    // fifth of the band inside.
    const double far = up ? v + 0.6 * half : v - 0.6 * half, near = up ? v - 0.6 * half : v + 0.6 * half;
    const auto rf = correlations(t, std::vector<double>(set_.nin, far).data());
    const auto rn = correlations(t, std::vector<double>(set_.nin, near).data());
    // A switching value stated for plain double arithmetic too. The extended
    // sum rounds to 64 bits before it rounds to double, so where beta(1)'s
    // last bit is odd a term a little below half a unit of it already makes
    // the tie that changes it; in plain arithmetic the term must reach the
    // plain least change tau_p (then larger than tau). A lead j then
    // switches the extended value Delta_j = ln(tau_p / tau) / S_j' beyond the
    // plain one (S_j the weighted distance of point j), and its window is
    // the one where both fall inside their stated digits.
    const bool plain = f.contains("plain_value");
    if (plain && !up) throw std::runtime_error(std::string(f.at("id")) + ": a plain switching value is handled upward only");
    const double tau_p = least_change(b1, false);
    const double pv = plain ? static_cast<double>(dec(f.at("plain_value"))) : 0;
    const double phalf = plain ? static_cast<double>(d56::tolerance_of(Json{{"digits", f.at("plain_digits")}}, pv)) : 0;
    const double pfar = up ? pv + 0.6 * phalf : pv - 0.6 * phalf;
    const auto rpf = plain ? correlations(t, std::vector<double>(set_.nin, pfar).data()) : std::vector<double>{};
    // Beyond the far end no term reaches tau; at the near end one of them
    // (a binary each, of the points whose bounds allow it) does.
    MipTerms any;
    int candidates = 0;
    std::vector<WalkLead> walk_leads;
    for (int j = 0; j < n_; ++j) {
      // The band of the stated point is the margin: the magnitude that
      // reaches tau at the near end and not at the far end lies between.
      double cap = rf[j] > 0 ? tau / rf[j] : INFINITY, need = rn[j] > 0 ? tau / rn[j] : INFINITY;
      double lead_cap = cap;
      if (plain) {
        if (rpf[j] > 0) cap = std::min(cap, tau_p / rpf[j]);
        lead_cap = cap;
        if (need <= wp_.options().bound && rf[j] > 0 && rn[j] != rf[j]) {
          // The extended crossing x_e of the lead lies in both [v - half, v + half]
          // and [pv - phalf + Delta_j, pv + phalf + Delta_j], kept a fifth of
          // that window inside on either side.
          const double slope = std::log(rn[j] / rf[j]) / (far - near);  // -d ln g_j / dx
          const double delta = std::log(tau_p / tau) / slope;
          const double a = std::max(v - half, pv - phalf + delta), b = std::min(v + half, pv + phalf + delta);
          const double w = b - a;
          if (w <= 0) {
            need = INFINITY;  // this point cannot lead both
          } else {
            const double xn = a + 0.2 * w, xf = b - 0.2 * w;
            const auto gn = correlations(t, std::vector<double>(set_.nin, xn).data());
            const auto gf = correlations(t, std::vector<double>(set_.nin, xf).data());
            need = tau / gn[j];
            lead_cap = std::min(cap, tau / gf[j]);
          }
        }
      }
      if (auto it = stated_.find(j + 1); it != stated_.end()) {
        if (std::fabs(it->second) > cap) throw std::runtime_error(std::string(f.at("id")) + ": a stated weight keeps a term");
        if (std::fabs(it->second) >= need) any.push_back({-1, 0});
        continue;
      }
      if (cap < wp_.options().bound) wp_.mip().add_row(wp_.magnitude(wp_.pcoef(j + 1)), 0, cap);
      caps_[j] = std::min<Real>(caps_.count(j) ? caps_[j] : static_cast<Real>(INFINITY), cap);
      if (need > std::min(lead_cap, wp_.options().bound)) continue;
      const int z = wp_.mip().add_binary();
      MipTerms row = wp_.magnitude(wp_.pcoef(j + 1));
      row.push_back({z, -need});
      wp_.mip().add_row(row, 0, Mip::kInf);
      if (lead_cap < cap) {
        // As the lead, within its narrower window.
        MipTerms top = wp_.magnitude(wp_.pcoef(j + 1));
        top.push_back({z, cap - lead_cap});
        wp_.mip().add_row(top, -Mip::kInf, cap);
      }
      any.push_back({z, 1});
      leads_.push_back({j, z, std::sqrt(need * cap)});
      walk_leads.push_back({j, z, need});
      ++candidates;
      tb_.say("  %s: point %d may lead at %.9g with |pcoef| in %.6g .. %.6g (start %.6g)\n", f.at("id").get<std::string>().c_str(), j + 1,
              near, need, cap, p0_[j]);
    }
    bool met = false;
    for (auto [z, c] : any) met = met || z < 0;
    if (!met) {
      if (any.empty()) throw std::runtime_error(std::string(f.at("id")) + ": no weight can lead at the near end");
      wp_.mip().add_row(any, 1, Mip::kInf);
    }
    if (opt_.value("switch_walk", false)) {
      const std::string id = f.at("id");
      walk_rows(id, up, v - half, v + half, walk_leads);
      if (plain) walk_rows(id + " (plain)", up, pv - phalf, pv + phalf, walk_leads);
    }
  }
}

// The value along the diagonal is formed term by term, each step rounded
// to double; while it stays within a few units of beta(1) (spacing u), each
// step moves it by round(term / u) units whatever it was, so the value is
// beta(1) exactly when those roundings add up to zero. Terms of both signs
// near u / 2 can thus cancel at an input short of the stated switching
// value, where the bisection of the check then sees beta(1) and stops short.
// At every input the bisection can evaluate short of the band [lo, hi],
// each term that can reach half a unit gets an integer d (its rounding,
// kept "walk_margin" units off the ties, default 0.01), and the sum of the
// d is held away from zero by a binary for its sign. A lead that only just
// reaches half a unit there rounds to its sign. Inputs where a term could
// reach more than "walk_reach" units (default 8) are left out: terms that
// large do not cancel to the last unit.
void Programme::walk_rows(const std::string& id, bool up, double lo, double hi, const std::vector<WalkLead>& leads) {
  const ModelTables t = tables_of(m_, set_);
  const double b1 = m_.beta[0];
  const double u = std::nextafter(b1, INFINITY) - b1;
  if (b1 - std::nextafter(b1, -INFINITY) != u) throw std::runtime_error(id + ": beta(1) is at a power of two (the walk rows assume one spacing)");
  const double e = static_cast<double>(opt_real(opt_, "walk_margin", 0.01L));
  const double reach = static_cast<double>(opt_real(opt_, "walk_reach", 8));
  const double bound = wp_.options().bound;
  int rows = 0, left = 0;
  // The largest magnitude each weight can have.
  std::vector<double> mag(n_);
  for (int j = 0; j < n_; ++j) {
    const auto st = stated_.find(j + 1);
    const auto cap = caps_.find(j);
    mag[j] = st != stated_.end() ? std::fabs(st->second) : std::min<double>(bound, cap == caps_.end() ? bound : static_cast<double>(cap->second));
  }
  // From the band inward. An input whose every term is within e / 2 units
  // of its value at an input already stated (nearer the band, where the
  // terms are smaller) shares that input's rows: there its roundings keep
  // e / 2 off the ties, and a lead only grows. The bisection visits many
  // inputs that close together near the band.
  const auto listed = facts::switch_inside_inputs(up, lo, hi);
  std::vector<double> inputs(listed.begin(), listed.end());
  if (up) std::reverse(inputs.begin(), inputs.end());  // nearest the band first
  std::vector<char> is_lead(n_, 0);
  for (const auto& l : leads) is_lead[l.j] = 1;
  for (double x : inputs) {
    const auto r = correlations(t, std::vector<double>(set_.nin, x).data());
    bool covered = false;
    for (const auto& [xs, rs] : walk_inputs_) {
      if (up ? xs < x : xs > x) continue;  // only an input nearer the band covers
      bool close = true;
      for (int j = 0; j < n_ && close; ++j) close = mag[j] * std::fabs(r[j] - rs[j]) / u <= 0.5 * e && (!is_lead[j] || r[j] >= rs[j]);
      if (close) covered = true;
    }
    if (covered) continue;
    walk_inputs_.push_back({x, r});
    // The largest each term can be there, in units.
    std::vector<double> most(n_);
    double largest = 0;
    for (int j = 0; j < n_; ++j) {
      most[j] = mag[j] * r[j] / u;
      largest = std::max(largest, most[j]);
    }
    if (largest > reach) {
      ++left;
      continue;
    }
    MipTerms sum;
    long fixed = 0;
    for (int j = 0; j < n_; ++j) {
      if (most[j] < 0.5 - e) continue;  // rounds to zero
      if (auto st = stated_.find(j + 1); st != stated_.end()) {
        fixed += std::lround(st->second * r[j] / u);
        continue;
      }
      const double K = std::ceil(most[j] + 0.5);
      const int d = wp_.mip().add_integer(-K, K);
      MipTerms row{{wp_.pcoef(j + 1), r[j] / u}, {d, -1}};
      const WalkLead* lead = nullptr;
      for (const auto& l : leads)
        if (l.j == j) lead = &l;
      if (lead && lead->need * r[j] / u < 0.5 + e && most[j] < 1.5 - e) {
        // As the lead it only just reaches half a unit: the margin off the
        // tie is dropped and d is its sign (2 b - 1, b the sign binary).
        const double M = 2 * K + 2;
        MipTerms a = row, b = row;
        a.push_back({lead->z, M});
        b.push_back({lead->z, -M});
        wp_.mip().add_row(a, -0.5 + e, Mip::kInf);
        wp_.mip().add_row(b, -Mip::kInf, 0.5 - e);
        const int sign = wp_.split(wp_.pcoef(j + 1)).positive;
        wp_.mip().add_row({{d, 1}, {sign, -2}, {lead->z, 2}}, -Mip::kInf, 1);
        wp_.mip().add_row({{d, 1}, {sign, -2}, {lead->z, -2}}, -3, Mip::kInf);
      } else {
        wp_.mip().add_row(row, -0.5 + e, 0.5 - e);
      }
      sum.push_back({d, 1});
    }
    // sum + fixed >= 1 (s = 1) or <= -1 (s = 0).
    const double M = 2.0 + std::fabs(static_cast<double>(fixed)) + [&] {
      double k = 0;
      for (auto [d, c] : sum) k += wp_.mip().upper(d);
      return k;
    }();
    const int s = wp_.mip().add_binary();
    MipTerms a = sum, b = sum;
    a.push_back({s, -M});
    b.push_back({s, -M});
    wp_.mip().add_row(a, 1 - static_cast<double>(fixed) - M, Mip::kInf);
    wp_.mip().add_row(b, -Mip::kInf, -1 - static_cast<double>(fixed));
    ++rows;
  }
  tb_.say("  %s: the rounded terms kept off zero at %d inputs short of %.9g .. %.9g (%d with larger terms left)\n", id.c_str(), rows, lo, hi, left);
}

// Two exact predictions at inputs a rounding apart: the first-order
// difference of their values, sum_i pcoef(i) grad r_i . (x2 - x1), within
// a share of a unit in the last place.
void Programme::pair_rows() {
  if (!opt_.contains("close_pairs")) return;
  const ModelTables t = tables_of(m_, set_);
  const Real units = opt_real(opt_, "pair_units", 0.25L);
  for (const auto& pair : opt_.at("close_pairs")) {
    const Json* a = d56::find_fact(fl_, pair[0]);
    const Json* b = d56::find_fact(fl_, pair[1]);
    if (!a || !b) throw std::runtime_error("close_pairs: no fact " + pair.dump());
    const auto xa = d56::input_of(*a, set_.nin), xb = d56::input_of(*b, set_.nin);
    const auto r = correlations(t, xa.data());
    std::vector<double> g(n_);
    for (int i = 0; i < n_; ++i) {
      Real d = 0;
      for (int k = 0; k < set_.nin; ++k) {
        const Real dx = static_cast<Real>(xb[k]) - xa[k];
        if (dx == 0) continue;
        const Real u = static_cast<Real>(xa[k]) - set_.at(i + 1, k + 1);
        d += m_.theta[k] * m_.p * std::pow(std::fabs(u), static_cast<Real>(m_.p) - 1) * (u < 0 ? -1 : 1) * dx;
      }
      g[i] = static_cast<double>(-r[i] * d);
    }
    Real slope0 = 0;
    for (int i = 0; i < n_; ++i) slope0 += g[i] * static_cast<Real>(p0_[i]);
    const double va = number(a->at("value"));
    const Real ulp = std::nextafter(std::fabs(va), INFINITY) - std::fabs(va);
    tb_.say("  %s vs %s: first-order difference %.3Lg units with the start weights\n", a->at("id").get<std::string>().c_str(),
            b->at("id").get<std::string>().c_str(), slope0 / ulp);
    Real scale;
    const MipTerms row = row_of(g, &scale);
    wp_.mip().add_row(row, static_cast<double>(-units * ulp * scale), static_cast<double>(units * ulp * scale));
    d56::Cond c{"pair-" + a->at("id").get<std::string>(), Vec(n_), 0, 0};
    for (int i = 0; i < n_; ++i) c.c(i) = g[i];
    pair_conds_.push_back(c);
  }
}

// The median and the largest total magnitude of the terms at the design
// points, sum_j |pcoef(j)| R(i, j). The points split in halves by their
// totals with the start weights (or by `rank_by_`): the upper half keeps at
// or above the median band's low end, the lower half at or below its high
// end, and the lowest point of the upper half inside the band, which puts
// the median there; every total stays below the top of the largest's band
// and the largest of the start reaches its low end. With "term_ranks":
// "split" the programme chooses the halves and the largest point itself
// (three binaries a point), so that an infeasible programme speaks for
// every split. In an elastic round the rows take slacks of cost
// "term_slack_cost" (default 100) a unit of total.
void Programme::term_rank_rows() {
  const Json* f = d56::find_fact(fl_, "points-term-magnitudes");
  // "term_ranks": true (both), "median" or "max" (the rows of that half of the fact only), "split".
  const Json tr = opt_.value("term_ranks", Json(false));
  if (tr == Json(false) || !f) return;
  const bool median_rows = tr != Json("max"), max_rows = tr != Json("median");
  std::vector<Real> tot = rank_by_;
  if (tot.empty() && opt_.value("term_rank_by", "start") == "reach") {
    tot = reach_totals();
  } else if (tot.empty()) {
    tot.assign(n_, 0);
    for (int i = 0; i < n_; ++i)
      for (int j = 0; j < n_; ++j) tot[i] += R_(i, j) * std::fabs(p0_[j]);
  }
  std::vector<int> order(n_);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int x, int y) { return tot[x] < tot[y]; });
  const double med = dec(f->at("median")), mx = dec(f->at("max"));
  const double hm = static_cast<double>(d56::tolerance_of(Json{{"digits", f->at("median_digits")}}, med));
  const double hx = static_cast<double>(d56::tolerance_of(Json{{"digits", f->at("max_digits")}}, mx));
  auto total = [&](int i) {
    MipTerms row;
    for (int j = 0; j < n_; ++j)
      for (auto [u, c] : wp_.magnitude(wp_.pcoef(j + 1))) row.push_back({u, static_cast<double>(R_(i, j)) * c});
    return row;
  };
  const int mid = n_ / 2;  // the median is the total of rank mid
  const double up_low = med - 0.6 * hm, down_top = med + 0.6 * hm, top_all = mx + 0.6 * hx, max_low = mx - 0.6 * hx;
  if (tr == Json("split")) {
    // u: at or above the median band's low end; v: at or below its high end;
    // x: the largest, at or above the low end of its band.
    MipTerms up, down, largest;
    for (int i = 0; i < n_; ++i) {
      const MipTerms row = total(i);
      wp_.mip().add_row(row, 0, top_all);
      const int u = wp_.mip().add_binary(), v = wp_.mip().add_binary(), x = wp_.mip().add_binary();
      MipTerms ru = row, rv = row, rx = row;
      ru.push_back({u, -up_low});
      rv.push_back({v, top_all - down_top});
      rx.push_back({x, -max_low});
      wp_.mip().add_row(ru, 0, Mip::kInf);
      wp_.mip().add_row(rv, -Mip::kInf, top_all);
      wp_.mip().add_row(rx, 0, Mip::kInf);
      up.push_back({u, 1}), down.push_back({v, 1}), largest.push_back({x, 1});
    }
    wp_.mip().add_row(up, n_ - mid, Mip::kInf);
    wp_.mip().add_row(down, mid + 1, Mip::kInf);
    wp_.mip().add_row(largest, 1, Mip::kInf);
    return;
  }
  const double cost = static_cast<double>(opt_real(opt_, "term_slack_cost", 100));
  for (int r = 0; r < n_; ++r) {
    const int i = order[r];
    double low = 0, top = Mip::kInf;
    if (max_rows) top = top_all, low = r == n_ - 1 ? max_low : 0;
    if (median_rows) {
      if (r <= mid) top = std::min(top, down_top);
      if (r >= mid) low = std::max(low, up_low);
    }
    if (!(low > 0 || top < Mip::kInf)) continue;
    if (!elastic_) {
      wp_.mip().add_row(total(i), low, top);
      continue;
    }
    if (low > 0) {
      MipTerms row = total(i);
      term_slacks_.push_back(wp_.mip().add_var(0, Mip::kInf, cost));
      row.push_back({term_slacks_.back(), 1});
      wp_.mip().add_row(row, low, Mip::kInf);
    }
    if (top < Mip::kInf) {
      MipTerms row = total(i);
      term_slacks_.push_back(wp_.mip().add_var(0, Mip::kInf, cost));
      row.push_back({term_slacks_.back(), -1});
      wp_.mip().add_row(row, -Mip::kInf, top);
    }
  }
}

// The largest total each design point can reach with the stated weights
// and the counts of magnitudes above their bounds (d56_count_abs_above): the
// largest free magnitudes allowed, the k-th largest at most the least bound
// whose count the k larger ones already fill, on the largest correlations.
std::vector<Real> Programme::reach_totals() const {
  std::vector<std::pair<double, int>> classes;  // (bound, free weights above it)
  for (const auto& f : fl_) {
    if (f.value("check", "") != "d56_count_abs_above") continue;
    const double bound = dec(f.at("bound"));
    int fixed = 0;
    for (auto [j, v] : stated_) fixed += std::fabs(v) > bound;
    classes.push_back({bound, f.at("count").get<int>() - fixed});
  }
  std::vector<double> cap;
  std::vector<int> free;
  for (int j = 0; j < n_; ++j)
    if (!stated_.count(j + 1)) free.push_back(j);
  for (int k = 0; k < static_cast<int>(free.size()); ++k) {
    double c = wp_.options().bound;
    for (auto [b, count] : classes)
      if (k >= count) c = std::min(c, b);
    cap.push_back(c);
  }
  std::vector<Real> reach(n_, 0);
  for (int i = 0; i < n_; ++i) {
    for (auto [j, v] : stated_) reach[i] += R_(i, j - 1) * std::fabs(v);
    std::vector<Real> r;
    for (int j : free) r.push_back(R_(i, j));
    std::sort(r.rbegin(), r.rend());
    for (std::size_t k = 0; k < r.size(); ++k) reach[i] += r[k] * cap[k];
  }
  return reach;
}

// The sums of the positive and of the negative weights (d56_signed_sums)
// through the sign splits, and the largest magnitudes in order
// (d56_largest_entries, stated weights): every other one below the last.
void Programme::signed_rows() {
  for (const auto& f : fl_) {
    const std::string check = f.value("check", "");
    if (skip_.count(f.value("id", ""))) continue;
    if (check == "d56_signed_sums") {
      const Json tol = f.contains("digits") ? Json{{"digits", f.at("digits")}} : Json::object();
      for (const char* side : {"positive", "negative"}) {
        if (!f.contains(side)) continue;
        const bool pos = std::string(side) == "positive";
        const Real v = dec(f.at(side));
        Real fixed = 0;
        MipTerms row;
        for (int j = 1; j <= n_; ++j) {
          if (auto it = stated_.find(j); it != stated_.end()) {
            if (pos == (it->second > 0)) fixed += it->second;
            continue;
          }
          const auto& sp = wp_.split(wp_.pcoef(j));
          row.push_back({pos ? sp.pos : sp.neg, pos ? 1.0 : -1.0});
        }
        const Real half = f.contains("digits") ? d56::tolerance_of(tol, v) * (1 - wp_.options().band_margin) : 0;
        wp_.mip().add_row(row, static_cast<double>(v - fixed - half), static_cast<double>(v - fixed + half));
        signed_targets_.push_back({pos, v});
      }
    } else if (check == "d56_largest_entries" && f.value("by", "") == "abs") {
      Real least = INFINITY;
      for (const auto& a : f.at("at")) {
        if (!stated_.count(a.get<int>())) throw std::runtime_error("d56_largest_entries: only stated weights are ordered here");
        least = std::min<Real>(least, std::fabs(stated_.at(a.get<int>())));
      }
      critical_.push_back(least);
      std::set<int> at;
      for (const auto& a : f.at("at")) at.insert(a.get<int>());
      for (int j = 1; j <= n_; ++j)
        if (!at.count(j) && !stated_.count(j))
          wp_.mip().add_row(wp_.magnitude(wp_.pcoef(j)), 0, static_cast<double>(least) - wp_.options().sign_gap);
    }
  }
}

// The smallest and the largest magnitude at a stated weight: every other
// one keeps off it by the sign gap. (Stated here, not by add_facts: its
// rows bound the magnitudes by the signed value, so a negative extreme
// would bound them below zero.)
void Programme::abs_extreme_rows() {
  for (const auto& f : fl_) {
    if (f.value("kind", "") != "extreme" || f.value("table", "") != "pcoef") continue;
    const std::string which = f.at("which");
    if (which != "min_abs" && which != "max_abs") continue;
    const int at = f.value("at", 0);
    if (!stated_.count(at)) throw std::runtime_error(std::string(f.at("id")) + ": only an extreme at a stated weight is stated here");
    const double v = std::fabs(stated_.at(at)), gap = wp_.options().sign_gap;
    critical_.push_back(v);
    for (int j = 1; j <= n_; ++j) {
      if (j == at || stated_.count(j)) continue;
      if (which == "min_abs") wp_.mip().add_row(wp_.magnitude(wp_.pcoef(j)), v + gap, Mip::kInf);
      else wp_.mip().add_row(wp_.magnitude(wp_.pcoef(j)), 0, v - gap);
    }
  }
}

// The mean over the drawn inputs of sum_j |pcoef(j)| r_j(x), bounded. The
// inputs are the ones the check draws (facts::box_draws).
void Programme::sampled_term_rows() {
  if (!opt_.contains("sampled_terms_cap")) return;
  const Real cap = dec(opt_.at("sampled_terms_cap"));
  const ModelTables t = tables_of(m_, set_);
  for (const auto& f : fl_) {
    if (f.value("check", "") != "d56_plain_line_changes" || f.value("inputs", "") != "random" || skip_.count(f.at("id"))) continue;
    const int samples = f.at("samples");
    std::vector<Real> w(n_, 0);
    for (const auto& x : facts::box_draws(set_, samples)) {
      const auto c = correlations(t, x.data());
      for (int j = 0; j < n_; ++j) w[j] += c[j];
    }
    Real now = 0;
    MipTerms row;
    for (int j = 0; j < n_; ++j) {
      w[j] /= samples;
      now += w[j] * std::fabs(p0_[j]);
      for (auto [u, c] : wp_.magnitude(wp_.pcoef(j + 1))) row.push_back({u, static_cast<double>(w[j]) * c});
    }
    tb_.say("  %s: mean total magnitude of the terms at the drawn inputs %.4Lf with the start weights, at most %.4Lf\n",
            f.at("id").get<std::string>().c_str(), now, cap);
    cap_row_ = wp_.mip().rows();
    wp_.mip().add_row(row, 0, static_cast<double>(cap));
    // "sampled_terms_each": the total at each drawn input at most this; the
    // largest change of the line comes with the largest totals. Rows only
    // where the start weights' total reaches half the bound.
    if (!opt_.contains("sampled_terms_each")) continue;
    const Real each = dec(opt_.at("sampled_terms_each"));
    int rows = 0;
    Real most = 0;
    for (const auto& x : facts::box_draws(set_, samples)) {
      const auto c = correlations(t, x.data());
      Real start = 0;
      for (int j = 0; j < n_; ++j) start += c[j] * std::fabs(p0_[j]);
      most = std::max(most, start);
      if (start < each / 2) continue;
      MipTerms r;
      for (int j = 0; j < n_; ++j)
        if (c[j] > 1e-12)
          for (auto [u, k] : wp_.magnitude(wp_.pcoef(j + 1))) r.push_back({u, c[j] * k});
      wp_.mip().add_row(r, 0, static_cast<double>(each));
      ++rows;
    }
    tb_.say("  %s: the total at each drawn input at most %.4Lf (%d rows; the start's largest %.4Lf)\n", f.at("id").get<std::string>().c_str(),
            each, rows, most);
  }
}

// What sets the size of the change of the line under plain double
// arithmetic at an input. The exponentials differ (their distance sums are
// rounded at each step), which changes the value by
// sum_j pcoef(j) (e_j(plain) - e_j): linear in the weights. The rest comes
// from the running sum beta(1) + sum_{j <= k} term_j: at each step the plain
// product is rounded before it is added, and where that moves the exact sum
// across a rounding boundary the two sums part by a unit of the running
// sum's last place; so the spread of the change grows with the size of the
// running sums as well as with the terms. At each input whose total with the
// start weights reaches "from", "sum" bounds every running sum that reaches
// half of it with the start weights, and "linear" bounds the linear part, in
// units of the 16th decimal of the line (the check's threshold is 20).
void Programme::line_change_rows() {
  if (!opt_.contains("line_rows")) return;
  using values_detail::Arith;
  using values_detail::target_of;
  const ModelTables t = tables_of(m_, set_);
  const double b1 = m_.beta[0], unit = 20 * 1e-16;
  for (const auto& f : fl_) {
    if (f.value("check", "") != "d56_plain_line_changes" || skip_.count(f.at("id"))) continue;
    const std::string inputs = f.at("inputs");
    if (!opt_.at("line_rows").contains(inputs)) continue;
    const Json& o = opt_.at("line_rows").at(inputs);
    const Real from = opt_real(o, "from", 0);
    const bool sums = o.contains("sum"), linear = o.contains("linear");
    const Real L = opt_real(o, "sum", 0), c = opt_real(o, "linear", 0);
    std::vector<std::vector<double>> xs;
    if (inputs == "points") {
      for (int i = 1; i <= n_; ++i) {
        std::vector<double> x;
        for (int k = 1; k <= set_.nin; ++k) x.push_back(set_.at(i, k));
        xs.push_back(x);
      }
    } else {
      xs = facts::box_draws(set_, f.at("samples").get<int>());
    }
    int at = 0, sum_rows = 0;
    Real worst_linear = 0;
    for (const auto& x : xs) {
      const auto r = correlations(t, x.data());
      Real total = 0;
      for (int j = 0; j < n_; ++j) total += r[j] * std::fabs(p0_[j]);
      if (total < from) continue;
      ++at;
      if (sums) {
        Real run = b1;
        MipTerms row;
        for (int j = 0; j < n_; ++j) {
          run += r[j] * p0_[j];
          if (r[j] > 1e-300) row.push_back({wp_.pcoef(j + 1), r[j]});
          if (std::fabs(run) < L / 2) continue;
          wp_.mip().add_row(row, static_cast<double>(-L - b1), static_cast<double>(L - b1));
          ++sum_rows;
        }
      }
      if (linear) {
        const auto ep = target_of(m_, set_, x, Arith::plain, 0), ee = target_of(m_, set_, x, Arith::extended, 0);
        std::vector<double> d(n_);
        Real now = 0;
        for (int j = 0; j < n_; ++j) d[j] = ep.ex[j] - ee.ex[j], now += d[j] * static_cast<Real>(p0_[j]);
        worst_linear = std::max(worst_linear, std::fabs(now) / unit);
        Real scale;
        const MipTerms row = row_of(d, &scale);
        if (!row.empty()) wp_.mip().add_row(row, static_cast<double>(-c * unit * scale), static_cast<double>(c * unit * scale));
      }
    }
    tb_.say("  %s: line rows at %d inputs (%d running sums; the start's largest linear part %.3Lf units)\n", f.at("id").get<std::string>().c_str(), at,
            sum_rows, worst_linear);
  }
}

// The objective: the least total change of the free weights from the start.
void Programme::closeness() {
  for (int j = 1; j <= n_; ++j) {
    if (stated_.count(j)) continue;
    const int d = wp_.mip().add_var(0, Mip::kInf, 1);
    wp_.mip().add_row({{d, 1}, {wp_.pcoef(j), -1}}, -p0_[j - 1], Mip::kInf);
    wp_.mip().add_row({{d, 1}, {wp_.pcoef(j), 1}}, p0_[j - 1], Mip::kInf);
  }
}

// The linear conditions that hold exactly (to the last digits): the stated
// predictions at inputs, the zero sum, the close pairs.
std::vector<d56::Cond> Programme::equalities() const {
  std::vector<d56::Cond> cs;
  const ModelTables t = tables_of(m_, set_);
  // The sum of the weights at its stated value (the exact sum first).
  Real sum = 0;
  bool sum_exact = false;
  for (const auto& f : fl_)
    if (f.value("kind", "") == "sum" && f.value("table", "") == "pcoef" && !sum_exact)
      sum = number(f.at("value")), sum_exact = f.value("order", "exact") == "exact";
  cs.push_back({"sum", Vec::Ones(n_), sum, 0});
  for (const auto& f : fl_) {
    const bool banded = f.at("kind") == "predict_at" && d56::to_a_tolerance(f);
    const bool exact = f.value("check", "") == "d56_predict_exact";
    if ((!banded && !exact) || skip_.count(f.at("id"))) continue;
    d56::Cond c = d56::prediction_condition(f.at("id"), t, d56::input_of(f, set_.nin));
    if (c.c.cwiseAbs().maxCoeff() < 1e-12L) continue;  // beta(1) and terms below its last digit
    Real value = number(f.at("value"));
    // A banded value stated exactly too aims at that double.
    for (const auto& g : fl_)
      if (g.value("check", "") == "d56_predict_exact" && g.value("x", Json()) == f.value("x", Json()) &&
          g.value("uniform", Json()) == f.value("uniform", Json()))
        value = number(g.at("value"));
    c.target = yscale(value) - m_.beta[0];
    // A banded value with no exact sibling keeps a share of its tolerance
    // (the lattice need not meet it to the last digit).
    bool sibling = false;
    for (const auto& g : fl_)
      sibling = sibling || (g.value("check", "") == "d56_predict_exact" && g.value("x", Json()) == f.value("x", Json()) &&
                            g.value("uniform", Json()) == f.value("uniform", Json()));
    if (banded && !sibling) c.tol = 0.3L * d56::tolerance_of(f, value) / (m_.uselog ? value - m_.offset : 1);
    // The same condition again (x = -0.0 and x = +0.0, a close pair): once.
    bool same = false;
    for (const auto& o : cs) same = same || (o.c - c.c).cwiseAbs().maxCoeff() < 1e-9L * c.c.cwiseAbs().maxCoeff();
    if (!same) cs.push_back(c);
  }
  // The close pairs and the switching weights where the solver put them
  // (within bands far finer than its own tolerance).
  for (auto c : pair_conds_) {
    c.target = 0;
    for (int j = 0; j < n_; ++j) c.target += c.c(j) * static_cast<Real>(wp_.value(wp_.pcoef(j + 1)));
    cs.push_back(c);
  }
  // A weight whose term switches at the stated point: held at the middle
  // of its window, which is narrower than the moves onto the grid.
  for (const auto& l : leads_) {
    if (wp_.value(l.z) < 0.5) continue;
    d56::Cond c{"lead-" + std::to_string(l.j + 1), Vec::Zero(n_), wp_.value(wp_.pcoef(l.j + 1)), 0};
    c.c(l.j) = 1;
    cs.push_back(c);
  }
  return cs;
}

// The design-point values onto their decimal grid near the solver's weights
// `pt`: the values rounded, then integer steps of the free ones found by a
// closest-vector search whose target is both every condition (within what
// the slack of the values can absorb) and the solver's weights (within
// "weight_spread", default 0.01, so that the counts, signs and bands the
// solver met keep their margins); the slack then meets the conditions exactly.
void Programme::onto_grid(const std::vector<double>& pt, const std::vector<d56::Cond>& cs0) {
  std::vector<d56::Cond> cs = cs0;
  for (const auto& c : d56::stated_weight_conditions(stated_, n_)) cs.push_back(c);
  const int mc = static_cast<int>(cs.size());
  const Solver solver(R_);
  Mat C(n_, mc);
  for (int c = 0; c < mc; ++c) C.col(c) = cs[c].c;
  const Mat A = solver.solve(C).transpose();  // the conditions on the values y - beta(1)
  const Real b1 = m_.beta[0];
  Vec b(mc);
  for (int c = 0; c < mc; ++c) b(c) = cs[c].target + A.row(c).sum() * b1;
  const Mat Rinv = solver.solve(Mat(Mat::Identity(n_, n_)));
  std::vector<int> free_w, free_y;
  for (int j = 0; j < n_; ++j) {
    if (!stated_.count(j + 1)) free_w.push_back(j);
    if (!stated_response_.count(j + 1)) free_y.push_back(j);
  }
  const int nw = static_cast<int>(free_w.size());
  Vec ptv(n_);
  for (int j = 0; j < n_; ++j) ptv(j) = pt[j];
  std::vector<long> k(n_);
  {
    // The solver meets the conditions to its own tolerance: first the least
    // change of the free values that meets them exactly, then the rounding,
    // so that the integer steps have only the rounding to make up.
    Vec y = Vec::Constant(n_, b1) + R_ * ptv;
    for (auto [i, v] : stated_response_) y(i - 1) = yscale(v);
    // Banded conditions keep their tolerance here too.
    Mat Af(mc, free_y.size());
    for (std::size_t c = 0; c < free_y.size(); ++c) Af.col(c) = A.col(free_y[c]);
    Mat H = Af * Af.transpose();
    for (int c = 0; c < mc; ++c) H(c, c) += cs[c].tol * cs[c].tol;
    const Vec d = Af.transpose() * H.ldlt().solve(Vec(b - A * y));
    // A value the correction carries out of the range or across the bound
    // of a count keeps the solver's value: the integer steps make up the rest.
    int reverted = 0;
    for (std::size_t c = 0; c < free_y.size(); ++c) {
      const int i = free_y[c];
      const Real z0 = zscale(y(i)), z = zscale(y(i) + d(c));
      bool ok = z >= lo_ + 3 * h_ && z <= hi_ - 3 * h_;
      for (Real bnd : value_bounds_) ok = ok && ((z < bnd) == (z0 < bnd));
      if (ok) y(i) += d(c);
      else ++reverted;
    }
    tb_.say("  continuous correction: largest change of a value %.3Le (%d values kept)\n", d.cwiseAbs().maxCoeff(), reverted);
    for (int i = 0; i < n_; ++i) k[i] = std::lround(zscale(y(i)) / h_);
    for (auto [i, v] : stated_response_) k[i - 1] = std::lround(v / h_);
  }
  auto y_of = [&](const std::vector<long>& g) {
    Vec y(n_);
    for (int i = 0; i < n_; ++i) y(i) = yscale(g[i] * h_);
    return y;
  };
  Vec sl(n_);
  for (int i = 0; i < n_; ++i) sl(i) = opt_real(opt_, "slack_share", 0.5L) * tol_points_ / (m_.uselog ? k[i] * h_ - m_.offset : 1);
  const Mat AD = A * sl.asDiagonal();
  Mat G = AD * AD.transpose();
  for (int c = 0; c < mc; ++c) G(c, c) += cs[c].tol * cs[c].tol;
  // The weights weigh less at each attempt (their spread doubles), so that
  // the first steps bring them near the solver's and the last ones meet the
  // conditions.
  Real spread = opt_real(opt_, "weight_spread", 0.01L);
  // Each weight is held in proportion to its room: the distance of its
  // magnitude from the nearest magnitude where a fact changes (zero, the
  // smallest and largest stated magnitudes, the class bounds, its cap).
  std::vector<Real> room(nw);
  for (int j = 0; j < nw; ++j) {
    const Real a = std::fabs(ptv(free_w[j]));
    const auto cap = caps_.find(free_w[j]);
    Real r = cap == caps_.end() ? static_cast<Real>(INFINITY) : std::fabs(a - cap->second);
    for (Real c : critical_) r = std::min(r, std::fabs(a - c));
    room[j] = std::max<Real>(r, 0.02L);
  }
  Eigen::LLT<Mat> gl(G);
  // The residual of the conditions and of the weights for values g.
  auto residual = [&](const std::vector<long>& g) {
    const Vec y = y_of(g);
    Vec r(mc + nw);
    r.head(mc) = b - A * y;
    const Vec p = Rinv * (y - Vec::Constant(n_, b1));
    for (int j = 0; j < nw; ++j) r(mc + j) = ptv(free_w[j]) - p(free_w[j]);
    return r;
  };
  auto slack_used = [&](const std::vector<long>& g) { return gl.matrixL().solve(Vec(b - A * y_of(g))).norm(); };
  auto drift = [&](const std::vector<long>& g) { return residual(g).tail(nw).cwiseAbs().maxCoeff(); };
  // Values near the ends of the range or the bound of a count stay: a few
  // steps could carry them across.
  {
    const Real edge = 30 * h_;
    std::vector<int> pool;
    for (int i : free_y) {
      const Real z = k[i] * h_;
      bool keep = z - lo_ > edge && hi_ - z > edge;
      for (Real bnd : value_bounds_) keep = keep && std::fabs(z - bnd) > edge;
      if (keep) pool.push_back(i);
    }
    free_y = pool;
  }
  const int attempts = opt_.value("attempts", 16);
  tb_.say("  onto the grid: %d conditions, slack %.3Le, weights off by %.3Le\n", mc, slack_used(k), drift(k));
  // A value that the steps would carry out of the range, or across the bound
  // of a count, leaves the pool and the attempt is made again without it
  // (keeping it where it was would break the combination the search found);
  // at most "attempts" such retries in all.
  std::set<int> banned;
  int retries = 0;
  for (int attempt = 0; attempt < attempts && slack_used(k) > 0.5L; ++attempt, spread *= 2) {
    std::vector<int> idx;
    for (int i : free_y)
      if (!banned.count(i)) idx.push_back(i);
    const int q = std::min<int>(opt_.value("lattice_points", 160), static_cast<int>(idx.size()));
    Mat metric = Mat::Zero(mc + nw, mc + nw);
    metric.topLeftCorner(mc, mc) = G;
    for (int j = 0; j < nw; ++j) {
      const Real sj = std::min<Real>(spread, 0.3L * room[j]);
      metric(mc + j, mc + j) = sj * sj;
    }
    Eigen::LLT<Mat> ml(metric);
    auto cost = [&](const std::vector<long>& g) { return ml.matrixL().solve(residual(g)).norm(); };
    tb_.rng().shuffle(idx);
    idx.resize(q);
    Mat steps(mc + nw, q);
    for (int c = 0; c < q; ++c) {
      const int i = idx[c];
      const Real dy = yscale((k[i] + 1) * h_) - yscale(k[i] * h_);
      steps.block(0, c, mc, 1) = A.col(i) * dy;
      for (int j = 0; j < nw; ++j) steps(mc + j, c) = Rinv(free_w[j], i) * dy;
    }
    const Real scale = 4 * std::sqrt(static_cast<Real>(q)) * std::pow(2.0L, std::min(attempt, 6));
    const auto delta = closest_combination(steps, residual(k), metric, scale);
    if (delta.empty()) continue;
    std::vector<long> k2 = k;
    int crossed = 0;
    for (int c = 0; c < q; ++c) {
      const int i = idx[c];
      const long g = k[i] + delta[c];
      bool ok = g * h_ >= lo_ + 3 * h_ && g * h_ <= hi_ - 3 * h_;
      for (Real bnd : value_bounds_) ok = ok && ((g * h_ < bnd) == (k[i] * h_ < bnd));
      if (ok) k2[i] = g;
      else banned.insert(i), ++crossed;
    }
    if (crossed) {
      tb_.say("  lattice attempt %d: %d values would cross an end or a bound; they leave the pool (%zu out)\n", attempt, crossed,
              banned.size());
      if (retries++ < attempts) {
        --attempt, spread /= 2;
        continue;
      }
    }
    const Real c1 = cost(k), c2 = cost(k2);
    tb_.say("  lattice attempt %d (spread %.3Lg): cost %.3Le -> %.3Le, slack %.3Le, weights off by %.3Le\n", attempt, spread, c1, c2,
            slack_used(k2), drift(k2));
    if (c2 < c1) k = k2;
  }
  // The slack: the least weighted change of the values that meets every condition.
  const Vec y1 = y_of(k);
  const Vec r = b - A * y1;
  const Vec e = sl.asDiagonal() * (AD.transpose() * G.ldlt().solve(r));
  Real emax = 0;
  for (int i = 0; i < n_; ++i) emax = std::max(emax, std::fabs(e(i)) / sl(i));
  tb_.say("  slack used: %.3Lf of the allowed\n", emax);
  if (emax > 1) throw std::runtime_error("the conditions cannot be met within the slack of the design-point values");
  const Vec p = solver.solve(Vec(y1 + e - Vec::Constant(n_, b1)));
  for (int j = 0; j < n_; ++j) m_.pcoef[j] = static_cast<double>(p(j));
}

// From the solver's weights to exact ones: on the grid by integer moves of
// the responses (solve_weights), or by the least change of the free weights
// that meets the stated responses and predictions exactly.
void Programme::to_exact(const std::vector<double>& p) {
  const auto cs = equalities();
  if (grid_) {
    onto_grid(p, cs);
  } else {
    // Rows: the stated responses and the equalities, over the free weights.
    std::vector<Vec> rows;
    std::vector<Real> target;
    for (auto [pt, v] : stated_response_) rows.push_back(R_.row(pt - 1).transpose()), target.push_back(yscale(v) - m_.beta[0]);
    for (const auto& c : cs) rows.push_back(c.c), target.push_back(c.target);
    // One side only: the zero sum gives the other.
    for (auto [pos, v] : signed_targets_) {
      if (!pos) continue;
      Vec c = Vec::Zero(n_);
      for (int j = 0; j < n_; ++j) c(j) = pos == (p[j] > 0) ? 1 : 0;
      rows.push_back(c), target.push_back(v);
    }
    // Only the weights the solver moved take the change, with the smallest
    // others (the finest last digits) to make up the number: every other
    // weight keeps its start value, digit for digit, and the rounding to 15
    // digits below leaves the sums nearly where they are.
    const int k0 = static_cast<int>(rows.size());
    std::vector<int> fr, rest;
    for (int j = 0; j < n_; ++j) {
      if (stated_.count(j + 1) || held_.count(j)) continue;
      (std::fabs(p[j] - p0_[j]) > 1e-9 * std::max(1.0, std::fabs(p0_[j])) ? fr : rest).push_back(j);
    }
    std::sort(rest.begin(), rest.end(), [&](int a, int b) { return std::fabs(p0_[a]) < std::fabs(p0_[b]); });
    for (int j : fr) tb_.say("  pcoef(%d): %.15g -> %.15g\n", j + 1, p0_[j], p[j]);
    for (int j : rest)
      if (static_cast<int>(fr.size()) < k0 + 8) fr.push_back(j);
    Vec pv(n_);
    for (int j = 0; j < n_; ++j) pv(j) = stated_.count(j + 1) ? static_cast<Real>(stated_.at(j + 1)) : static_cast<Real>(p0_[j]);
    for (int j : fr) pv(j) = p[j];
    const int k = static_cast<int>(rows.size()), nf = static_cast<int>(fr.size());
    Mat A(k, nf);
    Vec r(k);
    for (int c = 0; c < k; ++c) {
      for (int j = 0; j < nf; ++j) A(c, j) = rows[c](fr[j]);
      r(c) = target[c] - rows[c].dot(pv);
    }
    for (int round = 0; round < 2; ++round) {
      const Vec d = least_norm_change(A, r);
      for (int j = 0; j < nf; ++j) pv(fr[j]) += d(j);
      for (int c = 0; c < k; ++c) r(c) = target[c] - rows[c].dot(pv);
    }
    for (int j = 0; j < n_; ++j) m_.pcoef[j] = static_cast<double>(pv(j));
    tb_.say("  exact conditions: %d over %d weights, largest residual %.3Le\n", k, nf, r.cwiseAbs().maxCoeff());
  }
  for (int j = 0; j < n_; ++j) m_.pcoef[j] = round15(m_.pcoef[j]);
  for (auto [j, v] : stated_) m_.pcoef[j - 1] = v;
  Real moved = 0;
  for (int j = 0; j < n_; ++j) moved = std::max<Real>(moved, std::fabs(static_cast<Real>(m_.pcoef[j]) - p[j]));
  tb_.say("  exact weights: largest move from the solver's %.3Le\n", moved);
}

// "start_programme" {"without": [...], "solver": {...}}: the start weights
// alone leave the solver to complete the integers by a branch and bound over
// the whole programme, which may find nothing. A first programme without the
// rows named ("sampled_terms": the cap on the terms at the drawn inputs,
// "line_rows"; with "sampled_terms_cap" the cap at that value instead), from
// the start weights, gives the start of the whole one:
// its continuous unknowns and the signs of its weights. Its other integers
// are left to the solver: with every one of them held (or the magnitude
// classes with the signs) the rest is a linear programme that the line rows
// make infeasible.
std::vector<std::pair<int, double>> Programme::start_programme(const std::vector<std::pair<int, double>>& start,
                                                               const std::map<std::string, std::pair<int, int>>& parts) {
  const Json& o = opt_.at("start_programme");
  std::vector<std::pair<int, int>> out;
  for (const auto& w : o.at("without")) {
    const auto it = parts.find(w.get<std::string>());
    if (it == parts.end()) throw std::runtime_error("start_programme: no rows named " + w.dump());
    out.push_back(it->second);
  }
  // "sampled_terms_cap": the first programme's own cap (the solver may
  // complete its start at a cap where it does not at the whole one's).
  Mip whole = wp_.mip();
  if (o.contains("sampled_terms_cap")) {
    if (cap_row_ < 0) throw std::runtime_error("start_programme: a cap of its own, but the programme has none");
    whole.set_row_bounds(cap_row_, 0, static_cast<double>(dec(o.at("sampled_terms_cap"))));
  }
  Mip first = whole.without_rows(out);
  first.set_start(start);
  const MipResult r = first.solve(o.contains("solver") ? mip_limits(o) : wp_.options().limits, tb_.verbose);
  tb_.say("  first programme: %d of %d rows, %s, %d nodes, %.1f s, change %.6g\n", first.rows(), wp_.mip().rows(), r.status.c_str(), r.nodes,
          r.seconds, r.objective);
  if (!r.solved) throw std::runtime_error("start_programme: no solution the plan can rely on (" + r.status + ")");
  std::set<int> signs;
  for (int j = 1; j <= n_; ++j) signs.insert(wp_.split(wp_.pcoef(j)).positive);
  std::vector<std::pair<int, double>> next;
  for (int v = 0; v < first.size(); ++v)
    if (!first.is_integer(v) || signs.count(v)) next.push_back({v, r.x[v]});
  return next;
}

void Programme::run() {
  for (int k = 1; k <= set_.nin; ++k)
    if (m_.beta[k] != 0.0) throw std::runtime_error("a linear trend is not handled here");
  if (opt_.contains("skip"))
    for (const auto& s : opt_.at("skip")) skip_.insert(s.get<std::string>());
  p0_ = m_.pcoef;
  R_ = correlation_matrix(tables_of(m_, set_));
  const facts::FactList list(fl_);
  stated_ = list.stated("pcoef", false);
  for (const auto& f : fl_) {
    const std::string kind = f.at("kind");
    if (kind == "predict_points") {
      h_ = std::pow(10.0L, -f.at("decimals").get<int>());
      tol_points_ = number(f.at("tol"));
      grid_ = f.value("status", "met") == "met" && opt_.value("grid", true);
    } else if (kind == "predict_points_range") {
      lo_ = number(f.at("min")), hi_ = number(f.at("max"));
      stated_response_[f.at("argmin")] = lo_;
      stated_response_[f.at("argmax")] = hi_;
    } else if (kind == "predict_point" && f.contains("tol")) {
      stated_response_[f.at("point")] = number(f.at("value"));
    }
  }
  if (!(lo_ < hi_)) throw std::runtime_error("the facts give no range of the design-point values");
  for (int k = 1; k <= set_.nin + 1; ++k) wp_.fix(wp_.beta(k), m_.beta[k - 1]);
  // Every stated weight (entries and located extremes) fixed before the
  // counts, which then split only the free ones.
  for (auto [j, v] : stated_) wp_.fix(wp_.pcoef(j), v);
  // "hold": weights kept at their start values (the fine ones that the
  // last digits of the exact sums need).
  if (opt_.contains("hold"))
    for (const auto& j : opt_.at("hold")) held_.insert(j.get<int>() - 1), wp_.fix(wp_.pcoef(j.get<int>()), p0_[j.get<int>() - 1]);
  critical_.push_back(0);
  for (const auto& f : fl_)
    if (f.value("kind", "") == "extreme" && f.value("table", "") == "pcoef") critical_.push_back(std::fabs(number(f.at("value"))));
  std::vector<std::string> skip(skip_.begin(), skip_.end());
  for (const auto& f : fl_)
    if (f.value("kind", "") == "extreme" && (f.value("which", "") == "min_abs" || f.value("which", "") == "max_abs")) skip.push_back(f.at("id"));
  wp_.add_facts(list, skip);
  value_rows();
  prediction_rows();
  class_rows();
  switch_rows();
  pair_rows();
  term_rank_rows();
  signed_rows();
  abs_extreme_rows();
  // The rows a first programme may leave out ("start_programme"), as ranges.
  // Every weight's sign split is made before them, so that the split's own
  // rows stay in the first programme.
  std::map<std::string, std::pair<int, int>> parts;
  if (opt_.contains("start_programme"))
    for (int j = 1; j <= n_; ++j) wp_.split(wp_.pcoef(j));
  const int unknowns = wp_.mip().size();
  parts["sampled_terms"].first = wp_.mip().rows();
  sampled_term_rows();
  parts["sampled_terms"].second = parts["line_rows"].first = wp_.mip().rows();
  line_change_rows();
  parts["line_rows"].second = wp_.mip().rows();
  if (opt_.contains("start_programme") && wp_.mip().size() != unknowns)
    throw std::runtime_error("start_programme: the rows of the terms and of the line add unknowns");
  closeness();
  std::vector<std::pair<int, double>> start;
  for (int j = 1; j <= n_; ++j) start.push_back({wp_.pcoef(j), p0_[j - 1]});
  if (opt_.contains("start_programme")) start = start_programme(start, parts);
  wp_.mip().set_start(start);
  const MipResult res = wp_.solve(tb_.verbose);
  tb_.say("  programme: %d unknowns, %s, %d nodes, %.1f s, change %.6g\n", wp_.mip().size(), res.status.c_str(), res.nodes, res.seconds,
          res.objective);
  if (elastic_) {
    const auto p = wp_.values("pcoef");
    excess_ = 0;
    for (int s : term_slacks_) excess_ += wp_.value(s);
    totals_.assign(n_, 0);
    for (int i = 0; i < n_; ++i)
      for (int j = 0; j < n_; ++j) totals_[i] += R_(i, j) * std::fabs(p[j]);
    return;
  }
  to_exact(wp_.values("pcoef"));
}

}  // namespace

// "term_rounds": N (with "term_ranks" true): up to N elastic rounds choose
// the split of the points for the term rank rows. Each round solves the
// programme with those rows elastic (solver limits "term_solver"); the
// totals of its solution rank the points for the next, until the slacks are
// zero. The programme then runs with that split.
TAVREL_BUILD_STAGE(g65_g67_weight_programme) {
  std::vector<Real> rank_by;
  const int rounds = options.value("term_rounds", 0);
  Json round_options = options;
  if (options.contains("term_solver")) round_options["solver"] = options.at("term_solver");
  for (int r = 0; r < rounds; ++r) {
    Programme p(tb, round_options, rank_by, true);
    p.run();
    std::vector<Real> sorted = p.totals();
    std::sort(sorted.begin(), sorted.end());
    tb.say("  term round %d: excess %.4Lf, median total %.4Lf, largest %.4Lf\n", r + 1, p.excess(), sorted[sorted.size() / 2], sorted.back());
    rank_by = p.totals();
    if (p.excess() <= 1e-6L) break;
  }
  Programme(tb, options, rank_by).run();
}

}  // namespace tavrel::builder
