// Writes design set D7 to data/sets/D7.txt: d7_set ROOT
#include <cstdio>
#include <exception>
#include <string>

#include "d7_set.h"
#include "table_files.h"

// Exit status is 2 for wrong usage, 1 when building or writing throws, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: d7_set ROOT\n");
    return 2;
  }
  try {
    // The header text written below repeats this seed, so change both together.
    constexpr std::uint64_t kSeed = 7;
    tavrel::DesignSetData set;
    set.name = "D7";
    set.npts = 812;
    set.nin = 84;
    // The values must match the sizes above: 812 * 84 = 68,208.
    set.s = tavrel::d7::build_set(kSeed);
    tavrel::write_set_file(std::string(argv[1]) + "/data/sets/D7.txt", set,
                           {"Design set D7: 812 points over the 84 inputs of xssss (g7, g8, g9).",
                            "Built by tools/builder/recipes/d7_set.cpp, seed 7."});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "d7_set: %s\n", e.what());
    return 1;
  }
}
