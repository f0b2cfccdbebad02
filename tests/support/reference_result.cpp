/*
 * Evaluates func in this process and writes f and then the 68 values of g as text, each a
 * 27-character field and a newline: 69 * 28 = 1932 bytes.
 */
#include "reference_result.h"

#include <cstdint>

#include "func.h"
#include "result_writer.h"
#include "runtime.h"

namespace tavrel::test {

std::string reference_result_file(const double* x) {
  // A static is initialized once, so the first call sets the environment before func runs.
  static const bool environment_set = (set_floating_point_environment(), true);
  (void)environment_set;
  double f, g[68];
  const std::int32_t n = 124, m = 68;
  func(n, m, x, f, g);
  std::string s;
  char field[27];
  format_f27_16(f, field);
  s.append(field, 27).push_back('\n');
  for (double v : g) {
    format_f27_16(v, field);
    s.append(field, 27).push_back('\n');
  }
  return s;
}

std::string reference_result_file(double value) {
  double x[124];
  for (double& v : x) v = value;
  return reference_result_file(x);
}

}  // namespace tavrel::test
