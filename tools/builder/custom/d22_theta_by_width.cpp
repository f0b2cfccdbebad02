// Stage d22_theta_by_width: theta of a model over D22 from the widths of its
// inputs. The stated entries are set as given; the inputs of the stated
// shared value (fact d22a_count_equal) are made up to its count from inputs
// of width 1.5 drawn at random; the plan's "floor" inputs take the floor
// value 0.001 / width^1.9 of their width; every other input is drawn
// log-uniform in the band "free_scaled" [lo, hi] of theta width^1.9, and
// scaled to a stated sum of the scaled weights (d22a_scaled_theta_sum).
#include <string>
#include <vector>

#include "d22_facts.h"
#include "d22_stage_common.h"
#include "d22_theta_rule.h"

namespace tavrel::builder::d22 {

TAVREL_BUILD_STAGE(d22_theta_by_width) {
  ThetaRule rule;
  const Json* shared = nullptr;
  for (const Json& f : fact_list(tb))
    if (f.at("kind") == "custom" && f.at("check") == "d22a_count_equal" && f.value("table", "") == "theta") shared = &f;
  const double shared_value = shared ? dec(shared->at("value")) : 0;
  if (shared) rule.floor_common = shared->at("count");
  std::vector<std::string> texts;  // the decimals ThetaRule reads, kept alive
  const auto stated = stated_entries(tb, "theta");
  texts.reserve(stated.size());
  for (const auto& [k, v] : stated) {
    if (shared && width(k) == 1.5L && v == shared_value) {
      rule.common_named.push_back(k);
      continue;
    }
    texts.push_back(shortest(v));
    rule.fixed[k] = texts.back().c_str();
  }
  for (int k : options.value("floor", std::vector<int>{})) rule.floor_named.push_back(k);
  for (int k : options.value("near_floor", std::vector<int>{})) rule.near_floor.push_back(k);
  rule.free_lo = ldec(options.at("free_scaled").at(0));
  rule.free_hi = ldec(options.at("free_scaled").at(1));
  if (const Json* total = fact_of_kind(tb, "custom", "d22a_scaled_theta_sum")) rule.free_total = ldec(total->at("value"));
  tb.model.theta = build_theta(rule, tb.rng());
}

}  // namespace tavrel::builder::d22
