// Writes the seed corpus of the fuzz targets: every reading test case as a
// whole design file, at the first read and at the 57th, the other reads
// taking plain values.
#include <fstream>
#include <iostream>
#include <string>

#include "design_reader_cases.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_seed_corpus DIRECTORY\n";
    return 1;
  }
  const std::string dir = argv[1];
  auto lines = [](int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += std::to_string(i + 1) + "e-3\n";
    return s;
  };
  for (const tavrel::test::ReadCase& c : tavrel::test::read_cases()) {
    for (int before : {0, 56}) {
      const std::string after = c.ends_file ? "" : lines(123 - before);
      std::ofstream out(dir + "/" + c.name + "_" + std::to_string(before + 1), std::ios::binary);
      out << lines(before) << c.text << after;
      if (!out) {
        std::cerr << "cannot write to " << dir << "\n";
        return 1;
      }
    }
  }
  return 0;
}
