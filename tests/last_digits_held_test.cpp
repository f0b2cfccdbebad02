// The last-digit steps that set the sums of the weights (set_sums) while
// the design-point values and the orthogonality's worst input are held:
// every value must stay in its band on every path of the steps, the input
// named worst keeps its sum in its band and every other input stays below
// the relative size it is given, and the guard must bind (without it the
// same steps move the values beyond the band).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "decimals.h"
#include "grid_set_fixture.h"
#include "g11_g13_last_digits.h"

namespace tavrel::builder {
namespace {

using Json = nlohmann::json;
namespace lastd = g11_g13;

// Sixty points in three inputs on a 0.05 grid; weights of three sizes
// (about 1, 0.05 and 0.002, so units of the 15th digit of 1e-15, 1e-17 and
// 1e-18), orthogonal to the constant and the inputs up to their rounding
// but for input 2, whose sum is set to 5e-13.
struct Fixture {
  DesignSetData set;
  std::vector<double> p;
  Mat corr;
  Fixture() {
    const int n = 60, nin = 3;
    testing::FixtureDraws draw{12345};
    set = testing::grid_set(n, nin, 31, draw);
    Vec w(n);
    for (int i = 0; i < n; ++i) w(i) = (draw() - 0.5) * (i < 20 ? 2 : i < 40 ? 0.1 : 0.004);
    // Out of the span of the constant and inputs 1 and 3; input 2's part
    // scaled to a sum of 5e-13.
    Mat F(n, 3), X2(n, 1);
    for (int i = 0; i < n; ++i) F(i, 0) = 1, F(i, 1) = set.at(i + 1, 1), F(i, 2) = set.at(i + 1, 3), X2(i, 0) = set.at(i + 1, 2);
    auto project = [&](const Vec& v) { return Vec(v - F * (F.transpose() * F).ldlt().solve(F.transpose() * v)); };
    w = project(w);
    const Vec x2 = project(X2.col(0));
    w -= x2 * (x2.dot(w) / x2.dot(x2));
    w += x2 * (5e-13L / x2.dot(X2.col(0)));
    for (int i = 0; i < n; ++i) p.push_back(round15(static_cast<double>(w(i))));
    corr.resize(n, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        Real d = 0;
        for (int k = 1; k <= nin; ++k) d += 3 * std::pow(std::fabs(static_cast<Real>(set.at(i + 1, k) - set.at(j + 1, k))), 1.9L);
        corr(i, j) = std::exp(-d);
      }
  }
  Real exact_sum_of(const std::vector<double>& q) const { return static_cast<Real>(static_cast<long double>(lastd::quad_sum(q))); }
};

// An exact sum 1.5e-15 away from where the weights start, two digits.
Json sum_facts(const std::vector<double>& p) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.1e", static_cast<double>(static_cast<long double>(lastd::quad_sum(p))) + 1.5e-15);
  return Json::array({{{"id", "sum"}, {"kind", "sum"}, {"table", "pcoef"}, {"order", "exact"}, {"value", buf}, {"digits", 2}}});
}

// The orthogonality within 2e-12; with `band`, input 2's sum within `band`
// of where it starts and the others within 1.2 times the largest relative
// size among them at the start.
lastd::Orthogonality orthogonality(const Fixture& f, const std::vector<double>& p, Real band) {
  lastd::Orthogonality o;
  o.s = &f.set;
  o.tol = 2e-12;
  o.start(p);
  if (band > 0) {
    o.worst = 2;
    o.worst_lo = std::fabs(o.sum[1]) - band, o.worst_hi = std::fabs(o.sum[1]) + band;
    o.others_rel = 1.2L * std::max(std::fabs(o.sum[0]) / o.abs[0], std::fabs(o.sum[2]) / o.abs[2]);
  }
  return o;
}

lastd::PointValues held(const Fixture& f, const std::vector<double>& p, Real room) {
  lastd::PointValues v;
  v.corr = &f.corr;
  for (int i = 0; i < f.set.npts; ++i) {
    Real y = 0;
    for (int j = 0; j < f.set.npts; ++j) y += f.corr(i, j) * p[j];
    v.y.push_back(y), v.lo.push_back(y - room), v.hi.push_back(y + room);
  }
  return v;
}

// The largest move of a value from where the weights `from` put it.
Real largest_move(const Fixture& f, const std::vector<double>& from, const std::vector<double>& to) {
  Real most = 0;
  for (int i = 0; i < f.set.npts; ++i) {
    Real d = 0;
    for (int j = 0; j < f.set.npts; ++j) d += f.corr(i, j) * (static_cast<Real>(to[j]) - from[j]);
    most = std::max(most, std::fabs(d));
  }
  return most;
}

std::vector<double> sums_set(const Fixture& f, const facts::FactList& list, Real band, lastd::PointValues* values, std::uint64_t seed) {
  TableBuild tb;
  tb.plan = {{"seed", seed}};
  std::vector<double> q = f.p;
  lastd::set_sums(q, {}, 0, orthogonality(f, f.p, band), list, tb.rng(), tb, values);
  return q;
}

TEST(LastDigitsHeld, ValuesStayInTheirBandAndTheSumLands) {
  const Fixture f;
  const Json facts = sum_facts(f.p);
  const facts::FactList list(facts);
  const auto [lo, hi] = lastd::band(facts::number(facts[0].at("value")), facts::Tolerance{std::nullopt, std::nullopt, 2, std::nullopt}, 0.98);
  const Real room = 1.8e-15L;
  // Unguarded, the coarse steps of the weights near 1 move a value by more
  // than the room.
  EXPECT_GT(largest_move(f, f.p, sums_set(f, list, 0, nullptr, 5)), room);
  for (const std::uint64_t seed : {5, 6, 7}) {
    lastd::PointValues v = held(f, f.p, room);
    const std::vector<double> q = sums_set(f, list, 0, &v, seed);
    EXPECT_LE(largest_move(f, f.p, q), room) << seed;
    const Real e = f.exact_sum_of(q);
    EXPECT_TRUE(e >= lo && e <= hi) << "seed " << seed << ": exact sum " << static_cast<double>(e) << " not in " << static_cast<double>(lo) << " " << static_cast<double>(hi);
  }
}

TEST(LastDigitsHeld, WorstInputKeepsItsBandAndTheOthersStayBelow) {
  const Fixture f;
  const Json facts = sum_facts(f.p);
  const facts::FactList list(facts);
  const Real band = 1e-15L;
  const lastd::Orthogonality start = orthogonality(f, f.p, band);
  auto sums_of = [&](const std::vector<double>& q) {
    lastd::Orthogonality o;
    o.s = &f.set;
    o.start(q);
    return o;
  };
  // Unguarded, the steps move input 2's sum by more than the band.
  EXPECT_GT(std::fabs(sums_of(sums_set(f, list, 0, nullptr, 5)).sum[1] - start.sum[1]), band);
  for (const std::uint64_t seed : {5, 6, 7}) {
    const lastd::Orthogonality after = sums_of(sums_set(f, list, band, nullptr, seed));
    EXPECT_GE(std::fabs(after.sum[1]), start.worst_lo) << seed;
    EXPECT_LE(std::fabs(after.sum[1]), start.worst_hi) << seed;
    for (int k : {0, 2}) EXPECT_LE(std::fabs(after.sum[k]), start.others_rel * start.abs[k]) << "input " << k + 1 << ", seed " << seed;
  }
}

}  // namespace
}  // namespace tavrel::builder
