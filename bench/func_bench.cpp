// The benchmark of the evaluation, on full-size synthetic tables: func with
// the reference and the fast path on the same designs, their results
// compared bit for bit; the calls of pow and exp per evaluation (from
// tavrel_bench_calls); and whole runs of tavrel, process start to exit,
// against the same main program on the reference path and an empty program.
//
// usage: tavrel_bench [SECONDS]   (least time of each measurement, default 2)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "designs.h"
#include "runtime.h"

namespace {

using namespace tavrel;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool same_bits(const bench::Evaluation& a, const bench::Evaluation& b) {
  if (std::bit_cast<std::uint64_t>(a.f) != std::bit_cast<std::uint64_t>(b.f)) return false;
  for (int i = 0; i < 68; ++i)
    if (std::bit_cast<std::uint64_t>(a.g[i]) != std::bit_cast<std::uint64_t>(b.g[i])) return false;
  return true;
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

double timed_evaluation(const std::vector<double>& x, ModelPath path) {
  const auto t = Clock::now();
  bench::evaluate(x, path);
  return seconds_since(t);
}

// Median times of one evaluation on each path, for at least `budget`
// seconds: each round takes one reference evaluation and then a fast one of
// every design, so that other work on the machine weighs on both alike.
std::pair<double, double> median_evaluations(const std::vector<std::vector<double>>& designs, double budget) {
  std::vector<double> reference, fast;
  const auto t0 = Clock::now();
  for (std::size_t round = 0; seconds_since(t0) < budget || round < designs.size(); ++round) {
    reference.push_back(timed_evaluation(designs[round % designs.size()], ModelPath::reference));
    for (const auto& x : designs) fast.push_back(timed_evaluation(x, ModelPath::fast));
  }
  return {median(reference), median(fast)};
}

// Wall time of one run of `binary` in `dir`, from before the fork to after
// the wait; standard output goes to /dev/null.
double run_once(const std::string& binary, const std::string& dir) {
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0 || chdir(dir.c_str()) != 0) _exit(127);
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "tavrel_bench: %s failed\n", binary.c_str());
    std::exit(1);
  }
  return seconds_since(t0);
}

struct Runs {
  double median = 0, mean = 0;
  int count = 0;
};

Runs whole_runs(const std::string& binary, const std::string& dir, double budget) {
  std::vector<double> times;
  const auto t0 = Clock::now();
  run_once(binary, dir);  // the first run brings the binary into the page cache
  do times.push_back(run_once(binary, dir));
  while (seconds_since(t0) < budget || times.size() < 5);
  std::sort(times.begin(), times.end());
  Runs r;
  r.count = static_cast<int>(times.size());
  r.median = times[times.size() / 2];
  for (double t : times) r.mean += t / r.count;
  return r;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string command_output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const double budget = argc > 1 ? std::atof(argv[1]) : 2.0;
  set_floating_point_environment();
  const auto designs = bench::random_designs(16);

  std::printf("Full-size synthetic tables: 68 models over 9 design sets (bench/make_synthetic_tables).\n");
  // Other work on the machine shows in every figure below.
  std::printf("Load average at the start: %s\n", read_file("/proc/loadavg").c_str());

  // The very first evaluation also touches every table for the first time.
  auto t0 = Clock::now();
  bench::evaluate(designs[0], ModelPath::fast);
  const double first_call = seconds_since(t0);

  int differ = 0;
  for (const auto& x : designs)
    differ += !same_bits(bench::evaluate(x, ModelPath::reference), bench::evaluate(x, ModelPath::fast));

  const auto [reference, fast] = median_evaluations(designs, budget);
  std::printf("func on %zu random designs, the two paths in turn (median of the evaluations):\n", designs.size());
  std::printf("  reference path  %10.1f evaluations/s  (%8.3f ms each)\n", 1 / reference, 1e3 * reference);
  std::printf("  fast path       %10.1f evaluations/s  (%8.3f ms each)\n", 1 / fast, 1e3 * fast);
  std::printf("  ratio           %10.1f\n", reference / fast);
  std::printf("  f and g(1..68) identical bit for bit on both paths: %s\n",
              differ == 0 ? "yes, every design" : (std::to_string(differ) + " designs DIFFER").c_str());
  std::printf("  first fast evaluation of the process (tables touched first): %.3f ms\n\n", first_call * 1e3);

  std::printf("calls per evaluation (tavrel_bench_calls):\n");
  std::istringstream calls(command_output(TAVREL_BENCH_CALLS));
  std::string path;
  double pow_calls = 0, exp_calls = 0;
  while (calls >> path >> pow_calls >> exp_calls)
    std::printf("  %-15s pow %9.0f   exp %7.0f\n", (path + " path").c_str(), pow_calls, exp_calls);

  // Whole runs on one design, in a scratch directory.
  char dir_template[] = "/tmp/tavrel_bench.XXXXXX";
  const char* dir_name = mkdtemp(dir_template);
  if (dir_name == nullptr) return 1;
  const std::string dir = dir_name;
  {
    std::ofstream input(dir + "/input.txt");
    char line[64];
    for (double v : designs[0]) {
      std::snprintf(line, sizeof line, "%.17g\n", v);
      input << line;
    }
  }
  const Runs empty = whole_runs(BENCH_EMPTY_MAIN, dir, budget / 2);
  const Runs fast_runs = whole_runs(TAVREL_SYNTHETIC, dir, budget / 2);
  const std::string fast_output = read_file(dir + "/output.txt");
  const Runs reference_runs = whole_runs(TAVREL_SYNTHETIC_REFERENCE, dir, budget / 2);
  const std::string reference_output = read_file(dir + "/output.txt");
  std::filesystem::remove_all(dir);

  std::printf("\nwhole runs, process start to exit (wall time, median / mean):\n");
  auto show = [](const char* what, const Runs& r) {
    std::printf("  %-36s %8.3f / %8.3f ms  (%d runs)\n", what, r.median * 1e3, r.mean * 1e3, r.count);
  };
  show("empty program (process start)", empty);
  show("tavrel, fast path", fast_runs);
  show("tavrel, reference path", reference_runs);
  std::printf("  ratio of the medians %.1f; the fast run spends %.3f ms beyond process start\n",
              reference_runs.median / fast_runs.median, (fast_runs.median - empty.median) * 1e3);
  std::printf("  output.txt of the two runs identical: %s\n",
              fast_output == reference_output && fast_output.size() == 1932 ? "yes" : "NO");
  return differ == 0 && fast_output == reference_output ? 0 : 1;
}
