// Builds the tables of the models over design set D22 whose facts bound
// their weights and state at most a few values of the prediction: g23, g24
// and g33. Every stated value is set as given; the free weights
// theta are drawn (fixed seed) inside the scale band their facts allow, the
// free point weights inside their stated range with the stated number of
// negative ones, then scaled to the stated sum of magnitudes with a zero
// sum; stated predictions, the sum and the sum of magnitudes are then met
// together by the least change of the free weights (repeated after the
// rounding to 15 digits), and the exact sum is brought to its stated value
// by stepping the last digit of one small free weight. Writes
// data/models/gK.txt.
//
// usage: build/tools/builder/recipes/g22_g33_direct REPO_DIR gK...
// then check with build/tools/facts/check_facts REPO_DIR data/facts/models/gK.json.
#include <Eigen/Dense>
#include <mpfr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "kriging.h"
#include "last_bits.h"
#include "prng.h"
#include "recipe_common.h"
#include "response_model.h"
#include "table_files.h"

using tavrel::DesignSetData;
using tavrel::ModelData;

namespace {

using tavrel::builder::dec;
using tavrel::builder::exact_sum;
using tavrel::builder::round15;
using tavrel::builder::d22::build_theta;
using tavrel::builder::d22::ThetaRule;

struct PcoefRule {
  std::map<int, const char*> fixed;
  int negative = 0;
  long double lo = 0, hi = 0;    // the free weights lie strictly inside
  long double draw_lo = 0, draw_hi = 0;  // magnitudes drawn log-uniform, before scaling
  long double abs_sum = 0;       // sum of magnitudes
  long double sum_lo = 0, sum_hi = 0;    // the exact sum lies within
  struct Prediction {
    std::vector<double> x;  // the model input
    long double value, tol;
  };
  std::vector<Prediction> predictions;
};

double predict(const ModelData& m, const DesignSetData& s, const std::vector<double>& x) {
  std::vector<double> dxp(static_cast<std::size_t>(s.npts) * s.nin);
  return tavrel::predict_reference(tavrel::tables_of(m, s), x.data(), dxp.data());
}

// Moves the free weights by the least change that meets the stated
// predictions, the sum of magnitudes (signs kept) and the sum, then rounds
// them to 15 digits; repeated until every stated prediction is within a
// fifth of its tolerance. Only for models on the natural scale.
void meet_conditions(const PcoefRule& p, const DesignSetData& s, ModelData& m, std::vector<int> free) {
  using Mat = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;
  using Vec = Eigen::Matrix<long double, Eigen::Dynamic, 1>;
  const int nc = static_cast<int>(p.predictions.size()) + 2;
  // The correlations of every design point with each stated input, formed
  // as the prediction forms them.
  std::vector<std::vector<double>> corr;
  for (const auto& c : p.predictions) corr.push_back(tavrel::builder::correlations(tavrel::tables_of(m, s), c.x.data()));
  for (int iter = 0; iter < 60; ++iter) {
    const int nf = static_cast<int>(free.size());
    Mat C(nc, nf);
    Vec res(nc);
    bool done = true;
    for (std::size_t c = 0; c < p.predictions.size(); ++c) {
      for (int j = 0; j < nf; ++j) C(c, j) = corr[c][free[j] - 1];
      res(c) = p.predictions[c].value - predict(m, s, p.predictions[c].x);
      done = done && std::fabs(res(c)) <= p.predictions[c].tol / 5;
    }
    long double total = 0, mag = 0;
    for (double w : m.pcoef) total += w, mag += std::fabs(w);
    for (int j = 0; j < nf; ++j) C(nc - 2, j) = 1, C(nc - 1, j) = m.pcoef[free[j] - 1] < 0 ? -1 : 1;
    res(nc - 2) = (p.sum_lo + p.sum_hi) / 2 - total;
    res(nc - 1) = p.abs_sum - mag;
    done = done && std::fabs(res(nc - 1)) <= p.abs_sum * 1e-7L;
    if (done) return;
    const Vec d = C.transpose() * (C * C.transpose()).ldlt().solve(res);
    if (std::getenv("G22_G33_VERBOSE"))
      std::fprintf(stderr, "  round %d: largest change %.3Lg, %d weights free\n", iter, d.cwiseAbs().maxCoeff(), nf);
    // A weight that the step would take across zero or out of the range
    // stops short, inside, and is held from then on.
    std::vector<int> keep;
    const long double margin = std::max(p.draw_lo, 1e-3L);
    for (int j = 0; j < nf; ++j) {
      double& w = m.pcoef[free[j] - 1];
      const long double v = w + d(j);
      if (v > p.lo && v < p.hi && (v < 0) == (w < 0) && std::fabs(v) >= margin) {
        w = round15(v);
        keep.push_back(free[j]);
      } else {
        const bool neg = w < 0;
        long double t = std::clamp<long double>(v, p.lo * 0.9L, p.hi * 0.9L);
        if ((t < 0) != neg || std::fabs(t) < margin) t = neg ? -margin : margin;
        w = round15(t);
      }
    }
    free = keep;
  }
  throw std::runtime_error("the stated predictions are not met");
}

std::vector<double> build_pcoef(const PcoefRule& p, const DesignSetData& s, ModelData& m, tavrel::builder::Prng& rng) {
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
  auto u = [&](tavrel::builder::Prng& r) { return log_lo + (log_hi - log_lo) * r.unit(); };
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
  if (!p.predictions.empty()) {
    m.pcoef = w;
    meet_conditions(p, s, m, free);
    w = m.pcoef;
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
  ModelData m = tavrel::builder::model_over(s);
  m.name = name;
  m.uselog = uselog;
  m.p = dec("1.9");
  m.evp = 0.0;
  m.offset = dec(offset);
  m.sigmasqr = dec(sigmasqr);
  m.beta[0] = dec(beta1);
  return m;
}

ModelData g23(const DesignSetData& s) {
  tavrel::builder::Prng rng(0x2301);
  ModelData m = model(s, "g23", 1, "27.38795", "0.0120345981630228", "4.60485609607209");
  ThetaRule t;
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
  PcoefRule p;
  p.fixed = {{1, "0.0704611018682322"}, {2, "2.01433616137267"}, {3, "0.19431465144745"}, {4, "-1.17413914682684"},
             {512, "-9.83408004372831"}, {513, "2.05089587617208"}, {514, "13.1717561348675"},
             {201, "0.00078862754589393"}};
  p.negative = 262;
  p.lo = -9.8, p.hi = 13.1;
  p.draw_lo = 0.01L, p.draw_hi = 3.0L;
  p.abs_sum = 344.32L;
  p.sum_lo = 5.96e-14L, p.sum_hi = 6.04e-14L;
  m.pcoef = build_pcoef(p, s, m, rng);
  return m;
}

ModelData g24(const DesignSetData& s) {
  tavrel::builder::Prng rng(0x2401);
  ModelData m = model(s, "g24", 0, "0.0", "7540.68233033082", "744.068726435469");
  ThetaRule t;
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
  PcoefRule p;
  p.fixed = {{1, "-324.974037245573"}, {2, "-127.463841844033"}, {3, "-616.346815909937"}, {4, "-1102.5600828678"},
             {5, "87.0096623406334"}, {469, "-4967.45510254094"}, {120, "3688.13891484724"}};
  p.negative = 250;
  p.lo = -4900, p.hi = 3600;
  p.draw_lo = 20, p.draw_hi = 1500;
  p.abs_sum = 2.985e5L;
  p.sum_lo = -5e-12L, p.sum_hi = 5e-12L;
  m.pcoef = build_pcoef(p, s, m, rng);
  return m;
}


ModelData g33(const DesignSetData& s) {
  tavrel::builder::Prng rng(0x3301);
  ModelData m = model(s, "g33", 0, "0.0", "592.43191671157", "295.544418676591");
  ThetaRule t;
  t.fixed = {{2, "0.000583110319447729"}, {3, "0.000652539461344184"}, {4, "0.00128066687863535"},
             {5, "0.00346200086727617"}, {124, "0.00499287194526155"}, {116, "0.267943365634073"},
             {119, "0.297285431006011"}, {66, "0.204470674484911"}, {122, "2.6997430591297"}};
  // At the floor: 117 (the smallest weight), 10 and 113, with the 83 of width 1.5.
  t.floor_named = {117, 10, 113};
  t.floor_common = 83;
  t.common_named = {1};
  t.free_lo = 0.002L, t.free_hi = 0.2L;
  // The scaled weights add up to 3.908: the free ones are scaled to it.
  t.free_total = 3.908L;
  m.theta = build_theta(t, rng);
  PcoefRule p;
  p.fixed = {{1, "-87.2541814522137"}, {2, "-291.106817196708"}, {3, "66.1156603522965"}, {514, "-620.418856161881"},
             {421, "-1412.10081020042"}, {407, "1524.04979532597"}, {279, "0.197628455455649"}};
  p.negative = 252;
  p.lo = -1400, p.hi = 1500;
  p.draw_lo = 5, p.draw_hi = 600;
  p.abs_sum = 92012;
  p.sum_lo = 1.86e-11L, p.sum_hi = 1.94e-11L;
  auto row = [&](int i) {
    std::vector<double> x(124);
    for (int k = 1; k <= 124; ++k) x[k - 1] = s.at(i, k);
    return x;
  };
  std::vector<double> lower(124), upper(124), mid(124);
  for (int k = 1; k <= 124; ++k) {
    double lo = s.at(1, k), hi = lo;
    for (int i = 2; i <= s.npts; ++i) lo = std::min(lo, s.at(i, k)), hi = std::max(hi, s.at(i, k));
    lower[k - 1] = lo, upper[k - 1] = hi, mid[k - 1] = (lo + hi) / 2;
  }
  p.predictions = {{row(1), 250.9205L, 1e-9L}, {row(2), 232.37166L, 1e-9L}, {row(3), 284.30728L, 1e-9L},
                   {row(514), 235.83864L, 1e-9L}, {lower, 330.7433193024L, 1e-9L}, {upper, 222.9963560935L, 1e-9L},
                   {mid, 253.5719362034L, 1e-9L}};
  m.pcoef = build_pcoef(p, s, m, rng);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  return tavrel::builder::recipe_main(argc, argv, "g22_g33_direct", "REPO_DIR gK...", [&] {
    const std::string root = argv[1];
    const DesignSetData s = tavrel::read_set_file(root + "/data/sets/D22.txt");
    for (int a = 2; a < argc; ++a) {
      const std::string name = argv[a];
      ModelData m;
      if (name == "g23") m = g23(s);
      else if (name == "g24") m = g24(s);
      else if (name == "g33") m = g33(s);
      else throw std::runtime_error("no recipe here for " + name);
      const std::string path = root + "/data/models/" + name + ".txt";
      tavrel::check_model_against_set(m, s, path);
      tavrel::write_model_file(path, m, {"Built by tools/builder/recipes/g22_g33_direct.cpp from the facts of data/facts/models/" + name +
                                             ".json; do not edit by hand."});
      std::printf("%s written\n", path.c_str());
    }
    return 0;
  });
}
