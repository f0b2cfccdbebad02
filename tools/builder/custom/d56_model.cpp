/*
 * Turns JSON facts and options into a starting model record and into linear conditions on the
 * weights, which a caller stacks as rows and passes to the slack solve. Facts and options number
 * points and entries from 1, vectors from 0; the map of stated weights keeps the numbering from 1,
 * and the shift comes when a condition is built.
 */
#include "d56_model.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "decimals.h"
#include "fact_check.h"
#include "theta.h"

namespace tavrel::builder::d56 {

using facts::number;

// The pointer leads into `facts`, so it is valid only while that object lives unchanged.
const Json* find_fact(const Json& facts, const std::string& id) {
  for (const auto& f : facts)
    if (f.at("id") == id) return &f;
  return nullptr;
}

// If two facts state the same point, the later one in the list wins.
std::map<int, double> stated_weights(const Json& facts) {
  std::map<int, double> stated;
  for (const auto& f : facts) {
    if (f.value("table", "") != "pcoef") continue;
    const std::string kind = f.at("kind");
    if (kind == "entry") {
      stated[f.at("index")] = number(f.at("value"));
    } else if (kind == "entries") {
      int i = f.at("from");
      for (const auto& v : f.at("values")) stated[i++] = number(v);
    } else if (kind == "extreme" && f.contains("at")) {
      stated[f.at("at")] = number(f.at("value"));
    }
  }
  return stated;
}


ModelData model_from_facts(const Json& facts, const Json& options, const std::string& name, const DesignSetData& set,
                           Prng& rng) {
  ModelData m = model_over(set, name);
  for (const auto& f : facts) {
    const std::string kind = f.at("kind"), table = f.value("table", "");
    if (kind == "scalar") {
      set_model_scalar(m, f.at("field").get<std::string>(), number(f.at("value")));
    } else if (table == "beta" && kind == "entry") {
      m.beta[f.at("index").get<int>() - 1] = number(f.at("value"));
    } else if (table == "beta" && kind == "entries") {
      int i = f.at("from");
      for (const auto& v : f.at("values")) m.beta[i++ - 1] = number(v);
    }
  }
  // Applied after the facts, so an option replaces a stated entry of the same index.
  if (options.contains("beta"))
    for (const auto& [k, v] : options.at("beta").items()) m.beta[std::stoi(k) - 1] = dec(v);
  if (const Json* th = find_fact(facts, "theta")) {
    for (const auto& v : th->at("values")) m.theta.push_back(number(v));
  } else {
    // Only this branch passes on `rng`; with theta stated, the stream stays where it was for the
    // next stage.
    m.theta = build_theta(facts, options, set, rng);
  }
  m.pcoef.assign(set.npts, 0.0);
  return m;
}

// Infinite when the fact gives no tolerance at all; a relative one shrinks to zero with the value.
Real tolerance_of(const Json& f, Real value) {
  Real t = INFINITY;
  if (f.contains("tol")) t = std::min<Real>(t, number(f.at("tol")));
  if (f.contains("rel")) t = std::min<Real>(t, number(f.at("rel")) * std::fabs(value));
  // For 123.4 with 4 digits the exponent is 2, giving 0.5 * 10^(2 - 4 + 1) = 0.05.
  if (f.contains("digits"))
    t = std::min<Real>(t, 0.5L * std::pow(10.0L, std::floor(std::log10(std::fabs(value))) - f.at("digits").get<int>() + 1));
  return t;
}

std::vector<double> input_of(const Json& f, int nin) {
  if (f.contains("x")) return facts::numbers(f.at("x"));
  return std::vector<double>(nin, number(f.at("uniform")));
}

// G must be built from the same A and `sl`. A condition with zero tolerance is then met exactly,
// up to rounding; one with a tolerance keeps a residual of tol^2 times its entry of G^-1 r.
Vec least_slack_change(const Mat& A, const Vec& b, const Mat& G, const Vec& sl, const Vec& y, Real& used) {
  const Vec r = b - A * y;
  const Mat AD = A * sl.asDiagonal();
  const Vec e = sl.asDiagonal() * (AD.transpose() * G.ldlt().solve(r));
  used = 0;
  // Where the slack is zero e(i) is zero too, and the test avoids 0/0.
  for (int i = 0; i < sl.size(); ++i)
    if (sl(i) > 0) used = std::max(used, std::fabs(e(i)) / sl(i));
  return e;
}

std::vector<Cond> stated_weight_conditions(const std::map<int, double>& stated, int n) {
  std::vector<Cond> conds;
  for (auto [j, v] : stated) {
    Cond c{"pcoef(" + std::to_string(j) + ")", Vec::Zero(n), v, 0};
    c.c(j - 1) = 1;
    conds.push_back(c);
  }
  return conds;
}

std::vector<Cond> target_conditions(const Json& options, int n) {
  std::vector<Cond> conds;
  if (options.contains("pcoef_targets"))
    for (const auto& [k, v] : options.at("pcoef_targets").items()) {
      // The pair is read as decimals: {"7": ["0.5", "0.1"]} holds pcoef[6] near 0.5.
      Cond c{"target-" + k, Vec::Zero(n), dec(v[0]), dec(v[1])};
      c.c(std::stoi(k) - 1) = 1;
      conds.push_back(c);
    }
  return conds;
}

bool to_a_tolerance(const Json& f) { return f.contains("tol") || f.contains("digits") || f.contains("rel"); }

Cond prediction_condition(const std::string& id, const ModelTables& t, const std::vector<double>& x) {
  const auto r = correlations(t, x.data());
  Cond c{id, Vec(static_cast<int>(r.size())), 0, 0};
  for (std::size_t i = 0; i < r.size(); ++i) c.c(static_cast<int>(i)) = r[i];
  return c;
}

const Json& stage_options(const TableBuild& tb, const std::string& stage) {
  // Static because the function returns a reference, which must outlive the call.
  static const Json none = Json::object();
  for (const Json& entry : tb.plan.at("stages"))
    if (entry.at("stage") == stage) return entry;
  return none;
}

}  // namespace tavrel::builder::d56
