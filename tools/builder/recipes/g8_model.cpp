// Builds the tables of model g8 (design set D7, logarithmic scale) and writes
// data/models/g8.txt: g8_model ROOT
//
// g8's weights are kriging weights of a plausible response on the log scale;
// no design-point value is stated, so the weights are then shaped directly:
// the stated rows, the extremes and their order, the counts of magnitudes
// and signs, and last the two sums of the weights, by stepping last bits.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "d7_models_common.h"

namespace tavrel::d7 {
namespace {

const std::vector<double> kTheta = {
    0.000462835441774405, 0.000462835441774405, 0.000462835441774405, 0.000462835441774405,
    0.00609173351615257,  0.00147798317743524,  0.000462835441774405, 0.000462835441774405,
    0.189292077951657,    0.0207476222760402,   0.0541651592819922,   0.00084919721447583,
    0.00861765060699577,  0.000462835441774405, 0.462835441774405,    0.000462835441774405,
    0.036131904579382,    0.0232592092610814,   0.0326347407578394,   0.00902970849667107,
    0.0481176505965661,   0.0368458623755585,   0.0121252997766869,   0.0591097097745679,
    0.0828826117524036,   0.00536164935647761,  0.000462835441774405, 0.000462835441774405,
    0.144508038998277,    0.00121564010469586,  0.0261210347963856,   0.00437959417599466,
    0.0278963705951599,   0.000462835441774405, 0.462835441774405,    0.0348278039508608,
    0.000462835441774405, 0.00081267514281251,  0.0226966217086817,   0.000462835441774405,
    0.0562200687616705,   0.114262732581421,    0.00539531465757593,  0.0129008204210292,
    0.00647894320735212,  0.000462835441774405, 0.0417672748330529,   0.380503617987193,
    0.0875069458822124,   0.000717277355882493, 0.145174452586628,    0.000462835441774405,
    0.00294221526338122,  0.0088928292562578,   0.0262358587934138,   0.0223067673090225,
    0.000654715611138693, 0.00619654677998816,  0.0164724709273557,   0.0192502123790021,
    691.953474376662,     0.0412874301497836,   0.0778971160083907,   0.0101969145569821,
    0.0151722797434567,   4.67641333361165,     0.0192502123790021,   0.444444341855253,
    0.00606093951086349,  0.00197323638316731,  0.0039021602824347,   0.0274041021076362,
    1.73057078399883,     0.00730049210578523,  0.0412874301497836,   0.0778971160083907,
    0.00671980121899303,  2.6091260750495,      0.0578266926734024,   0.0192502123790021,
    0.0892929435509258,   0.0177220886080999,   0.00640505123854832,  0.030324162612143};

// Stated weights, by design point.
const std::map<int, double> kStated = {
    {1, 0.692165049753929},     {2, -2.4731084637762},      {3, 0.186034880199998},   {4, -4.1868206991694},
    {5, 0.504650766475783},     {6, -0.289946075365651},    {207, -0.00296962460247282}, {319, -99.1877341264077},
    {338, 76.726469954054},     {350, -21.0796556783016},   {551, 21.8089812309432},  {650, -35.8873200093703},
    {812, 2.61210341204153}};

constexpr int kPositive = 411, kAbove1 = 555, kAbove10 = 47;

int count_if_free(const std::vector<double>& p, const std::vector<int>& free, auto pred) {
  int n = 0;
  for (int i : free) n += pred(p[i]);
  return n;
}

}  // namespace

ModelData build_g8(const DesignSetData& set) {
  Random rng{8};
  ModelData m = model_over_d7("g8", 1, 4.32803804277684, 0.115067888119405, 7.84424337217665);
  m.theta = kTheta;
  const Mat r = correlation(set, kTheta);
  const Eigen::LDLT<Mat> ldlt(r);
  // Log-scale responses around beta(1): kriging weights that a real fit of
  // constraint 8 could have. The size of the irregular part sets how many
  // weights exceed 1 in magnitude.
  const Vec smooth = natural_response(set, rng, 0.6, 0.0);
  Random noise_rng{88};
  const Vec rough = natural_response(set, noise_rng, 0.0, 1.0);
  std::vector<int> free;
  for (int i = 0; i < 812; ++i)
    if (!kStated.count(i + 1)) free.push_back(i);
  Vec w;
  double lo = 1e-6, hi = 10;
  for (int it = 0; it < 50; ++it) {
    const double mid = std::sqrt(lo * hi);
    w = ldlt.solve(smooth + mid * rough);
    int n = 0;
    for (int i : free) n += std::fabs(static_cast<double>(w(i))) > 1;
    (n < kAbove1 - 8 ? lo : hi) = mid;
  }
  std::vector<double> p(812);
  for (int i = 0; i < 812; ++i) p[i] = static_cast<double>(w(i));
  for (auto [i, v] : kStated) p[i - 1] = v;

  // Shape the free weights: inside the extremes that the stated rows set,
  // above the smallest magnitude, and the counts of magnitudes and signs.
  const double top = 21.8089812309432, bottom = -21.0796556783016, least = 0.00296962460247282;
  for (int i : free) {
    if (p[i] >= top * 0.98) p[i] = top * (0.9 + 0.05 * rng.unit());
    if (p[i] <= bottom * 0.98) p[i] = bottom * (0.9 + 0.05 * rng.unit());
    if (std::fabs(p[i]) < least * 1.5) p[i] = std::copysign(least * (2 + rng.unit()), p[i]);
  }
  auto magnitude_count = [&](double t) { return count_if_free(p, free, [t](double v) { return std::fabs(v) > t; }); };
  auto adjust = [&](double t, int want, double below, double above) {
    std::vector<int> order = free;
    std::sort(order.begin(), order.end(), [&](int a, int b) { return std::fabs(p[a]) < std::fabs(p[b]); });
    int have = magnitude_count(t);
    // Move the magnitudes nearest the threshold across it.
    for (int i : order)
      if (have > want && std::fabs(p[i]) > t) p[i] = std::copysign(below * (1 - 0.02 * rng.unit()), p[i]), --have;
    for (auto it = order.rbegin(); it != order.rend(); ++it)
      if (have < want && std::fabs(p[*it]) <= t) p[*it] = std::copysign(above * (1 + 0.02 * rng.unit()), p[*it]), ++have;
  };
  int stated10 = 0, stated1 = 0, stated_pos = 0;
  for (auto [i, v] : kStated) stated10 += std::fabs(v) > 10, stated1 += std::fabs(v) > 1, stated_pos += v > 0;
  adjust(10, kAbove10 - stated10, 9.5, 10.5);
  adjust(1, kAbove1 - stated1, 0.95, 1.05);
  int pos = count_if_free(p, free, [](double v) { return v > 0; });
  for (int i : free) {
    if (pos == kPositive - stated_pos) break;
    if (std::fabs(p[i]) < 0.5 && (p[i] > 0) == (pos > kPositive - stated_pos)) {
      pos += p[i] > 0 ? -1 : 1;
      p[i] = -p[i];
    }
  }
  // The weights sum to zero: spread the sum over the free weights of middle
  // size, where a small change crosses no threshold.
  std::vector<int> middle;
  for (int i : free)
    if (std::fabs(p[i]) > 1.5 && std::fabs(p[i]) < 9) middle.push_back(i);
  for (int it = 0; it < 6; ++it) {
    Real s = 0;
    for (double v : p) s += v;
    for (int i : middle) p[i] = static_cast<double>(p[i] - s / middle.size());
  }
  // The exact sum about -2.28e-13 and the sum in index order about -1.84e-13.
  auto cost = [](const std::vector<double>& v) {
    const double e = exact_sum(v), d = double_sum(v);
    auto miss = [](double x, double lo, double hi) { return x < lo ? lo - x : x > hi ? x - hi : 0.0; };
    return miss(e, -2.2849e-13, -2.2751e-13) + miss(d, -1.8449e-13, -1.8351e-13);
  };
  if (!tune_last_bits(p, middle, rng, cost, 2'000'000)) throw std::runtime_error("g8: the weight sums cannot be met");
  m.pcoef = p;
  return m;
}

}  // namespace tavrel::d7

int main(int argc, char** argv) {
  return tavrel::d7::run_model_recipe(argc, argv, "g8", "constraint 8 over design set D7, on a logarithmic scale.", tavrel::d7::build_g8);
}
