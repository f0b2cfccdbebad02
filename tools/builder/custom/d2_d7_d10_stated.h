// What the model stages of D2, D7 and D10 read from a model's fact file: its
// scalars, the entries it states and a few single facts. Kept small and local
// to these stages until the shared typed vocabulary of facts lands.
#pragma once

#include <charconv>
#include <map>
#include <stdexcept>
#include <string>

#include "decimals.h"
#include "fact_check.h"
#include "table_build.h"

namespace tavrel::builder::stated {

// Every entry of `table` ("theta", "beta", "pcoef") that a fact to be met
// states, by index from 1: kinds entry, entries, equal_at, extreme with "at"
// and top_abs with "values".
inline std::map<int, double> entries(const Json& facts, const std::string& table) {
  std::map<int, double> out;
  for (const Json& f : facts.at("facts")) {
    if (f.value("table", "") != table || f.value("status", "met") == "not-met") continue;
    const std::string kind = f.at("kind");
    if (kind == "entry") out[f.at("index").get<int>()] = dec(f.at("value"));
    if (kind == "entries") {
      int k = f.at("from");
      for (const Json& v : f.at("values")) out[k++] = dec(v);
    }
    if (kind == "equal_at")
      for (const Json& k : f.at("at")) out[k.get<int>()] = dec(f.at("value"));
    if (kind == "extreme" && f.contains("at")) out[f.at("at").get<int>()] = dec(f.at("value"));
    if (kind == "top_abs" && f.contains("values"))
      for (std::size_t n = 0; n < f.at("at").size(); ++n) out[f.at("at")[n].get<int>()] = dec(f.at("values")[n]);
  }
  return out;
}

// The fact with this id (throws when there is none).
inline const Json& by_id(const Json& facts, const std::string& id) {
  for (const Json& f : facts.at("facts"))
    if (f.at("id") == id) return f;
  throw std::runtime_error("the facts have no \"" + id + "\"");
}

// The first fact of this kind whose fields `key` equal `value` (throws when none).
inline const Json& first(const Json& facts, const std::string& kind, const std::string& key, const std::string& value) {
  for (const Json& f : facts.at("facts"))
    if (f.at("kind") == kind && f.contains(key) && f.at(key).is_string() && f.at(key) == value) return f;
  throw std::runtime_error("the facts have no " + kind + " fact with " + key + " " + value);
}

// The value of the `extreme` fact of `table` for `which` ("min", "max",
// "min_abs", "max_abs") over the whole table.
inline double extreme(const Json& facts, const std::string& table, const std::string& which) {
  for (const Json& f : facts.at("facts"))
    if (f.at("kind") == "extreme" && f.value("table", "") == table && f.at("which") == which && !f.contains("over"))
      return dec(f.at("value"));
  throw std::runtime_error("the facts state no " + which + " of " + table);
}

// The value of the `sum` fact of `table` in `order` ("exact", "double").
inline const Json& sum_fact(const Json& facts, const std::string& table, const std::string& order) {
  for (const Json& f : facts.at("facts"))
    if (f.at("kind") == "sum" && f.value("table", "") == table && f.at("order") == order) return f;
  throw std::runtime_error("the facts state no " + order + " sum of " + table);
}

// The count a `count` fact states of `table` for `pred` ("positive", ...).
inline int count(const Json& facts, const std::string& table, const std::string& pred) {
  for (const Json& f : facts.at("facts"))
    if (f.at("kind") == "count" && f.value("table", "") == table && f.at("pred") == pred && !f.contains("over"))
      return f.at("count");
  throw std::runtime_error("the facts state no count of " + pred + " " + table);
}

// The value of a scalar fact of `field`.
inline double scalar(const Json& facts, const std::string& field) {
  return dec(first(facts, "scalar", "field", field).at("value"));
}

// The model record over the model's set: its scalars from the facts, theta
// and beta with every stated entry (the others 0), pcoef all 0.
inline ModelData record(const TableBuild& tb) {
  const DesignSetData& s = tb.set();
  ModelData m;
  m.name = tb.name;
  m.set = s.name;
  m.nin = s.nin;
  m.npts = s.npts;
  m.nused = static_cast<int>(scalar(tb.facts, "nused"));
  m.uselog = static_cast<int>(scalar(tb.facts, "uselog"));
  m.p = scalar(tb.facts, "p");
  m.evp = scalar(tb.facts, "evp");
  m.sigmasqr = scalar(tb.facts, "sigmasqr");
  m.offset = scalar(tb.facts, "offset");
  m.theta.assign(m.nin, 0.0);
  m.beta.assign(m.nin + 1, 0.0);
  m.pcoef.assign(m.npts, 0.0);
  for (auto [k, v] : entries(tb.facts, "theta")) m.theta.at(k - 1) = v;
  for (auto [k, v] : entries(tb.facts, "beta")) m.beta.at(k - 1) = v;
  return m;
}

}  // namespace tavrel::builder::stated
