// Builds the tables of the models g34, g35 and g37 over design set D22. Their
// facts state no value of the prediction at a finite input, only the trend,
// the output scalars, many entries of theta and pcoef, and bounds, counts and
// sums of the weights; so the weights are chosen directly rather than
// interpolated from responses:
//   - theta: every stated entry as given, the inputs at the floor
//     0.001 / w(k)^1.9 (w the width of input k) at the floor value of their
//     width, a few inputs just above the floor where the facts say so, and
//     the rest drawn log-uniform (fixed seed) in a band of scaled weights,
//     each a distinct 15-digit decimal; for g37 the free scaled weights are
//     then scaled to the stated total;
//   - pcoef: every stated entry as given, the others drawn log-uniform with
//     the stated number of negative ones, each side scaled to its stated
//     total (half the sum of magnitudes), rounded to 15 digits, and the
//     exact sum brought into its stated window by stepping the 15th digit of
//     the smallest free weight.
// Writes data/models/gK.txt.
//
// usage: build/tools/builder/recipes/g34_g37_direct REPO_DIR gK...
// then check with build/tools/facts/check_facts REPO_DIR data/facts/models/gK.json.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "last_bits.h"
#include "prng.h"
#include "response_model.h"
#include "table_files.h"

using tavrel::DesignSetData;
using tavrel::ModelData;
using tavrel::builder::Prng;

namespace {

using tavrel::builder::exact_sum;

double dec(const char* s) { return std::strtod(s, nullptr); }

// The double nearest v rounded to 15 significant digits.
double round15(long double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.14Le", v);
  return std::strtod(b, nullptr);
}

// One unit of the 15th significant digit of v.
long double unit15(double v) { return std::pow(10.0L, std::floor(std::log10(std::fabs(static_cast<long double>(v)))) - 14); }

// The width of input k: upper(k) - lower(k), which is also its spread in D22.
long double width(int k) {
  if (k == 10 || (k >= 118 && k <= 121)) return 1.7L;
  if (k == 67 || k == 113) return 1.8L;
  if (k == 116 || k == 117) return 2.0L;
  if (k == 122 || k == 123) return 0.5L;
  if (k == 124) return 1.0L;
  return 1.5L;
}

// 0.001 / w^1.9 to 15 significant digits, per width.
double floor_theta(int k) {
  const long double w = width(k);
  if (w == 1.5L) return dec("0.000462835441774405");
  if (w == 1.7L) return dec("0.000364877471230023");
  if (w == 1.8L) return dec("0.000327327309140129");
  if (w == 2.0L) return dec("0.000267943365634073");
  if (w == 0.5L) return dec("0.00373213196614723");
  return dec("0.001");
}

long double scaled(double theta, int k) { return theta * std::pow(width(k), 1.9L); }

struct ThetaRule {
  std::map<int, const char*> fixed;
  std::vector<int> floor_named;   // inputs at the floor value of their width
  int floor_common = 0;           // width-1.5 inputs at the common floor value, named ones included
  std::vector<int> common_named;  // among them
  std::vector<int> near_floor;    // just above the floor: a relative 2e-9 to 2.5e-8
  long double free_lo = 0, free_hi = 0;  // band of the scaled weight of the free inputs
  long double free_total = 0;     // when not 0: the sum of all scaled weights, met by scaling the free ones
};

std::vector<double> build_theta(const ThetaRule& t, Prng& rng) {
  std::vector<double> theta(124, 0.0);
  std::set<int> taken;
  for (const auto& [k, v] : t.fixed) theta[k - 1] = dec(v), taken.insert(k);
  for (int k : t.floor_named) theta[k - 1] = floor_theta(k), taken.insert(k);
  std::vector<int> common = t.common_named;
  for (int k : common) theta[k - 1] = floor_theta(k), taken.insert(k);
  for (int k : t.near_floor) taken.insert(k);
  std::vector<int> pool;
  for (int k = 1; k <= 124; ++k)
    if (width(k) == 1.5L && !taken.count(k)) pool.push_back(k);
  rng.shuffle(pool);
  for (int n = 0; static_cast<int>(common.size()) < t.floor_common; ++n) {
    common.push_back(pool.at(n));
    theta[pool[n] - 1] = floor_theta(pool[n]);
    taken.insert(pool[n]);
  }
  std::set<double> used(theta.begin(), theta.end());
  used.erase(0.0);  // the entries not yet chosen
  for (int k : t.near_floor) {
    double v;
    do v = round15(floor_theta(k) * (1 + 2e-9L + 2.3e-8L * rng.unit()));
    while (used.count(v));
    theta[k - 1] = v;
    used.insert(v);
  }
  const long double log_lo = std::log(t.free_lo), log_hi = std::log(t.free_hi);
  std::vector<int> free;
  for (int k = 1; k <= 124; ++k) {
    if (taken.count(k)) continue;
    double v;
    do v = round15(std::exp(log_lo + (log_hi - log_lo) * rng.unit()) / std::pow(width(k), 1.9L));
    while (used.count(v));
    theta[k - 1] = v;
    used.insert(v);
    free.push_back(k);
  }
  if (t.free_total != 0) {
    long double fixed_sum = 0, free_sum = 0;
    for (int k = 1; k <= 124; ++k)
      (std::count(free.begin(), free.end(), k) ? free_sum : fixed_sum) += scaled(theta[k - 1], k);
    const long double f = (t.free_total - fixed_sum) / free_sum;
    for (int k : free) theta[k - 1] = round15(theta[k - 1] * f);
    for (int k : free)
      if (!(scaled(theta[k - 1], k) > t.free_lo * f * 0.999L && scaled(theta[k - 1], k) < t.free_hi * f * 1.001L))
        throw std::runtime_error("a free theta leaves its band");
  }
  if (std::set<double>(theta.begin(), theta.end()).size() != used.size()) throw std::runtime_error("theta values collide");
  return theta;
}

struct PcoefRule {
  std::map<int, const char*> fixed;
  int negative = 0;
  long double lo = 0, hi = 0;            // the free weights lie strictly inside
  long double min_abs = 0;               // and are larger than this in magnitude
  long double draw_lo = 0, draw_hi = 0;  // magnitudes drawn log-uniform, before scaling
  long double abs_sum = 0;               // sum of magnitudes, half on each side
  long double sum_lo = 0, sum_hi = 0;    // the exact sum lies within
  bool distinct = false;                 // no two weights equal
};

std::vector<double> build_pcoef(const PcoefRule& p, Prng& rng) {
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
  rng.shuffle(free);
  const long double log_lo = std::log(p.draw_lo), log_hi = std::log(p.draw_hi);
  std::vector<long double> raw(n, 0);
  long double pos = 0, neg = 0;
  for (std::size_t m = 0; m < free.size(); ++m) {
    const long double a = std::exp(log_lo + (log_hi - log_lo) * rng.unit());
    const bool is_neg = static_cast<int>(m) < negative;
    raw[free[m] - 1] = is_neg ? -a : a;
    (is_neg ? neg : pos) += a;
  }
  // Each side to half the sum of magnitudes: a zero sum.
  const long double half = p.abs_sum / 2;
  const long double sp = (half - fixed_pos) / pos, sn = (half - fixed_neg) / neg;
  std::set<double> used;
  for (int i = 1; i <= n; ++i)
    if (fixed[i - 1]) used.insert(w[i - 1]);
  for (int i : free) {
    const long double v = raw[i - 1] * (raw[i - 1] > 0 ? sp : sn);
    if (!(v > p.lo && v < p.hi && std::fabs(v) > p.min_abs)) throw std::runtime_error("a free weight leaves its bounds: change the draw");
    double r = round15(v);
    while (p.distinct && used.count(r)) r = round15(r + unit15(r));
    w[i - 1] = r;
    used.insert(r);
  }
  // The exact sum: step the smallest free weight in its 15th digit.
  int small = free[0];
  for (int i : free)
    if (std::fabs(w[i - 1]) < std::fabs(w[small - 1])) small = i;
  const long double target = (p.sum_lo + p.sum_hi) / 2;
  for (int iter = 0; iter < 100; ++iter) {
    const long double s = exact_sum(w);
    if (s >= p.sum_lo && s <= p.sum_hi) {
      if (p.distinct && std::set<double>(w.begin(), w.end()).size() != w.size()) throw std::runtime_error("two weights are equal");
      return w;
    }
    double next = round15(static_cast<long double>(w[small - 1]) + (target - s));
    if (next == w[small - 1]) next = round15(w[small - 1] + std::copysign(unit15(w[small - 1]), target - s));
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

ModelData g34(const DesignSetData& s) {
  Prng rng(0x3441);
  ModelData m = model(s, "g34", 1, "-58.0488907698883", "0.0199425007973256", "6.28058839693233");
  ThetaRule t;
  t.fixed = {{1, "0.000462835441774405"}, {2, "0.000462835441774405"}, {3, "0.000561346999387008"},
             {4, "0.000677226076848582"}, {5, "0.00523425523141847"},  {6, "0.000462835441774405"},
             {122, "0.00373213196614723"}, {123, "0.00373213196614723"}, {124, "0.001"},
             {37, "2.26701237657482"},     {42, "1.17226807600862"},    {32, "0.462835441774405"}};
  // At the floor: the four of width 1.7 but input 120, both of width 1.8 and
  // both of width 2.0; 80 of width 1.5 share the common floor value.
  t.floor_named = {10, 118, 119, 121, 67, 113, 116, 117};
  t.floor_common = 80;
  t.common_named = {1, 2, 6, 7, 9, 11};
  t.near_floor = {13, 18, 85, 97, 120};
  // The free inputs: scaled weights inside the band, below theta(32).
  t.free_lo = 0.002L, t.free_hi = 0.5L;
  m.theta = build_theta(t, rng);
  PcoefRule p;
  p.fixed = {{1, "-0.0105932210661892"}, {2, "3.96105919870226"},   {3, "0.592032552042095"},
             {4, "-5.44838225156231"},   {5, "-0.142480586607817"}, {6, "-0.0759425051815006"},
             {512, "5.59409303070272"},  {513, "3.54265750897696"}, {514, "7.83644050691746"},
             {467, "-9.23235683703546"}, {504, "8.67852034935922"}, {226, "0.00334079003633442"}};
  p.negative = 267;
  p.lo = -9.2, p.hi = 8.6;
  p.min_abs = 0.004L;
  p.draw_lo = 0.02L, p.draw_hi = 4.0L;
  // Each side 336.837 to six digits, and beta(1) less the negative side
  // -330.557 to six digits: 336.8372 on either side.
  p.abs_sum = 2 * 336.8372L;
  p.sum_lo = 2.46e-14L, p.sum_hi = 2.54e-14L;
  m.pcoef = build_pcoef(p, rng);
  return m;
}

ModelData g35(const DesignSetData& s) {
  Prng rng(0x3541);
  ModelData m = model(s, "g35", 0, "0.0", "732.249285911221", "287.608704095229");
  ThetaRule t;
  t.fixed = {{1, "0.000462835441774405"}, {2, "0.000581663286506928"}, {3, "0.000462835441774405"},
             {4, "0.00583275042799417"},  {5, "0.00722794527366091"},  {124, "0.00370073597809049"},
             {113, "0.000327327309140129"}, {122, "3.3793771545015"}};
  t.floor_common = 86;
  t.common_named = {1, 3, 7, 9, 11};
  // The 38 other inputs, each with a value of its own: scaled weights in the
  // band, every theta above theta(113) and below theta(122).
  t.free_lo = 0.002L, t.free_hi = 0.5L;
  m.theta = build_theta(t, rng);
  // The smallest magnitude, at a point of our choice (the facts name none).
  PcoefRule p;
  p.fixed = {{1, "-92.3263702130715"}, {2, "-441.184315517651"}, {3, "37.5122286563528"},
             {4, "-13.9880947432454"}, {5, "25.2536105825944"},  {514, "1151.25128254968"},
             {421, "-1923.97762403833"}, {407, "1785.71004959523"}, {250, "0.178213552680407"}};
  p.negative = 273;
  p.lo = -1900, p.hi = 1750;
  p.min_abs = 0.2L;
  p.draw_lo = 5, p.draw_hi = 700;
  p.abs_sum = 1.1e5L;
  p.sum_lo = -1.64e-11L, p.sum_hi = -1.56e-11L;
  p.distinct = true;
  m.pcoef = build_pcoef(p, rng);
  return m;
}

ModelData g37(const DesignSetData& s) {
  Prng rng(0x3741);
  ModelData m = model(s, "g37", 1, "2.64302543586074", "0.0490021867047648", "3.18473138143527");
  ThetaRule t;
  t.fixed = {{1, "0.00064454530555502"}, {2, "0.000462835441774405"}, {3, "0.000462835441774405"},
             {124, "0.001"},             {116, "0.0448077394700881"},  {122, "0.618171169875313"},
             {32, "0.0521639157810566"}, {119, "0.0335679311506389"},  {5, "0.0352738060184161"},
             {66, "0.0322909895561724"}, {74, "0.0284840190278476"},   {62, "0.0210270081420771"},
             {123, "0.168528587467774"}, {69, "0.020760845388589"}};
  t.floor_named = {7,  8,  9,  10, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 23, 25, 26, 27, 29, 34, 35,
                   39, 40, 44, 47, 48, 50, 51, 52, 55, 60, 65, 68, 79, 80, 81, 82, 84, 88, 91, 94, 95,
                   96, 97, 98, 99, 100, 101, 102, 103, 105, 106, 107, 108, 109, 110, 111, 112, 115, 121};
  // The 50 free inputs: scaled weights above the floor and below the tenth
  // largest (input 69, 0.0449), adding up with the rest to 1.415.
  t.free_lo = 0.003L, t.free_hi = 0.03L;
  t.free_total = 1.415L;
  m.theta = build_theta(t, rng);
  PcoefRule p;
  p.fixed = {{1, "-1.45182917003726"}, {2, "-2.82189981029117"}, {3, "-0.525175177225033"},
             {514, "1.17594442744381"}, {21, "-27.8582100965941"}, {494, "15.7084063936397"}};
  p.negative = 250;
  p.lo = -27, p.hi = 15;
  p.draw_lo = 0.05L, p.draw_hi = 6.0L;
  p.abs_sum = 2 * 523.0L;
  p.sum_lo = -4e-13L, p.sum_hi = 4e-13L;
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
      if (name == "g34") m = g34(s);
      else if (name == "g35") m = g35(s);
      else if (name == "g37") m = g37(s);
      else throw std::runtime_error("no recipe here for " + name);
      const std::string path = root + "/data/models/" + name + ".txt";
      tavrel::check_model_against_set(m, s, path);
      tavrel::write_model_file(path, m, {"Built by tools/builder/recipes/g34_g37_direct.cpp from the facts of data/facts/models/" + name +
                                             ".json; do not edit by hand."});
      std::printf("%s written\n", path.c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "g34_g37_direct: %s\n", e.what());
    return 1;
  }
  return 0;
}
