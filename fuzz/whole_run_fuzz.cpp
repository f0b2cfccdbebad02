// Fuzz target: the whole run of the real binary in a scratch directory,
// against the simple reading of the rules. Each input is a whole design file.
// A failed read must give exit status 2, the report for line 22 with the
// message the rules give, nothing on standard output, and leave
// "output.txt" untouched; a complete read must give exit status 0, "done",
// and the result file of this process's own evaluation of the values the
// rules give (0 where a read takes no value). "input.txt" never changes, and
// the directory holds nothing else afterwards.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "func.h"
#include "result_writer.h"
#include "runtime.h"
#include "scratch_run.h"
#include "simple_reading.h"

namespace {

const std::string earlier_output = "an earlier result file, which a failed run must keep\n";

[[noreturn]] void mismatch(const std::string& what, const tavrel::test::RunResult& r) {
  std::fprintf(stderr, "%s\nstatus %d\nstdout: %s\nstderr: %s\n", what.c_str(), r.status, r.out.c_str(),
               r.err.c_str());
  std::abort();
}

std::string expected_result_file(const std::vector<tavrel::fuzz::SimpleRead>& reads) {
  double x[124], f, g[68];
  for (int i = 0; i < 124; ++i) x[i] = reads[i].taken ? reads[i].value : 0.0;
  const std::int32_t n = 124, m = 68;
  tavrel::func(n, m, x, f, g);
  std::string s;
  char field[27];
  tavrel::format_f27_16(f, field);
  s.append(field, 27).push_back('\n');
  for (double v : g) {
    tavrel::format_f27_16(v, field);
    s.append(field, 27).push_back('\n');
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrel::set_floating_point_environment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string design(reinterpret_cast<const char*>(data), size);
  const tavrel::fuzz::SimpleOutcome expected = tavrel::fuzz::read_simply(design, 124);

  static tavrel::test::ScratchDir dir;
  dir.write("input.txt", design);
  dir.write("output.txt", earlier_output);
  const tavrel::test::RunResult r = tavrel::test::run_tavrel(dir.path());

  if (dir.read("input.txt") != design) mismatch("input.txt changed", r);
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name != "input.txt" && name != "output.txt") mismatch("the run left " + name, r);
    ++entries;
  }
  if (entries != 2) mismatch("a file is missing", r);
  if (!expected.failure.empty()) {
    const std::string report = "At line 22 of file tavrel (unit = 7, file = 'input.txt')\n" +
                               std::string(tavrel::message_prefix) + expected.failure + "\n";
    if (r.status != 2 || r.err != report || !r.out.empty())
      mismatch("the rules fail with \"" + expected.failure + "\"", r);
    if (dir.read("output.txt") != earlier_output) mismatch("output.txt changed by a failed run", r);
    return 0;
  }
  if (r.status != 0 || r.out != "done\n" || !r.err.empty()) mismatch("the rules read 124 values", r);
  if (dir.read("output.txt") != expected_result_file(expected.reads)) mismatch("output.txt differs", r);
  return 0;
}
