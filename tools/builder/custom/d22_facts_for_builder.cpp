// Stage d22_facts_for_builder: rewrites, for the stages that follow only,
// the facts of a D22 model that the generic weight stages cannot take as
// they stand (g30, g32). The fact check after the build reads the fact file
// itself, so every fact is still checked as written.
//   - facts after func's normalisation are left to the checker (their raw
//     counterparts are the conditions);
//   - a design through func with some design values replaced (custom
//     d22a_func_design, raw) becomes a predict_at fact on the input vector
//     that func builds from it;
//   - designs far from every design point (|design| > 2) are left out: their
//     correlations are below the last bit of the trend;
//   - "argmin" / "argmax": the design points that take the stated extremes
//     of the design-point values where the facts leave them open;
//   - "theta_band": a theta_scale fact where the facts state every theta and
//     give none (the theta stage asks for one);
//   - "decimals" / "decimals_tol": the grid of the design-point values where
//     the facts state none.
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "d22_facts.h"
#include "fact_check.h"

namespace tavrel::builder::d22 {
namespace {

// The input vector func builds from a design of all `design` with the
// values of `set` in place of some: lower + x (upper - lower) per input, in
// extended precision, rounded to double once.
std::vector<double> func_design_input(const facts::CheckContext& ctx, double design, const std::map<int, double>& set) {
  const std::vector<double> lo = ctx.func_input(0), hi = ctx.func_input(1);
  std::vector<double> x(lo.size());
  for (std::size_t k = 0; k < x.size(); ++k) {
    const auto it = set.find(static_cast<int>(k) + 1);
    const long double v = it == set.end() ? design : it->second;
    x[k] = static_cast<double>(lo[k] + v * (static_cast<long double>(hi[k]) - lo[k]));
  }
  return x;
}

Json predict_at_of(const Json& f, const facts::CheckContext& ctx) {
  std::map<int, double> set;
  const Json values = f.value("set", Json::object());
  for (const auto& [k, v] : values.items()) set[std::stoi(k)] = dec(v);
  Json x = Json::array();
  for (double v : func_design_input(ctx, dec(f.at("design")), set)) x.push_back(shortest(v));
  Json g = {{"id", f.at("id")}, {"kind", "predict_at"}, {"x", x}, {"value", f.at("value")}};
  for (const char* t : {"tol", "rel", "digits"})
    if (f.contains(t)) g[t] = f.at(t);
  return g;
}

}  // namespace

TAVREL_BUILD_STAGE(d22_facts_for_builder) {
  ModelData named;  // func's input vector depends on the model's number only
  named.name = tb.name;
  const facts::CheckContext ctx(tb.root, &tb.set(), &named);
  Json out = Json::array();
  bool has_theta_scale = false, has_grid = false;
  for (Json f : fact_list(tb)) {
    const std::string kind = f.at("kind");
    const bool raw = f.value("stage", "raw") == "raw";
    if (kind == "predict_func" && (!raw || std::fabs(dec(f.at("design"))) > 2)) continue;
    if (kind == "custom" && f.value("check", "") == "d22a_func_design") {
      if (raw) out.push_back(predict_at_of(f, ctx));
      continue;
    }
    if (kind == "predict_points_range") {
      for (const char* end : {"argmin", "argmax"})
        if (!f.contains(end)) f[end] = options.value(end, Json());
    }
    has_theta_scale = has_theta_scale || kind == "theta_scale";
    has_grid = has_grid || kind == "predict_points";
    out.push_back(f);
  }
  if (!has_theta_scale) {
    Json band = options.at("theta_band");
    band["id"] = "theta-band", band["kind"] = "theta_scale";
    out.push_back(band);
  }
  if (options.contains("decimals") && !has_grid)
    out.push_back({{"id", "grid-choice"}, {"kind", "predict_points"}, {"decimals", options.at("decimals")}, {"tol", options.at("decimals_tol")}});
  tb.facts["facts"] = out;
}

}  // namespace tavrel::builder::d22
