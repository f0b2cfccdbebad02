// Checks fact files and prints every fact that fails:
//   check_facts ROOT [FILE...]   (FILE relative to ROOT; default: all of them)
// A file whose tables do not exist fails, like a fact that does not hold;
// the exit status is 1 when any file fails.
#include <cstdio>
#include <exception>

#include "fact_check.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ROOT [FACT-FILE...]\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  std::vector<std::string> files(argv + 2, argv + argc);
  if (files.empty()) files = tavrel::facts::fact_files(root);
  int bad = 0;
  for (const auto& f : files) {
    try {
      const auto r = tavrel::facts::check_fact_file(f, root);
      if (!r.tables_missing.empty()) {
        ++bad;
        std::printf("%s: FAILS, no table %s\n", f.c_str(), r.tables_missing.c_str());
        continue;
      }
      int not_met = 0;
      for (const auto& o : r.outcomes) not_met += o.declared_not_met && !o.holds;
      std::printf("%s: %zu facts, %d declared not met, %s\n", f.c_str(), r.outcomes.size(), not_met,
                  r.ok() ? "ok" : "FAILS");
      if (!r.ok()) {
        ++bad;
        std::printf("%s", r.failures().c_str());
      }
    } catch (const std::exception& e) {
      ++bad;
      std::printf("%s: %s\n", f.c_str(), e.what());
    }
  }
  return bad == 0 ? 0 : 1;
}
