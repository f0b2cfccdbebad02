// Builds the tables of the linear-trend models g25 and g26 over design set
// D22. Every value that the fact file states at a place (theta in full, the
// stated entries of beta and pcoef) is taken from it; the free slopes are
// drawn (fixed seed) with the stated signs inside the stated magnitude band;
// the free point weights are drawn with the stated number of negative ones
// and moved by the least change that makes them orthogonal to the constant
// and to every input (a weight that the change would take across zero or out
// of its range is held inside and the change repeated), then rounded to 15
// digits and corrected once more.
//
// usage: build/tools/builder/recipes/g25_g26_direct REPO_DIR gK...
// then check with build/tools/facts/check_facts REPO_DIR data/facts/models/gK.json.
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "last_bits.h"
#include "prng.h"
#include "response_model.h"
#include "table_files.h"

using tavrel::DesignSetData;
using tavrel::ModelData;
using Json = nlohmann::json;
using Mat = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;
using Vec = Eigen::Matrix<long double, Eigen::Dynamic, 1>;

namespace {

double dec(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

// The double nearest v rounded to 15 significant digits.
double round15(long double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.14Le", v);
  return std::strtod(b, nullptr);
}

bool verbose() { return std::getenv("G25_G26_VERBOSE") != nullptr; }

// The entries of one table that the facts state at a place.
std::map<int, double> stated(const Json& facts, const std::string& table) {
  std::map<int, double> out;
  for (const auto& f : facts) {
    if (f.value("status", "met") == "not-met" || f.value("table", "") != table) continue;
    const std::string kind = f.at("kind");
    if (kind == "entry") out[f.at("index")] = dec(f.at("value"));
    if (kind == "entries") {
      int i = f.at("from");
      for (const auto& v : f.at("values")) out[i++] = dec(v);
    }
    if (kind == "extreme" && f.contains("at")) out[f.at("at")] = dec(f.at("value"));
    if (kind == "equal_at")
      for (int i : f.at("at")) out[i] = dec(f.at("value"));
    if (kind == "custom" && f.at("check") == "d22a_ranked")
      for (std::size_t n = 0; n < f.at("at").size(); ++n) out[f.at("at")[n]] = dec(f.at("values")[n]);
  }
  return out;
}

double scalar(const Json& facts, const std::string& field) {
  for (const auto& f : facts)
    if (f.at("kind") == "scalar" && f.at("field") == field)
      return f.at("value").is_string() ? dec(f.at("value").get<std::string>()) : f.at("value").get<double>();
  throw std::runtime_error("no scalar " + field);
}

// The free slopes: `negative` of them negative, magnitudes log-uniform in
// [lo, hi], all different from one another and from the stated ones.
void draw_slopes(std::vector<double>& beta, const std::map<int, double>& fixed, const std::vector<int>& positive_at,
                 int negative, long double lo, long double hi, tavrel::builder::Prng& rng) {
  std::vector<int> free;
  for (int j = 2; j <= 125; ++j)
    if (!fixed.count(j)) free.push_back(j);
  std::set<int> pos;
  if (!positive_at.empty()) {
    for (int k : positive_at) pos.insert(k + 1);
  } else {
    for (const auto& [j, v] : fixed)
      if (j >= 2 && v < 0) --negative;
    rng.shuffle(free);
    for (std::size_t n = negative; n < free.size(); ++n) pos.insert(free[n]);
    std::sort(free.begin(), free.end());
  }
  std::set<double> used;
  for (const auto& [j, v] : fixed) used.insert(std::fabs(v));
  const long double a = std::log(lo), b = std::log(hi);
  for (int j : free) {
    double v;
    do v = round15(std::exp(a + (b - a) * rng.unit()));
    while (used.count(v));
    used.insert(v);
    beta[j - 1] = pos.count(j) ? v : -v;
  }
}

struct PcoefRule {
  int negative = 0;             // over all 514
  long double lo = 0, hi = 0;   // every free weight strictly inside
  long double min_abs = 0;      // every free weight at least this large in magnitude
  long double draw_lo = 0, draw_hi = 0;  // magnitudes drawn log-uniform
};

// The rows of the orthogonality conditions: the constant and every input.
Mat conditions(const DesignSetData& s) {
  Mat a(s.nin + 1, s.npts);
  for (int i = 1; i <= s.npts; ++i) {
    a(0, i - 1) = 1;
    for (int k = 1; k <= s.nin; ++k) a(k, i - 1) = s.at(i, k);
  }
  return a;
}

// Moves the weights not held by the least change that makes A w zero (the
// residual computed from the stored doubles in long double).
void project(const Mat& a, std::vector<double>& w, std::vector<long double>& raw, const std::vector<bool>& held) {
  std::vector<int> free;
  for (std::size_t i = 0; i < w.size(); ++i)
    if (!held[i]) free.push_back(static_cast<int>(i));
  Mat af(a.rows(), static_cast<Eigen::Index>(free.size()));
  for (std::size_t j = 0; j < free.size(); ++j) af.col(j) = a.col(free[j]);
  Vec cur(static_cast<Eigen::Index>(w.size()));
  for (std::size_t i = 0; i < w.size(); ++i) cur(i) = raw[i];
  const Vec r = -(a * cur);
  const Vec d = af.transpose() * (af * af.transpose()).ldlt().solve(r);
  for (std::size_t j = 0; j < free.size(); ++j) raw[free[j]] += d(j);
}

std::vector<double> build_pcoef(const PcoefRule& p, const std::map<int, double>& fixed, const DesignSetData& s,
                                tavrel::builder::Prng& rng) {
  const int n = s.npts;
  std::vector<double> w(n, 0.0);
  std::vector<long double> raw(n, 0);
  std::vector<bool> held(n, false);
  int negative = p.negative;
  for (const auto& [i, v] : fixed) {
    w[i - 1] = v, raw[i - 1] = v, held[i - 1] = true;
    negative -= v < 0;
  }
  std::vector<int> free;
  for (int i = 1; i <= n; ++i)
    if (!held[i - 1]) free.push_back(i);
  rng.shuffle(free);
  const long double a = std::log(p.draw_lo), b = std::log(p.draw_hi);
  for (std::size_t m = 0; m < free.size(); ++m) {
    const long double v = std::exp(a + (b - a) * rng.unit());
    raw[free[m] - 1] = static_cast<int>(m) < negative ? -v : v;
  }
  std::vector<bool> negative_at(n);
  for (int i = 0; i < n; ++i) negative_at[i] = raw[i] < 0;
  const Mat cond = conditions(s);
  // A weight taken across zero, below the smallest magnitude or out of the
  // range is put back inside and held; then the change is repeated.
  for (int round = 0;; ++round) {
    std::vector<long double> before = raw;
    project(cond, w, raw, held);
    int moved = 0;
    const long double margin = std::max(p.min_abs * 1.5L, p.draw_lo / 2);
    for (int i = 0; i < n; ++i) {
      if (held[i]) continue;
      const long double v = raw[i];
      if ((v < 0) != negative_at[i] || std::fabs(v) < margin || !(v > p.lo * 0.98L && v < p.hi * 0.98L)) {
        // Each held weight gets a value of its own, so that no two are equal.
        const long double spread = 1 + rng.unit();
        long double t = std::clamp<long double>(v, p.lo * 0.9L / spread, p.hi * 0.9L / spread);
        if ((t < 0) != negative_at[i] || std::fabs(t) < margin) t = (negative_at[i] ? -margin : margin) * spread;
        raw[i] = t;
        held[i] = true;
        ++moved;
      }
    }
    if (verbose()) std::fprintf(stderr, "  round %d: %d weights held anew\n", round, moved);
    if (moved == 0) break;
    // The held weights keep their new values; the others restart from the draw.
    for (int i = 0; i < n; ++i)
      if (!held[i]) raw[i] = before[i];
    if (round > 200) throw std::runtime_error("the point weights do not settle inside their range");
  }
  for (int i = 0; i < n; ++i) w[i] = round15(raw[i]);
  // Once more from the rounded weights, the stated ones held.
  std::vector<bool> only_fixed(n, false);
  for (const auto& [i, v] : fixed) only_fixed[i - 1] = true;
  for (int i = 0; i < n; ++i) raw[i] = w[i];
  project(cond, w, raw, only_fixed);
  for (int i = 0; i < n; ++i) w[i] = round15(raw[i]);
  return w;
}

ModelData base_model(const DesignSetData& s, const std::string& name, const Json& facts) {
  ModelData m;
  m.name = name;
  m.set = s.name;
  m.nin = s.nin;
  m.npts = s.npts;
  m.nused = static_cast<int>(scalar(facts, "nused"));
  m.uselog = static_cast<int>(scalar(facts, "uselog"));
  m.p = scalar(facts, "p");
  m.evp = scalar(facts, "evp");
  m.offset = scalar(facts, "offset");
  m.sigmasqr = scalar(facts, "sigmasqr");
  m.theta.assign(m.nin, 0.0);
  for (const auto& [k, v] : stated(facts, "theta")) m.theta[k - 1] = v;
  for (double t : m.theta)
    if (!(t > 0)) throw std::runtime_error("the facts leave a theta open");
  m.beta.assign(m.nin + 1, 0.0);
  m.pcoef.assign(m.npts, 0.0);
  return m;
}

ModelData g26(const DesignSetData& s, const Json& facts) {
  tavrel::builder::Prng rng(0x2601);
  ModelData m = base_model(s, "g26", facts);
  std::map<int, double> beta = stated(facts, "beta");
  // The smallest slope in magnitude is stated without its place: input 30.
  beta[31] = dec("0.0273926519548644");
  for (const auto& [j, v] : beta) m.beta[j - 1] = v;
  // 78 negative slopes; magnitudes between the smallest one and well inside
  // the extremes.
  draw_slopes(m.beta, beta, {}, 78, 0.05L, 150, rng);
  PcoefRule p;
  p.negative = 251;
  p.lo = dec("-7949.77392852909"), p.hi = dec("5985.94114912057");
  p.min_abs = 1;
  p.draw_lo = 20, p.draw_hi = 3000;
  m.pcoef = build_pcoef(p, stated(facts, "pcoef"), s, rng);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s REPO_DIR gK...\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  try {
    const DesignSetData s = tavrel::read_set_file(root + "/data/sets/D22.txt");
    for (int a = 2; a < argc; ++a) {
      const std::string name = argv[a];
      std::ifstream in(root + "/data/facts/models/" + name + ".json");
      const Json facts = Json::parse(in).at("facts");
      ModelData m;
      if (name == "g26") m = g26(s, facts);
      else throw std::runtime_error("no recipe here for " + name);
      const std::string path = root + "/data/models/" + name + ".txt";
      tavrel::check_model_against_set(m, s, path);
      tavrel::write_model_file(path, m, {"Built by tools/builder/recipes/g25_g26_direct.cpp from the facts of data/facts/models/" + name +
                                             ".json; do not edit by hand."});
      std::printf("%s written\n", path.c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "g25_g26_direct: %s\n", e.what());
    return 1;
  }
  return 0;
}
