// Stage g25_weight_programme: the point weights of g25 (D22, a linear trend
// on the logarithmic scale) as one mixed-integer programme over the free
// weights, the slopes held as the slope stage left them. Its rows: the
// stated weights, every other weight strictly between the third lowest and
// the third highest stated ones, the counts of each sign and the smallest
// magnitude (through sign binaries), the weighted column sums
// (orthogonality: the stated largest and smallest residues at their inputs,
// random small ones of both signs elsewhere, drawn in "column_draw", and at
// "trend_cancel_input" the one that gives the stated weighted sum of the
// trend), the exact sum, yj at the plan's "yj_aims" (d22a_yj facts), the
// slot at "slot_aim", and yj at every other design point inside the stated
// range of the design-point values, "range_margin" (and "margin_step" more
// for each later point) inside it on the scale of yj. Its objective: the
// least sum of magnitudes. The solution is rounded to 15 digits, the pair
// that meets the exact sum at the end set to "sum_pair" and held, the
// equalities met twice more by the least change, then the last digits.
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
#include "fact_check.h"
#include "weight_programme.h"

namespace tavrel::builder::d22 {
namespace {

using Quad = __float128;

struct Row {
  std::vector<long double> c;
  long double target;
};

// yj at one input vector, to the last bit: the correlations there, the
// trend part and the stated value.
struct YTarget {
  std::vector<double> corr;
  double trend;
  double value;
  double yj(const std::vector<double>& w) const {
    double y = trend;
    for (std::size_t i = 0; i < w.size(); ++i) y = static_cast<double>(static_cast<long double>(corr[i]) * w[i] + y);
    return y;
  }
};

// What the facts of g25 state of its weights.
struct G25Facts {
  std::map<int, double> fixed;
  double lo = 0, hi = 0, min_abs = 0;  // the free weights inside the third ranked values, above the smallest magnitude
  const Json* sums = nullptr;          // d22a_exact_sums: abs, positive, negative
  const Json* columns = nullptr;       // d22a_column_sums: max at max_at, min at min_at
  const Json* trend_cancel = nullptr;  // d22a_trend_cancel
  const Json* exact_sum = nullptr;     // the exact sum to the last bit
  int max_at = 0, min_at = 0;
};

G25Facts facts_of(const TableBuild& tb) {
  G25Facts g;
  g.fixed = stated_entries(tb, "pcoef");
  for (const Json& f : fact_list(tb)) {
    const std::string check = f.value("check", "");
    if (check == "d22a_ranked" && f.at("which") == "min") g.lo = dec(f.at("values").back());
    if (check == "d22a_ranked" && f.at("which") == "max") g.hi = dec(f.at("values").back());
    if (f.at("kind") == "extreme" && f.value("table", "") == "pcoef" && f.at("which") == "min_abs") g.min_abs = dec(f.at("value"));
    if (check == "d22a_exact_sums" && f.contains("abs")) g.sums = &f;
    if (check == "d22a_column_sums") g.columns = &f, g.max_at = f.at("max_at"), g.min_at = f.at("min_at");
    if (check == "d22a_trend_cancel") g.trend_cancel = &f;
    if (f.at("kind") == "sum" && f.value("table", "") == "pcoef" && !f.contains("digits") && !f.contains("tol")) g.exact_sum = &f;
  }
  if (!g.sums || !g.columns || !g.trend_cancel || !g.exact_sum) throw std::runtime_error(tb.facts_path + ": the sums of g25 are not all stated");
  return g;
}

// The input vector of a d22a_yj or predict_point fact.
std::vector<double> aim_input(const Json& f, const DesignSetData& s, const facts::CheckContext& ctx) {
  if (f.contains("point")) return row_of(s, f.at("point"));
  return ctx.func_input(dec(f.at("design")));
}

// The last digits: steps of the 15th digit of free weights, kept when they
// do not raise the total distance from the stated windows (the column sums
// at the inputs of the largest and the smallest, the others inside
// "column_band", the weighted sum of the trend, the exact sum, yj at the
// aims to the last bit and the slot at the slot aim). Sums are kept in
// binary128, exact for these terms. The pair set near the smallest magnitude,
// where the stored doubles are multiples of 2^-67 like the stated exact sum,
// meets that sum exactly at the end.
class LastBits {
 public:
  LastBits(const G25Facts& g, const ModelData& m, const DesignSetData& s, std::vector<double>& w, const std::vector<YTarget>& ytargets,
           const YTarget& slot, const Json& options, Prng& rng)
      : g_(g), m_(m), s_(s), w_(w), ytargets_(ytargets), slot_(slot), rng_(rng), n_(s.npts), c_(s.nin + 1) {
    band_lo_ = dec(options.at("column_band").at(0)), band_hi_ = dec(options.at("column_band").at(1));
    pair_below_ = dec(options.at("sum_pair_below"));
    trend_.resize(n_);
    for (int i = 1; i <= n_; ++i) trend_[i - 1] = trend_of(m_.beta, row_of(s_, i));
    target_sum_ = dec(g_.exact_sum->at("value"));
    c_max_ = dec(g_.columns->at("max")), c_min_ = dec(g_.columns->at("min"));
    tc_target_ = dec(g_.trend_cancel->at("value"));
    check_sign_sums();
  }

  void run(int pa, int pb) {
    std::vector<int> free;
    for (int i = 1; i <= n_; ++i)
      if (!g_.fixed.count(i) && i != pa && i != pb) free.push_back(i);
    used_ = std::set<double>(w_.begin(), w_.end());
    recompute();
    sign_max_ = c_[g_.max_at] < 0 ? -1 : 1, sign_min_ = c_[g_.min_at] < 0 ? -1 : 1;
    const double cur = descend(free);
    meet_exact_sum(free, pa, pb, cur);
    recompute();
  }

 private:
  // Where the positive sum may lie when the exact sum is the stated one:
  // the stated sums of each sign and of magnitudes leave room for it.
  void check_sign_sums() const {
    const double pd = dec(g_.sums->at("positive")), nd = dec(g_.sums->at("negative")), ad = dec(g_.sums->at("abs"));
    const Quad hp = std::ldexp(1.0, -48) * 0.45, ha = std::ldexp(1.0, -47) * 0.45;  // just inside half an ulp of 20 and of 40
    const Quad p_lo = std::max({Quad(pd) - hp, Quad(target_sum_) - nd - hp, (Quad(ad) - ha + Quad(target_sum_)) / 2});
    const Quad p_hi = std::min({Quad(pd) + hp, Quad(target_sum_) - nd + hp, (Quad(ad) + ha + Quad(target_sum_)) / 2});
    if (!(p_lo < p_hi)) throw std::runtime_error("the stated sums of g25 leave no room");
  }

  void recompute() {
    std::fill(c_.begin(), c_.end(), Quad(0));
    sum_ = tc_ = 0;
    for (int i = 0; i < n_; ++i) {
      for (int k = 1; k <= s_.nin; ++k) c_[k] += Quad(w_[i]) * Quad(s_.at(i + 1, k));
      sum_ += w_[i], tc_ += Quad(w_[i]) * Quad(trend_[i]);
    }
  }

  static double over(Quad r, Quad half) {
    const Quad a = r < 0 ? -r : r;
    return a > half ? static_cast<double>((a - half) / half) : 0.0;
  }

  double cost(bool with_sum) const {
    double t = over(c_[g_.max_at] - sign_max_ * Quad(c_max_), Quad(4.5e-17)) + over(c_[g_.min_at] - sign_min_ * Quad(c_min_), Quad(4.5e-18));
    t += over(tc_ - Quad(tc_target_), Quad(4.5e-18));
    for (int k = 1; k <= s_.nin; ++k) {
      if (k == g_.max_at || k == g_.min_at) continue;
      const Quad a = c_[k] < 0 ? -c_[k] : c_[k];
      if (a < Quad(band_lo_)) t += static_cast<double>((Quad(band_lo_) - a) / Quad(1e-16));
      if (a > Quad(band_hi_)) t += static_cast<double>((a - Quad(band_hi_)) / Quad(1e-16));
    }
    if (with_sum) t += over(sum_ - Quad(target_sum_), Quad(5e-19));
    for (const auto& y : ytargets_) t += 10.0 * static_cast<double>(ulps_off(y.yj(w_), y.value));
    const double slot = static_cast<double>(static_cast<long double>(std::exp(slot_.yj(w_))) + m_.offset);
    t += over(Quad(slot) - Quad(slot_.value), Quad(4e-11));
    return t;
  }

  void apply(int i, double v) {
    const Quad d = Quad(v) - Quad(w_[i - 1]);
    for (int k = 1; k <= s_.nin; ++k) c_[k] += d * Quad(s_.at(i, k));
    sum_ += d, tc_ += d * Quad(trend_[i - 1]);
    w_[i - 1] = v;
  }

  bool allowed(double v, double old) const {
    return (v < 0) == (old < 0) && std::fabs(v) > g_.min_abs * 1.5 && v > g_.lo && v < g_.hi && !used_.count(v);
  }

  // Random steps of the 15th digit that do not raise the distance; half of
  // them take the change back from a second weight, so that the exact sum
  // stays where it is.
  double descend(const std::vector<int>& free) {
    double cur = cost(true);
    const long steps[] = {1, 2, 5, 20, 100, 1000, 10000};
    for (long iter = 0; cur > 0 && iter < 1500000; ++iter) {
      const int i = free[rng_.below(free.size())];
      const double old = w_[i - 1];
      const double v = round15(static_cast<long double>(old) + steps[rng_.below(7)] * (rng_.below(2) ? 1 : -1) * unit15(old));
      if (!allowed(v, old)) continue;
      int j = 0;
      double old_j = 0, v_j = 0;
      if (rng_.below(2)) {
        j = free[rng_.below(free.size())];
        old_j = w_[j - 1];
        v_j = round15(static_cast<long double>(old_j) - (static_cast<long double>(v) - old));
        if (j == i || !allowed(v_j, old_j)) continue;
      }
      apply(i, v);
      if (j) apply(j, v_j);
      const double c2 = cost(true);
      if (c2 <= cur) {
        used_.erase(old), used_.insert(v), cur = c2;
        if (j) used_.erase(old_j), used_.insert(v_j);
      } else {
        if (j) apply(j, old_j);
        apply(i, old);
      }
    }
    return cur;
  }

  // The exact sum: the pair, a moved in its last digit, b taking the rest.
  // Whether the rest falls on b's decimals depends on the other weights
  // only, so a third small weight steps its last digit between tries.
  void meet_exact_sum(const std::vector<int>& free, int pa, int pb, double cur) {
    std::vector<int> third;
    for (int i : free)
      if (std::fabs(w_[i - 1]) < 4e-3) third.push_back(i);
    bool done = false;
    for (long t = 0; t < 4000 && !done && cur == 0 && !third.empty(); ++t) {
      done = try_pair(pa, pb);
      if (done) break;
      // One step of a third small weight, taken back from a fourth (the
      // weighted sum of the trend allows no single step), kept only while
      // every window holds.
      const int i = third[rng_.below(third.size())], i2 = third[rng_.below(third.size())];
      const double old = w_[i - 1], old2 = w_[i2 - 1];
      const double v = round15(static_cast<long double>(old) + (rng_.below(2) ? 1 : -1) * unit15(old));
      const double v2 = round15(static_cast<long double>(old2) - (static_cast<long double>(v) - old));
      if (i == i2 || (v < 0) != (old < 0) || (v2 < 0) != (old2 < 0) || std::fabs(v) <= g_.min_abs * 1.5 ||
          std::fabs(v2) <= g_.min_abs * 1.5 || used_.count(v) || used_.count(v2))
        continue;
      apply(i, v), apply(i2, v2);
      if (cost(false) == 0) used_.erase(old), used_.insert(v), used_.erase(old2), used_.insert(v2);
      else apply(i2, old2), apply(i, old);
    }
  }

  bool try_pair(int pa, int pb) {
    const double a0 = w_[pa - 1], b0 = w_[pb - 1];
    const Quad target = target_sum_;
    for (long j = 0; j < 120; ++j) {
      const long k = (j + 1) / 2 * (j % 2 ? 1 : -1);
      const double a = round15(static_cast<long double>(a0) + k * unit15(a0));
      const Quad rest = sum_ - Quad(w_[pa - 1]) - Quad(w_[pb - 1]);
      const Quad bq = target - rest - Quad(a);
      const double b = static_cast<double>(bq);
      if (Quad(b) != bq || round15(b) != b) continue;
      if ((b < 0) != (b0 < 0) || std::fabs(b) <= g_.min_abs || std::fabs(b) >= pair_below_) continue;
      if ((used_.count(a) && a != w_[pa - 1]) || (used_.count(b) && b != w_[pb - 1])) continue;
      const double olda = w_[pa - 1], oldb = w_[pb - 1];
      apply(pa, a), apply(pb, b);
      if (cost(false) == 0 && sum_ == target) return true;
      apply(pb, oldb), apply(pa, olda);
    }
    return false;
  }

  const G25Facts& g_;
  const ModelData& m_;
  const DesignSetData& s_;
  std::vector<double>& w_;
  const std::vector<YTarget>& ytargets_;
  const YTarget& slot_;
  Prng& rng_;
  int n_;
  std::vector<Quad> c_;
  std::vector<double> trend_;
  std::set<double> used_;
  Quad sum_ = 0, tc_ = 0, sign_max_ = 1, sign_min_ = 1;
  double target_sum_ = 0, c_max_ = 0, c_min_ = 0, tc_target_ = 0, band_lo_ = 0, band_hi_ = 0, pair_below_ = 0;
};

// The rows of the column sums: random small residues, the stated ones at
// their inputs, and at `cancel` the one that gives the stated weighted sum
// of the trend.
std::vector<Row> column_rows(const G25Facts& g, const ModelData& m, const DesignSetData& s, const Json& options, Prng& rng) {
  const int n = s.npts;
  const long double lo = std::log(ldec(options.at("column_draw").at(0))), hi = std::log(ldec(options.at("column_draw").at(1)));
  std::vector<long double> c(s.nin + 1, 0);
  for (int k = 1; k <= s.nin; ++k) {
    const long double v = std::exp(lo + (hi - lo) * rng.unit());
    c[k] = rng.below(2) ? v : -v;
  }
  c[g.max_at] = ldec(g.columns->at("max")), c[g.min_at] = ldec(g.columns->at("min"));
  const long double pos_sum = dec(g.sums->at("positive")), neg_sum = dec(g.sums->at("negative"));
  const int cancel = options.at("trend_cancel_input");
  long double rest = static_cast<long double>(dec(g.trend_cancel->at("value"))) - m.beta[0] * (pos_sum + neg_sum);
  for (int k = 1; k <= s.nin; ++k)
    if (k != cancel) rest -= m.beta[k] * c[k];
  c[cancel] = rest / m.beta[cancel];
  std::vector<Row> rows;
  for (int k = 1; k <= s.nin; ++k) {
    Row r{std::vector<long double>(n), c[k]};
    for (int i = 1; i <= n; ++i) r.c[i - 1] = s.at(i, k);
    rows.push_back(r);
  }
  return rows;
}

// The range of yj over the design points, from the stated range of the
// design-point values (the slot is exp(yj) + offset).
struct YRange {
  int argmin = 0, argmax = 0;
  long double lo = 0, hi = 0;
};

YRange y_range(const TableBuild& tb, const ModelData& m) {
  const Json* f = fact_of_kind(tb, "predict_points_range");
  if (!f) throw std::runtime_error(tb.facts_path + ": no range of the design-point values");
  return {f->at("argmin"), f->at("argmax"), std::log(ldec(f->at("min")) - static_cast<long double>(m.offset)),
          std::log(ldec(f->at("max")) - static_cast<long double>(m.offset))};
}

// The programme's solution rounded to 15 digits with no value twice: a
// repeat (two weights at one bound of the programme) steps its 15th digit
// toward zero until it is new.
std::vector<double> distinct_15_digits(const std::vector<double>& x, const std::map<int, double>& fixed) {
  std::vector<double> w(x.size());
  std::set<double> used;
  for (const auto& [i, v] : fixed) used.insert(v);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (fixed.count(static_cast<int>(i) + 1)) {
      w[i] = fixed.at(static_cast<int>(i) + 1);
      continue;
    }
    double v = round15(x[i]);
    while (used.count(v)) v = round15(static_cast<long double>(v) - std::copysign(unit15(v), v));
    used.insert(v);
    w[i] = v;
  }
  return w;
}

}  // namespace

TAVREL_BUILD_STAGE(g25_weight_programme) {
  const G25Facts g = facts_of(tb);
  const ModelData& m = tb.model;
  const DesignSetData& s = tb.set();
  Prng& rng = tb.rng();
  const int n = s.npts;
  std::vector<Row> rows = column_rows(g, m, s, options, rng);
  const facts::CheckContext ctx(tb.root, &s, &m);
  std::vector<YTarget> ytargets;
  for (const Json& id : options.at("yj_aims")) {
    const Json& f = fact(tb, id.get<std::string>());
    const std::vector<double> x = aim_input(f, s, ctx);
    const auto corr = correlations_at(m, s, x);
    const double trend = trend_of(m.beta, x);
    rows.push_back({std::vector<long double>(corr.begin(), corr.end()), dec(f.at("value")) - static_cast<long double>(trend)});
    ytargets.push_back({corr, trend, dec(f.at("value"))});
  }
  const Json& slot_fact = fact(tb, options.at("slot_aim").get<std::string>());
  const std::vector<double> slot_x = aim_input(slot_fact, s, ctx);
  const YTarget slot{correlations_at(m, s, slot_x), trend_of(m.beta, slot_x), dec(slot_fact.at("value"))};
  rows.push_back({std::vector<long double>(slot.corr.begin(), slot.corr.end()),
                  std::log(ldec(slot_fact.at("value")) - static_cast<long double>(m.offset)) - static_cast<long double>(slot.trend)});
  rows.push_back({std::vector<long double>(n, 1), static_cast<long double>(dec(g.exact_sum->at("value")))});

  // The programme: the slopes held, the facts on the weights of the
  // standard kinds stated by the programme (but the exact sum, a row above).
  WeightProgramme wp(n, m.nin + 1, WeightProgramme::options_from(options));
  for (int k = 1; k <= m.nin + 1; ++k) wp.fix(wp.beta(k), m.beta[k - 1]);
  for (const auto& [i, v] : g.fixed) wp.fix(wp.pcoef(i), v);
  const facts::FactList list(fact_list(tb));
  std::vector<std::string> skip{g.exact_sum->at("id").get<std::string>()};
  for (const auto& f : list.all())
    if (f.json->value("table", "") == "beta") skip.push_back(f.id);
  wp.add_facts(list, skip);
  Mip& mip = wp.mip();
  // The ranked extremes: every free weight strictly inside the third lowest
  // and the third highest, and above the least magnitude of a free weight.
  const double rank_gap = dec(options.at("rank_gap")), least_free = dec(options.at("least_free"));
  for (int i = 1; i <= n; ++i) {
    if (g.fixed.count(i)) continue;
    mip.set_bounds(wp.pcoef(i), g.lo + rank_gap, g.hi - rank_gap);
    mip.add_row(wp.magnitude(wp.pcoef(i)), least_free, Mip::kInf);
  }
  for (const Row& r : rows) {
    MipTerms terms;
    for (int i = 0; i < n; ++i) terms.push_back({wp.pcoef(i + 1), static_cast<double>(r.c[i])});
    mip.add_equal(terms, static_cast<double>(r.target));
  }
  // yj at the other design points inside the stated range.
  const YRange yr = y_range(tb, m);
  // Each point's margin is its own (one "margin_step" more per point), so
  // that the points the least sum of magnitudes puts at an end of the range
  // keep distinct values there.
  const long double margin0 = ldec(options.at("range_margin")), margin_step = ldec(options.at("margin_step"));
  for (int i = 1; i <= n; ++i) {
    if (i == yr.argmin || i == yr.argmax) continue;
    const long double margin = margin0 + i * margin_step;
    const std::vector<double> x = row_of(s, i);
    const auto corr = correlations_at(m, s, x);
    const long double trend = trend_of(m.beta, x);
    MipTerms terms;
    for (int j = 0; j < n; ++j) terms.push_back({wp.pcoef(j + 1), corr[j]});
    mip.add_row(terms, static_cast<double>(yr.lo + margin - trend), static_cast<double>(yr.hi - margin - trend));
  }
  // The objective: the least sum of magnitudes, which the facts state
  // (the solver's bound on it says how far the stated sum is out of reach).
  for (int i = 1; i <= n; ++i) {
    const auto& sp = wp.split(wp.pcoef(i));
    mip.set_cost(sp.pos, 1);
    mip.set_cost(sp.neg, 1);
  }
  // Solved here rather than by wp.solve() so that -v shows the solver's log.
  const MipResult res = mip.solve(wp.options().limits, tb.verbose);
  tb.say("g25: programme %s, %d nodes, %.1f s, sum of magnitudes %.6g\n", res.status.c_str(), res.nodes, res.seconds, res.objective);
  if (!res.solved) throw std::runtime_error("g25: the weight programme gives no solution the plan can rely on (" + res.status + ")");
  std::vector<double> x(n);
  for (int i = 1; i <= n; ++i) x[i - 1] = res.x.at(wp.pcoef(i));
  std::vector<double> w = distinct_15_digits(x, g.fixed);
  Mat a(static_cast<Eigen::Index>(rows.size()), n);
  Vec b(static_cast<Eigen::Index>(rows.size()));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (int i = 0; i < n; ++i) a(r, i) = rows[r].c[i];
    b(r) = rows[r].target;
  }
  // The pair that meets the exact sum at the end: the two smallest free
  // weights, set just above the smallest magnitude and held.
  std::vector<bool> held(n, false);
  for (const auto& [i, v] : g.fixed) held[i - 1] = true;
  std::vector<int> by_size;
  for (int i = 1; i <= n; ++i)
    if (!g.fixed.count(i)) by_size.push_back(i);
  std::sort(by_size.begin(), by_size.end(), [&](int x, int y) { return std::fabs(w[x - 1]) < std::fabs(w[y - 1]); });
  const int pa = by_size[0], pb = by_size[1];
  w[pa - 1] = std::copysign(round15(ldec(options.at("sum_pair").at(0))), w[pa - 1]);
  w[pb - 1] = std::copysign(round15(ldec(options.at("sum_pair").at(1))), w[pb - 1]);
  held[pa - 1] = held[pb - 1] = true;
  std::vector<long double> raw(n);
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < n; ++i) raw[i] = w[i];
    project_least_change(a, raw, held, b);
    for (int i = 0; i < n; ++i) w[i] = held[i] ? w[i] : round15(raw[i]);
    std::map<int, double> keep;
    for (int i = 0; i < n; ++i)
      if (held[i]) keep[i + 1] = w[i];
    w = distinct_15_digits(w, keep);
  }
  LastBits(g, m, s, w, ytargets, slot, options, rng).run(pa, pb);
  for (std::size_t t = 0; t < ytargets.size(); ++t)
    if (const long off = ulps_off(ytargets[t].yj(w), ytargets[t].value); off != 0)
      tb.say("g25: yj at %s %ld units in the last place off\n", options.at("yj_aims")[t].get<std::string>().c_str(), off);
  tb.model.pcoef = w;
  check_model_against_set(tb.model, s, tb.table_path);
}

}  // namespace tavrel::builder::d22
