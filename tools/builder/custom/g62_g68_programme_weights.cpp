// Stage g62_g68_programme_weights: the weights of a D56 model with a constant
// trend whose weight profile (signs, extremes, the sums of each sign, the
// exact sums) is stated, solved as one mixed-integer programme. Unknowns are
// the weights; the stated weights are fixed, counts, extremes and sums come
// from the weight programme, and this stage adds the stated design-point
// values (linear in the weights on the scale of yj), the sums of each sign
// and the sum of magnitudes. The responses of the other design points are
// free; the objective is how far they leave the stated range of the
// responses (0 when they stay inside), each point's band inset by its own
// few grid steps. When two responses share a decimal the programme is
// solved again with the objective tilted at random.
//
// The solver's point is then made exact: the linear conditions met in
// extended precision by the least relative change of the free weights, the
// weights rounded to 15 digits, the rounding error taken up by the smallest
// weights (whose 15th digit is far below the tolerances), and the sums met
// to the last bit (the exact sums of each sign by two small weights of that
// sign, then the double sum in index order by pairs of weights of one sign
// whose moves cancel exactly).
//
// Options: those of the weight programme ("bound", "sign_gap",
// "band_margin", "solver"); "fine_bands" {"i": [lo, hi]} bounds of chosen
// free weights (small weights whose last bits are fine enough for the exact
// sums); "fine_count" (default 24): how many of the smallest free weights
// take up the rounding; "range_cost" (default 1): the cost of a unit of yj
// outside the range, 0 to leave the responses free; "attempts" (default 8)
// and "tilt" (default 1e-3) of the solves again; "exact_reach" (default
// 1000) and "double_reach" (default 400) digits of the last-digit moves.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "d56_exact_sums.h"
#include "d56_model.h"
#include "decimals.h"
#include "fact_check.h"
#include "fact_vocabulary.h"
#include "lattice.h"
#include "sums.h"
#include "weight_programme.h"

namespace tavrel::builder {
namespace {

using facts::number;

// A linear condition c . pcoef = target in extended precision.
struct Row {
  std::string id;
  Vec c;
  Real target = 0;
};

class ProgrammeWeights {
 public:
  ProgrammeWeights(ModelData& m, const DesignSetData& set, const Json& facts, const Json& opt, bool verbose)
      : m_(m), set_(set), fl_(facts), opt_(opt), verbose_(verbose), n_(set.npts),
        R_(correlation_matrix(tables_of(m, set))), stated_(d56::stated_weights(facts)) {}

  void build(Prng& rng);

 private:
  Real yscale(Real z) const { return m_.uselog ? std::log(z - m_.offset) : z; }
  void solve_programme(bool tilt, Prng& rng);
  bool shared_decimal() const;
  void exact_rows();
  void correct(const std::vector<int>& movable, bool relative);
  Real worst_row() const;
  std::vector<int> fine_weights() const;
  bool meet_exact_sums();
  bool meet_double_sum();
  bool walk_double_sum(Prng& rng);
  std::vector<int> smallest(int sign, std::size_t count) const;
  // The grid of the design-point values ("grid").
  Real uval(int i, long g) const { return yscale(g * hs_[i]) - m_.beta[0]; }
  Real zval(Real u) const { return m_.uselog ? std::exp(u + m_.beta[0]) + m_.offset : u + m_.beta[0]; }
  Vec grid_slack(Real share) const;
  bool onto_grid(Prng& rng);
  void grid_rounding(const std::vector<int>& keep);
  Real grid_worst() const;

  ModelData& m_;
  const DesignSetData& set_;
  const Json& fl_;
  const Json& opt_;
  bool verbose_;
  int n_;
  Mat R_;
  std::map<int, double> stated_;
  std::vector<Row> rows_;
  Vec p_;
  std::vector<long> grid_;  // the decimals of the design-point values, in units of their step (empty: no grid)
  std::vector<Real> hs_;   // each point's step of the grid
  Real grid_tol_ = 0;
};

// The programme: the weight facts, the stated design-point values, the
// sums of each sign and of the magnitudes, the range as the objective.
void ProgrammeWeights::solve_programme(bool tilt, Prng& rng) {
  const facts::FactList facts(fl_, true);
  WeightProgramme wp(n_, set_.nin + 1, WeightProgramme::Options(WeightProgramme::options_from(opt_)));
  wp.add_facts(facts);
  Mip& mip = wp.mip();
  for (int k = 1; k <= set_.nin; ++k)
    if (m_.beta[k] != 0.0) throw std::runtime_error("a linear trend is not handled here");
  // The trend is the model's (the facts state it in full).
  for (int k = 1; k <= set_.nin + 1; ++k) wp.fix(wp.beta(k), m_.beta[k - 1]);
  auto response_terms = [&](int i) {
    MipTerms t;
    for (int j = 0; j < n_; ++j)
      if (R_(i - 1, j) != 0) t.push_back({wp.pcoef(j + 1), static_cast<double>(R_(i - 1, j))});
    return t;
  };
  std::set<int> stated_points;
  for (const auto& f : facts.all()) {
    const auto* pr = std::get_if<facts::Prediction>(&f.value);
    if (!pr || pr->where != facts::Prediction::Where::point || !pr->tolerance.tol) continue;
    // exp(yj) + offset within tol of the value: yj within tol / (value - offset).
    const Real z = pr->value;
    facts::Tolerance t;
    t.tol = static_cast<double>(*pr->tolerance.tol / (m_.uselog ? z - m_.offset : 1));
    wp.add_band(response_terms(pr->point), static_cast<double>(yscale(z) - m_.beta[0]), t);
    stated_points.insert(pr->point);
  }
  const auto& pc = wp.table("pcoef");
  for (const auto& f : fl_) {
    if (f.value("status", "met") != "met") continue;
    const std::string check = f.value("check", "");
    if (check == "d56_signed_sums") {
      MipTerms pos, neg;
      for (int v : pc) pos.push_back({wp.split(v).pos, 1}), neg.push_back({wp.split(v).neg, 1});
      facts::Tolerance near;  // the last digits are met after
      near.tol = 1e-9;
      wp.add_band(pos, number(f.at("positive")), near);
      wp.add_band(neg, -number(f.at("negative")), near);
    } else if (check == "d56_abs_sum" && !d56::find_fact(fl_, "pcoef-signed-sums")) {
      // (With the sums of each sign stated it follows from them; stated
      // again it only makes the rows dependent to within the solver's
      // tolerance.)
      MipTerms mag;
      for (int v : pc)
        for (auto t : wp.magnitude(v)) mag.push_back(t);
      wp.add_band(mag, number(f.at("value")), facts::tolerance_of(f));
    } else if (check == "d56_mean_abs") {
      // A mean magnitude over a run of points: their sum of magnitudes.
      const int first = f.at("over")[0], last = f.at("over")[1];
      MipTerms mag;
      for (int i = first; i <= last; ++i)
        for (auto t : wp.magnitude(wp.pcoef(i))) mag.push_back(t);
      const double count = last - first + 1, value = number(f.at("value"));
      facts::Tolerance t;
      t.tol = static_cast<double>(facts::tolerance_of(f).half_digit(value)) * count;
      wp.add_band(mag, value * count, t);
    }
  }
  // Chosen small weights.
  if (opt_.contains("fine_bands"))
    for (const auto& [i, b] : opt_.at("fine_bands").items()) {
      const int v = wp.pcoef(std::stoi(i));
      mip.set_bounds(v, std::max(mip.lower(v), number(b[0])), std::min(mip.upper(v), number(b[1])));
    }
  // The range of the responses as the objective: excess below and above.
  const double cost = opt_.contains("range_cost") ? number(opt_.at("range_cost")) : 1.0;
  int decimals = 3;
  for (const auto* g : facts.of<facts::PointGrid>()) decimals = g->decimals;
  const facts::FactList every(fl_);  // stated or not: the range is the objective only
  if (cost > 0)
    for (const auto& f : every.all())
      if (const auto* r = std::get_if<facts::PointRange>(&f.value)) {
        // Each point's band inset by its own multiple of 1.7 grid steps, so
        // that the responses the solver puts on an edge keep distinct decimals.
        const Real step = 1.7L * std::pow(10.0L, -decimals);
        for (int i = 1; i <= n_; ++i) {
          if (stated_points.count(i)) continue;
          const Real inset = step * (1 + (37 * i) % n_);
          const double lo = static_cast<double>(yscale(r->min + inset) - m_.beta[0]);
          const double hi = static_cast<double>(yscale(r->max - inset) - m_.beta[0]);
          const int below = mip.add_var(0, Mip::kInf, cost), above = mip.add_var(0, Mip::kInf, cost);
          MipTerms t = response_terms(i);
          t.push_back({below, 1});
          mip.add_row(t, lo, Mip::kInf);
          t.back() = {above, -1};
          mip.add_row(t, -Mip::kInf, hi);
        }
      }
  if (tilt) {
    const double size = opt_.contains("tilt") ? number(opt_.at("tilt")) : 1e-3;
    Vec u(n_);
    for (int i = 0; i < n_; ++i) u(i) = size * (2 * rng.unit() - 1);
    const Vec c = R_.transpose() * u;  // the cost of u . y on the weights
    for (int j = 0; j < n_; ++j) mip.set_cost(wp.pcoef(j + 1), static_cast<double>(c(j)));
  }
  const MipResult res = wp.solve();
  if (verbose_) std::fprintf(stderr, "  programme: %s, %d nodes, %.1f s, objective %.6g\n", res.status.c_str(), res.nodes, res.seconds, res.objective);
  p_.resize(n_);
  for (int i = 0; i < n_; ++i) p_(i) = wp.value(wp.pcoef(i + 1));
  for (auto [j, v] : stated_) p_(j - 1) = v;
}

// Whether two design points' responses share a decimal.
bool ProgrammeWeights::shared_decimal() const {
  int decimals = 3;
  for (const auto& f : fl_)
    if (f.value("kind", "") == "predict_points") decimals = f.at("decimals");
  const Real scale = std::pow(10.0L, decimals);
  const Vec y = R_ * p_;
  std::map<long long, int> seen;
  for (int i = 0; i < n_; ++i) {
    const Real z = m_.uselog ? std::exp(y(i) + m_.beta[0]) + m_.offset : y(i) + m_.beta[0];
    const auto [it, fresh] = seen.emplace(std::llround(z * scale), i + 1);
    if (!fresh) {
      if (verbose_) std::fprintf(stderr, "  points %d and %d share a decimal\n", it->second, i + 1);
      return true;
    }
  }
  return false;
}

// The linear conditions held exactly: the stated design-point values, the
// total, the sum of the positive weights (with the signs of the solution).
void ProgrammeWeights::exact_rows() {
  rows_.clear();
  for (const auto& f : fl_) {
    if (f.value("status", "met") != "met") continue;
    const std::string kind = f.at("kind");
    if (kind == "predict_point" && f.contains("tol")) {
      const int i = f.at("point");
      rows_.push_back({f.at("id"), R_.row(i - 1).transpose(), yscale(number(f.at("value"))) - m_.beta[0]});
    } else if (kind == "sum" && f.value("table", "") == "pcoef" && f.value("order", "exact") == "exact") {
      rows_.push_back({f.at("id"), Vec::Ones(n_), number(f.at("value"))});
    } else if (f.value("check", "") == "d56_signed_sums") {
      Vec c(n_);
      for (int i = 0; i < n_; ++i) c(i) = p_(i) > 0 ? 1 : 0;
      rows_.push_back({f.at("id"), c, number(f.at("positive"))});
    }
  }
}

// The largest miss of a condition (in its own units).
Real ProgrammeWeights::worst_row() const {
  Real w = 0;
  for (const auto& r : rows_) w = std::max(w, std::fabs(r.c.dot(p_) - r.target));
  return w;
}

// The least change of the `movable` weights that meets every row: relative
// to each weight's size (so that no sign changes) or plain.
void ProgrammeWeights::correct(const std::vector<int>& movable, bool relative) {
  const int k = static_cast<int>(rows_.size()), q = static_cast<int>(movable.size());
  Mat A(k, q);
  Vec r(k);
  for (int c = 0; c < k; ++c) {
    r(c) = rows_[c].target - rows_[c].c.dot(p_);
    for (int j = 0; j < q; ++j) A(c, j) = rows_[c].c(movable[j]) * (relative ? std::fabs(p_(movable[j])) : 1);
  }
  const Vec d = A.transpose() * (A * A.transpose()).fullPivLu().solve(r);
  for (int j = 0; j < q; ++j) p_(movable[j]) += d(j) * (relative ? std::fabs(p_(movable[j])) : 1);
}

// The smallest free weights, not extremes: their 15th digit is the finest.
std::vector<int> ProgrammeWeights::fine_weights() const {
  std::vector<int> free;
  for (int i = 0; i < n_; ++i)
    if (!stated_.count(i + 1)) free.push_back(i);
  std::sort(free.begin(), free.end(), [&](int a, int b) { return std::fabs(p_(a)) < std::fabs(p_(b)); });
  free.resize(std::min<std::size_t>(free.size(), opt_.value("fine_count", 24)));
  return free;
}

// The `count` smallest free weights of one sign (1 positive, 0 negative).
std::vector<int> ProgrammeWeights::smallest(int sign, std::size_t count) const {
  const auto& p = m_.pcoef;
  std::vector<int> out;
  for (int i = 0; i < n_; ++i)
    if (!stated_.count(i + 1) && (p[i] > 0) == (sign == 1)) out.push_back(i);
  std::sort(out.begin(), out.end(), [&](int a, int b) { return std::fabs(p[a]) < std::fabs(p[b]); });
  out.resize(std::min(out.size(), count));
  return out;
}

// The exact sum, and the sums of each sign where a fact states them
// correctly rounded, to the last bit: a pair of small weights of each sign
// moved by whole 15th digits so that their exact changes make up the
// deficit. A 15th digit is several units in the last place, so one pair
// reaches only some deficits: every pair of the smallest eight is tried.
bool ProgrammeWeights::meet_exact_sums() {
  using namespace last_bits_detail;
  const Json* exact = nullptr;
  for (const auto& f : fl_)
    if (f.value("kind", "") == "sum" && f.value("table", "") == "pcoef" && f.value("order", "exact") == "exact" &&
        f.value("status", "met") == "met")
      exact = &f;
  if (!exact) return true;
  auto& p = m_.pcoef;
  auto sum_of = [&](int sign) {
    __int128 s = 0;
    for (double v : p)
      if (sign < 0 || (v > 0) == (sign == 1)) s += units_of(v);
    return s;
  };
  const __int128 total = units_of(number(exact->at("value")));
  __int128 want_pos = sum_of(1), pos_lo = want_pos, pos_hi = want_pos;
  if (const Json* f = d56::find_fact(fl_, "pcoef-signed-sums"); f && f->value("rounding", "") == "correct") {
    // The positive sum within half a unit of its stated double, and the
    // total minus it within half a unit of the stated negative sum.
    const double P = number(f->at("positive")), N = number(f->at("negative"));
    const __int128 half = (units_of(std::nextafter(P, INFINITY)) - units_of(P)) / 2;
    const __int128 lo = std::max<__int128>(units_of(P) - half + 1, total - (units_of(N) + half - 1));
    const __int128 hi = std::min<__int128>(units_of(P) + half - 1, total - (units_of(N) - half + 1));
    if (lo > hi) throw std::runtime_error("the stated signed sums and total do not fit together");
    want_pos = (lo + hi) / 2;
    want_pos -= want_pos % (__int128{1} << 20);  // a multiple of 2^-60, as the total is
    pos_lo = lo, pos_hi = hi;
  }
  const long K = opt_.value("exact_reach", 1000);
  // The moves of a weight, kept while its value is the same.
  std::map<double, std::unordered_map<__int128, long, Hash>> moves;
  auto moves_at = [&](double v) -> const std::unordered_map<__int128, long, Hash>& {
    auto it = moves.find(v);
    if (it == moves.end()) it = moves.emplace(v, moves_of(v, K)).first;
    return it->second;
  };
  const std::vector<int> fine_of[2] = {smallest(0, 8), smallest(1, 8)};
  auto make_up = [&](int sign, __int128 d) {
    if (d == 0) return true;
    const auto& c = fine_of[sign];
    for (std::size_t a = 0; a < c.size(); ++a) {
      const auto& ma = moves_at(p[c[a]]);
      for (std::size_t b = a + 1; b < c.size(); ++b) {
        const double vb = p[c[b]];
        const __int128 ub = units_of(vb);
        for (long k = -K; k <= K; ++k) {
          const double nb = step15(vb, k);
          const auto it = ma.find(d - (units_of(nb) - ub));
          if (it == ma.end()) continue;
          p[c[a]] = step15(p[c[a]], it->second);
          p[c[b]] = nb;
          return true;
        }
      }
    }
    return false;
  };
  // A pair reaches about a quarter of the deficits (a 15th digit of these
  // weights is several units in the last place), so positive sums across
  // the window are tried, from its middle out, until the negative weights
  // make up the rest.
  // What the two pairs reach together is fixed by the other weights, so
  // when no target works one more small weight moves by a digit or two.
  const std::vector<double> start = p;
  std::vector<int> nudge;
  for (int sign : {1, 0})
    for (int i : smallest(sign, 12))
      if (std::find(fine_of[sign].begin(), fine_of[sign].end(), i) == fine_of[sign].end()) nudge.push_back(i);
  bool met = false;
  for (std::size_t e = 0; e <= 4 * nudge.size() && !met; ++e) {
    std::vector<double> base = start;
    if (e > 0) {
      const int w = nudge[(e - 1) / 4];
      base[w] = step15(base[w], ((e - 1) % 4 < 2 ? 1 : 2) * ((e - 1) % 2 ? -1 : 1));
    }
    for (long t = 0; t < 40 && !met; ++t) {
      const __int128 target = want_pos + (t % 2 ? 1 : -1) * static_cast<__int128>((t + 1) / 2) * (__int128{1} << 20);
      if (target < pos_lo || target > pos_hi) continue;
      p = base;
      met = make_up(1, target - sum_of(1)) && make_up(0, total - target - sum_of(0)) && sum_of(-1) == total;
    }
  }
  if (!met) p = start;
  return met;
}

// The double sum in index order: its roundings change where the running
// sum moves by a good part of a unit in its last place. Two weights of one
// sign, binade and 15th digit move by k digits in opposite directions; where
// their exact changes cancel (about one k in three) the exact sums stay and
// the running sum between them moves. The first such pair and k (k = 1, -1,
// 2, ... up to "double_reach", default 40) that gives the stated double sum
// is kept; a move of k digits changes a design-point value by at most k
// times the digit, about 1e-15 for the weights below 1 that are tried.
bool ProgrammeWeights::meet_double_sum() {
  using namespace last_bits_detail;
  const Json* dbl = nullptr;
  for (const auto& f : fl_)
    if (f.value("kind", "") == "sum" && f.value("order", "") == "double") dbl = &f;
  if (!dbl) return true;
  const double want = number(dbl->at("value"));
  auto& p = m_.pcoef;
  if (double_sum(p) == want) return true;
  std::vector<int> moderate;
  for (int i = 0; i < n_; ++i)
    if (!stated_.count(i + 1) && std::fabs(p[i]) < 1) moderate.push_back(i);
  const long reach = opt_.value("double_reach", 400);
  for (long step = 1; step <= reach; ++step)
    for (long k : {step, -step})
      for (std::size_t x = 0; x < moderate.size(); ++x)
        for (std::size_t y = x + 1; y < moderate.size(); ++y) {
          const int a = moderate[x], b = moderate[y];
          const double va = p[a], vb = p[b];
          if ((va > 0) != (vb > 0) || std::ilogb(va) != std::ilogb(vb) || unit15(va) != unit15(vb)) continue;
          if (step * unit15(va) > 4e-15L) continue;
          const double na = step15(va, k), nb = step15(vb, -k);
          if (units_of(na) - units_of(va) + units_of(nb) - units_of(vb) != 0) continue;
          p[a] = na, p[b] = nb;
          if (double_sum(p) == want) {
            if (verbose_) std::fprintf(stderr, "  double sum met: points %d and %d by %ld digits\n", a + 1, b + 1, k);
            return true;
          }
          p[a] = va, p[b] = vb;
        }
  return false;
}

// Each design point's slack on the scale of yj: `share` of the grid's
// tolerance (relative to the decimal when the fact says so).
Vec ProgrammeWeights::grid_slack(Real share) const {
  Vec sl(n_);
  for (int i = 0; i < n_; ++i) {
    const Real z = grid_[i] * hs_[i];
    const Real t = grid_tol_ * (m_.uselog ? 1 / (z - m_.offset) : 1);
    sl(i) = share * t;
  }
  return sl;
}

// The largest miss of a design-point value from its decimal, as a share of
// the grid's tolerance.
Real ProgrammeWeights::grid_worst() const {
  Vec p(n_);
  for (int i = 0; i < n_; ++i) p(i) = m_.pcoef[i];
  const Vec u = R_ * p;
  const Vec sl = grid_slack(1);
  Real w = 0;
  for (int i = 0; i < n_; ++i) w = std::max(w, std::fabs(u(i) - uval(i, grid_[i])) / sl(i));
  return w;
}

// "grid": every design-point value onto its decimal grid, the weights near
// the programme's. The tight rows (stated weights, the exact sum, the sum of
// the positive weights) are linear in the responses; the profile (signs,
// extremes) asks each free weight to stay within "room" of its distance to
// its nearest bound. The points whose responses move the weights least are
// rounded first, in batches, the still free responses taking up the change
// in the tight rows by the least change of the weights; the last "free_points"
// responses move together by the closest lattice vector in the metric of the
// tight rows' slack and the weights' room, linearised again until it holds;
// the least change within the slack then meets the tight rows.
bool ProgrammeWeights::onto_grid(Prng& rng) {
  const Json& go = opt_.at("grid");
  // Each point's step: that of the coarsest grid fact that covers it.
  hs_.assign(n_, 0);
  grid_tol_ = INFINITY;
  for (const auto& f : fl_) {
    if (f.value("kind", "") != "predict_points") continue;
    if (!f.contains("tol")) throw std::runtime_error("grid: a predict_points fact without a tolerance");
    const Real h = std::pow(10.0L, -f.at("decimals").get<int>());
    std::set<int> except;
    for (const auto& e : f.value("except_points", Json::array())) except.insert(e.get<int>() - 1);
    for (int i = 0; i < n_; ++i)
      if (!except.count(i)) hs_[i] = std::max(hs_[i], h);
    grid_tol_ = std::min<Real>(grid_tol_, number(f.at("tol")));
  }
  const Real hmin = *std::min_element(hs_.begin(), hs_.end());
  if (!(hmin > 0)) throw std::runtime_error("grid: a design point no grid fact covers");
  auto key = [&](int i, long g) { return std::llround(g * hs_[i] / hmin); };
  const Real share = go.contains("slack_share") ? static_cast<Real>(dec(go.at("slack_share"))) : 0.5L;
  const Real room = go.contains("room") ? static_cast<Real>(dec(go.at("room"))) : 0.5L;
  const int keep_free = go.value("free_points", 150), batch = go.value("batch", 10), rounds = go.value("rounds", 8);

  grid_.assign(n_, 0);
  std::vector<bool> on_grid(n_, false);
  std::set<long long> used;
  for (const auto& f : fl_)
    if (f.value("kind", "") == "predict_point" && f.contains("tol")) {
      const int i = f.at("point").get<int>() - 1;
      grid_[i] = std::lround(number(f.at("value")) / hs_[i]);
      on_grid[i] = true;
      used.insert(key(i, grid_[i]));
    }
  // The nearest decimal no other point has (the values are all different).
  auto nearest_free = [&](int i, Real u) {
    const long g0 = std::lround(zval(u) / hs_[i]);
    for (long d = 0;; ++d)
      for (long g : {g0 + d, g0 - d})
        if (!used.count(key(i, g))) return g;
  };

  // The tight rows on u = yj - beta(1) = R pcoef.
  const Solver solver(R_);
  const Mat Rinv = solver.solve(Mat(Mat::Identity(n_, n_)));
  std::vector<Vec> crow;
  std::vector<Real> ctarget, ctol;
  for (auto [j, v] : stated_) {
    crow.push_back(Rinv.row(j - 1).transpose());
    ctarget.push_back(v), ctol.push_back(0);
  }
  for (const auto& r : rows_)
    if (r.id == "pcoef-signed-sums" || (r.c.array() == 1).all()) {
      crow.push_back(Rinv.transpose() * r.c);
      ctarget.push_back(r.target), ctol.push_back(1e-15L);
    }
  const int m = static_cast<int>(crow.size());
  Mat A(m, n_);
  Vec b(m);
  for (int c = 0; c < m; ++c) A.row(c) = crow[c].transpose(), b(c) = ctarget[c];

  // The room of each free weight: its distance to zero and to the extremes.
  Real lo = -INFINITY, hi = INFINITY;
  for (const auto& f : fl_)
    if (f.value("kind", "") == "extreme" && f.value("table", "") == "pcoef") {
      if (f.at("which") == "min") lo = number(f.at("value"));
      if (f.at("which") == "max") hi = number(f.at("value"));
    }
  std::vector<int> fw;
  for (int i = 0; i < n_; ++i)
    if (!stated_.count(i + 1)) fw.push_back(i);
  const int nw = static_cast<int>(fw.size());
  // Sums of magnitudes stated to a few digits (with the signs of the
  // programme's weights) have a room too: what is left of their band.
  std::vector<std::pair<Vec, Real>> bands;
  for (const auto& f : fl_) {
    const std::string check = f.value("check", "");
    if (check != "d56_mean_abs" && !(check == "d56_abs_sum" && !d56::find_fact(fl_, "pcoef-signed-sums"))) continue;
    int first = 1, end = n_;
    if (f.contains("over")) first = f.at("over")[0], end = f.at("over")[1];
    const Real count = check == "d56_mean_abs" ? end - first + 1 : 1;
    const Real value = number(f.at("value")) * count;
    const Real half = facts::tolerance_of(f).half_digit(number(f.at("value"))) * count;
    Vec sgn = Vec::Zero(n_);
    for (int i = first - 1; i < end; ++i) sgn(i) = p_(i) < 0 ? -1 : 1;
    const Real left = half - std::fabs(sgn.dot(p_) - value);
    if (!(left > 0)) throw std::runtime_error("grid: the programme's weights miss " + f.at("id").get<std::string>());
    bands.push_back({Rinv.transpose() * sgn, room * left});
  }
  const int nb = static_cast<int>(bands.size());
  Mat W(nw + nb, n_);  // weight change per unit response, over the room
  for (int c = 0; c < nw; ++c) {
    const Real v = p_(fw[c]);
    const Real a = room * std::min({std::fabs(v), hi - v, v - lo});
    W.row(c) = Rinv.row(fw[c]) / a;
  }
  for (int c = 0; c < nb; ++c) W.row(nw + c) = bands[c].first.transpose() / bands[c].second;
  const Vec p_start = p_;
  const Vec u0 = R_ * p_;
  Vec u = u0;

  // Rounding order: the points whose one grid step moves the weights least.
  std::vector<int> order;
  std::vector<Real> sens(n_, 0);
  for (int i = 0; i < n_; ++i) {
    if (on_grid[i]) continue;
    order.push_back(i);
    const long g = std::lround(zval(u(i)) / hs_[i]);
    sens[i] = W.col(i).norm() * std::fabs(uval(i, g + 1) - uval(i, g));
  }
  // ("sensitive_first": the other way round, so that the many responses
  // still free take up the largest changes and the lattice moves the
  // responses that move the weights least.)
  const bool sensitive_first = go.value("sensitive_first", false);
  std::sort(order.begin(), order.end(), [&](int a, int c) { return sensitive_first ? sens[a] > sens[c] : sens[a] < sens[c]; });

  auto deviation = [&](const Vec& uu) { return (W * (uu - u0)).cwiseAbs().maxCoeff(); };
  std::size_t at = 0;
  while (order.size() - at > static_cast<std::size_t>(keep_free)) {
    const std::size_t end = std::min(order.size() - keep_free, at + batch);
    Vec du = Vec::Zero(n_);
    for (std::size_t q = at; q < end; ++q) {
      const int i = order[q];
      grid_[i] = nearest_free(i, u(i));
      used.insert(key(i, grid_[i]));
      on_grid[i] = true;
      du(i) = uval(i, grid_[i]) - u(i);
    }
    at = end;
    // The responses still free take up the tight rows with the least change of
    // the weights (over their room) from the programme's.
    const int q = static_cast<int>(order.size() - at);
    Mat M(W.rows(), q), Aq(m, q);
    for (int c = 0; c < q; ++c) M.col(c) = W.col(order[at + c]), Aq.col(c) = A.col(order[at + c]);
    const Vec c0 = W * (u + du - u0);
    const Vec r = b - A * (u + du);
    Mat K = Mat::Zero(q + m, q + m);
    Vec rhs(q + m);
    K.topLeftCorner(q, q) = M.transpose() * M;
    K.topRightCorner(q, m) = Aq.transpose();
    K.bottomLeftCorner(m, q) = Aq;
    rhs.head(q) = -M.transpose() * c0;
    rhs.tail(m) = r;
    const Vec x = K.fullPivLu().solve(rhs);
    for (int c = 0; c < q; ++c) du(order[at + c]) += x(c);
    u += du;
  }
  if (verbose_) std::fprintf(stderr, "  grid: %zu points rounded in batches, weights moved up to %.3Lg of their room\n", at, deviation(u));

  // The last responses together: integer moves by the closest lattice vector.
  std::vector<int> last(order.begin() + at, order.end());
  for (int i : last) {
    grid_[i] = nearest_free(i, u(i));
    used.insert(key(i, grid_[i]));
  }
  const Vec sl = grid_slack(share);
  Mat G = A * sl.asDiagonal() * sl.asDiagonal() * A.transpose();
  for (int c = 0; c < m; ++c) G(c, c) += ctol[c] * ctol[c];
  Eigen::LLT<Mat> llt(G);
  auto ug = [&] {
    Vec v(n_);
    for (int i = 0; i < n_; ++i) v(i) = uval(i, grid_[i]);
    return v;
  };
  const int q = static_cast<int>(last.size());
  const Real scale = go.contains("scale") ? static_cast<Real>(dec(go.at("scale"))) : 4 * std::sqrt(static_cast<Real>(q));
  bool held = false;
  for (int round = 0; round < rounds; ++round) {
    const Vec uu = ug();
    const Vec r = b - A * uu;
    const Real tight = llt.matrixL().solve(r).norm(), dev = deviation(uu);
    if (verbose_) std::fprintf(stderr, "  grid round %d: tight rows %.3Lg of the slack, weights %.3Lg of their room\n", round, tight, dev);
    if (tight < 0.5L && dev <= 1) {
      held = true;
      break;
    }
    // ("weight_rows": false leaves the weights' room out of the search: the
    // tight rows alone, each move costing one.)
    const int nr = go.value("weight_rows", true) ? static_cast<int>(W.rows()) : 0;
    Mat steps(m + nr, q);
    for (int c = 0; c < q; ++c) {
      const int i = last[c];
      const Real d = uval(i, grid_[i] + 1) - uval(i, grid_[i]);
      steps.col(c).head(m) = A.col(i) * d;
      if (nr) steps.col(c).tail(nr) = W.col(i) * d;
    }
    Vec res(m + nr);
    res.head(m) = r;
    if (nr) res.tail(nr) = -W * (uu - u0);
    Mat metric = Mat::Identity(m + nr, m + nr);
    metric.topLeftCorner(m, m) = G;
    std::vector<long> delta;
    try {
      delta = closest_combination(steps, res, metric, scale * (1 + round % 3), lattice_search(go));
    } catch (const std::exception& e) {
      if (verbose_) std::fprintf(stderr, "  grid round %d: %s\n", round, e.what());
    }
    if (delta.empty()) continue;
    for (int i : last) used.erase(key(i, grid_[i]));
    for (int c = 0; c < q; ++c) grid_[last[c]] += delta[c];
    // Values that now share a decimal: the later point one step on.
    for (int i : last) {
      while (used.count(key(i, grid_[i]))) grid_[i] += rng.unit() < 0.5 ? 1 : -1;
      used.insert(key(i, grid_[i]));
    }
  }
  if (!held) return false;
  const Vec uu = ug();
  Real spent = 0;
  const Vec e = d56::least_slack_change(A, b, G, sl, uu, spent);
  if (verbose_) std::fprintf(stderr, "  grid: slack used %.3Lf of the allowed\n", spent);
  if (spent > 1) return false;
  p_ = solver.solve(Vec(uu + e));
  for (auto [j, v] : stated_) p_(j - 1) = v;
  // The profile of the programme's weights.
  for (int c = 0; c < nw; ++c) {
    const Real v = p_(fw[c]);
    if (v == 0 || (v < 0) != (p_start(fw[c]) < 0) || !(v > lo && v < hi)) return false;
  }
  return true;
}

// Writing the weights as 15-digit decimals moves the design-point values by
// up to a few times 1e-14 on the scale of yj; one-unit steps of the 15th
// digit of free weights (not those in `keep`), taken while they bring the
// values' squared distances to their decimals (over the tolerance) down,
// take that back.
void ProgrammeWeights::grid_rounding(const std::vector<int>& keep) {
  const Vec sl = grid_slack(1);
  Vec w(n_), E(n_);
  for (int i = 0; i < n_; ++i) w(i) = 1 / (sl(i) * sl(i));
  {
    Vec p(n_);
    for (int i = 0; i < n_; ++i) p(i) = m_.pcoef[i];
    const Vec u = R_ * p;
    for (int i = 0; i < n_; ++i) E(i) = u(i) - uval(i, grid_[i]);
  }
  const Vec rr = R_.array().square().matrix().transpose() * w;
  std::vector<bool> fixed(n_, false);
  for (auto [j, v] : stated_) fixed[j - 1] = true;
  for (int j : keep) fixed[j] = true;
  int steps = 0;
  for (; steps < 20 * n_; ++steps) {
    const Vec g = R_.transpose() * (w.asDiagonal() * E);
    Real best = 0, bs = 0;
    int bj = -1;
    for (int j = 0; j < n_; ++j) {
      if (fixed[j]) continue;
      const Real un = unit15(m_.pcoef[j]);
      for (Real sgn : {-1.0L, 1.0L}) {
        const Real d = 2 * sgn * un * g(j) + un * un * rr(j);
        if (d < best) best = d, bj = j, bs = sgn;
      }
    }
    if (bj < 0) break;
    const double nv = step15(m_.pcoef[bj], bs > 0 ? 1 : -1);
    E += R_.col(bj) * (static_cast<Real>(nv) - static_cast<Real>(m_.pcoef[bj]));
    m_.pcoef[bj] = nv;
  }
  if (verbose_) std::fprintf(stderr, "  grid rounding: %d steps, worst value %.3Lf of the tolerance\n", steps, grid_worst());
}

// The double sum in index order by a walk of pair moves that keep the exact
// sums: two weights whose exact changes cancel (of one sign, or of both
// signs while the sum of the positive ones stays within its rounding), each
// move changing the roundings of the running sum between them. A move is
// taken while every design-point value with a decimal (all of them on a
// grid, else the stated ones) stays within "walk_limit" (default 0.8) of
// its tolerance; "walk_tries" (default 200000) moves at most.
bool ProgrammeWeights::walk_double_sum(Prng& rng) {
  using namespace last_bits_detail;
  const Json* dbl = nullptr;
  for (const auto& f : fl_)
    if (f.value("kind", "") == "sum" && f.value("order", "") == "double") dbl = &f;
  if (!dbl) return true;
  const double want = number(dbl->at("value"));
  auto& p = m_.pcoef;
  if (double_sum(p) == want) return true;
  // The window of the positive sum (correctly rounded to its stated double).
  __int128 pos = 0, pos_lo = 0, pos_hi = 0;
  for (double v : p)
    if (v > 0) pos += units_of(v);
  pos_lo = pos_hi = pos;
  if (const Json* f = d56::find_fact(fl_, "pcoef-signed-sums")) {
    const double P = number(f->at("positive"));
    const __int128 half = (units_of(std::nextafter(P, INFINITY)) - units_of(P)) / 2;
    pos_lo = units_of(P) - half + 1, pos_hi = units_of(P) + half - 1;
    const double N = number(f->at("negative"));
    const __int128 total = units_of(number(d56::find_fact(fl_, "pcoef-sum-exact")->at("value")));
    pos_lo = std::max(pos_lo, total - (units_of(N) + half - 1));
    pos_hi = std::min(pos_hi, total - (units_of(N) - half + 1));
  }
  // The design-point values held: offsets from their decimals on the scale of yj.
  std::vector<int> held;
  Vec E = Vec::Zero(n_), lim = Vec::Zero(n_);
  {
    Vec pv(n_);
    for (int i = 0; i < n_; ++i) pv(i) = p[i];
    const Vec u = R_ * pv;
    const Real share = opt_.contains("walk_limit") ? static_cast<Real>(dec(opt_.at("walk_limit"))) : 0.8L;
    std::map<int, Real> target;
    if (!grid_.empty()) {
      const Vec sl = grid_slack(share);
      for (int i = 0; i < n_; ++i) target[i] = uval(i, grid_[i]), lim(i) = sl(i);
    } else {
      for (const auto& f : fl_)
        if (f.value("kind", "") == "predict_point" && f.contains("tol")) {
          const int i = f.at("point").get<int>() - 1;
          const Real z = number(f.at("value"));
          target[i] = yscale(z) - m_.beta[0];
          lim(i) = share * number(f.at("tol")) * (m_.uselog ? 1 / (z - m_.offset) : 1);
        }
    }
    for (auto [i, t] : target) held.push_back(i), E(i) = u(i) - t;
  }
  std::vector<int> movable;
  for (int i = 0; i < n_; ++i)
    if (!stated_.count(i + 1)) movable.push_back(i);
  const long tries = opt_.value("walk_tries", 200000L);
  for (long t = 0; t < tries; ++t) {
    const int a = movable[rng.below(movable.size())], c = movable[rng.below(movable.size())];
    if (a == c) continue;
    const long k = (rng.unit() < 0.5 ? 1 : -1) * static_cast<long>(1 + rng.below(3));
    const double na = step15(p[a], k);
    const __int128 da = units_of(na) - units_of(p[a]);
    // The other weight's move by whole digits that cancels exactly, if any.
    const long kc0 = static_cast<long>(std::llround(-static_cast<long double>(da) / std::ldexp(unit15(p[c]), 80)));
    long kc = 0;
    double nc = p[c];
    for (long d : {kc0, kc0 - 1, kc0 + 1}) {
      if (d == 0) continue;
      const double v = step15(p[c], d);
      if (units_of(v) - units_of(p[c]) == -da) kc = d, nc = v;
    }
    if (kc == 0 || (na > 0) != (p[a] > 0) || (nc > 0) != (p[c] > 0) || na == 0 || nc == 0) continue;
    if (std::max(std::abs(k), std::abs(kc)) * std::max(unit15(p[a]), unit15(p[c])) > 4e-14L) continue;
    const __int128 pos2 = pos + (p[a] > 0 ? da : 0) + (p[c] > 0 ? -da : 0);
    if (pos2 < pos_lo || pos2 > pos_hi) continue;
    const Real dva = static_cast<Real>(na) - p[a], dvc = static_cast<Real>(nc) - p[c];
    bool ok = true;
    for (int i : held)
      if (std::fabs(E(i) + R_(i, a) * dva + R_(i, c) * dvc) > lim(i)) ok = false;
    if (!ok) continue;
    for (int i : held) E(i) += R_(i, a) * dva + R_(i, c) * dvc;
    p[a] = na, p[c] = nc, pos = pos2;
    if (double_sum(p) == want) {
      if (verbose_) std::fprintf(stderr, "  double sum met after %ld moves\n", t + 1);
      return true;
    }
  }
  return false;
}

void ProgrammeWeights::build(Prng& rng) {
  // Exact in extended precision: the free weights but the extremes move.
  std::vector<int> movable;
  for (int i = 0; i < n_; ++i)
    if (!stated_.count(i + 1)) movable.push_back(i);
  // Two responses may share a decimal by chance: then the programme is
  // solved again with the objective tilted by small random costs on the
  // responses ("tilt", default 1e-3), which moves the solver to another
  // point.
  const int attempts = opt_.value("attempts", 8);
  const bool grid = opt_.contains("grid");
  for (int attempt = 0;; ++attempt) {
    solve_programme(attempt > 0, rng);
    exact_rows();
    if (verbose_) std::fprintf(stderr, "  solver's point: conditions missed by up to %.3Lg\n", worst_row());
    for (int it = 0; it < 3; ++it) correct(movable, true);
    if (verbose_) std::fprintf(stderr, "  corrected: conditions missed by up to %.3Lg\n", worst_row());
    if (grid) {
      if (onto_grid(rng)) break;
      if (verbose_) std::fprintf(stderr, "  attempt %d: no grid of the values keeps the weights' profile\n", attempt);
      if (attempt + 1 >= attempts) throw std::runtime_error("no grid of the design-point values after every attempt");
      continue;
    }
    if (!shared_decimal()) break;
    if (attempt + 1 >= attempts) throw std::runtime_error("two responses share a decimal after every attempt");
  }
  // 15 digits, the rounding error taken up by the smallest weights.
  for (int i = 0; i < n_; ++i) p_(i) = round15(p_(i));
  const std::vector<int> fine = fine_weights();
  if (grid) {
    for (int i = 0; i < n_; ++i) m_.pcoef[i] = static_cast<double>(p_(i));
    for (auto [j, v] : stated_) m_.pcoef[j - 1] = v;
    grid_rounding(fine);
    for (int i = 0; i < n_; ++i) p_(i) = m_.pcoef[i];
  }
  for (int it = 0; it < 4; ++it) {
    correct(fine, false);
    for (int i : fine) p_(i) = round15(p_(i));
  }
  if (verbose_) std::fprintf(stderr, "  15 digits: conditions missed by up to %.3Lg\n", worst_row());
  for (int i = 0; i < n_; ++i) m_.pcoef[i] = static_cast<double>(p_(i));
  for (auto [j, v] : stated_) m_.pcoef[j - 1] = v;
  if (!meet_exact_sums()) throw std::runtime_error("the exact sums cannot be met in the last digits of the smallest weights");
  if (verbose_) std::fprintf(stderr, "  exact sums met\n");
  if (!meet_double_sum() && !walk_double_sum(rng)) std::fprintf(stderr, "  last digits: the double sum is not met\n");
  if (grid && verbose_) std::fprintf(stderr, "  design-point values: worst %.3Lf of the tolerance\n", grid_worst());
}

}  // namespace

TAVREL_BUILD_STAGE(g62_g68_programme_weights) {
  ProgrammeWeights(tb.model, tb.set(), tb.facts.at("facts"), options, tb.verbose).build(tb.rng());
  tb.model_ready = true;
}

}  // namespace tavrel::builder
