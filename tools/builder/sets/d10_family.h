// The D10 family of design sets: D10 (544 points by 124 inputs) is built
// from scratch; D19, D20, D21 and D22 are D10 points taken in the order of
// the point map that each one's fact file states (fact d10_point_map).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "table_build.h"

namespace tavrel::builder {

// D10 from the plan's seed and the knobs of its stage options; the point
// maps of the four subsets come from their fact files under tb.root. With
// "held_counterparts": ["D56"] the cells of the named sets' shared points
// (d10_counterpart_cells) are fixed before the layers are drawn, and two
// more passes keep D22's first-twelve and nearest grid pair.
DesignSetData build_d10(const TableBuild& tb, const Json& options);

// The point map onto D10 that a subset's fact file states.
std::vector<int> d10_point_map(const Json& set_facts);

// Stage of a subset of D10: its points taken from the committed D10.
void build_d10_subset(TableBuild& tb);

// The comment line every set of the family carries.
inline const std::vector<std::string> kD10FamilyComments = {"One design point per line, 124 inputs in physical units."};

}  // namespace tavrel::builder
