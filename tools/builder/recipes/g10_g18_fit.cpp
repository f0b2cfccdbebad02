// Builds the tables of the D10 models whose design-point responses are
// stated, with the trend fitted: g11 (constant trend), g13 and g18 (linear).
// The responses y at the design points are chosen first (a smooth part, a
// little noise whose size gives the stated size of the weights, the stated
// responses, all inside the stated range); the weights and the trend then
// follow from the kriging system [R F; F' 0] [pcoef; beta] = [y; 0], which
// makes the weights orthogonal to every trend term. The stated weights and
// trend coefficients are met by adjusting the free correlation weights theta
// (Newton steps), after the responses are put on their two-decimal grid; a
// last correction of the responses, far inside their stated tolerance, makes
// them exact.
//
// Status: work in progress, for g11 only so far. On D10 the stated weights
// and coefficients are met (lattice moves of the responses, then Newton steps
// on theta converge to 1e-10), but the size of the weights (sum of
// magnitudes 718.08, each sign just under 360) does not settle together with
// them: the Newton steps on theta move every weight. It ends with an error
// rather than write tables that break a fact.
//
// usage: g10_g18_fit REPO_DIR gK...   (reads tools/builder/recipes/gK.json for theta)
// build (from the repository root):
//   g++ -std=c++20 -O2 -ffp-contract=off -fopenmp -I models -I tools/builder
//       -I /usr/include/eigen3 tools/builder/recipes/g10_g18_fit.cpp
//       tools/builder/lattice.cpp models/table_files.cpp
//       models/response_model.cpp -lfplll -lmpfr -lgmp -o build/g10_g18_fit
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>

#include <nlohmann/json.hpp>

#include "g10_g18_common.h"
#include "lattice.h"

using namespace g10g18;

namespace {

using Real = long double;
using M = Eigen::Matrix<Real, Eigen::Dynamic, Eigen::Dynamic>;
using V = Eigen::Matrix<Real, Eigen::Dynamic, 1>;

// One condition on the solution z = [pcoef; beta] of the kriging system:
// row . z = target (a prediction adds its trend and correlation row).
struct Cond {
  std::string id;
  V row;       // over z (npts + nbeta)
  Real target = 0;
  std::vector<double> x;  // for a prediction: the input vector (row rebuilt with theta)
};

struct Fit {
  const DesignSetData& s;
  ModelData m;
  bool linear = false;
  int n = 0, q = 0;  // points, trend terms
  M F;               // n x q
  M R;
  Eigen::PartialPivLU<M> lu;
  M K;

  Fit(const DesignSetData& set, ModelData model, bool lin) : s(set), m(std::move(model)), linear(lin) {
    n = s.npts;
    q = linear ? s.nin + 1 : 1;
    F.resize(n, q);
    for (int i = 0; i < n; ++i) {
      F(i, 0) = 1;
      if (linear)
        for (int k = 1; k <= s.nin; ++k) F(i, k) = s.at(i + 1, k);
    }
  }

  // Correlations of every design point at x, as the prediction forms them.
  std::vector<double> corr(const std::vector<double>& x) const {
    std::vector<double> r(n);
    for (int i = 1; i <= n; ++i) {
      double sum = 0;
      for (int k = 1; k <= s.nin; ++k) {
        const double d = static_cast<double>(std::fabs(static_cast<long double>(x[k - 1]) - s.at(i, k)));
        sum = static_cast<double>(static_cast<long double>(m.theta[k - 1]) * std::pow(d, m.p) + sum);
      }
      r[i - 1] = std::exp(-sum);
    }
    return r;
  }

  void factor() {
    R.resize(n, n);
#pragma omp parallel for schedule(dynamic)
    for (int j = 0; j < n; ++j) {
      std::vector<double> x(s.nin);
      for (int k = 1; k <= s.nin; ++k) x[k - 1] = s.at(j + 1, k);
      const auto r = corr(x);
      for (int i = 0; i < n; ++i) R(i, j) = r[i];
    }
    K = M::Zero(n + q, n + q);
    K.topLeftCorner(n, n) = R;
    K.topRightCorner(n, q) = F;
    K.bottomLeftCorner(q, n) = F.transpose();
    lu.compute(K);
  }

  // z = K^-1 [y; 0], refined with residuals in quadruple precision.
  V solve(const V& rhs) const {
    V z = lu.solve(rhs);
    for (int it = 0; it < 2; ++it) {
      V r(n + q);
      for (int a = 0; a < n + q; ++a) {
        __float128 t = static_cast<__float128>(rhs(a));
        for (int b = 0; b < n + q; ++b) t -= static_cast<__float128>(K(a, b)) * static_cast<__float128>(z(b));
        r(a) = static_cast<Real>(t);
      }
      z += lu.solve(r);
    }
    return z;
  }
  V solve_y(const V& y) const {
    V rhs = V::Zero(n + q);
    rhs.head(n) = y;
    return solve(rhs);
  }
};

// The row of a prediction yj(x) = trend(x) . beta + corr(x) . pcoef.
V prediction_row(const Fit& f, const std::vector<double>& x) {
  V row = V::Zero(f.n + f.q);
  const auto r = f.corr(x);
  for (int i = 0; i < f.n; ++i) row(i) = r[i];
  row(f.n) = 1;
  if (f.linear)
    for (int k = 1; k <= f.s.nin; ++k) row(f.n + k) = x[k - 1];
  return row;
}

struct FitRule {
  std::string name;
  bool linear = false;
  std::uint64_t seed = 0;
  double offset = 0;
  double vmin = 0, vmax = 0;            // range of the design-point responses (output scale)
  std::map<int, std::string> stated_v;  // point -> stated response
  std::map<int, double> stated_p;       // point -> stated weight
  std::map<int, double> stated_beta;    // index (from 1) -> stated coefficient
  std::vector<std::pair<std::vector<double>, double>> predictions;  // input vector, output value
  double abs_sum = 0;                   // target of the sum of magnitudes of pcoef
  bool abs_sum_exact = false;           // a condition of the grid search as well
  double abs_sum_tol = 0;               // allowed distance of the sum of magnitudes
  int positive = 0;                     // number of positive weights
  std::vector<int> free_theta;          // inputs whose theta may move
  double c_lo = 0, c_hi = 1;            // bounds of their theta w^1.9
  std::vector<double> beta_target;      // the trend the smooth part follows (linear)
  double smooth_amp = 0.2;              // amplitude of the smooth part of y
  double sum = 0, sum_tol = 0, double_sum = 0, double_sum_tol = -1;
};

Real y_of(double v, double offset) { return std::log(static_cast<Real>(v) - offset); }
double v_of(Real y, double offset) { return static_cast<double>(std::exp(y) + offset); }

// The min-norm change d of y with A d = r (rows of A over y).
V min_norm(const M& A, const V& r) { return A.transpose() * (A * A.transpose()).ldlt().solve(r); }

// Rows over y of the conditions: the solution z depends on y as z = Kinv[:, :n] y.
M rows_over_y(const Fit& f, const std::vector<Cond>& conds) {
  M C(conds.size(), f.n + f.q);
  for (std::size_t c = 0; c < conds.size(); ++c) C.row(c) = conds[c].row.transpose();
  // C z = C Kinv [y; 0]: solve K' W = C' (K symmetric).
  const M W = f.lu.solve(M(C.transpose()));
  return W.topRows(f.n).transpose();
}

std::vector<Cond> conditions(const Fit& f, const FitRule& sp, const V& z) {
  std::vector<Cond> cs;
  for (auto [i, v] : sp.stated_p) {
    Cond c;
    c.id = "pcoef(" + std::to_string(i) + ")";
    c.row = V::Zero(f.n + f.q);
    c.row(i - 1) = 1;
    c.target = v;
    cs.push_back(c);
  }
  for (auto [m, v] : sp.stated_beta) {
    Cond c;
    c.id = "beta(" + std::to_string(m) + ")";
    c.row = V::Zero(f.n + f.q);
    c.row(f.n + m - 1) = 1;
    c.target = v;
    cs.push_back(c);
  }
  if (sp.abs_sum != 0 && sp.abs_sum_exact) {
    Cond c;
    c.id = "abs-sum";
    c.row = V::Zero(f.n + f.q);
    for (int i = 0; i < f.n; ++i) c.row(i) = z(i) > 0 ? 1 : -1;
    c.target = sp.abs_sum;
    cs.push_back(c);
  }
  for (const auto& [x, v] : sp.predictions) {
    Cond c;
    c.id = "prediction";
    c.x = x;
    c.row = prediction_row(f, x);
    c.target = y_of(v, sp.offset);
    cs.push_back(c);
  }
  return cs;
}

V residual(const std::vector<Cond>& cs, const V& z) {
  V r(cs.size());
  for (std::size_t c = 0; c < cs.size(); ++c) r(c) = cs[c].target - cs[c].row.dot(z);
  return r;
}

// A response on its two-decimal grid (output scale), back on the log scale.
Real on_grid(Real y, double offset) {
  const long cents = std::lround(v_of(y, offset) * 100);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%ld.%02ld", cents / 100, cents % 100);
  return y_of(dec(buf), offset);
}

// The least change of the responses not stated that meets the conditions.
void correct_y(const Fit& f, const FitRule& sp, V& y, bool all) {
  const V z = f.solve_y(y);
  auto cs = conditions(f, sp, z);
  if (!all) {  // the trend coefficients only
    std::vector<Cond> b;
    for (const auto& c : cs)
      if (c.id.rfind("beta", 0) == 0) b.push_back(c);
    cs = b;
  }
  if (cs.empty()) return;
  M A = rows_over_y(f, cs);
  for (auto [i, v] : sp.stated_v) A.col(i - 1).setZero();
  y += min_norm(A, residual(cs, z));
}

// The responses on their grid: trend + smooth part + noise, corrected to the
// stated trend coefficients, the stated ones set, all in range; the noise
// scaled so that the weights reach their stated size.
V choose_y(Fit& f, const FitRule& sp, Rng& rng) {
  const int n = f.n;
  const Real ylo = y_of(sp.vmin, sp.offset), yhi = y_of(sp.vmax, sp.offset);
  std::vector<double> a(f.s.nin);
  for (auto& x : a) x = rng.normal();
  V smooth(n), noise(n);
  for (int i = 0; i < n; ++i) {
    Real t = 0;
    for (int k = 1; k <= f.s.nin; ++k) t += a[k - 1] * (f.s.at(i + 1, k) - lower(f.s, k)) / width(f.s, k);
    smooth(i) = std::tanh(t / std::sqrt(static_cast<Real>(f.s.nin)) * 2);
    noise(i) = rng.normal();
  }
  const Real mid = (ylo + yhi) / 2, half = (yhi - ylo) / 2;
  auto make = [&](Real amp) {
    V y = V::Constant(n, mid) + sp.smooth_amp * half * smooth + amp * noise;
    for (auto [i, v] : sp.stated_v) y(i - 1) = y_of(dec(v), sp.offset);
    correct_y(f, sp, y, true);
    for (int i = 0; i < n; ++i) y(i) = on_grid(std::clamp(y(i), ylo + 0.02 * half, yhi - 0.02 * half), sp.offset);
    for (auto [i, v] : sp.stated_v) y(i - 1) = y_of(dec(v), sp.offset);
    return y;
  };
  auto abs_sum = [&](const V& y) { return f.solve_y(y).head(n).cwiseAbs().sum(); };
  Real lo = 0, hi = 0.002;
  std::fprintf(stderr, "  weights from the grid alone: sum of magnitudes %.4Lg\n", abs_sum(make(0)));
  while (abs_sum(make(hi)) < sp.abs_sum) hi *= 2;
  for (int it = 0; it < 30; ++it) {
    const Real md = (lo + hi) / 2;
    (abs_sum(make(md)) < sp.abs_sum ? lo : hi) = md;
  }
  const V y = make((lo + hi) / 2);
  const V z = f.solve_y(y);
  std::fprintf(stderr, "  noise %.3Lg: sum of magnitudes %.4Lg, beta(1) %.6Lg, responses %.4g to %.4g\n", (lo + hi) / 2,
               z.head(n).cwiseAbs().sum(), z(n), v_of(y.minCoeff(), sp.offset), v_of(y.maxCoeff(), sp.offset));
  return y;
}

// Newton steps on log theta of the free inputs until the conditions hold.
void newton(Fit& f, const FitRule& sp, const V& y, int iters) {
  for (int it = 0; it < iters; ++it) {
    f.factor();
    const V z = f.solve_y(y);
    auto cs = conditions(f, sp, z);
    const V r = residual(cs, z);
    std::fprintf(stderr, "  newton %d: largest residual %.3Le\n", it, r.cwiseAbs().maxCoeff());
    if (r.cwiseAbs().maxCoeff() < 2e-10L) return;  // the last correction of the responses takes the rest
    // dz/dlog theta_k = -K^-1 [ -(R o D_k) p ; 0 ] theta_k
    const int nf = static_cast<int>(sp.free_theta.size());
    M J(cs.size(), nf);
#pragma omp parallel for schedule(dynamic)
    for (int c = 0; c < nf; ++c) {
      const int k = sp.free_theta[c];
      V rhs = V::Zero(f.n + f.q);
      for (int i = 0; i < f.n; ++i) {
        Real t = 0;
        for (int j = 0; j < f.n; ++j) {
          const double d = std::fabs(f.s.at(i + 1, k) - f.s.at(j + 1, k));
          t += f.R(i, j) * std::pow(d, 1.9) * z(j);
        }
        rhs(i) = t * f.m.theta[k - 1];
      }
      const V dz = f.lu.solve(rhs);
      for (std::size_t q = 0; q < cs.size(); ++q) {
        Real d = cs[q].row.dot(dz);
        if (!cs[q].x.empty()) {  // a prediction's correlations move with theta as well
          const auto rr = f.corr(cs[q].x);
          for (int i = 0; i < f.n; ++i) {
            const double dd = std::fabs(cs[q].x[k - 1] - f.s.at(i + 1, k));
            d -= rr[i] * std::pow(dd, 1.9) * f.m.theta[k - 1] * z(i);
          }
        }
        J(q, c) = d;
      }
    }
    V step = J.transpose() * (J * J.transpose()).ldlt().solve(r);
    const Real big = step.cwiseAbs().maxCoeff();
    if (big > 1.0L) step *= 1.0L / big;
    // Backtracking: halve the step until the largest residual shrinks.
    const std::vector<double> before = f.m.theta;
    const Real r0 = r.cwiseAbs().maxCoeff();
    for (int half = 0; half < 12; ++half, step /= 2) {
      for (int c = 0; c < nf; ++c) {
        const int k = sp.free_theta[c];
        const double w19 = scale_of(f.s, k);
        double t = static_cast<double>(before[k - 1] * std::exp(step(c)));
        f.m.theta[k - 1] = std::clamp(t, sp.c_lo * 1.001 / w19, sp.c_hi * 0.999 / w19);
      }
      f.factor();
      const V z2 = f.solve_y(y);
      if (residual(conditions(f, sp, z2), z2).cwiseAbs().maxCoeff() < r0) break;
    }
  }
  throw std::runtime_error(sp.name + ": the Newton steps on theta do not converge");
}

ModelData build(const DesignSetData& s, ModelData m, FitRule sp) {
  Rng rng(sp.seed);
  Fit f(s, m, sp.linear);
  f.factor();
  V yg = choose_y(f, sp, rng);
  // Grid steps for the size and signs of the weights, then theta for the
  // stated values; repeated while theta moves the size out of its tolerance.
  for (int round = 0;; ++round) {
    // Grid steps of the other free responses that bring the sum of magnitudes
    // of the weights to its target and the number of positive weights to its
    // count: each step moves the weights by a column of the map from y to pcoef.
    if (sp.positive > 0) {
      f.factor();
      M Pm = f.lu.solve(M(M::Identity(f.n + f.q, f.n + f.q))).topLeftCorner(f.n, f.n);
      V p = f.solve_y(yg).head(f.n);
      auto score = [&](const V& pp) {
        int pos = 0;
        for (int i = 0; i < f.n; ++i) pos += pp(i) > 0;
        Real dev = 0;
        for (auto [j, want] : sp.stated_p) dev += std::fabs(pp(j - 1) - want);
        return std::fabs(pp.cwiseAbs().sum() - sp.abs_sum) + 2 * std::abs(pos - sp.positive) + 0 * dev;
      };
      Real best = score(p);
      for (int pass = 0; pass < 80 && best > 0.05L; ++pass) {
        int moves = 0;
        for (int i = 0; i < f.n; ++i) {
          if (sp.stated_v.count(i + 1) || sp.stated_p.count(i + 1)) continue;
          for (int dir : {1, -1}) {
            const Real yn = on_grid(y_of(v_of(yg(i), sp.offset) + dir * 0.01, sp.offset), sp.offset);
            if (yn < y_of(sp.vmin, sp.offset) || yn > y_of(sp.vmax, sp.offset)) continue;
            const V pn = p + Pm.col(i) * (yn - yg(i));
            const Real sc = score(pn);
            if (sc < best) best = sc, p = pn, yg(i) = yn, ++moves;
          }
        }
        std::fprintf(stderr, "  grid pass %d: %d moves, score %.4Lg\n", pass, moves, best);
        if (moves == 0) break;
      }
    }
    // Integer grid steps of free responses that bring the stated weights and
    // coefficients near their values: a closest-vector search.
    for (int attempt = 0; attempt < 3; ++attempt) {
      f.factor();
      const V z = f.solve_y(yg);
      FitRule with_size = sp;
      with_size.abs_sum_exact = sp.abs_sum != 0;
      const std::vector<Cond> cs = conditions(f, with_size, z);
      const V r = residual(cs, z);
      if (r.cwiseAbs().maxCoeff() < 1e-4L) break;
      const M A = rows_over_y(f, cs);
      std::vector<int> pool;
      for (int i = 0; i < f.n; ++i)
        if (!sp.stated_v.count(i + 1)) pool.push_back(i);
      rng.shuffle(pool);
      pool.resize(std::min<std::size_t>(pool.size(), 160));
      M steps(cs.size(), pool.size());
      for (std::size_t c = 0; c < pool.size(); ++c) {
        const int i = pool[c];
        steps.col(c) = A.col(i) * (on_grid(y_of(v_of(yg(i), sp.offset) + 0.01, sp.offset), sp.offset) - yg(i));
      }
      const M metric = M::Identity(cs.size(), cs.size()) * 1e-8L;
      const auto delta = tavrel::builder::closest_combination(steps, r, metric, 1e3L);
      if (delta.empty()) continue;
      for (std::size_t c = 0; c < pool.size(); ++c)
        if (delta[c] != 0) yg(pool[c]) = on_grid(y_of(v_of(yg(pool[c]), sp.offset) + 0.01 * delta[c], sp.offset), sp.offset);
    }
    {
      const V z = f.solve_y(yg);
      std::fprintf(stderr, "  after grid steps: largest condition residual %.3Le\n", residual(conditions(f, sp, z), z).cwiseAbs().maxCoeff());
    }
    // Theta absorbs what the grid moved.
    FitRule with_size = sp;
    with_size.abs_sum_exact = sp.abs_sum != 0;
    newton(f, with_size, yg, 40);

    f.factor();
    const V zr = f.solve_y(yg);
    const Real size = zr.head(f.n).cwiseAbs().sum();
    int pos = 0;
    for (int i = 0; i < f.n; ++i) pos += zr(i) > 0;
    std::fprintf(stderr, "  round %d: sum of magnitudes %.6Lg, %d positive\n", round, size, pos);
    if ((sp.abs_sum == 0 || std::fabs(size - sp.abs_sum) < sp.abs_sum_tol) && (sp.positive == 0 || pos == sp.positive)) break;
    if (round == 6) throw std::runtime_error(sp.name + ": the size of the weights does not settle");
  }
  for (int k : sp.free_theta) f.m.theta[k - 1] = round_digits(f.m.theta[k - 1]);
  f.factor();
  // The last residual: a least change of the responses, far inside the tolerance.
  V yf = yg;
  correct_y(f, sp, yf, true);
  std::fprintf(stderr, "  last correction of the responses: %.3Le on the log scale\n", (yf - yg).cwiseAbs().maxCoeff());
  const V z = f.solve_y(yf);
  ModelData out = f.m;
  for (int i = 0; i < f.n; ++i) out.pcoef[i] = round_digits(static_cast<double>(z(i)));
  for (auto [i, v] : sp.stated_p) out.pcoef[i - 1] = v;
  for (int k = 0; k < f.q; ++k) out.beta[k] = round_digits(static_cast<double>(z(f.n + k)));
  for (auto [k, v] : sp.stated_beta) out.beta[k - 1] = v;
  // The sum of the weights, to its last digits.
  WeightRule w;
  for (auto [i, v] : sp.stated_p) w.fixed[i] = v;
  w.sum = sp.sum, w.sum_tol = sp.sum_tol, w.double_sum = sp.double_sum, w.double_sum_tol = sp.double_sum_tol;
  std::vector<int> free;
  for (int i = 1; i <= f.n; ++i)
    if (!sp.stated_p.count(i)) free.push_back(i);
  fix_sum(out.pcoef, free, w, rng);
  return out;
}

nlohmann::json read_recipe(const std::string& repo, const std::string& name) {
  std::ifstream in(repo + "/tools/builder/recipes/" + name + ".json");
  if (!in) throw std::runtime_error("no recipe " + name);
  return nlohmann::json::parse(in);
}

ModelData with_recipe(ModelData m, const nlohmann::json& r) {
  for (const auto& [k, v] : r.at("theta").items()) m.theta[std::stoi(k) - 1] = dec(v.get<std::string>());
  if (r.contains("beta"))
    for (const auto& [k, v] : r.at("beta").items()) m.beta[std::stoi(k) - 1] = dec(v.get<std::string>());
  return m;
}

ModelData g11(const DesignSetData& s, const nlohmann::json& r) {
  ModelData m = with_recipe(record("g11", 1, "0.012433876805355", "2.22"), r);
  FitRule sp;
  sp.name = "g11";
  sp.seed = 0x1111;
  sp.offset = 2.22;
  sp.vmin = 8.72, sp.vmax = 15.28;
  sp.stated_beta[1] = dec("1.58102200592452");
  const char* p[] = {"1.51683740590928", "0.475281218930164", "-0.523196485502153", "7.22250496344087", "1.45729930853194"};
  for (int i = 0; i < 5; ++i) sp.stated_p[i + 1] = dec(p[i]);
  sp.stated_p[544] = dec("-0.722979617573696");
  sp.stated_p[24] = dec("-17.7236809000501");
  sp.stated_p[428] = dec("13.2450097841341");
  sp.abs_sum = 718.08;  // each sign 359.04: just under 360, and 359 to 359.08 for the bounds of yj
  sp.abs_sum_tol = 0.05;
  sp.positive = 275;
  const std::set<int> fixed_theta = {1, 4, 5, 61};
  for (int k = 1; k <= 124; ++k)
    if (m.theta[k - 1] != rule(s, k, 0.001) && !fixed_theta.count(k)) sp.free_theta.push_back(k);
  sp.c_lo = 0.0011, sp.c_hi = 0.2;
  sp.sum = dec("2e-14"), sp.sum_tol = 4e-15, sp.double_sum = dec("2e-14"), sp.double_sum_tol = 4e-15;
  return build(s, m, sp);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: g10_g18_fit REPO_DIR gK...\n");
    return 2;
  }
  const std::string repo = argv[1];
  try {
    const DesignSetData d10 = tavrel::read_set_file(repo + "/data/sets/D10.txt");
    for (int a = 2; a < argc; ++a) {
      const std::string name = argv[a];
      const auto r = read_recipe(repo, name);
      ModelData m;
      if (name == "g11") m = g11(d10, r);
      else throw std::runtime_error("no fit for " + name);
      tavrel::write_model_file(repo + "/data/models/" + name + ".txt", m,
                               {"Model " + name + " over design set D10, built by tools/builder/recipes/g10_g18_fit.cpp"});
      std::printf("%s written\n", name.c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "g10_g18_fit: %s\n", e.what());
    return 1;
  }
  return 0;
}
