// What the recipe programs of the D22 models share: reading the fact file,
// the model record's scalars, the widths of D22's inputs with their theta
// floor, one unit of the 15th digit, and writing the tables followed by the
// check of every fact. Each helper computes exactly as the programs did
// before they shared it, so a rebuild still gives the same bytes.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "fact_check.h"
#include "table_files.h"

namespace tavrel::builder {

inline nlohmann::json read_json(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(path + ": cannot open");
  return nlohmann::json::parse(in);
}

// The facts of a model's fact file that the tables are built to meet: a fact
// declared not met is one they cannot meet together with the others.
inline nlohmann::json facts_to_meet(const nlohmann::json& doc) {
  nlohmann::json fl = nlohmann::json::array();
  for (const auto& f : doc.at("facts"))
    if (f.value("status", "met") != "not-met") fl.push_back(f);
  return fl;
}

// An empty model record over `set`: every point used, beta zero.
inline ModelData model_over(const DesignSetData& set) {
  ModelData m;
  m.set = set.name;
  m.nin = set.nin;
  m.npts = set.npts;
  m.nused = set.npts;
  m.beta.assign(m.nin + 1, 0.0);
  return m;
}

// Sets the model's scalar that a `scalar` fact states (nin and npts come
// from the design set).
inline void set_scalar(ModelData& m, const nlohmann::json& f) {
  const std::string fld = f.at("field");
  const double v = facts::number(f.at("value"));
  if (fld == "nused") m.nused = static_cast<int>(v);
  else if (fld == "uselog") m.uselog = static_cast<int>(v);
  else if (fld == "p") m.p = v;
  else if (fld == "evp") m.evp = v;
  else if (fld == "sigmasqr") m.sigmasqr = v;
  else if (fld == "offset") m.offset = v;
}

// The double nearest the decimal s.
inline double dec(const char* s) { return std::strtod(s, nullptr); }

// One unit of the 15th significant digit of v (in extended precision, so
// that a double argument gives the same unit as a long double one).
inline long double unit15(long double v) { return std::pow(10.0L, std::floor(std::log10(std::fabs(v))) - 14); }

namespace d22 {

// The width of input k of D22: upper(k) - lower(k), which is also its spread.
inline long double width(int k) {
  if (k == 10 || (k >= 118 && k <= 121)) return 1.7L;
  if (k == 67 || k == 113) return 1.8L;
  if (k == 116 || k == 117) return 2.0L;
  if (k == 122 || k == 123) return 0.5L;
  if (k == 124) return 1.0L;
  return 1.5L;
}

// The theta floor 0.001 / w^1.9 of input k, to 15 significant digits.
inline double floor_theta(int k) {
  const long double w = width(k);
  if (w == 1.5L) return dec("0.000462835441774405");
  if (w == 1.7L) return dec("0.000364877471230023");
  if (w == 1.8L) return dec("0.000327327309140129");
  if (w == 2.0L) return dec("0.000267943365634073");
  if (w == 0.5L) return dec("0.00373213196614723");
  return dec("0.001");
}

}  // namespace d22

// Writes ROOT/data/models/NAME.txt with the comment line `built_from` and
// checks every fact of the model's fact file; returns the exit status (0
// when every fact holds).
inline int write_and_check(const std::string& root, const ModelData& m, const std::string& built_from) {
  const std::string path = root + "/data/models/" + m.name + ".txt";
  write_model_file(path, m, {built_from});
  const auto report = facts::check_fact_file("data/facts/models/" + m.name + ".json", root, false);
  std::printf("%s: %zu facts, %s\n%s", m.name.c_str(), report.outcomes.size(), report.ok() ? "all hold" : "some fail:",
              report.failures().c_str());
  return report.ok() ? 0 : 1;
}

}  // namespace tavrel::builder
