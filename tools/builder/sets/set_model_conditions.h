// The facts of models that hold only on a suitable design set, as conditions
// on candidate set points: each function takes the points (D10, or D22 and
// D56 as the model stands on) and the model's fact file, and says how far the
// set is from allowing the fact with the model's stated theta. Facts that
// depend on the free weights or slopes as well are bounded by a linear
// programme over those unknowns, whose optimum no choice of them can beat.
//
// The margin is signed: above 0 the set is that far from allowing the fact
// (in the fact's own unit), at or below 0 it allows it with that much room.
#pragma once

#include <string>
#include <vector>

#include "table_build.h"

namespace tavrel::builder {

struct JointMargin {
  std::string fact;    // "g16 box-sum-max"
  long double reached = 0;  // what the set gives, or the programme's bound
  long double stated = 0;   // what the fact asks
  long double margin = 0;   // > 0: out of reach by this much
  std::string where;   // the points or inputs that decide it
};

// A model's fact file and plan, read once.
struct ModelFactFile {
  std::string name;  // "g16"
  Json facts;        // data/facts/models/NAME.json
  Json plan;         // tools/builder/recipes/NAME.json
  Json choices;      // the file the plan's first stage names as "choices", if any
};
ModelFactFile read_model_fact_file(const std::string& root, const std::string& model);

// The points of D10 that a subset's point map names, in its order.
DesignSetData d10_points(const DesignSetData& d10, const std::vector<int>& map, const std::string& name);

// theta as the fact file states it: stated entries, equal_at levels, and the
// entries the plan's first stage fixes ("theta": {"k": value}); then the
// stated normalised weights t(k) = theta(k) r(k)^1.9 (r the spread over the
// set) of the D2 models and those of the plan's choices file; an entry none
// of them gives is the floor lo / r(k)^1.9 of the model's theta_scale, the
// least theta the facts allow (for an input stated strictly between the
// ends, the least stated normalised weight above the floor).
std::vector<double> stated_theta(const ModelFactFile& model, const DesignSetData& set);

// g16 (D10). box-sum-max: the largest correlation sum any design point
// reaches inside the box of the design ranges, against the stated bound;
// box-factor-min: exp(-that sum) against the stated least factor (margin
// in the factor); vanish-down: the t along lower + t w from which every
// correlation factor is 0, against the stated value at its digits (margin
// in t, beyond the rounding window).
JointMargin g16_box_sum_max(const DesignSetData& d10, const ModelFactFile& g16);
JointMargin g16_box_factor_min(const DesignSetData& d10, const ModelFactFile& g16);
JointMargin g16_vanish_down(const DesignSetData& d10, const ModelFactFile& g16);

// g18 (D10) seven-factors: the least correlation factor between two of the
// named points, with theta as stated_theta gives it (margin in the factor).
JointMargin g18_seven_factors(const DesignSetData& d10, const ModelFactFile& g18);
// The same with the unstated theta entries free within the facts on the
// normalised weights (the floor and ceiling, the inner entries above 0.1,
// the stated largest, the stated total): the best any such theta allows,
// from a linear programme over those weights.
JointMargin g18_seven_factors_free_theta(const DesignSetData& d10, const ModelFactFile& g18);

// g54 (D22) nearest: the least factor between a point and its nearest
// neighbour (margin in the factor).
JointMargin g54_nearest(const DesignSetData& d22, const ModelFactFile& g54);

// g25 (D22). The range the trend part of yj at a design point can take with
// the stated slopes, the slope signs and magnitudes and the stated trend
// values (the point's own left out): minimum and maximum of a linear
// programme over the free slopes.
struct TrendReach {
  long double lo = 0, hi = 0;
};
TrendReach g25_trend_reach(const std::string& root, const DesignSetData& d22, const ModelFactFile& g25, int point);
// point-3-trend: the stated trend at point 3 against that range.
JointMargin g25_point_3_trend(const std::string& root, const DesignSetData& d22, const ModelFactFile& g25);

// g25 pcoef-abs-sum: the least sum of magnitudes of the weights a linear
// programme over the free weights and the free slopes allows, with the
// stated weights and their ranked bounds, the zero sum and orthogonality,
// the stated trend values and yj at every stated point and vector, and
// (with `range`) yj at every design point inside the stated range; with
// `point_3_trend` also the stated trend at point 3. The sign counts and the
// least magnitude are left out, so the bound is a lower bound of any table.
JointMargin g25_least_abs_sum(const std::string& root, const DesignSetData& d22, const ModelFactFile& g25, bool range,
                              bool point_3_trend);
// What follows from that least sum: pcoef-positive-sum-rounded (each sign's
// sum is half of it), column-sums (the same programme, each |w(i)| weighed by
// s(i,k) at the stated input of the largest column sum, against the stated
// sum of magnitudes there), yj-box-bounds (the stated trend corners widened
// by half of it, against the stated bounds of yj). With `weights`,
// g25_column_magnitudes also gives the weights of its optimum, in D22's order.
JointMargin g25_positive_sum_rounded(const std::string& root, const DesignSetData& d22, const ModelFactFile& g25, bool range,
                                     bool point_3_trend);
JointMargin g25_column_magnitudes(const std::string& root, const DesignSetData& d22, const ModelFactFile& g25, bool range,
                                  bool point_3_trend, std::vector<double>* weights = nullptr);
JointMargin g25_yj_box_bounds(const std::string& root, const DesignSetData& d22, const ModelFactFile& g25, bool range,
                              bool point_3_trend);

// g68 (D56) points-range with the stated weight profile: the least sum of
// magnitudes of the weights with the stated weights, the zero sum, the
// stated design-point values and every other one inside the stated range
// (with `range`), against the stated sum of magnitudes.
JointMargin g68_least_abs_sum(const DesignSetData& d56, const ModelFactFile& g68, bool range);

// A D2 model's points-range (g2, g5, g6): the least widening t of the stated
// range of the design-point values that a linear programme over the free
// weights allows, with theta as stated_theta gives it (or `theta`): the
// stated weights fixed, every other weight within the smallest of the stated
// largest magnitudes (or, when none are stated, inside the stated range of
// the weights), the stated design-point values within their tolerance, and
// every other one inside [min - t span, max + t span] (span = max - min).
// The margin is t, in units of the span: above 0 the range is out of reach
// by that share, at or below 0 every value can sit that far inside it. With
// `sums` the zero sum, the values through func and the upper ends of the
// stated magnitudes (each term through func at the design of the largest,
// the sum of magnitudes, each sum of term magnitudes against the value
// through func) are rows as well; the lower ends are not convex. When
// the stated rows cannot hold whatever t is, the margin is 1e6.
JointMargin d2_points_range(const std::string& root, const DesignSetData& d2, const ModelFactFile& model, bool sums,
                            const std::vector<double>* theta = nullptr);

}  // namespace tavrel::builder
