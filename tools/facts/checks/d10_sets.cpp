// Custom checks of the D10 family of design sets (D10, D19, D20, D21, D22),
// registered as "d10_NAME". The checks themselves live with the recipe that
// builds the sets (tools/builder/recipes/d10_family_checks.h), so that the
// recipe and the fact checker judge the sets by the same code.
#include <fstream>
#include <memory>

#include "../../builder/recipes/d10_family_checks.h"
#include "fact_check.h"

namespace {

using d10family::Family;
using d10family::Milli;

Milli milli_of_set(const tavrel::DesignSetData& set) {
  Milli t;
  if (!d10family::milli_from(set, t)) throw tavrel::facts::FactFailed(set.name + ": a value is not a decimal with at most three places");
  return t;
}

std::vector<int> map_of(const std::string& root, const std::string& set) {
  std::ifstream in(root + "/data/facts/sets/" + set + ".json");
  const nlohmann::json file = nlohmann::json::parse(in);
  for (const auto& f : file["facts"])
    if (f.value("check", "") == "d10_point_map") return f["map"].get<std::vector<int>>();
  throw tavrel::facts::FactFailed(set + ": no point map in its fact file");
}

// The five sets in thousandths and the four maps, read once per root.
const Family& family_for(const tavrel::facts::CheckContext& ctx) {
  static std::map<std::string, std::unique_ptr<Family>> cache;
  auto& f = cache[ctx.root()];
  if (!f) {
    f = std::make_unique<Family>();
    for (std::string name : {"D10", "D19", "D20", "D21", "D22"}) {
      f->sets[name] = milli_of_set(ctx.set().name == name ? ctx.set() : ctx.set_named(name));
      if (name != "D10") f->maps[name] = map_of(ctx.root(), name);
    }
  }
  return *f;
}

const bool registered = [] {
  static const std::set<std::string> standard = {"dims",     "value",         "row",           "column",
                                                 "range",    "bounds",        "distinct",      "grid",
                                                 "no_duplicates", "min_differing", "points_of"};
  for (const auto& [name, check] : d10family::checks::registry()) {
    if (standard.count(name)) continue;
    tavrel::facts::register_check("d10_" + name, [name](const tavrel::facts::Json& fact, const tavrel::facts::CheckContext& ctx) {
      const Family& fam = family_for(ctx);
      const std::string& set = ctx.set().name;
      if (!fam.sets.count(set)) throw tavrel::facts::FactFailed("not a set of the D10 family: '" + set + "'");
      d10family::Verdict v = d10family::checks::registry().at(name)(fact, fam.sets.at(set), fam, set);
      if (!v.ok) throw tavrel::facts::FactFailed(v.why);
    });
  }
  return true;
}();

}  // namespace
