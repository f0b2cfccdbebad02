// Design set D1 (253 points by 91 inputs), built together with D2 (see
// d1_d2_pair.h); this stage writes D1.
#include <fstream>

#include "d1_d2_pair.h"
#include "table_build.h"

namespace tavrel::builder {

Json read_facts_of_set(const TableBuild& tb, const std::string& name) {
  std::ifstream in(tb.path("data/facts/sets/" + name + ".json"));
  if (!in) throw std::runtime_error("data/facts/sets/" + name + ".json cannot be read");
  return Json::parse(in);
}

TAVREL_BUILD_STAGE(set_D1) {
  tb.write_set(build_d1_d2(tb.seed(), tb.facts, read_facts_of_set(tb, "D2")).d1);
}

}  // namespace tavrel::builder
