/*
 * Turns the JSON facts of a fact file into typed values and answers questions about them. The
 * FactList constructor walks the array and passes each fact it keeps to decode_fact, which picks
 * the variant alternative from the kind string and the table family. Small helpers read required
 * fields and report a missing one as FactFailed; number() and numbers() convert the decimals.
 * Later queries work on the decoded list, while each Fact keeps a pointer to its JSON for
 * parameters that have no typed form.
 */
#include "fact_vocabulary.h"

#include <cmath>
#include <stdexcept>

#include "fact_check.h"

namespace tavrel::facts {
namespace {

// Reports an absent key as a failed fact that names the field, instead of the JSON library's own
// exception. The reference points into f.
const Json& at(const Json& f, const char* key) {
  if (!f.contains(key)) throw FactFailed(std::string("missing field '") + key + "'");
  return f.at(key);
}

// An integer field, written as a number or as a decimal string.
int int_of(const Json& f, const char* key) {
  const Json& v = at(f, key);
  // A number written 3.0 parses as floating point, so it falls through to the throw below.
  if (v.is_number_integer()) return v.get<int>();
  if (v.is_string()) return std::stoi(v.get<std::string>());
  throw FactFailed(std::string("field '") + key + "' is not an integer");
}

// A null list gives an empty vector, which lets optional lists pass through list_field unchecked.
std::vector<int> ints_of(const Json& list) {
  std::vector<int> v;
  for (const auto& i : list) v.push_back(i.get<int>());
  return v;
}

std::string table_of(const Json& f) { return f.value("table", std::string()); }

Prediction prediction(const Json& f, Prediction::Where where) {
  Prediction p;
  p.where = where;
  p.tolerance = tolerance_of(f);
  p.value = number(at(f, "value"));
  if (where == Prediction::Where::input) {
    if (f.contains("x")) p.x = numbers(f.at("x"));
    // The default is wrapped in Json so that a string and a number in the file both reach number()
    // unchanged.
    p.uniform = number(f.value("uniform", Json("1000")));
  } else if (where == Prediction::Where::point) {
    p.point = int_of(f, "point");
  } else {
    p.design = number(at(f, "design"));
    p.stage = f.value("stage", std::string("raw"));
  }
  return p;
}

}  // namespace

long double Tolerance::half_digit(long double value) const {
  if (!digits) return 0;
  // For 0.0010045 with 5 digits, log10 is about -2.998, so e is -3 and the result is 0.5 *
  // 10^(-3-5+1), half of 1e-7. A value of zero gives e = -infinity and so a result of 0.
  const long double e = std::floor(std::log10(std::fabs(value)));
  return 0.5L * std::pow(10.0L, e - *digits + 1);
}

Tolerance tolerance_of(const Json& f) {
  Tolerance t;
  if (f.contains("tol")) t.tol = number(f.at("tol"));
  if (f.contains("rel")) t.rel = number(f.at("rel"));
  // A "digits" or "ulps" that is not an integer leaves its optional empty; it is not an error
  // here.
  if (f.contains("digits") && f.at("digits").is_number_integer()) t.digits = f.at("digits").get<int>();
  if (f.contains("ulps") && f.at("ulps").is_number_integer()) t.ulps = f.at("ulps").get<int>();
  return t;
}

FactValue decode_fact(const Json& f, Tables tables) {
  const std::string kind = f.value("kind", std::string());
  if (kind == "custom") return Custom{at(f, "check").get<std::string>()};
  // Returns before the model kinds are tried, so a set's "range" or "distinct" becomes OtherKind
  // and is not misread as a fact about a model table.
  if (tables == Tables::set) {
    if (kind == "dims") return SetShape{int_of(f, "npts"), int_of(f, "nin")};
    return OtherKind{};
  }
  const std::string table = table_of(f);
  if (kind == "entry" || kind == "entries") {
    TableEntries e;
    e.table = table;
    e.tolerance = tolerance_of(f);
    if (kind == "entry") {
      e.from = int_of(f, "index");
      e.stated.push_back(at(f, "value"));
    } else {
      e.from = int_of(f, "from");
      for (const auto& v : at(f, "values")) e.stated.push_back(v);
    }
    for (const auto& v : e.stated) e.values.push_back(number(v));
    return e;
  }
  if (kind == "equal_at") return EqualAt{table, ints_of(at(f, "at")), number(at(f, "value")), f.value("only", false)};
  if (kind == "extreme") return Extreme{table, at(f, "which").get<std::string>(), number(at(f, "value")), f.contains("at") ? int_of(f, "at") : 0};
  if (kind == "range") {
    Range r{table, number(at(f, "min")), number(at(f, "max"))};
    if (f.contains("over")) r.over_from = f.at("over")[0], r.over_to = f.at("over")[1];
    return r;
  }
  if (kind == "count") return Count{table, at(f, "pred").get<std::string>(), int_of(f, "count")};
  if (kind == "distinct") return Distinct{table, int_of(f, "count")};
  if (kind == "top_abs") {
    TopAbs t{table, ints_of(at(f, "at")), {}};
    if (f.contains("values")) t.values = numbers(f.at("values"));
    return t;
  }
  if (kind == "sum") {
    Sum s;
    s.table = table;
    // Kept apart from exact, because the default order would otherwise hide whether the file gave
    // one.
    s.order_stated = f.contains("order");
    const std::string order = f.value("order", std::string("exact"));
    if (order != "exact" && order != "double") throw FactFailed("unknown order '" + order + "'");
    s.exact = order == "exact";
    // A string keeps its digits as typed, so "0.210" stays so, while a JSON number is printed anew
    // by dump() and 0.210 becomes 0.21.
    s.text = at(f, "value").is_string() ? f.at("value").get<std::string>() : f.at("value").dump();
    s.value = number(f.at("value"));
    s.tolerance = tolerance_of(f);
    return s;
  }
  if (kind == "orthogonal") return Orthogonal{};
  if (kind == "theta_scale") {
    ThetaScale s;
    s.lo = number(at(f, "lo"));
    s.hi = number(at(f, "hi"));
    // -1 marks a count that is not stated, since 0 is a possible count.
    s.count_lo = f.value("count_lo", -1);
    s.count_hi = f.value("count_hi", -1);
    s.at_lo = ints_of(list_field(f, "at_lo"));
    s.at_hi = ints_of(list_field(f, "at_hi"));
    for (const auto& lv : list_field(f, "at_values"))
      s.at_values.push_back({number(lv.at("value")), lv.at("value").get<std::string>(), ints_of(lv.at("at"))});
    return s;
  }
  if (kind == "predict_at") return prediction(f, Prediction::Where::input);
  if (kind == "predict_point") return prediction(f, Prediction::Where::point);
  if (kind == "predict_func") return prediction(f, Prediction::Where::func);
  if (kind == "predict_points") {
    // An absolute "tol" wins when both are given. With neither, relative is false and at() reports
    // "tol" as missing.
    const bool relative = !f.contains("tol") && f.contains("rel");
    return PointGrid{int_of(f, "decimals"), number(at(f, relative ? "rel" : "tol")), relative};
  }
  if (kind == "predict_points_range")
    return PointRange{number(at(f, "min")), number(at(f, "max")), f.contains("argmin") ? int_of(f, "argmin") : 0,
                      f.contains("argmax") ? int_of(f, "argmax") : 0};
  if (kind == "fixed_sums") {
    FixedSums x{at(f, "map").get<std::string>()};
    if (f.contains("inputs")) x.first = f.at("inputs")[0], x.last = f.at("inputs")[1];
    if (f.contains("argmax")) x.argmax = int_of(f, "argmax");
    if (f.contains("max")) x.max = number(f.at("max"));
    return x;
  }
  if (kind == "scalar") return Scalar{at(f, "field").get<std::string>(), number(at(f, "value"))};
  return OtherKind{};
}

FactList::FactList(const Json& facts, bool met_only, Tables tables) {
  for (const auto& f : facts) {
    const bool met = f.value("status", "met") != "not-met";
    // Skipped before decoding, so a left-out fact cannot throw for a missing field.
    if (met_only && !met) continue;
    all_.push_back(Fact{f.value("id", std::string()), f.value("kind", std::string()), met, &f, decode_fact(f, tables)});
  }
}

const Json* FactList::custom(const std::string& check) const {
  for (const auto& f : all_)
    if (const Custom* c = std::get_if<Custom>(&f.value); c && c->check == check) return f.json;
  return nullptr;
}

// Maps entry index to stated value. A run with from = 5 and three values fills keys 5, 6 and 7.
// When several facts state the same entry, the last in file order wins.
std::map<int, double> FactList::stated(const std::string& table, bool with_top_abs) const {
  std::map<int, double> out;
  for (const auto& f : all_) {
    if (const auto* e = std::get_if<TableEntries>(&f.value); e && e->table == table)
      for (std::size_t n = 0; n < e->values.size(); ++n) out[e->from + static_cast<int>(n)] = e->values[n];
    if (const auto* x = std::get_if<Extreme>(&f.value); x && x->table == table && x->at) out[x->at] = x->value;
    if (const auto* t = std::get_if<TopAbs>(&f.value); with_top_abs && t && t->table == table)
      for (std::size_t n = 0; n < t->at.size() && n < t->values.size(); ++n) out[t->at[n]] = t->values[n];
  }
  return out;
}

int FactList::count(const std::string& table, const std::string& pred) const {
  int n = -1;
  // There is no early exit, so the last matching fact decides.
  for (const Count* c : of<Count>(table))
    if (c->pred == pred) n = c->count;
  return n;
}

}  // namespace tavrel::facts
