// What the stages of the D22 models read from a fact file and share between
// stages: the stated entries of a table, a fact by its id, decimals in
// extended precision, and the plan's one stream of random numbers.
#pragma once

#include <charconv>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "d22_stage_common.h"
#include "decimals.h"
#include "prng.h"
#include "table_build.h"

namespace tavrel::builder::d22 {

inline const Json& fact_list(const TableBuild& tb) { return tb.facts.at("facts"); }

// The fact with this id; throws when the fact file has none.
inline const Json& fact(const TableBuild& tb, const std::string& id) {
  for (const Json& f : fact_list(tb))
    if (f.value("id", "") == id) return f;
  throw std::runtime_error(tb.facts_path + ": no fact \"" + id + "\"");
}

// The first fact of this kind (and custom check, when given), or nullptr.
inline const Json* fact_of_kind(const TableBuild& tb, const std::string& kind, const std::string& check = "") {
  for (const Json& f : fact_list(tb))
    if (f.at("kind") == kind && (check.empty() || f.value("check", "") == check)) return &f;
  return nullptr;
}

// The entries of one table that the facts state at a place, whether or not
// the fact as a whole is met (a ranking that fails still states its values).
inline std::map<int, double> stated_entries(const TableBuild& tb, const std::string& table) {
  std::map<int, double> out;
  for (const Json& f : fact_list(tb)) {
    if (f.value("table", "") != table) continue;
    const std::string kind = f.at("kind");
    if (kind == "entry") out[f.at("index")] = dec(f.at("value"));
    if (kind == "entries") {
      int i = f.at("from");
      for (const Json& v : f.at("values")) out[i++] = dec(v);
    }
    if (kind == "extreme" && f.contains("at")) out[f.at("at")] = dec(f.at("value"));
    if (kind == "equal_at")
      for (int i : f.at("at")) out[i] = dec(f.at("value"));
    if (kind == "top_abs" && f.contains("values"))
      for (std::size_t n = 0; n < f.at("at").size(); ++n) out[f.at("at")[n]] = dec(f.at("values")[n]);
    if (kind == "custom" && f.at("check") == "d22a_ranked")
      for (std::size_t n = 0; n < f.at("at").size(); ++n) out[f.at("at")[n]] = dec(f.at("values")[n]);
  }
  return out;
}

}  // namespace tavrel::builder::d22
