// steer_exact_sum: after the weights are rounded to 15 significant digits,
// the exact sum of the weights is brought back to the stated one (the first
// "sum" fact of pcoef with "order": "exact"; 0 when there is none) by
// stepping the 15th digit of unstated weights, one unit at a time: each time
// the weight whose unit is the largest that does not overshoot (twice the gap
// at most; the first such weight in point order), until the gap is at most
// "tol" (default 1e-13) or no unit fits. The gap is reckoned exactly.
#include <mpfr.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <stdexcept>

#include "decimals.h"
#include "model_build.h"

namespace tavrel::builder {
namespace {

// The decimal exponent of the leading digit of v's 15-digit decimal.
int exponent15(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 14);
  const std::string s(buf, r.ptr);
  return std::stoi(s.substr(s.find('e') + 1));
}

// Exact arithmetic on the sum: 2400 bits hold any sum of a few thousand
// doubles exactly, and a decimal target to far more digits than matter.
class Exact {
 public:
  Exact() { mpfr_init2(v_, 2400); }
  ~Exact() { mpfr_clear(v_); }
  Exact(const Exact&) = delete;
  Exact& operator=(const Exact&) = delete;
  mpfr_t v_;
};

}  // namespace

TAVREL_BUILD_STAGE(steer_exact_sum) {
  ModelData& m = model_of(tb);
  std::string target_text = "0";
  const facts::FactList facts(tb.facts.at("facts"));
  for (const facts::Sum* s : facts.of<facts::Sum>("pcoef"))
    if (s->exact && s->order_stated) {
      target_text = s->text;
      break;
    }
  Exact target, tol, gap, unit, twice;
  mpfr_set_str(target.v_, target_text.c_str(), 10, MPFR_RNDN);
  mpfr_set_str(tol.v_, options.value("tol", std::string("1e-13")).c_str(), 10, MPFR_RNDN);
  const std::map<int, double>& stated = model_build(tb).stated_pcoef;
  std::vector<int> free;
  for (int i = 1; i <= m.npts; ++i)
    if (!stated.count(i)) free.push_back(i);
  auto measure = [&] {
    mpfr_set_zero(gap.v_, 1);
    for (double v : m.pcoef) mpfr_add_d(gap.v_, gap.v_, v, MPFR_RNDN);
    mpfr_sub(gap.v_, gap.v_, target.v_, MPFR_RNDN);
  };
  auto unit_of = [&](int i, mpfr_t out) {
    mpfr_set_ui(out, 10, MPFR_RNDN);
    mpfr_pow_si(out, out, exponent15(m.pcoef[i - 1]) - 14, MPFR_RNDN);
  };
  measure();
  int steps = 0;
  while (mpfr_cmpabs(gap.v_, tol.v_) > 0) {
    mpfr_abs(twice.v_, gap.v_, MPFR_RNDN);
    mpfr_mul_ui(twice.v_, twice.v_, 2, MPFR_RNDN);
    int best = -1, best_exp = 0;
    for (int i : free) {
      unit_of(i, unit.v_);
      const int e = exponent15(m.pcoef[i - 1]);
      if (mpfr_cmp(unit.v_, twice.v_) <= 0 && (best < 0 || e > best_exp)) best = i, best_exp = e;
    }
    if (best < 0) break;
    m.pcoef[best - 1] = step15(m.pcoef[best - 1], mpfr_sgn(gap.v_) < 0 ? 1 : -1);
    measure();
    ++steps;
  }
  tb.say("  exact sum steered in %d steps, now %.6e\n", steps, mpfr_get_d(gap.v_, MPFR_RNDN) + dec(target_text));
  tb.model_ready = true;
}

}  // namespace tavrel::builder
