// Stage g25_values_to_grid: measures how close a closest-vector search
// comes to putting the design-point values of g25 (D22, a linear trend on the
// logarithmic scale) onto their four-decimal grid. It is in no plan: it runs
// after the weight programme (or, with "from_table", on the committed table),
// prints what it finds with -v and fails the table, which it never writes.
//
// With theta fixed the weights are R^-1 (y - F beta), so every equality the
// table keeps is a row over the log values y and the free slopes: the stated
// weights, the sum of the weights, the weighted column sums (each within
// "column_room" of the orthogonality's tolerance of where the table has it),
// yj at the plan's "yj_aims" that are not design points, and the trend at the
// plan's "trend_targets". The free slopes take up as many rows as they have
// columns: the rows are projected onto the complement of those columns, which
// leaves a few dozen rows over the values alone. Each open value is rounded
// to its grid and then moved by whole steps, the exact effect of one step up
// taken as its slope, chosen by the closest-vector search (option
// "lattice", "scale"; with "walk_steps" an annealed walk over the reduced
// basis follows its nearest-plane point; "rounds" repeats the search from
// the values reached, with the slope of one step there) in the metric of
// what "slack_share" of the values' tolerance can absorb. It prints the expected
// number of choices of up to one, two and three steps per value that meet
// the rows (volume over covolume, the volume of the room a lower bound), the
// residual after rounding and after the search (whitened, and the largest
// share of the slack that the least change of the values then takes), with
// the steps' slope and with their exact effect, and how much of the rows the
// slopes then leave unmet (the check of the projection).
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "d22_facts.h"
#include "d22_point_values.h"
#include "fact_check.h"
#include "lattice.h"

namespace tavrel::builder::d22 {
namespace {

// The design points whose values the facts state: held where they are.
std::set<int> held_points(const TableBuild& tb) {
  std::set<int> held;
  for (const Json& f : fact_list(tb)) {
    const std::string kind = f.at("kind"), check = f.value("check", "");
    if ((kind == "predict_point" || check == "d22a_yj" || check == "d22a_point_normalised") && f.contains("point"))
      held.insert(f.at("point").get<int>());
  }
  return held;
}

std::vector<double> aim_input(const Json& f, const DesignSetData& s, const facts::CheckContext& ctx) {
  if (f.contains("point")) return row_of(s, f.at("point"));
  return ctx.func_input(dec(f.at("design")));
}

}  // namespace

TAVREL_BUILD_STAGE(g25_values_to_grid) {
  if (options.value("from_table", false)) tb.model = read_model_file(tb.table_path);
  ModelData& m = tb.model;
  const DesignSetData& s = tb.set();
  const int n = s.npts, nin = s.nin;
  const Real off = m.offset;
  const Mat R = correlation_matrix(tables_of(m, s));
  const Solver solver(R);
  Mat F(n, nin + 1);
  for (int i = 0; i < n; ++i) {
    F(i, 0) = 1;
    for (int k = 1; k <= nin; ++k) F(i, k) = s.at(i + 1, k);
  }
  const std::map<int, double> stated_beta = stated_entries(tb, "beta");
  std::vector<int> free_slopes;  // beta indices, 1-based
  for (int j = 2; j <= nin + 1; ++j)
    if (!stated_beta.count(j)) free_slopes.push_back(j);
  const int nb = static_cast<int>(free_slopes.size());
  Vec w(n), beta(nin + 1);
  for (int i = 0; i < n; ++i) w(i) = m.pcoef[i];
  for (int k = 0; k <= nin; ++k) beta(k) = m.beta[k];
  const Vec y0 = R * w + F * beta;

  // The rows a' w + c' beta = g, held at their present values.
  std::vector<Vec> a_rows, c_rows;
  std::vector<std::string> names;
  auto add = [&](const std::string& name, Vec a, Vec c) {
    a_rows.push_back(std::move(a)), c_rows.push_back(std::move(c)), names.push_back(name);
  };
  for (const auto& [i, v] : stated_entries(tb, "pcoef")) {
    Vec a = Vec::Zero(n);
    a(i - 1) = 1;
    add("pcoef(" + std::to_string(i) + ")", a, Vec::Zero(nin + 1));
  }
  add("sum", Vec::Ones(n), Vec::Zero(nin + 1));
  for (int k = 1; k <= nin; ++k) add("column(" + std::to_string(k) + ")", F.col(k), Vec::Zero(nin + 1));
  const facts::CheckContext ctx(tb.root, &s, &m);
  for (const Json& id : options.at("yj_aims")) {
    const Json& f = fact(tb, id.get<std::string>());
    if (f.contains("point")) continue;
    const std::vector<double> x = aim_input(f, s, ctx);
    const std::vector<double> corr = correlations_at(m, s, x);
    Vec a(n), c(nin + 1);
    for (int i = 0; i < n; ++i) a(i) = corr[i];
    c(0) = 1;
    for (int k = 0; k < nin; ++k) c(k + 1) = x[k];
    add(id.get<std::string>(), a, c);
  }
  for (const Json& id : options.at("trend_targets")) {
    const Json& f = fact(tb, id.get<std::string>());
    const std::vector<double> x = aim_input(f, s, ctx);
    Vec c(nin + 1);
    c(0) = 1;
    for (int k = 0; k < nin; ++k) c(k + 1) = x[k];
    add(id.get<std::string>(), Vec::Zero(n), c);
  }
  const int nr = static_cast<int>(a_rows.size());
  Mat A(nr, n), C(nr, nin + 1);
  for (int r = 0; r < nr; ++r) A.row(r) = a_rows[r].transpose(), C.row(r) = c_rows[r].transpose();
  // w = R^-1 (y - F beta): a' w + c' beta = (R^-1 a)' y + (c - F' R^-1 a)' beta.
  const Mat U = solver.solve(Mat(A.transpose())).transpose();  // nr x n
  const Mat Cb = C - U * F;                                     // nr x (nin + 1)
  const std::set<int> held = held_points(tb);
  std::vector<int> open;
  for (int i = 1; i <= n; ++i)
    if (!held.count(i)) open.push_back(i - 1);
  const int no = static_cast<int>(open.size());
  Mat Ay(nr, no), Ab(nr, nb);
  for (int j = 0; j < no; ++j) Ay.col(j) = U.col(open[j]);
  for (int j = 0; j < nb; ++j) Ab.col(j) = Cb.col(free_slopes[j] - 1);
  // The room of each row: a column sum may move by "column_room" of the
  // orthogonality's tolerance (rel times the sum of |w s|), the others none.
  Vec room = Vec::Zero(nr);
  const Real column_room = options.value("column_room", 0.0);
  Real orth_rel = 0;
  for (const Json& f : fact_list(tb))
    if (f.at("kind") == "orthogonal") orth_rel = ldec(f.at("rel"));
  for (int r = 0; r < nr; ++r)
    if (names[r].rfind("column(", 0) == 0) {
      const int k = std::stoi(names[r].substr(7));
      Real mag = 0;
      for (int i = 0; i < n; ++i) mag += std::fabs(w(i) * F(i, k));
      room(r) = column_room * orth_rel * mag;
    }
  // Each row scaled to unit norm over the values and the slopes together.
  for (int r = 0; r < nr; ++r) {
    const Real norm = std::sqrt(Ay.row(r).squaredNorm() + Ab.row(r).squaredNorm());
    Ay.row(r) /= norm, Ab.row(r) /= norm, room(r) /= norm;
  }
  // The complement of the slopes' columns.
  Eigen::ColPivHouseholderQR<Mat> qr(Ab);
  const int rank = static_cast<int>(qr.rank());
  const Mat Q = qr.householderQ() * Mat::Identity(nr, nr);
  const Mat Q2 = Q.rightCols(nr - rank);
  const Mat G = Q2.transpose() * Ay;  // the rows over the open values alone
  const int ng = static_cast<int>(G.rows());
  tb.say("g25 grid: %d rows, %d open values, %d free slopes (rank %d), %d rows over the values\n", nr, no, nb, rank,
         ng);

  // Steps and slack on the scale of yj.
  const Real step = std::pow(10.0L, -4), tol = dec(fact(tb, "points-grid").at("tol"));
  const Real share = options.value("slack_share", 0.5);
  Vec v0(no), yg(no), h(no), sl(no);
  std::vector<long> g0(no);
  for (int j = 0; j < no; ++j) {
    v0(j) = std::exp(y0(open[j])) + off;
    g0[j] = std::lround(static_cast<double>(v0(j) / step));
    const Real vg = g0[j] * step;
    yg(j) = std::log(vg - off);
    h(j) = std::log(vg + step - off) - yg(j);
    sl(j) = share * tol / (vg - off);
  }
  Vec y0o(no);
  for (int j = 0; j < no; ++j) y0o(j) = y0(open[j]);
  Vec r0 = G * (yg - y0o);
  const Mat GS = G * sl.asDiagonal();
  const Mat QT = Q2.transpose() * room.asDiagonal();
  const Mat W = GS * GS.transpose() + QT * QT.transpose();
  {
    // The room and the spread of one step along the principal directions.
    Eigen::SelfAdjointEigenSolver<Mat> es(W);
    const Mat Hs = G * h.asDiagonal();
    Eigen::SelfAdjointEigenSolver<Mat> eh(Hs * Hs.transpose());
    tb.say("g25 grid: room %.3Lg to %.3Lg, one step's spread %.3Lg to %.3Lg\n", std::sqrt(es.eigenvalues()(0)),
           std::sqrt(es.eigenvalues()(ng - 1)), std::sqrt(eh.eigenvalues()(0)), std::sqrt(eh.eigenvalues()(ng - 1)));
    // Expected number of choices of c steps either way per value that meet
    // the rows: c^n vol(Z) / ((2 pi)^(d/2) sqrt(det Sigma)), vol(Z) >= 2^d sqrt(det W).
    Real ldw = 0, ldh = 0;
    for (int e = 0; e < ng; ++e) ldw += std::log10(es.eigenvalues()(e)), ldh += std::log10(eh.eigenvalues()(e));
    for (int c : {1, 2, 3}) {
      const Real var = c * (c + 1) * (2 * c + 1) / 3.0L / (2 * c + 1);  // of a uniform choice in -c..c
      const Real le = no * std::log10(2.0L * c + 1) + ng * std::log10(2.0L) + 0.5L * ldw -
                      0.5L * ng * std::log10(2 * M_PI) - 0.5L * (ldh + ng * std::log10(var));
      tb.say("g25 grid: choices -%d..%d: log10 expected %.1Lf\n", c, c, le);
    }
  }
  Eigen::LLT<Mat> llt(W);
  // The whitened residual of the rows at values y, and the largest share of
  // its slack (or of a row's room) that the least change meeting them takes.
  auto report = [&](const char* what, const Vec& y) {
    const Vec r = G * (y - y0o);
    const Vec z = llt.matrixL().solve(r);
    const Vec lam = llt.solve(r);
    const Vec d = -(sl.asDiagonal() * GS.transpose()) * lam;  // least change in the slack's metric
    const Vec u = -(QT.transpose()) * lam;                     // and of the rows with room
    Real worst = 0;
    for (int j = 0; j < no; ++j) worst = std::max(worst, std::fabs(d(j)) / sl(j));
    for (int q = 0; q < nr; ++q) worst = std::max(worst, std::fabs(u(q)));
    // The slopes that then meet every row: what is left of the rows shows
    // whether the projection kept them all.
    const Vec lhs = Ay * (y + d - y0o) + room.asDiagonal() * u;
    const Vec left = lhs - Ab * qr.solve(lhs);
    tb.say("g25 grid: %s: residual %.4Lg in the slack's 2-norm, least change %.4Lg of the slack at the worst value "
           "(rows left %.2Lg of %.2Lg)\n",
           what, z.norm(), worst, left.cwiseAbs().maxCoeff(), lhs.cwiseAbs().maxCoeff());
  };
  report("rounded", yg);
  const LatticeSearch search = lattice_search(options);
  const Real scale = options.value("scale", 1.0);
  // Each round starts from the values the last one reached, with the slope
  // of one step there ("rounds", default 1).
  for (int round = 0, rounds = options.value("rounds", 1); round < rounds; ++round) {
    const Mat steps = G * h.asDiagonal();
    std::vector<long> k;
    const int walk = options.value("walk_steps", 0);
    if (walk <= 0) {
      k = closest_combination(steps, -r0, W, scale, search);
    } else {
      // An annealed walk over the reduced basis from its nearest-plane point:
      // one basis row added or taken away at a time, the whitened residual's
      // squared norm as the energy.
      const MoveBasis basis = reduced_move_basis(steps, -r0, W, scale, search);
      if (basis.rows.empty()) throw std::runtime_error("g25 grid: the reduction gave up");
      k = basis.nearest;
      const Mat Lsteps = llt.matrixL().solve(steps);
      const int nrow = static_cast<int>(basis.rows.size());
      Mat eff(ng, nrow);
      for (int r = 0; r < nrow; ++r) {
        Vec e = Vec::Zero(ng);
        for (int j = 0; j < no; ++j)
          if (basis.rows[r][j]) e += Lsteps.col(j) * static_cast<Real>(basis.rows[r][j]);
        eff.col(r) = e;
      }
      Vec z = llt.matrixL().solve(r0);
      for (int j = 0; j < no; ++j) z += Lsteps.col(j) * static_cast<Real>(k[j]);
      Real energy = z.squaredNorm(), best = energy;
      std::vector<long> best_k = k;
      Prng& rng = tb.rng();
      const Real t0 = options.value("walk_temperature", 0.0);
      for (int it = 0; it < walk; ++it) {
        const int r = static_cast<int>(rng.below(nrow));
        const Real sgn = rng.below(2) ? 1 : -1;
        const Vec z2 = z + sgn * eff.col(r);
        const Real e2 = z2.squaredNorm();
        const Real temp = t0 * (1 - static_cast<Real>(it) / walk);
        if (e2 <= energy || (temp > 0 && rng.unit() < std::exp(static_cast<double>((energy - e2) / (temp * energy))))) {
          z = z2, energy = e2;
          for (int j = 0; j < no; ++j) k[j] += static_cast<long>(sgn) * basis.rows[r][j];
          if (energy < best) best = energy, best_k = k;
        }
      }
      k = best_k;
      tb.say("g25 grid: walk of %d steps: whitened residual from the nearest plane to %.4Lg\n", walk, std::sqrt(best));
    }
    Vec y1(no);
    long kmax = 0, ksum = 0;
    for (int j = 0; j < no; ++j) {
      y1(j) = std::log((g0[j] + k[j]) * step - off);
      kmax = std::max(kmax, std::labs(k[j])), ksum += std::labs(k[j]);
    }
    tb.say("g25 grid: moves up to %ld steps, %ld in all\n", kmax, ksum);
    Vec ylin(no);
    for (int j = 0; j < no; ++j) ylin(j) = yg(j) + k[j] * h(j);
    report("moved, one step's slope", ylin);
    report("moved", y1);
    for (int j = 0; j < no; ++j) {
      g0[j] += k[j];
      yg(j) = y1(j);
      h(j) = std::log((g0[j] + 1) * step - off) - yg(j);
    }
    r0 = G * (yg - y0o);
  }
  throw std::runtime_error("g25_values_to_grid measures the search and writes no table");
}

}  // namespace tavrel::builder::d22
