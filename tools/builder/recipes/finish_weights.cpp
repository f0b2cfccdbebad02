// The last steps of the point weights of a model, after build_model, for
// facts that the builder does not aim at:
//  - the weighted column sums |sum_i pcoef(i) * s(i,k)| (custom check
//    g19_21_weighted_column_sums): every one kept between the stated smallest
//    and largest, those two put at their inputs;
//  - the sum of magnitudes (custom check g19_21_abs_sum);
//  - every weight the double nearest a 15-digit decimal;
//  - the stated sums of the weights, met last by stepping the 15th digit of
//    unstated weights (the builder's last-bits stage).
// The first two move only unstated weights, by the least change that meets
// the column sums (and the zero sum), alternating with a scaling of the
// unstated weights toward the sum of magnitudes; signs are kept and every
// weight stays strictly inside the stated extremes. Use it only on models
// with no stated values at their design points: the moves change them.
//
//   build/tools/builder/recipes/finish_weights ROOT gK
//
// rewrites ROOT/data/models/gK.txt; run the fact checker afterwards.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kriging.h"
#include "last_bits.h"
#include "prng.h"
#include "table_files.h"

namespace {

using Json = nlohmann::json;
using namespace tavrel::builder;

double number_of(const Json& v) { return std::stod(v.get<std::string>()); }

Json read_json(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Json::parse(in);
}

const Json* custom_fact(const Json& facts, const std::string& check) {
  for (const auto& f : facts)
    if (f.value("check", "") == check) return &f;
  return nullptr;
}

// The point weights that facts state (exact entries and located extremes),
// and the bounds of every weight (the stated min and max).
struct Stated {
  std::map<int, double> at;
  Real lo = -INFINITY, hi = INFINITY;
};

Stated stated_weights(const Json& facts) {
  Stated st;
  for (const auto& f : facts) {
    if (f.value("table", "") != "pcoef") continue;
    const std::string kind = f.at("kind");
    if (kind == "entry") st.at[f.at("index")] = number_of(f.at("value"));
    if (kind == "entries") {
      int i = f.at("from");
      for (const auto& v : f.at("values")) st.at[i++] = number_of(v);
    }
    if (kind == "extreme" && f.contains("at")) st.at[f.at("at")] = number_of(f.at("value"));
    if (kind == "extreme" && f.at("which") == "min") st.lo = number_of(f.at("value"));
    if (kind == "extreme" && f.at("which") == "max") st.hi = number_of(f.at("value"));
  }
  return st;
}

// Column sums and sum of magnitudes, by alternating projections.
void meet_column_sums(tavrel::ModelData& m, const tavrel::DesignSetData& set, const Stated& st, const Json* cols,
                      const Json* abs_sum) {
  const int n = m.npts, nin = m.nin;
  std::vector<int> free;
  for (int i = 1; i <= n; ++i)
    if (!st.at.count(i)) free.push_back(i);
  const int nf = static_cast<int>(free.size());
  Vec w(n);
  for (int i = 0; i < n; ++i) w(i) = m.pcoef[i];
  // Conditions: the column sums (when asked for) and the zero sum.
  const int nc = (cols ? nin : 0) + 1;
  Mat full(nc, n);
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < nc - 1; ++k) full(k, i) = set.at(i + 1, k + 1);
    full(nc - 1, i) = 1;
  }
  Vec target(nc);
  target.setZero();
  if (cols) {
    const Vec now = full.topRows(nin) * w;
    const int min_at = cols->at("min_at"), max_at = cols->at("max_at");
    const Real lo = number_of(cols->at("min")), hi = number_of(cols->at("max"));
    for (int k = 1; k <= nin; ++k) {
      const Real sign = now(k - 1) < 0 ? -1 : 1;
      Real t = std::clamp<Real>(std::fabs(now(k - 1)), lo * 1.5L, hi * 0.97L);
      if (k == min_at) t = lo;
      if (k == max_at) t = hi;
      target(k - 1) = sign * t;
    }
  }
  Mat a(nc, nf);
  for (int c = 0; c < nf; ++c) a.col(c) = full.col(free[c] - 1);
  const Eigen::LDLT<Mat> gram(a * a.transpose());
  Real stated_abs = 0;
  for (const auto& [i, v] : st.at) stated_abs += std::fabs(v);
  for (int round = 0; round < 200; ++round) {
    if (abs_sum) {
      Real free_abs = 0;
      for (int i : free) free_abs += std::fabs(w(i - 1));
      const Real scale = (number_of(abs_sum->at("value")) - stated_abs) / free_abs;
      for (int i : free) w(i - 1) *= scale;
    }
    const Vec r = target - full * w;
    const Vec d = a.transpose() * gram.solve(r);
    Real moved = 0;
    for (int c = 0; c < nf; ++c) {
      const int i = free[c] - 1;
      const Real before = w(i);
      Real v = before + d(c);
      // Keep the sign and stay inside the stated extremes.
      if ((v > 0) != (before > 0)) v = before * 0.5L;
      v = std::clamp(v, st.lo * 0.98L, st.hi * 0.98L);
      moved = std::max(moved, std::fabs(v - before));
      w(i) = v;
    }
    if (moved < 1e-13L) break;
  }
  for (int i = 0; i < n; ++i) m.pcoef[i] = static_cast<double>(w(i));
  for (const auto& [i, v] : st.at) m.pcoef[i - 1] = v;
}

int run(const std::string& root, const std::string& name) {
  const Json doc = read_json(root + "/data/facts/models/" + name + ".json");
  const Json recipe = read_json(root + "/tools/builder/recipes/" + name + ".json");
  const Json& facts = doc.at("facts");
  const std::string path = root + "/data/models/" + name + ".txt";
  tavrel::ModelData m = tavrel::read_model_file(path);
  const tavrel::DesignSetData set = tavrel::read_set_file(root + "/data/sets/" + m.set + ".txt");
  const Stated st = stated_weights(facts);
  const Json* cols = custom_fact(facts, "g19_21_weighted_column_sums");
  const Json* abs_sum = custom_fact(facts, "g19_21_abs_sum");
  if (cols || abs_sum) meet_column_sums(m, set, st, cols, abs_sum);
  for (auto& v : m.pcoef) v = round15(v);
  for (auto& v : m.theta) v = round15(v);
  Prng rng(std::stoull(recipe.at("seed").get<std::string>(), nullptr, 0) + 1);
  tune_sums(m, facts, st.at, rng, true);
  tavrel::write_model_file(path, m,
                           {"Built by tools/builder/build_model from data/facts/models/" + name +
                            ".json and tools/builder/recipes/" + name +
                            ".json, weights finished by tools/builder/recipes/finish_weights; do not edit by hand."});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: finish_weights ROOT gK\n");
    return 2;
  }
  try {
    return run(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "finish_weights: %s\n", e.what());
    return 1;
  }
}
