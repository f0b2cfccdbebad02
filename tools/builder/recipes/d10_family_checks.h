// The facts of the D10 family's fact files (data/facts/sets/D10.json,
// D19.json, ... D22.json) evaluated on tables of whole thousandths: the
// standard set kinds and the custom checks that these files name. The recipe
// uses it to see which facts hold while it builds, and the fact checker's
// custom checks for these sets call the same functions.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "d10_family_stats.h"
#include "table_files.h"

namespace d10family {

struct Family {
  std::map<std::string, Milli> sets;             // "D10", "D19", ...
  std::map<std::string, std::vector<int>> maps;  // point maps onto D10 of D19 ... D22
};

struct Verdict {
  bool ok = true;
  std::string why;  // what was found, when not ok
};

// Whole thousandths of a decimal string with at most three decimals.
inline int milli_of(const std::string& s) {
  bool neg = !s.empty() && s[0] == '-';
  std::size_t i = neg ? 1 : 0;
  long whole = 0, frac = 0;
  int fd = 0;
  for (; i < s.size() && s[i] != '.'; ++i) whole = whole * 10 + (s[i] - '0');
  if (i < s.size()) ++i;
  for (; i < s.size() && fd < 3; ++i, ++fd) frac = frac * 10 + (s[i] - '0');
  while (fd < 3) frac *= 10, ++fd;
  long v = whole * 1000 + frac;
  return static_cast<int>(neg ? -v : v);
}
// Number of decimals a stated figure is given to.
inline int decimals_of(const std::string& s) {
  auto p = s.find('.');
  return p == std::string::npos ? 0 : static_cast<int>(s.size() - p - 1);
}
inline bool about(double x, const std::string& stated) { return rounds_to(x, std::stod(stated), decimals_of(stated)); }

inline std::string num(double x) {
  char b[64];
  std::snprintf(b, sizeof b, "%.6g", x);
  return b;
}

// A set read from its file, in thousandths; false when a value is not the
// double nearest to a decimal with at most three places.
inline bool milli_from(const tavrel::DesignSetData& set, Milli& t) {
  t.npts = set.npts;
  t.nin = set.nin;
  t.v.resize(set.s.size());
  for (int i = 1; i <= t.npts; ++i)
    for (int k = 1; k <= t.nin; ++k) {
      double x = set.at(i, k);
      long m = std::lround(x * 1000.0);
      if (m / 1000.0 != x) return false;
      t.at(i, k) = static_cast<int>(m);
    }
  return true;
}

// Points named by a fact: "points" [..], or "over" [a, b] less "except_points".
inline std::vector<int> points_of(const nlohmann::json& f, int npts) {
  std::vector<int> pts;
  if (f.contains("points")) return f["points"].get<std::vector<int>>();
  int a = 1, b = npts;
  if (f.contains("over")) a = f["over"][0], b = f["over"][1];
  std::set<int> ex;
  if (f.contains("except_points"))
    for (int p : f["except_points"]) ex.insert(p);
  for (int i = a; i <= b; ++i)
    if (!ex.count(i)) pts.push_back(i);
  return pts;
}
// Inputs of a standard kind: "input" k, or "inputs" [a, b] (inclusive).
inline std::vector<int> range_inputs(const nlohmann::json& f, int nin) {
  int a = 1, b = nin;
  if (f.contains("input")) a = b = f["input"];
  if (f.contains("inputs")) a = f["inputs"][0], b = f["inputs"][1];
  std::vector<int> v;
  for (int k = a; k <= b; ++k) v.push_back(k);
  return v;
}
// Inputs of a custom check: an explicit list.
inline std::vector<int> list_inputs(const nlohmann::json& f, int nin) {
  if (f.contains("inputs")) return f["inputs"].get<std::vector<int>>();
  std::vector<int> v;
  for (int k = 1; k <= nin; ++k) v.push_back(k);
  return v;
}


}  // namespace d10family

#include "d10_family_checks_impl.h"
