// Writes the seed corpus of the fuzz targets: every reading test case as a
// whole design file, at the first read, at the 57th, and at the first read
// again but starting two bytes before the end of the reader's first buffer,
// the other reads taking plain values.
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
  // Blank lines of 8190 bytes in all.
  std::string blank_lines;
  while (blank_lines.size() < 8190 - 10) blank_lines += std::string(9, ' ') + "\n";
  blank_lines += std::string(8190 - blank_lines.size() - 1, ' ') + "\n";
  for (const tavrel::test::ReadCase& c : tavrel::test::read_cases()) {
    const std::string after = c.ends_file ? "" : lines(123);
    const struct {
      std::string name, text;
    } seeds[] = {
        {c.name + "_1", c.text + after},
        {c.name + "_57", lines(56) + c.text + (c.ends_file ? "" : lines(67))},
        {c.name + "_at_buffer_end", blank_lines + c.text + after},
    };
    for (const auto& seed : seeds) {
      std::ofstream out(dir + "/" + seed.name, std::ios::binary);
      out << seed.text;
      if (!out) {
        std::cerr << "cannot write to " << dir << "\n";
        return 1;
      }
    }
  }
  return 0;
}
