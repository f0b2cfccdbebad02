// Custom fact checks of g16 and g18 that the D10 family's checks do not
// cover: the output for infinite and NaN inputs, the values of yj where the
// output becomes infinite or exactly offset, and how far other arithmetic
// (plain double, another summation order) moves the design-point values.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fact_check.h"
#include "response_model.h"

namespace tavrel::facts {
namespace {

std::string str(double v) { return format_double(v); }

std::vector<double> point_x(const CheckContext& ctx, int i) {
  std::vector<double> x(ctx.set().nin);
  for (int k = 1; k <= ctx.set().nin; ++k) x[k - 1] = ctx.set().at(i, k);
  return x;
}

double special(const std::string& v) {
  if (v == "inf") return std::numeric_limits<double>::infinity();
  if (v == "-inf") return -std::numeric_limits<double>::infinity();
  if (v == "nan") return std::numeric_limits<double>::quiet_NaN();
  throw FactFailed("no special value " + v);
}

// The prediction, as the engine forms it, of a model with beta(1) = yj and
// every other coefficient and weight 0: exp(yj) + offset.
double output_of_yj(const CheckContext& ctx, double yj) {
  ModelData m = ctx.model();
  std::fill(m.beta.begin(), m.beta.end(), 0.0);
  std::fill(m.pcoef.begin(), m.pcoef.end(), 0.0);
  m.beta[0] = yj;
  const ModelTables t = tables_of(m, ctx.set());
  const std::vector<double> x(m.nin, 0.0);
  std::vector<double> dxp(static_cast<std::size_t>(m.nin) * m.npts);
  return predict_reference(t, x.data(), dxp.data());
}

// The prediction at x by the same steps in another arithmetic: every
// operation in plain double ("plain_double"), or the sums over the inputs
// and over the design points in descending order ("reversed").
double predict_variant(const CheckContext& ctx, const std::vector<double>& x, const std::string& how) {
  using ld = long double;
  const ModelData& m = ctx.model();
  const DesignSetData& s = ctx.set();
  const int nin = m.nin, npts = m.npts;
  const bool plain = how == "plain_double";
  if (!plain && how != "reversed") throw FactFailed("no arithmetic " + how);
  auto add = [&](double sum, double a, double b) {
    return plain ? a * b + sum : static_cast<double>(static_cast<ld>(a) * b + sum);
  };
  auto dist = [&](double a, double b) {
    return plain ? std::pow(std::fabs(a - b), m.p) : std::pow(static_cast<double>(std::fabs(static_cast<ld>(a) - b)), m.p);
  };
  double yj = m.beta[0];
  for (int j = 0; j < nin; ++j) {
    const int k = plain ? j : nin - 1 - j;
    yj = add(yj, m.beta[k + 1], x[k]);
  }
  for (int a = 0; a < npts; ++a) {
    const int i = plain ? a : npts - 1 - a;
    double sum = 0;
    for (int j = 0; j < nin; ++j) {
      const int k = plain ? j : nin - 1 - j;
      sum = add(sum, m.theta[k], dist(x[k], s.at(i + 1, k + 1)));
    }
    yj = add(yj, std::exp(-sum), m.pcoef[i] * (1.0 - m.evp));
  }
  if (m.uselog == 0) return yj;
  return plain ? std::exp(yj) + m.offset : static_cast<double>(static_cast<ld>(std::exp(yj)) + m.offset);
}

}  // namespace

// Inputs set to infinities or NaN, from design point `point`: each case
// names the inputs it sets and what the output is ("inf", "nan", "offset").
TAVREL_FACT_CHECK(d10m_nonfinite_inputs) {
  for (const auto& c : fact.at("cases")) {
    std::vector<double> x = point_x(ctx, fact.value("point", 1));
    std::string what;
    for (const auto& [k, v] : c.at("set").items()) {
      x.at(std::stoi(k) - 1) = special(v.get<std::string>());
      what += " x(" + k + ") = " + v.get<std::string>();
    }
    const double out = ctx.predict(x.data());
    const std::string gives = c.at("gives");
    const bool ok = gives == "nan" ? std::isnan(out)
                    : gives == "inf" ? (std::isinf(out) && out > 0)
                    : gives == "offset" ? out == ctx.model().offset
                                        : throw FactFailed("no outcome " + gives);
    if (!ok) throw FactFailed(what.substr(1) + " gives " + str(out) + ", not " + gives);
  }
}

// The yj above which the output is +infinity ("inf_above") and below which
// it is exactly offset ("offset_below"), to the digits of the text.
TAVREL_FACT_CHECK(d10m_output_edges) {
  auto edge = [&](double lo, double hi, auto holds_at_hi) {
    for (int it = 0; it < 200; ++it) {
      const double mid = lo + (hi - lo) / 2;
      if (mid == lo || mid == hi) break;
      (holds_at_hi(mid) ? hi : lo) = mid;
    }
    return hi;
  };
  Json f = fact;
  auto expect = [&](double v, const char* key, const char* what) {
    const std::string text = fact.at(key).get<std::string>();
    std::string d;
    for (char c : text)
      if (c >= '0' && c <= '9') d += c;
    f["digits"] = static_cast<int>(d.size() - std::min(d.find_first_not_of('0'), d.size()));
    expect_value(v, fact.at(key), f, what);
  };
  if (fact.contains("inf_above")) {
    const double t = edge(0, 1e4, [&](double y) { const double o = output_of_yj(ctx, y); return std::isinf(o); });
    expect(t, "inf_above", "the yj from which the output is infinite");
  }
  if (fact.contains("offset_below")) {
    // Exactly offset below the edge: the edge is where it stops.
    const double t = -edge(0, 1e4, [&](double y) { return output_of_yj(ctx, -y) == ctx.model().offset; });
    expect(t, "offset_below", "the yj below which the output is exactly offset");
  }
}

// The largest change of a design-point value under another arithmetic
// ("arithmetic": "plain_double" or "reversed"), to the fact's tolerance.
TAVREL_FACT_CHECK(d10m_arithmetic_change) {
  double worst = 0;
  for (int i = 1; i <= ctx.set().npts; ++i) {
    const double v = predict_variant(ctx, point_x(ctx, i), fact.at("arithmetic").get<std::string>());
    worst = std::max(worst, std::fabs(v - ctx.predict_at_point(i)));
  }
  expect_value(worst, fact.at("value"), fact, "the largest change");
}

}  // namespace tavrel::facts
