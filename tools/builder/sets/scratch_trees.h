// Candidate tables checked by the fact checker before a set's step keeps
// them. The checker reads a tree's tables once, so every check gets a fresh
// tree under one scratch directory: the real fact files and the committed
// sets linked in, the candidate tables written over them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "table_build.h"

namespace tavrel::builder {

class ScratchTrees {
 public:
  // The scratch directory: the system's temporary one, tavrel-TAG-PID.
  ScratchTrees(const TableBuild& tb, const std::string& tag);
  ~ScratchTrees();
  ScratchTrees(const ScratchTrees&) = delete;
  ScratchTrees& operator=(const ScratchTrees&) = delete;

  // A fresh tree (the previous one removed) with data/facts and every
  // committed set linked in but those named in `written`, which the caller
  // writes, and an empty data/models.
  std::filesystem::path fresh(const std::vector<std::string>& written);
  // The facts of `fact_file` that do not keep their status on `root`, each
  // line prefixed with `label` ("" when all do).
  static std::string failures(const std::string& fact_file, const std::filesystem::path& root, const std::string& label);
  const std::filesystem::path& base() const { return base_; }
  int checks() const { return checks_; }

 private:
  const TableBuild& tb_;
  std::filesystem::path base_;
  int checks_ = 0;
};

}  // namespace tavrel::builder
