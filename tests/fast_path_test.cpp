// The fast path of the models against predict_reference, bit for bit, on
// every model that has tables in the library this test is linked with: random
// input vectors around the design points, the design points themselves,
// vectors at the extremes of the design values, values one unit in the last
// place away from a design value, and non-finite, signed-zero and subnormal
// inputs. Models of one group of design sets share their powers, so each
// vector also goes to the other models of its group, and the models are
// called in an order that keeps changing the input vector.
//
// Every test runs with both forms of the rounded sums, the x87 loop and the
// AVX-512 form (skipped where the processor lacks it).
//
// Built four times: with the fixture models of response_model_test, with
// fixtures of sets that share their points (FAST_GROUP_FIXTURES), and with
// the models of data/ and with the benchmark's synthetic tables (WITH_FUNC:
// also whole evaluations of func).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fast_model.h"
#include "model_record.h"
#include "models.h"
#ifdef WITH_FUNC
#include "func.h"
#include "runtime.h"
#endif

namespace tavrel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

double call(int k, const std::vector<double>& x, ModelPath path) {
  set_model_path(path);
  double out = 0;
  constraint_models[k - 1](x.data(), &out);
  set_model_path(ModelPath::fast);
  return out;
}

// The loaded record of gK (the first call loads it).
const ModelRecord& loaded(int k) {
  const std::vector<double> zeros(128, 0.0);
  call(k, zeros, ModelPath::fast);
  return model_record(k);
}

std::vector<int> models_with_tables() {
  std::vector<int> ks;
  for (int k = 1; k <= 68; ++k)
    if (model_has_tables(k)) ks.push_back(k);
  return ks;
}

double design_value(const ModelTables& t, int i, int k) { return t.s[static_cast<long>(k) * t.npts + i]; }

// The input vectors for one model; fewer for large models, so that the
// reference path stays quick.
std::vector<std::vector<double>> inputs_for(const ModelTables& t, std::mt19937_64& rng) {
  const int nin = t.nin, npts = t.npts;
  std::vector<double> lo(nin, kInf), hi(nin, -kInf);
  for (int k = 0; k < nin; ++k)
    for (int i = 0; i < npts; ++i) {
      lo[k] = std::min(lo[k], design_value(t, i, k));
      hi[k] = std::max(hi[k], design_value(t, i, k));
    }
  const int count = std::clamp(100000 / (nin * npts), 1, 150);
  const bool small = nin * npts <= 20000;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> point(0, npts - 1), input(0, nin - 1);
  std::vector<std::vector<double>> xs;
  auto at_point = [&](int i) {
    std::vector<double> x(nin);
    for (int k = 0; k < nin; ++k) x[k] = design_value(t, i, k);
    return x;
  };
  for (int n = 0; n < count; ++n) {
    // Around the design values, a little beyond their extremes.
    std::vector<double> x(nin);
    for (int k = 0; k < nin; ++k) {
      const double w = hi[k] - lo[k] + 0.1;
      x[k] = lo[k] - 0.2 * w + 1.4 * w * unit(rng);
    }
    xs.push_back(x);
    // At a design point: every powered distance of that point is +0.
    xs.push_back(at_point(n < npts ? n : point(rng)));
    // At the extremes of the design values, input by input.
    for (int k = 0; k < nin; ++k) x[k] = unit(rng) < 0.5 ? lo[k] : hi[k];
    xs.push_back(x);
    // A design point with some inputs one unit in the last place away.
    x = at_point(point(rng));
    for (int j = 0; j < 1 + nin / 4; ++j) {
      const int k = input(rng);
      x[k] = std::nextafter(x[k], unit(rng) < 0.5 ? -kInf : kInf);
    }
    xs.push_back(x);
  }
  xs.push_back(lo);
  xs.push_back(hi);
  // Non-finite values in one input of a design point or of a random vector.
  for (const double v : {kNaN, -kNaN, kInf, -kInf, 1e300, -1e300}) {
    for (const int k : small ? std::vector<int>{0, nin - 1, input(rng)} : std::vector<int>{input(rng)}) {
      std::vector<double> x = at_point(point(rng));
      x[k] = v;
      xs.push_back(x);
      x = xs[0];
      x[k] = v;
      xs.push_back(x);
    }
  }
  // Signed zeros, subnormals and tiny values: powered distances that
  // underflow where a design value is 0.
  for (const double v : {0.0, -0.0, 5e-324, -5e-324, 1e-170, 2.2250738585072014e-308})
    xs.push_back(std::vector<double>(nin, v));
  return xs;
}

// The fast path with the form of the rounded sums of the test's parameter.
class FastPath : public ::testing::TestWithParam<SumPath> {
 protected:
  void SetUp() override {
    if (GetParam() == SumPath::avx512 && !avx512_available())
      GTEST_SKIP() << "this processor (or system) has no AVX-512F: the AVX-512 sums cannot run here";
    set_sum_path(GetParam());
  }
  void TearDown() override { set_sum_path(fastest_sum_path()); }
};

INSTANTIATE_TEST_SUITE_P(SumPaths, FastPath, ::testing::Values(SumPath::x87, SumPath::avx512),
                         [](const ::testing::TestParamInfo<SumPath>& info) {
                           return std::string(info.param == SumPath::avx512 ? "avx512" : "x87");
                         });

TEST_P(FastPath, AgreesWithTheReferenceBitForBitOnEveryModel) {
  const std::vector<int> ks = models_with_tables();
  if (ks.empty()) GTEST_SKIP() << "no model of this build has tables";
  std::mt19937_64 rng(16);
  struct Case {
    int model;
    std::vector<double> x;
  };
  std::vector<Case> cases;
  for (const int k : ks)
    for (auto& x : inputs_for(loaded(k).tables, rng)) cases.push_back({k, std::move(x)});
  // The models in random order, so that the powers of a group keep changing
  // between calls; each vector also goes to the next model of its group
  // right after, as func calls them, which reuses the powers.
  std::shuffle(cases.begin(), cases.end(), rng);
  int compared = 0;
  for (const Case& c : cases) {
    const double fast = call(c.model, c.x, ModelPath::fast);
    ASSERT_EQ(bits(fast), bits(call(c.model, c.x, ModelPath::reference))) << "g" << c.model << ": " << fast;
    ++compared;
    const ValueGroup* group = model_record(c.model).fast->group;
    for (int other = c.model % 68 + 1; other != c.model; other = other % 68 + 1) {
      if (!model_has_tables(other) || loaded(other).fast->group != group) continue;
      const double next = call(other, c.x, ModelPath::fast);
      ASSERT_EQ(bits(next), bits(call(other, c.x, ModelPath::reference))) << "g" << other << " after g" << c.model;
      ++compared;
      break;
    }
  }
  EXPECT_GE(compared, 20 * static_cast<int>(ks.size()));
}

TEST_P(FastPath, PowersAreNotReusedForAnotherExponent) {
  const std::vector<int> ks = models_with_tables();
  if (ks.empty()) GTEST_SKIP() << "no model of this build has tables";
  ModelRecord& r = model_record(ks.front());
  loaded(ks.front());
  std::vector<double> x(r.tables.nin);
  // Design point 1 with its first input moved: near enough to the design
  // points that the correlation terms, and so the result, depend on p.
  for (int k = 0; k < r.tables.nin; ++k) x[k] = design_value(r.tables, 0, k);
  x[0] += 0.375;
  const double with_p = call(ks.front(), x, ModelPath::fast);
  r.tables.p = 2.0;
  const double fast = call(ks.front(), x, ModelPath::fast);
  const double reference = call(ks.front(), x, ModelPath::reference);
  r.tables.p = 1.9;
  EXPECT_EQ(bits(fast), bits(reference));
  EXPECT_NE(bits(fast), bits(with_p));
  EXPECT_EQ(bits(call(ks.front(), x, ModelPath::fast)), bits(with_p));
}

#ifdef FAST_GROUP_FIXTURES
TEST(FastPathTables, SetsMadeOfThePointsOfALargerSetShareItsValues) {
  for (const int k : {1, 2, 10, 11, 19, 20}) ASSERT_TRUE(model_has_tables(k)) << k;
  const ValueGroup* d10 = loaded(10).fast->group;
  EXPECT_EQ(loaded(11).fast->group, d10);
  EXPECT_EQ(loaded(19).fast->group, d10);  // six of its points
  EXPECT_EQ(loaded(20).fast->group, d10);  // all of them, reordered
  EXPECT_NE(loaded(1).fast->group, d10);
  // 300 distinct values in one input of D1 need 16-bit positions.
  EXPECT_NE(loaded(1).fast->position16, nullptr);
  EXPECT_NE(loaded(10).fast->position8, nullptr);
}
#endif

#ifdef WITH_FUNC
TEST_P(FastPath, WholeEvaluationsAgreeBitForBit) {
  set_floating_point_environment();
  std::mt19937_64 rng(124);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::vector<double>> designs = {std::vector<double>(124, 0.0), std::vector<double>(124, 1.0)};
  for (int n = 0; n < 6; ++n) {
    std::vector<double> x(124);
    for (double& v : x) v = unit(rng);
    designs.push_back(x);
  }
  designs.push_back(designs[2]);
  designs.back()[0] = kNaN;
  designs.push_back(designs[3]);
  designs.back()[123] = kInf;
  for (const auto& x : designs) {
    double f[2], g[2][68];
    for (const ModelPath path : {ModelPath::fast, ModelPath::reference}) {
      set_model_path(path);
      const int p = path == ModelPath::fast ? 0 : 1;
      func(124, 68, x.data(), f[p], g[p]);
    }
    set_model_path(ModelPath::fast);
    EXPECT_EQ(bits(f[0]), bits(f[1]));
    for (int i = 0; i < 68; ++i) ASSERT_EQ(bits(g[0][i]), bits(g[1][i])) << "constraint " << i + 1;
  }
}
#endif

}  // namespace
}  // namespace tavrel
