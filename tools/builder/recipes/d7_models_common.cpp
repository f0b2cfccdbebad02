/*
 * Works out point weights for models over D7 in extended precision, then hands them over as
 * doubles. A correlation matrix and a starting weight vector are bent to meet linear conditions
 * and ranges, and the responses they imply are rounded to hundredths. Lattice reduction shifts
 * those integers until the conditions hold again, least squares turns them back into weights, and
 * a last loop corrects the weights against the engine's own predictions. The matrix, its
 * factorization and the conditions travel together in a GridProblem and must belong to the same
 * design set and theta.
 */
#include "d7_models_common.h"

#include <mpfr.h>

#include <cmath>

#include "response_model.h"

namespace tavrel::d7 {

// SplitMix64: the state advances by an odd constant, so unsigned wraparound takes it through all
// 2^64 values before it repeats.
std::uint64_t Random::next() {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Keeps the top 53 bits, which a double holds exactly, so the result lies in [0, 1) and 1 is never
// reached.
double Random::unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

double Random::normal() {
  double u = unit(), v = unit();
  // unit() can return 0, whose logarithm is infinite; the floor limits the result to about 37 in
  // magnitude.
  if (u < 1e-300) u = 1e-300;
  return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
}

// Entry (i, j) is exp(-sum of theta_k * |d_k|^1.9). Only the upper triangle is summed and then
// mirrored, so the matrix is exactly symmetric. One differing input with d = 1 and theta 0.5 gives
// exp(-0.5), about 0.607.
Mat correlation(const DesignSetData& set, const std::vector<double>& theta) {
  const int n = set.npts;
  Mat sum = Mat::Zero(n, n);
  for (int k = 1; k <= set.nin; ++k) {
    const Real t = theta[k - 1];
    for (int i = 1; i <= n; ++i)
      for (int j = i + 1; j <= n; ++j) {
        const Real d = std::fabs(static_cast<Real>(set.at(i, k)) - set.at(j, k));
        if (d != 0) sum(i - 1, j - 1) += t * std::pow(d, 1.9L);
      }
  }
  Mat r(n, n);
  for (int i = 0; i < n; ++i) {
    r(i, i) = 1;
    for (int j = i + 1; j < n; ++j) r(i, j) = r(j, i) = std::exp(-sum(i, j));
  }
  return r;
}

// Must use the same exponent and theta as correlation(): for x equal to design point i, the result
// is then row i of that matrix.
Vec correlations_with(const DesignSetData& set, const std::vector<double>& theta, const std::vector<double>& x) {
  Vec c(set.npts);
  for (int i = 1; i <= set.npts; ++i) {
    Real sum = 0;
    for (int k = 1; k <= set.nin; ++k)
      sum += theta[k - 1] * std::pow(std::fabs(static_cast<Real>(x[k - 1]) - set.at(i, k)), 1.9L);
    c(i - 1) = std::exp(-sum);
  }
  return c;
}

// Random quadratic in the first 59 inputs plus noise, so the set needs at least that many. Slot 0
// of both coefficient vectors stays unused to match the set's 1-based inputs. The order of the
// draws is part of the result for a given seed.
Vec natural_response(const DesignSetData& set, Random& rng, double smooth, double rough) {
  std::vector<double> slope(60), curve(60);
  for (int k = 1; k <= 59; ++k) slope[k] = rng.normal(), curve[k] = rng.normal();
  Vec y(set.npts);
  for (int i = 1; i <= set.npts; ++i) {
    Real v = 0;
    for (int k = 1; k <= 59; ++k) {
      const Real u = set.at(i, k) - 1.45;
      v += slope[k] * u + 0.5 * curve[k] * u * u;
    }
    // Dividing by sqrt(59) keeps the spread of the sum from growing with the number of inputs, so
    // smooth and rough can be compared directly.
    y(i - 1) = smooth * v / std::sqrt(59.0L) + rough * rng.normal();
  }
  return y;
}

std::vector<double> engine_at_points(const ModelData& model, const DesignSetData& set) {
  const ModelTables t = tables_of(model, set);
  // dxp is a work buffer of one value per point and input, reused for each prediction.
  std::vector<double> dxp(static_cast<std::size_t>(set.npts) * set.nin), x(set.nin), out(set.npts);
  for (int i = 1; i <= set.npts; ++i) {
    for (int k = 1; k <= set.nin; ++k) x[k - 1] = set.at(i, k);
    out[i - 1] = predict_reference(t, x.data(), dxp.data());
  }
  return out;
}

double engine_at(const ModelData& model, const DesignSetData& set, const std::vector<double>& x) {
  const ModelTables t = tables_of(model, set);
  std::vector<double> dxp(static_cast<std::size_t>(set.npts) * set.nin);
  return predict_reference(t, x.data(), dxp.data());
}

double exact_sum(const std::vector<double>& v) {
  mpfr_t acc;
  // Doubles span about 2,100 bit positions, so 2400 bits leave room for carries and each addition
  // is exact; the only rounding is the final conversion. For 1e16, 1, -1e16 this gives 1, where
  // double_sum gives 0.
  mpfr_init2(acc, 2400);
  mpfr_set_zero(acc, 1);
  for (double d : v) mpfr_add_d(acc, acc, d, MPFR_RNDN);
  const double r = mpfr_get_d(acc, MPFR_RNDN);
  mpfr_clear(acc);
  return r;
}

double double_sum(const std::vector<double>& v) {
  // volatile stores each partial sum as a double, so extra register precision or reordering cannot
  // change the rounding.
  volatile double s = 0.0;
  for (double d : v) s = s + d;
  return s;
}

bool tune_last_bits(std::vector<double>& pcoef, const std::vector<int>& free, Random& rng,
                    const std::function<double(const std::vector<double>&)>& cost, long steps) {
  double c = cost(pcoef);
  for (long n = 0; n < steps && c > 0; ++n) {
    const int i = free[rng.below(static_cast<int>(free.size()))];
    const double old = pcoef[i];
    // Every third step may move up to 2000 ulps to escape a dead end; the others move at most 8.
    const int ulps = 1 + rng.below(n % 3 == 0 ? 2000 : 8);
    double v = old;
    const double dir = rng.below(2) ? INFINITY : -INFINITY;
    for (int u = 0; u < ulps; ++u) v = std::nextafter(v, dir);
    pcoef[i] = v;
    const double c2 = cost(pcoef);
    // Equal cost is accepted too, so the search can drift across plateaus; a worse or NaN cost
    // restores the old weight.
    if (c2 <= c) c = c2;
    else pcoef[i] = old;
  }
  return c == 0;
}

// Leaves theta and pcoef for the caller to fill. Of the 85 beta entries only the constant is set,
// and p must agree with the exponent in correlation().
ModelData model_over_d7(const std::string& name, int uselog, double beta1, double sigmasqr, double offset) {
  ModelData m;
  m.name = name;
  m.set = "D7";
  m.nin = 84;
  m.npts = 812;
  m.nused = 812;
  m.uselog = uselog;
  m.p = 1.9;
  m.evp = 0.0;
  m.sigmasqr = sigmasqr;
  m.offset = offset;
  m.beta.assign(85, 0.0);
  m.beta[0] = beta1;
  return m;
}

}  // namespace tavrel::d7

#include <fplll/fplll.h>

#include <cstdio>
#include <stdexcept>

namespace tavrel::d7 {
namespace {

// Rows of conditions in terms of the responses: c . R^-1 (z/100 - beta).
struct Conditions {
  std::vector<Vec> on_z;   // c^T R^-1 (per response unit of 1, not hundredths)
  std::vector<Real> rhs;   // target + c^T R^-1 1 beta
  std::vector<Real> weight;
};

// Since p = R^-1 (y - beta), a condition c . p = t becomes a . y = t + beta * (a . 1) with a =
// R^-1 c, which is linear in the responses.
Conditions conditions_of(const GridProblem& g) {
  Conditions c;
  const int n = static_cast<int>(g.r->rows());
  const Vec ones = Vec::Ones(n);
  const Vec rinv_one = g.ldlt->solve(ones);
  auto add = [&](const Vec& row, Real target, Real w) {
    const Vec a = g.ldlt->solve(row);  // R symmetric: (row^T R^-1)^T = R^-1 row
    c.on_z.push_back(a);
    c.rhs.push_back(target + a.dot(ones) * g.beta);
    c.weight.push_back(w);
  };
  for (auto [j, v] : g.stated) {
    Vec e = Vec::Zero(n);
    e(j) = 1;
    // Precision is relative for large weights and absolute below 1: v = 250 gets 4e11, so a miss
    // of 2.5e-12 counts as 1.
    add(e, v, 1e14 / std::max(1.0, std::fabs(v)));
  }
  for (std::size_t k = 0; k < g.rows.size(); ++k) add(g.rows[k], g.targets[k], g.weights[k]);
  (void)rinv_one;
  return c;
}

}  // namespace

// Finds the p that meets c . p = t while minimizing |R(p - p_nat)|^2 + mu |p - p_nat|^2, so mu
// trades changes in the responses against changes in the weights. Values that leave their range
// become further equality conditions, and the problem is solved again.
Vec bend_within(const Mat& r, const Vec& p_nat, std::vector<Vec> c, std::vector<Real> t, Real mu, double beta,
                double y_lo, double y_hi, double p_lo, double p_hi, const std::set<int>& free) {
  const int n = static_cast<int>(r.rows());
  const Eigen::LDLT<Mat> lm(r * r + mu * Mat::Identity(n, n));
  Vec p = p_nat;
  std::set<int> held_y, held_p;
  for (int round = 0; round < 40; ++round) {
    const int q = static_cast<int>(c.size());
    Mat cm(n, q);
    for (int a = 0; a < q; ++a) cm.col(a) = c[a];
    const Mat minv_ct = lm.solve(cm);
    const Mat s = cm.transpose() * minv_ct;
    Vec d(q);
    for (int a = 0; a < q; ++a) d(a) = t[a] - c[a].dot(p_nat);
    // Restarts from p_nat each round, so the result is the least change for the whole set of
    // conditions, not a pile of successive corrections.
    p = p_nat + minv_ct * s.colPivHouseholderQr().solve(d);
    const Vec y = r * p + Vec::Constant(n, beta);
    int added = 0;
    for (int i = 0; i < n; ++i)
      if ((y(i) < y_lo - 1e-9 || y(i) > y_hi + 1e-9) && held_y.insert(i).second) {
        c.push_back(r.row(i).transpose());
        // The target sits 0.1 inside the bound, and beta comes off because the row gives R p, not
        // y: y_lo = 0 with beta = 5 gives -4.9.
        t.push_back((y(i) < y_lo ? y_lo + 0.1 : y_hi - 0.1) - beta);
        ++added;
      }
    for (int j : free)
      if ((p(j) < p_lo || p(j) > p_hi) && held_p.insert(j).second) {
        Vec e = Vec::Zero(n);
        e(j) = 1;
        c.push_back(e);
        // 0.95 of a bound lies inside the range only when p_lo is negative and p_hi positive.
        t.push_back(p(j) < p_lo ? p_lo * 0.95 : p_hi * 0.95);
        ++added;
      }
    std::fprintf(stderr, "  bend round %d: responses %.3Lf .. %.3Lf, weights %.3Lf .. %.3Lf, %d more held\n", round,
                 y.minCoeff(), y.maxCoeff(), p.minCoeff(), p.maxCoeff(), added);
    if (added == 0) break;
  }
  return p;
}

std::vector<long> grid_responses(const GridProblem& g, const Vec& p_wanted, Random& rng, int moved) {
  const int n = static_cast<int>(g.r->rows());
  const Vec y = (*g.r) * p_wanted + Vec::Constant(n, g.beta);
  std::vector<long> z(n);
  for (int i = 0; i < n; ++i) z[i] = g.fixed.count(i) ? g.fixed.at(i) : std::lround(static_cast<double>(100 * y(i)));
  const Conditions c = conditions_of(g);
  const int rows = static_cast<int>(c.on_z.size());
  for (int pass = 0; pass < 6; ++pass) {
    // Misses of the conditions now.
    std::vector<Real> miss(rows);
    Real worst = 0;
    for (int q = 0; q < rows; ++q) {
      Real v = 0;
      for (int i = 0; i < n; ++i) v += c.on_z[q](i) * (z[i] / 100.0L);
      miss[q] = c.rhs[q] - v;
      worst = std::max(worst, std::fabs(miss[q]) * c.weight[q]);
    }
    std::fprintf(stderr, "  lattice pass %d: worst weighted miss %.3Lg\n", pass, worst);
    if (worst < 50) break;
    std::vector<int> pick;
    for (int i = 0; i < n; ++i)
      if (!g.fixed.count(i) && !g.keep.count(i)) pick.push_back(i);
    // A full shuffle before the cut makes the responses to be moved a fresh random subset in each
    // pass.
    for (int i = static_cast<int>(pick.size()) - 1; i > 0; --i) std::swap(pick[i], pick[rng.below(i + 1)]);
    pick.resize(std::min<std::size_t>(pick.size(), moved));
    const int m = static_cast<int>(pick.size());
    // Each of the first m rows stands for raising one response by a hundredth: a unit entry, then
    // its weighted effect on each condition. The last row holds the negated misses and a marker. A
    // short combination therefore means small moves whose effects cancel the misses.
    fplll::ZZ_mat<mpz_t> b(m + 1, m + rows + 1);
    for (int a = 0; a < m; ++a) {
      b[a][a] = 1L;
      for (int q = 0; q < rows; ++q)
        mpz_set_d(b[a][m + q].get_data(), std::nearbyint(static_cast<double>(c.on_z[q](pick[a]) / 100 * c.weight[q])));
    }
    for (int q = 0; q < rows; ++q)
      mpz_set_d(b[m][m + q].get_data(), std::nearbyint(static_cast<double>(-miss[q] * c.weight[q])));
    b[m][m + rows] = 4L;
    fplll::lll_reduction(b, 0.99, 0.51);
    fplll::bkz_reduction(b, 20, fplll::BKZ_DEFAULT);
    bool found = false;
    for (int row = 0; row <= m && !found; ++row) {
      const long last = b[row][m + rows].get_si();
      // A marker of 4 or -4 means the miss row was used exactly once; 0 would ignore the misses
      // and 8 would cancel them twice. With -4 the moves have the opposite sign, hence the
      // division below.
      if (last != 4 && last != -4) continue;
      const long sign = last / 4;
      for (int a = 0; a < m; ++a) z[pick[a]] += sign * b[row][a].get_si();
      found = true;
    }
    if (!found) throw std::runtime_error("lattice search found no step");
  }
  return z;
}

// Stated weights go to the right-hand side and are copied back unchanged. With some weights stated
// or extra rows present, there are more equations than unknowns, so the rest come from least
// squares.
std::vector<double> weights_for(const GridProblem& g, const std::vector<long>& z) {
  const int n = static_cast<int>(g.r->rows());
  std::vector<int> free;
  for (int j = 0; j < n; ++j)
    if (!g.stated.count(j)) free.push_back(j);
  const int f = static_cast<int>(free.size()), extra = static_cast<int>(g.rows.size());
  Mat a(n + extra, f);
  Vec rhs(n + extra);
  for (int i = 0; i < n; ++i) {
    rhs(i) = z[i] / 100.0L - g.beta;
    for (auto [j, v] : g.stated) rhs(i) -= (*g.r)(i, j) * v;
    for (int c = 0; c < f; ++c) a(i, c) = (*g.r)(i, free[c]);
  }
  for (int q = 0; q < extra; ++q) {
    // Extra conditions weighted like a design-point row of equal precision.
    const Real w = 1;
    rhs(n + q) = w * g.targets[q];
    for (auto [j, v] : g.stated) rhs(n + q) -= w * g.rows[q](j) * v;
    for (int c = 0; c < f; ++c) a(n + q, c) = w * g.rows[q](free[c]);
  }
  const Vec x = a.colPivHouseholderQr().solve(rhs);
  std::vector<double> p(n);
  for (auto [j, v] : g.stated) p[j] = v;
  for (int c = 0; c < f; ++c) p[free[c]] = static_cast<double>(x(c));
  return p;
}

// Iterative refinement: the matrix is factored once, while the misses come from the engine's own
// double arithmetic, so its rounding is corrected too. Stated weights are not touched.
double polish_on_engine(const GridProblem& g, ModelData& model, const DesignSetData& set, const std::vector<long>& z,
                        double tol, int rounds) {
  const int n = static_cast<int>(g.r->rows());
  std::vector<int> free;
  for (int j = 0; j < n; ++j)
    if (!g.stated.count(j)) free.push_back(j);
  const int f = static_cast<int>(free.size()), extra = static_cast<int>(g.rows.size());
  Mat a(n + extra, f);
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < f; ++c) a(i, c) = (*g.r)(i, free[c]);
  for (int q = 0; q < extra; ++q)
    for (int c = 0; c < f; ++c) a(n + q, c) = g.rows[q](free[c]);
  const auto qr = a.colPivHouseholderQr();
  double worst = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto v = engine_at_points(model, set);
    Vec miss(n + extra);
    worst = 0;
    for (int i = 0; i < n; ++i) {
      miss(i) = static_cast<Real>(z[i]) / 100 - v[i];
      worst = std::max(worst, std::fabs(static_cast<double>(miss(i))));
    }
    for (int q = 0; q < extra; ++q) {
      Real have = 0;
      if (q < static_cast<int>(g.engine_x.size()) && !g.engine_x[q].empty()) {
        // The engine's prediction includes beta but the targets are sums over weights alone, so
        // beta is taken off. Rows without an engine point use the plain sum.
        have = static_cast<Real>(engine_at(model, set, g.engine_x[q])) - g.beta;
      } else {
        for (int j = 0; j < n; ++j) have += g.rows[q](j) * model.pcoef[j];
      }
      miss(n + q) = g.targets[q] - have;
    }
    std::fprintf(stderr, "  engine round %d: largest miss %.3g\n", round, worst);
    // Only misses at the design points decide when to stop; the extra conditions still shape each
    // step.
    if (worst < tol) break;
    const Vec step = qr.solve(miss);
    for (int c = 0; c < f; ++c) model.pcoef[free[c]] = static_cast<double>(model.pcoef[free[c]] + step(c));
  }
  return worst;
}

}  // namespace tavrel::d7
