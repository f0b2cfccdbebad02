// Checks for models g34 to g63 that compare the program's arithmetic with
// other arithmetic: how far plain double arithmetic, or sums taken in another
// order, move the line that the result file prints for the constraint.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fact_check.h"
#include "result_writer.h"

namespace tavrel::facts {
namespace {

// The arithmetic of one prediction: `plain` rounds every operation to double
// instead of each assignment once from extended precision; `reversed` adds
// the trend, the weighted distances and the correlation terms in decreasing
// index order instead of increasing.
struct Arith {
  bool plain = false;
  bool reversed = false;
};

// One assignment: the right-hand side in extended precision, or in double.
double store(long double v) { return static_cast<double>(v); }

double predict_with(const ModelData& m, const DesignSetData& s, const std::vector<double>& x, Arith a) {
  const int n = m.nin, np = m.nused;
  auto idx = [&](int j, int count) { return a.reversed ? count - 1 - j : j; };
  std::vector<double> dxp(static_cast<std::size_t>(n) * s.npts);
  for (int k = 0; k < n; ++k)
    for (int i = 0; i < s.npts; ++i) {
      const double d = a.plain ? std::fabs(x[k] - s.at(i + 1, k + 1))
                               : store(std::fabs(static_cast<long double>(x[k]) - s.at(i + 1, k + 1)));
      dxp[static_cast<std::size_t>(k) * s.npts + i] = std::pow(d, m.p);
    }
  double yj = m.beta[0];
  for (int j = 0; j < n; ++j) {
    const int k = idx(j, n);
    yj = a.plain ? m.beta[k + 1] * x[k] + yj : store(static_cast<long double>(m.beta[k + 1]) * x[k] + yj);
  }
  for (int jj = 0; jj < np; ++jj) {
    const int i = idx(jj, np);
    double sum = 0;
    for (int j = 0; j < n; ++j) {
      const int k = idx(j, n);
      const double d = dxp[static_cast<std::size_t>(k) * s.npts + i];
      sum = a.plain ? m.theta[k] * d + sum : store(static_cast<long double>(m.theta[k]) * d + sum);
    }
    const double t = a.plain ? m.pcoef[i] * (1 - m.evp) : store(static_cast<long double>(m.pcoef[i]) * (1.0L - m.evp));
    const double e = std::exp(-sum);
    yj = a.plain ? e * t + yj : store(static_cast<long double>(e) * t + yj);
  }
  if (m.uselog == 0) return yj;
  const double ey = std::exp(yj);
  return a.plain ? ey + m.offset : store(static_cast<long double>(ey) + m.offset);
}

// The normalised constraint as func forms it, in the units of the 16th
// decimal of its printed line.
long double line_units(double raw, int k) {
  const auto& p = filled_problem_tables();
  const long double t = p.thresh[k - 1];
  const double g = store((static_cast<long double>(p.ssss[k - 1]) * raw - t) / std::fabs(t));
  char field[27];
  format_f27_16(g, field);
  const std::string text(field, sizeof field);
  return std::round(std::strtold(text.c_str(), nullptr) * 1e16L);
}

// Inputs spread over the box of the design ranges: a fixed linear
// congruential sequence, so that every run checks the same inputs.
std::vector<std::vector<double>> box_samples(const DesignSetData& s, int count) {
  std::vector<double> lo(s.nin), hi(s.nin);
  for (int k = 1; k <= s.nin; ++k) {
    lo[k - 1] = input_lowest(s, k);
    hi[k - 1] = lo[k - 1] + input_spread(s, k);
  }
  std::uint64_t r = 0x2545f4914f6cdd1dull;
  std::vector<std::vector<double>> xs;
  for (int n = 0; n < count; ++n) {
    std::vector<double> x(s.nin);
    for (int k = 0; k < s.nin; ++k) {
      r = r * 6364136223846793005ull + 1442695040888963407ull;
      const double u = static_cast<double>(r >> 11) / 9007199254740992.0;
      x[k] = lo[k] + u * (hi[k] - lo[k]);
    }
    xs.push_back(x);
  }
  return xs;
}

}  // namespace

// At "samples" inputs in the box of the design ranges, the printed line of
// the constraint under the named arithmetic ("plain" or "reversed") differs
// from the program's at more than "fraction_above" of them, and (with
// "max_units") never by more than that many units of the 16th decimal.
TAVREL_FACT_CHECK(g34_63_line_changes) {
  const std::string how = fact.at("arith").get<std::string>();
  if (how != "plain" && how != "reversed") throw FactFailed("unknown arithmetic " + how);
  const Arith other{how == "plain", how == "reversed"};
  const auto& m = ctx.model();
  const int k = ctx.model_number();
  const auto xs = box_samples(ctx.set(), fact.at("samples").get<int>());
  int changed = 0;
  long double worst = 0;
  for (const auto& x : xs) {
    const double ours = predict_with(m, ctx.set(), x, Arith{});
    // The evaluator above must be the program's own arithmetic, bit for bit.
    if (ours != ctx.predict(x.data())) throw FactFailed("the extended evaluation differs from the program's prediction");
    const long double d = std::fabs(line_units(ours, k) - line_units(predict_with(m, ctx.set(), x, other), k));
    changed += d != 0;
    worst = std::max(worst, d);
  }
  const double frac = static_cast<double>(changed) / xs.size();
  if (!(frac > number(fact.at("fraction_above"))))
    throw FactFailed("the line changes at " + std::to_string(frac) + " of the inputs");
  if (fact.contains("max_units") && worst > fact.at("max_units").get<long>())
    throw FactFailed("the line changes by up to " + std::to_string(static_cast<long>(worst)) + " units");
}

// A design value of 0 (or 1) makes func feed every input exactly the smallest
// (or largest) design value of that input, so the input is at distance 0 from
// every design point at that bound. "design": "0" or "1".
TAVREL_FACT_CHECK(g34_63_func_at_bounds) {
  const std::string design = fact.at("design").get<std::string>();
  if (design != "0" && design != "1") throw FactFailed("the design value must be 0 or 1");
  const auto& s = ctx.set();
  const auto x = ctx.func_input(design == "0" ? 0.0 : 1.0);
  for (int k = 1; k <= s.nin; ++k) {
    const double end = design == "0" ? input_lowest(s, k) : input_lowest(s, k) + input_spread(s, k);
    int at_end = 0;
    for (int i = 1; i <= s.npts; ++i) at_end += s.at(i, k) == x[k - 1];
    if (x[k - 1] != end || at_end == 0)
      throw FactFailed("input " + std::to_string(k) + " is " + std::to_string(x[k - 1]) + ", not a design value at its bound");
  }
}

}  // namespace tavrel::facts
