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

// The stated tolerance, or half a unit of the last stated digit.
Real tolerance_of(const facts::Tolerance& t, Real value) {
  if (t.tol) return *t.tol;
  if (t.rel) return *t.rel * std::fabs(value);
  return t.half_digit(value);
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
  auto add_prediction = [&](const std::string& id, const std::vector<double>& x, const facts::Prediction& p) {
    const double value = p.value;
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
    c.tol = tolerance_of(p.tolerance, value);
    b.conditions.push_back(c);
  };
  bool have_sum = false;
  // In file order: the order of the conditions is the order of the solve's columns.
  for (const auto& f : b.aims.all()) {
    const auto* sum = std::get_if<facts::Sum>(&f.value);
    const auto* p = std::get_if<facts::Prediction>(&f.value);
    if (sum && sum->table == "pcoef" && !have_sum) {
      have_sum = true;
      Condition c;
      c.id = f.id;
      c.c = Vec::Ones(m.npts);
      b.conditions.push_back(c);
    } else if (std::holds_alternative<facts::Orthogonal>(f.value)) {
      for (int k = 1; k <= m.nin; ++k) {
        Condition c;
        c.id = "orthogonal-" + std::to_string(k);
        c.c = Vec(m.npts);
        for (int i = 1; i <= m.npts; ++i) c.c(i - 1) = set.at(i, k);
        b.conditions.push_back(c);
      }
    } else if (p && p->where == facts::Prediction::Where::func) {
      if (std::fabs(p->design) > 5) continue;  // far designs: the trend alone
      if (p->stage != "raw") throw std::runtime_error("only raw predict_func facts can be built");
      add_prediction(f.id, ctx.func_input(p->design), *p);
    } else if (p && p->where == facts::Prediction::Where::input) {
      const std::vector<double> x = p->x.empty() ? std::vector<double>(m.nin, p->uniform) : p->x;
      const auto r = correlations(t0, x.data());
      bool far = true;
      for (double v : r) far = far && v == 0.0;
      if (!far) add_prediction(f.id, x, *p);
    }
  }
}

}  // namespace tavrel::builder
