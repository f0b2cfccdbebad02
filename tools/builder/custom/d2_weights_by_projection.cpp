// Stage d2_weights_by_projection (models g3, g4, g5 and g6 over design set
// D2): the whole model from the facts in data/facts/models/gK.json.
//
// 1. theta: every input at an end of the normalised weight theta(k) R(k)^1.9
//    gets end / R(k)^1.9 rounded to 15 significant digits; inputs with a
//    stated theta or a stated normalised weight get that; the others a
//    weight drawn (seeded) inside the interval the facts leave them, raised
//    where a stated weight would make too large a term through func at 0.5.
//    A plan with the option "choices" (a committed file, written by
//    tools/research/g3_to_g6_search.py) takes the normalised weights of the
//    free inputs and the signs of the free weights from it: with the drawn
//    theta of g5 the stated range of design-point values cannot hold
//    together with the stated weights.
// 2. pcoef: a start from responses that follow a smooth trend plus noise,
//    then alternating projections onto the linear facts (stated weights,
//    sums, values through func, cancellation) and the bounds (signs and
//    sizes of the weights, a band of responses; the band is widened when the
//    stated weights do not fit in it).
// 3. Where the design-point values must have four decimals, the builder's
//    weight solver moves the responses onto that grid while the conditions
//    still hold.
// 4. pcoef is rounded to 15 significant digits, and the last digits of the
//    smallest weights set the stated sum of pcoef.
//
// The draws are those of the 64-bit Mersenne Twister mapped as std_draws.h
// writes out, so that the tables keep their bytes.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include "d2_d7_d10_stated.h"
#include "decimals.h"
#include "func.h"
#include "std_draws.h"
#include "table_build.h"
#include "table_files.h"
#include "last_bits.h"
#include "weights.h"

namespace {

using ld = long double;
using Json = nlohmann::json;
using MatL = Eigen::Matrix<ld, Eigen::Dynamic, Eigen::Dynamic>;
using VecL = Eigen::Matrix<ld, Eigen::Dynamic, 1>;

using tavrel::builder::Mt64Draws;
using tavrel::builder::NormalDraws;
using tavrel::builder::round15;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

double to_double(const Json& v) { return tavrel::builder::dec(v); }
ld to_long(const Json& v) { return tavrel::builder::ldec(v); }

// The double nearest to v rounded to 15 significant digits.
double round_digits(ld v) { return round15(v); }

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
  // Entries of `table` that the facts state exactly.
  std::map<int, double> stated(const std::string& table) const { return tavrel::builder::stated::entries(file, table); }
};

// Choices that a search over the model's linear programme made
// (a committed file named by the plan, written by tools/research/g3_to_g6_search.py):
// the normalised weights of some free inputs and the signs of the free
// weights. A model without the file gets both drawn from its seed.
struct Choices {
  std::map<int, ld> t;        // input -> normalised weight
  std::set<int> negative;     // free weights (from 1) that are negative
  bool has_signs = false;
  int rounds = 30000;         // rounds of projections per attempt
};

Choices read_choices(const std::string& path) {
  Choices ch;
  std::ifstream in(path);
  if (!in) fail("cannot read " + path);
  Json j;
  in >> j;
  for (const auto& [k, v] : j.at("norm_weights").items()) ch.t[std::stoi(k)] = to_long(v);
  ch.rounds = j.value("rounds", ch.rounds);
  if (j.contains("negative")) {
    ch.has_signs = true;
    for (int i : j.at("negative").get<std::vector<int>>()) ch.negative.insert(i);
  }
  return ch;
}

double design_range(const tavrel::DesignSetData& s, int k) { return tavrel::facts::input_spread(s, k); }

ld pow19(double r) { return std::pow(static_cast<ld>(r), 1.9L); }

// ---- step 1: theta ----

struct Theta {
  std::vector<double> theta;       // 96 values
  std::vector<int> free_inputs;    // inputs (from 1) whose weight is ours to choose
  ld t_free_hi = 0;                // upper bound of their normalised weights
};

Theta build_theta(const ModelFacts& mf, const tavrel::DesignSetData& s, Mt64Draws& rng, const Choices& ch) {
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
    for (std::size_t j = 0; j < in.size(); ++j) t_stated[in[j]] = to_long(Json(vals[j]));
    if (!f->value("all", false)) t_free_hi = std::min(t_free_hi, 0.9L * to_long(Json(vals.back())));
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
      const double u = rng.uniform(std::log(static_cast<double>(t_free_lo)), std::log(static_cast<double>(top)));
      theta[k] = round_digits(std::exp(static_cast<ld>(u)) / pow19(r[k]));
      // A chosen weight replaces the draw (drawn all the same, so that the
      // stream of the other inputs does not move).
      if (auto c = ch.t.find(k); c != ch.t.end()) theta[k] = round_digits(c->second / pow19(r[k]));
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
  return {std::vector<double>(theta.begin() + 1, theta.end()), free_inputs, t_free_hi};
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

// A linear condition a'pcoef = rhs on the weights, to be met within `tol`.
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
  }
  // pcoef from responses, refined once against the residual.
  VecL pcoef(const VecL& y) const {
    VecL rhs = y.array() - static_cast<ld>(b1);
    VecL p = lu.solve(rhs);
    for (int it = 0; it < 3; ++it) p += lu.solve(rhs - e * p);
    return p;
  }
};

// ---- step 4: exact sums of the rounded weights ----

ld exact_sum(const std::vector<double>& v) { return tavrel::builder::exact_sum(v); }

// Unit of the 15th significant digit of v.
ld digit_unit(double v) { return tavrel::builder::unit15(v); }

// The double of the decimal of v moved by k units of its 15th digit.
double moved(double v, long k) { return tavrel::builder::step15(v, k); }

// Moves the last decimal digits of the entries `adjustable` until the exact
// sum of p is within `tol` of `target` (tol = 0: exactly). Greedy: the move
// of one entry, or of two entries in opposite directions (which leaves the
// decimal sum nearly unchanged and shifts only the rounding of the two
// doubles), that brings the sum closest, until the gap closes.
bool tune_sum(std::vector<double>& p, const std::vector<int>& adjustable, ld target, ld tol, ld max_change) {
  // Coarse: each entry, largest first, takes what it can of the gap.
  std::vector<int> order = adjustable;
  std::sort(order.begin(), order.end(), [&](int a, int b) { return std::fabs(p[a]) > std::fabs(p[b]); });
  for (int i : order) {
    const ld unit = digit_unit(p[i]);
    const long cap = static_cast<long>(max_change / unit);
    const long k = std::clamp(std::lround((target - exact_sum(p)) / unit), -cap, cap);
    if (k != 0) p[i] = moved(p[i], k);
  }
  // Fine: pairs of the smallest entries, whose doubles are the finest, and
  // of entries from the next few binades (a move of one against the other
  // keeps the decimal sum and shifts only the rounding of the doubles).
  std::vector<int> by_size = adjustable;
  std::sort(by_size.begin(), by_size.end(), [&](int a, int b) { return std::fabs(p[a]) < std::fabs(p[b]); });
  std::vector<int> cand(by_size.begin(), by_size.begin() + static_cast<long>(std::min<std::size_t>(by_size.size(), 8)));
  if (!by_size.empty()) {
    const int e0 = static_cast<int>(std::floor(std::log2(std::fabs(p[by_size.front()]))));
    for (int e = e0 + 1; e <= e0 + 4; ++e) {
      int taken = 0;
      for (int i : by_size)
        if (taken < 3 && std::floor(std::log2(std::fabs(p[i]))) == e && std::count(cand.begin(), cand.end(), i) == 0) cand.push_back(i), ++taken;
    }
  }
  const int reach = 40;
  ld gap = target - exact_sum(p);
  for (int step = 0; step < 200 && std::fabs(gap) > tol; ++step) {
    std::vector<std::vector<ld>> delta(cand.size(), std::vector<ld>(2 * reach + 1));
    for (std::size_t c = 0; c < cand.size(); ++c)
      for (int k = -reach; k <= reach; ++k) delta[c][k + reach] = static_cast<ld>(moved(p[cand[c]], k)) - p[cand[c]];
    ld best = std::fabs(gap);
    int ba = -1, bka = 0, bb = 0, bkb = 0;
    for (std::size_t a = 0; a < cand.size(); ++a)
      for (std::size_t b = a + 1; b < cand.size(); ++b)
        for (int ka = -reach; ka <= reach; ++ka)
          for (int kb = -reach; kb <= reach; ++kb) {
            const ld two = std::fabs(gap - delta[a][ka + reach] - delta[b][kb + reach]);
            if (two < best) best = two, ba = static_cast<int>(a), bka = ka, bb = static_cast<int>(b), bkb = kb;
          }
    if (ba < 0) break;
    p[cand[ba]] = moved(p[cand[ba]], bka);
    p[cand[bb]] = moved(p[cand[bb]], bkb);
    gap = target - exact_sum(p);
  }
  return std::fabs(gap) <= tol;
}

// ---- one model ----

struct Built {
  std::vector<double> theta, pcoef;
  bool fitted = false;  // the projections met every bound
};

void report(const std::string& what) { std::cerr << "  " << what << "\n"; }

}  // namespace

namespace {

// The weights p as unknowns: linear conditions a'p = rhs (kept exactly by
// projection), a box per weight (its sign and magnitude bounds) and, for
// interpolating models, bounds on the responses y = beta(1) + E p of the
// free design points. Alternating projections find a p that meets them all.
struct Problem {
  const System& sys;
  std::vector<Condition> conds;
  VecL lo, hi;                   // box on p
  std::vector<int> y_bounded;    // 0-based points whose response is bounded
  ld y_lo = 0, y_hi = 0;

  bool solve(VecL& p, int max_rounds) const {
    const int m = static_cast<int>(conds.size()), n = sys.n;
    MatL a(m, n);
    VecL c(m);
    for (int r = 0; r < m; ++r) a.row(r) = conds[r].a.transpose(), c(r) = conds[r].rhs;
    const Eigen::FullPivLU<MatL> gram(a * a.transpose());
    auto project = [&](VecL& q) { q -= a.transpose() * gram.solve(a * q - c); };
    VecL row_norm2(n);
    for (int j = 0; j < n; ++j) row_norm2(j) = sys.e.row(j).squaredNorm();
    for (int round = 0; round < max_rounds; ++round) {
      project(p);
      bool clean = true;
      for (int j : y_bounded) {  // one half-space after the other
        const ld y = sys.e.row(j).dot(p) + sys.b1;
        const ld over = y > y_hi ? y - y_hi : (y < y_lo ? y - y_lo : 0);
        if (over != 0) p -= (over / row_norm2(j)) * sys.e.row(j).transpose(), clean = false;
      }
      for (int i = 0; i < n; ++i)
        if (p(i) < lo(i) || p(i) > hi(i)) p(i) = std::clamp(p(i), lo(i), hi(i)), clean = false;
      if (clean) return true;
    }
    project(p);
    return false;
  }
};

// Signs of the free weights: those of p0, with the fewest magnitude-smallest
// flips that give `negatives` negative weights in all.
std::vector<int> sign_pattern(const VecL& p0, const std::map<int, double>& fixed, int negatives) {
  const int n = static_cast<int>(p0.size());
  std::vector<int> sign(n);
  int neg = 0;
  for (int i = 0; i < n; ++i) {
    auto f = fixed.find(i + 1);
    sign[i] = (f != fixed.end() ? f->second : static_cast<double>(p0(i))) < 0 ? -1 : 1;
    neg += sign[i] < 0;
  }
  std::vector<int> order;
  for (int i = 0; i < n; ++i)
    if (!fixed.count(i + 1)) order.push_back(i);
  std::sort(order.begin(), order.end(), [&](int x, int y) { return std::fabs(p0(x)) < std::fabs(p0(y)); });
  for (int i : order) {
    if (neg == negatives) break;
    if (neg > negatives && sign[i] < 0) sign[i] = 1, --neg;
    else if (neg < negatives && sign[i] > 0) sign[i] = -1, ++neg;
  }
  return sign;
}

VecL func_row(const tavrel::DesignSetData& set, const std::vector<double>& theta, double design) {
  const std::vector<double> x = func_input(design);
  const std::vector<double> c = correlations(set, theta, x.data());
  VecL w(static_cast<int>(c.size()));
  for (std::size_t i = 0; i < c.size(); ++i) w(static_cast<int>(i)) = c[i];
  return w;
}

// Half a unit in the last of `digits` significant digits of v.
ld half_unit(double v, int digits) { return 0.5L * std::pow(10.0L, std::floor(std::log10(std::fabs(static_cast<ld>(v)))) - (digits - 1)); }

// The largest correlation term through func at all 0.5 is stated; a stated
// weight whose term would exceed it gets its correlation there lowered by
// raising the free normalised weights of the inputs in which its point lies
// farthest from that input vector. The largest stated term is brought to the
// stated size, so that it is the largest term.
void limit_stated_terms(Theta& th, const ModelFacts& mf, const tavrel::DesignSetData& set, double largest) {
  const std::map<int, double> fixed = mf.stated("pcoef");
  const std::vector<double> x = func_input(0.5);
  for (int round = 0; round < 40; ++round) {
    const std::vector<double> c = correlations(set, th.theta, x.data());
    int worst = 0;
    for (auto [i, v] : fixed)
      if (worst == 0 || c[i - 1] * std::fabs(v) > c[worst - 1] * std::fabs(fixed.at(worst))) worst = i;
    const ld term = c[worst - 1] * std::fabs(fixed.at(worst));
    if (term <= largest * 1.01L) return;
    ld need = std::log(term / largest);  // the sum of that point must grow by this much
    std::vector<std::pair<ld, int>> gain;
    for (int k : th.free_inputs) {
      const double r = design_range(set, k);
      gain.push_back({std::pow(std::fabs(x[k - 1] - set.at(worst, k)) / r, 1.9L), k});
    }
    std::sort(gain.rbegin(), gain.rend());
    for (auto [d, k] : gain) {
      if (need <= 0 || d <= 0) break;
      const ld r19 = pow19(design_range(set, k));
      const ld t = th.theta[k - 1] * r19;
      const ld dt = std::min(need / d, th.t_free_hi - t);
      if (dt <= 0) continue;
      th.theta[k - 1] = round_digits((t + dt) / r19);
      need -= dt * d;
    }
    if (need > 0) {
      report("warning: the free weights cannot lower the term of pcoef(" + std::to_string(worst) + ") at 0.5 enough");
      return;
    }
  }
}

// `free_floor`: the smallest magnitude of a free weight of an interpolating
// model (the moves onto the grid of responses must not flip a sign).
Built build_model(const ModelFacts& mf, const Choices& ch, const tavrel::DesignSetData& set, std::uint64_t seed, ld free_floor) {
  Mt64Draws rng(seed);
  Built out;
  Theta th = build_theta(mf, set, rng, ch);
  out.theta = th.theta;
  if (const Json* terms = mf.by_id("terms-0.5")) limit_stated_terms(th, mf, set, to_double(terms->at("max_abs")));
  out.theta = th.theta;
  const double b1 = to_double(mf.need("beta1").at("value"));
  System sys;
  sys.setup(set, out.theta, b1);
  const int n = sys.n;
  {
    Eigen::JacobiSVD<MatL> svd(sys.e);
    const VecL sv = svd.singularValues();
    report("condition of the correlation matrix: " + show(static_cast<double>(sv(0) / sv(n - 1))));
  }
  const std::map<int, double> p_fixed = mf.stated("pcoef");
  const bool interpolates = mf.by_id("points-4-decimals") != nullptr;
  const Json& sum_fact = mf.need("pcoef-sum");
  const ld sum_target = to_double(sum_fact.at("value"));
  const bool exact_sum_wanted = !sum_fact.contains("digits");
  const ld p_min = to_double(mf.need("pcoef-min").at("value")), p_max = to_double(mf.need("pcoef-max").at("value"));
  ld abs_floor = interpolates ? free_floor : 1.0L, abs_cap = std::min(-p_min, p_max) * 0.98L;
  if (const Json* f = mf.by_id("pcoef-min-abs")) abs_floor = std::fabs(to_double(f->at("value"))) * 1.05L;
  if (const Json* f = mf.by_id("pcoef-largest-abs")) abs_cap = std::fabs(to_double(f->at("values").back())) * 0.97L;

  // Start: responses from a smooth trend in the inputs plus noise.
  VecL u(n);
  {
    NormalDraws nd;
    std::vector<double> w(set.nin);
    for (double& v : w) v = nd(rng);
    for (int j = 1; j <= n; ++j) {
      ld t = 0;
      for (int k = 1; k <= set.nin; ++k) t += w[k - 1] * (set.at(j, k) - set.at(1, k)) / design_range(set, k);
      u(j - 1) = t / 10 + 0.5L * nd(rng);
    }
    u = (u.array() - u.mean()) / std::sqrt((u.array() - u.mean()).square().mean());
  }
  Problem pb{sys, {}, VecL(n), VecL(n), {}, 0, 0};
  std::map<int, ld> y_fixed;
  VecL p0;
  if (interpolates) {
    const Json& range = mf.need("points-range");
    const ld y_lo = to_double(range.at("min")), y_hi = to_double(range.at("max"));
    for (const Json* f : mf.of_kind("predict_point")) y_fixed[f->at("point").get<int>()] = to_double(f->at("value"));
    y_fixed[range.at("argmin").get<int>()] = y_lo;
    y_fixed[range.at("argmax").get<int>()] = y_hi;
    pb.y_lo = y_lo + (y_hi - y_lo) * 0.003L;
    pb.y_hi = y_hi - (y_hi - y_lo) * 0.003L;
    // Scale the start so that the sum of |p| comes out near the stated one.
    const ld abs_target = to_double(mf.need("pcoef-abs-sum").at("value"));
    const ld mid = y_lo + (y_hi - y_lo) / 3;
    auto p_of = [&](ld spread) {
      VecL y = (mid + spread * u.array()).max(y_lo).min(y_hi).matrix();
      return sys.pcoef(y);
    };
    ld spread = (y_hi - y_lo) / 6;
    for (int it = 0; it < 30; ++it) {
      const ld got = p_of(spread).cwiseAbs().sum();
      spread *= std::clamp(abs_target / got, 0.5L, 2.0L);
    }
    p0 = p_of(spread);
  } else {
    // No responses are stated: keep them in a plausible band around beta(1),
    // with a start rough enough that the largest weight comes out at about
    // half the stated extremes.
    pb.y_lo = 0.05L * b1;
    pb.y_hi = 2.5L * b1;
    const ld want = std::min(-p_min, p_max) * 0.5L;
    ld spread = b1 / 4;
    auto p_of = [&](ld sp) { return sys.pcoef((static_cast<ld>(b1) + sp * u.array()).max(pb.y_lo).min(pb.y_hi).matrix()); };
    for (int it = 0; it < 30; ++it) spread *= std::clamp(want / p_of(spread).cwiseAbs().maxCoeff(), 0.5L, 2.0L);
    p0 = p_of(spread);
  }
  std::vector<int> sign = sign_pattern(p0, p_fixed, mf.need("pcoef-negative").at("count").get<int>());
  if (ch.has_signs)
    for (int i = 0; i < n; ++i)
      if (!p_fixed.count(i + 1)) sign[i] = ch.negative.count(i + 1) ? -1 : 1;
  for (int i = 0; i < n; ++i) {
    if (auto f = p_fixed.find(i + 1); f != p_fixed.end()) {
      pb.lo(i) = pb.hi(i) = f->second;
      VecL a = VecL::Zero(n);
      a(i) = 1;
      pb.conds.push_back({a, f->second, 2e-12L, "pcoef(" + std::to_string(i + 1) + ")"});
      continue;
    }
    // Bounds jittered per entry, so that weights held at a bound stay
    // distinct from one another.
    const ld cap = (sign[i] > 0 ? std::min(abs_cap, p_max * 0.98L) : std::min(abs_cap, -p_min * 0.98L)) * (1 - 0.02L * rng.uniform(0.0, 1.0));
    const ld floor = abs_floor * (1 + 0.5L * rng.uniform(0.0, 1.0));
    pb.lo(i) = sign[i] > 0 ? floor : -cap;
    pb.hi(i) = sign[i] > 0 ? cap : -floor;
  }
  for (int i = 0; i < n; ++i)
    if (!y_fixed.count(i + 1)) pb.y_bounded.push_back(i);
  if (exact_sum_wanted) {
    // An exact sum needs free weights in the finest binade that the smallest
    // magnitude allows: keep the two smallest free ones there.
    std::vector<int> cand;
    for (int i = 0; i < n; ++i)
      if (!p_fixed.count(i + 1)) cand.push_back(i);
    std::sort(cand.begin(), cand.end(), [&](int x, int y) { return std::fabs(p0(x)) < std::fabs(p0(y)); });
    const ld top = std::pow(2.0L, std::floor(std::log2(abs_floor)) + 1) * 0.98L;
    for (int c = 0; c < 2; ++c) {  // disjoint parts of the binade
      const int i = cand[c];
      const ld a = abs_floor + (top - abs_floor) * c / 2, b = abs_floor + (top - abs_floor) * (c + 1) / 2;
      pb.lo(i) = sign[i] > 0 ? a : -b;
      pb.hi(i) = sign[i] > 0 ? b : -a;
    }
  }
  pb.conds.push_back({VecL::Ones(n), sum_target, 1e-10L, "sum of pcoef"});
  VecL sigma(n);
  for (int i = 0; i < n; ++i) sigma(i) = sign[i];

  if (interpolates) {
    for (auto [j, v] : y_fixed) pb.conds.push_back({sys.e.row(j - 1).transpose(), v - b1, 1e-12L, "y(" + std::to_string(j) + ")"});
    std::map<double, std::pair<VecL, double>> at_design;  // design -> (correlations, stated value)
    for (const Json* f : mf.of_kind("predict_func")) {
      if (!f->contains("digits")) continue;
      const double d = to_double(f->at("design")), v = to_double(f->at("value"));
      const VecL w = func_row(set, out.theta, d);
      at_design[d] = {w, v};
      pb.conds.push_back({w, v - b1, half_unit(v, 10) * 0.5L, "func " + show(d)});
    }
    const Json& abs_fact = mf.need("pcoef-abs-sum");
    const double abs_sum = to_double(abs_fact.at("value"));
    pb.conds.push_back({sigma, abs_sum, half_unit(abs_sum, abs_fact.at("digits").get<int>()) * 0.5L, "sum of |pcoef|"});
    // Cancellation: the largest ratio at the smallest result, the smallest
    // at the design whose start ratio is smaller.
    const Json& canc = mf.need("cancellation");
    auto ratio_of = [&](double d, const VecL& p) {
      const auto& [w, v] = at_design.at(d);
      return static_cast<double>(w.cwiseProduct(p).cwiseAbs().sum() / std::fabs(v));
    };
    double d_max = 0.5, d_min = ratio_of(0.0, p0) < ratio_of(1.0, p0) ? 0.0 : 1.0;
    for (auto [d, cond] : {std::pair{d_max, std::string("max")}, std::pair{d_min, std::string("min")}}) {
      const double ratio = to_double(canc.at(cond));
      const auto& [w, v] = at_design.at(d);
      const ld target = ratio * std::fabs(v);
      pb.conds.push_back({w.cwiseProduct(sigma), target, half_unit(ratio, canc.at(cond + "_digits").get<int>()) * 0.4L * std::fabs(v),
                          "cancellation at " + show(d)});
    }
    // Largest term through func at all 0.5: one free point carries it, every
    // other term stays below.
    const Json& terms = mf.need("terms-0.5");
    const double big = to_double(terms.at("max_abs"));
    const VecL& w5 = at_design.at(0.5).first;
    int carrier = -1;
    for (auto [j, v] : p_fixed)
      if (w5(j - 1) * std::fabs(v) > big * 0.9L) carrier = j - 1;
    for (int i = 0; i < n && carrier < 0; ++i) {
      if (p_fixed.count(i + 1)) continue;
      if (carrier < 0 || w5(i) > w5(carrier)) carrier = i;  // the closest point needs the smallest weight
    }
    for (int i = 0; i < n; ++i)
      if (p_fixed.count(i + 1) && i != carrier && w5(i) * std::fabs(p_fixed.at(i + 1)) > big)
        report("warning: the stated pcoef(" + std::to_string(i + 1) + ") makes a term above the largest at 0.5");
    for (int i = 0; i < n; ++i) {
      if (p_fixed.count(i + 1) || i == carrier) continue;
      const ld cap = big * 0.95L / w5(i);
      pb.lo(i) = std::max(pb.lo(i), -cap);
      pb.hi(i) = std::min(pb.hi(i), cap);
    }
    report("the largest term at 0.5 is that of point " + std::to_string(carrier + 1));
    if (!p_fixed.count(carrier + 1)) {
      VecL a = VecL::Zero(n);
      a(carrier) = w5(carrier) * sign[carrier];
      pb.conds.push_back({a, big, half_unit(big, terms.at("digits").get<int>()) * 0.4L, "largest term at 0.5"});
      pb.lo(carrier) = sign[carrier] > 0 ? abs_floor : -abs_cap;
      pb.hi(carrier) = sign[carrier] > 0 ? abs_cap : -abs_floor;
    }
  }

  VecL p = p0;
  bool met = pb.solve(p, ch.rounds);
  if (!met && interpolates) {
    // The ratios of cancellation are the loosest facts: drop them first.
    std::erase_if(pb.conds, [](const Condition& c) { return c.what.rfind("cancellation", 0) == 0; });
    report("warning: the bounds do not fit with the stated cancellation; trying without it");
    p = p0;
    met = pb.solve(p, ch.rounds);
  }
  // Widen the band of responses until the stated weights fit: for a model
  // without stated responses the band is ours; for one with a stated range
  // that fact is then not met, and the report says so.
  for (int widen = 0; !met && widen < 8; ++widen) {
    pb.y_lo -= (pb.y_hi - pb.y_lo) / 2;
    pb.y_hi += (pb.y_hi - pb.y_lo) / 3;
    report(std::string(interpolates ? "warning: the stated range of responses does not fit; " : "") + "responses widened to " +
           show(static_cast<double>(pb.y_lo)) + " .. " + show(static_cast<double>(pb.y_hi)));
    met = pb.solve(p, ch.rounds);
  }
  if (!met) report("warning: the bounds are not all met after the projections");
  out.fitted = met;
  {
    const VecL y = (sys.e * p).array() + static_cast<ld>(b1);
    ld worst_box = 0;
    for (int i = 0; i < n; ++i) worst_box = std::max({worst_box, pb.lo(i) - p(i), p(i) - pb.hi(i)});
    int y_out = 0, p_out = 0;
    for (int j : pb.y_bounded) y_out += y(j) < pb.y_lo - 1e-9L || y(j) > pb.y_hi + 1e-9L;
    for (int i = 0; i < n; ++i) p_out += p(i) < pb.lo(i) - 1e-9L || p(i) > pb.hi(i) + 1e-9L;
    report("fit: " + std::to_string(y_out) + " responses and " + std::to_string(p_out) + " weights out of bounds");
    report("fit: |p| sums to " + show(static_cast<double>(p.cwiseAbs().sum())) + ", largest box excess " + show(static_cast<double>(worst_box)) +
           ", responses from " + show(static_cast<double>(y.minCoeff())) + " to " + show(static_cast<double>(y.maxCoeff())));
  }

  if (interpolates) {
    // Responses on the four-decimal grid by the builder's weight solver: the
    // conditions other than the stated weights and responses go to it as
    // they are, starting from the weights fitted above.
    tavrel::ModelData md;
    md.name = "model";
    md.set = "D2";
    md.nin = set.nin;
    md.npts = n;
    md.nused = n;
    md.theta = out.theta;
    md.beta.assign(set.nin + 1, 0.0);
    md.beta[0] = b1;
    tavrel::builder::ResponseRule rule;
    rule.decimals = 4;
    rule.slack = 0.3e-10L;
    const Json& range = mf.need("points-range");
    rule.min = std::min<ld>(to_double(range.at("min")), pb.y_lo);
    rule.max = std::max<ld>(to_double(range.at("max")), pb.y_hi);
    rule.margin = 0.003L;
    for (auto [j, v] : y_fixed) rule.stated[j] = std::lround(v * 1e4L);
    std::vector<tavrel::builder::Condition> conds;
    for (const Condition& c : pb.conds)
      if (c.what.rfind("y(", 0) != 0 && c.what.rfind("pcoef(", 0) != 0) conds.push_back({c.what, c.a, c.rhs, c.tol});
    tavrel::builder::Prng prng(seed);
    const auto w = tavrel::builder::solve_weights(md, set, rule, conds, p_fixed, p, false, 160, prng, true);
    for (int i = 0; i < n; ++i) p(i) = w.pcoef[i];
  }

  out.pcoef.resize(n);
  for (int i = 0; i < n; ++i) out.pcoef[i] = round_digits(p(i));
  for (auto [i, v] : p_fixed) out.pcoef[i - 1] = v;
  std::vector<int> adjustable;
  for (int i = 1; i <= n; ++i)
    if (!p_fixed.count(i)) adjustable.push_back(i - 1);
  // Interpolating models move only weights below 1000 (units of at most
  // 1e-12), which keeps the design-point values within their tolerance.
  if (interpolates)
    adjustable.erase(std::remove_if(adjustable.begin(), adjustable.end(), [&](int i) { return std::fabs(out.pcoef[i]) >= 1000; }),
                     adjustable.end());
  const ld tol = exact_sum_wanted ? 0.0L : half_unit(static_cast<double>(sum_target), 2) * 0.5L;
  if (!tune_sum(out.pcoef, adjustable, sum_target, tol, interpolates ? 1e-11L : 1e-6L)) report("warning: the sum of pcoef is not met");
  return out;
}

}  // namespace

TAVREL_BUILD_STAGE(d2_weights_by_projection) {
  const tavrel::DesignSetData& set = tb.set();
  const ModelFacts mf{tb.facts};
  const std::uint64_t seed = tb.seed();
  const Choices ch = options.contains("choices") ? read_choices(tb.path(options.at("choices"))) : Choices{};
  // Weights well clear of zero first; closer to zero when they do not fit.
  Built b = build_model(mf, ch, set, seed, 10);
  if (!b.fitted && mf.by_id("points-4-decimals")) {
    std::cerr << tb.name << ": again with free weights down to 1\n";
    b = build_model(mf, ch, set, seed, 1);
  }
  tavrel::ModelData m = tavrel::builder::stated::record(tb);
  m.theta = b.theta;
  std::fill(m.beta.begin() + 1, m.beta.end(), 0.0);
  m.pcoef = b.pcoef;
  tb.model = m;
  tb.model_ready = true;
}
