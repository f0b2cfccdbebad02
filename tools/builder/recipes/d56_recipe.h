// What the weight steps of the D56 models share: the record of a model as
// far as its facts state it (scalars, beta, theta, stated weights), and the
// writing of the built tables followed by the check of every fact.
#pragma once

#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "fact_check.h"
#include "prng.h"
#include "recipe_io.h"
#include "table_files.h"
#include "theta.h"

namespace tavrel::builder {

inline const nlohmann::json* find_fact(const nlohmann::json& facts, const std::string& id) {
  for (const auto& f : facts)
    if (f.at("id") == id) return &f;
  return nullptr;
}

// The model record from its facts, pcoef still zero; `stated` receives the
// stated weights (entries and extremes with their point), by point from 1.
inline ModelData model_from_facts(const nlohmann::json& facts, const nlohmann::json& recipe, const std::string& name,
                                  const DesignSetData& set, Prng& rng, std::map<int, double>& stated) {
  using facts::number;
  ModelData m;
  m.name = name;
  m.set = set.name;
  m.nin = set.nin;
  m.npts = set.npts;
  m.nused = set.npts;
  m.beta.assign(set.nin + 1, 0.0);
  for (const auto& f : facts) {
    const std::string kind = f.at("kind"), table = f.value("table", "");
    if (kind == "scalar") {
      const std::string fld = f.at("field");
      const double v = number(f.at("value"));
      if (fld == "uselog") m.uselog = static_cast<int>(v);
      else if (fld == "p") m.p = v;
      else if (fld == "evp") m.evp = v;
      else if (fld == "sigmasqr") m.sigmasqr = v;
      else if (fld == "offset") m.offset = v;
    } else if (table == "beta" && kind == "entry") {
      m.beta[f.at("index").get<int>() - 1] = number(f.at("value"));
    } else if (table == "beta" && kind == "entries") {
      int i = f.at("from");
      for (const auto& v : f.at("values")) m.beta[i++ - 1] = number(v);
    } else if (table == "pcoef" && kind == "entry") {
      stated[f.at("index")] = number(f.at("value"));
    } else if (table == "pcoef" && kind == "entries") {
      int i = f.at("from");
      for (const auto& v : f.at("values")) stated[i++] = number(v);
    } else if (table == "pcoef" && kind == "extreme" && f.contains("at")) {
      stated[f.at("at")] = number(f.at("value"));
    }
  }
  // beta entries that the facts leave open come from the recipe.
  if (recipe.contains("beta"))
    for (const auto& [k, v] : recipe.at("beta").items()) m.beta[std::stoi(k) - 1] = number(v);
  // theta: stated in full in most of these models, else built from the facts.
  if (const auto* th = find_fact(facts, "theta")) {
    for (const auto& v : th->at("values")) m.theta.push_back(number(v));
  } else {
    m.theta = build_theta(facts, recipe, set, rng);
  }
  m.pcoef.assign(set.npts, 0.0);
  return m;
}

// Writes data/models/NAME.txt, naming the tool and the recipe it was built
// from, and checks every fact of the model's file; returns the exit status
// (0 when every fact holds).
inline int write_and_check_recipe(const std::string& root, const ModelData& m, const std::string& tool) {
  return write_and_check(root, m,
                         "Built by tools/builder/recipes/" + tool + ".cpp from data/facts/models/" + m.name +
                             ".json and tools/builder/recipes/" + m.name + ".json; do not edit by hand.",
                         true);
}

}  // namespace tavrel::builder
