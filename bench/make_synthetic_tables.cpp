// Writes full-size synthetic model tables for the benchmark: the nine design
// sets with their real shapes and the 68 models in their real layout, with
// random weights. Design values lie on a 0.05 grid within the bounds of the
// input's design variable, so each input takes a few dozen distinct values;
// the points of D19 to D22 are points of D10, as in the real sets. The
// tables are for measuring speed only and never go into data/.
//
// usage: make_synthetic_tables TABLES_TXT OUT_DIR
// writes OUT_DIR/sets/DN.txt and OUT_DIR/models/gK.txt
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "table_files.h"

namespace {

using tavrel::DesignSetData;
using tavrel::ModelData;

// The blocks of the problem tables file: "name type count", then the values.
std::map<std::string, std::vector<double>> read_problem_tables(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw tavrel::TableFileError(path + ": cannot open the file");
  std::map<std::string, std::vector<double>> blocks;
  std::string line, name, type;
  std::vector<double>* block = nullptr;
  std::size_t count = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    if (block == nullptr || block->size() == count) {
      words >> name >> type >> count;
      block = &blocks[name];
      continue;
    }
    for (double v; words >> v;) block->push_back(v);
  }
  return blocks;
}

struct Shape {
  const char* name;
  int npts;
  const char* map;  // the index map of the model input vector, or "" for xs itself
  const char* from;  // the set whose points it takes, or ""
};

const Shape shapes[] = {
    {"D1", 253, "uuuu2opt", ""},   {"D2", 188, "eeee2opt", ""}, {"D7", 812, "ssss2opt", ""},
    {"D10", 544, "", ""},          {"D19", 411, "", "D10"},     {"D20", 479, "", "D10"},
    {"D21", 445, "", "D10"},       {"D22", 514, "", "D10"},     {"D56", 218, "rrrr2opt", ""},
};

// The design set of model gK and its kind, as the models are laid out.
const char* set_of(int k) {
  if (k == 1) return "D1";
  if (k <= 6) return "D2";
  if (k <= 9) return "D7";
  if (k <= 18) return "D10";
  if (k <= 21) return k == 19 ? "D19" : k == 20 ? "D20" : "D21";
  if (k <= 55) return "D22";
  return "D56";
}
const std::set<int> linear_trend = {13, 14, 16, 17, 18, 25, 26, 27, 29, 31, 42, 44, 45, 54, 60, 62};
const std::set<int> log_scale = {8,  10, 11, 12, 13, 14, 15, 16, 18, 23, 25, 27, 31, 34, 37,
                                 41, 42, 43, 44, 45, 47, 49, 51, 53, 55, 62, 63, 66, 68};

// The double nearest to a multiple of 0.05.
double grid(int twentieths) { return twentieths / 20.0; }

int run(const std::string& tables_path, const std::filesystem::path& out) {
  auto problem = read_problem_tables(tables_path);
  const auto& lower = problem.at("lower");
  const auto& upper = problem.at("upper");
  std::mt19937_64 rng(16);
  std::filesystem::create_directories(out / "sets");
  std::filesystem::create_directories(out / "models");

  std::map<std::string, DesignSetData> sets;
  for (const Shape& shape : shapes) {
    // The design variable behind each model input.
    std::vector<int> variable;
    if (shape.map[0] == '\0')
      for (int j = 1; j <= 124; ++j) variable.push_back(j);
    else
      for (double j : problem.at(shape.map)) variable.push_back(static_cast<int>(std::fabs(j)));
    DesignSetData set{.name = shape.name, .npts = shape.npts, .nin = static_cast<int>(variable.size()), .s = {}};
    set.s.resize(static_cast<std::size_t>(set.npts) * set.nin);
    if (shape.from[0] == '\0') {
      for (int k = 0; k < set.nin; ++k) {
        const int lo = static_cast<int>(std::ceil(lower[variable[k] - 1] * 20 - 1e-9));
        const int hi = static_cast<int>(std::floor(upper[variable[k] - 1] * 20 + 1e-9));
        std::uniform_int_distribution<int> pick(lo, hi);
        for (int i = 0; i < set.npts; ++i) set.s[static_cast<std::size_t>(k) * set.npts + i] = grid(pick(rng));
      }
    } else {
      const DesignSetData& from = sets.at(shape.from);
      std::vector<int> points(from.npts);
      for (int i = 0; i < from.npts; ++i) points[i] = i;
      std::shuffle(points.begin(), points.end(), rng);
      for (int k = 0; k < set.nin; ++k)
        for (int i = 0; i < set.npts; ++i)
          set.s[static_cast<std::size_t>(k) * set.npts + i] = from.s[static_cast<std::size_t>(k) * from.npts + points[i]];
    }
    tavrel::write_set_file((out / "sets" / (set.name + ".txt")).string(), set, {"Synthetic, for the benchmark only."});
    sets.emplace(set.name, std::move(set));
  }

  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int k = 1; k <= 68; ++k) {
    const DesignSetData& set = sets.at(set_of(k));
    ModelData m;
    m.name = "g" + std::to_string(k);
    m.set = set.name;
    m.nin = set.nin;
    m.npts = set.npts;
    m.nused = set.npts;
    m.uselog = log_scale.count(k) != 0 ? 1 : 0;
    m.sigmasqr = 0.1 + unit(rng);
    m.offset = m.uselog != 0 ? 2 * unit(rng) - 1 : 0.0;
    // Weights that keep the correlation sums of designs within the bounds
    // around a few units, so that the exponentials are ordinary numbers.
    for (int i = 0; i < m.nin; ++i) m.theta.push_back((0.005 + 0.1 * unit(rng)) * 124.0 / m.nin);
    m.beta.push_back(2 * unit(rng) - 1);
    for (int i = 0; i < m.nin; ++i) m.beta.push_back(linear_trend.count(k) != 0 ? 0.01 + 0.2 * unit(rng) : 0.0);
    for (int i = 0; i < m.npts; ++i) m.pcoef.push_back(4 * unit(rng) - 2);
    tavrel::check_model_against_set(m, set, m.name);
    tavrel::write_model_file((out / "models" / (m.name + ".txt")).string(), m, {"Synthetic, for the benchmark only."});
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_synthetic_tables TABLES_TXT OUT_DIR\n";
    return 2;
  }
  try {
    return run(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "make_synthetic_tables: " << e.what() << "\n";
    return 1;
  }
}
