// Builds the tables of models g47, g49, g50, g51 and g52 over design set D22
// from their fact files and the recipe tools/builder/recipes/g47_g52.json.
//
// theta: the entries the facts state; the recipe's "floor" inputs at the
// 15-digit decimal of 0.001 / r(k)^1.9 (r the spread of input k); each group
// of "levels" spread log-evenly over its scale band theta(k) r(k)^1.9, the
// levels dealt to the group's inputs with a stride; "scaled" inputs at the
// double nearest a given level / r(k)^1.9.
//
// Weights, "mode": "direct" (models whose facts state no grid of values at
// the design points): random weights with the stated signs and sizes, then
// the least relative change of the free ones that meets every linear fact
// (stated predictions, the sums over each sign, the sum of magnitudes for a
// given sign pattern, the weighted column sums), repeated with stiffer
// weights where a sign or a bound breaks; rounded to 15 digits, and the
// stated sums met in the last digits.
//
// "mode": "grid" (models whose values at the design points lie on a decimal
// grid): start weights chosen as in the direct mode (stated weights, values,
// zero sum and sum of magnitudes met), their responses rounded onto the grid
// and the conditions met again by the builder's solve of the responses
// (tools/builder/weights.h), which moves the weights only a little; then
// every free weight is put on its 15-digit decimal grid by nearest-plane
// rounding against the responses and the stated predictions, so that they
// keep their tolerances, the sums are met in the last digits, and pairs of
// weights are stepped until the engine's value at each stated input is
// within its tolerance.
//
//   build/tools/builder/recipes/g47_g52_build ROOT gK... [-v] [--recipe FILE]
//
// writes ROOT/data/models/gK.txt and runs the fact checker on it (--recipe:
// another recipe file, for trying settings).
#include <Eigen/Dense>
#include <mpfr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fact_check.h"
#include "kriging.h"
#include "last_bits.h"
#include "prng.h"
#include "recipe_common.h"
#include "response_model.h"
#include "table_files.h"
#include "theta.h"
#include "weights.h"

namespace {

using namespace tavrel;
using namespace tavrel::builder;
using facts::number;
using Json = nlohmann::json;

std::vector<int> ints(const Json& a) {
  std::vector<int> v;
  for (const auto& e : a) v.push_back(e.get<int>());
  return v;
}

// The exact value of sum(v) - target, rounded to double.
double exact_residual(const std::vector<double>& v, double target) {
  mpfr_t acc;
  mpfr_init2(acc, 2400);
  mpfr_set_d(acc, -target, MPFR_RNDN);
  for (double d : v) mpfr_add_d(acc, acc, d, MPFR_RNDN);
  const double r = mpfr_get_d(acc, MPFR_RNDN);
  mpfr_clear(acc);
  return r;
}

double double_sum(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

// ---------------------------------------------------------------- theta

std::vector<double> make_theta(const Json& fl, const Json& r, const DesignSetData& set) {
  const int nin = set.nin;
  std::vector<double> theta(nin, 0.0);
  std::vector<long double> r19(nin + 1);
  for (int k = 1; k <= nin; ++k) r19[k] = std::pow(static_cast<long double>(spread(set, k)), 1.9L);
  auto put = [&](int k, double v) {
    if (theta[k - 1] != 0.0 && theta[k - 1] != v)
      throw std::runtime_error("theta(" + std::to_string(k) + ") given twice, differently");
    theta[k - 1] = v;
  };
  for (const auto& f : fl) {
    if (f.value("table", "") != "theta") continue;
    const std::string kind = f.at("kind");
    if (kind == "entry") put(f.at("index"), number(f.at("value")));
    if (kind == "entries") {
      int k = f.at("from");
      for (const auto& v : f.at("values")) put(k++, number(v));
    }
    if (kind == "equal_at")
      for (int k : ints(f.at("at"))) put(k, number(f.at("value")));
    if (kind == "extreme" && f.contains("at")) put(f.at("at"), number(f.at("value")));
    if (kind == "top_abs" && f.contains("values"))
      for (std::size_t n = 0; n < f.at("at").size(); ++n) put(f.at("at")[n], number(f.at("values")[n]));
  }
  // The rule value, formed as the fact checker forms it.
  for (int k : ints(r.at("floor"))) put(k, round15(0.001 / std::pow(spread(set, k), 1.9)));
  for (const auto& g : r.value("levels", Json::array())) {
    const auto in = ints(g.at("inputs"));
    const long double lo = number(g.at("lo")), hi = number(g.at("hi"));
    const int n = static_cast<int>(in.size()), stride = g.value("stride", 1);
    // A stride that shares a factor with the size deals a level twice.
    if (std::gcd(n, stride) != 1) throw std::runtime_error("a stride of levels shares a factor with its group's size");
    for (int j = 0; j < n; ++j) {
      const int slot = (j * stride) % n;
      const long double level = n == 1 ? lo : lo * std::pow(hi / lo, static_cast<long double>(slot) / (n - 1));
      put(in[j], round15(level / r19[in[j]]));
    }
  }
  const Json scaled = r.value("scaled", Json::object());
  for (const auto& [key, v] : scaled.items()) {
    const int k = std::stoi(key);
    const long double level = number(v);
    // The double whose product with r^1.9 lies nearest the level.
    double t = static_cast<double>(level / r19[k]), best = t;
    for (int s = 0; s < 8; ++s) {
      const double up = std::nextafter(t, 1.0), dn = std::nextafter(t, 0.0);
      for (double c : {up, dn})
        if (std::fabs(c * r19[k] - level) < std::fabs(best * r19[k] - level)) best = c;
      t = best;
    }
    put(k, best);
  }
  for (int k = 1; k <= nin; ++k)
    if (theta[k - 1] <= 0) throw std::runtime_error("theta(" + std::to_string(k) + ") is not given by the facts or the recipe");
  return theta;
}

// ---------------------------------------------------------------- facts

std::map<int, double> stated_weights(const Json& fl) {
  std::map<int, double> st;
  for (const auto& f : fl) {
    if (f.value("table", "") != "pcoef") continue;
    const std::string kind = f.at("kind");
    if (kind == "entry") st[f.at("index")] = number(f.at("value"));
    if (kind == "entries") {
      int i = f.at("from");
      for (const auto& v : f.at("values")) st[i++] = number(v);
    }
    if (kind == "extreme" && f.contains("at")) st[f.at("at")] = number(f.at("value"));
  }
  return st;
}

struct Bounds {
  int negative = -1;
  long double lo = -INFINITY, hi = INFINITY, min_abs = 0;
};

Bounds weight_bounds(const Json& fl) {
  Bounds b;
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

long double tolerance_of(const Json& f, long double value) {
  if (f.contains("tol")) return number(f.at("tol"));
  if (f.contains("rel")) return number(f.at("rel")) * std::fabs(value);
  if (f.contains("digits")) {
    const int d = f.at("digits");
    return 0.5L * std::pow(10.0L, std::floor(std::log10(std::fabs(value))) - d + 1);
  }
  return 0;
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

std::vector<Prediction> predictions(const Json& fl, const ModelData& m, const DesignSetData& set, const std::string& root) {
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

// ---------------------------------------------------------------- direct weights

// Random start weights: the stated ones as given, the free ones log-uniform
// in size with the stated number of negative ones.
Vec start_weights(const ModelData& m, const std::map<int, double>& st, const Bounds& b, const Json& r, Prng& rng) {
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

struct Row {
  std::string id;
  Vec c;
  long double target;
};

// The least change of the free weights that meets every row.
Vec project(const Vec& w0, const std::vector<Row>& rows, const std::map<int, double>& st) {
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
Vec solve_direct(const Vec& w0, const std::vector<Row>& rows, const std::map<int, double>& st, const Bounds& b,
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

// ---------------------------------------------------------------- grid weights

// Puts every free weight on its 15-digit decimal grid: nearest-plane
// rounding of the integer units against the responses at the design points
// and the stated predictions, each row scaled by its tolerance.
void round_to_grid(ModelData& m, const DesignSetData& set, const std::map<int, double>& st, const std::vector<Real>& responses,
                   long double response_tol, const std::vector<Prediction>& preds, bool verbose) {
  const int n = m.npts;
  ModelData work = m;
  const Mat R = correlation_matrix(tables_of(work, set));
  std::vector<int> free;
  for (int i = 1; i <= n; ++i)
    if (!st.count(i)) free.push_back(i - 1);
  const int q = static_cast<int>(free.size()), rows = n + static_cast<int>(preds.size());
  Mat B(rows, q);
  Vec t(rows);
  std::vector<long double> unit(q), base(q);
  for (int c = 0; c < q; ++c) {
    const int j = free[c];
    unit[c] = unit15(m.pcoef[j]);
    base[c] = std::round(m.pcoef[j] / unit[c]);
  }
  // Rows in tolerance units; target: what the rounded free weights must give.
  for (int i = 0; i < n; ++i) {
    long double y = responses[i] - m.beta[0];
    for (auto [j, v] : st) y -= R(i, j - 1) * v;
    for (int c = 0; c < q; ++c) {
      B(i, c) = R(i, free[c]) * unit[c] / response_tol;
      y -= R(i, free[c]) * base[c] * unit[c];
    }
    t(i) = y / response_tol;
  }
  for (std::size_t a = 0; a < preds.size(); ++a) {
    const int i = n + static_cast<int>(a);
    long double y = preds[a].target;
    for (auto [j, v] : st) y -= preds[a].c(j - 1) * v;
    for (int c = 0; c < q; ++c) {
      B(i, c) = preds[a].c(free[c]) * unit[c] / preds[a].tol;
      y -= preds[a].c(free[c]) * base[c] * unit[c];
    }
    t(i) = y / preds[a].tol;
  }
  Eigen::ColPivHouseholderQR<Mat> qr(B);
  const Mat T = qr.matrixR().topLeftCorner(q, q).template triangularView<Eigen::Upper>();
  const Vec ct = (qr.householderQ().transpose() * t).head(q);
  Vec z(q);
  for (int j = q - 1; j >= 0; --j) {
    long double s = ct(j);
    for (int k = j + 1; k < q; ++k) s -= T(j, k) * z(k);
    z(j) = std::round(s / T(j, j));
  }
  const Vec moves = qr.colsPermutation() * z;
  const Vec err = B * moves - t;
  if (verbose) {
    long double er = 0, ep = 0;
    for (int i = 0; i < n; ++i) er = std::max(er, std::fabs(err(i)));
    for (int i = n; i < rows; ++i) ep = std::max(ep, std::fabs(err(i)));
    std::fprintf(stderr, "  15-digit rounding: largest response error %.3Lf, prediction error %.3Lf of the tolerance\n", er, ep);
  }
  for (int c = 0; c < q; ++c) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0Lfe%d", base[c] + moves(c), static_cast<int>(std::lround(std::log10(unit[c]))));
    double v;
    parse_double(buf, v);
    m.pcoef[free[c]] = v;
  }
}

// The engine rounds every term of the prediction to double, which can move
// a value by several times a tight tolerance where the terms cancel. Moves
// pairs of free weights of one 15th-digit unit, one up and one down (the
// exact sum stays), the one with the larger correlation at the input first,
// while the engine's value comes nearer its target.
void polish_predictions(ModelData& m, const DesignSetData& set, const std::map<int, double>& st,
                        const std::vector<Prediction>& preds, const std::string& root, bool verbose) {
  facts::CheckContext ctx(root, &set, &m);
  for (const auto& p : preds) {
    // On the scale of the condition: log(z - offset) for a logarithmic model.
    const long double want = p.target + m.beta[0];
    auto off = [&]() {
      const long double z = ctx.predict(p.x.data());
      return (m.uselog ? std::log(z - m.offset) : z) - want;
    };
    long double e = off();
    if (verbose) std::fprintf(stderr, "  %s: the engine is off by %.3Le (tolerance %.3Le)\n", p.id.c_str(), e, p.tol);
    // Free weights by unit, the least correlated first.
    std::map<long, std::vector<int>> by_unit;
    for (int i = 1; i <= m.npts; ++i)
      if (!st.count(i)) by_unit[std::lround(std::log10(unit15(m.pcoef[i - 1])))].push_back(i - 1);
    for (auto& [u, v] : by_unit) std::sort(v.begin(), v.end(), [&](int a, int b) { return p.c(a) < p.c(b); });
    for (int pass = 0; pass < 4 && std::fabs(e) > 0.3L * p.tol; ++pass)
      for (auto& [u, v] : by_unit)
        for (auto it = v.rbegin(); it != v.rend() && std::fabs(e) > 0.3L * p.tol; ++it) {
          const int i = *it, j = v.front();
          const long double unit = std::pow(10.0L, u), lever = (p.c(i) - p.c(j)) * unit;
          if (i == j || lever > std::fabs(e)) continue;
          const double oi = m.pcoef[i], oj = m.pcoef[j];
          const int dir = e > 0 ? -1 : 1;
          m.pcoef[i] = round15(static_cast<long double>(oi) + dir * unit);
          m.pcoef[j] = round15(static_cast<long double>(oj) - dir * unit);
          const long double e2 = off();
          const bool same_unit = unit15(m.pcoef[i]) == unit && unit15(m.pcoef[j]) == unit;
          if (same_unit && std::fabs(e2) < std::fabs(e)) e = e2;
          else m.pcoef[i] = oi, m.pcoef[j] = oj;
        }
    if (verbose) std::fprintf(stderr, "  %s: after polishing off by %.3Le\n", p.id.c_str(), e);
  }
}

// ---------------------------------------------------------------- sums

// Meets exact sums of the positive and negative weights (each rounded to the
// stated double) and the double sum in index order, bit for bit, by moving
// free weights by units in their last place.
void exact_sign_sums(ModelData& m, const std::map<int, double>& st, double pos, double neg, double dsum, Prng& rng,
                     bool verbose) {
  auto side = [&](bool positive) {
    std::vector<int> v;
    for (int i = 1; i <= m.npts; ++i)
      if (!st.count(i) && (m.pcoef[i - 1] > 0) == positive) v.push_back(i - 1);
    std::sort(v.begin(), v.end(), [&](int a, int b) { return std::fabs(m.pcoef[a]) < std::fabs(m.pcoef[b]); });
    return v;
  };
  for (bool positive : {true, false}) {
    const auto idx = side(positive);
    std::vector<double> part;
    for (int i = 0; i < m.npts; ++i)
      if ((m.pcoef[i] > 0) == positive) part.push_back(m.pcoef[i]);
    const double r = exact_residual(part, positive ? pos : neg);
    // A weight well above the residual takes it (its last place is far finer
    // than that of the sum).
    for (int i : idx)
      if (std::fabs(m.pcoef[i]) > 1e3 * std::fabs(r) + 1e-6) {
        m.pcoef[i] -= r;
        break;
      }
  }
  auto sums_hold = [&]() {
    std::vector<double> p, q;
    for (double v : m.pcoef) (v > 0 ? p : q).push_back(v);
    return exact_sum(p) == pos && exact_sum(q) == neg;
  };
  if (!sums_hold()) throw std::runtime_error("the sums of the positive and the negative weights are not met");
  // Pairs of one sign and one binade: one up by k units, the other down by
  // k, keep both exact sums; the rounding of the index-order sum moves.
  const auto ps = side(true), ns = side(false);
  long tries = 0;
  for (; tries < 5000000 && double_sum(m.pcoef) != dsum; ++tries) {
    const auto& s = (tries & 1) ? ns : ps;
    const int a = s[rng.below(s.size())], b = s[rng.below(s.size())];
    int ea, eb;
    std::frexp(m.pcoef[a], &ea);
    std::frexp(m.pcoef[b], &eb);
    if (a == b || ea != eb) continue;
    const double u = std::ldexp(1.0, ea - 53) * static_cast<double>(1 + rng.below(4));
    const double pa = m.pcoef[a], pb = m.pcoef[b];
    const double before = double_sum(m.pcoef);
    m.pcoef[a] = pa + u;
    m.pcoef[b] = pb - u;
    const double after = double_sum(m.pcoef);
    int ea2, eb2;
    std::frexp(m.pcoef[a], &ea2);
    std::frexp(m.pcoef[b], &eb2);
    // Keep a move that brings the double sum nearer, and any at random.
    const bool keep = ea2 == ea && eb2 == eb && (std::fabs(after - dsum) <= std::fabs(before - dsum) || rng.below(4) == 0);
    if (!keep) m.pcoef[a] = pa, m.pcoef[b] = pb;
  }
  if (!sums_hold() || double_sum(m.pcoef) != dsum) throw std::runtime_error("the index-order sum of the weights is not met");
  if (verbose) std::fprintf(stderr, "  index-order sum met after %ld tries\n", tries);
}

// ---------------------------------------------------------------- one model

int build(const std::string& root, const std::string& name, const Json& r, bool verbose) {
  const Json doc = read_json(root + "/data/facts/models/" + name + ".json");
  const Json fl = facts_to_meet(doc);
  const DesignSetData set = read_set_file(root + "/data/sets/" + doc.at("set").get<std::string>() + ".txt");
  Prng rng(std::stoull(r.at("seed").get<std::string>(), nullptr, 0));

  ModelData m = model_over(set);
  m.name = name;
  for (const auto& f : fl) {
    const std::string kind = f.at("kind");
    if (kind == "scalar") {
      set_scalar(m, f);
    } else if (f.value("table", "") == "beta" && kind == "entry") {
      m.beta[f.at("index").get<int>() - 1] = number(f.at("value"));
    }
  }
  m.theta = make_theta(fl, r, set);
  m.pcoef.assign(m.npts, 0.0);
  const auto st = stated_weights(fl);
  const Bounds b = weight_bounds(fl);
  const auto preds = predictions(fl, m, set, root);
  if (verbose) std::fprintf(stderr, "%s: %zu stated weights, %zu stated predictions\n", name.c_str(), st.size(), preds.size());

  if (r.at("mode") == "direct") {
    Vec w0 = start_weights(m, st, b, r, rng);
    std::vector<Row> rows;
    for (const auto& p : preds) rows.push_back({p.id, p.c, p.target});
    if (r.contains("column_sums")) {
      // Every weighted column sum within the cap, the stated largest one at
      // its input.
      const Json& cs = r.at("column_sums");
      const int at = cs.at("at");
      const long double top = number(cs.at("value")), cap = number(cs.at("cap"));
      for (int k = 1; k <= m.nin; ++k) {
        Vec c(m.npts);
        for (int i = 1; i <= m.npts; ++i) c(i - 1) = set.at(i, k);
        const long double now = c.dot(w0) * number(cs.at("shrink"));
        const long double want = k == at ? (now < 0 ? -top : top) : std::clamp(now, -cap, cap);
        rows.push_back({"column " + std::to_string(k), c, want});
      }
      // Random weights lie far from these rows: first the plain least change
      // that meets them and the zero sum, signs free; then the stated number
      // of negative weights by turning the smallest ones of the other sign.
      std::vector<Row> pre = rows;
      pre.push_back({"sum", Vec::Ones(m.npts), 0});
      w0 = project(w0, pre, st);
      int neg = 0;
      std::vector<int> side;
      for (int i = 0; i < m.npts; ++i) neg += w0(i) < 0;
      for (int i = 0; i < m.npts; ++i)
        if (!st.count(i + 1) && ((neg > b.negative) == (w0(i) < 0))) side.push_back(i);
      std::sort(side.begin(), side.end(), [&](int a, int c) { return std::fabs(w0(a)) < std::fabs(w0(c)); });
      for (int k = 0; k < std::abs(neg - b.negative); ++k) w0(side[k]) = -w0(side[k]);
      for (int i = 0; i < m.npts; ++i)
        if (!st.count(i + 1) && std::fabs(w0(i)) < 1e-3L) w0(i) = w0(i) < 0 ? -1e-3L : 1e-3L;
    }
    if (r.contains("sign_sums")) {
      Vec cp = Vec::Zero(m.npts), cn = Vec::Zero(m.npts);
      for (int i = 0; i < m.npts; ++i) (w0(i) > 0 ? cp : cn)(i) = 1;
      rows.push_back({"positive sum", cp, number(r.at("sign_sums")[0])});
      rows.push_back({"negative sum", cn, number(r.at("sign_sums")[1])});
    } else {
      rows.push_back({"sum", Vec::Ones(m.npts), 0});
    }
    if (r.contains("abs_sum")) {
      Vec c(m.npts);
      for (int i = 0; i < m.npts; ++i) c(i) = w0(i) < 0 ? -1 : 1;
      rows.push_back({"sum of magnitudes", c, number(r.at("abs_sum"))});
    }
    const Vec w = solve_direct(w0, rows, st, b, verbose);
    for (int i = 0; i < m.npts; ++i) m.pcoef[i] = st.count(i + 1) ? st.at(i + 1) : round15(w(i));
    if (r.contains("exact_sums")) {
      const Json& e = r.at("exact_sums");
      exact_sign_sums(m, st, number(e.at("positive")), number(e.at("negative")), number(e.at("double")), rng, verbose);
    } else {
      tune_sums(m, fl, st, rng, verbose);
    }
  } else {
    // The builder's solve of responses on the grid of the design-point values.
    ResponseRule rule;
    for (const auto& f : fl)
      if (f.at("kind") == "predict_points") {
        rule.decimals = f.at("decimals");
        rule.slack = number(f.at("tol")) * r.value("slack_share", 0.3);
      }
    rule.min = number(r.at("response_range")[0]);
    rule.max = number(r.at("response_range")[1]);
    const long double h = std::pow(10.0L, -rule.decimals);
    for (const auto& f : fl)
      if (f.at("kind") == "predict_point") rule.stated[f.at("point")] = std::lround(number(f.at("value")) / h);
    // Start weights chosen directly, meeting every stated weight, value and
    // sum; their responses, rounded onto the grid, are the first choice.
    Vec w0 = start_weights(m, st, b, r, rng);
    std::vector<Row> rows;
    for (const auto& p : preds) rows.push_back({p.id, p.c, p.target});
    rows.push_back({"sum", Vec::Ones(m.npts), 0});
    if (r.contains("abs_sum")) {
      Vec c(m.npts);
      for (int i = 0; i < m.npts; ++i) c(i) = w0(i) < 0 ? -1 : 1;
      rows.push_back({"sum of magnitudes", c, number(r.at("abs_sum"))});
    }
    w0 = solve_direct(w0, rows, st, b, verbose);
    std::vector<Condition> conds;
    conds.push_back({"sum", Vec::Ones(m.npts), 0, 0});
    for (const auto& p : preds)
      if (!p.at_point) conds.push_back({p.id, p.c, p.target, p.tol});
    const WeightResult w = solve_weights(m, set, rule, conds, st, w0, false, r.value("lattice_points", 80), rng, verbose);
    m.pcoef = w.pcoef;
    std::vector<Prediction> keep;
    for (const auto& p : preds)
      if (!p.at_point) keep.push_back(p);
    long double tol = 0;
    for (const auto& f : fl)
      if (f.at("kind") == "predict_points") tol = number(f.at("tol"));
    round_to_grid(m, set, st, w.responses, tol * r.value("rounding_share", 0.5), keep, verbose);
    Json sums = fl;
    if (r.contains("sum_window")) sums.push_back({{"kind", "sum"}, {"table", "pcoef"}, {"order", "exact"}, {"value", "0"},
                                                  {"tol", r.at("sum_window")}});
    tune_sums(m, sums, st, rng, verbose);
    polish_predictions(m, set, st, keep, root, verbose);
  }

  return write_and_check(root, m, "Built by tools/builder/recipes/g47_g52_build from data/facts/models/" + name +
                                      ".json and tools/builder/recipes/g47_g52.json; do not edit by hand.");
}

}  // namespace

int main(int argc, char** argv) {
  return recipe_main(argc, argv, "g47_g52_build", "ROOT gK... [-v]", [&] {
    const std::string root = argv[1];
    bool verbose = false;
    std::string recipe_path = root + "/tools/builder/recipes/g47_g52.json";
    std::vector<std::string> names;
    for (int a = 2; a < argc; ++a) {
      if (std::string(argv[a]) == "-v") verbose = true;
      else if (std::string(argv[a]) == "--recipe" && a + 1 < argc) recipe_path = argv[++a];
      else names.push_back(argv[a]);
    }
    const Json recipes = read_json(recipe_path);
    int status = 0;
    for (const auto& name : names) status |= build(root, name, recipes.at(name), verbose);
    return status;
  });
}
