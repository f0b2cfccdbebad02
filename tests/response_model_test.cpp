// The response model: its prediction and arithmetic rule, and the models
// g1 to g68 with constants built from fixture table files (in
// tests/fixtures/models) by the same generator as the real tables.
//
// Fixture models (set D1: four points 100 apart in input 1; set D2: six
// clustered points):
//   g1 constant trend, plain;  g2 constant trend, logarithmic scale;
//   g3 linear trend, plain;    g4 linear trend, logarithmic scale;
//   g5 linear, logarithmic, full-precision values (D2);
//   g6 constant, plain, full-precision values (D2);
//   g7 linear, plain, full-precision values (D2), called only by the load
//   test; no other model has tables.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "model_record.h"
#include "models.h"
#include "response_model.h"
#include "table_files.h"

namespace tavrel {
namespace {

using ld = long double;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// The prediction written out independently of the engine, straight from the
// formula, in plain long double code: every operation in extended precision
// and rounded to double where the value is stored or passed to pow or exp.
double independent(const ModelTables& m, const std::vector<double>& x) {
  double yj = m.beta[0];
  for (int k = 0; k < m.nin; ++k) {
    const ld product = static_cast<ld>(m.beta[k + 1]) * static_cast<ld>(x[k]);
    yj = static_cast<double>(product + static_cast<ld>(yj));
  }
  for (int i = 0; i < m.nused; ++i) {
    double sum = 0.0;
    for (int k = 0; k < m.nin; ++k) {
      const ld diff = static_cast<ld>(x[k]) - static_cast<ld>(m.s[k * m.npts + i]);
      const double powered = std::pow(static_cast<double>(diff < 0 ? -diff : diff), m.p);
      const ld product = static_cast<ld>(m.theta[k]) * static_cast<ld>(powered);
      sum = static_cast<double>(product + static_cast<ld>(sum));
    }
    const double t = static_cast<double>(static_cast<ld>(m.pcoef[i]) * (1.0L - static_cast<ld>(m.evp)));
    const double e = std::exp(-sum);
    yj = static_cast<double>(static_cast<ld>(e) * static_cast<ld>(t) + static_cast<ld>(yj));
  }
  if (m.uselog == 0) return yj;
  return static_cast<double>(static_cast<ld>(std::exp(yj)) + static_cast<ld>(m.offset));
}

// The same formula in plain double arithmetic, with or without fused
// multiply-adds: what the arithmetic rule forbids.
double plain_double(const ModelTables& m, const std::vector<double>& x, bool fused) {
  auto madd = [fused](double a, double b, double c) { return fused ? std::fma(a, b, c) : a * b + c; };
  double yj = m.beta[0];
  for (int k = 0; k < m.nin; ++k) yj = madd(m.beta[k + 1], x[k], yj);
  for (int i = 0; i < m.nused; ++i) {
    double sum = 0.0;
    for (int k = 0; k < m.nin; ++k) sum = madd(m.theta[k], std::pow(std::fabs(x[k] - m.s[k * m.npts + i]), m.p), sum);
    yj = madd(std::exp(-sum), m.pcoef[i] * (1.0 - m.evp), yj);
  }
  return m.uselog == 0 ? yj : std::exp(yj) + m.offset;
}

// Random tables in the ranges the models use, with inputs near the design
// points so that every correlation term counts.
struct RandomModel {
  std::vector<double> s, theta, beta, pcoef;
  ModelTables t;
  RandomModel(std::mt19937_64& rng, int nin, int npts, bool linear, int uselog, double evp) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int i = 0; i < nin * npts; ++i) s.push_back(unit(rng));
    for (int k = 0; k < nin; ++k) theta.push_back(0.05 + std::fabs(unit(rng)));
    beta.push_back(unit(rng));
    for (int k = 0; k < nin; ++k) beta.push_back(linear ? unit(rng) : 0.0);
    for (int i = 0; i < npts; ++i) pcoef.push_back(3 * unit(rng));
    t = {.nin = nin, .npts = npts, .nused = npts, .uselog = uselog, .p = 1.9, .s = s.data(), .theta = theta.data(),
         .evp = evp, .beta = beta.data(), .sigmasqr = 1.0, .pcoef = pcoef.data(), .offset = uselog ? unit(rng) : 0.0};
  }
};

TEST(ResponseModel, MatchesAnIndependentExtendedEvaluationBitForBitWhilePlainDoubleDoesNot) {
  std::mt19937_64 rng(20261226);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  int differs_plain = 0, differs_fused = 0, inputs = 0;
  for (const bool linear : {false, true})
    for (const int uselog : {0, 1})
      for (const double evp : {0.0, 0.3}) {
        RandomModel m(rng, 12, 30, linear, uselog, evp);
        std::vector<double> dxp(12 * 30);
        for (int n = 0; n < 1500; ++n, ++inputs) {
          std::vector<double> x(12);
          for (int k = 0; k < 12; ++k) x[k] = m.s[k * 30 + n % 30] + 0.3 * unit(rng);
          const double y = predict_reference(m.t, x.data(), dxp.data());
          ASSERT_EQ(bits(y), bits(independent(m.t, x))) << "linear " << linear << " uselog " << uselog << " input " << n;
          differs_plain += bits(y) != bits(plain_double(m.t, x, false));
          differs_fused += bits(y) != bits(plain_double(m.t, x, true));
        }
      }
  // The comparison is sharp enough to see plain double arithmetic.
  EXPECT_GT(differs_plain, inputs / 20);
  EXPECT_GT(differs_fused, inputs / 20);
}

// The fixture tables as read from their files.
struct FixtureModel {
  ModelData model;
  DesignSetData set;
  ModelTables tables;
  explicit FixtureModel(int k)
      : model(read_model_file(std::string(FIXTURE_MODELS_DIR) + "/models/g" + std::to_string(k) + ".txt")),
        set(read_set_file(std::string(FIXTURE_MODELS_DIR) + "/sets/" + model.set + ".txt")),
        tables(tables_of(model, set)) {}
};

double call(int k, const std::vector<double>& x) {
  double out = 12345.0;  // the previous content of the slot must not matter
  constraint_models[k - 1](x.data(), &out);
  return out;
}

TEST(BuiltInModels, FixtureModelsEvaluateAsTheirTableFilesDescribe) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int k : {5, 6, 1, 4}) {
    const FixtureModel f(k);
    for (int n = 0; n < 500; ++n) {
      std::vector<double> x(f.model.nin);
      const int point = n % f.model.npts + 1;
      for (int i = 0; i < f.model.nin; ++i) x[i] = f.set.at(point, i + 1) + (k >= 5 ? 0.5 : 3.0) * unit(rng);
      ASSERT_EQ(bits(call(k, x)), bits(independent(f.tables, x))) << "g" << k << " input " << n;
    }
  }
  for (int k = 1; k <= 68; ++k) EXPECT_EQ(model_has_tables(k), k <= 7) << k;
}

TEST(BuiltInModels, ModelsWithoutTablesWriteNaN) {
  const std::vector<double> x(124, 0.5);
  for (int k : {8, 30, 68}) EXPECT_TRUE(std::isnan(call(k, x))) << k;
}

TEST(BuiltInModels, FirstCallLoadsAndLaterCallsGiveTheSameBitsWithoutLoading) {
  // g7 is called nowhere else in this program.
  ModelRecord& r = model_record(7);
  ASSERT_EQ(r.loaded, 0);
  const FixtureModel f(7);
  const std::vector<double> x = {0.1, -0.2, 0.3, 0.05};
  const double first = call(7, x);
  EXPECT_EQ(r.loaded, 1);
  EXPECT_EQ(r.tables.nused, 6);
  EXPECT_EQ(bits(r.tables.sigmasqr), bits(f.model.sigmasqr));
  EXPECT_EQ(bits(call(7, x)), bits(first));
  // A load would restore nused; the call instead uses the record as it is.
  r.tables.nused = 1;
  ModelTables one = f.tables;
  one.nused = 1;
  const double with_one = call(7, x);
  r.tables.nused = 6;
  EXPECT_EQ(bits(with_one), bits(independent(one, x)));
  EXPECT_NE(bits(with_one), bits(first));
  EXPECT_EQ(bits(call(7, x)), bits(first));
}

TEST(BuiltInModels, AtADesignPointThePoweredDistancesAreZeroAndTheTermIsItsWeight) {
  const FixtureModel f(1);
  for (int i = 1; i <= 4; ++i) {
    std::vector<double> x(3);
    for (int k = 1; k <= 3; ++k) x[k - 1] = f.set.at(i, k);
    // Every other point is at least 100 away in input 1: its term is 0.
    const double expected = static_cast<double>(static_cast<ld>(f.model.pcoef[i - 1]) + f.model.beta[0]);
    EXPECT_EQ(bits(call(1, x)), bits(expected)) << "point " << i;
    std::vector<double> dxp(3 * 4);
    EXPECT_EQ(bits(predict_reference(model_record(1).tables, x.data(), dxp.data())), bits(expected));
    for (int k = 0; k < 3; ++k) EXPECT_EQ(bits(dxp[k * 4 + (i - 1)]), bits(+0.0)) << "point " << i << " input " << k;
  }
}

TEST(BuiltInModels, FarInputsNonFiniteInputsAndExpLimits) {
  const double exp_beta = static_cast<double>(static_cast<ld>(std::exp(0.5)) + 0.25);  // g2
  struct Case {
    int model;
    std::vector<double> x;
    double expected;  // compared bit for bit, NaN by isnan
    const char* what;
  };
  const std::vector<Case> cases = {
      {1, {1000, 0, 0}, 2.5, "constant trend far away: beta(1)"},
      {2, {1000, 0, 0}, exp_beta, "constant trend far away, log scale: exp(beta(1)) + offset"},
      {2, {-1e6, 7, 7}, exp_beta, "far on the other side"},
      {4, {1000, 0, 0}, kInf, "log scale, trend above 709.78: exp overflows"},
      {4, {-1000, 0, 0}, 3.5, "log scale, trend below -745.13: exactly offset"},
      {1, {kNaN, 0, 0}, kNaN, "NaN, constant trend"},
      {2, {0, 0, kNaN}, kNaN, "NaN, constant trend, log scale"},
      {3, {0, kNaN, 0}, kNaN, "NaN, linear trend"},
      {4, {kNaN, 0, 0}, kNaN, "NaN, linear trend, log scale"},
      {1, {0, kInf, 0}, kNaN, "infinity, constant trend: 0 times infinity"},
      {2, {-kInf, 0, 0}, kNaN, "infinity, constant trend, log scale"},
      {3, {kInf, 0, 0}, kInf, "+infinity times 0.5"},
      {3, {0, kInf, 0}, -kInf, "+infinity times -2"},
      {3, {kInf, kInf, 0}, kNaN, "opposite infinite trend terms"},
      {4, {kInf, 0, 0}, kInf, "log scale, trend +infinity"},
      {4, {0, kInf, 0}, 3.5, "log scale, trend -infinity: exactly offset"},
  };
  for (const auto& c : cases) {
    const double y = call(c.model, c.x);
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(y)) << c.what << ": " << y;
    else
      EXPECT_EQ(bits(y), bits(c.expected)) << c.what << ": " << y;
  }
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = pclose(p);
  return out + "status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

TEST(ModelTool, PrintsTheModelValueOfTheBuiltInModel) {
  const std::string tool = std::string(MODEL_EVAL) + " --data " + FIXTURE_MODELS_DIR;
  const std::vector<double> x = {0.25, -0.5, 0.125, 0.75};
  char expected[64];
  std::snprintf(expected, sizeof expected, "%.17g\nstatus 0", call(5, x));
  EXPECT_EQ(run(tool + " g5 0.25 -0.5 0.125 0.75"), expected);
  EXPECT_EQ(run("printf '0.25 -0.5\\n0.125 0.75\\n' | " + tool + " g5"), expected);
  EXPECT_EQ(run(tool + " g5 1 2 3"), "model_eval: g5 takes 4 input values, got 3\nstatus 2");
  EXPECT_EQ(run(tool + " g5 1 2 3 x"), "model_eval: input 4 is not a number: 'x'\nstatus 2");
  EXPECT_EQ(run(tool + " g9 1"), "model_eval: " + std::string(FIXTURE_MODELS_DIR) +
                                     "/models/g9.txt: cannot open the file\nstatus 1");
}

}  // namespace
}  // namespace tavrel
