// Stages of the models over D10 whose facts bound their weights but state no
// design-point responses (g10, g12, g14, g15 and g17). Every stated value is
// set as given (from the facts); the free values are drawn from the model's
// stream inside the stated bounds and then brought to the stated sums,
// counts and, for the linear trends, to orthogonality with every input
// column. A plan runs them in this order, each drawing after the one before:
//
//   d10_theta_rule      theta(k) = a / w(k)^1.9 at the inputs the facts name
//   d10_free_theta      the other theta drawn: theta w^1.9 log-uniform in
//                       "scaled" [lo, hi], scaled together to a stated sum
//                       ("sum_fact", of "theta" or of the "scaled" values);
//                       "set_scaled" {input: c} and "scaled_min_of" (a fact
//                       with "min" and "argmin") fix single inputs first
//   d10_drawn_slopes    the unstated slopes: negative ones (the inputs a fact
//                       lists, or the stated count drawn at random) with
//                       magnitudes log-uniform in "negative", the rest in
//                       "positive"
//   d10_banded_weights  the weights: "magnitudes" [lo, hi] of the free ones,
//                       their log-normal "start", the "aims" among the facts
//                       (sign_sums, abs_sum, split, median_abs, orthogonal),
//                       the stated sums met within "sum_tol" and
//                       "double_sum_tol"
#include <algorithm>
#include <cmath>
#include <set>

#include "d10_weights_steps.h"

namespace g10g18 {
namespace {

using tavrel::builder::Json;
using tavrel::builder::TableBuild;
namespace stated = tavrel::builder::stated;

std::vector<int> ints(const Json& list) { return list.get<std::vector<int>>(); }

// The custom facts of one check.
std::vector<const Json*> with_check(const Json& facts, const std::string& check) {
  std::vector<const Json*> out;
  for (const Json& f : facts.at("facts"))
    if (f.value("check", "") == check) out.push_back(&f);
  return out;
}

}  // namespace

TAVREL_BUILD_STAGE(d10_theta_rule) {
  model_stream(tb);
  const DesignSetData& s = tb.set();
  const auto rules = with_check(tb.facts, "d10m_theta_rule");
  std::set<int> listed;
  for (const Json* f : rules)
    if (f->contains("input_list"))
      for (int k : ints(f->at("input_list"))) listed.insert(k);
  for (const Json* f : rules) {
    const double a = dec(f->at("a"));
    std::vector<int> inputs;
    if (f->contains("input_list")) inputs = ints(f->at("input_list"));
    if (f->contains("exclusive")) {  // every input but those and the ones another rule lists
      const auto own = ints(f->at("exclusive"));
      for (int k = 1; k <= s.nin; ++k)
        if (!listed.count(k) && std::find(own.begin(), own.end(), k) == own.end()) inputs.push_back(k);
    }
    for (int k : inputs) tb.model.theta[k - 1] = rule(s, k, a);
  }
}

TAVREL_BUILD_STAGE(d10_free_theta) {
  Rng& rng = model_stream(tb);
  const DesignSetData& s = tb.set();
  ModelData& m = tb.model;
  if (options.contains("scaled_min_of")) {
    const Json& f = stated::by_id(tb.facts, options.at("scaled_min_of"));
    const int k = f.at("argmin");
    m.theta[k - 1] = round_digits(dec(f.at("min")) / scale_of(s, k));
  }
  if (options.contains("set_scaled"))
    for (const auto& [k, c] : options.at("set_scaled").items())
      m.theta[std::stoi(k) - 1] = round_digits(dec(c) / scale_of(s, std::stoi(k)));
  std::vector<int> free;
  for (int k = 1; k <= s.nin; ++k)
    if (m.theta[k - 1] == 0) free.push_back(k);
  const double lo = dec(options.at("scaled").at(0)), hi = dec(options.at("scaled").at(1));
  if (!options.contains("sum_fact")) return free_theta(s, m, rng, free, lo, hi);
  const double target = dec(stated::by_id(tb.facts, options.at("sum_fact")).at("value"));
  free_theta(s, m, rng, free, lo, hi, options.at("sum_of") == "scaled", target);
}

TAVREL_BUILD_STAGE(d10_drawn_slopes) {
  Rng& rng = model_stream(tb);
  ModelData& m = tb.model;
  std::vector<int> negative;
  if (options.contains("negative_inputs_of")) {
    negative = ints(stated::by_id(tb.facts, options.at("negative_inputs_of")).at("input_list"));
  } else {  // the stated count of negative slopes, less the stated ones, at random
    int count = -1, stated_negative = 0;
    for (const Json& f : tb.facts.at("facts"))
      if (f.at("kind") == "count" && f.value("table", "") == "beta" && f.at("pred") == "negative") count = f.at("count");
    for (auto [k, v] : stated::entries(tb.facts, "beta")) stated_negative += k >= 2 && v < 0;
    if (count < 0) throw std::runtime_error("the facts state no count of negative slopes");
    std::vector<int> free;
    for (int k = 1; k <= m.nin; ++k)
      if (m.beta[k] == 0) free.push_back(k);
    rng.shuffle(free);
    negative.assign(free.begin(), free.begin() + (count - stated_negative));
  }
  const double nlo = dec(options.at("negative").at(0)), nhi = dec(options.at("negative").at(1));
  const double plo = dec(options.at("positive").at(0)), phi = dec(options.at("positive").at(1));
  for (int k : negative)
    if (m.beta[k] == 0) m.beta[k] = -round_digits(std::exp(rng.between(std::log(nlo), std::log(nhi))));
  for (int k = 1; k <= m.nin; ++k)
    if (m.beta[k] == 0) m.beta[k] = round_digits(std::exp(rng.between(std::log(plo), std::log(phi))));
}

TAVREL_BUILD_STAGE(d10_banded_weights) {
  Rng& rng = model_stream(tb);
  const Json& facts = tb.facts;
  WeightRule w;
  w.fixed = stated::entries(facts, "pcoef");
  w.positive = stated::count(facts, "pcoef", "positive");
  w.mag_lo = dec(options.at("magnitudes").at(0)), w.mag_hi = dec(options.at("magnitudes").at(1));
  w.median = dec(options.at("start").at("median")), w.sigma = dec(options.at("start").at("sigma"));
  for (const Json& aim : options.at("aims")) {
    if (aim == "sign_sums") {
      const Json& f = stated::first(facts, "custom", "check", "d10m_sign_sums");
      w.pos_sum = dec(f.at("positive")), w.neg_sum = dec(f.at("negative"));
    } else if (aim == "abs_sum") {
      w.abs_sum = dec(stated::first(facts, "custom", "check", "d10m_abs_sum").at("value"));
    } else if (aim == "split") {
      for (const Json* f : with_check(facts, "d10m_abs_count"))
        if (f->contains("below")) w.split = dec(f->at("below")), w.split_below = f->at("count");
    } else if (aim == "median_abs") {
      w.median_abs = dec(stated::first(facts, "custom", "check", "d10m_median_abs").at("value"));
    } else if (aim == "orthogonal") {
      w.orthogonal = true;
    } else {
      throw std::runtime_error("no weight aim named " + aim.dump());
    }
  }
  w.sum = dec(stated::sum_fact(facts, "pcoef", "exact").at("value"));
  w.double_sum = dec(stated::sum_fact(facts, "pcoef", "double").at("value"));
  w.sum_tol = dec(options.at("sum_tol")), w.double_sum_tol = dec(options.at("double_sum_tol"));
  tb.model.pcoef = weights(tb.set(), w, rng);
  tb.model_ready = true;
}

}  // namespace g10g18
