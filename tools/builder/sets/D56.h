// What the recipe of design set D56 shares with the steps that follow it.
#pragma once

#include <string>
#include <vector>

#include "table_build.h"

namespace tavrel::builder {

// The last step of D56's plan on a set `d56` (d56_model_conditions.cpp);
// with `other_sets` false its checks leave out the facts that compare D56
// with another set.
DesignSetData d56_model_conditions(const TableBuild& tb, const Json& options, DesignSetData d56, bool other_sets);

// The comment lines of the D56 table file, after the builder's head line.
extern const std::vector<std::string> kD56Comments;

}  // namespace tavrel::builder
