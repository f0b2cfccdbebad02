/*
 * Collects a mixed-integer linear problem in plain vectors and hands it to Cbc only when solve is
 * called. Unknowns and rows are known by their index in order of addition, and those same indexes
 * become the solver's columns and rows. An unknown must therefore be added before a row can name
 * it. Costs and bounds may be changed between solves, since each solve builds a new solver model
 * from the vectors.
 */
#include "mip.h"

#include <chrono>
#include <cmath>
#include <cfloat>
#include <stdexcept>
#include <string>

#include <Cbc_C_Interface.h>

namespace tavrel::builder {

MipLimits mip_limits(const nlohmann::json& options) {
  MipLimits limits;
  // A missing "solver" object, or a missing key in it, leaves the default of MipLimits in force.
  if (!options.contains("solver")) return limits;
  const auto& s = options.at("solver");
  if (s.contains("seconds")) limits.seconds = s.at("seconds").get<double>();
  if (s.contains("nodes")) limits.nodes = s.at("nodes").get<int>();
  if (s.contains("solutions")) limits.solutions = s.at("solutions").get<int>();
  return limits;
}

namespace {

// The solver reads any bound at or past 1e30 as infinite.
double solver_bound(double v) {
  if (v >= Mip::kInf) return DBL_MAX;
  if (v <= -Mip::kInf) return -DBL_MAX;
  return v;
}

void check_bounds(double lo, double hi, const char* what) {
  // NaN is tested by itself because lo > hi is false when either side is NaN. Equal bounds pass:
  // they fix an unknown or make a row an equality.
  if (std::isnan(lo) || std::isnan(hi) || lo > hi)
    throw std::runtime_error(std::string("mip: empty or NaN bounds of ") + what);
}

}  // namespace

int Mip::add_var(double lo, double hi, double cost, const std::string& name) {
  check_bounds(lo, hi, "an unknown");
  lo_.push_back(lo);
  hi_.push_back(hi);
  cost_.push_back(cost);
  integer_.push_back(0);
  // The bounds are already appended here, so size minus one is the new index: the first unnamed
  // unknown is x0.
  names_.push_back(name.empty() ? "x" + std::to_string(lo_.size() - 1) : name);
  return size() - 1;
}

int Mip::add_integer(double lo, double hi, double cost, const std::string& name) {
  const int v = add_var(lo, hi, cost, name);
  integer_[v] = 1;
  return v;
}

int Mip::add_binary(double cost, const std::string& name) { return add_integer(0, 1, cost, name); }

void Mip::add_row(const MipTerms& terms, double lo, double hi) {
  check_bounds(lo, hi, "a row");
  // All terms are checked before anything is stored, so a row that throws leaves the problem as it
  // was.
  for (const auto& [v, c] : terms) {
    if (v < 0 || v >= size()) throw std::runtime_error("mip: a row names an unknown that is not there");
    if (!std::isfinite(c)) throw std::runtime_error("mip: a row has a coefficient that is not finite");
  }
  rows_.push_back(terms);
  row_lo_.push_back(lo);
  row_hi_.push_back(hi);
}

// Writes v as pos - neg with a binary that lets only one part be nonzero, which also confines v to
// [-bound, bound]. With bound 10, v = -3 gives pos 0, neg 3 and positive 0.
Mip::SignSplit Mip::split_sign(int v, double bound, double strict) {
  if (!(bound > 0)) throw std::runtime_error("mip: split_sign needs a positive bound");
  SignSplit s;
  s.pos = add_var(0, bound);
  s.neg = add_var(0, bound);
  s.positive = add_binary();
  add_equal({{v, 1}, {s.pos, -1}, {s.neg, 1}}, 0);
  // With positive at 0 this row forces pos to 0; with positive at 1 the next row forces neg to 0.
  add_row({{s.pos, 1}, {s.positive, -bound}}, -kInf, 0);
  add_row({{s.neg, 1}, {s.positive, bound}}, -kInf, bound);
  // A positive strict keeps v away from zero: the part that is switched on must reach at least
  // strict. Without it, v = 0 fits either value of the binary.
  if (strict > 0) {
    add_row({{s.pos, 1}, {s.positive, -strict}}, 0, kInf);
    add_row({{s.neg, 1}, {s.positive, strict}}, strict, kInf);
  }
  return s;
}

// Returns a binary that is 0 when |v| is at most below and 1 when |v| lies from at_least to bound.
// The bound should be the one given to split_sign, since it serves as the upper limit of the large
// class.
int Mip::magnitude_class(const SignSplit& s, double bound, double below, double at_least) {
  const int b = add_binary();
  // |v| = pos + neg, as only one of them is nonzero.
  add_row({{s.pos, 1}, {s.neg, 1}, {b, -(bound - below)}}, -kInf, below);
  // With bound 10, below 2 and at_least 3, b = 0 allows |v| up to 2 and b = 1 allows 3 to 10, so
  // values between 2 and 3 are excluded.
  add_row({{s.pos, 1}, {s.neg, 1}, {b, -at_least}}, 0, kInf);
  return b;
}

void Mip::set_cost(int var, double cost) {
  if (var < 0 || var >= size()) throw std::runtime_error("mip: a cost names an unknown that is not there");
  cost_[var] = cost;
}

void Mip::set_row_bounds(int row, double lo, double hi) {
  if (row < 0 || row >= rows()) throw std::runtime_error("mip: bounds name a row that is not there");
  check_bounds(lo, hi, "a row");
  row_lo_[row] = lo;
  row_hi_[row] = hi;
}

void Mip::set_bounds(int var, double lo, double hi) {
  if (var < 0 || var >= size()) throw std::runtime_error("mip: bounds name an unknown that is not there");
  check_bounds(lo, hi, "an unknown");
  lo_[var] = lo;
  hi_[var] = hi;
}

Mip Mip::without_rows(const std::vector<std::pair<int, int>>& ranges) const {
  Mip m = *this;
  m.rows_.clear();
  m.row_lo_.clear();
  m.row_hi_.clear();
  for (int r = 0; r < rows(); ++r) {
    bool out = false;
    // Ranges are half open and may overlap. Dropping {1, 3} from five rows removes rows 1 and 2,
    // and old row 3 becomes row 1, so row indexes kept from the original no longer fit; indexes of
    // unknowns still do.
    for (auto [first, last] : ranges) out = out || (r >= first && r < last);
    if (out) continue;
    m.rows_.push_back(rows_[r]);
    m.row_lo_.push_back(row_lo_[r]);
    m.row_hi_.push_back(row_hi_[r]);
  }
  return m;
}

MipResult Mip::solve(const MipLimits& limits, bool log) const {
  Cbc_Model* model = Cbc_newModel();
  for (int v = 0; v < size(); ++v)
    Cbc_addCol(model, names_[v].c_str(), solver_bound(lo_[v]), solver_bound(hi_[v]), cost_[v], integer_[v], 0,
               nullptr, nullptr);
  std::vector<int> cols;
  std::vector<double> coefs;
  for (size_t r = 0; r < rows_.size(); ++r) {
    cols.clear();
    coefs.clear();
    for (const auto& [v, c] : rows_[r]) {
      cols.push_back(v);
      coefs.push_back(c);
    }
    const std::string name = "r" + std::to_string(r);
    // Cbc_addRow takes one sense and one right side, so the row enters as "at least lo" and the
    // two calls below give it its full range.
    Cbc_addRow(model, name.c_str(), static_cast<int>(cols.size()), cols.data(), coefs.data(), 'G',
               solver_bound(row_lo_[r]));
    Cbc_setRowLower(model, static_cast<int>(r), solver_bound(row_lo_[r]));
    Cbc_setRowUpper(model, static_cast<int>(r), solver_bound(row_hi_[r]));
  }
  Cbc_setObjSense(model, maximize_ ? -1 : 1);
  Cbc_setMaximumSeconds(model, limits.seconds);
  Cbc_setMaximumNodes(model, limits.nodes);
  // A count of zero or less sets no limit on solutions.
  if (limits.solutions > 0) Cbc_setMaximumSolutions(model, limits.solutions);
  Cbc_setLogLevel(model, log ? 1 : 0);
  // One thread: the search, and so the solution, is the same on every run.
  Cbc_setParameter(model, "threads", "0");
  if (!start_.empty()) {
    std::vector<int> idx;
    std::vector<double> val;
    for (const auto& [v, x] : start_) {
      idx.push_back(v);
      val.push_back(x);
    }
    Cbc_setMIPStartI(model, static_cast<int>(idx.size()), idx.data(), val.data());
  }

  const auto t0 = std::chrono::steady_clock::now();
  Cbc_solve(model);
  MipResult result;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  result.nodes = Cbc_getNodeCount(model);
  const int secondary = Cbc_secondaryStatus(model);
  // A problem without integer unknowns counts as solved once proven optimal, even if no best
  // solution is recorded.
  const bool has_solution = Cbc_bestSolution(model) != nullptr || (Cbc_getNumIntegers(model) == 0 && Cbc_isProvenOptimal(model));
  // Proofs are tested before limits, so a run that finishes its proof is reported by that proof
  // even if it also reached a limit.
  if (Cbc_isProvenInfeasible(model)) {
    result.status = "infeasible";
  } else if (Cbc_isProvenOptimal(model)) {
    result.status = "optimal";
    result.solved = has_solution;
  } else if (Cbc_isContinuousUnbounded(model)) {
    result.status = "unbounded";
  } else if (secondary == 4 || Cbc_isSecondsLimitReached(model)) {
    // What was found by then depends on the clock: not a rebuildable result.
    result.status = "time limit";
  } else if (secondary == 3) {
    // Unlike the clock, a node count is the same on every run, so the best solution found by then
    // is kept.
    result.status = "node limit";
    result.solved = has_solution;
  } else if (secondary == 6) {
    result.status = "solution limit";
    result.solved = has_solution;
  } else {
    result.status = "stopped (status " + std::to_string(Cbc_status(model)) + ", " + std::to_string(secondary) + ")";
  }
  if (result.solved) {
    // The array belongs to the model, so it is copied out before the model is deleted; entry i is
    // the value of unknown i.
    const double* x = Cbc_getColSolution(model);
    result.x.assign(x, x + size());
    result.objective = Cbc_getObjValue(model);
  }
  Cbc_deleteModel(model);
  return result;
}

}  // namespace tavrel::builder
