// Stage g13_g18_grid_values_by_theta: the design-point values of a model on
// D10 with a linear trend onto their decimal grid, with the entries of theta
// that no fact states as the continuous handle. It runs after the model's
// weight stage and starts from the weights and slopes that stage left in the
// record. g13's plan uses it (after g11_g13_solved_weights); it also reads
// the facts g18 states (magnitude classes, ranked magnitudes, slope spans, a
// threshold of the scaled theta). On g18's start (after
// g16_g18_programme_weights) the rounding ends outside the weights' classes
// unless entries near a class edge may cross it ("class_change" in every
// batch); with that and the options that keep the free values inside the
// located ends of the range, hold the worst input of the orthogonality and
// set the largest deviation from the grid, every fact of g18 holds but that
// deviation: the program's values, whose running sums are rounded to double
// after every term, lie up to 3e-13 from the stage's extended ones. A last
// step judged by the program's own values (max_dev's "slope_below") meets it
// on the committed table; no plan uses it yet.
//
// With a linear trend the weights and the slopes are one unknown
// w = [pcoef; beta], and the weights orthogonal to the trend make
// M w = [y; 0] for the bordered matrix M = [R F; F' 0] (F: 1 and the inputs
// at the design points), y the log values at the points. Every fact on
// pcoef and beta is then a row over y, and so is every prediction at a
// given input. The exact rows (the stated entries, the entries at the
// stated smallest magnitudes, the predictions) outnumber what grid values
// can meet, so the free theta enter every programme of the rounding as
// well, through their first-order effect on each row: each batch is
// followed by one programme over the values still free and the steps of
// log theta, and the rows are formed anew at the theta it leaves. The last
// points are chosen together: the grid values of them, with the steps of
// theta, by mixed-integer programmes (a binary or a small integer a point),
// each formed anew at the theta the one before left. Then programmes over
// theta and the values within a share of the grid's tolerance meet the
// exact rows; theta goes to 15 digits and the least change of y within that
// share takes what the rounding leaves.
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "decimals.h"
#include "fact_check.h"
#include "fact_vocabulary.h"
#include "g11_g13_grid.h"
#include "g11_g13_last_digits.h"
#include "g18_program_deviation.h"
#include "kriging.h"
#include "mip.h"
#include "table_build.h"
#include "table_files.h"

namespace {

using Json = nlohmann::json;
using tavrel::DesignSetData;
using tavrel::ModelData;
using tavrel::builder::Mat;
using tavrel::builder::Mip;
using tavrel::builder::MipTerms;
using tavrel::builder::Real;
using tavrel::builder::Vec;
namespace facts = tavrel::facts;
namespace lastd = tavrel::builder::g11_g13;
using lastd::Grid;

// Plan options: "theta_free" (the inputs whose theta moves), "sign_gap",
// "min_abs_at" {"pcoef": i, "beta": k} (the entry that holds a stated
// smallest magnitude; by default the one of least magnitude in the record),
// "batch", "batch_repeats" (programmes per batch), "band" (the half-width
// of the exact rows in every programme), "theta_step" (the most a step of
// log theta may be in a batch), "last" {"points" (how many are left to the
// mixed-integer programmes), "theta_steps" (one programme for each, its
// most step of log theta), "band" (the exact rows' half-width there; by
// default "band"), "exact_width" (their unit there), "polish_rounds" (the
// programmes over theta after each), "solver"}, "polish_step", "polish_bands" (the
// exact rows' half-widths there, narrowing), "exact_width" (their unit
// there), "polish_rounds", "polish_share" (the share of the grid's
// tolerance the values may move in those programmes), "slack_share" (the
// share the last least change may use), "newton_steps", and the batches'
// "solver" limits. "class_change" {"room", "batches"}: a free entry within
// "room" (in magnitude) of an edge of its magnitude class may cross it in
// the last mixed-integer programmes (and with "batches" in every batch),
// as many across each edge up as down, so that the stated counts hold.
// "range_inside": the free values a grid step inside the located ends.
// "orthogonal_worst" {"share", "others"} and "max_dev" {"room", "hold",
// "slope_below", "rounds", "solver"}: the last digits set the stated worst
// orthogonality input and the stated largest deviation from the grid
// (below, before the sums), and after the sums the free slopes below
// `slope_below` set that deviation as the program's own values show it.

// A row over w (or, with `x`, the prediction at that input: its
// coefficients depend on theta and are formed anew at each theta).
struct LRow {
  std::string id;
  Vec coef;
  Real lo = 0, hi = 0;
  bool exact = false;
  Real width = 1;
  std::vector<double> x;
};

struct Linear {
  const DesignSetData& s;
  ModelData& m;
  int n, nin, N;
  std::vector<LRow> rows;
  std::vector<int> handle;                 // the free theta (0-based inputs)
  std::vector<Real> hlo, hhi;              // bounds of each handle's theta
  Real ssum_lo = -1e300L, ssum_hi = 1e300L;  // the sum of the scaled theta

  Linear(const DesignSetData& set, ModelData& model) : s(set), m(model), n(set.npts), nin(set.nin), N(set.npts + set.nin + 1) {}

  Mat bordered() const {
    Mat M = Mat::Zero(N, N);
    M.topLeftCorner(n, n) = tavrel::builder::correlation_matrix(tavrel::tables_of(m, s));
    for (int i = 0; i < n; ++i) {
      M(i, n) = M(n, i) = 1;
      for (int k = 1; k <= nin; ++k) M(i, n + k) = M(n + k, i) = s.at(i + 1, k);
    }
    return M;
  }
  Vec prediction_coef(const std::vector<double>& x) const {
    Vec c(N);
    const auto r = tavrel::builder::correlations(tavrel::tables_of(m, s), x.data());
    for (int j = 0; j < n; ++j) c(j) = r[j];
    c(n) = 1;
    for (int k = 1; k <= nin; ++k) c(n + k) = x[k - 1];
    return c;
  }
  Real scaled(int k) const { return static_cast<Real>(m.theta[k]) * std::pow(static_cast<Real>(facts::input_spread(s, k + 1)), static_cast<Real>(m.p)); }
  Real scaled_sum() const {
    Real t = 0;
    for (int k = 0; k < nin; ++k) t += scaled(k);
    return t;
  }
};

// Everything the programmes need at one theta: the rows over y (A), their
// values, and their first-order change per step of log theta (J).
struct AtTheta {
  Mat C;   // rows over w
  Mat A;   // rows over y
  Mat J;   // rows over the steps of log theta
  Mat M;
  Vec w;
};

AtTheta at_theta(const Linear& L, const Vec& y) {
  AtTheta a;
  const int nr = static_cast<int>(L.rows.size());
  a.C.resize(nr, L.N);
  for (int r = 0; r < nr; ++r) a.C.row(r) = (L.rows[r].x.empty() ? L.rows[r].coef : L.prediction_coef(L.rows[r].x)).transpose();
  a.M = L.bordered();
  const tavrel::builder::Solver sol(a.M);
  // A = C M^-1 E with E = [I; 0]: M is symmetric, so A' = (M^-1 C')'s first n rows.
  const Mat mc = sol.solve(Mat(a.C.transpose()));
  a.A = mc.topRows(L.n).transpose();
  Vec rhs = Vec::Zero(L.N);
  rhs.head(L.n) = y;
  a.w = sol.solve(rhs);
  // d w / d log theta(k) = M^-1 [(theta(k) D(k) o R) pcoef; 0].
  const int g = static_cast<int>(L.handle.size());
  Mat dr = Mat::Zero(L.N, g);
  for (int c = 0; c < g; ++c) {
    const int k = L.handle[c] + 1;
    for (int i = 0; i < L.n; ++i) {
      Real acc = 0;
      for (int j = 0; j < L.n; ++j) acc += std::pow(std::fabs(static_cast<Real>(L.s.at(i + 1, k) - L.s.at(j + 1, k))), static_cast<Real>(L.m.p)) * a.M(i, j) * a.w(j);
      dr(i, c) = L.m.theta[k - 1] * acc;
    }
  }
  a.J = a.C * sol.solve(dr);
  // A prediction's own correlations move with theta too.
  for (int r = 0; r < nr; ++r) {
    const auto& x = L.rows[r].x;
    if (x.empty()) continue;
    for (int c = 0; c < g; ++c) {
      const int k = L.handle[c];
      Real acc = 0;
      for (int j = 0; j < L.n; ++j)
        acc -= L.m.theta[k] * std::pow(std::fabs(static_cast<Real>(x[k] - L.s.at(j + 1, k + 1))), static_cast<Real>(L.m.p)) * a.C(r, j) * a.w(j);
      a.J(r, c) += acc;
    }
  }
  return a;
}

struct Step {
  bool ok = false;
  double t = 0;      // the least margin of the other rows, in their widths
  Vec dy;            // the change of y
  std::vector<double> du;  // the steps of log theta
  std::vector<std::pair<int, int>> moves;  // entries that change class, and to which
  std::string status;  // the solver's, with its nodes and seconds
  int nodes = 0;
  double seconds = 0;
};

// How far each value may move off the grid (in y, from where it is now):
// within a share of the grid's tolerance.
struct Room {
  Vec lo, hi;
};

// The magnitude classes of a free weight or slope (the counts of the facts
// cut its table at thresholds), for the option that lets an entry near a
// class edge cross it: each class as its bounds on the entry's value, and
// the count each edge belongs to (an edge q lies between classes q and q+1).
struct Classes {
  std::vector<std::pair<Real, Real>> bounds;
  std::vector<int> edge_count;
  int at = -1;  // the entry's class now; -1: no classes (stated, or off)
};

// One possible crossing in a programme: row r to class `to`, across the
// edge of count `count`, upwards in class (+1) or down (-1).
struct Crossing {
  int r, to, count, dir;
};

// The crossings open to the entries within `room` (in magnitude) of an edge
// of their class, at the row values v.
std::vector<Crossing> near_edges(const std::vector<Classes>& cls, const Vec& v, Real room) {
  std::vector<Crossing> out;
  for (int r = 0; r < static_cast<int>(cls.size()); ++r) {
    const Classes& c = cls[r];
    if (c.at < 0) continue;
    const int q = c.at, last = static_cast<int>(c.bounds.size()) - 1;
    const bool positive = c.bounds[q].first > 0;
    const Real mag = std::fabs(v(r));
    // The class's bounds in magnitude: [lo, hi] for a positive entry, [-hi, -lo] for a negative one.
    const Real mlo = positive ? c.bounds[q].first : -c.bounds[q].second, mhi = positive ? c.bounds[q].second : -c.bounds[q].first;
    if (q < last && mhi - mag < room) out.push_back({r, q + 1, c.edge_count[q], 1});
    if (q > 0 && mag - mlo < room) out.push_back({r, q - 1, c.edge_count[q - 1], -1});
  }
  return out;
}

// The binaries of the crossings in a programme: the row of each entry that
// may cross is at least t of its width inside its class, or inside the
// class it crosses to; across each edge as many entries go up as go down,
// so every stated count holds. Returns the binaries, one a crossing.
template <class Lp>
std::vector<int> add_crossings(Lp& lp, int t, const std::vector<LRow>& rows, const std::vector<Classes>& cls, const std::vector<Crossing>& cross,
                               const std::vector<MipTerms>& terms, const Vec& val) {
  std::vector<int> z;
  for (size_t c = 0; c < cross.size(); ++c) z.push_back(lp.add_binary());
  std::map<int, MipTerms> low_extra, high_extra, one_of, balance;
  for (size_t c = 0; c < cross.size(); ++c) {
    const Crossing& x = cross[c];
    const LRow& row = rows[x.r];
    const auto& to = cls[x.r].bounds[x.to];
    low_extra[x.r].push_back({z[c], static_cast<double>(-(to.first - row.lo) / row.width)});
    high_extra[x.r].push_back({z[c], static_cast<double>(-(to.second - row.hi) / row.width)});
    one_of[x.r].push_back({z[c], 1});
    // Up is away from zero, for either sign.
    balance[x.count].push_back({z[c], static_cast<double>(x.dir)});
  }
  for (const auto& [r, extra] : low_extra) {
    const LRow& row = rows[r];
    MipTerms low = terms[r], high = terms[r];
    low.push_back({t, -1});
    high.push_back({t, 1});
    low.insert(low.end(), extra.begin(), extra.end());
    const auto& hx = high_extra.at(r);
    high.insert(high.end(), hx.begin(), hx.end());
    lp.add_row(low, static_cast<double>((row.lo - val(r)) / row.width), Mip::kInf);
    lp.add_row(high, -Mip::kInf, static_cast<double>((row.hi - val(r)) / row.width));
    if (one_of.at(r).size() > 1) lp.add_row(one_of.at(r), -Mip::kInf, 1);
  }
  for (const auto& [count, terms_of] : balance) lp.add_equal(terms_of, 0);
  return z;
}

// The crossings a solution takes: each entry and the class it goes to.
std::vector<std::pair<int, int>> crossings_taken(const std::vector<Crossing>& cross, const std::vector<int>& z, const std::vector<double>& x) {
  std::vector<std::pair<int, int>> moves;
  for (size_t c = 0; c < cross.size(); ++c)
    if (std::lround(x[z[c]]) != 0) moves.push_back({cross[c].r, cross[c].to});
  return moves;
}

// Entries may change class within `room` of an edge (off: no classes).
struct ClassChange {
  std::vector<Classes> cls;
  Real room = 0;
  bool on() const { return !cls.empty(); }
};

void move_classes(std::vector<LRow>& rows, ClassChange& cc, const std::vector<std::pair<int, int>>& moves) {
  for (const auto& [r, to] : moves) {
    cc.cls[r].at = to;
    std::tie(rows[r].lo, rows[r].hi) = cc.cls[r].bounds[to];
  }
}

// The programme over the free values (grid steps), the values off the grid
// within `room` (if given) and the steps of log theta: the exact rows within
// `band`, every other row and the sum of the scaled theta at least t of its
// width inside, t as large as it can be.
Step programme(const Linear& L, const AtTheta& a, const Vec& v, const Vec& y, const std::vector<int>& freev, const Grid& gr, Real band, double theta_step,
               const tavrel::builder::MipLimits& limits, const Room* room = nullptr, const ClassChange* cc = nullptr) {
  Mip lp;
  const int f = static_cast<int>(freev.size()), g = static_cast<int>(L.handle.size());
  std::vector<int> x(f), u(g);
  std::vector<int> d;  // the moves off the grid, in units of half their room
  std::vector<Real> dsc;
  if (room)
    for (int i = 0; i < L.n; ++i) {
      const Real sc = (room->hi(i) - room->lo(i)) / 2;
      dsc.push_back(sc);
      d.push_back(lp.add_var(static_cast<double>(std::min<Real>(room->lo(i) / sc, 0)), static_cast<double>(std::max<Real>(room->hi(i) / sc, 0))));
    }
  std::vector<Real> stp(f);
  for (int c = 0; c < f; ++c) {
    const int i = freev[c];
    stp[c] = gr.step(y(i));
    const Real lo = (gr.y(gr.lo) - y(i)) / stp[c], hi = (gr.y(gr.hi) - y(i)) / stp[c];
    x[c] = lp.add_var(static_cast<double>(std::min<Real>(lo, 0)), static_cast<double>(std::max<Real>(hi, 0)));
  }
  for (int c = 0; c < g; ++c) {
    const int k = L.handle[c];
    const Real lo = std::log(L.hlo[c] / L.m.theta[k]), hi = std::log(L.hhi[c] / L.m.theta[k]);
    u[c] = lp.add_var(static_cast<double>(std::max<Real>(-theta_step, std::min<Real>(lo, 0))), static_cast<double>(std::min<Real>(theta_step, std::max<Real>(hi, 0))));
  }
  const int t = lp.add_var(-1e3, 1e3, 1);
  lp.maximize();
  auto terms_of = [&](int r, Real width) {
    MipTerms terms;
    for (int c = 0; c < f; ++c) {
      const Real q = a.A(r, freev[c]) * stp[c] / width;
      if (q != 0) terms.push_back({x[c], static_cast<double>(q)});
    }
    for (int c = 0; c < g; ++c) terms.push_back({u[c], static_cast<double>(a.J(r, c) / width)});
    for (int i = 0; i < static_cast<int>(d.size()); ++i) {
      const Real q = a.A(r, i) * dsc[i] / width;
      if (q != 0) terms.push_back({d[i], static_cast<double>(q)});
    }
    return terms;
  };
  auto inside = [&](MipTerms terms, Real val, Real lo, Real hi, Real width) {
    auto low = terms, high = terms;
    low.push_back({t, -1});
    high.push_back({t, 1});
    lp.add_row(low, static_cast<double>((lo - val) / width), Mip::kInf);
    lp.add_row(high, -Mip::kInf, static_cast<double>((hi - val) / width));
  };
  const std::vector<Crossing> cross = cc && cc->on() ? near_edges(cc->cls, v, cc->room) : std::vector<Crossing>{};
  std::vector<bool> may_cross(L.rows.size(), false);
  for (const auto& c : cross) may_cross[c.r] = true;
  std::vector<MipTerms> all_terms(L.rows.size());
  for (int r = 0; r < static_cast<int>(L.rows.size()); ++r) {
    const LRow& row = L.rows[r];
    const MipTerms terms = terms_of(r, row.width);
    if (row.exact) lp.add_row(terms, static_cast<double>((row.lo - v(r) - band) / row.width), static_cast<double>((row.lo - v(r) + band) / row.width));
    else if (may_cross[r]) all_terms[r] = terms;
    else inside(terms, v(r), row.lo, row.hi, row.width);
  }
  const std::vector<int> z = add_crossings(lp, t, L.rows, cc ? cc->cls : std::vector<Classes>{}, cross, all_terms, v);
  if (L.ssum_lo > -1e299L) {
    const Real width = (L.ssum_hi - L.ssum_lo) / 2;
    MipTerms terms;
    for (int c = 0; c < g; ++c) terms.push_back({u[c], static_cast<double>(L.scaled(L.handle[c]) / width)});
    inside(terms, L.scaled_sum(), L.ssum_lo, L.ssum_hi, width);
  }
  const auto res = lp.solve(limits);
  Step st;
  if (!res.solved) {
    if (res.status == "infeasible") return st;
    throw std::runtime_error("grid: the programme over the values and theta: " + res.status);
  }
  st.ok = true;
  st.t = res.x[t];
  st.status = res.status, st.nodes = res.nodes, st.seconds = res.seconds;
  st.dy = Vec::Zero(L.n);
  for (int c = 0; c < f; ++c) st.dy(freev[c]) = stp[c] * static_cast<Real>(res.x[x[c]]);
  for (int i = 0; i < static_cast<int>(d.size()); ++i) st.dy(i) += dsc[i] * static_cast<Real>(res.x[d[i]]);
  for (int c = 0; c < g; ++c) st.du.push_back(res.x[u[c]]);
  st.moves = crossings_taken(cross, z, res.x);
  return st;
}

void take_step(Linear& L, Vec& y, const Step& st) {
  y += st.dy;
  for (int c = 0; c < static_cast<int>(L.handle.size()); ++c) L.m.theta[L.handle[c]] = static_cast<double>(L.m.theta[L.handle[c]] * std::exp(static_cast<Real>(st.du[c])));
}

// The exact rows, less those that repeat one before them: a prediction
// through func is at the inputs of its direct one up to their last bits, so
// the two rows are equal but for rounding, and a least change over both
// would follow that rounding.
std::vector<int> distinct_exact(const Linear& L) {
  std::vector<int> out;
  for (int r = 0; r < static_cast<int>(L.rows.size()); ++r) {
    const LRow& row = L.rows[r];
    if (!row.exact) continue;
    bool repeat = false;
    for (int q : out) {
      const LRow& o = L.rows[q];
      if (row.x.empty() || o.x.size() != row.x.size() || o.lo != row.lo) continue;
      double most = 0;
      for (size_t k = 0; k < row.x.size(); ++k) most = std::max(most, std::fabs(row.x[k] - o.x[k]) / std::max(1.0, std::fabs(o.x[k])));
      if (most < 1e-12) repeat = true;
    }
    if (!repeat) out.push_back(r);
  }
  return out;
}

// The values of the rows `of` less their targets, at the current theta.
Vec exact_residual(const Linear& L, const AtTheta& a, const std::vector<int>& of) {
  const Vec v = a.C * a.w;
  Vec e(static_cast<int>(of.size()));
  for (int c = 0; c < e.size(); ++c) e(c) = v(of[c]) - L.rows[of[c]].lo;
  return e;
}

// The sums of pcoef(i) s(i, k) over the design points, in long double
// (the products of two doubles rounded far below the sums' bounds), with
// the plain sum of the weights first.
Vec trend_sums(const std::vector<double>& p, const DesignSetData& s) {
  Vec out = Vec::Zero(s.nin + 1);
  for (int i = 0; i < s.npts; ++i) {
    out(0) += p[i];
    for (int k = 1; k <= s.nin; ++k) out(k) += static_cast<Real>(p[i]) * s.at(i + 1, k);
  }
  return out;
}

// The last digits of the weights below 0.1 in magnitude (their unit of the
// 15th digit is at most 1e-16, fine enough to round the steps to) set the
// sum at input `worst` to `target` and every other one near zero, the plain
// sum of the weights as it was, and the value at point `hold` (if any) too:
// the change of those weights that moves the values at the points least
// (their correlations `corr`), rounded to whole units, three times over
// what the rounding left. Returns the weights moved.
int set_worst_orthogonality(std::vector<double>& p, const DesignSetData& s, const std::set<int>& stated, Real keep_above, int worst,
                            Real target, const Mat& corr, int hold) {
  std::vector<int> free;
  for (int i = 0; i < s.npts; ++i)
    if (!stated.count(i) && std::fabs(p[i]) < 0.1 && std::fabs(p[i]) > keep_above) free.push_back(i);
  const int f = static_cast<int>(free.size()), q = s.nin + 1 + (hold >= 0);
  Mat A(q, f);
  for (int c = 0; c < f; ++c) {
    A(0, c) = 1;
    for (int k = 1; k <= s.nin; ++k) A(k, c) = s.at(free[c] + 1, k);
    if (hold >= 0) A(q - 1, c) = corr(hold, free[c]);
  }
  auto now = [&]() {
    Vec v(q);
    v.head(s.nin + 1) = trend_sums(p, s);
    if (hold >= 0) {
      v(q - 1) = 0;
      for (int c = 0; c < f; ++c) v(q - 1) += corr(hold, free[c]) * p[free[c]];
    }
    return v;
  };
  Vec want = now();
  for (int k = 1; k <= s.nin; ++k) want(k) = 0;
  want(worst) = target;
  // The least change of the values: dp = W^-1 A' (A W^-1 A')^-1 r with
  // W = Rf' Rf (Rf: the correlations of every point with the free weights),
  // a trace-relative 1e-12 on its diagonal for the solve.
  Mat Rf(s.npts, f);
  for (int c = 0; c < f; ++c) Rf.col(c) = corr.col(free[c]);
  Mat W = Rf.transpose() * Rf;
  W.diagonal().array() += 1e-12L * W.trace() / f;
  const Mat B = Eigen::LDLT<Mat>(W).solve(Mat(A.transpose()));
  const Eigen::LDLT<Mat> normal(Mat(A * B));
  std::set<int> moved;
  for (int pass = 0; pass < 3; ++pass) {
    const Vec dp = B * normal.solve(Vec(want - now()));
    for (int c = 0; c < f; ++c) {
      const int i = free[c];
      const long k = std::lround(static_cast<double>(dp(c) / tavrel::builder::unit15(p[i])));
      if (k == 0) continue;
      const double now = tavrel::builder::step15(p[i], k);
      if (std::signbit(now) != std::signbit(p[i]) || std::fabs(now) <= keep_above) continue;
      p[i] = now;
      moved.insert(i);
    }
  }
  return static_cast<int>(moved.size());
}

void linear_trend(tavrel::builder::TableBuild& tb, const Json& options) {
  const DesignSetData& s = tb.set();
  ModelData m = tb.model;
  const int n = s.npts, nin = s.nin;
  const facts::FactList list(tb.facts.at("facts"), true);
  const facts::FactList every(tb.facts.at("facts"));
  const auto* gf = every.first<facts::PointGrid>();
  if (!gf) throw std::runtime_error("no design-point grid among the facts");
  Linear L(s, m);
  const int N = L.N;

  // The record's weights and slopes, and its log values at the points.
  Vec w0(N);
  for (int i = 0; i < n; ++i) w0(i) = m.pcoef[i];
  for (int k = 0; k <= nin; ++k) w0(n + k) = m.beta[k];
  Vec y = (L.bordered().topRows(n) * w0);

  // The grid, its ends at the points the range names, and the stated values.
  Grid g;
  g.h = std::pow(10.0L, -gf->decimals);
  g.off = m.offset;
  const auto* range = list.first<facts::PointRange>();
  if (!range || !range->argmin || !range->argmax) throw std::runtime_error("no located range of the design-point values among the facts");
  g.lo = std::lround(range->min / static_cast<double>(g.h)), g.hi = std::lround(range->max / static_cast<double>(g.h));
  const long end_lo = g.lo, end_hi = g.hi;
  // With "range_inside" the free values stay a grid step inside the ends,
  // so that the located points alone hold the smallest and largest values
  // and no tie is left for the last bits to decide.
  if (options.value("range_inside", false)) ++g.lo, --g.hi;
  std::vector<bool> on_grid(n, false);
  auto put = [&](int point, double value) {
    y(point - 1) = g.y(std::lround(value / static_cast<double>(g.h)));
    on_grid[point - 1] = true;
  };
  put(range->argmin, range->min);
  put(range->argmax, range->max);

  // The rows over w. Stated entries exact; the entry the plan names (else
  // the one of least magnitude) at a stated smallest magnitude; every other
  // free entry keeps its sign, its distance from zero and the located
  // extremes.
  const double gap = options.value("sign_gap", 1e-6);
  std::vector<Real> wmin(2, -1e300L), wmax(2, 1e300L), least(2, gap);
  const char* table[2] = {"pcoef", "beta"};
  auto index = [&](int t, int i) { return t == 0 ? i - 1 : n + i - 1; };
  std::map<int, Real> exact_at;
  for (int t = 0; t < 2; ++t) {
    for (const auto& [i, v] : list.stated(table[t])) exact_at[index(t, i)] = v;
    for (const auto* e : list.of<facts::Extreme>(table[t])) {
      if (e->which == "min") wmin[t] = e->value;
      if (e->which == "max") wmax[t] = e->value;
      // Every other entry stays above a stated smallest magnitude; where the
      // facts do not locate it, an entry is chosen to hold it.
      if (e->which == "min_abs") least[t] = std::max<Real>(gap, std::fabs(e->value) * (1 + 1e-9L));
      if (e->which == "min_abs" && !e->at) {
        const int size = t == 0 ? n : nin + 1;
        int best = -1;
        if (options.contains("min_abs_at") && options.at("min_abs_at").contains(table[t])) {
          best = index(t, options.at("min_abs_at").at(table[t]).get<int>());
        } else {
          for (int i = (t == 0 ? 1 : 2); i <= size; ++i) {
            const int j = index(t, i);
            if (exact_at.count(j)) continue;
            if (best < 0 || std::fabs(w0(j)) < std::fabs(w0(best))) best = j;
          }
        }
        if (exact_at.count(best)) throw std::runtime_error(std::string(table[t]) + ": the smallest magnitude at a stated entry");
        exact_at[best] = e->value;  // held positive
      }
    }
  }
  Real rms[2] = {0, 0};
  int cnt[2] = {0, 0};
  for (int j = 0; j < N; ++j) {
    const int t = j < n ? 0 : 1;
    if (exact_at.count(j) || j == n) continue;
    rms[t] += w0(j) * w0(j), ++cnt[t];
  }
  for (int t = 0; t < 2; ++t) rms[t] = std::sqrt(rms[t] / cnt[t]);
  // Counts of magnitudes above a threshold (of the weights, or of the
  // slopes times the width of their input) cut each table into classes; a
  // free entry stays in the class of its start. The located largest
  // magnitudes cap every other entry.
  std::vector<std::vector<Real>> cuts(N);
  std::vector<std::vector<int>> cut_count(N);  // the count each cut belongs to
  std::map<std::pair<int, double>, int> count_of;
  Real cap[2] = {1e300L, 1e300L};
  auto tolerance_in = [](const Json& f, const std::string& stated) {
    Json g = f;
    if (f.value("digits_of_text", false)) g["digits"] = facts::significant_digits(stated);
    return facts::tolerance_of(g);
  };
  for (const auto& f : list.all()) {
    const Json& j = *f.json;
    if (const auto* c = std::get_if<facts::Custom>(&f.value)) {
      if (c->check == "d10m_abs_count") {
        const int t = j.at("table") == "pcoef" ? 0 : 1;
        for (const char* key : {"above", "below"})
          if (j.contains(key)) {
            // Two facts that cut a table at one threshold share its count.
            const auto cut = std::make_pair(t, facts::number(j.at(key)));
            if (!count_of.count(cut)) count_of.emplace(cut, static_cast<int>(count_of.size()));
            for (int i = t == 0 ? 0 : n + 1; i < (t == 0 ? n : N); ++i) cuts[i].push_back(facts::number(j.at(key))), cut_count[i].push_back(count_of.at(cut));
          }
      } else if (c->check == "d10m_slope_span" && j.contains("count_above")) {
        const int id = static_cast<int>(count_of.size());
        count_of.emplace(std::make_pair(2 + id, 0.0), id);
        for (int k = 1; k <= nin; ++k)
          cuts[n + k].push_back(facts::number(j.at("count_above")) / facts::input_spread(s, k)), cut_count[n + k].push_back(id);
      }
    } else if (const auto* top = std::get_if<facts::TopAbs>(&f.value)) {
      const int t = top->table == "pcoef" ? 0 : 1;
      for (int i : top->at) {
        if (!exact_at.count(index(t, i))) throw std::runtime_error(f.id + ": a ranked magnitude at an entry no fact states");
        cap[t] = std::min<Real>(cap[t], std::fabs(exact_at.at(index(t, i))));
      }
    }
  }
  for (int j = 0; j < N; ++j) {
    const int t = j < n ? 0 : 1;
    LRow r;
    r.id = std::string(table[t]) + " " + std::to_string(t == 0 ? j + 1 : j - n + 1);
    r.coef = Vec::Zero(N);
    r.coef(j) = 1;
    if (exact_at.count(j)) {
      r.exact = true, r.lo = r.hi = exact_at.at(j);
    } else {
      r.lo = w0(j) > 0 ? least[t] : wmin[t] + gap;
      r.hi = w0(j) > 0 ? wmax[t] - gap : -least[t];
      Real below = least[t], above = cap[t] - gap;
      for (Real c : cuts[j]) {
        if (c < std::fabs(w0(j))) below = std::max(below, c + gap);
        else above = std::min(above, c - gap);
      }
      if (below > least[t]) (w0(j) > 0 ? r.lo : r.hi) = w0(j) > 0 ? below : -below;
      if (above < 1e299L) (w0(j) > 0 ? r.hi : r.lo) = w0(j) > 0 ? std::min(r.hi, above) : std::max(r.lo, -above);
      r.width = rms[t];
    }
    L.rows.push_back(r);
  }
  // With "class_change", every class of each free entry, so that one near
  // an edge may cross it while the counts hold.
  ClassChange cc;
  if (options.contains("class_change")) {
    const Json& opt = options.at("class_change");
    cc.room = opt.value("room", 0.005);
    cc.cls.resize(N);
    for (int j = 0; j < N; ++j) {
      if (exact_at.count(j) || j == n) continue;
      const int t = j < n ? 0 : 1;
      const bool positive = w0(j) > 0;
      const Real upper = std::min<Real>(cap[t] - gap, positive ? wmax[t] - gap : -(wmin[t] + gap));
      std::map<Real, int> edges;  // the cuts inside the entry's range, and their counts
      for (size_t q = 0; q < cuts[j].size(); ++q)
        if (cuts[j][q] > least[t] && cuts[j][q] < upper) edges.emplace(cuts[j][q], cut_count[j][q]);
      Classes& c = cc.cls[j];
      Real lo = least[t];
      c.at = 0;
      for (const auto& [cut, count] : edges) {
        c.bounds.push_back({lo, cut - gap});
        c.edge_count.push_back(count);
        lo = cut + gap;
        if (cut < std::fabs(w0(j))) ++c.at;
      }
      c.bounds.push_back({lo, upper});
      for (auto& b : c.bounds)
        if (!positive) b = {-b.second, -b.first};
      // The start's class is the row's band.
      const LRow& r = L.rows[j];
      if (std::fabs(c.bounds[c.at].first - r.lo) > 1e-12L || std::fabs(c.bounds[c.at].second - r.hi) > 1e-12L)
        throw std::runtime_error(r.id + ": its classes do not match its band");
    }
  }
  const bool cross_in_batches = cc.on() && options.at("class_change").value("batches", false);
  // Sums of magnitudes and the trend over the box, under the record's signs;
  // the predictions at given inputs, exact on the log scale.
  for (const auto& f : list.all()) {
    const Json& j = *f.json;
    if (const auto* p = std::get_if<facts::Prediction>(&f.value)) {
      if (p->where == facts::Prediction::Where::point) {
        put(p->point, p->value);
        continue;
      }
      LRow r;
      r.id = f.id;
      if (p->where == facts::Prediction::Where::func) {
        if (p->stage != "raw") throw std::runtime_error(f.id + ": only the raw value through func is stated here");
        const facts::CheckContext ctx(tb.root, &s, &m);
        r.x = ctx.func_input(p->design);
      } else {
        r.x = p->x.empty() ? std::vector<double>(nin, p->uniform) : p->x;
      }
      r.exact = true;
      r.lo = r.hi = std::log(static_cast<Real>(p->value) - g.off);
      L.rows.push_back(r);
      continue;
    }
    const auto* c = std::get_if<facts::Custom>(&f.value);
    if (!c) continue;
    const facts::Tolerance tol = facts::tolerance_of(j);
    if (c->check == "d10m_abs_sum") {
      LRow r{f.id, Vec::Zero(N), 0, 0, false, 1, {}};
      for (int i = 0; i < n; ++i) r.coef(i) = w0(i) > 0 ? 1 : -1;
      std::tie(r.lo, r.hi) = lastd::band(facts::number(j.at("value")), tol, 1);
      r.width = (r.hi - r.lo) / 2;
      L.rows.push_back(r);
    } else if (c->check == "trend_box") {
      for (const char* end : {"min", "max"}) {
        const bool is_min = std::string(end) == "min";
        LRow r{f.id + " " + end, Vec::Zero(N), 0, 0, false, 1, {}};
        r.coef(n) = 1;
        for (int k = 1; k <= nin; ++k) {
          const Real low = facts::input_lowest(s, k), high = low + facts::input_spread(s, k);
          r.coef(n + k) = (w0(n + k) > 0) == is_min ? low : high;
        }
        std::tie(r.lo, r.hi) = lastd::band(facts::number(j.at(end)), tol, 1);
        r.width = (r.hi - r.lo) / 2;
        L.rows.push_back(r);
      }
    } else if (c->check == "d10m_slope_span") {
      // A stated change of the trend across an input, |beta(k+1)| w_k, at
      // the start's sign of a free slope.
      const auto& vals = j.at("values");
      for (size_t q = 0; q < vals.size(); ++q) {
        const int k = j.at("input_list").at(q).get<int>();
        if (exact_at.count(n + k)) continue;
        LRow r{f.id + " " + std::to_string(k), Vec::Zero(N), 0, 0, false, 1, {}};
        r.coef(n + k) = (w0(n + k) > 0 ? 1 : -1) * facts::input_spread(s, k);
        const std::string stated = vals.at(q).get<std::string>();
        std::tie(r.lo, r.hi) = lastd::band(facts::number(vals.at(q)), tolerance_in(j, stated), 1);
        r.width = (r.hi - r.lo) / 2;
        L.rows.push_back(r);
      }
    } else if (c->check == "d10m_scaled_theta_sum") {
      std::tie(L.ssum_lo, L.ssum_hi) = lastd::band(facts::number(j.at("value")), tol, 1);
    }
  }
  // The free theta, each kept strictly between the located smallest and
  // largest scaled values of the inner inputs.
  // A stated threshold of the scaled values splits them further: those it
  // names stay above it, the other inner ones below.
  Real inner_lo = 0, inner_hi = 1e300L;
  const Json* above_fact = nullptr;
  for (const auto& f : list.all()) {
    const auto* c = std::get_if<facts::Custom>(&f.value);
    if (!c || c->check != "d10m_theta_scaled") continue;
    const Json& j = *f.json;
    if (j.contains("above")) above_fact = &j;
    if (!j.contains("min") || inner_hi < 1e299L) continue;
    const auto tol = facts::tolerance_of(j);
    inner_lo = lastd::band(facts::number(j.at("min")), tol, 1).second;
    inner_hi = lastd::band(facts::number(j.at("max")), tol, 1).first;
    if (!tol.tol && !tol.rel && !tol.digits) {
      // Stated at the digits of the text only: the located entries are
      // themselves the bounds.
      inner_lo = std::max(inner_lo, L.scaled(j.at("argmin").get<int>() - 1) * (1 + 1e-12L));
      inner_hi = std::min(inner_hi, L.scaled(j.at("argmax").get<int>() - 1) * (1 - 1e-9L));
    }
  }
  for (const auto& k : options.at("theta_free")) {
    const int kk = k.get<int>() - 1;
    const Real scale = L.scaled(kk) / m.theta[kk];
    Real lo = inner_lo, hi = inner_hi;
    if (above_fact) {
      const Real a = facts::number(above_fact->at("above"));
      bool named = false;
      for (const auto& q : above_fact->at("above_at")) named |= q.get<int>() == kk + 1;
      if (named) lo = std::max(lo, a * (1 + 1e-9L));
      else hi = std::min(hi, a * (1 - 1e-9L));
    }
    L.handle.push_back(kk);
    L.hlo.push_back(lo / scale);
    L.hhi.push_back(hi / scale);
  }
  const int nr = static_cast<int>(L.rows.size());
  int nexact = 0;
  for (const auto& r : L.rows) nexact += r.exact;
  tb.say("  grid by theta: %d rows (%d exact), %zu free theta, weights' RMS %.4Lg, slopes' %.4Lg\n", nr, nexact, L.handle.size(), rms[0], rms[1]);

  // 1. The values onto the grid, batch by batch, theta moving with them.
  const tavrel::builder::MipLimits limits = tavrel::builder::mip_limits(options);
  const Real band = options.value("band", 1e-7);
  const double theta_step = options.value("theta_step", 0.05);
  const int batch = options.value("batch", 50);
  const int repeats = options.value("batch_repeats", 1);
  const int search_last = options.at("last").value("points", 19);
  std::vector<int> freev;
  for (int i = 0; i < n; ++i)
    if (!on_grid[i]) freev.push_back(i);
  auto values = [&](const AtTheta& a, const Vec& yv) { return Vec(a.A * yv); };
  auto solve_free = [&](const std::vector<int>& fv, const char* what) {
    for (Real b = band;; b *= 2) {
      const AtTheta a = at_theta(L, y);
      const Step st = programme(L, a, values(a, y), y, fv, g, b, theta_step, limits, nullptr, cross_in_batches ? &cc : nullptr);
      if (st.ok) {
        take_step(L, y, st);
        move_classes(L.rows, cc, st.moves);
        tb.say("  grid by theta: %s, %zu free: the rows keep %.4g of their widths (exact within %.3Lg), theta steps up to %.3g\n", what, fv.size(), st.t, b,
               *std::max_element(st.du.begin(), st.du.end(), [](double p, double q) { return std::fabs(p) < std::fabs(q); }));
        if (cross_in_batches) tb.say("  grid by theta: %zu entries change class (%s, %d nodes, %.1f s)\n", st.moves.size(), st.status.c_str(), st.nodes, st.seconds);
        return st.t;
      }
      if (b > 1) throw std::runtime_error("grid: the programme has no room at " + std::to_string(fv.size()) + " free values");
    }
  };
  solve_free(freev, "every value free");
  while (static_cast<int>(freev.size()) > search_last) {
    const AtTheta a = at_theta(L, y);
    freev = lastd::round_most_sensitive(freev, y, g, batch, nr, [&](int r) { return L.rows[r].exact; },
                                        [&](int r, int i) { return a.A(r, i); });
    // Formed anew at the theta it left, the programme takes what its first
    // order missed.
    for (int rep = 0; rep < repeats; ++rep) solve_free(freev, rep == 0 ? "batch" : "again");
  }
  // The last points by mixed-integer programmes, each formed anew at the
  // theta the one before left: first each point at its grid value below or
  // above (a binary), then each a grid step either way of its value (an
  // integer), the step of theta narrowing. A programme's first order misses
  // what its theta step changes, so after each one programmes over theta
  // alone meet the exact rows again at the grid values it chose, and the
  // best of these points is kept: a later programme may end worse.
  const Json& last_opt = options.at("last");
  const Real last_band = last_opt.value("band", static_cast<double>(band));
  // The exact rows in units of the plan's "exact_width" there, so that a
  // band below the solver's own tolerance is still held.
  for (auto& r : L.rows)
    if (r.exact) r.width = last_opt.value("exact_width", 1.0);
  bool first = true;
  const double last_polish_step = options.value("polish_step", 0.002);
  double best_t = -INFINITY;
  Vec best_y = y;
  std::vector<double> best_theta = m.theta;
  std::vector<LRow> best_rows = L.rows;  // the classes change with the values
  ClassChange best_cc = cc;
  for (const auto& st : last_opt.at("theta_steps")) {
    const AtTheta a = at_theta(L, y);
    const Vec v = values(a, y);
    const int f = static_cast<int>(freev.size()), gh = static_cast<int>(L.handle.size());
    const Real tstep = st.get<double>();
    Mip mip;
    std::vector<int> b(f), u(gh);
    std::vector<long> base(f);
    std::vector<Real> unit(f);
    Vec moved = v;  // the rows with every point at its base value
    for (int c = 0; c < f; ++c) {
      const int i = freev[c];
      if (first) {
        base[c] = std::clamp(static_cast<long>(std::floor(static_cast<double>((std::exp(y(i)) + g.off) / g.h))), g.lo, g.hi - 1);
        unit[c] = g.y(base[c] + 1) - g.y(base[c]);
        b[c] = mip.add_binary();
      } else {
        base[c] = std::clamp(g.nearest(y(i)), g.lo + 1, g.hi - 1);
        unit[c] = (g.y(base[c] + 1) - g.y(base[c] - 1)) / 2;
        b[c] = mip.add_integer(-1, 1);
      }
      moved += a.A.col(i) * (g.y(base[c]) - y(i));
    }
    for (int c = 0; c < gh; ++c) {
      const int k = L.handle[c];
      const Real lo = std::log(L.hlo[c] / L.m.theta[k]), hi = std::log(L.hhi[c] / L.m.theta[k]);
      u[c] = mip.add_var(static_cast<double>(std::max<Real>(-tstep, std::min<Real>(lo, 0))), static_cast<double>(std::min<Real>(tstep, std::max<Real>(hi, 0))));
    }
    const int t = mip.add_var(-1e3, 1e3, 1);
    mip.maximize();
    auto terms_of = [&](int r, Real width) {
      MipTerms terms;
      for (int c = 0; c < f; ++c) terms.push_back({b[c], static_cast<double>(a.A(r, freev[c]) * unit[c] / width)});
      for (int c = 0; c < gh; ++c) terms.push_back({u[c], static_cast<double>(a.J(r, c) / width)});
      return terms;
    };
    auto inside = [&](MipTerms terms, Real val, Real lo, Real hi, Real width) {
      auto low = terms, high = terms;
      low.push_back({t, -1});
      high.push_back({t, 1});
      mip.add_row(low, static_cast<double>((lo - val) / width), Mip::kInf);
      mip.add_row(high, -Mip::kInf, static_cast<double>((hi - val) / width));
    };
    const std::vector<Crossing> cross = cc.on() ? near_edges(cc.cls, v, cc.room) : std::vector<Crossing>{};
    std::vector<bool> may_cross(nr, false);
    for (const auto& c : cross) may_cross[c.r] = true;
    std::vector<MipTerms> cross_terms(nr);
    for (int r = 0; r < nr; ++r) {
      const LRow& row = L.rows[r];
      const MipTerms terms = terms_of(r, row.width);
      if (row.exact)
        mip.add_row(terms, static_cast<double>((row.lo - moved(r) - last_band) / row.width), static_cast<double>((row.lo - moved(r) + last_band) / row.width));
      else if (may_cross[r]) cross_terms[r] = terms;
      else inside(terms, moved(r), row.lo, row.hi, row.width);
    }
    const std::vector<int> z = add_crossings(mip, t, L.rows, cc.cls, cross, cross_terms, moved);
    if (L.ssum_lo > -1e299L) {
      const Real width = (L.ssum_hi - L.ssum_lo) / 2;
      MipTerms terms;
      for (int c = 0; c < gh; ++c) terms.push_back({u[c], static_cast<double>(L.scaled(L.handle[c]) / width)});
      inside(terms, L.scaled_sum(), L.ssum_lo, L.ssum_hi, width);
    }
    if (!first) {
      // The values where they are and theta unchanged: the point the
      // programmes over theta left, so the search starts from it and ends
      // no worse.
      Real here = INFINITY;
      for (int r = 0; r < nr; ++r)
        if (!L.rows[r].exact) here = std::min(here, std::min(moved(r) - L.rows[r].lo, L.rows[r].hi - moved(r)) / L.rows[r].width);
      if (L.ssum_lo > -1e299L) here = std::min(here, std::min(L.scaled_sum() - L.ssum_lo, L.ssum_hi - L.scaled_sum()) / ((L.ssum_hi - L.ssum_lo) / 2));
      std::vector<std::pair<int, double>> start;
      for (int c = 0; c < f; ++c) start.push_back({b[c], 0});
      for (int c = 0; c < gh; ++c) start.push_back({u[c], 0});
      for (int zc : z) start.push_back({zc, 0});
      start.push_back({t, static_cast<double>(here) - 1e-9});
      mip.set_start(start);
    }
    const auto res = mip.solve(tavrel::builder::mip_limits(last_opt));
    if (!res.solved) throw std::runtime_error("grid: the programme over the last values: " + res.status);
    Step step;
    step.dy = Vec::Zero(n);
    int changed = 0;
    for (int c = 0; c < f; ++c) {
      const long d = std::lround(res.x[b[c]]);
      changed += d != 0;
      step.dy(freev[c]) = g.y(base[c] + d) - y(freev[c]);
    }
    for (int c = 0; c < gh; ++c) step.du.push_back(res.x[u[c]]);
    take_step(L, y, step);
    const auto moves = crossings_taken(cross, z, res.x);
    move_classes(L.rows, cc, moves);
    if (cc.on()) tb.say("  grid by theta: %zu entries near a class edge may cross it, %zu do\n", cross.size(), moves.size());
    tb.say("  grid by theta: the last %d values by a programme (%s, %d nodes, %.1f s, %d off their base): the rows keep %.4g of their widths\n", f,
           res.status.c_str(), res.nodes, res.seconds, changed, res.x[t]);
    first = false;
    double kept = -INFINITY;
    for (int it = 0; it < last_opt.value("polish_rounds", 3); ++it) {
      const AtTheta at = at_theta(L, y);
      const Step ps = programme(L, at, values(at, y), y, {}, g, last_band, last_polish_step, limits);
      if (!ps.ok) {
        kept = -INFINITY;
        break;
      }
      take_step(L, y, ps);
      kept = ps.t;
    }
    tb.say("  grid by theta: then over theta, exact rows within %.3Lg: the rows keep %.4g of their widths\n", last_band, kept);
    if (kept > best_t) best_t = kept, best_y = y, best_theta = m.theta, best_rows = L.rows, best_cc = cc;
  }
  if (best_t == -INFINITY) throw std::runtime_error("grid: no point of the last programmes meets the exact rows");
  y = best_y;
  m.theta = best_theta;
  L.rows = best_rows;
  cc = best_cc;
  tb.say("  grid by theta: the best of the last programmes keeps %.4g of the widths\n", best_t);
  // 2. The programme over theta alone, its step narrowing, until the exact
  // rows stay within the band; then Newton steps (least squares: a
  // prediction through func repeats its direct one) meet them.
  // The exact rows in units of `exact_width` from here, so that a band far
  // below the solver's own tolerance is still held.
  for (auto& r : L.rows)
    if (r.exact) r.width = options.value("exact_width", 1.0);
  // The band narrowed step by step, a few programmes at each; the values
  // may move off the grid within `polish_share` of its tolerance.
  const Vec on_grid_y = y;
  const Real polish_share = options.value("polish_share", 0.0);
  Vec grid_room(n);
  for (int i = 0; i < n; ++i) grid_room(i) = polish_share * static_cast<Real>(gf->tol) / (std::exp(on_grid_y(i)) - g.off);
  // The rows as they are at a theta (not as a programme's first order
  // predicts them): how far the exact rows lie off and how much of their
  // widths the other rows and the sum of the scaled theta keep.
  auto measured = [&](const Vec& v) {
    Real off = 0, keep = INFINITY;
    for (int r = 0; r < nr; ++r) {
      const LRow& row = L.rows[r];
      if (row.exact) off = std::max(off, std::fabs(v(r) - row.lo));
      else keep = std::min(keep, std::min(v(r) - row.lo, row.hi - v(r)) / row.width);
    }
    if (L.ssum_lo > -1e299L) keep = std::min(keep, std::min(L.scaled_sum() - L.ssum_lo, L.ssum_hi - L.scaled_sum()) / ((L.ssum_hi - L.ssum_lo) / 2));
    return std::make_pair(off, keep);
  };
  {
    const double step = options.value("polish_step", 0.002);
    for (const auto& pb : options.at("polish_bands")) {
      const Real polish_band = pb.get<double>();
      for (int it = 0; it < options.value("polish_rounds", 3); ++it) {
        const AtTheta a = at_theta(L, y);
        Room room{on_grid_y - grid_room - y, on_grid_y + grid_room - y};
        const Vec v = values(a, y);
        const auto [off, keep] = measured(v);
        tb.say("  grid by theta: measured, the exact rows off by %.3Lg, the rows keep %.4Lg of their widths\n", off, keep);
        const Step st = programme(L, a, v, y, {}, g, polish_band, step, limits, polish_share > 0 ? &room : nullptr);
        if (!st.ok) throw std::runtime_error("grid: the programme over theta has no room");
        take_step(L, y, st);
        const double most = std::fabs(*std::max_element(st.du.begin(), st.du.end(), [](double p, double q) { return std::fabs(p) < std::fabs(q); }));
        tb.say("  grid by theta: over theta, exact rows within %.3Lg: the rows keep %.4g of their widths, theta steps up to %.3g\n", polish_band, st.t,
               most);
        if (most < 1e-9) break;
      }
    }
  }
  const std::vector<int> distinct = distinct_exact(L);
  const int steps = options.value("newton_steps", 8);
  Real last = INFINITY;
  for (int it = 0; it <= steps; ++it) {
    const AtTheta a = at_theta(L, y);
    const Vec e = exact_residual(L, a, distinct);
    tb.say("  grid by theta: Newton %d, exact rows off by up to %.3Lg\n", it, e.cwiseAbs().maxCoeff());
    if (it == steps || e.cwiseAbs().maxCoeff() > last / 2) break;
    last = e.cwiseAbs().maxCoeff();
    Mat J(e.size(), static_cast<int>(L.handle.size()));
    for (int c = 0; c < e.size(); ++c) J.row(c) = a.J.row(distinct[c]);
    const Vec du = J.completeOrthogonalDecomposition().solve(Vec(-e));
    Step st;
    st.dy = Vec::Zero(n);
    for (int k = 0; k < du.size(); ++k) st.du.push_back(static_cast<double>(du(k)));
    take_step(L, y, st);
  }
  for (int k : L.handle) m.theta[k] = tavrel::builder::round15(m.theta[k]);

  // 3. What the written theta leaves of the exact rows, by the least change
  // of y within a share of the grid's tolerance.
  AtTheta a = at_theta(L, y);
  {
    const Real share = options.value("slack_share", 0.2);
    if (share + polish_share > 1) throw std::runtime_error("grid: the shares of the tolerance add up to more than it");
    Vec slack(n);
    for (int i = 0; i < n; ++i) slack(i) = share * static_cast<Real>(gf->tol) / (std::exp(y(i)) - g.off);
    const Vec e = exact_residual(L, a, distinct);
    // A point at an end of the range other than the located one is a tie
    // that the last bits would decide: such points stay where they are and
    // the located point is set a tenth of its share beyond the outermost
    // of them.
    std::vector<std::pair<int, Real>> held;  // a point and its u
    for (int end = 0; end < 2; ++end) {
      const int at = (end == 0 ? range->argmin : range->argmax) - 1;
      const long value = end == 0 ? end_lo : end_hi;
      Real outer = y(at);
      bool tie = false;
      for (int i = 0; i < n; ++i)
        if (i != at && g.nearest(y(i)) == value) {
          held.push_back({i, 0});
          outer = end == 0 ? std::min(outer, y(i)) : std::max(outer, y(i));
          tie = true;
        }
      if (tie) {
        const Real target = outer + (end == 0 ? -0.1L : 0.1L) * slack(at);
        held.push_back({at, end == 0 ? std::min<Real>(0, (target - y(at)) / slack(at)) : std::max<Real>(0, (target - y(at)) / slack(at))});
      }
    }
    const int ne = static_cast<int>(e.size()), nh = static_cast<int>(held.size());
    Mat A = Mat::Zero(ne + nh, n);
    Vec rhs(ne + nh);
    for (int c = 0; c < ne; ++c) A.row(c) = a.A.row(distinct[c]).cwiseProduct(slack.transpose()), rhs(c) = -e(c);
    for (int c = 0; c < nh; ++c) {
      const int i = held[c].first;
      A(ne + c, i) = 1;
      rhs(ne + c) = held[c].second;
    }
    const Vec u = A.completeOrthogonalDecomposition().solve(rhs);
    if (nh) tb.say("  grid by theta: %d points at an end of the range held apart\n", nh);
    // A located end may go past its share by what the polishing moved the
    // points tied with it (the shares add up to less than the tolerance).
    Vec free_u = u;
    for (const auto& [i, ui] : held) free_u(i) = std::min<Real>(std::fabs(u(i)), 1);
    tb.say("  grid by theta: written theta leaves the exact rows off by %.3Lg; the slack takes %.3Lg of its share\n", e.cwiseAbs().maxCoeff(),
           free_u.cwiseAbs().maxCoeff());
    if (free_u.cwiseAbs().maxCoeff() > 1) throw std::runtime_error("grid: the slack does not reach the exact rows");
    y += slack.cwiseProduct(u);
    a = at_theta(L, y);
  }
  {
    std::vector<int> every_exact;
    for (int r = 0; r < nr; ++r)
      if (L.rows[r].exact) every_exact.push_back(r);
    const Vec e = exact_residual(L, a, every_exact);
    const Vec v = a.C * a.w;
    int broken = 0;
    for (int r = 0; r < nr; ++r) {
      if (L.rows[r].exact) continue;
      if (v(r) < L.rows[r].lo || v(r) > L.rows[r].hi) {
        tb.say("  grid by theta: %s at %.17Lg outside [%.17Lg, %.17Lg]\n", L.rows[r].id.c_str(), v(r), L.rows[r].lo, L.rows[r].hi);
        ++broken;
      }
    }
    const Real ss = L.scaled_sum();
    if (ss < L.ssum_lo || ss > L.ssum_hi) tb.say("  grid by theta: the scaled theta sum %.10Lg outside its band\n", ss), ++broken;
    tb.say("  grid by theta: exact rows off by %.3Lg, %d other rows broken\n", e.cwiseAbs().maxCoeff(), broken);
    if (broken) throw std::runtime_error("grid: " + std::to_string(broken) + " rows broken after the theta step");
  }

  // The weights and slopes to 15 digits, equal ones apart, and the last
  // digits of the weights set the sums, the orthogonality kept.
  std::set<int> stated_p, stated_b;
  for (const auto& [j, v] : exact_at) (j < n ? stated_p : stated_b).insert(j < n ? j : j - n);
  for (int i = 0; i < n; ++i) m.pcoef[i] = exact_at.count(i) ? static_cast<double>(exact_at.at(i)) : tavrel::builder::round15(a.w(i));
  for (int k = 0; k <= nin; ++k) m.beta[k] = exact_at.count(n + k) ? static_cast<double>(exact_at.at(n + k)) : tavrel::builder::round15(a.w(n + k));
  const int moved = lastd::separate(m.pcoef, stated_p) + lastd::separate(m.beta, stated_b);
  tb.say("  grid by theta: %d equal values moved apart\n", moved);
  double keep_above = 0;
  for (const auto* e : list.of<facts::Extreme>("pcoef"))
    if (e->which == "min_abs") keep_above = 1.01 * e->value;
  lastd::Orthogonality orth;
  for (const auto& f : list.all())
    if (std::holds_alternative<facts::Orthogonal>(f.value)) {
      orth.s = &s;
      if (f.json->contains("tol")) orth.tol = facts::number(f.json->at("tol"));
      if (f.json->contains("rel")) orth.rel = facts::number(f.json->at("rel"));
    }
  orth.start(m.pcoef);
  // The values at the points from the weights and slopes as they stand.
  const Mat M = L.bordered();
  auto point_values = [&]() {
    Vec w(N);
    for (int i = 0; i < n; ++i) w(i) = m.pcoef[i];
    for (int k = 0; k <= nin; ++k) w(n + k) = m.beta[k];
    return Vec(M.topRows(n) * w);
  };
  auto largest_deviation = [&](const char* when) {
    const Vec yn = point_values();
    int at = 0;
    for (int i = 0; i < n; ++i)
      if (g.distance(yn(i)) > g.distance(yn(at))) at = i;
    tb.say("  grid by theta: %s, the values lie within %.3Lg of the grid (point %d)\n", when, g.distance(yn(at)), at + 1);
  };
  const Real least_kept = std::fabs(static_cast<Real>(keep_above));
  // "max_dev" {"room"}: the stated largest deviation of the values from
  // their grid. One free weight below 0.1 in magnitude sets the deviation at
  // its own point (its correlation there is 1) to the stated size, on the
  // side it lies; the sums' last-digit steps after it keep that point within
  // `room` of the stated digit's half unit of it and every other point
  // within the stated size and that room (or where it is, if beyond).
  lastd::PointValues held_values;
  const Mat corr = M.topLeftCorner(n, n);
  int aimed = -1;
  const Json* max_dev_fact = nullptr;
  if (options.contains("max_dev")) {
    for (const auto& f : every.all())  // declared not met until it holds
      if (const auto* c = std::get_if<facts::Custom>(&f.value); c && c->check == "d10m_points_max_dev") max_dev_fact = f.json;
    if (!max_dev_fact) throw std::runtime_error("max_dev: no stated largest deviation among the facts");
    const Json* fact = max_dev_fact;
    const Real target = facts::number(fact->at("value"));
    const Real half = facts::tolerance_of(*fact).half_digit(static_cast<double>(target));
    const Real room = options.at("max_dev").value("room", 0.4) * half;
    // "hold": the band every point, the aimed one too, keeps through the
    // sums' last digits (default: the other points within `room` of the
    // stated size, the aimed one within `room` of it). A weight's step moves
    // all the values together (their correlations are about 0.5), so the
    // aimed point held at the stated size can leave the exact sum no step;
    // "slope_below" sets the size again after the sums.
    const bool hold_set = options.at("max_dev").contains("hold");
    const Real hold = hold_set ? options.at("max_dev").at("hold").get<double>() * half : room;
    const Vec yn = point_values();
    std::vector<Real> grid_v(n), dev(n);
    for (int i = 0; i < n; ++i) {
      const Real v = std::exp(yn(i)) + g.off;
      grid_v[i] = std::nearbyint(v / g.h) * g.h, dev[i] = v - grid_v[i];
    }
    auto y_of = [&](Real v) { return std::log(v - g.off); };
    held_values.corr = &corr;
    held_values.y.assign(yn.data(), yn.data() + n);
    held_values.lo.resize(n), held_values.hi.resize(n);
    int beyond = 0;
    for (int i = 0; i < n; ++i) {
      held_values.lo[i] = std::min(y_of(grid_v[i] - target - hold), yn(i));
      held_values.hi[i] = std::max(y_of(grid_v[i] + target + hold), yn(i));
      beyond += std::fabs(dev[i]) > target + hold;
    }
    std::vector<int> order;
    for (int i = 0; i < n; ++i)
      if (!stated_p.count(i) && std::fabs(m.pcoef[i]) < 0.1 && std::fabs(m.pcoef[i]) > least_kept) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return std::fabs(dev[a]) > std::fabs(dev[b]); });
    for (int i : order) {
      const Real side = dev[i] < 0 ? -1 : 1;
      const Real lo = y_of(grid_v[i] + side * (side > 0 ? target - room : target + room));
      const Real hi = y_of(grid_v[i] + side * (side > 0 ? target + room : target - room));
      const long k = std::lround(static_cast<double>((y_of(grid_v[i] + side * target) - yn(i)) / tavrel::builder::unit15(m.pcoef[i])));
      const double now = tavrel::builder::step15(m.pcoef[i], k);
      if (std::signbit(now) != std::signbit(m.pcoef[i]) || std::fabs(now) <= least_kept) continue;
      const Real d = static_cast<Real>(now) - m.pcoef[i];
      lastd::PointValues trial = held_values;
      if (!hold_set) trial.lo[i] = lo, trial.hi[i] = hi;
      if (!trial.keeps(i, d) || !orth.keeps(i, d)) continue;
      trial.move(i, d);
      orth.move(i, d);
      held_values = trial;
      m.pcoef[i] = now;
      aimed = i;
      break;
    }
    if (aimed < 0) throw std::runtime_error("max_dev: no weight sets a point's deviation to the stated size");
    tb.say("  grid by theta: weight %d sets the deviation at its point to %.3Lg (%d points beyond the stated size and its room)\n", aimed + 1,
           std::exp(held_values.y[aimed]) + g.off - grid_v[aimed], beyond);
    if (const int apart = lastd::separate(m.pcoef, stated_p)) tb.say("  grid by theta: %d equal values moved apart\n", apart), orth.start(m.pcoef);
  }
  // "orthogonal_worst" {"share", "others"}: the input the facts name as
  // where the sums are relatively largest gets its sum at `share` of its
  // bound, every other input's sum near zero, and the last-digit steps
  // after it keep every other one below `others` of that relative size
  // (the double sums in index order differ from the exact ones by about a
  // tenth of the bound, so the order holds in both).
  if (options.contains("orthogonal_worst") && orth.s) {
    const Json& opt = options.at("orthogonal_worst");
    int worst = 0;
    for (const auto& f : list.all())
      if (const auto* c = std::get_if<facts::Custom>(&f.value); c && c->check == "d10m_orthogonal_worst") worst = f.json->at("input").get<int>();
    if (worst == 0) throw std::runtime_error("orthogonal_worst: no stated worst input among the facts");
    const Vec before = trend_sums(m.pcoef, s);
    Real mag = 0;
    for (int i = 0; i < n; ++i) mag += std::fabs(static_cast<Real>(m.pcoef[i]) * s.at(i + 1, worst));
    Real bound = orth.rel * mag;
    if (orth.tol > 0) bound = std::min<Real>(bound, orth.tol);
    const Real share = opt.value("share", 0.7), target = std::copysign(share * bound, before(worst) == 0 ? 1.0L : before(worst));
    const int moved = set_worst_orthogonality(m.pcoef, s, stated_p, least_kept, worst, target, corr, aimed);
    orth.start(m.pcoef);
    const Real rel_worst = std::fabs(orth.sum[worst - 1]) / orth.abs[worst - 1];
    Real rel_other = 0;
    for (int k = 1; k <= nin; ++k)
      if (k != worst) rel_other = std::max(rel_other, std::fabs(orth.sum[k - 1]) / orth.abs[k - 1]);
    orth.worst = worst;
    orth.worst_lo = 0.9L * std::fabs(target), orth.worst_hi = std::min<Real>(1.1L * std::fabs(target), 0.95L * bound);
    orth.others_rel = std::max<Real>(opt.value("others", 0.15) * std::fabs(target) / mag, rel_other);
    tb.say("  grid by theta: %d weights set the sum at input %d to %.4Lg of its terms (bound %.4Lg); the others at most %.4Lg\n", moved, worst,
           rel_worst, bound / mag, rel_other);
    if (std::fabs(orth.sum[worst - 1]) < orth.worst_lo || std::fabs(orth.sum[worst - 1]) > orth.worst_hi)
      throw std::runtime_error("orthogonal_worst: the sum at the stated input is not where it was set");
    if (const int apart = lastd::separate(m.pcoef, stated_p)) tb.say("  grid by theta: %d equal values moved apart\n", apart), orth.start(m.pcoef);
    largest_deviation("after the orthogonality's last digits");
  }
  // The values where the steps above left them: a point beyond its band is
  // held where it is.
  if (held_values.corr) {
    const Vec now = point_values();
    for (int i = 0; i < n; ++i) {
      held_values.y[i] = now(i);
      held_values.lo[i] = std::min(held_values.lo[i], now(i)), held_values.hi[i] = std::max(held_values.hi[i], now(i));
    }
    tb.say("  grid by theta: the aimed point's deviation is %.3Lg\n", std::exp(now(aimed)) + g.off - std::nearbyint((std::exp(now(aimed)) + g.off) / g.h) * g.h);
  }
  lastd::set_sums(m.pcoef, stated_p, keep_above, orth, list, tb.rng(), tb, held_values.corr ? &held_values : nullptr);
  largest_deviation("at the end");
  // The step by the program's own values runs when the plan names the slopes
  // it may move (g18's committed table was built before it).
  if (held_values.corr && options.at("max_dev").contains("slope_below")) {
    const Json& opt = options.at("max_dev");
    const Real target = facts::number(max_dev_fact->at("value"));
    Real least_slope = 0;  // a stated smallest magnitude of the slopes stays below them all
    for (const auto* e : list.of<facts::Extreme>("beta"))
      if (e->which == "min_abs") least_slope = std::fabs(static_cast<Real>(e->value)) * 1.01L;
    tavrel::builder::g18::aim_program_deviation(m, s, corr, stated_b, least_slope, max_dev_fact->at("decimals").get<int>(), target,
                                                opt.value("room", 0.4) * facts::tolerance_of(*max_dev_fact).half_digit(static_cast<double>(target)),
                                                opt, tb);
  }
  tb.model = m;
  tb.model_ready = true;
}

}  // namespace

TAVREL_BUILD_STAGE(g13_g18_grid_values_by_theta) { linear_trend(tb, options); }
