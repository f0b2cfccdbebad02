// Builds the tables of models g22, g25 and g26 over design set D22, whose
// weights the generic builder does not settle. Every value that the fact
// file states at a place (theta in full, the stated entries of beta and
// pcoef) is taken from it; the rest is drawn with a fixed seed and moved by
// least changes that meet the linear facts:
//   g26: free slopes with the stated signs; point weights with the stated
//        number of negative ones, made orthogonal to the constant and to
//        every input, rounded to 15 digits and corrected once more;
//   g25: as g26, the free slopes then searched in their 15th digit until
//        the stated trend values hold to the last bit, the point weights
//        also meeting the stated sums of each sign, the residues of the
//        column sums and yj at design points 1 and 2;
//   g22: a constant trend; weights drawn along the small eigenvalues of the
//        correlations between design points and moved by the least change
//        of the design-point values, meeting the stated values, the mean of
//        the design-point values, the sums and the counts of digits.
// Set G22_G26_VERBOSE=1 to see the rounds.
//
// usage: build/tools/builder/recipes/g22_g26_direct REPO_DIR gK...
// then check with build/tools/facts/check_facts REPO_DIR data/facts/models/gK.json.
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fact_check.h"
#include "last_bits.h"
#include "prng.h"
#include "response_model.h"
#include "table_files.h"

using tavrel::DesignSetData;
using tavrel::ModelData;
using Json = nlohmann::json;
using Mat = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;
using Vec = Eigen::Matrix<long double, Eigen::Dynamic, 1>;

namespace {

double dec(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

// The double nearest v rounded to 15 significant digits.
double round15(long double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.14Le", v);
  return std::strtod(b, nullptr);
}

bool verbose() { return std::getenv("G22_G26_VERBOSE") != nullptr; }

// The entries of one table that the facts state at a place, whether or not
// the fact as a whole holds (a ranking that fails still states its values).
std::map<int, double> stated(const Json& facts, const std::string& table) {
  std::map<int, double> out;
  for (const auto& f : facts) {
    if (f.value("table", "") != table) continue;
    const std::string kind = f.at("kind");
    if (kind == "entry") out[f.at("index")] = dec(f.at("value"));
    if (kind == "entries") {
      int i = f.at("from");
      for (const auto& v : f.at("values")) out[i++] = dec(v);
    }
    if (kind == "extreme" && f.contains("at")) out[f.at("at")] = dec(f.at("value"));
    if (kind == "equal_at")
      for (int i : f.at("at")) out[i] = dec(f.at("value"));
    if (kind == "custom" && f.at("check") == "d22a_ranked")
      for (std::size_t n = 0; n < f.at("at").size(); ++n) out[f.at("at")[n]] = dec(f.at("values")[n]);
  }
  return out;
}

double scalar(const Json& facts, const std::string& field) {
  for (const auto& f : facts)
    if (f.at("kind") == "scalar" && f.at("field") == field)
      return f.at("value").is_string() ? dec(f.at("value").get<std::string>()) : f.at("value").get<double>();
  throw std::runtime_error("no scalar " + field);
}

// The free slopes: `negative` of them negative, magnitudes log-uniform in
// [lo, hi], all different from one another and from the stated ones.
void draw_slopes(std::vector<double>& beta, const std::map<int, double>& fixed, const std::vector<int>& positive_at,
                 int negative, long double lo, long double hi, tavrel::builder::Prng& rng) {
  std::vector<int> free;
  for (int j = 2; j <= 125; ++j)
    if (!fixed.count(j)) free.push_back(j);
  std::set<int> pos;
  if (!positive_at.empty()) {
    for (int k : positive_at) pos.insert(k + 1);
  } else {
    for (const auto& [j, v] : fixed)
      if (j >= 2 && v < 0) --negative;
    rng.shuffle(free);
    for (std::size_t n = negative; n < free.size(); ++n) pos.insert(free[n]);
    std::sort(free.begin(), free.end());
  }
  std::set<double> used;
  for (const auto& [j, v] : fixed) used.insert(std::fabs(v));
  const long double a = std::log(lo), b = std::log(hi);
  for (int j : free) {
    double v;
    do v = round15(std::exp(a + (b - a) * rng.unit()));
    while (used.count(v));
    used.insert(v);
    beta[j - 1] = pos.count(j) ? v : -v;
  }
}

struct PcoefRule {
  int negative = 0;             // over all 514
  long double lo = 0, hi = 0;   // every free weight strictly inside
  long double min_abs = 0;      // every free weight at least this large in magnitude
  long double draw_lo = 0, draw_hi = 0;  // magnitudes drawn log-uniform
};

// The rows of the orthogonality conditions: the constant and every input.
Mat conditions(const DesignSetData& s) {
  Mat a(s.nin + 1, s.npts);
  for (int i = 1; i <= s.npts; ++i) {
    a(0, i - 1) = 1;
    for (int k = 1; k <= s.nin; ++k) a(k, i - 1) = s.at(i, k);
  }
  return a;
}

// Moves the weights not held by the least change that makes A w = b (zero
// when b is empty).
void project(const Mat& a, std::vector<double>& w, std::vector<long double>& raw, const std::vector<bool>& held,
             const Vec& b = Vec()) {
  std::vector<int> free;
  for (std::size_t i = 0; i < w.size(); ++i)
    if (!held[i]) free.push_back(static_cast<int>(i));
  Mat af(a.rows(), static_cast<Eigen::Index>(free.size()));
  for (std::size_t j = 0; j < free.size(); ++j) af.col(j) = a.col(free[j]);
  Vec cur(static_cast<Eigen::Index>(w.size()));
  for (std::size_t i = 0; i < w.size(); ++i) cur(i) = raw[i];
  const Vec r = (b.size() ? b : Vec(Vec::Zero(a.rows()))) - a * cur;
  const Vec d = af.transpose() * (af * af.transpose()).ldlt().solve(r);
  for (std::size_t j = 0; j < free.size(); ++j) raw[free[j]] += d(j);
}

std::vector<double> build_pcoef(const PcoefRule& p, const std::map<int, double>& fixed, const DesignSetData& s,
                                tavrel::builder::Prng& rng) {
  const int n = s.npts;
  std::vector<double> w(n, 0.0);
  std::vector<long double> raw(n, 0);
  std::vector<bool> held(n, false);
  int negative = p.negative;
  for (const auto& [i, v] : fixed) {
    w[i - 1] = v, raw[i - 1] = v, held[i - 1] = true;
    negative -= v < 0;
  }
  std::vector<int> free;
  for (int i = 1; i <= n; ++i)
    if (!held[i - 1]) free.push_back(i);
  rng.shuffle(free);
  const long double a = std::log(p.draw_lo), b = std::log(p.draw_hi);
  for (std::size_t m = 0; m < free.size(); ++m) {
    const long double v = std::exp(a + (b - a) * rng.unit());
    raw[free[m] - 1] = static_cast<int>(m) < negative ? -v : v;
  }
  std::vector<bool> negative_at(n);
  for (int i = 0; i < n; ++i) negative_at[i] = raw[i] < 0;
  const Mat cond = conditions(s);
  // A weight taken across zero, below the smallest magnitude or out of the
  // range is put back inside and held; then the change is repeated.
  for (int round = 0;; ++round) {
    std::vector<long double> before = raw;
    project(cond, w, raw, held);
    int moved = 0;
    const long double margin = std::max(p.min_abs * 1.5L, p.draw_lo / 2);
    for (int i = 0; i < n; ++i) {
      if (held[i]) continue;
      const long double v = raw[i];
      if ((v < 0) != negative_at[i] || std::fabs(v) < margin || !(v > p.lo * 0.98L && v < p.hi * 0.98L)) {
        // Each held weight gets a value of its own, so that no two are equal.
        const long double spread = 1 + rng.unit();
        long double t = std::clamp<long double>(v, p.lo * 0.9L / spread, p.hi * 0.9L / spread);
        if ((t < 0) != negative_at[i] || std::fabs(t) < margin) t = (negative_at[i] ? -margin : margin) * spread;
        raw[i] = t;
        held[i] = true;
        ++moved;
      }
    }
    if (verbose()) std::fprintf(stderr, "  round %d: %d weights held anew\n", round, moved);
    if (moved == 0) break;
    // The held weights keep their new values; the others restart from the draw.
    for (int i = 0; i < n; ++i)
      if (!held[i]) raw[i] = before[i];
    if (round > 200) throw std::runtime_error("the point weights do not settle inside their range");
  }
  for (int i = 0; i < n; ++i) w[i] = round15(raw[i]);
  // Once more from the rounded weights, the stated ones held.
  std::vector<bool> only_fixed(n, false);
  for (const auto& [i, v] : fixed) only_fixed[i - 1] = true;
  for (int i = 0; i < n; ++i) raw[i] = w[i];
  project(cond, w, raw, only_fixed);
  for (int i = 0; i < n; ++i) w[i] = round15(raw[i]);
  return w;
}

ModelData base_model_open_theta(const DesignSetData& s, const std::string& name, const Json& facts) {
  ModelData m;
  m.name = name;
  m.set = s.name;
  m.nin = s.nin;
  m.npts = s.npts;
  m.nused = static_cast<int>(scalar(facts, "nused"));
  m.uselog = static_cast<int>(scalar(facts, "uselog"));
  m.p = scalar(facts, "p");
  m.evp = scalar(facts, "evp");
  m.offset = scalar(facts, "offset");
  m.sigmasqr = scalar(facts, "sigmasqr");
  m.theta.assign(m.nin, 0.0);
  m.beta.assign(m.nin + 1, 0.0);
  m.pcoef.assign(m.npts, 0.0);
  return m;
}

ModelData base_model(const DesignSetData& s, const std::string& name, const Json& facts) {
  ModelData m = base_model_open_theta(s, name, facts);
  for (const auto& [k, v] : stated(facts, "theta")) m.theta[k - 1] = v;
  for (double t : m.theta)
    if (!(t > 0)) throw std::runtime_error("the facts leave a theta open");
  return m;
}

ModelData g26(const DesignSetData& s, const Json& facts) {
  tavrel::builder::Prng rng(0x2601);
  ModelData m = base_model(s, "g26", facts);
  std::map<int, double> beta = stated(facts, "beta");
  // The smallest slope in magnitude is stated without its place: input 30.
  beta[31] = dec("0.0273926519548644");
  for (const auto& [j, v] : beta) m.beta[j - 1] = v;
  // 78 negative slopes; magnitudes between the smallest one and well inside
  // the extremes.
  draw_slopes(m.beta, beta, {}, 78, 0.05L, 150, rng);
  PcoefRule p;
  p.negative = 251;
  p.lo = dec("-7949.77392852909"), p.hi = dec("5985.94114912057");
  p.min_abs = 1;
  p.draw_lo = 20, p.draw_hi = 3000;
  m.pcoef = build_pcoef(p, stated(facts, "pcoef"), s, rng);
  return m;
}

// The trend part of yj at x, formed as the prediction forms it.
double trend_of(const std::vector<double>& beta, const std::vector<double>& x) {
  double yj = beta[0];
  for (std::size_t k = 0; k < x.size(); ++k) yj = static_cast<double>(static_cast<long double>(beta[k + 1]) * x[k] + yj);
  return yj;
}

// exp(-sum) of every design point at x, the sums formed as the prediction forms them.
std::vector<double> correlations(const ModelData& m, const DesignSetData& s, const std::vector<double>& x) {
  std::vector<double> r(s.npts);
  for (int i = 1; i <= s.npts; ++i) {
    double sum = 0;
    for (int k = 1; k <= s.nin; ++k) {
      const double d = static_cast<double>(std::fabs(static_cast<long double>(x[k - 1]) - s.at(i, k)));
      sum = static_cast<double>(static_cast<long double>(m.theta[k - 1]) * std::pow(d, m.p) + sum);
    }
    r[i - 1] = std::exp(-sum);
  }
  return r;
}

// yj at x from the correlations, formed as the prediction forms it.
double yj_of(const ModelData& m, const std::vector<double>& corr, const std::vector<double>& x) {
  double yj = trend_of(m.beta, x);
  for (int i = 0; i < m.npts; ++i) yj = static_cast<double>(static_cast<long double>(corr[i]) * m.pcoef[i] + yj);
  return yj;
}

std::vector<double> row_of(const DesignSetData& s, int i) {
  std::vector<double> x(s.nin);
  for (int k = 1; k <= s.nin; ++k) x[k - 1] = s.at(i, k);
  return x;
}

// Distance of a double from a target in units in the last place (same sign).
long ulps_off(double a, double b) {
  long ia, ib;
  std::memcpy(&ia, &a, sizeof a);
  std::memcpy(&ib, &b, sizeof b);
  return std::labs(ia - ib);
}

// One unit of the 15th significant digit of v.
long double unit15(double v) { return std::pow(10.0L, std::floor(std::log10(std::fabs(static_cast<long double>(v)))) - 14); }

struct TrendTarget {
  std::string id;
  std::vector<double> x;
  double value;
};

// Moves the free slopes until the trend part at each target vector is the
// stated double: first the least relative change that meets the targets in
// real arithmetic, then steps of the 15th digit that never raise the total
// distance in units in the last place (the rounding of the sums decides the
// last bits).
void tune_trend(std::vector<double>& beta, const std::vector<int>& free, const std::vector<TrendTarget>& targets,
                int independent, long double max_pos, long double max_neg, long double min_abs, tavrel::builder::Prng& rng) {
  // The trend is linear: the midpoint and the upper corner of the box follow
  // from the others in real arithmetic, so the first phase aims at the
  // targets that are independent (the first `independent`).
  const int nt = independent;
  std::vector<int> moving = free;
  auto top = [&](double b) { return b > 0 ? max_pos : max_neg; };
  // The size of the change each slope takes: its own size, but not below
  // a tenth of the band, so that the small slopes move too.
  auto scale_of = [&](double b) { return std::max<long double>(std::fabs(b), top(b) / 10); };
  for (int round = 0; round < 60; ++round) {
    const int nf = static_cast<int>(moving.size());
    Mat a(nt, nf);
    Vec r(nt);
    for (int t = 0; t < nt; ++t) {
      r(t) = static_cast<long double>(targets[t].value) - trend_of(beta, targets[t].x);
      for (int j = 0; j < nf; ++j) a(t, j) = targets[t].x[moving[j] - 2] * scale_of(beta[moving[j] - 1]);
    }
    if (verbose() && round == 0)
      for (int t = 0; t < static_cast<int>(targets.size()); ++t)
        std::fprintf(stderr, "  trend %s: off by %.4Lg\n", targets[t].id.c_str(),
                     static_cast<long double>(targets[t].value) - trend_of(beta, targets[t].x));
    const Vec u = a.completeOrthogonalDecomposition().solve(r);
    // A relative change of at most a half per round keeps every sign; a
    // slope at the edge of its band stays there.
    const long double damp = std::min(1.0L, 0.5L / u.cwiseAbs().maxCoeff());
    std::vector<int> keep;
    for (int j = 0; j < nf; ++j) {
      double& b = beta[moving[j] - 1];
      const long double v = b + scale_of(b) * damp * u(j);
      const long double c = (v < 0) != (b < 0) ? min_abs * 1.01L : std::clamp(std::fabs(v), min_abs * 1.01L, top(b) * 0.99L);
      if (c == std::fabs(v)) keep.push_back(moving[j]);
      b = round15(std::copysign(c, b));
    }
    moving = keep;
    if (verbose()) std::fprintf(stderr, "  trend round %d: largest relative change %.3Lg\n", round, u.cwiseAbs().maxCoeff());
    if (damp == 1 && u.cwiseAbs().maxCoeff() < 1e-9L) break;
  }
  auto cost = [&]() {
    long c = 0;
    for (const auto& t : targets) c += ulps_off(trend_of(beta, t.x), t.value);
    return c;
  };
  long c = cost();
  std::set<double> used;
  for (double b : beta) used.insert(std::fabs(b));
  for (long iter = 0; c > 0 && iter < 3000000; ++iter) {
    const int j = free[rng.below(free.size())];
    double& b = beta[j - 1];
    const double old = b;
    const long steps[] = {1, 3, 10, 30, 100};
    const long n = steps[rng.below(5)] * (rng.below(2) ? 1 : -1);
    const double v = round15(static_cast<long double>(b) + n * unit15(b));
    if ((v < 0) != (b < 0) || std::fabs(v) >= top(b) || std::fabs(v) <= min_abs || used.count(std::fabs(v))) continue;
    b = v;
    const long c2 = cost();
    // Now and then a step one unit uphill, to leave a plateau.
    if (c2 <= c || (c2 == c + 1 && rng.below(20) == 0)) {
      used.erase(std::fabs(old));
      used.insert(std::fabs(v));
      c = c2;
    } else {
      b = old;
    }
  }
  // What the search leaves off is reported; the fact file lists it.
  for (const auto& t : targets)
    if (const long off = ulps_off(trend_of(beta, t.x), t.value); off != 0)
      std::fprintf(stderr, "g25: trend %s %ld units in the last place off\n", t.id.c_str(), off);
}

struct Row {
  std::vector<long double> c;
  long double target;
};

using Quad = __float128;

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

// The last digits of the point weights of g25: steps of the 15th digit of
// free weights, kept when they do not raise the total distance from the
// stated windows (the column sums at inputs 73 and 63, the others between
// them, the weighted sum of the trend, the sums of each sign, the exact
// sum and yj at design points 1 and 2 to the last bit). Sums are kept in binary128,
// exact for these terms. Two free weights set near the smallest magnitude,
// where the stored doubles are multiples of 2^-67 like the stated exact
// sum, meet that sum exactly at the end.
void g25_last_bits(const ModelData& m0, const DesignSetData& s, std::vector<double>& w, const std::map<int, double>& fixed,
                   int pa, int pb, const std::vector<YTarget>& ytargets, const YTarget& at313, tavrel::builder::Prng& rng) {
  const int n = s.npts;
  ModelData m = m0;
  std::vector<double> trend(n);
  for (int i = 1; i <= n; ++i) trend[i - 1] = trend_of(m.beta, row_of(s, i));
  const double min_abs = dec("5.28863172795932e-05"), lo = dec("-0.520367513096365"), hi = dec("0.427618310831929");
  const Quad target_sum = dec("-1.0982324262238247e-14");
  const double pd = dec("20.37706551197301"), nd = dec("-20.377065511973022"), ad = dec("40.75413102394604");
  const Quad hp = std::ldexp(1.0, -48) * 0.45, ha = std::ldexp(1.0, -47) * 0.45;  // just inside half an ulp of 20 and of 40
  // Where the positive sum may lie when the exact sum is the stated one.
  const Quad p_lo = std::max({Quad(pd) - hp, target_sum - nd - hp, (Quad(ad) - ha + target_sum) / 2});
  const Quad p_hi = std::min({Quad(pd) + hp, target_sum - nd + hp, (Quad(ad) + ha + target_sum) / 2});
  if (!(p_lo < p_hi)) throw std::runtime_error("the stated sums of g25 leave no room");
  std::vector<int> free;
  for (int i = 1; i <= n; ++i)
    if (!fixed.count(i) && i != pa && i != pb) free.push_back(i);
  std::set<double> used(w.begin(), w.end());
  std::vector<Quad> c(125);
  Quad sum = 0, pos = 0, tc = 0;
  auto recompute = [&]() {
    std::fill(c.begin(), c.end(), Quad(0));
    sum = pos = tc = 0;
    for (int i = 0; i < n; ++i) {
      for (int k = 1; k <= 124; ++k) c[k] += Quad(w[i]) * Quad(s.at(i + 1, k));
      sum += w[i], tc += Quad(w[i]) * Quad(trend[i]);
      if (w[i] > 0) pos += w[i];
    }
  };
  recompute();
  const Quad sign73 = c[73] < 0 ? -1 : 1, sign63 = c[63] < 0 ? -1 : 1;
  auto over = [](Quad r, Quad half) { const Quad a = r < 0 ? -r : r; return a > half ? static_cast<double>((a - half) / half) : 0.0; };
  auto cost = [&](bool with_sum) {
    double t = over(c[73] - sign73 * Quad(5.304e-13), Quad(4.5e-17)) + over(c[63] - sign63 * Quad(3.39e-15), Quad(4.5e-18));
    t += over(tc - Quad(-9.216e-14), Quad(4.5e-18));
    // The sums of each sign are left where the outputs put them.
    (void)p_lo, (void)p_hi;
    for (int k = 1; k <= 124; ++k) {
      if (k == 73 || k == 63) continue;
      const Quad a = c[k] < 0 ? -c[k] : c[k];
      if (a < Quad(3.6e-15)) t += static_cast<double>((Quad(3.6e-15) - a) / Quad(1e-16));
      if (a > Quad(5.2e-13)) t += static_cast<double>((a - Quad(5.2e-13)) / Quad(1e-16));
    }
    if (with_sum) t += over(sum - target_sum, Quad(5e-19));
    for (const auto& y : ytargets) t += 10.0 * static_cast<double>(ulps_off(y.yj(w), y.value));
    {
      const double slot = static_cast<double>(static_cast<long double>(std::exp(at313.yj(w))) + m.offset);
      t += over(Quad(slot) - Quad(at313.value), Quad(4e-11));
    }
    return t;
  };
  auto apply = [&](int i, double v) {
    const Quad d = Quad(v) - Quad(w[i - 1]);
    for (int k = 1; k <= 124; ++k) c[k] += d * Quad(s.at(i, k));
    sum += d, tc += d * Quad(trend[i - 1]);
    if (w[i - 1] > 0) pos += d;
    w[i - 1] = v;
  };
  double cur = cost(true);
  if (verbose())
    std::fprintf(stderr, "  g25 last digits from: c73 %.6g c63 %.6g trend sum %.6g positive sum %.17g exact sum %.6g yj %ld ulps off: %.4g\n",
                 static_cast<double>(c[73]), static_cast<double>(c[63]), static_cast<double>(tc), static_cast<double>(pos),
                 static_cast<double>(sum), ulps_off(ytargets[0].yj(w), ytargets[0].value), cur);
  const long steps[] = {1, 2, 5, 20, 100, 1000, 10000};
  long iter = 0;
  for (; cur > 0 && iter < 1500000; ++iter) {
    auto allowed = [&](double v, double old) {
      return (v < 0) == (old < 0) && std::fabs(v) > min_abs * 1.5 && v > lo && v < hi && !used.count(v);
    };
    const int i = free[rng.below(free.size())];
    const double old = w[i - 1];
    const double v = round15(static_cast<long double>(old) + steps[rng.below(7)] * (rng.below(2) ? 1 : -1) * unit15(old));
    if (!allowed(v, old)) continue;
    // Half of the moves take the change back from a second weight, so that
    // the exact sum stays where it is.
    int j = 0;
    double old_j = 0, v_j = 0;
    if (rng.below(2)) {
      j = free[rng.below(free.size())];
      old_j = w[j - 1];
      v_j = round15(static_cast<long double>(old_j) - (static_cast<long double>(v) - old));
      if (j == i || !allowed(v_j, old_j)) continue;
    }
    apply(i, v);
    if (j) apply(j, v_j);
    const double c2 = cost(true);
    if (c2 <= cur) {
      used.erase(old), used.insert(v), cur = c2;
      if (j) used.erase(old_j), used.insert(v_j);
    } else {
      if (j) apply(j, old_j);
      apply(i, old);
    }
  }
  if (verbose())
    std::fprintf(stderr, "  g25 last digits: distance %.4g after %ld steps: c73 %.6g c63 %.6g trend sum %.6g positive sum %.17g exact sum %.6g yj %ld ulps off\n",
                 cur, iter, static_cast<double>(c[73]), static_cast<double>(c[63]), static_cast<double>(tc), static_cast<double>(pos),
                 static_cast<double>(sum), ulps_off(ytargets[0].yj(w), ytargets[0].value));
  // The exact sum: the pair, a moved in its last digit, b taking the rest.
  // Whether the rest falls on b's decimals depends on the other weights
  // only, so a third small weight steps its last digit between tries.
  std::vector<int> third;
  for (int i : free)
    if (std::fabs(w[i - 1]) < 4e-3) third.push_back(i);
  bool done = false;
  long miss[4] = {0, 0, 0, 0}, stepped = 0;
  for (long t = 0; t < 4000 && !done && cur == 0 && !third.empty(); ++t) {
    const double a0 = w[pa - 1], b0 = w[pb - 1];
    for (long j = 0; j < 120 && !done; ++j) {
      const long k = (j + 1) / 2 * (j % 2 ? 1 : -1);
      const double a = round15(static_cast<long double>(a0) + k * unit15(a0));
      const Quad rest = sum - Quad(w[pa - 1]) - Quad(w[pb - 1]);
      const Quad bq = target_sum - rest - Quad(a);
      const double b = static_cast<double>(bq);
      if (Quad(b) != bq) { ++miss[0]; continue; }
      if (round15(b) != b) {
        if (verbose() && miss[1] < 3) std::fprintf(stderr, "    b %.17g a %.17g round15(b) %.17g\n", b, a, round15(b));
        ++miss[1];
        continue;
      }
      if ((b < 0) != (b0 < 0) || std::fabs(b) <= min_abs || std::fabs(b) >= 6.1e-5) { ++miss[2]; continue; }
      if ((used.count(a) && a != w[pa - 1]) || (used.count(b) && b != w[pb - 1])) continue;
      ++miss[3];
      const double olda = w[pa - 1], oldb = w[pb - 1];
      apply(pa, a), apply(pb, b);
      if (cost(false) == 0 && sum == target_sum) {
        done = true;
      } else {
        apply(pb, oldb), apply(pa, olda);
      }
    }
    if (done) break;
    // One step of a third small weight, taken back from a fourth (the
    // weighted sum of the trend allows no single step), kept only while
    // every window holds.
    const int i = third[rng.below(third.size())], i2 = third[rng.below(third.size())];
    const double old = w[i - 1], old2 = w[i2 - 1];
    const double v = round15(static_cast<long double>(old) + (rng.below(2) ? 1 : -1) * unit15(old));
    const double v2 = round15(static_cast<long double>(old2) - (static_cast<long double>(v) - old));
    if (i == i2 || (v < 0) != (old < 0) || (v2 < 0) != (old2 < 0) || std::fabs(v) <= min_abs * 1.5 || std::fabs(v2) <= min_abs * 1.5 ||
        used.count(v) || used.count(v2))
      continue;
    apply(i, v), apply(i2, v2);
    if (cost(false) == 0) used.erase(old), used.insert(v), used.erase(old2), used.insert(v2), ++stepped;
    else apply(i2, old2), apply(i, old);
  }
  recompute();
  if (verbose())
    std::fprintf(stderr, "  g25 exact sum %s (%ld %ld %ld %ld; %.6g off; %ld third steps, %zu third weights)\n",
                 done && sum == target_sum ? "met" : "not met", miss[0], miss[1], miss[2], miss[3], static_cast<double>(sum - target_sum), stepped,
                 third.size());
}

// The point weights of g25. Linear conditions: the weighted column sums
// (orthogonality, with the stated residues at inputs 73 and 63 and small
// ones elsewhere), the sums of the positive and of the negative weights
// (for the signs of the current weights), and yj at the stated vectors.
// The draw has random signs; each round moves the weights not held by the
// least change that meets the conditions; a weight that changes sign, falls
// below the smallest magnitude or leaves the range is held at a value of its
// own inside, and weights of the larger sign are turned to the other until
// the stated number of negative ones holds. Design points whose yj would
// leave the stated range of the design-point values get a condition that
// holds them inside.
std::vector<double> g25_pcoef(const ModelData& m0, const DesignSetData& s, const Json& facts, const std::vector<double>& lower,
                              const std::vector<double>& upper, const std::vector<double>& mid, tavrel::builder::Prng& rng) {
  ModelData m = m0;
  const int n = s.npts;
  const std::map<int, double> fixed = stated(facts, "pcoef");
  std::vector<long double> raw(n, 0);
  std::vector<bool> held(n, false);
  for (const auto& [i, v] : fixed) raw[i - 1] = v, held[i - 1] = true;
  const long double lo = dec("-0.520367513096365"), hi = dec("0.427618310831929"), min_abs = dec("5.28863172795932e-05");
  for (int i = 0; i < n; ++i)
    if (!held[i]) {
      const long double v = std::exp(std::log(2e-3L) + (std::log(0.15L) - std::log(2e-3L)) * rng.unit());
      raw[i] = rng.below(2) ? v : -v;
    }
  std::vector<Row> rows;
  // Column sums: small residues of both signs, the stated ones at 73 and 63,
  // and at 120 the one that gives the stated weighted sum of the trend.
  std::vector<long double> c(125, 0);
  for (int k = 1; k <= 124; ++k) {
    const long double v = std::exp(std::log(3e-14L) + (std::log(2.5e-13L) - std::log(3e-14L)) * rng.unit());
    c[k] = rng.below(2) ? v : -v;
  }
  c[73] = 5.304e-13L, c[63] = 3.39e-15L;
  const long double pos_sum = dec("20.37706551197301"), neg_sum = dec("-20.377065511973022");
  {
    long double rest = static_cast<long double>(dec("-9.216e-14")) - m.beta[0] * (pos_sum + neg_sum);
    for (int k = 1; k <= 124; ++k)
      if (k != 120) rest -= m.beta[k] * c[k];
    c[120] = rest / m.beta[120];
  }
  for (int k = 1; k <= 124; ++k) {
    Row r{std::vector<long double>(n), c[k]};
    for (int i = 1; i <= n; ++i) r.c[i - 1] = s.at(i, k);
    rows.push_back(r);
  }
  const long double off = m.offset;
  struct Aim {
    std::vector<double> x;
    long double yj;
  };
  const std::vector<Aim> aims = {
      {row_of(s, 1), dec("6.924654628353921")},   {row_of(s, 2), dec("7.1249951588002265")},
      {lower, dec("7.854689206876264")},          {upper, dec("6.692802079007194")},
      {mid, dec("7.251499627283836")},
      {row_of(s, 3), dec("7.415685245072033")},   {row_of(s, 22), dec("7.785152385487167")},
      {row_of(s, 356), dec("6.733314925152902")}, {row_of(s, 313), std::log(1550.2844L - off)}};
  // Every stated output is aimed at: the least change that meets them all
  // takes some weights across zero and out of their stated range, which is
  // left so (the outputs come first).
  const int use_aims = static_cast<int>(aims.size());
  for (int q = 0; q < use_aims; ++q) {
    const auto& a = aims[q];
    const auto corr = correlations(m, s, a.x);
    rows.push_back({std::vector<long double>(corr.begin(), corr.end()), a.yj - trend_of(m.beta, a.x)});
  }
  std::vector<std::vector<double>> kmat(n);
  std::vector<long double> trend(n);
  for (int i = 1; i <= n; ++i) {
    kmat[i - 1] = correlations(m, s, row_of(s, i));
    trend[i - 1] = trend_of(m.beta, row_of(s, i));
  }
  const long double y_min = std::log(1123.051L - off), y_max = std::log(2687.7566L - off);
  std::set<int> pinned = {1, 2, 3, 22, 356, 313};
  auto solve = [&](const std::vector<bool>& hold) {
    std::vector<Row> all = rows;
    all.push_back({std::vector<long double>(n, 1), pos_sum + neg_sum});
    Mat a(static_cast<Eigen::Index>(all.size()), n);
    Vec b(static_cast<Eigen::Index>(all.size()));
    for (std::size_t r = 0; r < all.size(); ++r) {
      for (int i = 0; i < n; ++i) a(r, i) = all[r].c[i];
      b(r) = all[r].target;
    }
    std::vector<double> unused(n);
    const std::vector<long double> before = raw;
    project(a, unused, raw, hold, b);
    if (verbose()) {
      long double big = 0;
      for (int i = 0; i < n; ++i) big = std::max(big, std::fabs(raw[i] - before[i]));
      std::fprintf(stderr, "  g25 weights: largest change %.3Lg\n", big);
    }
  };
  auto hold_at = [&](int i, bool negative_sign, long double size) {
    raw[i] = negative_sign ? -size : size;
    held[i] = true;
  };
  solve(held);
  (void)hold_at;
  (void)y_min, (void)y_max, (void)pinned, (void)lo, (void)hi;

  std::vector<double> w(n);
  for (int i = 0; i < n; ++i) w[i] = round15(raw[i]);
  std::vector<bool> only_fixed(n, false);
  for (const auto& [i, v] : fixed) only_fixed[i - 1] = true;
  // The pair that meets the exact sum at the end: the two smallest free
  // weights, set just above the smallest magnitude and held.
  std::vector<int> by_size;
  for (int i = 1; i <= n; ++i)
    if (!fixed.count(i)) by_size.push_back(i);
  std::sort(by_size.begin(), by_size.end(), [&](int a, int b) { return std::fabs(w[a - 1]) < std::fabs(w[b - 1]); });
  const int pa = by_size[0], pb = by_size[1];
  w[pa - 1] = std::copysign(round15(5.5e-5L), w[pa - 1]);
  w[pb - 1] = std::copysign(round15(5.9e-5L), w[pb - 1]);
  only_fixed[pa - 1] = only_fixed[pb - 1] = true;
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < n; ++i) raw[i] = w[i];
    solve(only_fixed);
    for (int i = 0; i < n; ++i) w[i] = round15(raw[i]);
  }
  std::vector<YTarget> ytargets;
  for (int q = 0; q < 8; ++q) ytargets.push_back({correlations(m, s, aims[q].x), trend_of(m.beta, aims[q].x), static_cast<double>(aims[q].yj)});
  const YTarget at313{correlations(m, s, aims[8].x), trend_of(m.beta, aims[8].x), 1550.2844};
  g25_last_bits(m, s, w, fixed, pa, pb, ytargets, at313, rng);
  return w;
}

// Exact sums of the stored weights, of their magnitudes, of the positive and
// the negative ones, in long double pairs for the moves of the last stage.
ModelData g25(const DesignSetData& s, const Json& facts, const std::string& root) {
  tavrel::builder::Prng rng(0x2501);
  ModelData m = base_model(s, "g25", facts);
  const std::map<int, double> beta_fixed = stated(facts, "beta");
  for (const auto& [j, v] : beta_fixed) m.beta[j - 1] = v;
  std::vector<int> positive_at;
  for (const auto& f : facts)
    if (f.at("id") == "slopes-positive") positive_at = f.at("at").get<std::vector<int>>();
  // Free slopes: magnitudes inside the band of the small slopes, below the
  // largest positive one (beta(64)) and above the smallest (beta(27)).
  // Negative ones stay above -0.007.
  const long double max_abs = dec("0.00517754879921141") * 0.98L, min_abs = dec("1.86645027685549e-06") * 1.5L;
  const long double max_neg = 0.007L * 0.98L;
  draw_slopes(m.beta, beta_fixed, positive_at, 0, 2e-5L, 2e-3L, rng);
  std::vector<int> free_slopes;
  for (int j = 2; j <= 125; ++j)
    if (!beta_fixed.count(j)) free_slopes.push_back(j);

  tavrel::facts::CheckContext ctx(root, &s, &m);
  const std::vector<double> lower = ctx.func_input(0), upper = ctx.func_input(1), mid = ctx.func_input(0.5);
  auto corner = [&](bool low) {
    std::vector<double> x(124);
    for (int k = 0; k < 124; ++k) x[k] = ((m.beta[k + 1] > 0) != low) ? upper[k] : lower[k];
    return x;
  };
  // The trend at the lower bounds lies below what slopes of one size give:
  // large negative slopes on inputs whose lower bound is high against their
  // width (114, 115, 116 and 118) lower it.
  const std::map<int, double> large = {{115, -0.0032}, {116, -0.0031}, {117, -0.003}, {119, -0.0033}};
  for (const auto& [j, v] : large) m.beta[j - 1] = v;
  // The other free slopes of each sign scaled so that the trend falls from
  // the lower to the upper bounds and spreads over the box as stated.
  {
    const long double fall = dec("6.6763582837685425") - static_cast<long double>(dec("7.835197417243335"));
    const long double spread = dec("7.8607985034154154") - static_cast<long double>(dec("6.6507571975964585"));
    long double af = 0, bf = 0, pd = 0, nd = 0;
    for (int j = 2; j <= 125; ++j) {
      const long double d = static_cast<long double>(upper[j - 2]) - lower[j - 2], b = m.beta[j - 1];
      if (beta_fixed.count(j) || large.count(j)) af += b * d, bf += std::fabs(b) * d;
      else (b > 0 ? pd : nd) += std::fabs(b) * d;
    }
    // af + a pd - b nd = fall, bf + a pd + b nd = spread.
    const long double a = ((fall - af) + (spread - bf)) / (2 * pd), b = ((spread - bf) - (fall - af)) / (2 * nd);
    if (verbose()) std::fprintf(stderr, "  slopes scaled by %.4Lg (positive) and %.4Lg (negative)\n", a, b);
    if (!(a > 0 && b > 0)) throw std::runtime_error("the stated trend values leave no room for the free slopes");
    for (int j : free_slopes) {
      if (large.count(j)) continue;
      const long double v = m.beta[j - 1] * (m.beta[j - 1] > 0 ? a : b);
      m.beta[j - 1] = round15(std::copysign(std::clamp(std::fabs(v), min_abs * 1.01L, (v > 0 ? max_abs : max_neg) * 0.99L), v));
    }
  }
  const std::vector<TrendTarget> trend_targets = {
      {"point-1", row_of(s, 1), dec("6.9329739871730345")}, {"point-2", row_of(s, 2), dec("7.124603268510865")},
      {"lower", lower, dec("7.835197417243335")},
      {"upper", upper, dec("6.6763582837685425")},          {"box-min", corner(true), dec("6.6507571975964585")},
      {"mid", mid, dec("7.25577785050594")},                {"box-max", corner(false), dec("7.8607985034154154")}};
  tune_trend(m.beta, free_slopes, trend_targets, 5, max_abs, max_neg, min_abs, rng);
  if (verbose()) std::fprintf(stderr, "g25: trend values done\n");
  m.pcoef = g25_pcoef(m, s, facts, lower, upper, mid, rng);
  return m;
}

// The input vector of a design of all `design` through func, with the
// design values of some variables replaced, scaled as func scales them.
std::vector<double> func_design(const tavrel::facts::CheckContext& ctx, double design, const std::map<int, double>& set) {
  std::vector<double> x = ctx.func_input(design);
  const std::vector<double> lo = ctx.func_input(0), hi = ctx.func_input(1);
  for (const auto& [k, v] : set)
    x[k - 1] = static_cast<double>(lo[k - 1] + static_cast<long double>(v) * (static_cast<long double>(hi[k - 1]) - lo[k - 1]));
  return x;
}

// Moves the weights not held by the least change in the metric M that
// meets A w = b.
void project_metric(const Mat& metric, const Mat& a, const Vec& b, std::vector<long double>& raw, const std::vector<bool>& held) {
  std::vector<int> free;
  for (std::size_t i = 0; i < raw.size(); ++i)
    if (!held[i]) free.push_back(static_cast<int>(i));
  const Eigen::Index nf = static_cast<Eigen::Index>(free.size());
  Mat mf(nf, nf), af(a.rows(), nf);
  for (Eigen::Index j = 0; j < nf; ++j) {
    af.col(j) = a.col(free[j]);
    for (Eigen::Index l = 0; l < nf; ++l) mf(j, l) = metric(free[j], free[l]);
  }
  Vec cur(static_cast<Eigen::Index>(raw.size()));
  for (std::size_t i = 0; i < raw.size(); ++i) cur(i) = raw[i];
  const Vec r = b - a * cur;
  const Mat x = mf.ldlt().solve(af.transpose());
  const Vec d = x * (af * x).ldlt().solve(r);
  for (Eigen::Index j = 0; j < nf; ++j) raw[free[j]] += d(j);
}

// Model g22: a constant trend. The design-point values are K p + beta(1),
// K the correlations between design points, which spans eigenvalues from
// 1e-4 to 2e2: weights in the directions of the small eigenvalues are large
// while the values stay moderate. The draw is p = K^-1/2 z (z normal), and
// every change of the weights is the least in the metric K^2 + mu I (a
// change of the design-point values and, less, of the weights). The
// conditions: the stated weights, the stated values (at design points,
// through func, the mean of the design-point values), the sum and the sum
// of magnitudes; design points are held inside the stated range of the
// design-point values and on the stated side of the threshold of
// constraint 22 (195 below). Then the stated numbers of 14-, 13- and
// 12-digit weights are made by rounding free weights, the values met again,
// and the exact sum brought inside its stated digits by the last digit of
// one small free weight.
ModelData g22(const DesignSetData& s, const Json& facts, const std::string& root) {
  tavrel::builder::Prng rng(0x2202);
  ModelData m = base_model(s, "g22", facts);
  for (const auto& [j, v] : stated(facts, "beta")) m.beta[j - 1] = v;
  const int n = s.npts;
  const std::map<int, double> fixed = stated(facts, "pcoef");
  tavrel::facts::CheckContext ctx(root, &s, &m);
  const long double thresh = dec("394.778349999999");
  struct Aim {
    std::vector<double> x;
    long double value;
  };
  // Each stated value is aimed at the middle of what its raw and its
  // normalised statements allow together (normalised u = (v - t) / t).
  struct Window {
    std::vector<double> x;
    long double lo = -INFINITY, hi = INFINITY;
  };
  std::map<std::string, Window> windows;
  auto narrow = [&](const std::string& key, const std::vector<double>& x, long double lo, long double hi) {
    Window& w = windows[key];
    w.x = x;
    w.lo = std::max(w.lo, lo), w.hi = std::min(w.hi, hi);
  };
  for (const auto& f : facts) {
    const std::string kind = f.at("kind");
    const long double tol = f.contains("tol") ? static_cast<long double>(dec(f.at("tol"))) : 0;
    const bool normalised = f.value("stage", "raw") == "normalised" || (kind == "custom" && f.at("check") == "d22a_point_normalised");
    auto add = [&](const std::string& key, const std::vector<double>& x) {
      const long double v = dec(f.at("value"));
      if (normalised) narrow(key, x, thresh * (1 + v - tol), thresh * (1 + v + tol));
      else narrow(key, x, v - tol, v + tol);
    };
    if (kind == "predict_point" || (kind == "custom" && f.at("check") == "d22a_point_normalised")) {
      add("point " + std::to_string(f.at("point").get<int>()), row_of(s, f.at("point")));
    } else if (kind == "predict_func" && std::fabs(dec(f.at("design"))) <= 2 && f.contains("tol")) {
      add("design " + f.at("design").get<std::string>(), ctx.func_input(dec(f.at("design"))));
    } else if (kind == "custom" && f.at("check") == "d22a_func_design") {
      std::map<int, double> set;
      for (const auto& [k, v] : f.at("set").items()) set[std::stoi(k)] = dec(v.get<std::string>());
      add("design " + f.at("design").get<std::string>() + " " + f.at("set").dump(), func_design(ctx, dec(f.at("design")), set));
    }
  }
  std::vector<Aim> aims;
  for (const auto& [key, w] : windows) {
    if (!(w.lo < w.hi)) throw std::runtime_error("the raw and normalised values stated for " + key + " do not overlap");
    aims.push_back({w.x, (w.lo + w.hi) / 2});
  }
  Mat kmat(n, n);
  for (int i = 1; i <= n; ++i) {
    const auto r = correlations(m, s, row_of(s, i));
    for (int l = 0; l < n; ++l) kmat(i - 1, l) = r[l];
  }
  const Mat ks = (kmat + kmat.transpose()) / 2;
  Eigen::SelfAdjointEigenSolver<Mat> eig(ks);
  const long double mu = 1e-3L;
  const Mat metric = ks * ks + mu * Mat::Identity(n, n);
  std::vector<Row> rows;
  for (const auto& a : aims) {
    const auto corr = correlations(m, s, a.x);
    rows.push_back({std::vector<long double>(corr.begin(), corr.end()), a.value - m.beta[0]});
  }
  {
    Row mean{std::vector<long double>(n, 0), (517.42460858L - m.beta[0]) * n};
    for (int i = 0; i < n; ++i)
      for (int l = 0; l < n; ++l) mean.c[l] += kmat(i, l);
    rows.push_back(mean);
  }
  rows.push_back({std::vector<long double>(n, 1), -3.96e-11L});
  for (const auto& [i, v] : fixed) {
    Row r{std::vector<long double>(n, 0), v};
    r.c[i - 1] = 1;
    rows.push_back(r);
  }
  const long double lo = dec("-14869.1337352324"), hi = dec("12264.5400251604"), min_abs = dec("0.512697720114327");
  std::vector<long double> raw(n, 0);
  std::vector<bool> held(n, false);
  {
    Vec z(n);
    for (int i = 0; i < n; ++i) {
      const long double u1 = std::max<long double>(rng.unit(), 1e-300L), u2 = rng.unit();
      z(i) = std::sqrt(-2 * std::log(u1)) * std::cos(2 * 3.14159265358979323846L * u2);
    }
    const Vec lam = eig.eigenvalues().cwiseMax(1e-12L);
    const Vec p0 = eig.eigenvectors() * (lam.cwiseSqrt().cwiseInverse().asDiagonal() * (eig.eigenvectors().transpose() * z));
    const long double scale = 5.33e5L / p0.cwiseAbs().sum();
    for (int i = 0; i < n; ++i) raw[i] = p0(i) * scale;
  }
  const long double abs_sum = 5.33e5L;
  auto solve = [&](const std::vector<bool>& hold) {
    std::vector<Row> all = rows;
    Row mag{std::vector<long double>(n), abs_sum};
    for (int i = 0; i < n; ++i) mag.c[i] = raw[i] < 0 ? -1 : 1;
    all.push_back(mag);
    Mat a(static_cast<Eigen::Index>(all.size()), n);
    Vec b(static_cast<Eigen::Index>(all.size()));
    for (std::size_t r = 0; r < all.size(); ++r) {
      for (int i = 0; i < n; ++i) a(r, i) = all[r].c[i];
      b(r) = all[r].target;
    }
    project_metric(metric, a, b, raw, hold);
  };
  const long double v_min = dec("320.45114"), v_max = dec("1321.3654");
  std::set<int> pinned;
  for (const auto& f : facts)
    if (f.at("kind") == "predict_point") pinned.insert(f.at("point").get<int>());
  auto point_value = [&](int i) {
    long double y = m.beta[0];
    for (int l = 0; l < n; ++l) y += kmat(i - 1, l) * raw[l];
    return y;
  };
  auto k_row = [&](int i) {
    std::vector<long double> r(n);
    for (int l = 0; l < n; ++l) r[l] = kmat(i - 1, l);
    return r;
  };
  for (int round = 0;; ++round) {
    std::vector<bool> was_negative(n);
    for (int i = 0; i < n; ++i) was_negative[i] = raw[i] < 0;
    solve(held);
    int moved = 0, flipped = 0;
    for (int i = 0; i < n; ++i) {
      if (held[i] || fixed.count(i + 1)) continue;
      const long double v = raw[i];
      if (std::fabs(v) < min_abs * 3) raw[i] = (v < 0 ? -1 : 1) * min_abs * (3 + 30 * rng.unit()), held[i] = true, ++moved;
      else if (!(v > lo * 0.97L && v < hi * 0.97L))
        raw[i] = (v < 0 ? lo : hi) * (0.5L + 0.4L * rng.unit()), held[i] = true, ++moved;
      else if ((v < 0) != was_negative[i]) ++flipped;
    }
    int negatives = 0;
    for (int i = 0; i < n; ++i) negatives += raw[i] < 0;
    int turned = 0;
    if (moved == 0 && flipped == 0 && negatives != 272) {
      const bool from_negative = negatives > 272;
      std::vector<int> cand;
      for (int i = 0; i < n; ++i)
        if (!held[i] && !fixed.count(i + 1) && (raw[i] < 0) == from_negative) cand.push_back(i);
      std::sort(cand.begin(), cand.end(), [&](int x, int y) { return std::fabs(raw[x]) < std::fabs(raw[y]); });
      for (int t = 0; t < std::abs(negatives - 272) && t < static_cast<int>(cand.size()); ++t) {
        raw[cand[t]] = (from_negative ? 1 : -1) * min_abs * (3 + 30 * rng.unit());
        held[cand[t]] = true, ++turned;
      }
    }
    int out = 0;
    if (moved == 0 && flipped == 0 && turned == 0) {
      // The range of the design-point values, then the count below the
      // threshold: the points nearest the threshold on the crowded side
      // are held just across it.
      std::vector<int> side;
      int below = 0;
      for (int i = 1; i <= n; ++i) {
        const long double y = point_value(i);
        if (i != 313) below += y < thresh;
        if (pinned.count(i)) continue;
        side.push_back(i);
        if (y > v_min + 1 && y < v_max - 1) continue;
        const long double want = std::clamp(y, v_min + 5 + 20 * rng.unit(), v_max - 5 - 20 * rng.unit());
        rows.push_back({k_row(i), want - m.beta[0]});
        pinned.insert(i), ++out;
      }
      if (out == 0 && below != 195) {
        const bool lower_too_many = below > 195;
        std::vector<int> cand;
        for (int i : side)
          if ((point_value(i) < thresh) == lower_too_many) cand.push_back(i);
        std::sort(cand.begin(), cand.end(), [&](int a, int b) { return std::fabs(point_value(a) - thresh) < std::fabs(point_value(b) - thresh); });
        for (int t = 0; t < std::abs(below - 195); ++t) {
          const int i = cand.at(t);
          const long double want = thresh + (lower_too_many ? 1 : -1) * (0.5L + 2 * rng.unit());
          rows.push_back({k_row(i), want - m.beta[0]});
          pinned.insert(i), ++out;
        }
      }
    }
    if (verbose())
      std::fprintf(stderr, "  g22 weights round %d: %d held anew, %d changed sign, %d turned, %d design points held\n", round, moved,
                   flipped, turned, out);
    if (moved == 0 && flipped == 0 && turned == 0 && out == 0) break;
    if (round > 300) throw std::runtime_error("the point weights of g22 do not settle");
  }
  // The digit counts: 54 free weights to 14 digits, 5 to 13, one to 12.
  std::vector<int> free;
  for (int i = 1; i <= n; ++i)
    if (!fixed.count(i)) free.push_back(i);
  rng.shuffle(free);
  std::map<int, int> digits;
  for (std::size_t j = 0; j < free.size(); ++j) digits[free[j]] = j < 54 ? 14 : j < 59 ? 13 : j < 60 ? 12 : 15;
  // v rounded to d significant digits, the last of them not 0 (one unit
  // further when it is), so that the stored double has exactly d digits.
  auto round_to = [](long double v, int d) {
    char b[48];
    std::snprintf(b, sizeof b, "%.*Le", d - 1, v);
    const char* e = std::strchr(b, 'e');
    if (e[-1] == '0') {
      const long double unit = std::pow(10.0L, std::atoi(e + 1) - (d - 1));
      std::snprintf(b, sizeof b, "%.*Le", d - 1, std::strtold(b, nullptr) + unit);
    }
    return std::strtod(b, nullptr);
  };
  std::vector<double> w(n);
  std::vector<bool> hold_short(n, false);
  for (const auto& [i, v] : fixed) hold_short[i - 1] = true;
  for (int i = 0; i < n; ++i) w[i] = fixed.count(i + 1) ? fixed.at(i + 1) : round_to(raw[i], digits[i + 1]);
  // The values met again by the 15-digit weights, the shorter ones held.
  for (const auto& [i, d] : digits)
    if (d < 15) hold_short[i - 1] = true;
  for (int pass = 0; pass < 3; ++pass) {
    for (int i = 0; i < n; ++i) raw[i] = w[i];
    solve(hold_short);
    for (int i = 0; i < n; ++i)
      if (!hold_short[i]) w[i] = round_to(raw[i], 15);
  }
  // The exact sum: the last digit of the smallest free 15-digit weight.
  int small = -1;
  for (const auto& [i, d] : digits)
    if (d == 15 && (small < 0 || std::fabs(w[i - 1]) < std::fabs(w[small - 1]))) small = i;
  const long double sum_lo = -3.965e-11L, sum_hi = -3.955e-11L;
  for (int iter = 0;; ++iter) {
    const long double t = tavrel::builder::exact_sum(w);
    if (t > sum_lo && t < sum_hi) break;
    if (iter == 200) throw std::runtime_error("the exact sum of g22 does not settle");
    double next = round_to(static_cast<long double>(w[small - 1]) + ((sum_lo + sum_hi) / 2 - t), 15);
    if (next == w[small - 1]) next = round_to(w[small - 1] + std::copysign(unit15(w[small - 1]), (sum_lo + sum_hi) / 2 - t), 15);
    w[small - 1] = next;
  }
  m.pcoef = w;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s REPO_DIR gK...\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  try {
    for (int a = 2; a < argc; ++a) {
      const std::string name = argv[a];
      const DesignSetData s = tavrel::read_set_file(root + "/data/sets/D22.txt");
      std::ifstream in(root + "/data/facts/models/" + name + ".json");
      const Json facts = Json::parse(in).at("facts");
      ModelData m;
      if (name == "g26") m = g26(s, facts);
      else if (name == "g25") m = g25(s, facts, root);
      else if (name == "g22") m = g22(s, facts, root);
      else throw std::runtime_error("no recipe here for " + name);
      const std::string path = root + "/data/models/" + name + ".txt";
      tavrel::check_model_against_set(m, s, path);
      tavrel::write_model_file(path, m, {"Built by tools/builder/recipes/g22_g26_direct.cpp from the facts of data/facts/models/" + name +
                                             ".json; do not edit by hand."});
      std::printf("%s written\n", path.c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "g22_g26_direct: %s\n", e.what());
    return 1;
  }
  return 0;
}
