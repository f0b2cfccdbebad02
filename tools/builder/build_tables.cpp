// Builds design sets and model tables from their plans and checks each
// against its fact file:
//
//   build_tables ROOT NAME...|all [--jobs N] [--list] [-v]
//
// A table is a plan tools/builder/recipes/NAME.json beside a fact file
// data/facts/sets/NAME.json or data/facts/models/NAME.json. A model waits for
// its design set and for the tables its plan names in "after"; a set for
// those of its "after". A table whose facts also read tables built after it
// (a set's facts about its models) names them in "check_after": built in the
// same run, its fact check waits for them. Each table is built in a child process of its own
// (stages may keep state of their own; a failure stays in its table), up to
// N at a time. The parent prints a line whenever a table starts a stage, the
// tail of the output of a table that fails (all output with -v), and a
// summary. The exit status is 0 when every table was built and its facts
// hold as declared.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fact_check.h"
#include "table_build.h"

namespace fs = std::filesystem;
using tavrel::builder::Json;
using tavrel::builder::TableBuild;

namespace {

using Clock = std::chrono::steady_clock;

struct Table {
  std::string name;
  bool is_set = false;
  std::string plan_path, facts_path, table_path;
  std::vector<std::string> after;        // tables that must be built first
  std::vector<std::string> check_after;  // tables its fact check reads
  double cost = 0;                       // the plan's "cost_seconds"
};

Json read_json(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(path + ": cannot be read");
  try {
    return Json::parse(in);
  } catch (const Json::exception& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
}

// Every table that has both a plan and a fact file, sets first, each group
// in the natural order of its names (D2 before D10, g9 before g10).
std::vector<Table> all_tables(const std::string& root) {
  std::vector<Table> v;
  const fs::path recipes = fs::path(root) / "tools/builder/recipes";
  for (const auto& e : fs::directory_iterator(recipes)) {
    if (e.path().extension() != ".json") continue;
    const std::string name = e.path().stem().string();
    for (bool is_set : {true, false}) {
      const fs::path facts = fs::path(root) / "data/facts" / (is_set ? "sets" : "models") / (name + ".json");
      if (!fs::exists(facts)) continue;
      Table t;
      t.name = name;
      t.is_set = is_set;
      t.plan_path = fs::absolute(e.path()).string();
      t.facts_path = fs::absolute(facts).string();
      t.table_path = fs::absolute(fs::path(root) / "data" / (is_set ? "sets" : "models") / (name + ".txt")).string();
      const Json plan = read_json(t.plan_path);
      for (const auto& a : tavrel::facts::list_field(plan, "after")) t.after.push_back(a.get<std::string>());
      for (const auto& a : tavrel::facts::list_field(plan, "check_after")) t.check_after.push_back(a.get<std::string>());
      t.cost = plan.value("cost_seconds", 0.0);
      if (!is_set) t.after.push_back(read_json(t.facts_path).at("set").get<std::string>());
      v.push_back(t);
    }
  }
  auto key = [](const Table& t) { return std::make_tuple(!t.is_set, t.name.size(), t.name); };
  std::sort(v.begin(), v.end(), [&](const Table& a, const Table& b) { return key(a) < key(b); });
  return v;
}

// Checks the table against its fact file; prints the verdict; true when
// every fact holds as declared.
bool check_one(const std::string& root, const Table& t) {
  const auto r = tavrel::facts::check_fact_file(t.facts_path, root, false);
  if (!r.tables_missing.empty()) {
    std::printf("%s: no table (%s)\n", t.name.c_str(), r.tables_missing.c_str());
    return false;
  }
  int not_met = 0;
  for (const auto& o : r.outcomes) not_met += o.declared_not_met && !o.holds;
  std::printf("%s: %zu facts, %d declared not met, %s\n", t.name.c_str(), r.outcomes.size(), not_met,
              r.ok() ? "ok" : "FAILS");
  if (!r.ok()) std::printf("%s", r.failures().c_str());
  return r.ok();
}

// Builds one table in this (child) process and, unless `defer_check`,
// checks it; the exit status of the child.
int build_one(const std::string& root, const Table& t, bool verbose, bool defer_check, int progress_fd) {
  try {
    TableBuild tb;
    tb.root = root;
    tb.name = t.name;
    tb.is_set = t.is_set;
    tb.verbose = verbose;
    tb.plan_path = t.plan_path;
    tb.facts_path = t.facts_path;
    tb.table_path = t.table_path;
    tb.plan = read_json(t.plan_path);
    tb.facts = read_json(t.facts_path);
    tb.progress_fd = progress_fd;
    tavrel::builder::run_plan(tb);
    if (defer_check) {
      std::printf("%s: built; its fact check waits for the tables it reads\n", t.name.c_str());
      return 0;
    }
    tb.stage("fact check");
    return check_one(root, t) ? 0 : 1;
  } catch (const std::exception& e) {
    std::printf("%s: %s\n", t.name.c_str(), e.what());
    return 1;
  }
}

struct Running {
  const Table* table = nullptr;
  pid_t pid = -1;
  int out_fd = -1, progress_fd = -1;
  Clock::time_point start;
  std::string stage = "start", output, progress;
};

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

Running start_child(const std::string& root, const Table& t, bool verbose, bool defer_check) {
  int out[2], prog[2];
  if (pipe(out) != 0 || pipe(prog) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    close(out[0]);
    close(prog[0]);
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[1]);
    const int status = build_one(root, t, verbose, defer_check, prog[1]);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
  }
  close(out[1]);
  close(prog[1]);
  Running r;
  r.table = &t;
  r.pid = pid;
  r.out_fd = out[0];
  r.progress_fd = prog[0];
  r.start = Clock::now();
  return r;
}

// Reads what is there on fd into buf; false at end of file.
bool drain(int fd, std::string& buf) {
  char chunk[4096];
  const ssize_t n = read(fd, chunk, sizeof chunk);
  if (n > 0) buf.append(chunk, static_cast<size_t>(n));
  return n > 0 || (n < 0 && errno == EINTR);
}

std::string tail_lines(const std::string& s, int lines) {
  size_t pos = s.size();
  for (int i = 0; i <= lines && pos > 0; ++i) pos = s.rfind('\n', pos - 1);
  return pos == std::string::npos || pos == 0 ? s : s.substr(pos + 1);
}

int usage(const char* argv0) {
  std::fprintf(stderr, "usage: %s ROOT NAME...|all [--jobs N] [--list] [-v]\n", argv0);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage(argv[0]);
  const std::string root = fs::absolute(argv[1]).string();
  std::vector<std::string> names;
  int jobs = 1;
  bool list = false, verbose = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--jobs" && i + 1 < argc) jobs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--list") list = true;
    else if (a == "-v") verbose = true;
    else if (a.rfind("-", 0) == 0) return usage(argv[0]);
    else names.push_back(a);
  }
  std::vector<Table> tables;
  try {
    tables = all_tables(root);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "build_tables: %s\n", e.what());
    return 2;
  }
  if (list) {
    for (const auto& t : tables) std::printf("%s\n", t.name.c_str());
    return 0;
  }
  if (names.empty()) return usage(argv[0]);

  // The tables asked for, in the order of the list.
  std::set<std::string> wanted;
  for (const auto& n : names) {
    if (n == "all") {
      for (const auto& t : tables) wanted.insert(t.name);
    } else if (std::none_of(tables.begin(), tables.end(), [&](const Table& t) { return t.name == n; })) {
      std::fprintf(stderr, "build_tables: no table %s (no plan tools/builder/recipes/%s.json or no fact file)\n",
                   n.c_str(), n.c_str());
      return 2;
    } else {
      wanted.insert(n);
    }
  }
  // Sets first (most models wait for them), then the longest plans first,
  // so that the last table to finish starts early.
  std::vector<const Table*> todo;
  for (const auto& t : tables)
    if (wanted.count(t.name)) todo.push_back(&t);
  std::stable_sort(todo.begin(), todo.end(), [](const Table* a, const Table* b) {
    if (a->is_set != b->is_set) return a->is_set;
    return !a->is_set && a->cost > b->cost;
  });

  const auto start = Clock::now();
  std::map<std::string, std::string> outcome;  // name -> "ok" or why not
  std::map<std::string, double> took;
  std::vector<Running> running;
  std::vector<const Table*> deferred;  // built; checked when the run is over
  while (!todo.empty() || !running.empty()) {
    // Start every table whose predecessors are done, as jobs allow.
    for (auto it = todo.begin(); it != todo.end() && static_cast<int>(running.size()) < jobs;) {
      const Table& t = **it;
      std::string blocked, failed;
      for (const auto& a : t.after) {
        if (!wanted.count(a)) continue;  // not rebuilt now: its committed table is used
        if (!outcome.count(a)) blocked = a;
        else if (outcome[a] != "ok") failed = a;
      }
      if (!failed.empty()) {
        outcome[t.name] = "not built: " + failed + " failed";
        std::printf("[%7.1f s] %s: not built, %s failed\n", seconds_since(start), t.name.c_str(), failed.c_str());
        it = todo.erase(it);
      } else if (blocked.empty()) {
        const bool defer = std::any_of(t.check_after.begin(), t.check_after.end(),
                                       [&](const std::string& n) { return wanted.count(n) > 0; });
        if (defer) deferred.push_back(&t);
        running.push_back(start_child(root, t, verbose, defer));
        std::printf("[%7.1f s] %s: start\n", seconds_since(start), t.name.c_str());
        std::fflush(stdout);
        it = todo.erase(it);
      } else {
        ++it;
      }
    }
    if (running.empty()) continue;
    std::vector<pollfd> fds;
    for (const auto& r : running) {
      fds.push_back({r.out_fd, POLLIN, 0});
      fds.push_back({r.progress_fd, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
      std::perror("build_tables: poll");
      return 2;
    }
    for (size_t i = 0; i < running.size(); ++i) {
      Running& r = running[i];
      if (fds[2 * i].revents && r.out_fd >= 0 && !drain(r.out_fd, r.output)) {
        close(r.out_fd);
        r.out_fd = -1;
      }
      if (fds[2 * i + 1].revents && r.progress_fd >= 0 && !drain(r.progress_fd, r.progress)) {
        close(r.progress_fd);
        r.progress_fd = -1;
      }
      for (size_t nl; (nl = r.progress.find('\n')) != std::string::npos; r.progress.erase(0, nl + 1)) {
        r.stage = r.progress.substr(0, nl);
        std::printf("[%7.1f s] %s: %s (%.1f s)\n", seconds_since(start), r.table->name.c_str(), r.stage.c_str(),
                    seconds_since(r.start));
      }
      std::fflush(stdout);
    }
    // Reap the children whose pipes are closed.
    for (auto it = running.begin(); it != running.end();) {
      if (it->out_fd >= 0 || it->progress_fd >= 0) {
        ++it;
        continue;
      }
      int status = 0;
      waitpid(it->pid, &status, 0);
      const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      const std::string& name = it->table->name;
      took[name] = seconds_since(it->start);
      outcome[name] = ok ? "ok" : "FAILED in " + it->stage;
      if (verbose) std::printf("%s", it->output.c_str());
      else std::printf("%s", tail_lines(it->output, ok ? 1 : 25).c_str());
      std::printf("[%7.1f s] %s: %s (%.1f s)\n", seconds_since(start), name.c_str(), outcome[name].c_str(), took[name]);
      std::fflush(stdout);
      it = running.erase(it);
    }
  }

  // The checks that waited for tables built after their own.
  for (const Table* t : deferred) {
    if (outcome[t->name] != "ok") continue;
    std::string missing;
    for (const auto& n : t->check_after)
      if (wanted.count(n) && outcome[n] != "ok") missing = n;
    if (!missing.empty()) outcome[t->name] = "not checked: " + missing + " failed";
    else if (!check_one(root, *t)) outcome[t->name] = "FAILED in fact check";
  }

  int failed = 0;
  std::printf("\nsummary:\n");
  for (const auto& t : tables) {
    if (!outcome.count(t.name)) continue;
    const bool ok = outcome[t.name] == "ok";
    failed += !ok;
    if (took.count(t.name)) std::printf("  %-5s %-24s %8.1f s\n", t.name.c_str(), outcome[t.name].c_str(), took[t.name]);
    else std::printf("  %-5s %s\n", t.name.c_str(), outcome[t.name].c_str());
  }
  std::printf("%zu tables, %d failed, %.1f s with %d jobs\n", outcome.size(), failed, seconds_since(start), jobs);
  return failed == 0 ? 0 : 1;
}
