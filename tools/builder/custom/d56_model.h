// What the stages of the D56 models (and g53 to g55 over D22) share: the
// model record as far as its facts state it, the stated weights, the
// tolerance of a stated value, the input of a prediction fact, and the one
// random stream a table's stages draw from in turn.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "kriging.h"
#include "prng.h"
#include "table_build.h"

namespace tavrel::builder::d56 {

// The fact with this id, or nullptr.
const Json* find_fact(const Json& facts, const std::string& id);

// The stated weights (entries and extremes with their point), by point from 1.
std::map<int, double> stated_weights(const Json& facts);

// The model record from its facts, pcoef zero: scalars, beta (entries the
// facts leave open from `options` "beta"), theta (stated in full, else built
// from the facts and the theta settings of `options`, drawing from `rng`).
ModelData model_from_facts(const Json& facts, const Json& options, const std::string& name, const DesignSetData& set,
                           Prng& rng);

// Half a unit of the last stated digit, the stated tolerance or the
// relative one: the smallest that the fact gives.
Real tolerance_of(const Json& f, Real value);

// The input of a prediction fact: "x", or every input at "uniform".
std::vector<double> input_of(const Json& f, int nin);

// The least change e of the responses y, weighted by their slack `sl`, that
// meets A (y + e) = b, with G the normal matrix of the weighted conditions
// (A diag(sl)^2 A^T plus each condition's own tolerance squared); `used` is
// the largest |e(i)| / sl(i), the share of the slack it takes (responses
// with no slack are held and take none).
Vec least_slack_change(const Mat& A, const Vec& b, const Mat& G, const Vec& sl, const Vec& y, Real& used);

// A linear condition on the weights: c . pcoef = target, met to `tol`
// beyond the slack of the responses (0: by the slack alone).
struct Cond {
  std::string id;
  Vec c;
  Real target = 0;
  Real tol = 0;
};

// The conditions pcoef(j) = stated value, one per stated weight.
std::vector<Cond> stated_weight_conditions(const std::map<int, double>& stated, int n);

// The conditions of the option "pcoef_targets" {"i": [value, tol]}: a
// weight held near a chosen value, to give it its sign or its size.
std::vector<Cond> target_conditions(const Json& options, int n);

// Whether a prediction fact states its value to a tolerance (a linear
// condition with slack) rather than to the last bit.
bool to_a_tolerance(const Json& f);

// The condition row of the prediction at x: the correlations with every
// design point (target and tolerance left to the caller).
Cond prediction_condition(const std::string& id, const ModelTables& t, const std::vector<double>& x);

// The options of the plan's first stage named `stage` (an empty object if
// there is none).
const Json& stage_options(const TableBuild& tb, const std::string& stage);

}  // namespace tavrel::builder::d56
