// Design set D7: 812 points over the 84 inputs of xssss.
#pragma once

#include <cstdint>
#include <vector>

namespace tavrel::d7 {

// The 68,208 values in storage order (input by input, design point fastest).
std::vector<double> build_set(std::uint64_t seed);

}  // namespace tavrel::d7
