// What every recipe program does around its own steps: read a fact file or a
// recipe, frame main (usage, status, error message), and write the built
// tables followed by the check of every fact.
#pragma once

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "fact_check.h"
#include "table_files.h"

namespace tavrel::builder {

inline nlohmann::json read_json(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(path + ": cannot open");
  return nlohmann::json::parse(in);
}

// The frame of a recipe program's main: the usage line when REPO_DIR and a
// model name are missing (status 2), else the body's status, or 1 with the
// error after the program's name when the body throws.
template <class Body>
int recipe_main(int argc, char** argv, const char* program, const char* usage, Body body) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
    return 2;
  }
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return 1;
  }
}

// Writes ROOT/data/models/NAME.txt with the comment line `built_from` and
// checks every fact of the model's fact file; returns the exit status (0
// when every fact holds). With `compare_builtin` the checker also compares
// the tables compiled into tavrel with the file.
inline int write_and_check(const std::string& root, const ModelData& m, const std::string& built_from,
                           bool compare_builtin = false) {
  const std::string path = root + "/data/models/" + m.name + ".txt";
  write_model_file(path, m, {built_from});
  const auto report = facts::check_fact_file("data/facts/models/" + m.name + ".json", root, compare_builtin);
  std::printf("%s: %zu facts, %s\n%s", m.name.c_str(), report.outcomes.size(), report.ok() ? "all hold" : "some fail:",
              report.failures().c_str());
  return report.ok() ? 0 : 1;
}

}  // namespace tavrel::builder
