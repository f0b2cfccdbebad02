// The directed last-digit moves of the D56 models (steer_values): a value
// stated to the last bit at a far input, several units from where the
// weights put it, is reached by moving the weights with the largest terms
// there by hundreds of units of their 15th digit, while every design-point
// value stays within its limit and the stated sum keeps its window.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "d56_stated_predictions.h"

namespace tavrel::builder {
namespace {

using Json = nlohmann::json;

// Twelve points in two inputs; the point at (2.2, 2.2) is the one nearest
// the far input (2.6, 2.6) (its term there about 0.02 of its weight, the
// others' below 1e-3), and its weight is below 1, so one unit of its 15th
// digit moves the value there by about 0.006 of a unit in the last place:
// a unit needs a move of about 170.
struct Fixture {
  DesignSetData set;
  ModelData m;
  std::vector<double> x = {2.6, 2.6};
  Fixture() {
    const double pts[12][2] = {{0.7, 0.7}, {1.0, 1.9}, {1.3, 0.9}, {1.6, 1.5}, {1.9, 0.8}, {2.2, 2.2},
                               {0.8, 1.6}, {1.1, 1.2}, {1.4, 2.0}, {1.7, 1.0}, {2.0, 1.7}, {0.9, 2.1}};
    set.name = "T";
    set.npts = 12;
    set.nin = 2;
    set.s.resize(24);
    for (int i = 0; i < 12; ++i)
      for (int k = 0; k < 2; ++k) set.s[static_cast<std::size_t>(k) * 12 + i] = pts[i][k];
    m.set = "T";
    m.nin = 2;
    m.npts = m.nused = 12;
    m.p = 1.9;
    m.theta = {12, 10};
    m.beta = {16.5, 0, 0};
    m.pcoef = {3.21456789012345, -7.65432109876543, 12.3456789012345, -4.56789012345678, 2.34567890123456, -0.523825449566538,
               5.67890123456789, -9.87654321098765, 1.23456789012345, -6.54321098765432, 8.76543210987654, -0.948136410819015};
  }
  Json facts_with(double value) const {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", value);
    return Json::array({{{"id", "far"}, {"kind", "custom"}, {"check", "d56_predict_exact"}, {"x", {"2.6", "2.6"}}, {"value", buf}}});
  }
  double out(const std::vector<double>& p) const {
    const auto t = values_detail::target_of(m, set, x, values_detail::Arith::extended, 0);
    return values_detail::out_of(t, p);
  }
};

// The exact sum of the weights stays within `w` of where it started.
struct SumWindow {
  double start, w;
  bool operator()(const std::vector<double>& p) const { return std::fabs(facts::exact_sum(p) - start) <= w; }
};

TEST(SteerValues, ReachesAValueUnitsAwayWithinTheLimits) {
  Fixture f;
  const Mat R = correlation_matrix(tables_of(f.m, f.set));
  const std::vector<double> p0 = f.m.pcoef;
  const double v0 = f.out(p0);
  std::vector<int> movable;
  for (int j = 0; j < 12; ++j) movable.push_back(j);
  const long double limit = 1e-12L;
  const SumWindow keep{facts::exact_sum(p0), 1e-15};
  for (int units : {2, 3, -3}) {
    double want = v0;
    for (int u = 0; u < std::abs(units); ++u) want = std::nextafter(want, units > 0 ? INFINITY : -INFINITY);
    f.m.pcoef = p0;
    const int missed = steer_values(f.m, f.set, f.facts_with(want), movable, 50, 4e-12L, false, keep, R,
                                    std::vector<long double>(12, 0.0L), limit);
    SCOPED_TRACE(units);
    EXPECT_EQ(missed, 0);
    EXPECT_EQ(f.out(f.m.pcoef), want);
    EXPECT_TRUE(keep(f.m.pcoef));
    // Every design-point value moved by at most the limit.
    for (int i = 0; i < 12; ++i) {
      long double d = 0;
      for (int j = 0; j < 12; ++j) d += R(i, j) * (static_cast<long double>(f.m.pcoef[j]) - p0[j]);
      EXPECT_LE(std::fabs(d), limit) << "design point " << i + 1;
    }
  }
}

TEST(SteerValues, ReportsTheMissWhenTheLimitLeavesNoRoom) {
  Fixture f;
  const Mat R = correlation_matrix(tables_of(f.m, f.set));
  const std::vector<double> p0 = f.m.pcoef;
  const double want = std::nextafter(std::nextafter(std::nextafter(f.out(p0), INFINITY), INFINITY), INFINITY);
  std::vector<int> movable;
  for (int j = 0; j < 12; ++j) movable.push_back(j);
  const SumWindow keep{facts::exact_sum(p0), 1e-15};
  // Design-point values held within 1e-20: no move of a unit fits.
  const int missed = steer_values(f.m, f.set, f.facts_with(want), movable, 50, 4e-12L, false, keep, R,
                                  std::vector<long double>(12, 0.0L), 1e-20L);
  EXPECT_EQ(missed, 1);
  EXPECT_EQ(f.m.pcoef, p0);
}

}  // namespace
}  // namespace tavrel::builder
