// The facts of a fact file as typed values, decoded from the JSON in one
// place and shared by the fact checker and the table builder: a stage asks
// for the stated weights, sums or predictions, never for kind strings.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel::facts {

using Json = nlohmann::json;

// How close a value must come to the stated one. No field: bit for bit.
struct Tolerance {
  std::optional<double> tol;  // absolute
  std::optional<double> rel;  // relative to the stated value
  std::optional<int> digits;  // significant digits stated
  std::optional<int> ulps;
  // Half a unit of the last stated digit of `value` (0 without digits).
  long double half_digit(long double value) const;
};

// A value of a model table: "entry" (one) and "entries" (a run from `from`).
struct TableEntries {
  std::string table;
  int from = 1;
  std::vector<double> values;
  std::vector<Json> stated;  // the values as the file states them
  Tolerance tolerance;
};
// "equal_at": the same value at the listed entries (and, with only, nowhere else).
struct EqualAt {
  std::string table;
  std::vector<int> at;
  double value = 0;
  bool only = false;
};
// "extreme": the min, max, min_abs or max_abs of a table, perhaps located.
struct Extreme {
  std::string table, which;
  double value = 0;
  int at = 0;  // 0: not located
};
// "range": smallest and largest of a table over entries a..b.
struct Range {
  std::string table;
  double min = 0, max = 0;
  int over_from = 0, over_to = 0;  // 0: the whole table
};
// "count": how many entries are negative, positive, zero or nonzero.
struct Count {
  std::string table, pred;
  int count = 0;
};
// "distinct": how many distinct values.
struct Distinct {
  std::string table;
  int count = 0;
};
// "top_abs": the entries of largest magnitude, in order, perhaps with values.
struct TopAbs {
  std::string table;
  std::vector<int> at;
  std::vector<double> values;  // empty when not stated
};
// "sum": the exact sum of the doubles (rounded once) or the double sum in
// index order.
struct Sum {
  std::string table;
  bool exact = true;
  bool order_stated = false;  // "order" given in the file
  std::string text;           // the stated value as written
  double value = 0;
  Tolerance tolerance;
};
// "orthogonal": the weights orthogonal to every input.
struct Orthogonal {};
// "theta_scale": theta(k) r(k)^1.9 within [lo, hi], inputs at the ends
// and at stated levels between.
struct ThetaScale {
  long double lo = 0, hi = 0;
  int count_lo = -1, count_hi = -1;
  std::vector<int> at_lo, at_hi;
  struct Level {
    long double value = 0;
    std::string text;  // as the file states it
    std::vector<int> at;
  };
  std::vector<Level> at_values;
};
// A prediction: at an input vector ("predict_at"), at a design point
// ("predict_point") or through func at a design ("predict_func").
struct Prediction {
  enum class Where { input, point, func } where = Where::input;
  std::vector<double> x;  // input: the vector (empty: every input `uniform`)
  double uniform = 1000;
  int point = 0;           // point
  double design = 0;       // func: every design value
  std::string stage = "raw";
  double value = 0;
  Tolerance tolerance;
};
// "predict_points": every design-point value within tol of a decimal grid.
struct PointGrid {
  int decimals = 0;
  double tol = 0;
  bool relative = false;
};
// "predict_points_range": smallest and largest design-point value.
struct PointRange {
  double min = 0, max = 0;
  int argmin = 0, argmax = 0;  // 0: not stated
};
// "fixed_sums": what the fixed inputs add to the sum of each design point,
// sum over inputs first..last of theta(k) |aaaa(j) - s(i,k)|^p, j from `map`.
struct FixedSums {
  std::string map;
  int first = 0, last = 0;  // "inputs": [first, last]; 0: not given
  int argmax = 0;           // 0: not stated
  double max = 0;
};
// "scalar": a scalar field of the model.
struct Scalar {
  std::string field;
  double value = 0;
};
// "dims" of a design set: its shape.
struct SetShape {
  int npts = 0, nin = 0;
};
// "custom": a check registered by name.
struct Custom {
  std::string check;
};
// Every other kind: the checker reads it from the JSON.
struct OtherKind {};

using FactValue = std::variant<TableEntries, EqualAt, Extreme, Range, Count, Distinct, TopAbs, Sum, Orthogonal, ThetaScale,
                               Prediction, PointGrid, PointRange, FixedSums, Scalar, SetShape, Custom, OtherKind>;

// Which tables a fact speaks of: a model's ("facts" of a model file) or a
// design set's ("facts" of a set file, "set_facts" of a model file). Some
// kind names (range, distinct) mean different facts in the two.
enum class Tables { model, set };

struct Fact {
  std::string id, kind;
  bool met = true;  // status "not-met": the tables cannot meet it with the others
  const Json* json = nullptr;
  FactValue value;
};

// Decodes one fact; throws FactFailed (fact_check.h) when a field is missing.
FactValue decode_fact(const Json& fact, Tables tables = Tables::model);
Tolerance tolerance_of(const Json& fact);

// The facts of one fact file, in file order.
class FactList {
 public:
  // `facts`: the "facts" array (kept by reference: it must outlive the list).
  // With `met_only`, facts declared not met are left out.
  explicit FactList(const Json& facts, bool met_only = false, Tables tables = Tables::model);

  const std::vector<Fact>& all() const { return all_; }
  // Every fact of type T, in file order (of one table when `table` is given).
  template <class T>
  std::vector<const T*> of(const std::string& table = "") const {
    std::vector<const T*> out;
    for (const auto& f : all_) {
      const T* t = std::get_if<T>(&f.value);
      if (!t) continue;
      if constexpr (requires { t->table; }) {
        if (table.empty() || t->table == table) out.push_back(t);
      } else {
        out.push_back(t);
      }
    }
    return out;
  }
  // The first fact of type T (of `table`), or null.
  template <class T>
  const T* first(const std::string& table = "") const {
    const auto v = of<T>(table);
    return v.empty() ? nullptr : v.front();
  }
  // The JSON of the first custom fact of `check`, or null.
  const Json* custom(const std::string& check) const;
  // The entries of `table` the facts state: entries, located extremes and,
  // with `with_top_abs`, the largest magnitudes that have stated values.
  std::map<int, double> stated(const std::string& table, bool with_top_abs = true) const;
  // The stated count of entries of `table` meeting `pred`, or -1.
  int count(const std::string& table, const std::string& pred) const;

 private:
  std::vector<Fact> all_;
};

}  // namespace tavrel::facts
