// Builds the tables of the models over design set D22 whose facts bound
// their weights but state no value of the prediction inside the design
// range: g23 and g24. Every stated value is set as given; the free weights
// theta are drawn (fixed seed) inside the scale band their facts allow, the
// free point weights inside their stated range with the stated number of
// negative ones, then scaled to the stated sum of magnitudes with a zero
// sum, and the exact sum is brought to its stated value by stepping the
// last digit of one small free weight. Writes data/models/gK.txt.
//
// usage: g22_g33_direct REPO_DIR gK...
// build (from the repository root):
//   g++ -std=c++20 -O2 -ffp-contract=off -I models tools/builder/recipes/g22_g33_direct.cpp
//       models/table_files.cpp models/response_model.cpp -lmpfr -lgmp -o build/g22_g33_direct
// then check with build/tools/facts/check_facts REPO_DIR data/facts/models/gK.json.
#include <mpfr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "table_files.h"

using tavrel::DesignSetData;
using tavrel::ModelData;

namespace {

double dec(const char* s) { return std::strtod(s, nullptr); }

// The double nearest v rounded to 15 significant digits.
double round15(long double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.14Le", v);
  return std::strtod(b, nullptr);
}

double exact_sum(const std::vector<double>& v) {
  mpfr_t acc, term;
  mpfr_init2(acc, 2400);
  mpfr_init2(term, 64);
  mpfr_set_zero(acc, 1);
  for (double d : v) {
    mpfr_set_d(term, d, MPFR_RNDN);
    mpfr_add(acc, acc, term, MPFR_RNDN);
  }
  const double r = mpfr_get_d(acc, MPFR_RNDN);
  mpfr_clear(acc);
  mpfr_clear(term);
  return r;
}

std::vector<int> span(int a, int b) {
  std::vector<int> v;
  for (int k = a; k <= b; ++k) v.push_back(k);
  return v;
}

std::vector<int> width_15() {
  std::vector<int> v = span(1, 9);
  for (int k : span(11, 66)) v.push_back(k);
  for (int k : span(68, 112)) v.push_back(k);
  v.push_back(114);
  v.push_back(115);
  return v;
}

// The width of input k: the decimal width of variable k's bounds.
long double width(int k) {
  if (k == 10 || (k >= 118 && k <= 121)) return 1.7L;
  if (k == 67 || k == 113) return 1.8L;
  if (k == 116 || k == 117) return 2.0L;
  if (k == 122 || k == 123) return 0.5L;
  if (k == 124) return 1.0L;
  return 1.5L;
}

// 0.001 / w^1.9 as stated, to 15 significant digits, per width.
double floor_theta(int k) {
  const long double w = width(k);
  if (w == 1.5L) return dec("0.000462835441774405");
  if (w == 1.7L) return dec("0.000364877471230023");
  if (w == 1.8L) return dec("0.000327327309140129");
  if (w == 2.0L) return dec("0.000267943365634073");
  if (w == 0.5L) return dec("0.00373213196614723");
  return dec("0.001");
}

struct ThetaSpec {
  std::map<int, const char*> fixed;
  std::vector<int> floor_named;  // inputs at the floor value of their width
  int floor_common = 0;          // how many width-1.5 inputs share the common floor value
  std::vector<int> common_named; // among them
  long double free_lo = 0, free_hi = 0;  // band of the scaled weight of the free inputs
};

struct PcoefSpec {
  std::map<int, const char*> fixed;
  int negative = 0;
  long double lo = 0, hi = 0;    // the free weights lie strictly inside
  long double draw_lo = 0, draw_hi = 0;  // magnitudes drawn log-uniform, before scaling
  long double abs_sum = 0;       // sum of magnitudes
  long double sum_lo = 0, sum_hi = 0;    // the exact sum lies within
};

std::vector<double> build_theta(const ThetaSpec& t, std::mt19937_64& rng) {
  std::vector<double> theta(124, 0.0);
  std::set<int> taken;
  for (const auto& [k, v] : t.fixed) theta[k - 1] = dec(v), taken.insert(k);
  for (int k : t.floor_named) theta[k - 1] = floor_theta(k), taken.insert(k);
  std::vector<int> common = t.common_named;
  for (int k : common) theta[k - 1] = floor_theta(k), taken.insert(k);
  std::vector<int> pool;
  for (int k : width_15())
    if (!taken.count(k)) pool.push_back(k);
  std::shuffle(pool.begin(), pool.end(), rng);
  for (int n = 0; static_cast<int>(common.size()) < t.floor_common; ++n) {
    common.push_back(pool.at(n));
    theta[pool[n] - 1] = floor_theta(pool[n]);
    taken.insert(pool[n]);
  }
  std::uniform_real_distribution<long double> u(std::log(t.free_lo), std::log(t.free_hi));
  std::set<double> used(theta.begin(), theta.end());
  for (int k = 1; k <= 124; ++k) {
    if (taken.count(k)) continue;
    double v;
    do v = round15(std::exp(u(rng)) / std::pow(width(k), 1.9L));
    while (used.count(v));
    theta[k - 1] = v;
    used.insert(v);
  }
  return theta;
}

std::vector<double> build_pcoef(const PcoefSpec& p, std::mt19937_64& rng) {
  const int n = 514;
  std::vector<double> w(n, 0.0);
  std::vector<bool> fixed(n, false);
  long double fixed_pos = 0, fixed_neg = 0;
  int negative = p.negative;
  for (const auto& [i, v] : p.fixed) {
    w[i - 1] = dec(v);
    fixed[i - 1] = true;
    (w[i - 1] > 0 ? fixed_pos : fixed_neg) += std::fabs(w[i - 1]);
    negative -= w[i - 1] < 0;
  }
  std::vector<int> free;
  for (int i = 1; i <= n; ++i)
    if (!fixed[i - 1]) free.push_back(i);
  std::shuffle(free.begin(), free.end(), rng);
  std::uniform_real_distribution<long double> u(std::log(p.draw_lo), std::log(p.draw_hi));
  std::vector<long double> raw(n, 0);
  long double pos = 0, neg = 0;
  for (std::size_t m = 0; m < free.size(); ++m) {
    const long double a = std::exp(u(rng));
    raw[free[m] - 1] = static_cast<int>(m) < negative ? -a : a;
    (static_cast<int>(m) < negative ? neg : pos) += a;
  }
  // Half of the magnitudes on each side: a zero sum.
  const long double half = p.abs_sum / 2;
  const long double sp = (half - fixed_pos) / pos, sn = (half - fixed_neg) / neg;
  for (int i : free) {
    const long double v = raw[i - 1] * (raw[i - 1] > 0 ? sp : sn);
    if (!(v > p.lo && v < p.hi)) throw std::runtime_error("a free weight leaves the range: widen the draw");
    w[i - 1] = round15(v);
  }
  // The exact sum: step the smallest free weight in its last digit.
  int small = free[0];
  for (int i : free)
    if (std::fabs(w[i - 1]) < std::fabs(w[small - 1])) small = i;
  for (int iter = 0; iter < 100; ++iter) {
    const long double s = exact_sum(w);
    if (s >= p.sum_lo && s <= p.sum_hi) return w;
    const long double target = (p.sum_lo + p.sum_hi) / 2;
    double next = round15(static_cast<long double>(w[small - 1]) + (target - s));
    if (next == w[small - 1]) {
      // Below one step of the 15th digit: one step towards the target.
      char b[40];
      std::snprintf(b, sizeof b, "%.14e", w[small - 1]);
      const int e = std::atoi(std::strchr(b, 'e') + 1);
      next = round15(static_cast<long double>(w[small - 1]) + std::copysign(std::pow(10.0L, e - 14), target - s));
    }
    w[small - 1] = next;
  }
  throw std::runtime_error("the exact sum does not settle");
}

ModelData model(const DesignSetData& s, const char* name, int uselog, const char* offset, const char* sigmasqr,
                const char* beta1) {
  ModelData m;
  m.name = name;
  m.set = s.name;
  m.nin = s.nin;
  m.npts = s.npts;
  m.nused = s.npts;
  m.uselog = uselog;
  m.p = dec("1.9");
  m.evp = 0.0;
  m.offset = dec(offset);
  m.sigmasqr = dec(sigmasqr);
  m.beta.assign(m.nin + 1, 0.0);
  m.beta[0] = dec(beta1);
  return m;
}

ModelData g23(const DesignSetData& s) {
  std::mt19937_64 rng(0x2301);
  ModelData m = model(s, "g23", 1, "27.38795", "0.0120345981630228", "4.60485609607209");
  ThetaSpec t;
  t.fixed = {{1, "0.0164828587160825"}, {2, "0.00854206275085353"}, {4, "0.00687296429924784"},
             {124, "0.0495965908333182"}, {122, "2.14025248375856"}, {123, "0.521233106533318"},
             {119, "0.364877471230023"}, {120, "0.212917287812371"}, {66, "0.159323046509821"},
             {117, "0.000267943365634073"}};
  t.floor_named = {10, 121};
  t.floor_common = 62;
  t.common_named = {3, 7, 8, 12};
  // Free inputs: scaled weights well inside the band, below theta(66).
  t.free_lo = 0.002L, t.free_hi = 0.2L;
  m.theta = build_theta(t, rng);
  PcoefSpec p;
  p.fixed = {{1, "0.0704611018682322"}, {2, "2.01433616137267"}, {3, "0.19431465144745"}, {4, "-1.17413914682684"},
             {512, "-9.83408004372831"}, {513, "2.05089587617208"}, {514, "13.1717561348675"},
             {201, "0.00078862754589393"}};
  p.negative = 262;
  p.lo = -9.8, p.hi = 13.1;
  p.draw_lo = 0.01L, p.draw_hi = 3.0L;
  p.abs_sum = 344.32L;
  p.sum_lo = 5.96e-14L, p.sum_hi = 6.04e-14L;
  m.pcoef = build_pcoef(p, rng);
  return m;
}

ModelData g24(const DesignSetData& s) {
  std::mt19937_64 rng(0x2401);
  ModelData m = model(s, "g24", 0, "0.0", "7540.68233033082", "744.068726435469");
  ThetaSpec t;
  t.fixed = {{1, "0.000562091377984696"}, {3, "0.000590479471243342"}, {4, "0.00153268059755666"},
             {5, "0.00311766778838058"}, {37, "2.82336170842165"}};
  // At the floor: 113 (the smallest weight), 124 (theta 0.001), the four
  // inputs of width 1.7 that share a value, and input 123: 97 with the 90.
  t.floor_named = {10, 118, 120, 121, 113, 123, 124};
  t.floor_common = 90;
  t.common_named = {2};
  // Free inputs: above theta(1)'s scaled weight 0.0012, below theta(37).
  t.free_lo = 0.0013L, t.free_hi = 0.5L;
  m.theta = build_theta(t, rng);
  PcoefSpec p;
  p.fixed = {{1, "-324.974037245573"}, {2, "-127.463841844033"}, {3, "-616.346815909937"}, {4, "-1102.5600828678"},
             {5, "87.0096623406334"}, {469, "-4967.45510254094"}, {120, "3688.13891484724"}};
  p.negative = 250;
  p.lo = -4900, p.hi = 3600;
  p.draw_lo = 20, p.draw_hi = 1500;
  p.abs_sum = 2.985e5L;
  p.sum_lo = -5e-12L, p.sum_hi = 5e-12L;
  m.pcoef = build_pcoef(p, rng);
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
    const DesignSetData s = tavrel::read_set_file(root + "/data/sets/D22.txt");
    for (int a = 2; a < argc; ++a) {
      const std::string name = argv[a];
      ModelData m;
      if (name == "g23") m = g23(s);
      else if (name == "g24") m = g24(s);
      else throw std::runtime_error("no recipe here for " + name);
      const std::string path = root + "/data/models/" + name + ".txt";
      tavrel::check_model_against_set(m, s, path);
      tavrel::write_model_file(path, m, {"Built by tools/builder/recipes/g22_g33_direct.cpp from the facts of data/facts/models/" + name +
                                             ".json; do not edit by hand."});
      std::printf("%s written\n", path.c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "g22_g33_direct: %s\n", e.what());
    return 1;
  }
  return 0;
}
