// The last step of a model whose facts say that every weight is the double
// nearest a decimal of 15 significant digits: the weight solver leaves the
// free point weights at full double precision, so each is rounded to 15
// digits here, and the stated sums of the weights are met again by stepping
// the 15th digit of unstated weights (the builder's last-bits stage).
//
//   build/tools/builder/recipes/round_weights ROOT gK
//
// reads data/models/gK.txt and data/facts/models/gK.json under ROOT and
// rewrites the model file. Run the fact checker afterwards.
#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "kriging.h"
#include "last_bits.h"
#include "prng.h"
#include "table_files.h"

namespace {

using Json = nlohmann::json;
using namespace tavrel::builder;

double number_of(const Json& v) { return std::stod(v.get<std::string>()); }

// The point weights that facts state (exact entries and located extremes):
// these are kept, and no last-digit step touches them.
std::map<int, double> stated_weights(const Json& facts) {
  std::map<int, double> out;
  for (const auto& f : facts) {
    if (f.value("table", "") != "pcoef") continue;
    const std::string kind = f.at("kind");
    if (kind == "entry") out[f.at("index")] = number_of(f.at("value"));
    if (kind == "entries") {
      int i = f.at("from");
      for (const auto& v : f.at("values")) out[i++] = number_of(v);
    }
    if (kind == "extreme" && f.contains("at")) out[f.at("at")] = number_of(f.at("value"));
  }
  return out;
}

int run(const std::string& root, const std::string& name) {
  std::ifstream in(root + "/data/facts/models/" + name + ".json");
  const Json doc = Json::parse(in);
  std::ifstream rin(root + "/tools/builder/recipes/" + name + ".json");
  const Json recipe = Json::parse(rin);
  const std::string path = root + "/data/models/" + name + ".txt";
  tavrel::ModelData m = tavrel::read_model_file(path);
  const auto stated = stated_weights(doc.at("facts"));
  int changed = 0;
  for (auto& v : m.pcoef) {
    const double r = round15(v);
    changed += r != v;
    v = r;
  }
  for (auto& v : m.theta) v = round15(v);
  Prng rng(std::stoull(recipe.at("seed").get<std::string>(), nullptr, 0) + 1);
  tune_sums(m, doc.at("facts"), stated, rng, true);
  std::fprintf(stderr, "%s: %d weights rounded to 15 digits\n", name.c_str(), changed);
  tavrel::write_model_file(path, m,
                           {"Built by tools/builder/build_model from data/facts/models/" + name +
                            ".json and tools/builder/recipes/" + name +
                            ".json, weights rounded to 15 digits by tools/builder/recipes/round_weights; do not edit by hand."});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: round_weights ROOT gK\n");
    return 2;
  }
  try {
    return run(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "round_weights: %s\n", e.what());
    return 1;
  }
}
