// Turns data/problem/tables.txt into a C++ source of constant arrays.
// Reals are converted with correct rounding and written as hexadecimal
// floating literals, so the compiled value is exactly the converted double.
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& file, int line, const std::string& what) {
  std::cerr << file << ":" << line << ": " << what << "\n";
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: gen_problem_tables TABLES.txt OUT.cpp\n";
    return 2;
  }
  const std::string in_name = argv[1];
  std::ifstream in(in_name);
  if (!in) fail(in_name, 0, "cannot open");

  std::ostringstream out;
  out << "// Generated from data/problem/tables.txt; do not edit.\n"
         "#include \"problem_tables_data.h\"\n\nnamespace tavrel::data {\n";

  std::string text, name, type;
  int line_no = 0, expected = 0, have = 0, blocks = 0;
  auto close_block = [&] {
    if (expected == 0) return;
    if (have != expected) fail(in_name, line_no, name + ": expected " + std::to_string(expected) + " values, found " + std::to_string(have));
    out << "};\n";
    expected = 0;
  };
  while (std::getline(in, text)) {
    ++line_no;
    if (text.empty() || text[0] == '#') continue;
    std::istringstream words(text);
    std::string first;
    words >> first;
    if (have == expected && !first.empty() && (first[0] < '0' || first[0] > '9') && first[0] != '-') {
      close_block();
      name = first;
      if (!(words >> type >> expected) || expected <= 0 || (type != "real" && type != "int"))
        fail(in_name, line_no, "bad block header");
      have = 0;
      ++blocks;
      out << "extern const " << (type == "real" ? "double " : "int ") << name << "[" << expected << "] = {\n";
      continue;
    }
    std::istringstream values(text);
    std::string v;
    while (values >> v) {
      if (have >= expected) fail(in_name, line_no, name + ": too many values");
      if (type == "real") {
        double d;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
        if (ec != std::errc() || p != v.data() + v.size()) fail(in_name, line_no, "not a number: " + v);
        char hex[64];
        std::snprintf(hex, sizeof hex, "%a", d);
        out << "  " << hex << ",  // " << v << "\n";
      } else {
        int i;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), i);
        if (ec != std::errc() || p != v.data() + v.size()) fail(in_name, line_no, "not an integer: " + v);
        out << "  " << i << ",\n";
      }
      ++have;
    }
  }
  close_block();
  if (blocks != 10) fail(in_name, line_no, "expected 10 tables, found " + std::to_string(blocks));
  out << "}  // namespace tavrel::data\n";

  std::ofstream result(argv[2]);
  result << out.str();
  return result ? 0 : 1;
}
