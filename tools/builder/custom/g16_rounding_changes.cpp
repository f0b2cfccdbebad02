// Stage g16_rounding_changes: the last digits of the weights of g16 chosen so
// that the stated sizes of the change of the design-point outputs under
// other arithmetic hold: every operation in plain double, or the sums over
// the inputs and the design points in descending order (the custom check
// d10m_arithmetic_change), against the extended-precision rule.
//
// The change is a statistic of the roundings of every term, which no row of
// the weight programme states. The exponentials of the correlation sums do
// not depend on the weights; the running sums of yj do, and are rounded
// after every term, so moving one weight by a unit of its 15th digit redraws
// roundings of the terms from its own on, at every design point. The step
// walks the largest changes to their stated sizes by such moves:
//
// take the design point furthest outside its aim (the furthest that no move
// has helped since the last one kept); rank the moves of one unstated weight
// by one unit that bring that point nearer; pair the first of them with a
// move of the same unit the other way (so that the exact sum of the weights
// stays nearly where it is), the helping moves first; take the first pair
// that lowers the excess over all points (the squares of the changes beyond
// their aims); set the stated sums again by their last digits; keep the
// result if the excess is still lower and the guarded facts hold (the
// orthogonality to the trend and the stated design-point outputs, each
// within 0.9 of its bound or within what it used before the step). The aim
// of a size v stated to d digits is v within 0.8 of the half-unit of its
// last digit (for a leading 1 the lower side is a tenth of that).
//
// Plan options: "tries", how many pairs at most (checked before each design
// point is taken up); "first_moves" and "partners", how many helping moves
// and how many partners of each are tried for one point (40 and 20). The
// step throws if the sizes are not met by then.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "decimals.h"
#include "fact_check.h"
#include "fact_vocabulary.h"
#include "g16_g18_sums.h"
#include "response_model.h"
#include "table_build.h"
#include "table_files.h"

namespace {

using tavrel::DesignSetData;
using tavrel::ModelData;
using tavrel::builder::TableBuild;
namespace facts = tavrel::facts;
using Json = nlohmann::json;
using ld = long double;

// One design-point run of yj in the three arithmetics: the engine's
// (extended precision, index order), plain double, and extended precision
// in descending order.
enum Path { engine = 0, plain = 1, reversed = 2 };

double out_of(double yj, double offset, bool is_plain) {
  return is_plain ? std::exp(yj) + offset : static_cast<double>(static_cast<ld>(std::exp(yj)) + offset);
}

// The aim of a stated size: [lo, hi] inside the digits it is stated to.
struct Aim {
  bool on = false;
  double lo = 0, hi = 0;
};

Aim aim_of(const Json& f) {
  const double v = facts::number(f.at("value"));
  const auto tol = facts::tolerance_of(f);
  if (!tol.digits) throw std::runtime_error(f.at("id").get<std::string>() + ": a rounding change is stated to digits");
  const long double h = tol.half_digit(v);
  // A leading digit 1: the next lower decade rounds to it from a tenth as far.
  const long double lead = std::fabs(v) / (2 * h) * std::pow(10.0L, 1 - *tol.digits);
  const long double h_lo = std::floor(lead + 1e-9L) == 1 ? h / 10 : h;
  return {true, static_cast<double>(v - 0.8L * h_lo), static_cast<double>(v + 0.8L * h)};
}

class Changes {
 public:
  Changes(const DesignSetData& s, const ModelData& m) : n_(m.npts), m_(m) {
    const int nin = m.nin;
    for (auto& e : e_) e.assign(static_cast<std::size_t>(n_) * n_, 0);
    // The correlation of design point a with design point i is symmetric.
    std::vector<double> d(nin);
    for (int a = 0; a < n_; ++a)
      for (int i = 0; i <= a; ++i) {
        for (int k = 0; k < nin; ++k) d[k] = tavrel::powered_distance(s.at(a + 1, k + 1), s.at(i + 1, k + 1), m.p);
        double se = 0, sp = 0, sr = 0;
        for (int k = 0; k < nin; ++k) {
          se = tavrel::add_term(se, m.theta[k], d[k]);
          sp = m.theta[k] * d[k] + sp;
          const int kr = nin - 1 - k;
          sr = tavrel::add_term(sr, m.theta[kr], d[kr]);
        }
        const double v[3] = {std::exp(-se), std::exp(-sp), std::exp(-sr)};
        for (int w = 0; w < 3; ++w) e_[w][idx(a, i)] = e_[w][idx(i, a)] = v[w];
      }
    for (auto& st : state_) st.assign(static_cast<std::size_t>(n_) * (n_ + 1), 0);
    for (int a = 0; a < n_; ++a) {
      double y[3] = {m.beta[0], m.beta[0], m.beta[0]};
      for (int k = 0; k < nin; ++k) {
        const double x = s.at(a + 1, k + 1), xr = s.at(a + 1, nin - k);
        y[engine] = tavrel::add_term(y[engine], m.beta[k + 1], x);
        y[plain] = m.beta[k + 1] * x + y[plain];
        y[reversed] = tavrel::add_term(y[reversed], m.beta[nin - k], xr);
      }
      for (int w = 0; w < 3; ++w) state_[w][sidx(a, 0)] = y[w];
    }
    change_[0].assign(n_, 0), change_[1].assign(n_, 0), out_.assign(n_, 0);
    refresh(m.pcoef, 0, n_ - 1);
  }

  // The change at point a under plain double (which = 0) or the other
  // order (which = 1) with weights p, where p differs from the weights of
  // the stored runs only at indices from `lo` to `hi`.
  void point_changes(const std::vector<double>& p, int a, int lo, int hi, double& cp, double& cr, double& out) const {
    double ye = state_[engine][sidx(a, lo)], yp = state_[plain][sidx(a, lo)];
    for (int i = lo; i < n_; ++i) {
      ye = tavrel::add_term(ye, e_[engine][idx(a, i)], p[i]);
      yp = e_[plain][idx(a, i)] * p[i] + yp;
    }
    // The descending run reaches index hi at its step n - 1 - hi.
    double yr = state_[reversed][sidx(a, n_ - 1 - hi)];
    for (int i = hi; i >= 0; --i) yr = tavrel::add_term(yr, e_[reversed][idx(a, i)], p[i]);
    changes_of(ye, yp, yr, out, cp, cr);
  }

  // The runs stored again for weights p, which differ from the stored ones
  // only at indices from lo to hi.
  void refresh(const std::vector<double>& p, int lo, int hi) {
    for (int a = 0; a < n_; ++a) {
      double ye = state_[engine][sidx(a, lo)], yp = state_[plain][sidx(a, lo)];
      for (int i = lo; i < n_; ++i) {
        ye = tavrel::add_term(ye, e_[engine][idx(a, i)], p[i]);
        yp = e_[plain][idx(a, i)] * p[i] + yp;
        state_[engine][sidx(a, i + 1)] = ye, state_[plain][sidx(a, i + 1)] = yp;
      }
      double yr = state_[reversed][sidx(a, n_ - 1 - hi)];
      for (int i = hi; i >= 0; --i) {
        yr = tavrel::add_term(yr, e_[reversed][idx(a, i)], p[i]);
        state_[reversed][sidx(a, n_ - i)] = yr;
      }
      changes_of(ye, yp, yr, out_[a], change_[0][a], change_[1][a]);
    }
  }

  const std::vector<double>& change(int which) const { return change_[which]; }
  const std::vector<double>& outputs() const { return out_; }

 private:
  // The output of the engine's run and the changes of the other two.
  void changes_of(double ye, double yp, double yr, double& out, double& cp, double& cr) const {
    out = out_of(ye, m_.offset, false);
    cp = std::fabs(out_of(yp, m_.offset, true) - out);
    cr = std::fabs(out_of(yr, m_.offset, false) - out);
  }
  std::size_t idx(int a, int i) const { return static_cast<std::size_t>(a) * n_ + i; }
  std::size_t sidx(int a, int step) const { return static_cast<std::size_t>(a) * (n_ + 1) + step; }
  int n_;
  const ModelData& m_;
  std::vector<double> e_[3];      // exp(-correlation sum) by point pair, per arithmetic
  std::vector<double> state_[3];  // yj before each weight's term (descending: before step m)
  std::vector<double> change_[2];
  std::vector<double> out_;
};

// The excess of the changes over their aims, in units of 1e-14 squared: the
// points above the top, and the largest change below the bottom.
double excess(const std::vector<double>& c, const Aim& aim) {
  if (!aim.on) return 0;
  double sum = 0, top = 0;
  for (double v : c) {
    top = std::max(top, v);
    if (v > aim.hi) sum += (v - aim.hi) * (v - aim.hi);
  }
  if (top < aim.lo) sum += (aim.lo - top) * (aim.lo - top);
  return sum * 1e28;
}

// The excess of the changes for weights p, which differ from those of the
// runs of `ch` only at indices from lo to hi; the points in `order` (those
// most likely to be outside first), stopping once the excess reaches
// `bound` (a move that does not lower it is not wanted).
double excess_of(const Changes& ch, const std::vector<double>& p, int lo, int hi, const Aim aim[2], const std::vector<int>& order,
                 double bound) {
  double sum = 0, top[2] = {0, 0};
  for (int a : order) {
    double c[2], out;
    ch.point_changes(p, a, lo, hi, c[0], c[1], out);
    for (int w = 0; w < 2; ++w) {
      if (!aim[w].on) continue;
      top[w] = std::max(top[w], c[w]);
      if (c[w] > aim[w].hi) sum += (c[w] - aim[w].hi) * (c[w] - aim[w].hi) * 1e28;
    }
    if (sum >= bound) return sum;
  }
  for (int w = 0; w < 2; ++w)
    if (aim[w].on && top[w] < aim[w].lo) sum += (aim[w].lo - top[w]) * (aim[w].lo - top[w]) * 1e28;
  return sum;
}

// What the moves must keep: the orthogonality to the trend (exact sums and
// double sums in index order, against the stated relative bound) and the
// stated design-point outputs, the smallest and the largest among them.
struct Guards {
  double rel_exact = -1, rel_double = -1;
  std::map<int, std::pair<double, double>> at_point;  // point -> (value, tolerance)
  int argmin = 0, argmax = 0;
};

Guards guards_of(const facts::FactList& fl) {
  Guards g;
  for (const auto& f : fl.all()) {
    if (f.kind == "orthogonal" && f.json->contains("rel")) g.rel_exact = facts::number(f.json->at("rel"));
    if (f.kind == "custom" && f.json->at("check") == "d10m_orthogonal_double" && f.json->contains("rel"))
      g.rel_double = facts::number(f.json->at("rel"));
    if (const auto* p = std::get_if<facts::Prediction>(&f.value); p && p->where == facts::Prediction::Where::point)
      g.at_point[p->point] = {p->value, static_cast<double>(p->tolerance.tol.value_or(0))};
    if (const auto* pr = std::get_if<facts::PointRange>(&f.value)) {
      const double tol = facts::tolerance_of(*f.json).tol.value_or(0);
      g.at_point[pr->argmin] = {pr->min, tol};
      g.at_point[pr->argmax] = {pr->max, tol};
      g.argmin = pr->argmin, g.argmax = pr->argmax;
    }
  }
  return g;
}

// The largest share of its bound that a guarded fact uses (above 1: broken).
double guard_share(const Guards& g, const DesignSetData& s, const std::vector<double>& p, const std::vector<double>& out) {
  double share = 0;
  for (int k = 1; k <= s.nin; ++k) {
    __float128 exact = 0;
    double in_order = 0, mag = 0;
    for (int i = 1; i <= s.npts; ++i) {
      const double t = p[i - 1] * s.at(i, k);
      exact += static_cast<__float128>(p[i - 1]) * static_cast<__float128>(s.at(i, k));
      in_order += t;
      mag += std::fabs(t);
    }
    if (g.rel_exact >= 0) share = std::max(share, std::fabs(static_cast<double>(exact)) / (g.rel_exact * mag));
    if (g.rel_double >= 0) share = std::max(share, std::fabs(in_order) / (g.rel_double * mag));
  }
  for (const auto& [i, vt] : g.at_point) share = std::max(share, std::fabs(out[i - 1] - vt.first) / vt.second);
  if (g.argmin && g.argmax)
    for (int i = 1; i <= s.npts; ++i)
      if (i != g.argmin && i != g.argmax && !(out[i - 1] > out[g.argmin - 1] && out[i - 1] < out[g.argmax - 1])) return INFINITY;
  return share;
}

}  // namespace

TAVREL_BUILD_STAGE(g16_rounding_changes) {
  const DesignSetData& s = tb.set();
  const facts::FactList fl(tb.facts.at("facts"));
  Aim aim[2];
  for (const auto& f : fl.all())
    if (f.kind == "custom" && f.json->at("check") == "d10m_arithmetic_change")
      aim[f.json->at("arithmetic") == "plain_double" ? 0 : 1] = aim_of(*f.json);
  const long tries = options.value("tries", 2000L);
  const std::size_t first_moves = options.value("first_moves", 40), partner_count = options.value("partners", 20);
  ModelData& m = tb.model;
  const int n = m.npts;
  if (m.evp != 0) throw std::runtime_error("the rounding changes are set for evp = 0 only");
  // The weights the facts state, and those at a located extreme, stay.
  std::map<int, double> stated;
  for (const auto& f : fl.all()) {
    if (const auto* e = std::get_if<facts::TableEntries>(&f.value); e && e->table == "pcoef")
      for (std::size_t j = 0; j < e->values.size(); ++j) stated[e->from + static_cast<int>(j)] = m.pcoef[e->from + j - 1];
    if (const auto* e = std::get_if<facts::Extreme>(&f.value); e && e->table == "pcoef" && e->at) stated[e->at] = m.pcoef[e->at - 1];
  }
  double pmin = m.pcoef[0], pmax = m.pcoef[0];
  for (double v : m.pcoef) pmin = std::min(pmin, v), pmax = std::max(pmax, v);
  const Guards guards = guards_of(fl);
  Changes ch(s, m);
  auto total = [&](const std::vector<double>& cp, const std::vector<double>& cr) { return excess(cp, aim[0]) + excess(cr, aim[1]); };
  auto score = [&]() { return total(ch.change(0), ch.change(1)); };
  auto top = [&](int w) { return *std::max_element(ch.change(w).begin(), ch.change(w).end()); };
  double cost = score();
  tb.say("  rounding changes before: plain double %.3g, other order %.3g\n", top(0), top(1));
  // A move may use up to 0.9 of each guarded bound, or what the weights before the step used.
  const double share = std::max(0.9, guard_share(guards, s, m.pcoef, ch.outputs()));
  if (share > 1) throw std::runtime_error("the guarded facts do not hold before the step");
  // A move: one unit of the 15th digit of an unstated weight, keeping its
  // sign and inside the range of the weights.
  auto moved = [&](int i, int dir, double& v) {
    if (stated.count(i + 1)) return false;
    v = tavrel::builder::step15(m.pcoef[i], dir);
    return v != 0 && std::signbit(v) == std::signbit(m.pcoef[i]) && v > pmin && v < pmax;
  };
  // The stated sums of the weights inside their windows (the last-digit
  // search that sets them may stop short).
  auto sums_met = [&](const std::vector<double>& p) {
    for (const facts::Sum* sum : fl.of<facts::Sum>("pcoef")) {
      double v = 0;
      if (sum->exact) v = tavrel::builder::exact_sum(p);
      else
        for (double x : p) v += x;
      const auto [lo, hi] = tavrel::builder::g16_g18::sum_window(*sum);
      if (!(v >= lo && v <= hi)) return false;
    }
    return true;
  };
  // Design points where no pair helped since the last kept one.
  std::set<int> stuck;
  long pairs = 0, kept = 0;
  std::vector<double> out(n);
  while (pairs < tries && cost > 0) {
    // The point furthest outside its aim (and not stuck), and which way it should go.
    int at = -1, which = 0;
    double worst = 0, want = -1;
    for (int w = 0; w < 2; ++w) {
      if (!aim[w].on) continue;
      const double t = top(w);
      for (int a = 0; a < n; ++a) {
        const double c = ch.change(w)[a];
        const double off = c > aim[w].hi ? c - aim[w].hi : (t < aim[w].lo && c == t ? aim[w].lo - c : 0);
        if (off > worst && !stuck.count(a)) worst = off, at = a, which = w, want = c > aim[w].hi ? -1 : 1;
      }
    }
    if (at < 0) break;
    // The points by how near the top of their aims they are.
    std::vector<int> order(n);
    std::vector<double> near(n);
    for (int a = 0; a < n; ++a) {
      order[a] = a;
      for (int w = 0; w < 2; ++w)
        if (aim[w].on) near[a] = std::max(near[a], ch.change(w)[a] / aim[w].hi);
    }
    std::sort(order.begin(), order.end(), [&](int x, int y) { return near[x] > near[y] || (near[x] == near[y] && x < y); });
    // Single moves that bring that point nearer, best first.
    struct Move {
      double gain;
      int i, dir;
      double v;
    };
    std::vector<Move> single;
    std::vector<double> p = m.pcoef;
    for (int i = 0; i < n; ++i)
      for (int dir = -1; dir <= 1; dir += 2) {
        double v;
        if (!moved(i, dir, v)) continue;
        p[i] = v;
        double c[2], o;
        ch.point_changes(p, at, i, i, c[0], c[1], o);
        p[i] = m.pcoef[i];
        const double gain = want * (c[which] - ch.change(which)[at]);
        if (gain > 0) single.push_back({gain, i, dir, v});
      }
    std::sort(single.begin(), single.end(), [](const Move& x, const Move& y) { return x.gain > y.gain || (x.gain == y.gain && x.i < y.i); });
    // The first pair of a helping move (of the first first_moves) and a partner of
    // the same unit moved the other way (of `partners`: helping ones first) that
    // lowers the excess over all points; then the sums set again, and the guards.
    bool done = false;
    for (std::size_t f = 0; f < single.size() && f < first_moves && !done; ++f) {
      const Move first = single[f];
      const long double unit = tavrel::builder::unit15(m.pcoef[first.i]);
      std::vector<Move> partners;
      for (const Move& mv : single)
        if (mv.dir == -first.dir && tavrel::builder::unit15(m.pcoef[mv.i]) == unit && partners.size() < partner_count) partners.push_back(mv);
      for (int i = 0; i < n && partners.size() < partner_count; ++i) {
        double v;
        if (i != first.i && tavrel::builder::unit15(m.pcoef[i]) == unit && moved(i, -first.dir, v)) partners.push_back({0, i, -first.dir, v});
      }
      for (const Move& second : partners) {
        if (second.i == first.i) continue;
        ++pairs;
        const std::vector<double> before = m.pcoef;
        m.pcoef[first.i] = first.v;
        m.pcoef[second.i] = second.v;
        if (excess_of(ch, m.pcoef, std::min(first.i, second.i), std::max(first.i, second.i), aim, order, cost) >= cost) {
          m.pcoef = before;
          continue;
        }
        tavrel::builder::g16_g18::set_sums(m.pcoef, fl, stated, tb, false);
        int lo = n, hi = -1;
        for (int i = 0; i < n; ++i)
          if (m.pcoef[i] != before[i]) lo = std::min(lo, i), hi = std::max(hi, i);
        double cp, cr;
        for (int a = 0; a < n; ++a) ch.point_changes(m.pcoef, a, lo, hi, cp, cr, out[a]);
        const double sc = excess_of(ch, m.pcoef, lo, hi, aim, order, INFINITY);
        if (sc < cost && sums_met(m.pcoef) && guard_share(guards, s, m.pcoef, out) <= share) {
          ch.refresh(m.pcoef, lo, hi);
          cost = sc, ++kept, done = true;
          stuck.clear();
          break;
        }
        m.pcoef = before;
      }
    }
    if (!done) stuck.insert(at);
  }
  std::fprintf(stderr, "  %s: rounding changes plain double %.3g, other order %.3g after %ld pairs, %ld kept\n", tb.name.c_str(),
               top(0), top(1), pairs, kept);
  if (cost > 0) throw std::runtime_error("the rounding changes are not at their stated sizes after " + std::to_string(pairs) + " pairs");
  tb.model_ready = true;
}
