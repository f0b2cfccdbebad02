// tavrel: evaluates the design in "input.txt" and writes the objective and
// the 68 constraint values to "output.txt".
#include <cstdint>
#include <cstdio>
#include <unistd.h>

#include "design_reader.h"
#include "func.h"
#include "result_writer.h"
#include "runtime.h"

namespace {

// The file names, as held in their 200-character fields.
constexpr char design_file_name[] = "input.txt";
constexpr char result_file_name[] = "output.txt";

double x[124];
double f;
double g[68];

}  // namespace

int main() {
  using namespace tavrel;
  set_floating_point_environment();

  const Unit design = open_unit(line::open_design, unit::design, design_file_name);
  {
    DesignReader reader(design);
    for (int i = 0; i < 124; ++i) reader.read(x[i]);
    ::close(design.fd);  // line 24: never reports a failure
  }

  const std::int32_t n = 124, m = 68;
  func(n, m, x, f, g);

  {
    const Unit result = open_unit(line::open_result, unit::result, result_file_name);
    // A result file that is the design file (a link to it) would overwrite
    // the design; the run fails before writing anything.
    refuse_same_file(line::open_result, result, design);
    ResultWriter writer(result);
    writer.write(line::write_objective, f);
    for (int i = 0; i < 68; ++i) writer.write(line::write_constraint, g[i]);
    writer.close();
  }

  // Line 35: a failure to write "done" is not reported.
  std::fputs("done\n", stdout);
  return 0;
}
