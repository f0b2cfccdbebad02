// Stage d22_weights_orthogonal: point weights of a model over D22 with a
// linear trend, orthogonal to the constant and to every input. The stated
// weights are set as given; the free ones are drawn log-uniform in "draw"
// [lo, hi] with the stated number of negative ones and moved by the least
// change that makes them orthogonal. A weight taken across zero, below
// "min_abs" or out of the stated range is put back inside and held, and the
// change repeated; then the weights are rounded to 15 digits and corrected
// once more with only the stated ones held.
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "d22_facts.h"
#include "d22_point_values.h"

namespace tavrel::builder::d22 {
namespace {

struct WeightBox {
  int negative = 0;                      // over all points
  long double lo = 0, hi = 0;            // every free weight strictly inside
  long double min_abs = 0;               // every free weight at least this large in magnitude
  long double draw_lo = 0, draw_hi = 0;  // magnitudes drawn log-uniform
};

// The rows of the orthogonality conditions: the constant and every input.
Mat conditions(const DesignSetData& s) {
  Mat a(s.nin + 1, s.npts);
  for (int i = 1; i <= s.npts; ++i) {
    a(0, i - 1) = 1;
    for (int k = 1; k <= s.nin; ++k) a(k, i - 1) = s.at(i, k);
  }
  return a;
}

// Rounds of the least change, holding inside the box each weight it takes out.
void settle_in_box(const WeightBox& p, const Mat& cond, std::vector<long double>& raw, std::vector<bool>& held, Prng& rng) {
  const int n = static_cast<int>(raw.size());
  std::vector<bool> negative_at(n);
  for (int i = 0; i < n; ++i) negative_at[i] = raw[i] < 0;
  for (int round = 0;; ++round) {
    std::vector<long double> before = raw;
    project_least_change(cond, raw, held, Vec::Zero(cond.rows()));
    int moved = 0;
    const long double margin = std::max(p.min_abs * 1.5L, p.draw_lo / 2);
    for (int i = 0; i < n; ++i) {
      if (held[i]) continue;
      const long double v = raw[i];
      if ((v < 0) != negative_at[i] || std::fabs(v) < margin || !(v > p.lo * 0.98L && v < p.hi * 0.98L)) {
        // Each held weight gets a value of its own, so that no two are equal.
        const long double spread = 1 + rng.unit();
        long double t = std::clamp<long double>(v, p.lo * 0.9L / spread, p.hi * 0.9L / spread);
        if ((t < 0) != negative_at[i] || std::fabs(t) < margin) t = (negative_at[i] ? -margin : margin) * spread;
        raw[i] = t;
        held[i] = true;
        ++moved;
      }
    }
    if (moved == 0) return;
    // The held weights keep their new values; the others restart from the draw.
    for (int i = 0; i < n; ++i)
      if (!held[i]) raw[i] = before[i];
    if (round > 200) throw std::runtime_error("the point weights do not settle inside their range");
  }
}

WeightBox box_of(const TableBuild& tb, const Json& options) {
  WeightBox p;
  for (const Json& f : fact_list(tb)) {
    if (f.value("table", "") != "pcoef") continue;
    if (f.at("kind") == "count" && f.at("pred") == "negative") p.negative = f.at("count");
    if (f.at("kind") == "extreme" && f.at("which") == "min") p.lo = dec(f.at("value"));
    if (f.at("kind") == "extreme" && f.at("which") == "max") p.hi = dec(f.at("value"));
  }
  p.min_abs = ldec(options.at("min_abs"));
  p.draw_lo = ldec(options.at("draw").at(0)), p.draw_hi = ldec(options.at("draw").at(1));
  return p;
}

}  // namespace

TAVREL_BUILD_STAGE(d22_weights_orthogonal) {
  const WeightBox p = box_of(tb, options);
  const std::map<int, double> fixed = stated_entries(tb, "pcoef");
  const DesignSetData& s = tb.set();
  Prng& rng = tb.rng();
  const int n = s.npts;
  std::vector<long double> raw(n, 0);
  std::vector<bool> held(n, false);
  int negative = p.negative;
  for (const auto& [i, v] : fixed) {
    raw[i - 1] = v, held[i - 1] = true;
    negative -= v < 0;
  }
  std::vector<int> free;
  for (int i = 1; i <= n; ++i)
    if (!held[i - 1]) free.push_back(i);
  rng.shuffle(free);
  const long double a = std::log(p.draw_lo), b = std::log(p.draw_hi);
  for (std::size_t m = 0; m < free.size(); ++m) {
    const long double v = std::exp(a + (b - a) * rng.unit());
    raw[free[m] - 1] = static_cast<int>(m) < negative ? -v : v;
  }
  const Mat cond = conditions(s);
  settle_in_box(p, cond, raw, held, rng);
  std::vector<double> w(n);
  for (int i = 0; i < n; ++i) w[i] = round15(raw[i]);
  // Once more from the rounded weights, the stated ones held.
  std::vector<bool> only_fixed(n, false);
  for (const auto& [i, v] : fixed) only_fixed[i - 1] = true;
  for (int i = 0; i < n; ++i) raw[i] = w[i];
  project_least_change(cond, raw, only_fixed, Vec::Zero(cond.rows()));
  for (int i = 0; i < n; ++i) w[i] = round15(raw[i]);
  tb.model.pcoef = w;
  check_model_against_set(tb.model, s, tb.table_path);
}

}  // namespace tavrel::builder::d22
