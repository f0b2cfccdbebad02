// What the stages of the D22 models share: the table's one random number
// generator (every stage draws from it in turn, so a plan's stages draw in
// the order of the steps they replace), the facts the tables are built to
// meet, the model record's start, the stated point weights, and the
// tolerance a fact allows.
#pragma once

#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "decimals.h"
#include "fact_check.h"
#include "prng.h"
#include "table_build.h"
#include "table_files.h"

namespace tavrel::builder::d22 {

// The facts of the model's fact file that the tables are built to meet: a
// fact declared not met is one they cannot meet together with the others.
inline Json facts_to_meet(const Json& doc) {
  Json fl = Json::array();
  for (const auto& f : doc.at("facts"))
    if (f.value("status", "met") != "not-met") fl.push_back(f);
  return fl;
}

// Sets the model's scalar that a `scalar` fact states (nin and npts come
// from the design set).
inline void set_scalar(ModelData& m, const Json& f) {
  set_model_scalar(m, f.at("field").get<std::string>(), facts::number(f.at("value")));
}

// The model record the stages fill in: on first use the empty record over
// the model's set with the stated scalars and the stated entries of beta.
inline ModelData& table_model(TableBuild& tb) {
  if (tb.model.npts == 0) {
    tb.model = model_over(tb.set());
    tb.model.name = tb.name;
    for (const auto& f : facts_to_meet(tb.facts)) {
      if (f.at("kind") == "scalar") set_scalar(tb.model, f);
      else if (f.at("kind") == "entry" && f.value("table", "") == "beta")
        tb.model.beta[f.at("index").get<int>() - 1] = facts::number(f.at("value"));
    }
  }
  return tb.model;
}

// Calls put(index from 1, value) for every entry of `table` ("theta",
// "beta", "pcoef") that the facts state: entries, one value at named
// indices, extremes and the largest magnitudes at named indices.
template <class Put>
void for_each_stated(const Json& fl, const std::string& table, Put put) {
  for (const auto& f : fl) {
    if (f.value("table", "") != table) continue;
    const std::string kind = f.at("kind");
    if (kind == "entry") put(f.at("index").get<int>(), facts::number(f.at("value")));
    if (kind == "entries") {
      int i = f.at("from");
      for (const auto& v : f.at("values")) put(i++, facts::number(v));
    }
    if (kind == "equal_at")
      for (const auto& i : f.at("at")) put(i.get<int>(), facts::number(f.at("value")));
    if (kind == "extreme" && f.contains("at")) put(f.at("at").get<int>(), facts::number(f.at("value")));
    if (kind == "top_abs" && f.contains("values"))
      for (std::size_t n = 0; n < f.at("at").size(); ++n) put(f.at("at")[n].get<int>(), facts::number(f.at("values")[n]));
  }
}

// The point weights the facts state (point from 1 -> weight).
inline std::map<int, double> stated_weights(const Json& fl) {
  std::map<int, double> st;
  for_each_stated(fl, "pcoef", [&](int i, double v) { st[i] = v; });
  return st;
}

// Half a unit of the last of `digits` significant digits of v.
inline long double half_unit(long double v, int digits) {
  return 0.5L * std::pow(10.0L, std::floor(std::log10(std::fabs(v))) - digits + 1);
}

// What a fact allows around `value`: "tol", else a share "rel" of it, else
// half a unit of the last stated digit ("digits"), else nothing.
inline long double tolerance_of(const Json& f, long double value) {
  if (f.contains("tol")) return facts::number(f.at("tol"));
  if (f.contains("rel")) return facts::number(f.at("rel")) * std::fabs(value);
  if (f.contains("digits")) return half_unit(value, f.at("digits"));
  return 0;
}

// The floor of the scaled weights theta(k) r(k)^1.9 that the theta_scale
// fact states ("lo"), as its decimal text.
inline const Json& floor_scale_text(const Json& fl) {
  for (const auto& f : fl)
    if (f.at("kind") == "theta_scale") return f.at("lo");
  throw std::runtime_error("the facts state no theta_scale: no floor of the scaled weights");
}

// The scaled weight theta(k) r(k)^1.9 that a fact states for input k (the
// "values" of g34_44_scaled_values, or the "value" of a g45_55_scaled fact
// on that input), and the fact; throws when none does.
struct StatedScaled {
  const Json* fact;
  const Json* value;
};
inline StatedScaled stated_scaled(const Json& fl, int k) {
  for (const auto& f : fl) {
    const std::string check = f.value("check", "");
    if (check == "g34_44_scaled_values" && f.at("values").contains(std::to_string(k)))
      return {&f, &f.at("values").at(std::to_string(k))};
    if (check == "g45_55_scaled" && f.value("input", 0) == k && f.contains("value")) return {&f, &f.at("value")};
  }
  throw std::runtime_error("no fact states the scaled weight of input " + std::to_string(k));
}

}  // namespace tavrel::builder::d22
