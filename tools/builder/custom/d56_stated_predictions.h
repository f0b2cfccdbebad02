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

}  // namespace values_detail

// Returns the number of stated predictions still missed.
// A move is kept only while `keep` holds of the weights (the stated sums).
template <class Keep>
int tune_values(ModelData& m, const DesignSetData& s, const nlohmann::json& facts,
                const std::vector<int>& movable, Prng& rng, int tries, long double reach, bool verbose, Keep keep,
                const Mat* R = nullptr, std::vector<long double> off = {}, long double limit = 0) {
  using namespace values_detail;
  using facts::number;
  if (m.uselog || m.evp != 0) return 0;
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
  if (ts.empty()) return 0;
  auto score = [&](const std::vector<double>& p, int* missed) {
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
  };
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

}  // namespace tavrel::builder
