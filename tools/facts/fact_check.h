// The fact checker: reads a fact file (data/facts/...), loads the tables it
// speaks of through the program's own table-file code, and checks every fact,
// with predictions made by the program's own engine. See data/facts/FORMAT.md.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "func.h"
#include "table_files.h"

namespace tavrel::facts {

using Json = nlohmann::json;

// Thrown by a check to say that its fact does not hold; what() says why.
class FactFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The tables one fact file speaks of, and what a check needs to look at them.
class CheckContext {
 public:
  CheckContext(std::string root, const DesignSetData* set, const ModelData* model);
  bool compare_builtin = true;

  const std::string& root() const { return root_; }
  const DesignSetData& set() const { return *set_; }
  bool has_model() const { return model_ != nullptr; }
  const ModelData& model() const;
  int model_number() const;  // K of gK

  // Another design set, read from data/sets/NAME.txt on first use.
  const DesignSetData& set_named(const std::string& name) const;

  // The model's prediction at x (nin values), by predict_reference.
  double predict(const double* x) const;
  // The prediction at design point i (from 1); computed once per point.
  double predict_at_point(int point) const;

  // The model input vector that func builds for this model from a design of
  // 124 values (every value `design`), as func leaves it; the raw model value
  // through func is predict() of it.
  std::vector<double> func_input(double design) const;
  // Slot K of func's constraint vector for that design, as the program
  // computes it with its built-in tables (NaN for a model without tables).
  double func_slot(double design) const;

 private:
  std::string root_;
  const DesignSetData* set_;
  const ModelData* model_;
  mutable std::map<std::string, std::unique_ptr<DesignSetData>> other_sets_;
  mutable std::vector<double> dxp_;
  mutable std::vector<double> point_values_;
  mutable std::vector<bool> point_done_;
};

// A custom check: reads its parameters from the fact, throws FactFailed when
// the fact does not hold, returns normally when it does.
using CustomCheck = std::function<void(const Json& fact, const CheckContext& ctx)>;

// Registers a custom check under `name`; returns true (for static
// registration). A name registered twice is a programming error and throws.
bool register_check(const std::string& name, CustomCheck check);
const CustomCheck* find_check(const std::string& name);

// Registers a check from a file of tools/facts/checks/:
//   TAVREL_FACT_CHECK(d56_abs_sum) { ... fact, ctx ... }
#define TAVREL_FACT_CHECK(name)                                                                 \
  static void fact_check_##name(const ::tavrel::facts::Json& fact,                              \
                                const ::tavrel::facts::CheckContext& ctx);                      \
  [[maybe_unused]] static const bool fact_check_registered_##name =                             \
      ::tavrel::facts::register_check(#name, fact_check_##name);                                \
  static void fact_check_##name([[maybe_unused]] const ::tavrel::facts::Json& fact,             \
                                [[maybe_unused]] const ::tavrel::facts::CheckContext& ctx)

// Outcome of one fact.
struct FactOutcome {
  std::string id;
  std::string kind;
  bool holds = false;
  bool declared_not_met = false;  // status "not-met" in the file
  std::string message;            // why it fails (empty when it holds)
  // A fact fails the file when it does not hold although declared met, or
  // holds although declared not met (then its status is out of date).
  bool ok() const { return holds != declared_not_met; }
};

struct FileReport {
  std::string path;
  std::string tables_missing;  // the table file that does not exist yet, if any
  std::vector<FactOutcome> outcomes;
  bool ok() const;
  // One line per failing fact: "id (kind): message".
  std::string failures() const;
};

// Checks every fact of the fact file at `path` (absolute, or relative to
// `root`). `root` is the repository root: tables come from
// root/data/sets/DN.txt and root/data/models/gK.txt. A malformed fact file
// throws std::runtime_error; a fact that cannot be evaluated fails.
// `compare_builtin`: predict_func facts also compare func's own slot with
// the tables in the files (off for tables just built, before tavrel is
// rebuilt with them).
FileReport check_fact_file(const std::string& path, const std::string& root, bool compare_builtin = true);

// Every fact file under root/data/facts (sets/ and models/), sorted.
std::vector<std::string> fact_files(const std::string& root);

// Helpers for checks.
// The problem tables (bounds, fixed values, maps), filled on first use.
const ProblemState& filled_problem_tables();
// The exact sum of doubles, rounded once to double at the end.
double exact_sum(const std::vector<double>& v);
// The smallest design value of input k (from 1) over a set, and the spread
// of the input: its largest design value minus its smallest.
double input_lowest(const DesignSetData& s, int k);
double input_spread(const DesignSetData& s, int k);
// `count` input vectors drawn uniformly from the box of the design ranges by
// the fixed generator of the plain-arithmetic checks (the builder draws the
// same ones to aim at those checks).
std::vector<std::vector<double>> box_draws(const DesignSetData& s, int count);
// A model's table by its name: "theta", "beta" or "pcoef".
const std::vector<double>& model_table(const ModelData& m, const std::string& name);
double number(const Json& v);  // a decimal string or a JSON number, to the nearest double
std::vector<double> numbers(const Json& list);
// Whether `actual` matches the stated `value` within the tolerance fields of
// `fact` (tol, rel, ulps, digits/cut; none: bit for bit). Fills `how`.
bool within(double actual, const std::string& stated, const Json& fact, std::string& how);
// Throws FactFailed unless within().
void expect_value(double actual, const Json& stated, const Json& fact, const std::string& what);
// Inputs a fact names: "input": k, "inputs": [a, b] (inclusive), or
// "input_list": [..]; minus "except_inputs"; default all 1..nin.
std::vector<int> inputs_of(const Json& fact, int nin);
// Entries of a table a fact names: "over": [a, b]; default 1..n.
std::vector<int> over_of(const Json& fact, int n);
// Significant digits of a stated decimal ("0.0010045" has 5, "0.210" has 3).
int significant_digits(const std::string& decimal);
// The field `key` of `j`, or an empty JSON value (null: iterates as empty).
const Json& list_field(const Json& j, const char* key);

}  // namespace tavrel::facts
