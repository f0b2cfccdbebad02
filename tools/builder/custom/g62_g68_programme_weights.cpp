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
// whose moves cancel exactly, or, where no single pair reaches it, by a walk
// of such pairs, of one sign or of both).
//
// Options: those of the weight programme ("bound", "sign_gap",
// "band_margin", "solver"); "fine_bands" {"i": [lo, hi]} bounds of chosen
// free weights (small weights whose last bits are fine enough for the exact
// sums); "fine_count" (default 24): how many of the smallest free weights
// take up the rounding; "range_cost" (default 1): the cost of a unit of yj
// outside the range, 0 to leave the responses free; "attempts" (default 8)
// and "tilt" (default 1e-3) of the solves again; "exact_reach" (default
// 1000) and "double_reach" (default 400) digits of the last-digit moves;
// "walk_limit" and "walk_tries" of the walk (see walk_double_sum).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "d56_exact_sums.h"
#include "d56_model.h"
#include "decimals.h"
#include "fact_check.h"
#include "fact_vocabulary.h"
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
  std::optional<double> stated_double_sum() const;
  bool meet_double_sum();
  bool walk_double_sum(Prng& rng);
  std::vector<int> smallest(int sign, std::size_t count) const;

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

// The double sum in index order, if the model states one.
std::optional<double> ProgrammeWeights::stated_double_sum() const {
  for (const auto& f : fl_)
    if (f.value("kind", "") == "sum" && f.value("order", "") == "double") return number(f.at("value"));
  return std::nullopt;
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
  const std::optional<double> stated = stated_double_sum();
  auto& p = m_.pcoef;
  if (!stated || double_sum(p) == *stated) return true;
  const double want = *stated;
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

// The double sum in index order by a walk of pair moves that keep the exact
// sums: two weights whose exact changes cancel (of one sign, or of both
// signs while the sum of the positive ones stays within its rounding), each
// move changing the roundings of the running sum between them. A move is
// taken while every stated design-point value stays within "walk_limit"
// (default 0.8) of its tolerance; "walk_tries" (default 200000) moves at
// most.
bool ProgrammeWeights::walk_double_sum(Prng& rng) {
  using namespace last_bits_detail;
  const std::optional<double> stated = stated_double_sum();
  auto& p = m_.pcoef;
  if (!stated || double_sum(p) == *stated) return true;
  const double want = *stated;
  // The window of the positive sum (correctly rounded to its stated double).
  __int128 pos = 0, pos_lo = 0, pos_hi = 0;
  for (double v : p)
    if (v > 0) pos += units_of(v);
  pos_lo = pos_hi = pos;
  if (const Json* f = d56::find_fact(fl_, "pcoef-signed-sums")) {
    const double P = number(f->at("positive"));
    const __int128 half = (units_of(std::nextafter(P, INFINITY)) - units_of(P)) / 2;
    pos_lo = units_of(P) - half + 1, pos_hi = units_of(P) + half - 1;
    // The total stays as it is: the negative sum then within its rounding too.
    const double N = number(f->at("negative"));
    __int128 total = 0;
    for (double v : p) total += units_of(v);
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
    for (const auto& f : fl_)
      if (f.value("kind", "") == "predict_point" && f.contains("tol")) {
        const int i = f.at("point").get<int>() - 1;
        const Real z = number(f.at("value"));
        target[i] = yscale(z) - m_.beta[0];
        lim(i) = share * number(f.at("tol")) * (m_.uselog ? 1 / (z - m_.offset) : 1);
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
  for (int attempt = 0;; ++attempt) {
    solve_programme(attempt > 0, rng);
    exact_rows();
    if (verbose_) std::fprintf(stderr, "  solver's point: conditions missed by up to %.3Lg\n", worst_row());
    for (int it = 0; it < 3; ++it) correct(movable, true);
    if (verbose_) std::fprintf(stderr, "  corrected: conditions missed by up to %.3Lg\n", worst_row());
    if (!shared_decimal()) break;
    if (attempt + 1 >= attempts) throw std::runtime_error("two responses share a decimal after every attempt");
  }
  // 15 digits, the rounding error taken up by the smallest weights.
  for (int i = 0; i < n_; ++i) p_(i) = round15(p_(i));
  const std::vector<int> fine = fine_weights();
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
}

}  // namespace

TAVREL_BUILD_STAGE(g62_g68_programme_weights) {
  ProgrammeWeights(tb.model, tb.set(), tb.facts.at("facts"), options, tb.verbose).build(tb.rng());
  tb.model_ready = true;
}

}  // namespace tavrel::builder
