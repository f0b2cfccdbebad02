// Builds the tables of models g3, g4, g5 and g6 over design set D2 from the
// facts in data/facts/models/gK.json, and writes data/models/gK.txt.
//
//   build_g3_to_g6 ROOT gK...
//
// 1. theta: every input at an end of the normalised weight theta(k) R(k)^1.9
//    gets end / R(k)^1.9 rounded to 15 significant digits; inputs with a
//    stated theta or a stated normalised weight get that; the others a
//    weight drawn (seeded) inside the interval the facts leave them.
// 2. pcoef: the design-point responses y are the unknowns; pcoef solves the
//    kriging system E pcoef = y - beta(1). A least-change fit from a drawn
//    start meets every linear fact on pcoef (stated entries, sums, values
//    through func) with the inequalities (extremes, signs) kept active.
// 3. Where the design-point values must have four decimals, a lattice
//    reduction moves y onto that grid while the tight equalities still hold.
// 4. pcoef is rounded to 15 significant digits, and the last digits of the
//    smallest weights set the stated sum of pcoef.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <fplll.h>
#include <nlohmann/json.hpp>

#include "func.h"
#include "table_files.h"

namespace {

using ld = long double;
using Json = nlohmann::json;
using MatL = Eigen::Matrix<ld, Eigen::Dynamic, Eigen::Dynamic>;
using VecL = Eigen::Matrix<ld, Eigen::Dynamic, 1>;

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "build_g3_to_g6: " << what << "\n";
  std::exit(1);
}

double to_double(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::strtod(v.get<std::string>().c_str(), nullptr);
}

// The double nearest to v rounded to `digits` significant digits.
double round_digits(ld v, int digits = 15) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*Lg", digits, v);
  return std::strtod(buf, nullptr);
}

std::string show(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// ---- the facts of one model ----

struct ModelFacts {
  Json file;
  const Json* by_id(const std::string& id) const {
    for (const Json& f : file.at("facts"))
      if (f.at("id") == id) return &f;
    return nullptr;
  }
  const Json& need(const std::string& id) const {
    const Json* f = by_id(id);
    if (!f) fail("fact " + id + " missing");
    return *f;
  }
  std::vector<const Json*> with_check(const std::string& check) const {
    std::vector<const Json*> out;
    for (const Json& f : file.at("facts"))
      if (f.value("check", "") == check) out.push_back(&f);
    return out;
  }
  std::vector<const Json*> of_kind(const std::string& kind) const {
    std::vector<const Json*> out;
    for (const Json& f : file.at("facts"))
      if (f.at("kind") == kind) out.push_back(&f);
    return out;
  }
  // Entries of `table` that the facts state exactly (entry, entries, extreme, equal_at).
  std::map<int, double> stated(const std::string& table) const {
    std::map<int, double> out;
    for (const Json& f : file.at("facts")) {
      if (f.value("table", "") != table || f.value("status", "met") == "not-met") continue;
      const std::string kind = f.at("kind");
      if (kind == "entry") out[f.at("index").get<int>()] = to_double(f.at("value"));
      if (kind == "entries") {
        int i = f.at("from").get<int>();
        for (const Json& v : f.at("values")) out[i++] = to_double(v);
      }
      if (kind == "extreme" && f.contains("at")) out[f.at("at").get<int>()] = to_double(f.at("value"));
      if (kind == "top_abs" && f.contains("values")) {
        const auto at = f.at("at").get<std::vector<int>>();
        for (std::size_t n = 0; n < at.size(); ++n) out[at[n]] = to_double(f.at("values")[n]);
      }
      if (kind == "equal_at")
        for (int i : f.at("at").get<std::vector<int>>()) out[i] = to_double(f.at("value"));
    }
    return out;
  }
};

ModelFacts read_facts(const std::string& path) {
  std::ifstream in(path);
  if (!in) fail("cannot read " + path);
  ModelFacts mf;
  in >> mf.file;
  return mf;
}

double design_range(const tavrel::DesignSetData& s, int k) {
  double lo = s.at(1, k), hi = lo;
  for (int i = 2; i <= s.npts; ++i) lo = std::min(lo, s.at(i, k)), hi = std::max(hi, s.at(i, k));
  return hi - lo;
}

ld pow19(double r) { return std::pow(static_cast<ld>(r), 1.9L); }

// ---- step 1: theta ----

std::vector<double> build_theta(const ModelFacts& mf, const tavrel::DesignSetData& s, std::mt19937_64& rng) {
  const int nin = s.nin;
  const Json& levels = mf.need("norm-levels");
  const ld lo = to_double(levels.at("lo"));
  const ld hi = levels.contains("hi") ? static_cast<ld>(to_double(levels.at("hi"))) : 0.0L;
  const std::vector<int> between = levels.at("between").get<std::vector<int>>();
  const std::vector<int> hi_inputs = levels.value("hi_inputs", std::vector<int>{});
  std::vector<double> r(nin + 1);
  for (int k = 1; k <= nin; ++k) r[k] = design_range(s, k);

  // Stated normalised weights of inputs between the ends.
  std::map<int, ld> t_stated;
  for (const Json* f : mf.with_check("d2_norm_weight_at")) t_stated[f->at("input").get<int>()] = to_double(f->at("value"));
  for (const Json* f : mf.with_check("d2_norm_weight_extreme")) t_stated[f->at("at").get<int>()] = to_double(f->at("value"));
  ld t_free_lo = lo * 1.5L, t_free_hi = hi > 0 ? hi * 0.9L : 1.0L;
  for (const Json* f : mf.with_check("d2_norm_weight_extreme"))
    if (f->at("which") == "min") t_free_lo = std::max(t_free_lo, 1.2L * to_double(f->at("value")));
  for (const Json* f : mf.with_check("d2_norm_weight_order")) {
    const auto in = f->at("inputs").get<std::vector<int>>();
    const auto vals = f->at("values").get<std::vector<std::string>>();
    for (std::size_t j = 0; j < in.size(); ++j) t_stated[in[j]] = std::strtold(vals[j].c_str(), nullptr);
    if (!f->value("all", false)) t_free_hi = std::min(t_free_hi, 0.9L * std::strtold(vals.back().c_str(), nullptr));
  }
  for (const Json* f : mf.with_check("d2_norm_weight_above")) t_free_hi = std::min(t_free_hi, 0.9L * to_double(f->at("threshold")));
  const std::map<int, double> theta_stated = mf.stated("theta");
  const double theta_max = to_double(mf.need("theta-max").at("value"));

  std::vector<double> theta(nin + 1, 0.0);
  std::vector<int> free_inputs;
  for (int k = 1; k <= nin; ++k) {
    const bool is_between = std::count(between.begin(), between.end(), k) > 0;
    const bool is_hi = std::count(hi_inputs.begin(), hi_inputs.end(), k) > 0;
    if (!is_between) {
      theta[k] = round_digits((is_hi ? hi : lo) / pow19(r[k]));
      auto st = theta_stated.find(k);
      if (st != theta_stated.end() && st->second != theta[k])
        std::cerr << "warning: theta(" << k << ") at its end is " << show(theta[k]) << " over range " << show(r[k])
                  << ", but the facts state " << show(st->second) << "\n";
      continue;
    }
    if (auto st = theta_stated.find(k); st != theta_stated.end()) {
      theta[k] = st->second;
    } else if (auto t = t_stated.find(k); t != t_stated.end()) {
      theta[k] = round_digits(t->second / pow19(r[k]));
    } else {
      free_inputs.push_back(k);
      // Below the largest theta of the model, which another input holds.
      const ld top = std::min(t_free_hi, 0.8L * theta_max * pow19(r[k]));
      std::uniform_real_distribution<double> u(std::log(static_cast<double>(t_free_lo)), std::log(static_cast<double>(top)));
      theta[k] = round_digits(std::exp(static_cast<ld>(u(rng))) / pow19(r[k]));
    }
  }

  // Meet the stated number of distinct values by giving free inputs the
  // theta of another free input where its interval allows it.
  const int want = mf.need("theta-distinct").at("count").get<int>();
  auto distinct = [&] { return static_cast<int>(std::set<double>(theta.begin() + 1, theta.end()).size()); };
  for (std::size_t a = 0; a < free_inputs.size() && distinct() > want; ++a)
    for (std::size_t b = 0; b < free_inputs.size(); ++b) {
      if (a == b) continue;
      const int ka = free_inputs[a], kb = free_inputs[b];
      const ld t = theta[kb] * pow19(r[ka]);
      if (t > t_free_lo && t < t_free_hi && std::count(theta.begin() + 1, theta.end(), theta[ka]) == 1) {
        theta[ka] = theta[kb];
        break;
      }
    }
  if (distinct() != want)
    std::cerr << "warning: theta has " << distinct() << " distinct values, the facts state " << want << "\n";
  return std::vector<double>(theta.begin() + 1, theta.end());
}

// ---- the kriging system ----

// Correlations exp(-sum) between x and every design point, as the prediction forms them.
std::vector<double> correlations(const tavrel::DesignSetData& s, const std::vector<double>& theta, const double* x) {
  std::vector<double> e(s.npts);
  for (int i = 1; i <= s.npts; ++i) {
    double sum = 0.0;
    for (int k = 1; k <= s.nin; ++k) {
      double d = static_cast<double>(std::fabs(static_cast<ld>(x[k - 1]) - s.at(i, k)));
      sum = static_cast<double>(static_cast<ld>(theta[k - 1]) * std::pow(d, 1.9) + sum);
    }
    e[i - 1] = std::exp(-sum);
  }
  return e;
}

std::vector<double> func_input(double design) {
  std::vector<double> x(124, design), g(68);
  double f = 0;
  tavrel::func(124, 68, x.data(), f, g.data());
  const auto& st = tavrel::problem_state();
  return std::vector<double>(st.xeeee, st.xeeee + 96);
}

// A linear condition a'y = rhs on the design-point responses, met to `tol`.
struct Condition {
  VecL a;
  ld rhs;
  ld tol;
  std::string what;
};

struct System {
  int n = 0;
  double b1 = 0;
  MatL e;                         // E(j,i) = correlation of points j and i
  Eigen::PartialPivLU<MatL> lu;   // of E
  MatL g;                         // E^-1

  void setup(const tavrel::DesignSetData& s, const std::vector<double>& theta, double beta1) {
    n = s.npts;
    b1 = beta1;
    e.resize(n, n);
    std::vector<double> x(s.nin);
    for (int j = 1; j <= n; ++j) {
      for (int k = 1; k <= s.nin; ++k) x[k - 1] = s.at(j, k);
      std::vector<double> c = correlations(s, theta, x.data());
      for (int i = 0; i < n; ++i) e(j - 1, i) = c[i];
    }
    lu.compute(e);
    g = lu.inverse();
  }
  // pcoef from responses, refined once against the residual.
  VecL pcoef(const VecL& y) const {
    VecL rhs = y.array() - static_cast<ld>(b1);
    VecL p = lu.solve(rhs);
    for (int it = 0; it < 3; ++it) p += lu.solve(rhs - e * p);
    return p;
  }
  // Row of the condition "pcoef(i) = v" in y: g_i'y = v + b1 * sum(g_i).
  Condition pcoef_is(int i, ld v, ld tol) const {
    return {g.row(i - 1).transpose(), v + b1 * g.row(i - 1).sum(), tol, "pcoef(" + std::to_string(i) + ")"};
  }
  // "w'pcoef = v" in y.
  Condition weighted_sum_is(const VecL& w, ld v, ld tol, const std::string& what) const {
    VecL a = g.transpose() * w;
    return {a, v + b1 * a.sum(), tol, what};
  }
};

// Least change of y from y0 subject to the conditions (exactly).
VecL fit(const VecL& y0, const std::vector<Condition>& cs) {
  const int m = static_cast<int>(cs.size()), n = static_cast<int>(y0.size());
  MatL a(m, n);
  VecL r(m);
  for (int c = 0; c < m; ++c) a.row(c) = cs[c].a.transpose(), r(c) = cs[c].rhs;
  VecL lambda = (a * a.transpose()).fullPivLu().solve(r - a * y0);
  return y0 + a.transpose() * lambda;
}

// ---- step 3: four-decimal responses by lattice reduction ----

// Moves the free responses onto multiples of `step` so that every condition
// still holds within its tolerance: a closest-vector problem in the integer
// offsets, solved by embedding and BKZ reduction.
bool snap_to_grid(VecL& y, const std::vector<int>& free_pts, const std::vector<Condition>& cs, ld step) {
  const int n = static_cast<int>(free_pts.size()), m = static_cast<int>(cs.size());
  const ld scale = 1000;  // integer resolution of one tolerance
  VecL base = y;
  for (int i : free_pts) base(i) = std::round(y(i) / step) * step;
  fplll::ZZ_mat<mpz_t> b(n + 1, n + m + 1);
  auto set = [&](int row, int col, ld v) { b[row][col] = static_cast<double>(std::round(v)); };
  for (int r = 0; r < n; ++r) {
    set(r, r, scale);
    for (int c = 0; c < m; ++c) set(r, n + c, scale * cs[c].a(free_pts[r]) * step / cs[c].tol);
  }
  for (int c = 0; c < m; ++c) set(n, n + c, scale * (cs[c].a.dot(base) - cs[c].rhs) / cs[c].tol);
  set(n, n + m, scale);
  fplll::lll_reduction(b);
  fplll::bkz_reduction(b, 20, fplll::BKZ_DEFAULT);
  for (int row = 0; row <= n; ++row) {
    const double last = b[row][n + m].get_d();
    if (std::fabs(last) != static_cast<double>(scale)) continue;
    const ld sign = last > 0 ? 1 : -1;
    VecL cand = base;
    for (int r = 0; r < n; ++r) cand(free_pts[r]) += sign * std::round(b[row][r].get_d() / static_cast<double>(scale)) * step;
    bool ok = true;
    for (const Condition& c : cs) ok = ok && std::fabs(c.a.dot(cand) - c.rhs) <= c.tol;
    if (ok) {
      y = cand;
      return true;
    }
  }
  return false;
}

// ---- step 4: exact sums of the rounded weights ----

// Exact sum of doubles (two-sum expansion), as a long double of the
// expansion's components from the largest down (exact when it fits).
struct ExactSum {
  std::vector<double> parts;
  void add(double x) {
    std::size_t n = 0;
    for (double y : parts) {
      double hi = x + y;
      double lo = std::fabs(x) < std::fabs(y) ? x - (hi - y) : y - (hi - x);
      if (lo != 0.0) parts[n++] = lo;
      x = hi;
    }
    parts.resize(n);
    parts.push_back(x);
  }
  ld value() const {
    ld t = 0;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) t += *it;
    return t;
  }
};

ld exact_sum(const std::vector<double>& v) {
  ExactSum s;
  for (double x : v) s.add(x);
  return s.value();
}

// Unit of the 15th significant digit of v.
ld digit_unit(double v) { return std::pow(10.0L, std::floor(std::log10(std::fabs(static_cast<ld>(v)))) - 14); }

// The double of the decimal of v moved by k units of its 15th digit.
double moved(double v, long k) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15Lg", static_cast<ld>(v));
  const ld dec = std::strtold(buf, nullptr);
  return round_digits(dec + static_cast<ld>(k) * digit_unit(v));
}

// Moves the last digits of entries `adjustable` (no more than `max_change`
// each) until the exact sum of p is within `tol` of `target`; with tol = 0
// the sum must be the target exactly.
bool tune_sum(std::vector<double>& p, const std::vector<int>& adjustable, ld target, ld tol, ld max_change) {
  // Coarse to fine: largest units first.
  std::vector<int> order = adjustable;
  std::sort(order.begin(), order.end(), [&](int a, int b) { return std::fabs(p[a]) > std::fabs(p[b]); });
  for (int i : order) {
    const ld d = target - exact_sum(p);
    if (std::fabs(d) <= tol) return true;
    const ld unit = digit_unit(p[i]);
    long k = std::lround(d / unit);
    const long cap = static_cast<long>(max_change / unit);
    k = std::clamp(k, -cap, cap);
    if (k != 0) p[i] = moved(p[i], k);
  }
  if (std::fabs(target - exact_sum(p)) <= tol && tol > 0) return true;
  // Exact: a pair of the smallest entries whose moved doubles close the gap.
  std::vector<int> small = adjustable;
  std::sort(small.begin(), small.end(), [&](int a, int b) { return std::fabs(p[a]) < std::fabs(p[b]); });
  small.resize(std::min<std::size_t>(small.size(), 6));
  const long span = 3000;
  for (std::size_t x = 0; x < small.size(); ++x)
    for (std::size_t y = x + 1; y < small.size(); ++y) {
      const int a = small[x], b = small[y];
      const ld gap = target - exact_sum(p);  // exact as long as the gap is small
      std::map<ld, long> from_b;
      for (long kb = -span; kb <= span; ++kb) from_b.emplace(static_cast<ld>(moved(p[b], kb)) - p[b], kb);
      for (long ka = -span; ka <= span; ++ka) {
        const ld da = static_cast<ld>(moved(p[a], ka)) - p[a];
        auto it = from_b.find(gap - da);
        if (it == from_b.end()) continue;
        std::vector<double> q = p;
        q[a] = moved(p[a], ka);
        q[b] = moved(p[b], it->second);
        if (std::fabs(exact_sum(q) - target) <= tol) {
          p = q;
          return true;
        }
      }
    }
  return false;
}

// ---- one model ----

struct Built {
  std::vector<double> theta, pcoef;
};

void report(const std::string& what) { std::cerr << "  " << what << "\n"; }

}  // namespace

namespace {

// Conditions and inequalities on pcoef and y, fitted from y0 with the
// violated inequalities pinned inside their bounds, until none is violated.
struct Fitter {
  const System& sys;
  const ModelFacts& mf;
  std::map<int, double> p_fixed;  // stated weights (1-based point)
  std::map<int, ld> p_pins;       // inequalities made active
  std::map<int, ld> y_fixed;      // stated design-point values
  std::map<int, ld> y_pins;
  std::vector<Condition> extra;   // func values, sums
  // Bounds on the free weights and responses.
  ld p_lo = -INFINITY, p_hi = INFINITY, p_abs_min = 0, p_abs_max = INFINITY;
  ld y_lo = -INFINITY, y_hi = INFINITY;
  int want_negative = -1;

  std::vector<Condition> conditions(ld p_tol) const {
    std::vector<Condition> cs;
    for (auto [i, v] : p_fixed) cs.push_back(sys.pcoef_is(i, v, p_tol));
    for (auto [i, v] : p_pins) cs.push_back(sys.pcoef_is(i, v, std::fabs(v) * 1e-3L));
    for (const Condition& c : extra) cs.push_back(c);
    for (auto [j, v] : y_fixed) {
      VecL a = VecL::Zero(sys.n);
      a(j - 1) = 1;
      cs.push_back({a, v, 1e-12L, "y(" + std::to_string(j) + ")"});
    }
    for (auto [j, v] : y_pins) {
      VecL a = VecL::Zero(sys.n);
      a(j - 1) = 1;
      cs.push_back({a, v, 1e-3L, "y pin"});
    }
    return cs;
  }

  bool is_fixed(int i) const { return p_fixed.count(i) > 0; }

  // One round: fit, then pin what is out of bounds. True when nothing was.
  bool round(VecL& y) {
    y = fit(y, conditions(1e-12L));
    VecL p = sys.pcoef(y);
    bool clean = true;
    for (int i = 1; i <= sys.n; ++i) {
      if (is_fixed(i) || p_pins.count(i)) continue;
      ld v = p(i - 1);
      ld target = v;
      if (v <= p_lo) target = p_lo * 0.95L;
      if (v >= p_hi) target = p_hi * 0.95L;
      if (std::fabs(target) >= p_abs_max) target = std::copysign(p_abs_max * 0.95L, target);
      if (std::fabs(target) <= p_abs_min) target = std::copysign(p_abs_min * 3, target == 0 ? 1.0L : target);
      if (target != v) p_pins[i] = target, clean = false;
    }
    for (int j = 1; j <= sys.n; ++j) {
      if (y_fixed.count(j) || y_pins.count(j)) continue;
      if (y(j - 1) <= y_lo) y_pins[j] = y_lo + (y_hi - y_lo) * 0.01L, clean = false;
      if (y(j - 1) >= y_hi) y_pins[j] = y_hi - (y_hi - y_lo) * 0.01L, clean = false;
    }
    if (want_negative >= 0) {
      int neg = 0;
      for (int i = 0; i < sys.n; ++i) neg += p(i) < 0;
      if (neg != want_negative) {
        clean = false;
        // Flip the free weights of the surplus sign with the smallest magnitude.
        const bool too_many_neg = neg > want_negative;
        std::vector<int> cand;
        for (int i = 1; i <= sys.n; ++i)
          if (!is_fixed(i) && !p_pins.count(i) && ((p(i - 1) < 0) == too_many_neg)) cand.push_back(i);
        std::sort(cand.begin(), cand.end(), [&](int a, int b) { return std::fabs(p(a - 1)) < std::fabs(p(b - 1)); });
        const int flips = std::min<int>(std::abs(neg - want_negative), static_cast<int>(cand.size()));
        for (int f = 0; f < flips; ++f) {
          const int i = cand[f];
          const ld mag = std::max(std::fabs(p(i - 1)), p_abs_min * 3 + 1e-3L);
          p_pins[i] = too_many_neg ? mag : -mag;
        }
      }
    }
    return clean;
  }
};

// Stated pcoef entries (1-based) and their sum target from the facts.
void setup_pcoef_facts(Fitter& ft, const ModelFacts& mf) {
  ft.p_fixed = mf.stated("pcoef");
  if (const Json* f = mf.by_id("pcoef-min")) ft.p_lo = to_double(f->at("value"));
  if (const Json* f = mf.by_id("pcoef-max")) ft.p_hi = to_double(f->at("value"));
  if (const Json* f = mf.by_id("pcoef-min-abs")) ft.p_abs_min = std::fabs(to_double(f->at("value")));
  if (const Json* f = mf.by_id("pcoef-largest-abs")) {
    const auto at = f->at("at").get<std::vector<int>>();
    ft.p_abs_max = std::fabs(ft.p_fixed.at(at.back()));
  }
  ft.want_negative = mf.need("pcoef-negative").at("count").get<int>();
}

Built build_model(const ModelFacts& mf, const tavrel::DesignSetData& set, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Built out;
  out.theta = build_theta(mf, set, rng);
  const double b1 = to_double(mf.need("beta1").at("value"));
  System sys;
  sys.setup(set, out.theta, b1);
  const int n = sys.n;
  {
    Eigen::JacobiSVD<MatL> svd(sys.e);
    const VecL sv = svd.singularValues();
    report("condition of the correlation matrix: " + show(static_cast<double>(sv(0) / sv(n - 1))));
  }

  Fitter ft{sys, mf, {}, {}, {}, {}, {}};
  setup_pcoef_facts(ft, mf);
  const bool interpolates = mf.by_id("points-4-decimals") != nullptr;

  // Start: a smooth trend in the inputs plus noise, around beta(1).
  VecL y0(n);
  {
    std::normal_distribution<double> nd;
    std::vector<double> w(set.nin);
    for (double& v : w) v = nd(rng);
    for (int j = 1; j <= n; ++j) {
      ld t = 0;
      for (int k = 1; k <= set.nin; ++k) {
        const double r = design_range(set, k);
        t += w[k - 1] * (set.at(j, k) - set.at(1, k)) / r;
      }
      y0(j - 1) = t / 10 + 0.5L * nd(rng);
    }
  }
  const Json* sum_fact = mf.by_id("pcoef-sum");
  const ld sum_target = to_double(sum_fact->at("value"));

  if (interpolates) {
    const Json& range = mf.need("points-range");
    ft.y_lo = to_double(range.at("min"));
    ft.y_hi = to_double(range.at("max"));
    for (const Json* f : mf.of_kind("predict_point")) ft.y_fixed[f->at("point").get<int>()] = to_double(f->at("value"));
    ft.y_fixed[range.at("argmin").get<int>()] = ft.y_lo;
    ft.y_fixed[range.at("argmax").get<int>()] = ft.y_hi;
    // Spread the start over the stated range of responses.
    const ld mid = (ft.y_lo + ft.y_hi) / 4, half = (ft.y_hi - ft.y_lo) / 6;
    for (int j = 0; j < n; ++j) y0(j) = std::clamp(mid + half * y0(j), ft.y_lo * 2, ft.y_hi * 0.8L);
    for (const Json* f : mf.of_kind("predict_func")) {
      if (!f->contains("digits")) continue;
      const double d = to_double(f->at("design"));
      const std::vector<double> x = func_input(d);
      const std::vector<double> c = correlations(set, out.theta, x.data());
      VecL w(n);
      for (int i = 0; i < n; ++i) w(i) = c[i];
      const std::string v = f->at("value");
      const double value = to_double(v);
      const ld half_unit = 0.25L * std::pow(10.0L, std::floor(std::log10(std::fabs(value))) - 9);
      ft.extra.push_back(sys.weighted_sum_is(w, value - b1, half_unit, "func " + show(d)));
    }
  } else {
    // No responses are stated: scale the start so that the weights come out
    // well inside their stated extremes.
    VecL p0 = sys.pcoef(y0.array() + static_cast<ld>(b1));
    const ld big = p0.cwiseAbs().maxCoeff();
    const ld room = std::min(std::fabs(ft.p_lo), std::fabs(ft.p_hi)) * 0.4L;
    y0 = (y0 * (room / big)).array() + static_cast<ld>(b1);
  }
  ft.extra.push_back(sys.weighted_sum_is(VecL::Ones(n), sum_target, 1e-10L, "sum of pcoef"));

  VecL y = y0;
  bool clean = false;
  for (int it = 0; it < 60 && !clean; ++it) clean = ft.round(y);
  const bool exact = !sum_fact->contains("digits");
  if (exact && ft.p_abs_min > 0) {
    // An exact sum needs free weights in the finest binade that the smallest
    // magnitude allows: pin the two smallest free ones there.
    VecL p = sys.pcoef(y);
    std::vector<int> cand;
    for (int i = 1; i <= n; ++i)
      if (!ft.is_fixed(i)) cand.push_back(i);
    std::sort(cand.begin(), cand.end(), [&](int a, int b) { return std::fabs(p(a - 1)) < std::fabs(p(b - 1)); });
    const ld top = std::pow(2.0L, std::floor(std::log2(ft.p_abs_min)) + 1);
    for (int c = 0; c < 2; ++c) {
      const ld mag = ft.p_abs_min * 1.05L + (top - ft.p_abs_min * 1.05L) * (c + 1) / 3;
      ft.p_pins[cand[c]] = std::copysign(mag, p(cand[c] - 1));
    }
    clean = false;
    for (int it = 0; it < 60 && !clean; ++it) clean = ft.round(y);
  }
  if (!clean) report("warning: inequalities still violated after 60 rounds");

  if (interpolates) {
    std::vector<int> free_pts;
    for (int j = 1; j <= n; ++j)
      if (!ft.y_fixed.count(j)) free_pts.push_back(j - 1);
    std::vector<Condition> tight;
    for (auto [i, v] : ft.p_fixed) tight.push_back(sys.pcoef_is(i, v, 2e-12L));
    for (const Condition& c : ft.extra) tight.push_back(c);
    for (auto [j, v] : ft.y_fixed) y(j - 1) = v;
    if (!snap_to_grid(y, free_pts, tight, 1e-4L)) report("warning: no grid point found by the lattice reduction");
  }

  VecL p = sys.pcoef(y);
  out.pcoef.resize(n);
  for (int i = 0; i < n; ++i) out.pcoef[i] = round_digits(p(i));
  for (auto [i, v] : ft.p_fixed) out.pcoef[i - 1] = v;
  std::vector<int> adjustable;
  for (int i = 1; i <= n; ++i)
    if (!ft.p_fixed.count(i)) adjustable.push_back(i - 1);
  const ld tol = exact ? 0.0L : 0.2L * std::pow(10.0L, std::floor(std::log10(std::fabs(sum_target))) - 1);
  if (!tune_sum(out.pcoef, adjustable, sum_target, tol, interpolates ? 1e-11L : 1e-6L)) report("warning: the sum of pcoef is not met");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: build_g3_to_g6 ROOT gK...");
  const std::string root = argv[1];
  const tavrel::DesignSetData set = tavrel::read_set_file(root + "/data/sets/D2.txt");
  for (int a = 2; a < argc; ++a) {
    const std::string name = argv[a];
    std::cerr << name << ":\n";
    const ModelFacts mf = read_facts(root + "/data/facts/models/" + name + ".json");
    const Built b = build_model(mf, set, 1000 + static_cast<std::uint64_t>(std::stoi(name.substr(1))));
    tavrel::ModelData m;
    m.name = name;
    m.set = "D2";
    m.nin = set.nin;
    m.npts = set.npts;
    m.nused = set.npts;
    m.uselog = 0;
    m.p = 1.9;
    m.evp = 0.0;
    m.offset = 0.0;
    m.sigmasqr = to_double(mf.need("sigmasqr").at("value"));
    m.theta = b.theta;
    m.beta.assign(set.nin + 1, 0.0);
    m.beta[0] = to_double(mf.need("beta1").at("value"));
    m.pcoef = b.pcoef;
    tavrel::write_model_file(root + "/data/models/" + name + ".txt", m,
                             {"Model " + name + " over design set D2, built by tools/builder/recipes/g3_to_g6.cpp",
                              "from the facts in data/facts/models/" + name + ".json."});
  }
  return 0;
}
