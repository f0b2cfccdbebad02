// What the set recipes read from fact files: a fact by its id, and the fact
// file of another table.
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>

#include "table_build.h"

namespace tavrel::builder {

// The fact `id` of a fact file; `list` is "facts", or "set_facts" for the
// facts a model's file states about its set.
inline const Json& fact_by_id(const Json& file, const std::string& id, const char* list = "facts") {
  for (const Json& f : file.at(list))
    if (f.at("id") == id) return f;
  throw std::runtime_error("no fact \"" + id + "\" in the fact file of " + file.value("set", file.value("model", "?")));
}

// data/facts/DIR/NAME.json under the build's root (DIR: "sets" or "models").
inline Json read_fact_file(const TableBuild& tb, const std::string& dir, const std::string& name) {
  const std::string rel = "data/facts/" + dir + "/" + name + ".json";
  std::ifstream in(tb.path(rel));
  if (!in) throw std::runtime_error(rel + " cannot be read");
  return Json::parse(in);
}

}  // namespace tavrel::builder
