// linear_conditions: the facts that are linear in the weights, as
// conditions c . pcoef = target (to a tolerance): the zero sum, orthogonality
// to every input for a linear trend, and predictions at an input or through
// func (near designs; far from every design point the trend alone holds).
#include <cmath>
#include <stdexcept>

#include "fact_check.h"
#include "model_build.h"

namespace tavrel::builder {
namespace {

using facts::number;

// Half a unit of the last stated digit, or the stated tolerance.
Real tolerance_of(const Json& f, Real value) {
  if (f.contains("tol")) return number(f.at("tol"));
  if (f.contains("rel")) return number(f.at("rel")) * std::fabs(value);
  if (f.contains("digits")) {
    const int d = f.at("digits");
    const Real e = std::floor(std::log10(std::fabs(value)));
    return 0.5L * std::pow(10.0L, e - d + 1);
  }
  return 0;
}

}  // namespace

TAVREL_BUILD_STAGE(linear_conditions) {
  ModelData& m = model_of(tb);
  ModelBuild& b = model_build(tb);
  const DesignSetData& set = tb.set();
  bool linear = false;
  for (int k = 1; k <= m.nin; ++k) linear = linear || m.beta[k] != 0.0;
  const ModelTables t0 = tables_of(m, set);
  facts::CheckContext ctx(tb.root, &set, &m);
  auto add_prediction = [&](const std::string& id, const std::vector<double>& x, double value, const Json& f) {
    Condition c;
    c.id = id;
    const auto r = correlations(t0, x.data());
    c.c = Vec(m.npts);
    for (int i = 0; i < m.npts; ++i) c.c(i) = r[i];
    Real trend = m.beta[0];
    if (linear)
      for (int k = 1; k <= m.nin; ++k) trend += static_cast<Real>(m.beta[k]) * x[k - 1];
    const Real yv = m.uselog ? std::log(static_cast<Real>(value) - m.offset) : static_cast<Real>(value);
    c.target = yv - trend;
    c.tol = tolerance_of(f, value);
    b.conditions.push_back(c);
  };
  bool have_sum = false;
  for (const auto& f : b.aims) {
    const std::string kind = f.at("kind");
    if (kind == "sum" && f.value("table", "") == "pcoef" && !have_sum) {
      have_sum = true;
      Condition c;
      c.id = f.at("id");
      c.c = Vec::Ones(m.npts);
      b.conditions.push_back(c);
    } else if (kind == "orthogonal") {
      for (int k = 1; k <= m.nin; ++k) {
        Condition c;
        c.id = "orthogonal-" + std::to_string(k);
        c.c = Vec(m.npts);
        for (int i = 1; i <= m.npts; ++i) c.c(i - 1) = set.at(i, k);
        b.conditions.push_back(c);
      }
    } else if (kind == "predict_func") {
      const double design = number(f.at("design"));
      if (std::fabs(design) > 5) continue;  // far designs: the trend alone
      if (f.value("stage", "raw") != "raw") throw std::runtime_error("only raw predict_func facts can be built");
      add_prediction(f.at("id"), ctx.func_input(design), number(f.at("value")), f);
    } else if (kind == "predict_at") {
      std::vector<double> x;
      if (f.contains("x")) x = facts::numbers(f.at("x"));
      else x.assign(m.nin, number(f.at("uniform")));
      const auto r = correlations(t0, x.data());
      bool far = true;
      for (double v : r) far = far && v == 0.0;
      if (!far) add_prediction(f.at("id"), x, number(f.at("value")), f);
    }
  }
}

}  // namespace tavrel::builder
