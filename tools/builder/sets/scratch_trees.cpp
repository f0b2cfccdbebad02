/*
 * Lays out throwaway data trees, mostly symbolic links, and turns the fact checker's report on one
 * into text.
 */
#include "scratch_trees.h"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "fact_check.h"

namespace tavrel::builder {

namespace fs = std::filesystem;

ScratchTrees::ScratchTrees(const TableBuild& tb, const std::string& tag) : tb_(tb) {
  base_ = fs::temp_directory_path() / ("tavrel-" + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(base_);
  fs::create_directories(base_);
}

ScratchTrees::~ScratchTrees() {
  // With an error code passed, a failed removal does not throw out of the destructor, which would
  // end the program.
  std::error_code ec;
  fs::remove_all(base_, ec);
}

fs::path ScratchTrees::fresh(const std::vector<std::string>& written) {
  ++checks_;
  const fs::path root = base_ / std::to_string(checks_);
  // The third call makes tree 3 and deletes tree 2, so paths returned earlier go stale; remove_all
  // deletes links, not their targets.
  fs::remove_all(base_ / std::to_string(checks_ - 1));
  fs::create_directories(root / "data" / "sets");
  fs::create_directories(root / "data" / "models");
  // A relative target would be resolved from the link's own directory, hence absolute.
  fs::create_directory_symlink(fs::absolute(tb_.path("data/facts")), root / "data" / "facts");
  for (const auto& e : fs::directory_iterator(tb_.path("data/sets"))) {
    const std::string name = e.path().stem().string();
    // A link left for a written set would send the caller's output through to the committed file.
    if (std::find(written.begin(), written.end(), name) == written.end())
      fs::create_symlink(fs::absolute(e.path()), root / "data" / "sets" / e.path().filename());
  }
  return root;
}

std::string ScratchTrees::failures(const std::string& fact_file, const fs::path& root, const std::string& label) {
  const facts::FileReport rep = facts::check_fact_file(fact_file, root.string(), false);
  // A missing table throws, so it cannot pass for a candidate that breaks a fact.
  if (!rep.tables_missing.empty()) throw std::runtime_error("the scratch tree lacks " + rep.tables_missing);
  return rep.ok() ? "" : label + ": " + rep.failures();
}

}  // namespace tavrel::builder
