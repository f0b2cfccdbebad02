// Runs the tavrel binary in a scratch directory and captures what it did.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tavrel::test {

struct RunResult {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

struct RunOptions {
  std::vector<std::string> args;
  bool close_stdin = false;
  bool close_stdout = false;
  bool close_stderr = false;
  int uid = -1;  // run under this uid and gid when not -1 (needs root)
  unsigned umask = 022;
  // Runs in the child just before the binary starts, after the uid change:
  // limits, signal dispositions, environment.
  std::function<void()> in_child = {};
};

// A fresh directory under the system's temporary directory, removed with its
// content when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  std::string path_;
};

RunResult run_tavrel(const std::string& dir, const RunOptions& options = {});

// The text of a design file with all 124 values equal to `value`, one per line.
std::string uniform_design(const std::string& value);

// An unprivileged uid for permission tests when running as root.
constexpr int unprivileged_uid = 65534;
bool running_as_root();

}  // namespace tavrel::test
