// What the D22 stages of models g47 to g52 share: the bounds the facts set
// on the point weights, the stated predictions as linear conditions on them,
// random start weights, and the least relative change of the free weights
// that meets linear rows while the signs and bounds hold.
#pragma once

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "d22_stage_common.h"
#include "fact_check.h"
#include "kriging.h"

namespace tavrel::builder::d22 {

using facts::number;

inline std::vector<int> ints(const Json& a) {
  std::vector<int> v;
  for (const auto& e : a) v.push_back(e.get<int>());
  return v;
}

// The fact of `fl` checked by the custom check `check`, or null.
inline const Json* custom_fact(const Json& fl, const std::string& check) {
  for (const auto& f : fl)
    if (f.value("check", "") == check) return &f;
  return nullptr;
}

struct WeightBounds {
  int negative = -1;
  long double lo = -INFINITY, hi = INFINITY, min_abs = 0;
};

inline WeightBounds weight_bounds(const Json& fl) {
  WeightBounds b;
  for (const auto& f : fl) {
    if (f.value("table", "") != "pcoef") continue;
    const std::string kind = f.at("kind");
    if (kind == "count" && f.value("pred", "") == "negative") b.negative = f.at("count");
    if (kind == "extreme" && f.value("which", "") == "min") b.lo = number(f.at("value"));
    if (kind == "extreme" && f.value("which", "") == "max") b.hi = number(f.at("value"));
    if (kind == "extreme" && f.value("which", "") == "min_abs") b.min_abs = std::fabs(number(f.at("value")));
  }
  return b;
}

// A stated prediction as a linear condition on the weights (on the log scale
// for a logarithmic model): c . pcoef = target.
struct Prediction {
  std::string id;
  Vec c;
  long double target = 0, tol = 0;  // tol on the scale of c . pcoef
  bool at_point = false;            // a value at a design point
  std::vector<double> x;            // the input
};

inline std::vector<Prediction> predictions(const Json& fl, const ModelData& m, const DesignSetData& set, const std::string& root) {
  const ModelTables t = tables_of(m, set);
  facts::CheckContext ctx(root, &set, &m);
  std::vector<Prediction> out;
  auto add = [&](const std::string& id, const std::vector<double>& x, const Json& f, bool at_point = false) {
    const auto r = correlations(t, x.data());
    // Terms far below the last place of the trend leave no lever on the weights.
    bool far = true;
    for (double v : r) far = far && v < 1e-30;
    if (far) return;
    Prediction p;
    p.id = id;
    p.at_point = at_point;
    p.x = x;
    p.c = Vec(m.npts);
    for (int i = 0; i < m.npts; ++i) p.c(i) = r[i];
    const long double z = number(f.at("value")), tz = tolerance_of(f, z);
    p.target = (m.uselog ? std::log(z - m.offset) : z) - m.beta[0];
    p.tol = m.uselog ? tz / (z - m.offset) : tz;
    out.push_back(p);
  };
  for (const auto& f : fl) {
    const std::string kind = f.at("kind");
    if (kind == "predict_point") {
      std::vector<double> x(m.nin);
      for (int k = 1; k <= m.nin; ++k) x[k - 1] = set.at(f.at("point").get<int>(), k);
      add(f.at("id"), x, f, true);
    } else if (kind == "predict_func" && f.value("stage", "raw") == "raw") {
      add(f.at("id"), ctx.func_input(number(f.at("design"))), f);
    } else if (kind == "predict_at") {
      std::vector<double> x = f.contains("x") ? facts::numbers(f.at("x")) : std::vector<double>(m.nin, number(f.at("uniform")));
      add(f.at("id"), x, f);
    } else if (kind == "custom" && f.value("check", "") == "g45_55_point_with_input" && f.at("value") != "exp_beta1_offset") {
      std::vector<double> x(m.nin);
      for (int k = 1; k <= m.nin; ++k) x[k - 1] = set.at(f.at("point").get<int>(), k);
      x[f.at("input").get<int>() - 1] = number(f.at("x"));
      add(f.at("id"), x, f);
    }
  }
  return out;
}


// Random start weights: the stated ones as given, the free ones log-uniform
// in size with the stated number of negative ones.
inline Vec start_weights(const ModelData& m, const std::map<int, double>& st, const WeightBounds& b, const Json& r, Prng& rng) {
  Vec w = Vec::Zero(m.npts);
  std::vector<int> free;
  int negative = b.negative;
  for (int i = 1; i <= m.npts; ++i) {
    if (st.count(i)) w(i - 1) = st.at(i), negative -= st.at(i) < 0;
    else free.push_back(i);
  }
  if (negative < 0) negative = static_cast<int>(free.size()) / 2;
  rng.shuffle(free);
  const long double lo = std::log(static_cast<long double>(number(r.at("weight_size")[0])));
  const long double hi = std::log(static_cast<long double>(number(r.at("weight_size")[1])));
  for (std::size_t n = 0; n < free.size(); ++n)
    w(free[n] - 1) = (static_cast<int>(n) < negative ? -1 : 1) * std::exp(lo + rng.unit() * (hi - lo));
  return w;
}

struct WeightRow {
  std::string id;
  Vec c;
  long double target;
};

// The least change of the free weights that meets every row.
inline Vec project(const Vec& w0, const std::vector<WeightRow>& rows, const std::map<int, double>& st) {
  const int n = static_cast<int>(w0.size()), mc = static_cast<int>(rows.size());
  Mat C(mc, n);
  Vec res(mc);
  for (int c = 0; c < mc; ++c) {
    res(c) = rows[c].target - rows[c].c.dot(w0);
    for (int i = 0; i < n; ++i) C(c, i) = st.count(i + 1) ? 0 : rows[c].c(i);
  }
  return w0 + C.transpose() * (C * C.transpose()).ldlt().solve(res);
}

// The least relative change of the free weights that meets every row,
// repeated with the weights that break a sign or a bound held stiffer.
inline Vec solve_direct(const Vec& w0, const std::vector<WeightRow>& rows, const std::map<int, double>& st, const WeightBounds& b,
                 bool verbose) {
  const int n = static_cast<int>(w0.size()), mc = static_cast<int>(rows.size());
  std::vector<int> free;
  for (int i = 1; i <= n; ++i)
    if (!st.count(i)) free.push_back(i - 1);
  Vec d(n);
  for (int i : free) d(i) = std::fabs(w0(i));
  const long double lo = b.lo * 0.97L, hi = b.hi * 0.97L, min_abs = b.min_abs * 1.5L;
  Vec w = w0;
  for (int round = 0; round < 80; ++round) {
    Mat Cf(mc, free.size());
    Vec res(mc);
    for (int c = 0; c < mc; ++c) {
      res(c) = rows[c].target - rows[c].c.dot(w0);
      for (std::size_t j = 0; j < free.size(); ++j) Cf(c, j) = rows[c].c(free[j]) * d(free[j]);
    }
    const Vec lam = (Cf * Cf.transpose()).ldlt().solve(res);
    const Vec dz = Cf.transpose() * lam;
    w = w0;
    for (std::size_t j = 0; j < free.size(); ++j) w(free[j]) += dz(j) * d(free[j]);
    int bad = 0;
    for (int i : free) {
      const bool ok = (w(i) < 0) == (w0(i) < 0) && w(i) > lo && w(i) < hi && std::fabs(w(i)) > min_abs;
      if (!ok) ++bad, d(i) *= 0.3L;
    }
    if (verbose) std::fprintf(stderr, "  direct round %d: %d weights break a sign or a bound\n", round, bad);
    if (bad == 0) return w;
  }
  throw std::runtime_error("the free weights do not settle within their signs and bounds");
}

// What the weight stages read from the facts: the facts to meet, the stated
// weights, the bounds and the stated predictions (of the model's theta and
// beta; its weights are set to zero first).
struct PointWeightFacts {
  Json fl;
  std::map<int, double> st;
  WeightBounds b;
  std::vector<Prediction> preds;
};

inline PointWeightFacts point_weight_facts(TableBuild& tb) {
  PointWeightFacts w;
  w.fl = facts_to_meet(tb.facts);
  ModelData& m = table_model(tb);
  m.pcoef.assign(m.npts, 0.0);
  w.st = stated_weights(w.fl);
  w.b = weight_bounds(w.fl);
  w.preds = predictions(w.fl, m, tb.set(), tb.root);
  tb.say("%s: %zu stated weights, %zu stated predictions\n", tb.name.c_str(), w.st.size(), w.preds.size());
  return w;
}

}  // namespace tavrel::builder::d22
