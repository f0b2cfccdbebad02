// The last digits of the weights of a D56 model that set predictions stated
// to the last bit: the value at an input in the program's extended
// arithmetic, in plain double arithmetic or with fused multiply-adds (facts
// d56_predict_exact, d56_predict_plain, and predict_point without a
// tolerance). Each prediction is the running sum of its terms exp(-sum) *
// pcoef(i), so with the exponentials of each input formed once a trial costs
// one pass over the weights. Weights move by units of their 15th digit, in
// pairs of one binade and opposite moves so that their sum barely changes,
// and a move is kept when it brings the predictions nearer.
#pragma once

#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include "decimals.h"
#include "fact_check.h"
#include "kriging.h"
#include "prng.h"
#include "table_files.h"

namespace tavrel::builder {

namespace values_detail {

enum class Arith { extended, plain, fma };

struct Target {
  std::vector<double> ex;  // exp(-sum) of every design point, in its arithmetic
  double trend = 0;
  Arith a = Arith::extended;
  double value = 0;
};

inline double madd(Arith a, double p, double q, double r) {
  if (a == Arith::extended) return static_cast<double>(static_cast<long double>(p) * q + r);
  if (a == Arith::fma) return std::fma(p, q, r);
  volatile double prod = p * q;
  return prod + r;
}

inline Target target_of(const ModelData& m, const DesignSetData& s, const std::vector<double>& x, Arith a, double value) {
  Target t;
  t.a = a;
  t.value = value;
  std::vector<double> dxp(static_cast<std::size_t>(s.npts) * s.nin);
  for (int k = 0; k < s.nin; ++k)
    for (int i = 0; i < s.npts; ++i) {
      const double v = s.s[static_cast<std::size_t>(k) * s.npts + i];
      const double d = a == Arith::extended ? static_cast<double>(std::fabs(static_cast<long double>(x[k]) - v)) : std::fabs(x[k] - v);
      dxp[static_cast<std::size_t>(k) * s.npts + i] = std::pow(d, m.p);
    }
  double yj = m.beta[0];
  for (int k = 0; k < s.nin; ++k) yj = madd(a, m.beta[k + 1], x[k], yj);
  t.trend = yj;
  for (int i = 0; i < m.nused; ++i) {
    double sum = 0;
    for (int k = 0; k < s.nin; ++k) sum = madd(a, m.theta[k], dxp[static_cast<std::size_t>(k) * s.npts + i], sum);
    t.ex.push_back(std::exp(-sum));
  }
  return t;
}

// Linear-scale models only (uselog = 0, evp = 0): the output is yj.
inline double out_of(const Target& t, const std::vector<double>& p) {
  double yj = t.trend;
  for (std::size_t i = 0; i < p.size(); ++i) yj = madd(t.a, t.ex[i], p[i], yj);
  return yj;
}

// The stated predictions of the facts, each with its arithmetic.
inline std::vector<Target> targets_of(const ModelData& m, const DesignSetData& s, const nlohmann::json& facts) {
  using facts::number;
  std::vector<Target> ts;
  auto input = [&](const nlohmann::json& f) {
    if (f.contains("x")) return facts::numbers(f.at("x"));
    if (f.contains("uniform")) return std::vector<double>(s.nin, number(f.at("uniform")));
    std::vector<double> x;
    for (int k = 1; k <= s.nin; ++k) x.push_back(s.at(f.at("point").get<int>(), k));
    return x;
  };
  for (const auto& f : facts) {
    const std::string kind = f.at("kind"), check = f.value("check", "");
    if (check == "d56_predict_exact") ts.push_back(target_of(m, s, input(f), Arith::extended, number(f.at("value"))));
    if (check == "d56_predict_plain") {
      ts.push_back(target_of(m, s, input(f), Arith::plain, number(f.at("value"))));
      if (f.value("fma_too", false)) ts.push_back(target_of(m, s, input(f), Arith::fma, number(f.at("value"))));
    }
    if (kind == "predict_point" && !f.contains("tol") && !f.contains("rel") && !f.contains("digits"))
      ts.push_back(target_of(m, s, input(f), Arith::extended, number(f.at("value"))));
  }
  return ts;
}

// How far the predictions are from their stated doubles, in units of the
// last place summed over the targets, and how many miss.
inline double distance_of(const std::vector<Target>& ts, const std::vector<double>& p, int* missed) {
  double sc = 0;
  int miss = 0;
  for (const auto& t : ts) {
    const double o = out_of(t, p);
    const double u = std::nextafter(std::fabs(t.value), INFINITY) - std::fabs(t.value);
    sc += std::fabs(o - t.value) / u;
    miss += o != t.value;
  }
  if (missed) *missed = miss;
  return sc;
}

}  // namespace values_detail

// Returns the number of stated predictions still missed.
// A move is kept only while `keep` holds of the weights (the stated sums).
template <class Keep>
int tune_values(ModelData& m, const DesignSetData& s, const nlohmann::json& facts,
                const std::vector<int>& movable, Prng& rng, int tries, long double reach, bool verbose, Keep keep,
                const Mat* R = nullptr, std::vector<long double> off = {}, long double limit = 0) {
  using namespace values_detail;
  if (m.uselog || m.evp != 0) return 0;
  const std::vector<Target> ts = targets_of(m, s, facts);
  if (ts.empty()) return 0;
  auto score = [&](const std::vector<double>& p, int* missed) { return distance_of(ts, p, missed); };
  int missed = 0;
  double best = score(m.pcoef, &missed), cur = best;
  std::vector<double> best_p = m.pcoef;
  std::map<int, long> moved;  // how far each weight has gone, in units
  int t = 0;
  for (; t < tries && missed > 0; ++t) {
    const int a = movable[rng.below(movable.size())], b = movable[rng.below(movable.size())];
    if (a == b || unit15(m.pcoef[a]) != unit15(m.pcoef[b])) continue;
    const long k = (rng.below(2) ? 1 : -1) * static_cast<long>(1 + rng.below(2));
    // Each weight stays within `reach` of its built value (the design-point
    // values have a tolerance of 1e-12 or more).
    if (std::fabs((moved[a] + k) * unit15(m.pcoef[a])) > reach || std::fabs((moved[b] - k) * unit15(m.pcoef[b])) > reach) continue;
    std::vector<double> p = m.pcoef;
    p[a] = step15(p[a], k);
    p[b] = step15(p[b], -k);
    // The values at the design points stay within `limit` of their decimals.
    std::vector<long double> off2;
    if (R) {
      off2 = off;
      bool ok = true;
      const long double da = static_cast<long double>(p[a]) - m.pcoef[a], db = static_cast<long double>(p[b]) - m.pcoef[b];
      for (std::size_t i = 0; i < off2.size() && ok; ++i) {
        off2[i] += (*R)(i, a) * da + (*R)(i, b) * db;
        ok = std::fabs(off2[i]) <= limit;
      }
      if (!ok) continue;
    }
    int miss = 0;
    const double sc = score(p, &miss);
    // Annealed: a worse state is taken now and then, less often as the
    // search goes on; the best state seen is the result.
    const double temp = 1.5 * (1 - static_cast<double>(t) / tries);
    if ((sc <= cur || rng.unit() < std::exp(-(sc - cur) / std::max(temp, 1e-9))) && keep(p)) {
      cur = sc, m.pcoef = p, moved[a] += k, moved[b] -= k;
      if (R) off = off2;
      if (sc < best || (sc == best && miss < missed)) best = sc, missed = miss, best_p = p;
    }
  }
  m.pcoef = best_p;
  if (verbose) std::fprintf(stderr, "  stated predictions: %d of %zu missed after %d tries (%.3g units off)\n", missed, ts.size(), t, best);
  return missed;
}

// Directed moves for what the walk leaves: a prediction whose value lies
// several units from its double needs a weight moved by hundreds of units
// of its 15th digit (a weight below 1 at a far corner), which steps of one
// or two units do not find. Each round tries every movable weight by steps
// of 1 to a few thousand units (within `reach` of where it started and with
// the design-point values within `limit` of their decimals), keeps the 24
// singles that bring the missed predictions nearest, and pairs each with an
// opposite move of another weight of the same or a finer unit (the same
// decimal change, so that the sums barely move) chosen to undo what the
// single breaks elsewhere; the best pair that lowers the distance and keeps
// `keep` is taken. Stops when every prediction is met, after `rounds`, or
// when no pair helps. Returns the number still missed.
template <class Keep>
int steer_values(ModelData& m, const DesignSetData& s, const nlohmann::json& facts, const std::vector<int>& movable, int rounds,
                 long double reach, bool verbose, Keep keep, const Mat& R, std::vector<long double> off, long double limit) {
  using namespace values_detail;
  if (m.uselog || m.evp != 0) return 0;
  const std::vector<Target> ts = targets_of(m, s, facts);
  if (ts.empty()) return 0;
  static const long kSteps[] = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597, 2584, 4181};
  const int kSingles = 24;
  std::vector<double> p = m.pcoef;
  std::map<int, long double> moved;  // how far each weight has gone
  // The design-point values stay within `limit` of their decimals.
  auto fits = [&](const std::vector<std::pair<int, long double>>& d) {
    for (std::size_t i = 0; i < off.size(); ++i) {
      long double o = off[i];
      for (auto [j, dj] : d) o += R(i, j) * dj;
      if (std::fabs(o) > limit) return false;
    }
    return true;
  };
  int missed = 0, round = 0;
  double cur = distance_of(ts, p, &missed);
  const double first = cur;
  for (; round < rounds && missed > 0; ++round) {
    // The singles are ranked by the predictions missed now alone: what they
    // break elsewhere is for the partner to undo.
    std::vector<Target> off_ts;
    for (const auto& t : ts)
      if (out_of(t, p) != t.value) off_ts.push_back(t);
    const double cur_off = distance_of(off_ts, p, nullptr);
    struct Single {
      double sc;
      int j;
      long k;
    };
    std::vector<Single> singles;
    for (int j : movable) {
      for (long a : kSteps)
        for (long k : {a, -a}) {
          const double v = step15(p[j], k);
          const long double dj = static_cast<long double>(v) - p[j];
          if (std::fabs(moved[j] + dj) > reach || !fits({{j, dj}})) continue;
          std::vector<double> q = p;
          q[j] = v;
          const double sc = distance_of(off_ts, q, nullptr);
          if (sc < cur_off) singles.push_back({sc, j, k});
        }
    }
    std::sort(singles.begin(), singles.end(), [](const Single& x, const Single& y) {
      return x.sc != y.sc ? x.sc < y.sc : (x.j != y.j ? x.j < y.j : x.k < y.k);
    });
    if (singles.size() > kSingles) singles.resize(kSingles);
    double best = cur;
    std::vector<double> best_p;
    std::vector<std::pair<int, long double>> best_d;
    for (const Single& c : singles) {
      const long double uj = unit15(p[c.j]);
      const double vj = step15(p[c.j], c.k);
      const long double dj = static_cast<long double>(vj) - p[c.j];
      for (int b : movable) {
        if (b == c.j) continue;
        const long double ub = unit15(p[b]);
        if (ub > uj) continue;
        const long kb = -c.k * std::lround(uj / ub);
        const double vb = step15(p[b], kb);
        const long double db = static_cast<long double>(vb) - p[b];
        if (std::fabs(moved[b] + db) > reach || !fits({{c.j, dj}, {b, db}})) continue;
        std::vector<double> q = p;
        q[c.j] = vj;
        q[b] = vb;
        const double sc = distance_of(ts, q, nullptr);
        if (sc < best && keep(q)) best = sc, best_p = q, best_d = {{c.j, dj}, {b, db}};
      }
    }
    if (best_p.empty()) break;
    for (std::size_t i = 0; i < off.size(); ++i)
      for (auto [j, dj] : best_d) off[i] += R(i, j) * dj;
    for (auto [j, dj] : best_d) moved[j] += dj;
    p = best_p;
    cur = distance_of(ts, p, &missed);
  }
  m.pcoef = p;
  if (verbose)
    std::fprintf(stderr, "  steered: %d of %zu stated predictions missed after %d rounds (%.3g -> %.3g units off)\n", missed, ts.size(),
                 round, first, cur);
  return missed;
}

}  // namespace tavrel::builder
