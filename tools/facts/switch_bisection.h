// The common value of all inputs at which a property of a prediction starts
// to hold for good (every term zero, the value exactly beta(1)), found by
// bisection along the diagonal x = (v, ..., v). The checks and the builder
// share the bracket and the halving, so that the builder can state its rows
// at the very inputs the checks evaluate.
#pragma once

#include <functional>
#include <set>
#include <utility>

namespace tavrel::facts {

// The starting bracket: `inside` where the property does not hold (inside
// the design ranges) and `outside` far beyond them, above or below.
struct SwitchBracket {
  double inside, outside;
};
inline SwitchBracket switch_bracket(bool up) { return up ? SwitchBracket{2.5, 30.0} : SwitchBracket{0.7, -30.0}; }

// The switching value: bisection between inside and outside.
template <class Holds>
double switch_point(double inside, double outside, Holds holds) {
  for (int it = 0; it < 200; ++it) {
    const double mid = 0.5 * (inside + outside);
    if (mid == inside || mid == outside) break;
    (holds(mid) ? outside : inside) = mid;
  }
  return outside;
}

// Every input short of the band [lo, hi] (on the inside) that the bisection
// from switch_bracket(up) can evaluate, when the property fails at every
// input short of the band, holds at every input beyond it, and may go
// either way inside it. For the switching value to fall in the band, the
// property must fail at each of these inputs.
inline std::set<double> switch_inside_inputs(bool up, double lo, double hi) {
  std::set<double> inputs;
  std::set<std::pair<double, double>> seen;
  const std::function<void(double, double, int)> walk = [&](double in, double out, int it) {
    if (it >= 200 || !seen.insert({in, out}).second) return;
    if (std::min(in, out) >= lo && std::max(in, out) <= hi) return;  // every later input is in the band
    const double mid = 0.5 * (in + out);
    if (mid == in || mid == out) return;
    if (mid >= lo && mid <= hi) {
      walk(mid, out, it + 1);
      walk(in, mid, it + 1);
    } else if (up ? mid < lo : mid > hi) {
      inputs.insert(mid);
      walk(mid, out, it + 1);
    } else {
      walk(in, mid, it + 1);
    }
  };
  const SwitchBracket b = switch_bracket(up);
  walk(b.inside, b.outside, 0);
  return inputs;
}

}  // namespace tavrel::facts
