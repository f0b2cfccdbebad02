// The benchmark of the evaluation, on full-size synthetic tables: func on the
// reference path and on the fast path with each form of the rounded sums, on
// the same designs, the results compared bit for bit; the calls of pow and
// exp per evaluation (from tavrel_bench_calls); and whole runs, process start
// to exit, of tavrel, of the same main program on the synthetic tables and
// on the reference path, of a program that does only the file work of a run,
// and of empty programs, all in one interleaved series.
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

template <class Path>
double timed_evaluation(const std::vector<double>& x, Path path) {
  const auto t = Clock::now();
  bench::evaluate(x, path);
  return seconds_since(t);
}

struct FuncTimes {
  double reference = 0, x87 = 0, avx512 = 0;  // median seconds of one evaluation; avx512 0 when absent
};

// Median times of one evaluation on each path, for at least `budget`
// seconds: each round takes one reference evaluation and then every design
// with each form of the sums in turn, so that other work on the machine
// weighs on all alike.
FuncTimes median_evaluations(const std::vector<std::vector<double>>& designs, double budget) {
  std::vector<double> reference, x87, avx512;
  const bool vector = avx512_available();
  const auto t0 = Clock::now();
  for (std::size_t round = 0; seconds_since(t0) < budget || round < designs.size(); ++round) {
    reference.push_back(timed_evaluation(designs[round % designs.size()], ModelPath::reference));
    for (const auto& x : designs) {
      x87.push_back(timed_evaluation(x, SumPath::x87));
      if (vector) avx512.push_back(timed_evaluation(x, SumPath::avx512));
    }
  }
  set_sum_path(fastest_sum_path());
  return {median(reference), median(x87), vector ? median(avx512) : 0.0};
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

// One program of the whole runs, in a scratch directory of its own.
struct Program {
  const char* what;
  std::string binary;
  int every = 1;  // runs in every `every`-th round only
  std::string dir;
  std::vector<double> times;
};

// Whole runs of the programs in turn, A B C ... A B C ..., for at least
// `budget` seconds and at least 5 runs each, after one run of each that
// brings it into the page cache.
void whole_runs(std::vector<Program>& programs, double budget) {
  for (Program& p : programs) run_once(p.binary, p.dir);
  const auto t0 = Clock::now();
  for (int round = 0;; ++round) {
    bool enough = seconds_since(t0) >= budget;
    for (Program& p : programs) {
      if (round % p.every == 0) p.times.push_back(run_once(p.binary, p.dir));
      enough = enough && p.times.size() >= 5;
    }
    if (enough) break;
  }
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

const char* path_name(SumPath p) { return p == SumPath::avx512 ? "AVX-512" : "x87"; }

void write_design(const std::string& dir, const std::vector<double>& x) {
  std::ofstream input(dir + "/input.txt");
  char line[64];
  for (double v : x) {
    std::snprintf(line, sizeof line, "%.17g\n", v);
    input << line;
  }
}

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

  std::vector<SumPath> sum_paths = {SumPath::x87};
  if (avx512_available()) sum_paths.push_back(SumPath::avx512);
  int differ = 0;
  for (const auto& x : designs) {
    const bench::Evaluation reference = bench::evaluate(x, ModelPath::reference);
    for (const SumPath p : sum_paths) differ += !same_bits(reference, bench::evaluate(x, p));
  }
  set_sum_path(fastest_sum_path());

  const FuncTimes func_times = median_evaluations(designs, budget);
  std::printf("func on %zu random designs, the paths in turn (median of the evaluations):\n", designs.size());
  auto show_func = [](const char* what, double t) {
    std::printf("  %-28s %8.1f evaluations/s  (%7.3f ms each)\n", what, 1 / t, 1e3 * t);
  };
  show_func("reference path", func_times.reference);
  show_func("fast path, x87 sums", func_times.x87);
  if (func_times.avx512 > 0) show_func("fast path, AVX-512 sums", func_times.avx512);
  std::printf("  ratio reference / fast: %.1f with x87 sums", func_times.reference / func_times.x87);
  if (func_times.avx512 > 0)
    std::printf(", %.1f with AVX-512 sums (AVX-512 %.2fx the x87 fast path)",
                func_times.reference / func_times.avx512, func_times.x87 / func_times.avx512);
  std::printf("\n  AVX-512 on this processor: %s; tavrel takes the %s sums\n", avx512_available() ? "yes" : "no",
              path_name(fastest_sum_path()));
  std::printf("  f and g(1..68) identical bit for bit on every path: %s\n",
              differ == 0 ? "yes, every design" : (std::to_string(differ) + " evaluations DIFFER").c_str());
  std::printf("  first fast evaluation of the process (tables touched first): %.3f ms\n\n", first_call * 1e3);

  std::printf("calls per evaluation (tavrel_bench_calls):\n");
  std::istringstream calls(command_output(TAVREL_BENCH_CALLS));
  std::string path;
  double pow_calls = 0, exp_calls = 0;
  while (calls >> path >> pow_calls >> exp_calls)
    std::printf("  %-15s pow %9.0f   exp %7.0f\n", (path + " path").c_str(), pow_calls, exp_calls);

  // Whole runs on one design, each program in a scratch directory of its own.
  char dir_template[] = "/tmp/tavrel_bench.XXXXXX";
  const char* dir_name = mkdtemp(dir_template);
  if (dir_name == nullptr) return 1;
  const std::string dir = dir_name;
  std::vector<Program> programs = {
      {"empty program, static", BENCH_EMPTY_STATIC, 1, {}, {}},
      {"empty program, tavrel's libraries", BENCH_EMPTY_MAIN, 1, {}, {}},
      {"file work only", BENCH_FILE_WORK, 1, {}, {}},
      {"tavrel (tables of data/)", TAVREL_BINARY, 1, {}, {}},
      {"tavrel on the synthetic tables", TAVREL_SYNTHETIC, 1, {}, {}},
      {"the same, reference path", TAVREL_SYNTHETIC_REFERENCE, 8, {}, {}},
  };
  for (std::size_t i = 0; i < programs.size(); ++i) {
    programs[i].dir = dir + "/" + std::to_string(i);
    std::filesystem::create_directory(programs[i].dir);
    write_design(programs[i].dir, designs[0]);
  }
  whole_runs(programs, budget);
  const std::string fast_output = read_file(programs[4].dir + "/output.txt");
  const std::string reference_output = read_file(programs[5].dir + "/output.txt");
  std::filesystem::remove_all(dir);

  std::printf("\nwhole runs in turn, process start to exit (wall time, median / mean):\n");
  std::vector<double> medians;
  for (const Program& p : programs) {
    double mean = 0;
    for (double t : p.times) mean += t / p.times.size();
    medians.push_back(median(p.times));
    std::printf("  %-36s %8.3f / %8.3f ms  (%zu runs)\n", p.what, medians.back() * 1e3, mean * 1e3, p.times.size());
  }
  std::printf("  ratios of the medians: tavrel / file work %.2f; on the synthetic tables %.2f;\n"
              "    reference / fast path %.1f; tavrel spends %.3f ms beyond the file work\n",
              medians[3] / medians[2], medians[4] / medians[2], medians[5] / medians[4],
              (medians[3] - medians[2]) * 1e3);
  std::printf("  output.txt of the fast and the reference run identical: %s\n",
              fast_output == reference_output && fast_output.size() == 1932 ? "yes" : "NO");
  return differ == 0 && fast_output == reference_output ? 0 : 1;
}
