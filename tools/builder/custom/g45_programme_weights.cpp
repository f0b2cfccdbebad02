// g45_programme_weights: the point weights of a D22 model with a linear
// trend as one programme (WeightProgramme): the stated weights, counts,
// extremes and sum, orthogonality to every input, the sum of magnitudes
// (the custom fact "abs_sum_check") and the range of the sums of magnitudes
// of the column terms |pcoef(i) s(i,k)| (the custom fact "column_check":
// its "min" and "max", to "digits", at the inputs "column_at": {"min", "max"}
// of the plan, the other inputs strictly inside). The solver's solution is
// then made exact for the linear rows with its signs held (the least
// relative change), and every free weight becomes a new 15-digit decimal.
#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "d22_direct_rows.h"
#include "d22_stage_common.h"
#include "weight_programme.h"

namespace tavrel::builder {

using namespace d22;
using facts::number;

TAVREL_BUILD_STAGE(g45_programme_weights) {
  ModelData& m = table_model(tb);
  const DesignSetData& s = tb.set();
  const int n = s.npts, nin = s.nin;
  const facts::FactList aims(tb.facts.at("facts"), true);
  const auto fact_of = [&](const std::string& key) -> const Json& {
    const Json* f = aims.custom(options.at(key).get<std::string>());
    if (!f) throw std::runtime_error("g45_programme_weights: no fact checked by " + options.at(key).get<std::string>());
    return *f;
  };
  const Json& abs_fact = fact_of("abs_sum_check");
  const Json& col_fact = fact_of("column_check");

  WeightProgramme wp(n, 0, WeightProgramme::options_from(options));
  std::vector<std::string> skip;  // the facts of theta and beta: earlier stages meet them
  for (const auto& f : aims.all())
    if (f.json->value("table", "pcoef") != "pcoef") skip.push_back(f.id);
  wp.add_facts(aims, skip);
  const std::map<int, double> stated = aims.stated("pcoef");
  const double keep = 1 - wp.options().band_margin;

  // Magnitudes: stated weights as constants, free ones through their splits.
  auto magnitude_terms = [&](const std::vector<double>& coef, double& constant) {
    MipTerms t;
    constant = 0;
    for (int i = 1; i <= n; ++i) {
      if (stated.count(i)) {
        constant += std::fabs(stated.at(i)) * coef[i - 1];
        continue;
      }
      for (auto [v, c] : wp.magnitude(wp.pcoef(i))) t.push_back({v, c * coef[i - 1]});
    }
    return t;
  };
  {
    const double value = number(abs_fact.at("value"));
    const double half = static_cast<double>(facts::tolerance_of(abs_fact).half_digit(value)) * keep;
    double constant;
    const MipTerms t = magnitude_terms(std::vector<double>(n, 1.0), constant);
    wp.mip().add_row(t, value - half - constant, value + half - constant);
  }
  const int digits = col_fact.value("digits", 3);
  const double col_min = number(col_fact.at("min")), col_max = number(col_fact.at("max"));
  const double min_half = static_cast<double>(half_unit(col_min, digits)) * keep;
  const double max_half = static_cast<double>(half_unit(col_max, digits)) * keep;
  const int min_at = options.at("column_at").at("min"), max_at = options.at("column_at").at("max");
  for (int k = 1; k <= nin; ++k) {
    std::vector<double> col(n);
    MipTerms orth;
    for (int i = 1; i <= n; ++i) {
      col[i - 1] = s.at(i, k);
      orth.push_back({wp.pcoef(i), col[i - 1]});
    }
    wp.mip().add_equal(orth, 0);
    double constant;
    const MipTerms t = magnitude_terms(col, constant);
    double lo = col_min + min_half, hi = col_max - max_half;  // inside the range, off its ends
    if (k == min_at) lo = col_min - min_half, hi = col_min + min_half;
    if (k == max_at) lo = col_max - max_half, hi = col_max + max_half;
    wp.mip().add_row(t, lo - constant, hi - constant);
  }
  const MipResult res = wp.solve();
  tb.say("%s: programme %s, %d nodes, %.1f s\n", tb.name.c_str(), res.status.c_str(), res.nodes, res.seconds);

  // Exact rows with the signs held: the sum, orthogonality, the sum of
  // magnitudes and the two extreme column sums at the solver's values.
  std::vector<long double> x(n);
  std::vector<bool> is_free(n);
  const std::vector<double> sol = wp.values("pcoef");
  for (int i = 1; i <= n; ++i) {
    is_free[i - 1] = !stated.count(i);
    x[i - 1] = is_free[i - 1] ? sol[i - 1] : stated.at(i);
  }
  std::vector<long double> sign(n);
  for (int i = 0; i < n; ++i) sign[i] = x[i] < 0 ? -1 : 1;
  std::vector<Row> rows;
  rows.push_back({"sum", std::vector<long double>(n, 1), 0});
  auto signed_row = [&](const std::string& id, int k) {
    Row r{id, std::vector<long double>(n), 0};
    for (int i = 1; i <= n; ++i) r.a[i - 1] = sign[i - 1] * (k ? s.at(i, k) : 1.0);
    for (int i = 0; i < n; ++i) r.target += r.a[i] * x[i];
    return r;
  };
  for (int k = 1; k <= nin; ++k) {
    Row r{"orthogonal " + std::to_string(k), std::vector<long double>(n), 0};
    for (int i = 1; i <= n; ++i) r.a[i - 1] = s.at(i, k);
    rows.push_back(r);
  }
  rows.push_back(signed_row("sum of magnitudes", 0));
  rows.push_back(signed_row("column min", min_at));
  rows.push_back(signed_row("column max", max_at));
  const std::vector<long double> before = x;
  for (int round = 0; round < 3; ++round) {
    const long double worst = meet_rows(x, is_free, rows, 1e-3L);
    tb.say("  exact rows, round %d: residual %.3Le\n", round, worst);
  }
  for (int i = 0; i < n; ++i)
    if ((x[i] < 0) != (before[i] < 0)) throw std::runtime_error("g45_programme_weights: a sign changed in the exact rows");

  std::set<double> used;
  for (auto [i, v] : stated) used.insert(v);
  m.pcoef.assign(n, 0.0);
  for (int i = 1; i <= n; ++i) m.pcoef[i - 1] = is_free[i - 1] ? new_value15(x[i - 1], used) : stated.at(i);
}

}  // namespace tavrel::builder
