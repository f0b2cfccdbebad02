// Stage d56_room_grid_search: the design-point values of a D56 model with a
// constant trend put onto their decimal grid by a closest-vector search in
// the metric of the weights' room, after a weight fit. On a linear scale a
// move of k grid steps at a point moves the weights by exactly k times R^-1
// times the step; on a log scale (the rows linear in ln(value - offset))
// each open point takes one step up, one down or none, and the exact effect
// of each choice is a column. Either way one lattice holds every
// condition: each free weight scaled by its room, the values by the stated
// range, the stated weights and the sum of the weights by what the values'
// tolerance can absorb, the sums and means of magnitudes by their windows.
// A weight's room is its interval: the bounds its sign, the stated extremes
// and the stated smallest magnitude leave it ("room": "box", the target its
// middle), the largest interval about its fitted value inside that
// (default), or between the two ("mean": near^power half^(1 - power) with
// near the distance to the nearer end, half the half-interval, power
// "room_power", default 0.5, the target moved inward so that the room fits);
// all times "room_share", the sums and means of magnitudes also times
// "slab_share". The values are rounded, then a search moves every value not
// stated.
//
// With -v it prints, for each search, how many rows of each kind end outside
// their interval and the largest distance from an interval's middle in
// half-intervals. The stage fails unless every row is inside its interval
// and the tight rows within the tolerance; nothing is written then. Options: "room", "room_share" (default 0.5), "room_power",
// "slab_share" (default 1), "rounds" (default 1), "scale" (default 1e4),
// "lattice" {"method", "block", "tours"}; "centre" (aim at the centre of
// the rows rather than at the fit); "programme" {...}: after the reduction,
// a search over the reduced basis about its nearest-plane point for a
// combination that meets every row (see programme(), band_walk() and
// band_programme() for its options); "linear_trend" (see linear_trend());
// on a log scale "box_room", "both_room", "choices", "linear_rounds",
// "move_room" and "linear_steps" (see build()).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "d56_model.h"
#include "decimals.h"
#include "fact_check.h"
#include "lattice.h"
#include "mip.h"
#include "prng.h"

namespace tavrel::builder {
namespace {

using facts::number;

// One condition over the weights: row . p near target, within room.
struct RoomRow {
  std::string id;
  Vec row;
  Real target;
  Real room;
  bool tight;  // met through the values' tolerance rather than a stated room
  Real lo = 0, hi = 0;  // the interval of a row that is not tight
  bool box = false;  // a bound on the up and down moves of one point (log scale)
};

class RoomGridSearch {
 public:
  RoomGridSearch(ModelData& m, const DesignSetData& set, const Json& fl, const Json& opt, bool verbose)
      : m_(m), set_(set), fl_(fl), opt_(opt), verbose_(verbose), n_(set.npts), stated_(d56::stated_weights(fl)),
        R_(correlation_matrix(tables_of(m, set))), solver_(R_) {}

  void build();

 private:
  void grid_and_tolerance();
  void rows();
  void rooms();
  Vec weights_of(const std::vector<long>& g) const;
  // A grid value on the scale of yj (its logarithm less the offset on a log scale).
  Real on_yj_scale(int i, long g) const {
    const Real v = g * h_[i];
    return m_.uselog ? std::log(v - static_cast<Real>(m_.offset)) : v;
  }
  // How far the rows end: the largest distance from an interval's middle in
  // half-intervals, or (tight) the share of the tolerance that the least
  // change of the values meeting the tight rows takes.
  Real worst(const Vec& p, bool tight) const;
  std::vector<long> programme(const Mat& steps, const Vec& resid, const Mat& metric, const MoveBasis& basis) const;
  std::vector<long> band_walk(const Mat& N, const Vec& n0, const Vec& bound, int nt, const Json& po) const;
  std::vector<long> band_programme(const Mat& N, const Vec& n0, const Vec& bound, const Json& po) const;
  Vec centre(const std::vector<int>& open, const Vec& zstep) const;
  std::vector<int> tight_rows() const;
  void linear_trend();

  ModelData& m_;
  const DesignSetData& set_;
  const Json& fl_;
  const Json& opt_;
  bool verbose_;
  int n_;
  std::map<int, double> stated_;
  Mat R_;
  Solver solver_;
  std::vector<Real> h_, tol_;
  Vec tolz_;  // the values' tolerance on the scale of yj
  std::map<int, Real> stated_value_;
  Vec p0_;
  std::vector<int> sign_;  // the sign each free weight is held to
  Vec trend_;  // the trend at each design point
  bool linear_ = false;  // "linear_trend": the slopes held as the table has them
  std::vector<RoomRow> rows_;
};

// Each point's grid is the coarser of the grids stated for it.
void RoomGridSearch::grid_and_tolerance() {
  h_.assign(n_, 0);
  tol_.assign(n_, INFINITY);
  Vec y0 = R_ * p0_ + trend_;
  if (m_.uselog) y0 = y0.array().exp() + static_cast<Real>(m_.offset);
  for (const auto& f : fl_) {
    const std::string kind = f.at("kind");
    if (kind == "predict_points") {
      std::vector<bool> skip(n_, false);
      if (f.contains("except_points"))
        for (const auto& i : f.at("except_points")) skip[i.get<int>() - 1] = true;
      const Real step = std::pow(10.0L, -f.at("decimals").get<int>());
      for (int i = 0; i < n_; ++i)
        if (!skip[i]) {
          h_[i] = std::max(h_[i], step);
          tol_[i] = std::min(tol_[i], d56::tolerance_of(f, y0(i)));
        }
    } else if (kind == "predict_point" && d56::to_a_tolerance(f)) {
      const int i = f.at("point").get<int>() - 1;
      stated_value_[i] = number(f.at("value"));
      tol_[i] = std::min(tol_[i], d56::tolerance_of(f, number(f.at("value"))));
    }
  }
  tolz_.resize(n_);
  for (int i = 0; i < n_; ++i) {
    if (!(h_[i] > 0) || !std::isfinite(tol_[i])) throw std::runtime_error("a design point has no grid or no tolerance");
    // exp(yj) + offset within tol of the value: yj within tol / (value - offset).
    const Real v = stated_value_.count(i) ? stated_value_.at(i) : y0(i);
    tolz_(i) = m_.uselog ? tol_[i] / (v - static_cast<Real>(m_.offset)) : tol_[i];
  }
}

// The rows: the free weights in the interval of their sign, the values in
// the stated range, sums and means of magnitudes in their windows; the
// stated weights and the sum of the weights tight.
void RoomGridSearch::rows() {
  Real lo = -INFINITY, hi = INFINITY, minabs = 0;
  for (const auto& f : fl_) {
    if (f.value("table", "") != "pcoef" || f.at("kind") != "extreme") continue;
    const Real v = number(f.at("value"));
    const std::string which = f.at("which");
    if (which == "min") lo = v;
    else if (which == "max") hi = v;
    else if (which == "min_abs") minabs = std::fabs(v);
  }
  for (int j = 0; j < n_; ++j) {
    Vec row = Vec::Zero(n_);
    row(j) = 1;
    if (stated_.count(j + 1)) {
      rows_.push_back({"pcoef(" + std::to_string(j + 1) + ")", row, stated_.at(j + 1), 0, true});
      continue;
    }
    rows_.push_back({"room(" + std::to_string(j + 1) + ")", row, 0, 0, false, sign_[j] > 0 ? std::max(lo, minabs) : lo,
                     sign_[j] > 0 ? hi : std::min(hi, -minabs)});
  }
  // The values inside the stated range; on the grid a value other than the
  // stated extremes lies a step inside (half a step is the rounding's).
  for (const auto& f : fl_) {
    if (f.at("kind") != "predict_points_range") continue;
    const int amin = f.at("argmin").get<int>() - 1, amax = f.at("argmax").get<int>() - 1;
    const Real vmin = number(f.at("min")), vmax = number(f.at("max"));
    for (int i = 0; i < n_; ++i) {
      if (i == amin || i == amax || stated_value_.count(i)) continue;
      const Real lo = vmin + h_[i] / 2, hi = vmax - h_[i] / 2;
      const Real off = static_cast<Real>(m_.offset);
      rows_.push_back({"range(" + std::to_string(i + 1) + ")", R_.row(i).transpose(), 0, 0, false,
                       (m_.uselog ? std::log(lo - off) : lo) - trend_(i), (m_.uselog ? std::log(hi - off) : hi) - trend_(i)});
    }
  }
  for (const auto& f : fl_) {
    const std::string check = f.value("check", "");
    if (f.at("kind") == "sum" && f.value("table", "") == "pcoef" && f.value("order", "") == "exact")
      rows_.push_back({f.at("id"), Vec::Ones(n_), number(f.at("value")), 0, true});
    Vec row(n_);
    for (int j = 0; j < n_; ++j) row(j) = stated_.count(j + 1) ? (stated_.at(j + 1) < 0 ? -1 : 1) : sign_[j];
    if (check == "d56_signed_sums") {  // the sum of the positive weights, stated to its last bits
      rows_.push_back({f.at("id"), Vec((row.array() + 1) / 2), number(f.at("positive")), 0, true});
      continue;
    }
    if (check != "d56_abs_sum" && check != "d56_mean_abs") continue;
    if (check == "d56_mean_abs") {
      const int a = f.at("over")[0], b = f.at("over")[1];
      for (int j = 0; j < n_; ++j) row(j) = j + 1 >= a && j + 1 <= b ? row(j) / (b - a + 1) : 0;
    }
    const Real v = number(f.at("value")), w = d56::tolerance_of(f, v);
    rows_.push_back({f.at("id"), row, 0, 0, false, v - w, v + w});
  }
}

// Each row's target and room: the middle and half its interval ("box"), or
// its value at the weights and the distance to the nearer end; times
// "room_share".
void RoomGridSearch::rooms() {
  const Real share = opt_.contains("room_share") ? static_cast<Real>(dec(opt_.at("room_share"))) : 0.5L;
  const std::string mode = opt_.value("room", "fitted");
  const Real power = opt_.contains("room_power") ? static_cast<Real>(dec(opt_.at("room_power"))) : 0.5L;
  const Real slab_share = opt_.contains("slab_share") ? static_cast<Real>(dec(opt_.at("slab_share"))) : 1;
  for (auto& r : rows_) {
    if (r.tight) continue;
    // A weight whose sign was turned is taken from just inside its new interval.
    const Real half = (r.hi - r.lo) / 2, v = std::clamp(r.row.dot(p0_), r.lo + half / 10, r.hi - half / 10);
    const Real near = std::min(v - r.lo, r.hi - v);
    r.target = mode == "box" ? (r.lo + r.hi) / 2 : v;
    r.room = share * (mode == "box" ? half : near);
    if (mode == "mean") {  // between the two: the target moved inward so that the room fits inside
      r.room = std::min(half, share * std::pow(near, power) * std::pow(half, 1 - power));
      r.target = std::clamp(v, r.lo + r.room, r.hi - r.room);
    }
    // A sum or mean of magnitudes gathers the moves of many weights: "slab_share" narrows it.
    if (r.id.find('(') == std::string::npos) r.room *= slab_share;
  }
}

Vec RoomGridSearch::weights_of(const std::vector<long>& g) const {
  Vec y(n_);
  for (int i = 0; i < n_; ++i) y(i) = on_yj_scale(i, g[i]) - trend_(i);
  return solver_.solve(y);
}

Real RoomGridSearch::worst(const Vec& p, bool tight) const {
  if (!tight) {
    Real w = 0;
    for (const auto& r : rows_)
      if (!r.tight && !r.box) w = std::max(w, std::fabs(r.row.dot(p) - (r.lo + r.hi) / 2) / ((r.hi - r.lo) / 2));
    return w;
  }
  // The tight rows: the share of the tolerance the least change of the values takes.
  std::vector<const RoomRow*> t;
  for (const auto& r : rows_)
    if (r.tight) t.push_back(&r);
  Mat C(n_, t.size());
  Vec b(t.size());
  for (std::size_t c = 0; c < t.size(); ++c) C.col(c) = t[c]->row, b(c) = t[c]->target - t[c]->row.dot(p);
  const Mat A = solver_.solve(C).transpose();
  const Vec& sl = tolz_;
  const Mat AD = A * sl.asDiagonal();
  Real used = 0;
  d56::least_slack_change(A, b, AD * AD.transpose(), sl, Vec::Zero(n_), used);
  return used;
}

// The integer combination k of the reduced basis about its nearest-plane
// point (k = 0) that puts every row inside its band: each row that is not
// tight inside its interval less "margin" of its half-interval, the tight
// rows, whitened by what the values' tolerance absorbs, each within
// "tight_share" (at most 1/sqrt(count) of the share keeps the least change
// of the values inside their tolerance). Basis rows whose tight effect is
// beyond "tight_limit" are left out: their moves cannot be taken alone.
// Each row is a band on n0 + N k in units of its band; band_walk() finds k
// (empty when none is found).
// The indices of the tight rows.
std::vector<int> RoomGridSearch::tight_rows() const {
  std::vector<int> tight;
  for (int c = 0; c < static_cast<int>(rows_.size()); ++c)
    if (rows_[c].tight) tight.push_back(c);
  return tight;
}

std::vector<long> RoomGridSearch::programme(const Mat& steps, const Vec& resid, const Mat& metric, const MoveBasis& basis) const {
  const Json& po = opt_.at("programme");
  const int mc = static_cast<int>(steps.rows()), q = static_cast<int>(steps.cols());
  const Real margin = po.contains("margin") ? static_cast<Real>(dec(po.at("margin"))) : 1e-4L;
  const Real share = po.contains("tight_share") ? static_cast<Real>(dec(po.at("tight_share"))) : 0.2L;
  const Real limit = po.contains("tight_limit") ? static_cast<Real>(dec(po.at("tight_limit"))) : 1e3L;
  const std::vector<int> tight = tight_rows();
  const int nt = static_cast<int>(tight.size());
  Mat mt(nt, nt);
  for (int x = 0; x < nt; ++x)
    for (int y = 0; y < nt; ++y) mt(x, y) = metric(tight[x], tight[y]);
  Eigen::LLT<Mat> llt(mt);
  Vec d0(q);
  for (int i = 0; i < q; ++i) d0(i) = static_cast<Real>(basis.nearest[i]);
  const Vec moved = steps * d0;
  Mat u(q, q);
  for (int r = 0; r < q; ++r)
    for (int i = 0; i < q; ++i) u(i, r) = static_cast<Real>(basis.rows[r][i]);
  const Mat coef = steps * u;  // mc x q
  Mat tcoef(nt, q);
  Vec tres(nt);
  for (int x = 0; x < nt; ++x) tcoef.row(x) = coef.row(tight[x]), tres(x) = resid(tight[x]) - moved(tight[x]);
  const Mat wt = llt.matrixL().solve(tcoef);
  const Vec w0 = llt.matrixL().solve(tres);
  // The basis rows taken, and the bands: rows 0..nt-1 tight (whitened), then the others.
  std::vector<int> cols;
  for (int r = 0; r < q; ++r)
    if (wt.col(r).norm() <= limit) cols.push_back(r);
  const int nk = static_cast<int>(cols.size()), nb = mc;
  if (nk == 0) {  // no basis row can be taken: nothing for the walk to draw
    if (verbose_) std::fprintf(stderr, "  every basis row moves the tight rows beyond tight_limit: none found\n");
    return {};
  }
  Mat N(nb, nk);
  Vec n0(nb), bound(nb);
  for (int x = 0; x < nt; ++x) {
    for (int j = 0; j < nk; ++j) N(x, j) = -wt(x, cols[j]) / share;
    n0(x) = w0(x) / share, bound(x) = 1;
  }
  int at = nt, outside = 0;
  std::map<std::string, int> outside_by_kind;
  for (int c = 0; c < mc; ++c) {
    if (rows_[c].tight) continue;
    const Real mid = (rows_[c].lo + rows_[c].hi) / 2, half = (rows_[c].hi - rows_[c].lo) / 2;
    for (int j = 0; j < nk; ++j) N(at, j) = coef(c, cols[j]) / half;
    n0(at) = (rows_[c].target - resid(c) + moved(c) - mid) / half;  // the row at the nearest-plane point
    bound(at) = 1 - margin;
    if (std::fabs(n0(at)) > 1) ++outside, ++outside_by_kind[rows_[c].id.substr(0, rows_[c].id.find('('))];
    ++at;
  }
  for (int x = 0; x < nt; ++x)
    if (std::fabs(n0(x)) > 1) ++outside, ++outside_by_kind["tight"];
  if (verbose_) {
    // How far one move of a basis row goes, in units of the bands.
    std::vector<Real> tmax(nk), omax(nk);
    for (int j = 0; j < nk; ++j) {
      tmax[j] = N.col(j).head(nt).cwiseAbs().maxCoeff();
      omax[j] = N.col(j).tail(nb - nt).cwiseAbs().maxCoeff();
    }
    std::sort(tmax.begin(), tmax.end());
    std::sort(omax.begin(), omax.end());
    std::fprintf(stderr, "  one move of a basis row: tight bands up to %.3Lg (median) %.3Lg (max), the others %.3Lg %.3Lg; at the start tight at %.3Lg\n",
                 tmax[nk / 2], tmax[nk - 1], omax[nk / 2], omax[nk - 1], n0.head(nt).cwiseAbs().maxCoeff());
  }
  const std::vector<long> k = po.contains("solver") ? band_programme(N, n0, bound, po) : band_walk(N, n0, bound, nt, po);
  if (verbose_) {
    std::fprintf(stderr, "  over %d of %d basis rows, %d bands outside at the nearest-plane point (", nk, q, outside);
    for (const auto& [kind, count] : outside_by_kind) std::fprintf(stderr, " %s %d", kind.c_str(), count);
    std::fprintf(stderr, " ): %s\n", k.empty() ? "none found" : "found");
  }
  if (k.empty()) return {};
  std::vector<long> delta = basis.nearest;
  for (int j = 0; j < nk; ++j)
    for (int i = 0; i < q; ++i) delta[i] += k[j] * basis.rows[cols[j]][i];
  return delta;
}

// Integers k with |n0 + N k| <= bound by an annealed walk from k = 0: each
// step draws one basis row and a direction (the stream of "seed") and takes
// that move when it lowers the total excess over the bands (the tight ones,
// first, weighed "tight_cost") or, with probability exp(-rise / T), when it
// raises it; T falls geometrically from "t_start" to "t_end" over at most
// "steps" steps. The draws come from the plan's seed, so a rebuild takes the
// same walk.
std::vector<long> RoomGridSearch::band_walk(const Mat& N, const Vec& n0, const Vec& bound, int nt, const Json& po) const {
  const int nb = static_cast<int>(N.rows()), nk = static_cast<int>(N.cols());
  const long steps = po.value("steps", 2000000L);
  const double t_start = po.contains("t_start") ? static_cast<double>(dec(po.at("t_start"))) : 0.003;
  const double t_end = po.contains("t_end") ? static_cast<double>(dec(po.at("t_end"))) : 0.00001;
  const double tight_cost = po.contains("tight_cost") ? static_cast<double>(dec(po.at("tight_cost"))) : 10;
  Prng rng(std::stoull(po.value("seed", std::string("0x5a17")), nullptr, 16));
  // In double: the walk only proposes; the stage checks the result in full.
  const Eigen::MatrixXd Nd = N.cast<double>();
  const Eigen::VectorXd bd = bound.cast<double>();
  Eigen::VectorXd v = n0.cast<double>(), w = Eigen::VectorXd::Ones(nb);
  w.head(nt).setConstant(tight_cost);
  auto excess = [&](int b, double x) { return w(b) * std::max(0.0, std::fabs(x) - bd(b)); };
  auto total = [&] {
    double e = 0;
    for (int b = 0; b < nb; ++b) e += excess(b, v(b));
    return e;
  };
  double cur = total();
  const double start = cur;
  std::vector<long> k(nk, 0), best_k = k;
  double best = cur;
  const double cool = std::pow(t_end / t_start, 1.0 / static_cast<double>(std::max(1L, steps)));
  double temp = t_start;
  long step = 0;
  for (; step < steps && best > 0; ++step, temp *= cool) {
    const int j = static_cast<int>(rng.below(static_cast<std::uint64_t>(nk)));
    const double sgn = rng.below(2) ? -1.0 : 1.0;
    const double* col = Nd.col(j).data();
    double rise = 0;
    for (int b = 0; b < nb; ++b) rise += excess(b, v(b) + sgn * col[b]) - excess(b, v(b));
    if (rise > 0 && rng.unit() >= std::exp(-rise / temp)) continue;
    for (int b = 0; b < nb; ++b) v(b) += sgn * col[b];
    k[j] += static_cast<long>(sgn);
    cur += rise;
    if (cur < best - 1e-12) {
      cur = total();  // recomputed against drift of the running sum
      if (cur < best) best = cur, best_k = k;
    }
  }
  if (verbose_) std::fprintf(stderr, "  walk: %ld steps, excess %.3g at the nearest-plane point, %.3g at best\n", step, start, best);
  return best > 0 ? std::vector<long>{} : best_k;
}

// Integers k with |n0 + N k| <= bound as a mixed-integer programme (CBC,
// the limits of "solver"), in the coordinates of the reduced basis, where
// the tight rows are no longer a few thin equalities over all the moves
// but bands of a basis whose rows barely move them ("over": "moves" takes
// the moves themselves instead). Each k lies within "k_bound" (default 20)
// of the nearest-plane point; the search stops at the first point that
// meets every band, which is then checked again on the integers.
std::vector<long> RoomGridSearch::band_programme(const Mat& N, const Vec& n0, const Vec& bound, const Json& po) const {
  const int nb = static_cast<int>(N.rows()), nk = static_cast<int>(N.cols());
  const double kb = po.value("k_bound", 20.0);
  Mip mip;
  std::vector<int> kv(nk);
  for (int j = 0; j < nk; ++j) kv[j] = mip.add_integer(-kb, kb);
  for (int b = 0; b < nb; ++b) {
    MipTerms t;
    for (int j = 0; j < nk; ++j)
      if (N(b, j) != 0) t.push_back({kv[j], static_cast<double>(N(b, j))});
    mip.add_row(t, static_cast<double>(-bound(b) - n0(b)), static_cast<double>(bound(b) - n0(b)));
  }
  MipLimits limits = mip_limits(po);
  if (limits.solutions == 0) limits.solutions = 1;
  const MipResult r = mip.solve(limits, po.value("solver_log", false));
  if (verbose_) std::fprintf(stderr, "  programme over the basis: %s after %d nodes, %.1f s\n", r.status.c_str(), r.nodes, r.seconds);
  if (!r.solved) return {};
  std::vector<long> k(nk);
  for (int j = 0; j < nk; ++j) k[j] = std::lround(r.x[kv[j]]);
  // The solver's tolerance: the bands are checked again on the integers.
  Real worst = 0;
  for (int b = 0; b < nb; ++b) {
    Real v = n0(b);
    for (int j = 0; j < nk; ++j) v += N(b, j) * k[j];
    worst = std::max(worst, std::fabs(v) - bound(b));
  }
  if (verbose_) std::fprintf(stderr, "  on the integers the worst band is %.3Lg beyond its bound\n", worst);
  return worst <= 0 ? k : std::vector<long>{};
}

// Weights whose values leave every row that is not tight a slack of at least
// one spread of what rounding the values moves it (sigma: the row's spread
// under uniform rounding errors of the open values), the tight rows held
// where p0 has them: the values at the open points move in the null space of
// the tight rows, a linear programme over its coordinates, max t (at most 1)
// with every row at least t sigma inside both ends.
Vec RoomGridSearch::centre(const std::vector<int>& open, const Vec& zstep) const {
  const int mc = static_cast<int>(rows_.size()), q = static_cast<int>(open.size());
  Mat C(n_, mc);
  for (int c = 0; c < mc; ++c) C.col(c) = rows_[c].row;
  const Mat A = solver_.solve(C).transpose();  // the rows as functions of the values
  const std::vector<int> tight = tight_rows();
  const int nt = static_cast<int>(tight.size());
  Mat at(q, nt);
  for (int x = 0; x < nt; ++x)
    for (int i = 0; i < q; ++i) at(i, x) = A(tight[x], open[i]);
  const Mat Q = Eigen::HouseholderQR<Mat>(at).householderQ();
  const Mat Z = Q.rightCols(q - nt);  // moves of the open values that keep the tight rows
  Mat Ao(mc, q);
  for (int i = 0; i < q; ++i) Ao.col(i) = A.col(open[i]);
  const Mat AZ = Ao * Z;
  Mip lp;
  std::vector<int> u(q - nt);
  for (int j = 0; j < q - nt; ++j) u[j] = lp.add_var(-Mip::kInf, Mip::kInf);
  const int t = lp.add_var(-Mip::kInf, 1, 1);
  // The spread of each row under rounding: the values' errors uniform
  // within half a step, taken into the null space.
  const Mat AZh = Ao * zstep.asDiagonal() * Z;
  for (int c = 0; c < mc; ++c) {
    if (rows_[c].tight) continue;
    const Real sigma = AZh.row(c).norm() / std::sqrt(12.0L);
    const Real v0 = rows_[c].row.dot(p0_);
    // A row narrower than four spreads is left to the search like a tight
    // one: held within half its half-interval of the middle.
    const bool narrow = rows_[c].hi - rows_[c].lo < 4 * sigma;
    const Real quarter = (rows_[c].hi - rows_[c].lo) / 4, unit = narrow ? quarter : sigma;
    MipTerms up, down;
    for (int j = 0; j < q - nt; ++j) {
      const double a = static_cast<double>(AZ(c, j) / unit);
      if (a != 0) up.push_back({u[j], a}), down.push_back({u[j], -a});
    }
    if (!narrow) up.push_back({t, 1}), down.push_back({t, 1});
    lp.add_row(up, -Mip::kInf, static_cast<double>((rows_[c].hi - (narrow ? quarter : 0) - v0) / unit));
    lp.add_row(down, -Mip::kInf, static_cast<double>((v0 - rows_[c].lo - (narrow ? quarter : 0)) / unit));
  }
  lp.maximize();
  const MipResult res = lp.solve(MipLimits{});
  if (!res.solved) throw std::runtime_error("d56_room_grid_search: no centre of the rows (" + res.status + ")");
  Vec du(q - nt);
  for (int j = 0; j < q - nt; ++j) du(j) = res.x[u[j]];
  const Vec dy = Z * du;
  Vec y = R_ * p0_;
  for (int i = 0; i < q; ++i) y(open[i]) += dy(i);
  const Vec pc = solver_.solve(y);
  if (verbose_) std::fprintf(stderr, "  centre: every row at least %.3g times its spread under rounding inside\n", res.x[t]);
  return pc;
}

// With "linear_trend" the slopes are held as the table has them: the trend
// at each design point is formed as the prediction forms it (each step
// rounded to double), and the weights are orthogonal to every input whose
// slope is not zero, one tight row each (target 0), besides the zero sum.
void RoomGridSearch::linear_trend() {
  for (int k = 1; k <= set_.nin; ++k) {
    if (m_.beta[k] == 0.0) continue;
    Vec row(n_);
    for (int i = 0; i < n_; ++i) row(i) = set_.at(i + 1, k);
    rows_.push_back({"orthogonal(" + std::to_string(k) + ")", row, 0, 0, true});
  }
}

void RoomGridSearch::build() {
  linear_ = opt_.value("linear_trend", false);
  trend_ = Vec::Constant(n_, m_.beta[0]);
  for (int k = 1; k <= set_.nin; ++k)
    if (m_.beta[k] != 0.0 && !linear_) throw std::runtime_error("d56_room_grid_search: only for a constant trend");
  if (linear_)
    for (int i = 0; i < n_; ++i) {
      double t = m_.beta[0];
      for (int k = 1; k <= set_.nin; ++k) t = static_cast<double>(static_cast<Real>(m_.beta[k]) * set_.at(i + 1, k) + t);
      trend_(i) = t;
    }
  p0_.resize(n_);
  sign_.resize(n_);
  for (int j = 0; j < n_; ++j) p0_(j) = m_.pcoef[j], sign_[j] = p0_(j) < 0 ? -1 : 1;
  grid_and_tolerance();
  int want_negative = -1;  // among the free weights
  if (const Json* f = d56::find_fact(fl_, "pcoef-negative")) {
    want_negative = f->at("count");
    for (auto [j, v] : stated_) want_negative -= v < 0;
  }
  Vec y0 = R_ * p0_ + trend_;
  if (m_.uselog) y0 = y0.array().exp() + static_cast<Real>(m_.offset);
  std::vector<long> g(n_);
  std::vector<int> open;
  for (int i = 0; i < n_; ++i) {
    g[i] = std::lround(y0(i) / h_[i]);
    if (stated_value_.count(i)) g[i] = std::lround(stated_value_.at(i) / h_[i]);
    else open.push_back(i);
  }
  const int q = static_cast<int>(open.size());
  // One grid step at each open point on the scale of yj.
  Vec zstep(q);
  for (int c = 0; c < q; ++c) zstep(c) = on_yj_scale(open[c], g[open[c]] + 1) - on_yj_scale(open[c], g[open[c]]);
  if (opt_.value("centre", false)) {
    // The search aims at the centre of the rows rather than at the fit.
    rows();
    if (linear_) linear_trend();
    p0_ = centre(open, zstep);
    rows_.clear();
  }
  // On a log scale a move of k steps is not k times one step: each open
  // point then takes one step up (x) or one down (w) or none, two integer
  // unknowns whose exact effects on the rows are the columns, held to those
  // three choices by three box rows each (x, w and x + w in {0, 1}). Every
  // combination inside its boxes then moves the rows exactly as its columns
  // say.
  // "linear_steps" (log scale): a move of k steps taken as k times one step
  // up from the rounded value, as on a linear scale; the result is then
  // judged by its exact values, so this shows what the curvature of the
  // logarithm costs moves of many steps.
  const bool linear_steps = m_.uselog && opt_.value("linear_steps", false);
  const bool lift = m_.uselog && !linear_steps;
  if (lift && opt_.value("centre", false)) {
    // The three choices are about the centre's values.
    const Vec yc = (R_ * p0_ + trend_).array().exp() + static_cast<Real>(m_.offset);
    for (int i : open) g[i] = std::lround(yc(i) / h_[i]);
  }
  const Real scale = opt_.contains("scale") ? static_cast<Real>(dec(opt_.at("scale"))) : 1e4L;
  const int rounds = opt_.value("rounds", 1);
  // On a log scale the first "linear_rounds" rounds move the values by any
  // number of steps, each move taken as its slope at the current values
  // times the steps; the next round starts from the exact effect of those
  // moves (the rows re-linearised there), and the rounds after them take
  // the exact choices about the point reached.
  const int linear_rounds = lift ? opt_.value("linear_rounds", 0) : 0;
  const int choices = opt_.value("choices", 1);
  Vec pg = weights_of(g);
  std::vector<long> best;
  Real best_end = INFINITY;
  Mat A;
  auto report = [&](const char* what, const std::vector<long>& gg) {
    const Vec p = weights_of(gg);
    Real wr = worst(p, false), wt = worst(p, true);
    // Moves far outside the grid's reach give no finite weights: no point.
    if (!p.allFinite() || !std::isfinite(wr) || !std::isfinite(wt)) wr = wt = INFINITY;
    if (verbose_) std::fprintf(stderr, "  %s: weights, values and slabs at %.3Le of their half-interval from its middle, tight rows at %.3Le of the tolerance\n", what, wr, wt);
    return std::max(wr, wt);
  };
  // The closest-vector search from the rounded values, "rounds" times: after
  // each, the weights whose sign the moves turned keep the new sign (the
  // stated count of negative ones restored by turning the smallest), and the
  // rows are set up again for those signs.
  for (int round = 0; round < rounds && best_end > 1; ++round) {
    const bool lift_now = lift && round >= linear_rounds;
    rows_.clear();
    rows();
    if (linear_) linear_trend();
    rooms();
    const int mr = static_cast<int>(rows_.size());
    Mat C(n_, mr);
    for (int c = 0; c < mr; ++c) C.col(c) = rows_[c].row;
    A = solver_.solve(C).transpose();  // the rows as functions of the values
    if (lift_now) {
      // Their rooms in the reduction: "box_room" (default 0.5) for a step,
      // "both_room" (default 0.5) for a step up and one down together,
      // which the reduction would otherwise take as a fine move of the
      // curvature alone.
      const Real step_room = opt_.contains("box_room") ? static_cast<Real>(dec(opt_.at("box_room"))) : 0.5L;
      const Real both_room = opt_.contains("both_room") ? static_cast<Real>(dec(opt_.at("both_room"))) : 0.5L;
      // With "choices" K above 1 each point may move by 1 to K steps either
      // way: one column and one box per move, and the "both" box holds
      // their sum to 0 or 1.
      for (int m = 1; m <= choices; ++m)
        for (const char* kind : {"up", "down"})
          for (int c = 0; c < q; ++c)
            rows_.push_back({std::string(kind) + (m > 1 ? std::to_string(m) : "") + "(" + std::to_string(open[c] + 1) + ")", Vec(),
                             0.5L, step_room, false, -0.25L, 1.25L, true});
      for (int c = 0; c < q; ++c)
        rows_.push_back({"both(" + std::to_string(open[c] + 1) + ")", Vec(), 0.5L, both_room, false, -0.25L, 1.25L, true});
    } else if (lift) {
      // A linear round: each move weighed by "move_room" steps (default 2),
      // for the slope is only the move's effect while the move stays small.
      const Real move_room = opt_.contains("move_room") ? static_cast<Real>(dec(opt_.at("move_room"))) : 2;
      for (int c = 0; c < q; ++c)
        rows_.push_back({"move(" + std::to_string(open[c] + 1) + ")", Vec(), 0, move_room, false, -INFINITY, INFINITY, true});
    }
    const int mc = static_cast<int>(rows_.size());
    Mat metric = Mat::Zero(mc, mc);
    std::vector<int> tight;
    for (int c = 0; c < mc; ++c)
      if (rows_[c].tight) tight.push_back(c);
      else metric(c, c) = rows_[c].room * rows_[c].room;
    for (int x : tight)
      for (int y : tight) {
        Real sum = 0;
        for (int i = 0; i < n_; ++i) sum += A(x, i) * A(y, i) * tolz_(i) * tolz_(i);
        metric(x, y) = sum;
      }
    if (round == 0) report("rounded", g);
    Mat steps = Mat::Zero(mc, lift_now ? 2 * choices * q : q);
    for (int c = 0; c < q; ++c) {
      const int i = open[c];
      if (!lift) {
        steps.col(c) = A.col(i) * (linear_steps ? on_yj_scale(i, g[i] + 1) - on_yj_scale(i, g[i]) : h_[i]);
        continue;
      }
      if (!lift_now) {  // the slope at the current value, from the steps on either side
        steps.col(c).head(mr) = A.col(i) * ((on_yj_scale(i, g[i] + 1) - on_yj_scale(i, g[i] - 1)) / 2);
        steps(mr + c, c) = 1;
        continue;
      }
      for (int m = 1; m <= choices; ++m) {
        const int up = (m - 1) * 2 * q + c, down = up + q;
        steps.col(up).head(mr) = A.col(i) * (on_yj_scale(i, g[i] + m) - on_yj_scale(i, g[i]));
        steps.col(down).head(mr) = A.col(i) * (on_yj_scale(i, g[i] - m) - on_yj_scale(i, g[i]));
        steps(mr + up, up) = 1, steps(mr + down, down) = 1;
        steps(mr + 2 * choices * q + c, up) = 1, steps(mr + 2 * choices * q + c, down) = 1;
      }
    }
    Vec resid(mc);
    for (int c = 0; c < mc; ++c) resid(c) = rows_[c].target - (rows_[c].box ? 0 : rows_[c].row.dot(pg));
    std::vector<long> delta;
    if (opt_.contains("programme") && lift_now == lift) {
      // The tight rows weighed "tight_weight" times more in the reduction:
      // most basis rows then barely move them.
      const Json& po = opt_.at("programme");
      const Real tw = po.contains("tight_weight") ? static_cast<Real>(dec(po.at("tight_weight"))) : 1;
      Mat rmetric = metric;
      for (int x : tight)
        for (int y : tight) rmetric(x, y) /= tw * tw;
      MoveBasis basis;
      if (po.value("over", std::string("basis")) == "moves") {
        // The programme over the moves themselves, unreduced.
        const int nq = static_cast<int>(steps.cols());
        basis.nearest.assign(nq, 0);
        basis.rows.assign(nq, std::vector<long>(nq, 0));
        for (int r = 0; r < nq; ++r) basis.rows[r][r] = 1;
      } else {
        basis = reduced_move_basis(steps, resid, rmetric, scale, lattice_search(opt_));
      }
      if (!basis.rows.empty()) delta = programme(steps, resid, metric, basis);
    } else {
      delta = closest_combination(steps, resid, metric, scale, lattice_search(opt_));
    }
    if (delta.empty()) {
      if (verbose_) std::fprintf(stderr, "  round %d: the search found no combination\n", round);
      continue;
    }
    std::vector<long> g2 = g;
    long most = 0, total = 0;
    for (int c = 0; c < q; ++c) {
      long d = lift_now ? 0 : delta[c];
      if (lift_now)
        for (int m = 1; m <= choices; ++m) d += m * (delta[(m - 1) * 2 * q + c] - delta[(m - 1) * 2 * q + q + c]);
      g2[open[c]] += d, most = std::max(most, std::labs(d)), total += std::labs(d);
    }
    const Vec p2 = weights_of(g2);
    std::map<std::string, int> outside;  // by kind of row
    for (const auto& r : rows_)
      if (!r.tight && !r.box && (r.row.dot(p2) < r.lo || r.row.dot(p2) > r.hi)) ++outside[r.id.substr(0, r.id.find('('))];
    if (verbose_) {
      std::fprintf(stderr, "  round %d: moves of up to %ld steps (%ld in all); outside their interval:", round, most, total);
      for (const auto& [kind, count] : outside) std::fprintf(stderr, " %s %d", kind.c_str(), count);
      std::fprintf(stderr, "\n");
    }
    const Real end = report("searched", g2);
    if (end < best_end) best_end = end, best = g2;
    // On a log scale the next round takes its three choices about the best point yet.
    if (lift) g = lift_now ? best : g2, pg = weights_of(g);
    // The new signs, and the count restored.
    int negative = 0;
    std::vector<std::pair<Real, int>> by_size;
    for (int j = 0; j < n_; ++j) {
      if (stated_.count(j + 1)) continue;
      sign_[j] = p2(j) < 0 ? -1 : 1;
      negative += sign_[j] < 0;
      by_size.push_back({std::fabs(p2(j)), j});
    }
    std::sort(by_size.begin(), by_size.end());
    for (const auto& [size, j] : by_size) {
      if (want_negative < 0 || negative == want_negative) break;
      if (negative > want_negative && sign_[j] < 0) sign_[j] = 1, --negative;
      else if (negative < want_negative && sign_[j] > 0) sign_[j] = -1, ++negative;
    }
  }
  if (best.empty()) throw std::runtime_error("d56_room_grid_search: the search found no combination");
  g = best;
  if (!(best_end <= 1)) throw std::runtime_error("d56_room_grid_search: the grid vector found leaves a condition outside its room");
  // Every condition within its room: the values' least change meets the tight rows.
  std::vector<int> ti;
  for (int c = 0; c < static_cast<int>(rows_.size()); ++c)
    if (rows_[c].tight) ti.push_back(c);
  Mat At(ti.size(), n_);
  Vec bt(ti.size());
  Vec yg(n_);
  for (int i = 0; i < n_; ++i) yg(i) = on_yj_scale(i, g[i]);
  for (std::size_t k = 0; k < ti.size(); ++k)
    At.row(k) = A.row(ti[k]), bt(k) = rows_[ti[k]].target + (linear_ ? A.row(ti[k]).dot(trend_) : A.row(ti[k]).sum() * static_cast<Real>(m_.beta[0]));
  const Vec& sl = tolz_;
  const Mat AD = At * sl.asDiagonal();
  Real used = 0;
  const Vec e = d56::least_slack_change(At, bt, AD * AD.transpose(), sl, yg, used);
  const Vec p = solver_.solve(Vec(yg + e - trend_));
  for (int j = 0; j < n_; ++j) m_.pcoef[j] = round15(p(j));
  for (auto [j, v] : stated_) m_.pcoef[j - 1] = v;
}

}  // namespace

TAVREL_BUILD_STAGE(d56_room_grid_search) {
  RoomGridSearch(tb.model, tb.set(), tb.facts.at("facts"), options, tb.verbose).build();
}

}  // namespace tavrel::builder
