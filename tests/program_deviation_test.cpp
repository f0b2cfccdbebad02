// The largest deviation of the design-point values from their grid, set by
// steps of the free slopes and judged by the program's own values
// (g18::aim_program_deviation): the values the builder forms from its
// correlations must be the prediction's bit for bit, the deviation must
// land where the prediction puts it (not only where an extended-precision
// sum would), the weights and the fixed slopes must not move, and a
// deviation that the slopes cannot set must fail the stage, not pass.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "decimals.h"
#include "grid_set_fixture.h"
#include "g18_program_deviation.h"
#include "kriging.h"

namespace tavrel::builder {
namespace {

using Json = nlohmann::json;

// Forty points in six inputs on a 0.05 grid, on the log scale with an
// offset as g18; small slopes; weights solved so that the value at point r
// is a two-decimal number plus dev(r), dev spread over [lo, hi] and one
// point at `far` (the one the step must bring in), in extended precision:
// the prediction's own rounding moves them by up to about 1.5e-13 more.
struct Fixture {
  DesignSetData set;
  ModelData m;
  Mat corr;
  Fixture(Real lo, Real hi, Real far) {
    const int n = 40, nin = 6;
    testing::FixtureDraws draw{4242};
    set = testing::grid_set(n, nin, 71, draw);
    m = model_over(set, "t");
    m.uselog = 1, m.offset = -8.71871717655687;
    m.theta.assign(nin, 0.5);
    m.beta = {1.97769353847034};
    for (int k = 0; k < nin; ++k) m.beta.push_back(round15((draw() - 0.3) * 0.006));
    corr = correlation_matrix(tables_of(m, set));
    Vec y(n);
    for (int i = 0; i < n; ++i) {
      const Real dev = i == 7 ? far : lo + (hi - lo) * static_cast<Real>(draw());
      Real trend = m.beta[0];
      for (int k = 1; k <= nin; ++k) trend += static_cast<Real>(m.beta[k]) * set.at(i + 1, k);
      y(i) = std::log(std::floor(600 + draw() * 1800) / 100 + dev - static_cast<Real>(m.offset)) - trend;
    }
    const Vec w = Solver(corr).solve(y);
    for (int i = 0; i < n; ++i) m.pcoef.push_back(round15(static_cast<double>(w(i))));
  }
  // The values as the fact check takes them: the prediction at each point.
  std::vector<double> predicted() const {
    std::vector<double> v, x(set.nin), dxp(set.npts * set.nin);
    const ModelTables t = tables_of(m, set);
    for (int i = 1; i <= set.npts; ++i) {
      for (int k = 1; k <= set.nin; ++k) x[k - 1] = set.at(i, k);
      v.push_back(predict_reference(t, x.data(), dxp.data()));
    }
    return v;
  }
};

TEST(ProgramDeviation, BuilderValuesAreThePredictionBitForBit) {
  const Fixture f(-3e-13L, 2.5e-13L, -6.5e-13L);
  const std::vector<double> mine = point_predictions(tables_of(f.m, f.set), f.corr), theirs = f.predicted();
  for (int i = 0; i < f.set.npts; ++i) EXPECT_EQ(mine[i], theirs[i]) << "point " << i + 1;
}

// From a start whose worst point lies beyond the band on either side, the
// prediction's largest deviation lands within 0.3e-13 of 5e-13; the weights
// and the fixed slopes stay, every slope keeps its sign.
TEST(ProgramDeviation, LargestDeviationLandsByThePrediction) {
  struct Case {
    Real lo, hi, far;
  };
  for (const Case c : {Case{-3e-13L, 2.5e-13L, -8e-13L}, Case{-2.5e-13L, 3e-13L, 8e-13L}, Case{-0.5e-13L, 0.5e-13L, 2e-13L}}) {
    SCOPED_TRACE(static_cast<double>(c.far));
    Fixture f(c.lo, c.hi, c.far);
    const Real before = g18::largest_program_deviation(f.predicted(), 2);
    ASSERT_GT(std::fabs(before - 5e-13L), 0.5e-13L);  // the start is off the band
    const ModelData start = f.m;
    const std::set<int> fixed = {0, 2};
    g18::aim_program_deviation(f.m, f.set, f.corr, fixed, 0, 2, 5e-13L, 0.3e-13L, Json::object(), TableBuild{});
    EXPECT_NEAR(static_cast<double>(g18::largest_program_deviation(f.predicted(), 2)), 5e-13, 0.3e-13);
    EXPECT_EQ(f.m.pcoef, start.pcoef);
    int moved = 0;
    for (int k = 0; k <= f.set.nin; ++k) {
      if (fixed.count(k)) {
        EXPECT_EQ(f.m.beta[k], start.beta[k]) << "slope " << k;
      }
      EXPECT_EQ(std::signbit(f.m.beta[k]), std::signbit(start.beta[k])) << "slope " << k;
      moved += f.m.beta[k] != start.beta[k];
    }
    EXPECT_GT(moved, 0);
  }
}

// A spread the slopes cannot bring within the stated size, and no free
// slope at all: the step throws.
TEST(ProgramDeviation, FailsWhereItCannotLand) {
  Fixture wide(-6e-13L, 6e-13L, 9e-13L);
  EXPECT_THROW(g18::aim_program_deviation(wide.m, wide.set, wide.corr, {}, 0, 2, 2e-13L, 0.3e-13L, Json::object(), TableBuild{}),
               std::runtime_error);
  Fixture f(-3e-13L, 2.5e-13L, -6.5e-13L);
  EXPECT_THROW(g18::aim_program_deviation(f.m, f.set, f.corr, {1, 2, 3, 4, 5, 6}, 0, 2, 5e-13L, 0.3e-13L, Json::object(), TableBuild{}),
               std::runtime_error);
}

}  // namespace
}  // namespace tavrel::builder
