// Builds the tables of the models over design set D10 whose stated facts
// bound their weights but no design-point responses: g10, g12, g14, g15 and
// g17. Reads data/sets/D10.txt, writes data/models/gK.txt; every stated value
// is set as given, the free values are drawn (fixed seed, our own generator)
// inside the stated bounds and then brought to the stated sums, counts and,
// for the linear trends, to orthogonality with every input column.
//
// usage: g10_g18_weights REPO_DIR gK...
//        g10_g18_weights REPO_DIR recipes gK...   (g11, g13, g16, g18: see below)
// build (from the repository root):
//   g++ -std=c++20 -O2 -ffp-contract=off -I models -I tools/builder
//       -I /usr/include/eigen3 tools/builder/recipes/g10_g18_weights.cpp models/table_files.cpp
//       models/response_model.cpp -o build/g10_g18_weights
#include <cstdio>
#include <functional>
#include <iostream>

#include <fstream>

#include <nlohmann/json.hpp>

#include "g10_g18_common.h"

using namespace g10g18;

namespace {

// Sets theta(k) at each listed input to the floor rule value a / w^1.9.
void rule_theta(const DesignSetData& s, ModelData& m, const std::vector<int>& inputs, double a = 0.001) {
  // Inputs are numbered from 1 and the vector from 0, so input k sits at m.theta[k - 1]. A later
  // call or set() for the same input simply replaces the value.
  for (int k : inputs) m.theta[k - 1] = rule(s, k, a);
}

// The index counts from 1. For beta, 1 is the constant and k + 1 the slope of input k: set(m.beta,
// 125, ...) fills m.beta[124], the slope of input 124. Code that writes m.beta[k] directly uses
// the input number itself, so the two forms differ by one.
void set(std::vector<double>& t, int index, const char* value) { t[index - 1] = dec(value); }

// Keeps the order of the first list, which matters where the result is shuffled or drawn over.
// Entries of the second list that do not occur in the first have no effect.
std::vector<int> except(const std::vector<int>& all, const std::vector<int>& out) {
  std::vector<int> v;
  for (int k : all)
    if (std::find(out.begin(), out.end(), k) == out.end()) v.push_back(k);
  return v;
}

// 9 + 56 + 45 + 2 = 112 inputs. With the 12 of not_width_15() they cover 1 to 124 without overlap,
// and g10 relies on this when it joins the two as the full input list.
std::vector<int> width_15() { return join({span(1, 9), span(11, 66), span(68, 112), {114, 115}}); }
std::vector<int> not_width_15() { return join({{10, 67, 113, 116, 117}, span(118, 124)}); }

// All draws come from one generator in sequence, theta first and then the weights. Adding,
// removing or moving a draw changes every value drawn after it, so the table changes well beyond
// the edited line.
ModelData g10(const DesignSetData& s) {
  Rng rng(1010);
  ModelData m = record("g10", 1, "0.0157448301820952", "2.66");
  set(m.beta, 1, "1.82157633174711");
  // These 51 inputs lie above the floor: five are set from given values, input 24 is derived
  // below, and the other 45 are drawn. The remaining 73 take the floor rule.
  const std::vector<int> larger = {5,  6,  11, 14, 15, 17, 18, 21, 22, 24, 26, 28, 32, 37, 38, 39, 41,
                                   42, 43, 45, 49, 50, 51, 61, 69, 70, 72, 76, 78, 83, 85, 86, 87, 88,
                                   89, 90, 91, 92, 93, 95, 96, 97, 98, 99, 100, 102, 104, 108, 110, 111, 112};
  rule_theta(s, m, except(join({width_15(), not_width_15()}), larger));
  set(m.theta, 112, "0.0863914004656772");
  set(m.theta, 37, "0.0599530699522664");
  set(m.theta, 100, "0.045104720213635");
  set(m.theta, 76, "0.0227561952313566");
  set(m.theta, 21, "0.0197716154700374");
  // Index 23 is input 24. Its scaled weight of 0.0010045 lies between the floor of 0.001 and the
  // 0.00102 passed to the draw below.
  m.theta[23] = round_digits(0.0010045 / scale_of(s, 24));  // the smallest scaled weight of the 51
  // Inputs that already have their value are left out, so that the draw works only on those still
  // open.
  const std::vector<int> rest = except(larger, {112, 37, 100, 76, 21, 24});
  free_theta(s, m, rng, rest, 0.00102, 0.035, false, 0.4675);
  WeightRule w;
  // w.fixed is keyed by design point from 1, so first[0] belongs to point 1.
  const char* first[] = {"0.390514794258646", "0.599947292383827", "-0.358495227211195",
                         "-5.54034796120371", "1.16503331816657",  "-0.260422791111599"};
  for (int i = 0; i < 6; ++i) w.fixed[i + 1] = dec(first[i]);
  w.fixed[542] = dec("1.445761485859");
  w.fixed[543] = dec("-6.72357494200054");
  w.fixed[544] = dec("-16.9247522979455");
  w.fixed[207] = dec("14.2874651474621");
  w.positive = 277;
  // The upper limit of 14.0 stays under the given weight 14.287 of point 207, so a drawn weight
  // does not outgrow the large given ones.
  w.mag_lo = 0.01, w.mag_hi = 14.0, w.median = 0.8, w.sigma = 0.9;
  // The two sides cancel, in keeping with the zero sum asked for on the next line, and give 719.5
  // as the sum of magnitudes. Change one side only together with the other and with w.sum.
  w.pos_sum = 359.75, w.neg_sum = -359.75;
  w.sum = 0, w.sum_tol = 5e-14, w.double_sum = 0, w.double_sum_tol = 5e-14;
  m.pcoef = weights(s, w, rng);
  return m;
}

ModelData g12(const DesignSetData& s) {
  Rng rng(1212);
  ModelData m = record("g12", 1, "0.0177434094669514", "3.96");
  set(m.beta, 1, "1.31127143354381");
  // 48 inputs stay off the floor: eight get given values below and 40 are drawn. The other 76
  // follow the rule, so moving an input into or out of this list also decides which of these steps
  // sets its theta.
  const std::vector<int> other = join({{1}, span(4, 7), {10, 22, 28, 30}, span(32, 40), {42, 43, 45, 46}, span(49, 51),
                                       {53, 58, 59}, span(61, 64), {66, 68, 69, 72, 74, 76, 83}, span(85, 90),
                                       {100, 104, 116}});
  rule_theta(s, m, except(span(1, 124), other));
  set(m.theta, 61, "0.0730563672334139");
  set(m.theta, 38, "0.0605365601532864");
  set(m.theta, 32, "0.0393489530536073");
  set(m.theta, 37, "0.0308612782955452");
  set(m.theta, 42, "0.0276306174080615");
  set(m.theta, 1, "0.000594518504308382");
  set(m.theta, 4, "0.00111218932887889");
  set(m.theta, 5, "0.00648995173911226");
  // The eight inputs left out here must match the eight set() calls above. One missing from this
  // list would be handed to the draw although its value is given.
  free_theta(s, m, rng, except(other, {61, 38, 32, 37, 42, 1, 4, 5}), 0.0011, 0.05);
  WeightRule w;
  w.fixed[1] = dec("1.36550887188999");
  w.fixed[2] = dec("0.229730943390657");
  w.fixed[3] = dec("0.803895812692064");
  w.fixed[544] = dec("6.63050894672665");
  w.fixed[53] = dec("-15.6643512788329");
  w.fixed[207] = dec("22.0516989272094");
  w.fixed[543] = dec("-13.9574765020008");
  w.fixed[538] = dec("-12.5298004529264");
  w.fixed[506] = dec("11.5594453077013");
  w.fixed[474] = dec("10.2324494960405");
  w.positive = 271;
  // The limit of 9.5 lies below 10.23, the smallest of the six large given weights, so those six
  // remain the largest in magnitude.
  w.mag_lo = 0.001, w.mag_hi = 9.5, w.median = 0.844, w.sigma = 1.1;
  // The split value repeats the median of the draw, and 272 is half of 544, the highest point
  // number used here. Keep the three in step when one of them changes.
  w.split = 0.844, w.split_below = 272;
  w.sum = dec("-1.1e-13"), w.sum_tol = 4e-15, w.double_sum = dec("-1.1e-13"), w.double_sum_tol = 4e-15;
  m.pcoef = weights(s, w, rng);
  return m;
}

ModelData g15(const DesignSetData& s) {
  Rng rng(1515);
  ModelData m = record("g15", 1, "0.0161484688749409", "-5.51");
  set(m.beta, 1, "3.55731579062866");
  // These 61 inputs and the 12 of other widths make 73 at the floor. Of the 51 left, eight are set
  // from given values and 43 are drawn.
  const std::vector<int> r15 = join({span(1, 4), span(7, 9), span(16, 20), {23}, span(25, 30), {33, 35, 37, 44, 47, 48},
                                     span(54, 60), span(62, 66), {68, 70, 73, 75}, span(79, 82),
                                     {84, 88, 94, 96, 98, 99}, span(101, 103), {105, 107}, span(109, 111), {114, 115}});
  const std::vector<int> rule_in = join({r15, not_width_15()});
  rule_theta(s, m, rule_in);
  set(m.theta, 112, "0.382191200720814");
  set(m.theta, 100, "0.285594749070411");
  set(m.theta, 49, "0.0584122200291699");
  set(m.theta, 42, "0.0451968979010036");
  set(m.theta, 76, "0.0403283699382959");
  set(m.theta, 22, "0.0390336764795829");
  set(m.theta, 5, "0.0121080216933406");
  set(m.theta, 6, "0.00216579584596962");
  // The inner except leaves the inputs not at the floor, the outer one removes those already set.
  // The lower limit of 0.00106 keeps the drawn scaled weights apart from the floor of 0.001.
  free_theta(s, m, rng, except(except(span(1, 124), rule_in), {112, 100, 49, 42, 76, 22, 5, 6}), 0.00106, 0.08);
  WeightRule w;
  w.fixed[1] = dec("0.354805145101094");
  w.fixed[2] = dec("-0.250328713497631");
  w.fixed[3] = dec("-0.804431212923636");
  w.fixed[4] = dec("9.05492362131549");
  w.fixed[495] = dec("9.85469551257243");
  w.fixed[363] = dec("9.24303837983201");
  w.fixed[207] = dec("-8.97215376303254");
  w.fixed[47] = dec("0.00108014389754676");
  w.positive = 279;
  // Both limits lie just inside given weights: 0.0011 above the 0.00108 of point 47 and 8.9 below
  // the 8.97 of point 207. Point 47 therefore keeps the smallest magnitude and the four large
  // given weights stay the largest.
  w.mag_lo = 0.0011, w.mag_hi = 8.9, w.median = 0.8, w.sigma = 1.0;
  // With a sum of zero, each sign carries half of this, 330.49.
  w.abs_sum = 660.98;
  w.sum = 0, w.sum_tol = 5e-15, w.double_sum = 0, w.double_sum_tol = 5e-15;
  m.pcoef = weights(s, w, rng);
  return m;
}

// Slopes with fixed entries, negative at the listed inputs, magnitudes drawn
// log-uniform in lo..hi.
void slopes(ModelData& m, Rng& rng, const std::vector<int>& negative, double lo, double hi) {
  // Starts at 1 because m.beta[0] is the constant of the trend, not a slope.
  for (int k = 1; k <= m.nin; ++k) {
    // Zero marks a slope as not yet set. Given slopes must therefore be in place before the call,
    // and a slope meant to be exactly zero would be drawn over.
    if (m.beta[k] != 0) continue;
    // Drawing the logarithm evenly gives each decade the same share. For 2e-5 to 0.05 the middle
    // of the distribution is sqrt(2e-5 * 0.05) = 0.001, not 0.025.
    const double v = round_digits(std::exp(rng.between(std::log(lo), std::log(hi))));
    const bool neg = std::find(negative.begin(), negative.end(), k) != negative.end();
    m.beta[k] = neg ? -v : v;
  }
}

ModelData g14(const DesignSetData& s) {
  Rng rng(1414);
  ModelData m = record("g14", 1, "0.00161623511078436", "-4.36");
  // Every input first gets the floor for width 1.5, 0.001 / 1.5^1.9 = 0.000462835. The table below
  // then overwrites the exceptions, so this line has to come first.
  m.theta.assign(124, rule(s, 1, 0.001));
  // Some entries are the same rule at another width or level: 0.00373 for inputs 122 and 123 is
  // 0.001 / 0.5^1.9, and 0.4628 for inputs 100 and 112 is 1 / 1.5^1.9, a scaled weight of 1.
  const std::vector<std::pair<std::vector<int>, const char*>> tab = {
      {{10, 118, 119, 120, 121}, "0.000364877471230023"}, {{21}, "0.0739972285869893"}, {{22}, "0.00525437639514386"},
      {{49}, "0.00593392737795639"}, {{50}, "0.0037625151991729"}, {{51}, "0.00663991446457351"},
      {{67}, "0.000327327309140129"}, {{76}, "0.285371141433932"}, {{77}, "0.0224564028363836"},
      {{78}, "0.0485451601569954"}, {{79}, "0.019089059227056"}, {{83}, "0.0163249272861536"},
      {{86}, "0.00259412224247427"}, {{87}, "0.00190894250159651"}, {{89}, "0.010627719252289"},
      {{90}, "0.0386280749134907"}, {{92}, "0.00417942784094826"}, {{100, 112}, "0.462835441774405"},
      {{104}, "0.00535311996422418"}, {{108}, "0.00726965296515528"}, {{111}, "0.00782883664907104"},
      {{113}, "0.0118343817386085"}, {{116, 117}, "0.000267943365634073"}, {{122, 123}, "0.00373213196614723"},
      {{124}, "0.001"}};
  for (const auto& [ins, v] : tab)
    for (int k : ins) set(m.theta, k, v);
  set(m.beta, 1, "1.32246240000077");
  const char* first[] = {"0.00192328963583347", "0.000142346678685345", "-0.000478492652649359",
                         "0.00134444053794388", "0.00199362439548464",  "0.00196227622736178"};
  // The offset of one skips the constant in m.beta[0], so first[0] is the slope of input 1.
  for (int i = 0; i < 6; ++i) m.beta[i + 1] = dec(first[i]);
  set(m.beta, 125, "0.000526327631955087");
  set(m.beta, 36, "-0.0013102889723774");
  set(m.beta, 77, "0.183205111230209");
  set(m.beta, 24, "-1.10401476045481e-05");
  // Input numbers, not coefficient numbers. Inputs 3, 23 and 35 already hold given negative slopes
  // (the latter two through set() at 24 and 36), so the loop below draws the other 24.
  const std::vector<int> neg = {3,  7,  8,  10, 12, 13, 16,  19,  23,  35,  44,  47,  54, 57,
                                60, 68, 96, 98, 108, 114, 115, 116, 117, 119, 121, 122, 123};
  // Negative slopes lie above the smallest, -0.00131; positive ones below 0.18.
  for (int k : neg)
    if (m.beta[k] == 0) m.beta[k] = -round_digits(std::exp(rng.between(std::log(2e-5), std::log(0.0012))));
  // Every input in neg has a nonzero slope by now and is skipped, so this call draws only the
  // positive ones. Their limit of 0.05 stays well under the given 0.183 of input 76.
  slopes(m, rng, neg, 2e-5, 0.05);
  WeightRule w;
  const char* p[] = {"0.00456209932360463", "-0.00542833386747975", "-0.404534449679223",
                     "1.81256314579525",    "-0.0309048803537373",  "0.0353652262383959"};
  for (int i = 0; i < 6; ++i) w.fixed[i + 1] = dec(p[i]);
  w.fixed[544] = dec("-3.669734943381");
  w.fixed[11] = dec("-7.55180673768103");
  w.fixed[53] = dec("12.9027693738808");
  w.fixed[213] = dec("0.0016330830564975");
  w.positive = 275;
  // The lower limit sits just above the 0.00163 of point 213 and the upper one below the 7.55 of
  // point 11, so the given weights remain the extremes.
  w.mag_lo = 0.0017, w.mag_hi = 7.0, w.median = 0.25, w.sigma = 1.0;
  w.abs_sum = 227.0;
  // With a linear trend the kriging system has one zero condition per input column besides the one
  // for the constant, so a zero sum of the weights alone is not enough.
  w.orthogonal = true;
  w.sum = dec("1.8e-14"), w.sum_tol = 4e-16, w.double_sum = dec("1.8e-14"), w.double_sum_tol = 4e-16;
  m.pcoef = weights(s, w, rng);
  return m;
}

ModelData g17(const DesignSetData& s) {
  Rng rng(1717);
  ModelData m = record("g17", 0, "0.571223928449751", "0.0");
  // These 91 inputs, the two set to level 1.0 below and the 31 in own make up all 124. An input
  // moved between the lists must stay in exactly one of them.
  const std::vector<int> rule_in = join({span(1, 3), span(7, 10), {12, 14}, span(16, 21), span(25, 40), span(44, 48),
                                         {50, 52}, span(54, 60), {62, 64, 65, 67, 68, 70, 71}, span(76, 82),
                                         {84, 85}, span(87, 91), span(93, 95), {97, 98}, span(101, 105),
                                         span(107, 115), span(117, 120), {122, 124}});
  rule_theta(s, m, rule_in);
  // Level 1.0 is a thousand times the floor: for width 1.5 theta becomes 1 / 1.5^1.9 = 0.4628.
  rule_theta(s, m, {11, 22}, 1.0);
  set(m.theta, 69, "0.000462835442469724");
  set(m.theta, 24, "0.285545886251208");
  set(m.theta, 42, "0.145521354577114");
  set(m.theta, 43, "0.099337826542338");
  set(m.theta, 4, "0.0639621412836463");
  set(m.theta, 5, "0.0177373363734217");
  set(m.theta, 6, "0.011249411968143");
  const std::vector<int> own = join({span(4, 6), {13, 15, 23, 24}, span(41, 43), {49, 51, 53, 61, 63, 66, 69},
                                     span(72, 75), {83, 86, 92, 96, 99, 100, 106, 116, 121, 123}});
  // Below c = 0.13 and theta = 0.06, so that inputs 42, 43 and 4 stay the next
  // largest either way; input 123 (width 0.5) gets a small c for that reason.
  m.theta[122] = round_digits(0.006 / scale_of(s, 123));
  free_theta(s, m, rng, except(own, {69, 24, 42, 43, 4, 5, 6, 123}), 0.0012, 0.1, true, 4.105);
  set(m.beta, 1, "-12.0447657166608");
  const char* first[] = {"0.0823818957212592", "-0.0102326901893043", "-0.00656032952291033", "0.500357264080937",
                         "0.332737083884612",  "0.0283925015122512",  "0.00428272177939122"};
  // Slopes of inputs 1 to 7; the constant in m.beta[0] was set just above.
  for (int i = 0; i < 7; ++i) m.beta[i + 1] = dec(first[i]);
  set(m.beta, 125, "0.0340605013592592");
  set(m.beta, 23, "5.69075758235991");
  set(m.beta, 12, "3.26366182868707");
  set(m.beta, 25, "2.14218798181615");
  set(m.beta, 44, "0.939283543983359");
  set(m.beta, 43, "0.722332576963442");
  set(m.beta, 50, "-0.284816047115174");
  set(m.beta, 92, "0.000297916034373428");
  // 36 more negative slopes among the free ones, the rest positive.
  std::vector<int> free;
  // Collects the slopes still at zero, so it must follow all the given ones. 15 are given, which
  // leaves 109: 36 become negative below and 73 positive.
  for (int k = 1; k <= 124; ++k)
    if (m.beta[k] == 0) free.push_back(k);
  // Shuffling and then taking the front gives a random choice without repeats.
  rng.shuffle(free);
  const std::vector<int> neg(free.begin(), free.begin() + 36);
  for (int k : neg) m.beta[k] = -round_digits(std::exp(rng.between(std::log(0.0004), std::log(0.25))));
  // The 36 negative slopes are already nonzero and are passed over; this fills the 73 that remain.
  slopes(m, rng, neg, 0.0004, 0.5);
  WeightRule w;
  const char* p[] = {"-2.43630402848077", "4.57608627689215",   "0.281854946935091",
                     "-18.5168771651965", "-0.239212055664588", "3.03565506040578"};
  for (int i = 0; i < 6; ++i) w.fixed[i + 1] = dec(p[i]);
  w.fixed[542] = dec("-0.567224345185947");
  w.fixed[543] = dec("9.65179005617353");
  w.fixed[544] = dec("21.1998505567355");
  w.fixed[206] = dec("0.00825247432610205");
  w.fixed[468] = dec("74.1763012892274");
  w.fixed[24] = dec("-41.2410633545929");
  w.fixed[53] = dec("52.1550165433389");
  w.fixed[520] = dec("60.9750826767587");
  w.positive = 279;
  // The limits keep the given extremes: 0.009 is above the 0.00825 of point 206, and 40 is below
  // the 41.24 of point 24, the smallest of the four largest given weights.
  w.mag_lo = 0.009, w.mag_hi = 40, w.median = 3.05, w.sigma = 1.08;
  w.median_abs = 3.05, w.abs_sum = 3200;
  w.orthogonal = true;
  // The two sums have separate targets here: the first is held within 4e-15 of -1.8e-13, the
  // second only within 9e-13 of zero.
  w.sum = dec("-1.8e-13"), w.sum_tol = 4e-15, w.double_sum = 0, w.double_sum_tol = 9e-13;
  m.pcoef = weights(s, w, rng);
  return m;
}


// The models whose design-point responses are stated (g11, g13, g16, g18)
// are built by the model builder (tools/builder/build_model) from their fact
// files and a recipe tools/builder/recipes/gK.json. This program writes those
// recipes: theta in full and the unstated slopes, chosen here within the
// stated bounds, plus the builder's settings.

// Free slopes: the given inputs negative, the others positive, magnitudes
// log-uniform in lo..hi.
void draw_slopes(ModelData& m, Rng& rng, const std::vector<int>& free, const std::vector<int>& negative, double neg_lo,
                 double neg_hi, double pos_lo, double pos_hi) {
  // Unlike slopes(), this overwrites whatever the listed inputs hold and does not round. Callers
  // that scale the slopes afterwards round them themselves.
  for (int k : free) {
    const bool neg = std::find(negative.begin(), negative.end(), k) != negative.end();
    const double v = std::exp(neg ? rng.between(std::log(neg_lo), std::log(neg_hi)) : rng.between(std::log(pos_lo), std::log(pos_hi)));
    m.beta[k] = neg ? -v : v;
  }
}

// Returns input numbers. The answer depends on when it is called: after the given slopes are set
// and before any are drawn.
std::vector<int> unset_slopes(const ModelData& m) {
  std::vector<int> v;
  for (int k = 1; k <= m.nin; ++k)
    if (m.beta[k] == 0) v.push_back(k);
  return v;
}

// Takes its list by value, so the caller's order is untouched. n must not exceed the length of the
// list, since resize would then pad with zeros, and 0 is not an input but the index of the
// constant.
std::vector<int> pick(Rng& rng, std::vector<int> from, int n) {
  rng.shuffle(from);
  from.resize(n);
  return from;
}

// stated_beta holds coefficient numbers, where 1 is the constant and k + 1 the slope of input k.
// The coefficients named there are left out of the recipe.
nlohmann::json recipe_json(const ModelData& m, const std::set<int>& stated_beta, std::uint64_t seed) {
  nlohmann::json r;
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(seed));
  r["seed"] = buf;
  r["lattice_points"] = 150;
  nlohmann::json th = nlohmann::json::object(), be = nlohmann::json::object();
  // Keys are input numbers. Values are written as text because with_recipe reads them back as
  // strings and parses them with dec.
  for (int k = 1; k <= m.nin; ++k) th[std::to_string(k)] = tavrel::format_double(m.theta[k - 1]);
  // Starts at 2, so the constant is not written even if the caller does not list it. Keys are
  // coefficient numbers: "5" is the slope of input 4.
  for (int k = 2; k <= m.nin + 1; ++k)
    if (!stated_beta.count(k)) be[std::to_string(k)] = tavrel::format_double(m.beta[k - 1]);
  r["theta"] = th;
  if (!be.empty()) r["beta"] = be;
  return r;
}

// The output has to exist before g10_g18_fit can build g11, as that program starts from the theta
// in this recipe.
nlohmann::json g11_recipe(const DesignSetData& s) {
  Rng rng(1111);
  ModelData m = record("g11", 1, "0.012433876805355", "2.22");
  // 66 of the 112 inputs of width 1.5 at the floor, inputs 2 and 3 among them;
  // every input of another width at its floor.
  std::vector<int> w15 = except(width_15(), {1, 2, 3, 4, 5, 61});
  rng.shuffle(w15);
  // 106 inputs remain after the six exclusions: 64 go to the floor here, and with inputs 2 and 3
  // that makes 66. The last 42 of the shuffled list are drawn below.
  std::vector<int> floor(w15.begin(), w15.begin() + 64);
  floor.push_back(2);
  floor.push_back(3);
  rule_theta(s, m, floor);
  rule_theta(s, m, not_width_15());
  set(m.theta, 1, "0.000974541751622431");
  set(m.theta, 4, "0.00176768827304834");
  set(m.theta, 5, "0.00536833754277353");
  set(m.theta, 61, "0.0942307159925223");
  // The lower limit of 0.0011 keeps these 42 off the floor. The fit program recognises its free
  // inputs by a theta that differs from the rule value, so a drawn value equal to the floor would
  // no longer be moved there.
  free_theta(s, m, rng, std::vector<int>(w15.begin() + 64, w15.end()), 0.0011, 0.15);
  auto r = recipe_json(m, {}, 0x1111);
  r["response_range"] = {"8.75", "15.25"};
  r["weight_size"] = {"0.05", "3"};
  return r;
}

nlohmann::json g13_recipe(const DesignSetData& s) {
  Rng rng(1313);
  ModelData m = record("g13", 1, "0.0019831385981751", "-4.75");
  const std::vector<int> inner = join({{21, 22, 42, 49, 50, 51}, span(76, 79), {83, 87}, span(89, 92), {104, 108, 111, 113}});
  rule_theta(s, m, except(except(span(1, 124), inner), {100, 112}));
  rule_theta(s, m, {100, 112}, 1.0);
  // Input 87 at 0.0025571 lies below the range 0.003 to 0.3 of the draw, and input 76 at 0.567164
  // above it, so they bound the drawn scaled weights from both sides.
  m.theta[86] = round_digits(0.0025571 / scale_of(s, 87));
  m.theta[75] = round_digits(0.567164 / scale_of(s, 76));
  free_theta(s, m, rng, except(inner, {87, 76}), 0.003, 0.3, true, 3.26);
  set(m.beta, 1, "1.36400902700818");
  set(m.beta, 2, "0.00210353951796956");
  set(m.beta, 3, "0.000112889150901154");
  set(m.beta, 4, "9.3534641015412e-05");
  set(m.beta, 109, "-0.00124627014443741");
  set(m.beta, 77, "0.177684018995346");
  set(m.beta, 51, "1.39530465627194e-05");  // the smallest magnitude, held by input 50
  // Inputs 10, 67 and 113 stay at zero until their common slope is solved for below. Of the 115
  // left, 29 become negative and 86 positive.
  auto free = except(unset_slopes(m), {10, 67, 113});
  draw_slopes(m, rng, free, pick(rng, free, 29), 3e-5, 0.0011, 1e-4, 0.05);
  for (int k : free) m.beta[k] = round_digits(m.beta[k]);
  // The trend over the box runs from about 1.96 to about 3.33: the spread
  // sum |beta| w is 1.37 and the centre sum beta (lower + upper) 2.562. The
  // free positive slopes are scaled by f and inputs 10, 67 and 113 (lower 0.7, width 1.7 or 1.8: another
  // ratio of centre to width) takes x.
  long double pw = 0, pc = 0, rw = 1.37L, rc = 3.33L + 1.96L - 2 * m.beta[0];
  // Splits both conditions. pw and pc collect the free positive slopes, which f will scale; every
  // other slope is taken off the targets rw and rc. The target for the centre starts from 5.29 - 2
  // * 1.36401 = 2.562.
  for (int k = 1; k <= m.nin; ++k) {
    const long double w = width(s, k), c = 2 * lower(s, k) + width(s, k);
    const bool fp = m.beta[k] > 0 && std::count(free.begin(), free.end(), k);
    if (fp) pw += m.beta[k] * w, pc += m.beta[k] * c;
    else rw -= std::fabs(m.beta[k]) * w, rc -= m.beta[k] * c;
  }
  long double w1 = 0, c1 = 0;  // the three inputs 10, 67 and 113 share one slope x
  for (int k : {10, 67, 113}) w1 += width(s, k), c1 += 2 * lower(s, k) + width(s, k);
  // Cramer's rule for pw f + w1 x = rw and pc f + c1 x = rc. It needs the two groups to differ in
  // their ratio of centre to width, otherwise det vanishes.
  const long double det = pw * c1 - pc * w1;
  const long double f = (rw * c1 - rc * w1) / det, x = (pw * rc - pc * rw) / det;
  std::fprintf(stderr, "g13: f %.6Lg, slope of inputs 10, 67, 113 %.6Lg (spread %.4Lg of %.4Lg, centre %.4Lg of %.4Lg)\n", f, x, pw, rw, pc, rc);
  // The spread was summed with magnitudes, so the solution holds only if f and x are positive; a
  // negative one would flip signs already counted. The limit 0.17 also keeps x under the 0.1777
  // given for input 76.
  if (!(f > 0 && x > 0 && x < 0.17L)) throw std::runtime_error("g13: the trend box needs slopes out of bounds");
  for (int k : free)
    if (m.beta[k] > 0) m.beta[k] = round_digits(static_cast<double>(m.beta[k] * f));
  // Input 67 gets x itself, input 10 a factor 1 - 5.7e-6 and input 113 a factor 1 + 4.6e-6, far
  // too little to disturb the two conditions noticeably.
  for (int k : {10, 67, 113}) m.beta[k] = round_digits(static_cast<double>(x * (1 + 1e-7 * (k - 67))));  // kept distinct
  // Only coefficients 1 to 4 are left out. The slopes set above for inputs 50, 76 and 108 do go
  // into the recipe.
  return recipe_json(m, {1, 2, 3, 4}, 0x1313);
}

nlohmann::json g16_recipe(const DesignSetData& s) {
  Rng rng(1616);
  ModelData m = record("g16", 1, "0.00459308025495532", "-3.76000000000001");
  const char* b[] = {"2.35746809975796", "0.00617728103699556", "0.000752467112541407", "-0.00230282920821882",
                     "0.00217620642635653", "-0.0080581217457949"};
  // No offset here: b[0] is the constant and b[1] to b[5] are the slopes of inputs 1 to 5.
  for (int i = 0; i < 6; ++i) m.beta[i] = dec(b[i]);
  set(m.beta, 125, "0.000269379633434589");
  set(m.beta, 44, "-0.0591363420092026");
  set(m.beta, 113, "0.169842330845339");
  set(m.beta, 118, "-3.85399688573727e-05");
  auto free = unset_slopes(m);
  // Two positive slopes, of inputs whose ratios of lower bound to width
  // differ, take what the trend line needs: along lower + t w the trend is
  // 3.01921 + 1.4537528 t, the slope that also puts t = 10 at 4.21497e+07 and
  // the overflow at t = 486.165.
  // Inputs 67 (0.7 + 1.8 t) and 122 (1.5 + 0.5 t) bracket the ratio that
  // the rest leaves, so that both slopes come out positive.
  const int k1 = 67;
  bool found = false;
  // Each attempt works on a copy of m, so a rejected draw leaves nothing behind. The generator
  // runs on, which gives every attempt new slopes, and the partner of input 67 alternates between
  // 122 and 123.
  for (int attempt = 0; attempt < 40 && !found; ++attempt) {
    const int k2 = attempt % 2 ? 123 : 122;
    ModelData t = m;
    draw_slopes(t, rng, free, pick(rng, except(free, {k1, k2}), 42), 1e-4, 0.03, 1e-4, 0.06);
    // The draw above also covered the pair. Its values are dropped here so that the sums below
    // contain only the other slopes.
    t.beta[k1] = t.beta[k2] = 0;
    {  // the other free positive slopes leave about 0.25 of the slope in t to the pair
      long double pos = 0, other = 0;
      for (int k = 1; k <= t.nin; ++k) {
        const bool fp = t.beta[k] > 0 && std::count(free.begin(), free.end(), k);
        (fp ? pos : other) += t.beta[k] * width(s, k);
      }
      // Solves f * pos + other = 1.4537528 - 0.25 = 1.2037528. Negative and given slopes are in
      // other and keep their size.
      const long double f = (1.4537528L - 0.25L - other) / pos;
      for (int k : free)
        if (t.beta[k] > 0) t.beta[k] = static_cast<double>(t.beta[k] * f);
    }
    // Rounding comes before the remainders are formed, so the pair makes up for the rounding of
    // all the other slopes.
    for (int k : free) t.beta[k] = round_digits(t.beta[k]);
    // ra is what the pair must still add at t = 0 and rb what it must add per unit of t. The loop
    // subtracts the constant with factor 1 and each slope with its lower bound or width.
    long double ra = 3.01921L, rb = 1.4537528L;
    for (int k = 0; k <= t.nin; ++k) {
      ra -= t.beta[k] * static_cast<long double>(k == 0 ? 1.0 : lower(s, k));
      if (k > 0) rb -= t.beta[k] * static_cast<long double>(width(s, k));
    }
    const long double a1 = lower(s, k1), w1 = width(s, k1), a2 = lower(s, k2), w2 = width(s, k2);
    // The pair solves a1 x1 + a2 x2 = ra and w1 x1 + w2 x2 = rb. For inputs 67 and 122 this is 0.7
    // * 0.5 - 1.5 * 1.8 = -2.35, clear of zero.
    const long double det = a1 * w2 - a2 * w1;
    t.beta[k1] = round_digits(static_cast<double>((ra * w2 - a2 * rb) / det));
    // Uses the rounded first slope, so the rate in t is met up to the rounding of this value
    // alone.
    t.beta[k2] = round_digits(static_cast<double>((rb - w1 * t.beta[k1]) / w2));
    std::fprintf(stderr, "g16: slopes of inputs %d and %d: %.15g, %.15g\n", k1, k2, t.beta[k1], t.beta[k2]);
    // The upper limit keeps both slopes under the 0.1698 given for input 112. Only a draw that
    // passes is copied into m.
    if (t.beta[k1] > 1e-3 && t.beta[k1] < 0.16 && t.beta[k2] > 1e-3 && t.beta[k2] < 0.16) {
      m = t;
      found = true;
      break;
    }
  }
  if (!found) throw std::runtime_error("g16: the trend line needs slopes out of bounds");
  auto r = recipe_json(m, {1, 2, 3, 4, 5, 6, 125}, 0x1616);
  r.erase("theta");  // stated in full in the facts
  return r;
}

nlohmann::json g18_recipe(const DesignSetData& s) {
  Rng rng(1818);
  ModelData m = record("g18", 1, "0.000383565951754419", "-8.71871717655687");
  // 26 inputs: five get given values, the five in big are drawn high and the remaining 16 low. The
  // others take the floor, except input 22, which is set to level 1.0.
  const std::vector<int> inner = {4, 8, 11, 12, 13, 23, 24, 33, 41, 42, 43, 49, 51, 52, 53, 69, 71, 72, 83, 85, 99, 100, 101, 103, 104, 114};
  rule_theta(s, m, except(except(span(1, 124), inner), {22}));
  rule_theta(s, m, {22}, 1.0);
  set(m.theta, 8, "0.000462835441777039");
  set(m.theta, 52, "0.000462835441880228");
  set(m.theta, 4, "0.00315075206742808");
  set(m.theta, 24, "0.382711254371534");
  set(m.theta, 114, "0.000676024738168297");
  // Their range of 0.15 to 0.3 does not overlap the 0.0012 to 0.07 of the second draw, so these
  // five stay above the rest whatever is drawn.
  const std::vector<int> big = {23, 41, 42, 43, 100};
  free_theta(s, m, rng, big, 0.15, 0.3);
  free_theta(s, m, rng, except(inner, {8, 52, 4, 24, 114, 23, 41, 42, 43, 100}), 0.0012, 0.07, true, 3.60);
  set(m.beta, 1, "1.97769353847034");
  set(m.beta, 2, "0.00543018232475744");
  set(m.beta, 3, "-0.00023559379689571");
  set(m.beta, 25, "0.139717484735754");
  set(m.beta, 125, "0.000114548257223298");
  set(m.beta, 23, "0.312512837460154");
  set(m.beta, 12, "-0.00570318101307723");
  set(m.beta, 29, "-4.61483388479929e-06");
  // For width 1.5 this is a slope of about 0.0407. It must precede unset_slopes, or input 42 would
  // be drawn again.
  m.beta[42] = round_digits(0.061 / width(s, 42));  // input 42 changes the trend by 0.061 across its width
  auto free = unset_slopes(m);
  const auto neg = pick(rng, free, 35);
  const auto rest = except(free, neg);
  const auto wide = pick(rng, rest, 12);  // with inputs 22, 24 and 42: 15 inputs above 0.01
  // The range lies between two given slopes: above the 4.6e-6 magnitude of input 28 and below the
  // 0.0057 of input 11, which therefore stay the smallest magnitude and the most negative slope.
  for (int k : neg) m.beta[k] = -round_digits(std::exp(rng.between(std::log(1e-5), std::log(0.005))));
  for (int k : rest) {
    const bool w = std::find(wide.begin(), wide.end(), k) != wide.end();
    // This is the change of the trend across the input's width, not the slope: 0.012 over a width
    // of 1.5 gives 0.008. The gap between 0.009 and 0.012 keeps rounding from carrying an input
    // across the 0.01 on which the count of 15 rests.
    const double spanv = std::exp(w ? rng.between(std::log(0.012), std::log(0.2)) : rng.between(std::log(2e-5), std::log(0.009)));
    m.beta[k] = round_digits(spanv / width(s, k));
  }
  return recipe_json(m, {1, 2, 3, 25, 125}, 0x1818);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: g10_g18_weights REPO_DIR gK...\n");
    return 2;
  }
  const std::string repo = argv[1];
  try {
    // Read once and shared by all builders. Each builder seeds its own generator, so a model comes
    // out the same whichever others are requested and in whatever order.
    const DesignSetData d10 = tavrel::read_set_file(repo + "/data/sets/D10.txt");
    if (std::string(argv[2]) == "recipes") {
      const std::map<std::string, std::function<nlohmann::json(const DesignSetData&)>> makers = {
          {"g11", g11_recipe}, {"g13", g13_recipe}, {"g16", g16_recipe}, {"g18", g18_recipe}};
      for (int a = 3; a < argc; ++a) {
        // An unknown name makes at() throw, which ends the run with status 1 through the handler
        // below. Recipes already handled before it stay on disk.
        const nlohmann::json r = makers.at(argv[a])(d10);
        std::ofstream(repo + "/tools/builder/recipes/" + argv[a] + ".json") << r.dump(1) << "\n";
        std::printf("recipe %s written\n", argv[a]);
      }
      return 0;
    }
    const std::map<std::string, std::function<ModelData(const DesignSetData&)>> recipes = {
        {"g10", g10}, {"g12", g12}, {"g14", g14}, {"g15", g15}, {"g17", g17}};
    for (int a = 2; a < argc; ++a) {
      const auto it = recipes.find(argv[a]);
      // Names are checked one at a time, so models listed before an unknown one have already been
      // written when the run stops.
      if (it == recipes.end()) throw std::runtime_error(std::string("no recipe for ") + argv[a]);
      const ModelData m = it->second(d10);
      tavrel::write_model_file(repo + "/data/models/" + m.name + ".txt", m,
                               {"Model " + m.name + " over design set D10, built by tools/builder/recipes/g10_g18_weights.cpp"});
      std::printf("%s written\n", m.name.c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "g10_g18_weights: %s\n", e.what());
    return 1;
  }
  return 0;
}
