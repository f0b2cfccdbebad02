// A mixed-integer linear programme over a model's free unknowns (weights,
// slopes, responses), solved by the COIN-OR branch-and-cut solver.
//
// Stages state their facts as rows: equalities (stated weights, outputs,
// orthogonality), bands (tolerances narrowed by a margin), and, through the
// binaries that split_sign() adds, sign counts, sums of magnitudes and
// ranked extremes. The solver works in double with its own feasibility
// tolerance (about 1e-7 of a row's scale): a stage leaves that much margin
// inside every band and then moves the solution onto the exact decimals,
// grids and last bits with its usual steps.
//
// A rebuild must give the same bytes, so a solution is accepted only when
// it does not depend on the clock: the search proved it optimal (without an
// objective: found a feasible point), or stopped at the node or solution
// limit of the plan. Reaching `seconds` first is a failure.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel::builder {

// The solver's limits, a plan setting of the stage that solves:
//   "solver": {"seconds": 120, "nodes": 200000, "solutions": 0}
// `solutions` > 0 stops at that many feasible points (0: no such stop).
struct MipLimits {
  double seconds = 60;
  int nodes = 1000000;
  int solutions = 0;
};
MipLimits mip_limits(const nlohmann::json& options);

// One row or objective: sum of coefficient * unknown.
using MipTerms = std::vector<std::pair<int, double>>;

struct MipResult {
  bool solved = false;      // a solution the plan can rely on (see above)
  std::string status;       // "optimal", "node limit", "infeasible", ...
  std::vector<double> x;    // the unknowns, when solved
  double objective = 0;
  int nodes = 0;
  double seconds = 0;       // wall time of the solve, for the plan's note
};

class Mip {
 public:
  static constexpr double kInf = 1e300;

  // A continuous unknown in [lo, hi]; returns its index.
  int add_var(double lo, double hi, double cost = 0, const std::string& name = "");
  int add_integer(double lo, double hi, double cost = 0, const std::string& name = "");
  int add_binary(double cost = 0, const std::string& name = "");
  // lo <= terms <= hi (either may be -kInf / kInf).
  void add_row(const MipTerms& terms, double lo, double hi);
  void add_equal(const MipTerms& terms, double value) { add_row(terms, value, value); }

  // v = pos - neg with 0 <= pos <= bound * b and 0 <= neg <= bound * (1 - b)
  // for a new binary b: b = 1 says v >= 0, b = 0 says v <= 0. `bound` must
  // be a true bound on |v| (it is also the big-M of the two rows). With
  // `strict` > 0 the sign is strict: pos >= strict * b, neg >= strict * (1-b).
  struct SignSplit {
    int pos, neg, positive;
  };
  SignSplit split_sign(int v, double bound, double strict = 0);

  // b = 1 forces |v| >= at_least (through a split); b = 0 forces |v| <= below.
  // Counts of a magnitude class are then sums of such binaries.
  int magnitude_class(const SignSplit& s, double bound, double below, double at_least);

  void set_cost(int var, double cost);
  void set_row_bounds(int row, double lo, double hi);
  void set_bounds(int var, double lo, double hi);
  bool is_integer(int var) const { return integer_.at(var) != 0; }
  double lower(int var) const { return lo_.at(var); }
  double upper(int var) const { return hi_.at(var); }
  void maximize(bool yes = true) { maximize_ = yes; }
  // A starting point for the search (may be partial: index, value).
  void set_start(const std::vector<std::pair<int, double>>& start) { start_ = start; }

  int size() const { return static_cast<int>(lo_.size()); }
  int rows() const { return static_cast<int>(rows_.size()); }
  // A copy with the rows [first, last) of each range left out: the same
  // unknowns, so that its solution is a whole start of this programme.
  Mip without_rows(const std::vector<std::pair<int, int>>& ranges) const;
  MipResult solve(const MipLimits& limits, bool log = false) const;

 private:
  std::vector<double> lo_, hi_, cost_;
  std::vector<char> integer_;
  std::vector<std::string> names_;
  std::vector<MipTerms> rows_;
  std::vector<double> row_lo_, row_hi_;
  std::vector<std::pair<int, double>> start_;
  bool maximize_ = false;
};

}  // namespace tavrel::builder
