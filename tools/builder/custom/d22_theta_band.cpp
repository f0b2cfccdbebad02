// Stage d22_theta_band: theta of a D22 model whose facts state some entries
// and which inputs sit at the floor 0.001 / w^1.9 of their width w (the
// spread of the input; the floor as the theta_scale fact states it); the rest
// are drawn log-uniform in a band of scaled weights theta w^1.9 (see
// d22_theta_rule.h). Read from the facts: the stated entries and extremes,
// the inputs of every equal_at fact (at the floor of their width), the count
// of inputs that share the common floor value (g34_44_count_equal), the
// inputs just above the floor (g34_44_scaled_near_floor) and the sum of
// every scaled weight (g34_44_scaled_sum), met by scaling the free ones.
// Options: "free_scale": [lo, hi], the band of the free scaled weights.
#include <string>
#include <vector>

#include "d22_stage_common.h"
#include "d22_theta_rule.h"

namespace tavrel::builder {
namespace {

void take_facts(d22::ThetaRule& t, const Json& fact_file) {
  double common = 0;
  for (const auto& f : fact_file.at("facts"))
    if (f.value("status", "met") != "not-met" && f.value("check", "") == "g34_44_count_equal") {
      common = dec(f.at("value"));
      t.floor_common = f.at("count");
    }
  auto value_text = [](const Json& v) { return v.get_ref<const std::string&>().c_str(); };
  for (const auto& f : fact_file.at("facts")) {
    if (f.value("status", "met") == "not-met") continue;
    const std::string kind = f.at("kind"), table = f.value("table", "");
    if (table == "theta" && kind == "entry") t.fixed[f.at("index")] = value_text(f.at("value"));
    if (table == "theta" && kind == "entries") {
      int k = f.at("from");
      for (const auto& v : f.at("values")) t.fixed[k++] = value_text(v);
    }
    if (table == "theta" && kind == "extreme" && f.contains("at")) t.fixed[f.at("at")] = value_text(f.at("value"));
    if (table == "theta" && kind == "equal_at") {
      for (const auto& kj : f.at("at")) {
        const int k = kj;
        if (dec(f.at("value")) != t.floor_theta(k))
          throw std::runtime_error("theta(" + std::to_string(k) + ") is stated off the floor of its width");
        (dec(f.at("value")) == common ? t.common_named : t.floor_named).push_back(k);
      }
    }
    if (f.value("check", "") == "g34_44_scaled_near_floor")
      for (const auto& k : f.at("at")) t.near_floor.push_back(k);
    if (f.value("check", "") == "g34_44_scaled_sum") t.free_total = ldec(f.at("value"));
  }
}

// The width of every input: its spread over the set (a difference of two
// decimals, to 15 digits) as a decimal read in extended precision, in which
// the scaled weights are formed.
std::vector<long double> widths_of(const DesignSetData& set) {
  std::vector<long double> w;
  for (int k = 1; k <= set.nin; ++k) w.push_back(ldec(Json(shortest(round15(facts::input_spread(set, k))))));
  return w;
}

}  // namespace

TAVREL_BUILD_STAGE(d22_theta_band) {
  d22::ThetaRule t;
  t.widths = widths_of(tb.set());
  // The floor of the scaled weights where the facts state one (theta_scale).
  for (const auto& f : d22::facts_to_meet(tb.facts))
    if (f.at("kind") == "theta_scale") t.floor_scale = ldec(f.at("lo"));
  take_facts(t, tb.facts);
  t.free_lo = ldec(options.at("free_scale").at(0));
  t.free_hi = ldec(options.at("free_scale").at(1));
  d22::table_model(tb).theta = d22::build_theta(t, tb.rng());
}

}  // namespace tavrel::builder
