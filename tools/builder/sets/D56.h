// What the recipe of design set D56 shares with the steps that follow it.
#pragma once

#include <string>
#include <vector>

namespace tavrel::builder {

// The comment lines of the D56 table file, after the builder's head line.
extern const std::vector<std::string> kD56Comments;

}  // namespace tavrel::builder
