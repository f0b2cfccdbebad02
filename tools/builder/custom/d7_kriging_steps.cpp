/*
 * Builds the correlation matrix R of a design set and searches for responses z, whole numbers of
 * hundredths, whose kriging weights p = R^-1 (z/100 - beta) meet given conditions. bend_within
 * shifts real-valued weights, grid_responses rounds the responses they imply and repairs the
 * conditions on the integer grid, and weights_for turns responses back into double weights that
 * polish_on_engine corrects against the engine's own values. anneal_responses is a second search
 * over the same integers, for goals on the sizes and signs of the weights. GridProblem only points
 * at R and its factorization, so both must belong together and outlive the calls.
 */
#include "d7_kriging_steps.h"

#include <cmath>
#include <cstdio>

#include "response_model.h"

namespace tavrel::d7 {

double normal(Random& rng) {
  double u = rng.unit(), v = rng.unit();
  // log(0) would be infinite; with this floor the result stays within about 37.2 in magnitude.
  if (u < 1e-300) u = 1e-300;
  return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
}

// Sums the exponents over the upper triangle input by input, then mirrors the exponentials, so R
// is exactly symmetric with a unit diagonal. With one input, theta 0.5 and distance 1, the entry
// is exp(-0.5), about 0.607. theta needs at least nin entries.
Mat correlation(const DesignSetData& set, const std::vector<double>& theta) {
  const int n = set.npts;
  Mat sum = Mat::Zero(n, n);
  for (int k = 1; k <= set.nin; ++k) {
    const Real t = theta[k - 1];
    for (int i = 1; i <= n; ++i)
      for (int j = i + 1; j <= n; ++j) {
        const Real d = std::fabs(static_cast<Real>(set.at(i, k)) - set.at(j, k));
        // Equal inputs add nothing to the exponent, so the costly pow is skipped for them.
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

// Uses the same formula as correlation, so an x equal to design point i gives 1 in entry i - 1.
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

Vec natural_response(const DesignSetData& set, Random& rng, double smooth, double rough) {
  // Index 0 stays unused so that the subscripts match the inputs, which count from 1; the set must
  // have at least 59 of them.
  std::vector<double> slope(60), curve(60);
  for (int k = 1; k <= 59; ++k) slope[k] = normal(rng), curve[k] = normal(rng);
  Vec y(set.npts);
  for (int i = 1; i <= set.npts; ++i) {
    Real v = 0;
    for (int k = 1; k <= 59; ++k) {
      const Real u = set.at(i, k) - 1.45;
      v += slope[k] * u + 0.5 * curve[k] * u * u;
    }
    // Dividing by sqrt(59) keeps the size of a sum of 59 independent terms near that of one term,
    // so smooth sets the scale of the trend. The irregular part takes a fresh draw for each point.
    y(i - 1) = smooth * v / std::sqrt(59.0L) + rough * normal(rng);
  }
  return y;
}

// The tables are built once per call and serve every point, so a caller that changes the model's
// weights must call again to see the effect.
std::vector<double> engine_at_points(const ModelData& model, const DesignSetData& set) {
  const ModelTables t = tables_of(model, set);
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

bool tune_last_bits(std::vector<double>& pcoef, const std::vector<int>& free, Random& rng,
                    const std::function<double(const std::vector<double>&)>& cost, long steps) {
  // The cost must reach exactly 0 for success, so it has to be something that can vanish in double
  // arithmetic, such as a rounded sum compared with its target.
  double c = cost(pcoef);
  for (long n = 0; n < steps && c > 0; ++n) {
    const int i = free[rng.below(static_cast<int>(free.size()))];
    const double old = pcoef[i];
    // Every third step may go up to 2000 units in the last place, to leave a spot where steps of
    // at most 8 no longer help.
    const int ulps = 1 + rng.below(n % 3 == 0 ? 2000 : 8);
    double v = old;
    const double dir = rng.below(2) ? INFINITY : -INFINITY;
    for (int u = 0; u < ulps; ++u) v = std::nextafter(v, dir);
    pcoef[i] = v;
    const double c2 = cost(pcoef);
    // Equal cost is accepted too, so the weights can drift across a plateau; a worse step restores
    // the saved value exactly.
    if (c2 <= c) c = c2;
    else pcoef[i] = old;
  }
  return c == 0;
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

// Substituting p = R^-1 (z/100 - beta) into row . p = target gives a . z/100 = target + beta * (a
// . 1) with a = R^-1 row, which is linear in the responses.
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
  // A stated weight j is the condition e_j . p = v with a unit vector as its row.
  for (auto [j, v] : g.stated) {
    Vec e = Vec::Zero(n);
    e(j) = 1;
    add(e, v, 1e13);
  }
  for (std::size_t k = 0; k < g.rows.size(); ++k) add(g.rows[k], g.targets[k], g.weights[k]);
  (void)rinv_one;
  return c;
}

}  // namespace

// Minimizes |R (p - p_nat)|^2 + mu |p - p_nat|^2 under the conditions by Lagrange multipliers:
// with M = R R + mu I, the change is M^-1 C (C^T M^-1 C)^-1 d, where d is what p_nat misses.
// Bounds are handled by turning each violation into one more equality and solving again.
Vec bend_within(const Mat& r, const Vec& p_nat, std::vector<Vec> c, std::vector<Real> t, Real mu, double beta,
                double y_lo, double y_hi, double p_lo, double p_hi, const std::set<int>& free) {
  const int n = static_cast<int>(r.rows());
  // M does not depend on the conditions, so one factorization serves all rounds.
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
    // The misses are taken from p_nat, not from the last p, so each round finds the smallest
    // change for the whole current list.
    for (int a = 0; a < q; ++a) d(a) = t[a] - c[a].dot(p_nat);
    p = p_nat + minv_ct * s.colPivHouseholderQr().solve(d);
    const Vec y = r * p + Vec::Constant(n, beta);
    int added = 0;
    for (int i = 0; i < n; ++i)
      if ((y(i) < y_lo - 1e-9 || y(i) > y_hi + 1e-9) && held_y.insert(i).second) {
        c.push_back(r.row(i).transpose());
        t.push_back((y(i) < y_lo ? y_lo + 0.1 : y_hi - 0.1) - beta);
        ++added;
      }
    for (int j : free)
      if ((p(j) < p_lo || p(j) > p_hi) && held_p.insert(j).second) {
        Vec e = Vec::Zero(n);
        e(j) = 1;
        c.push_back(e);
        // Scaling by 0.95 moves the value inside the bound only because it moves toward zero, so
        // p_lo must be negative and p_hi positive: a p_hi of 40 holds at 38.
        t.push_back(p(j) < p_lo ? p_lo * 0.95 : p_hi * 0.95);
        ++added;
      }
    std::fprintf(stderr, "  bend round %d: responses %.3Lf .. %.3Lf, weights %.3Lf .. %.3Lf, %d more held\n", round,
                 y.minCoeff(), y.maxCoeff(), p.minCoeff(), p.maxCoeff(), added);
    // The loop also ends after 40 rounds, so a caller cannot take the bounds for granted.
    if (added == 0) break;
  }
  return p;
}

std::vector<long> grid_responses(const GridProblem& g, const Vec& p_wanted, Random& rng, int moved) {
  const int n = static_cast<int>(g.r->rows());
  const Vec y = (*g.r) * p_wanted + Vec::Constant(n, g.beta);
  std::vector<long> z(n);
  // Fixed responses replace the rounded ones here and are never picked for a move below.
  for (int i = 0; i < n; ++i) z[i] = g.fixed.count(i) ? g.fixed.at(i) : std::lround(static_cast<double>(100 * y(i)));
  const Conditions c = conditions_of(g);
  const int rows = static_cast<int>(c.on_z.size());
  for (int pass = 0; pass < 12; ++pass) {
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
    // Misses count in units of 1/weight: for a stated weight, with 1e13, the limit of 50 means
    // 5e-12.
    if (worst < 50) break;
    std::vector<int> pick;
    for (int i = 0; i < n; ++i)
      if (!g.fixed.count(i) && !g.keep.count(i)) pick.push_back(i);
    // A fresh random subset each pass keeps the lattice small and gives a failed pass other points
    // to try.
    for (int i = static_cast<int>(pick.size()) - 1; i > 0; --i) std::swap(pick[i], pick[rng.below(i + 1)]);
    pick.resize(std::min<std::size_t>(pick.size(), moved));
    const int m = static_cast<int>(pick.size());
    // Row a stands for raising response pick[a] by one hundredth: a 1 in its own column, then the
    // weighted effect on each condition. The last row holds the negated misses. A short
    // combination that includes the last row once is thus a set of small moves that nearly cancels
    // the misses.
    fplll::ZZ_mat<mpz_t> b(m + 1, m + rows + 1);
    for (int a = 0; a < m; ++a) {
      b[a][a] = 1L;
      for (int q = 0; q < rows; ++q)
        mpz_set_d(b[a][m + q].get_data(), std::nearbyint(static_cast<double>(c.on_z[q](pick[a]) / 100 * c.weight[q])));
    }
    for (int q = 0; q < rows; ++q)
      mpz_set_d(b[m][m + q].get_data(), std::nearbyint(static_cast<double>(-miss[q] * c.weight[q])));
    // This marker column tells how often a reduced vector contains the target row: 4 or -4 means
    // once.
    b[m][m + rows] = 4L;
    fplll::lll_reduction(b, 0.99, 0.51);
    fplll::bkz_reduction(b, 10, fplll::BKZ_DEFAULT);
    // The first reduced vector that carries the target once, if it keeps
    // every response within bounds.
    for (int row = 0; row <= m; ++row) {
      const long last = b[row][m + rows].get_si();
      if (last != 4 && last != -4) continue;
      // Reduction may return the vector negated: with -4 in the marker column, an entry of 3 means
      // lowering that response by 3.
      const long sign = last / 4;
      std::vector<long> next = z;
      bool inside = true;
      for (int a = 0; a < m; ++a) {
        next[pick[a]] += sign * b[row][a].get_si();
        inside = inside && next[pick[a]] >= g.z_lo && next[pick[a]] <= g.z_hi;
      }
      // If a response would leave its bounds, z stays as it was and the next pass draws other
      // points.
      if (inside) z = next;
      break;
    }
  }
  return z;
}

// Stated weights are known, so their columns move to the right-hand side. That leaves more
// equations than unknowns, and the least-squares solution spreads the remaining misfit over design
// points and extra conditions alike.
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

// Iterative refinement: the linear model of R gives the correction, while the misses come from the
// engine itself, so its rounding is fitted too. Only free weights change, in model.pcoef.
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
  // The matrix does not depend on the weights, so its factorization is reused each round.
  const auto qr = a.colPivHouseholderQr();
  double worst = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto v = engine_at_points(model, set);
    Vec miss(n + extra);
    worst = 0;
    for (int i = 0; i < n; ++i) {
      miss(i) = static_cast<Real>(z[i]) / 100 - v[i];
      // Only design points count toward the stopping test; the extra conditions just take part in
      // the correction.
      worst = std::max(worst, std::fabs(static_cast<double>(miss(i))));
    }
    for (int q = 0; q < extra; ++q) {
      Real have = 0;
      if (q < static_cast<int>(g.engine_x.size()) && !g.engine_x[q].empty()) {
        // Targets are in terms of row . p, without the constant, so beta comes off the engine's
        // value.
        have = static_cast<Real>(engine_at(model, set, g.engine_x[q])) - g.beta;
      } else {
        for (int j = 0; j < n; ++j) have += g.rows[q](j) * model.pcoef[j];
      }
      miss(n + q) = g.targets[q] - have;
    }
    std::fprintf(stderr, "  engine round %d: largest miss %.3g\n", round, worst);
    if (worst < tol) break;
    const Vec step = qr.solve(miss);
    for (int c = 0; c < f; ++c) model.pcoef[free[c]] = static_cast<double>(model.pcoef[free[c]] + step(c));
  }
  return worst;
}

// Entry (j, i) of R^-1 is the change of weight j per unit of response i, so magnitude ranks the
// influence. For a row 0.2, -5, 1 and per = 2, points 1 and 2 are kept. per must not exceed the
// number of points.
void keep_near(const Mat& rinv, const std::vector<int>& sensitive, int per, std::set<int>& keep) {
  const int n = static_cast<int>(rinv.rows());
  for (int j : sensitive) {
    std::vector<int> idx(n);
    for (int i = 0; i < n; ++i) idx[i] = i;
    std::partial_sort(idx.begin(), idx.begin() + per, idx.end(),
                      [&](int a, int b) { return std::fabs(rinv(j, a)) > std::fabs(rinv(j, b)); });
    keep.insert(idx.begin(), idx.begin() + per);
  }
}

void anneal_responses(const Mat& rinv, Real beta, const AnnealGoal& goal, std::vector<long>& z, Vec& p, Random& rng) {
  const int n = static_cast<int>(rinv.rows());
  {
    Vec zz(n);
    for (int i = 0; i < n; ++i) zz(i) = z[i] / 100.0L - beta;
    p = rinv * zz;
  }
  std::vector<int> order, band(n, -1);
  for (int j = 0; j < n; ++j)
    if (!goal.stated.count(j)) order.push_back(j);
  // Ranks the free weights by magnitude and deals them out to the bands in order: counts of 2 and
  // 3 put the two smallest in band 0 and the next three in band 1.
  auto assign_bands = [&] {
    std::sort(order.begin(), order.end(), [&](int a, int b) { return std::fabs(p(a)) < std::fabs(p(b)); });
    int at = 0;
    for (int b = 0; b < static_cast<int>(goal.bands.size()); ++b)
      for (int k = 0; k < goal.bands[b].count && at < static_cast<int>(order.size()); ++k) band[order[at++]] = b;
  };
  assign_bands();
  auto entry_cost = [&](int j, Real v) -> Real {
    // Stated weights are pulled to their value alone and skip the bounds and bands.
    if (goal.stated.count(j)) return 10.0L * (v - goal.stated.at(j)) * (v - goal.stated.at(j));
    Real cost = 0;
    if (v < goal.value_lo) cost += 100 * (goal.value_lo - v) * (goal.value_lo - v);
    if (v > goal.value_hi) cost += 100 * (v - goal.value_hi) * (v - goal.value_hi);
    if (band[j] < 0) return cost;
    const Real a = std::fabs(v);
    const Band& b = goal.bands[band[j]];
    // The miss is relative to the nearer edge, so small and large classes weigh alike: |v| = 1.5
    // under lo = 2 gives 0.25, which costs 6.25 at a band_weight of 100.
    const Real miss = a < b.lo ? (b.lo - a) / b.lo : a > b.hi ? (a - b.hi) / b.hi : 0;
    return cost + goal.band_weight * miss * miss;
  };
  const bool with_prediction = goal.prediction_row.size() == n;
  // The factors set what counts as equally bad: a weight sum off by 0.1 costs 1, as does a sum of
  // magnitudes off by 1000.
  auto totals_cost = [&](Real sum, Real pred, Real abs_sum, int positive) -> Real {
    Real c = 1e2L * sum * sum;
    if (with_prediction) c += 1e2L * (pred - goal.prediction_target) * (pred - goal.prediction_target);
    if (goal.abs_sum >= 0) c += 1e-6L * (abs_sum - goal.abs_sum) * (abs_sum - goal.abs_sum);
    if (goal.positive >= 0) c += 10.0L * (positive - goal.positive) * (positive - goal.positive);
    return c;
  };
  // These totals are carried along with each accepted move, so a trial needs only one pass over
  // the weights.
  Real sum = p.sum(), pred = 0, abs_sum = p.cwiseAbs().sum();
  if (with_prediction)
    for (int i = 0; i < n; ++i) pred += goal.prediction_row(i) * (z[i] / 100.0L - beta);
  // Stated weights count with the sign of their stated value: the lattice
  // search restores them exactly.
  int positive = 0;
  for (int j = 0; j < n; ++j) positive += goal.stated.count(j) ? goal.stated.at(j) > 0 : p(j) > 0;
  std::vector<int> movable;
  for (int i = 0; i < n; ++i)
    if (!goal.fixed.count(i)) movable.push_back(i);
  // Each step has its opposite in the list, so a move and its reversal are proposed equally often.
  static const int kSteps[] = {-20, -10, -5, -3, -2, -1, 1, 2, 3, 5, 10, 20};
  for (long step = 0; step < goal.steps; ++step) {
    if (step % 250000 == 0) {
      // Ranks shift as the weights move, so bands are dealt out again. No running cost goes stale,
      // because trials compare only differences under the current bands.
      assign_bands();
      Real cost = totals_cost(sum, pred, abs_sum, positive);
      for (int j = 0; j < n; ++j) cost += entry_cost(j, p(j));
      std::fprintf(stderr, "  anneal step %ld: cost %.4Lg, weight sum %.3Lg, |weight| sum %.1Lf, positive %d\n", step, cost,
                   sum, abs_sum, positive);
      if (cost == 0) break;
    }
    // Cools geometrically from 1 toward 1e-4, passing 0.01 at half the steps.
    const Real temp = std::pow(1e-4L, static_cast<Real>(step) / goal.steps);
    const int i = movable[rng.below(static_cast<int>(movable.size()))];
    const int d = kSteps[rng.below(12)];
    if (z[i] + d < goal.z_lo || z[i] + d > goal.z_hi) continue;
    const Real h = d / 100.0L;
    Real delta = 0, dsum = 0, dabs = 0;
    int dpos = 0;
    for (int j = 0; j < n; ++j) {
      // Moving response i by h shifts the weights by h times column i of R^-1, so no new solve is
      // needed.
      const Real old = p(j), nv = old + h * rinv(j, i);
      delta += entry_cost(j, nv) - entry_cost(j, old);
      dsum += nv - old;
      dabs += std::fabs(nv) - std::fabs(old);
      if (!goal.stated.count(j)) dpos += (nv > 0) - (old > 0);
    }
    const Real npred = with_prediction ? pred + h * goal.prediction_row(i) : 0;
    delta += totals_cost(sum + dsum, npred, abs_sum + dabs, positive + dpos) - totals_cost(sum, pred, abs_sum, positive);
    // Worse moves pass with probability exp(-delta / temp): a delta of 0.01 passes about 37% of
    // the time at half way. Only now do z, p and the totals change, and they must change together.
    if (delta <= 0 || rng.unit() < std::exp(-static_cast<double>(delta / temp))) {
      z[i] += d;
      for (int j = 0; j < n; ++j) p(j) += h * rinv(j, i);
      sum += dsum, pred = npred, abs_sum += dabs, positive += dpos;
    }
  }
}

}  // namespace tavrel::d7

