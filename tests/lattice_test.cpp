// The closest-vector search of the grid stages: integer moves whose combined
// effect meets linear conditions, by embedding (the default), nearest planes
// or exact enumeration.
#include "lattice.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

using tavrel::builder::closest_combination;
using tavrel::builder::reduced_move_basis;
using tavrel::builder::LatticeSearch;
using tavrel::builder::Mat;
using tavrel::builder::Real;
using tavrel::builder::Vec;

namespace {

// What the search minimises: the whitened miss of the conditions at `scale`
// against the unit cost of every move.
long double objective(const Mat& steps, const Vec& residual, long double tol, long double scale, const std::vector<long>& d) {
  Vec comb = -residual;
  for (int i = 0; i < steps.cols(); ++i) comb += steps.col(i) * static_cast<Real>(d[i]);
  long double cost = 0;
  for (long v : d) cost += static_cast<long double>(v) * v;
  return (comb / tol).squaredNorm() * scale * scale + cost;
}

// Four conditions on six moves, steps of irrational-looking size: a small
// lattice whose exact closest vector a brute force over [-3, 3]^6 finds.
struct SmallLattice {
  Mat steps{4, 6};
  Vec residual{4};
  long double tol = 0.5L, scale = 3;
  SmallLattice() {
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 6; ++c) steps(r, c) = std::sin(1.7L * (r + 1) + 0.9L * c * c) * 2.3L;
    for (int r = 0; r < 4; ++r) residual(r) = 1.37L * (r + 1) - 2.1L;
  }
  Mat metric() const { return Mat(Vec::Constant(4, tol * tol).asDiagonal()); }
};

TEST(ClosestCombination, MeetsConditionsThatAnExactMoveMeets) {
  // Integer steps and a residual that one move meets exactly: both searches
  // must find a combination that meets it to rounding.
  Mat steps(3, 5);
  steps << 3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9;
  const std::vector<long> move{2, -1, 0, 3, -2};
  Vec residual = Vec::Zero(3);
  for (int i = 0; i < 5; ++i) residual += steps.col(i) * static_cast<Real>(move[i]);
  const Mat metric = Mat(Vec::Constant(3, 1e-6L).asDiagonal());
  using Method = LatticeSearch::Method;
  for (Method method : {Method::embedding, Method::nearest_plane, Method::enumeration}) {
    LatticeSearch search;
    search.method = method;
    const auto d = closest_combination(steps, residual, metric, 1e6L, search);
    ASSERT_EQ(d.size(), 5u) << "method " << static_cast<int>(method);
    Vec comb = Vec::Zero(3);
    for (int i = 0; i < 5; ++i) comb += steps.col(i) * static_cast<Real>(d[i]);
    EXPECT_LT((comb - residual).cwiseAbs().maxCoeff(), 1e-9L) << "method " << static_cast<int>(method);
  }
}

TEST(ClosestCombination, EnumerationFindsTheExactClosestVector) {
  const SmallLattice s;
  long double best = std::numeric_limits<long double>::infinity();
  std::vector<long> d(6);
  for (long i = 0; i < 7 * 7 * 7 * 7 * 7 * 7; ++i) {
    long k = i;
    for (int c = 0; c < 6; ++c) d[c] = k % 7 - 3, k /= 7;
    best = std::min(best, objective(s.steps, s.residual, s.tol, s.scale, d));
  }
  LatticeSearch search;
  search.method = LatticeSearch::Method::enumeration;
  const auto found = closest_combination(s.steps, s.residual, s.metric(), s.scale, search);
  ASSERT_EQ(found.size(), 6u);
  // The lattice is scaled to integers before the search: allow that rounding.
  EXPECT_NEAR(static_cast<double>(objective(s.steps, s.residual, s.tol, s.scale, found)), static_cast<double>(best),
              1e-6 * static_cast<double>(best) + 2);
  // The other searches are heuristics: they may not beat the exact one.
  LatticeSearch planes;
  planes.method = LatticeSearch::Method::nearest_plane;
  for (const auto& other : {closest_combination(s.steps, s.residual, s.metric(), s.scale),
                            closest_combination(s.steps, s.residual, s.metric(), s.scale, planes)}) {
    if (!other.empty()) {
      EXPECT_GE(objective(s.steps, s.residual, s.tol, s.scale, other),
                objective(s.steps, s.residual, s.tol, s.scale, found) - 2);
    }
  }
}

TEST(ClosestCombination, ReadsTheSearchFromThePlan) {
  const auto defaults = tavrel::builder::lattice_search(nlohmann::json::object());
  EXPECT_EQ(defaults.block, 10);
  EXPECT_EQ(defaults.tours, 0);
  EXPECT_EQ(defaults.method, LatticeSearch::Method::embedding);
  const auto read = tavrel::builder::lattice_search(nlohmann::json::parse(R"({"lattice": {"block": 24, "tours": 3, "method": "nearest_plane"}})"));
  EXPECT_EQ(read.block, 24);
  EXPECT_EQ(read.tours, 3);
  EXPECT_EQ(read.method, LatticeSearch::Method::nearest_plane);
  EXPECT_THROW(tavrel::builder::lattice_search(nlohmann::json::parse(R"({"lattice": {"method": "nearest"}})")),
               std::runtime_error);
  // Bounded tours reduce as well: the exact move is still found.
  LatticeSearch bounded;
  bounded.block = 4;
  bounded.tours = 2;
  const SmallLattice s;
  EXPECT_EQ(closest_combination(s.steps, s.residual, s.metric(), s.scale, bounded).size(), 6u);
}

TEST(ReducedMoveBasis, IsABasisOfEveryMoveAndItsNearestPlaneIsTheSearchs) {
  // The reduced rows must span every integer move (unimodular: determinant
  // +-1), or a search over them would miss grid vectors; the combination it
  // gives is the nearest-plane search's, which lies in that lattice.
  const SmallLattice s;
  LatticeSearch planes;
  planes.method = LatticeSearch::Method::nearest_plane;
  planes.block = 4;
  const auto basis = reduced_move_basis(s.steps, s.residual, s.metric(), s.scale, planes);
  ASSERT_EQ(basis.rows.size(), 6u);
  Mat u(6, 6);
  for (int r = 0; r < 6; ++r) {
    ASSERT_EQ(basis.rows[r].size(), 6u);
    for (int i = 0; i < 6; ++i) u(r, i) = static_cast<Real>(basis.rows[r][i]);
  }
  EXPECT_NEAR(static_cast<double>(std::fabs(u.determinant())), 1.0, 1e-9);
  EXPECT_EQ(basis.nearest, closest_combination(s.steps, s.residual, s.metric(), s.scale, planes));
  // A residual that one move meets exactly is met by the nearest planes.
  Mat steps(3, 5);
  steps << 3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9;
  const std::vector<long> move{2, -1, 0, 3, -2};
  Vec residual = Vec::Zero(3);
  for (int i = 0; i < 5; ++i) residual += steps.col(i) * static_cast<Real>(move[i]);
  const auto exact = reduced_move_basis(steps, residual, Mat(Vec::Constant(3, 1e-6L).asDiagonal()), 1e6L, planes);
  ASSERT_EQ(exact.nearest.size(), 5u);
  Vec comb = Vec::Zero(3);
  for (int i = 0; i < 5; ++i) comb += steps.col(i) * static_cast<Real>(exact.nearest[i]);
  EXPECT_LT((comb - residual).cwiseAbs().maxCoeff(), 1e-9L);
}

}  // namespace
