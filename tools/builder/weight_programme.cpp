/*
 * Turns facts about the tables pcoef and beta into a mixed-integer linear programme and solves it.
 * The constructor makes one bounded unknown per entry; add_facts then runs over the facts twice,
 * first to pin or bound stated entries through fix_stated, then to turn counts, extremes, ranges,
 * rankings and sums into rows through add_fact. Both passes share fixed_, the entries with a known
 * value, and splits_, the sign parts already made, and the form of a split depends on what is
 * fixed by then. solve comes last and throws unless the solver reports a solution.
 */
#include "weight_programme.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "fact_check.h"

namespace tavrel::builder {

using facts::Count;
using facts::EqualAt;
using facts::Extreme;
using facts::Fact;
using facts::Range;
using facts::Sum;
using facts::TableEntries;
using facts::Tolerance;
using facts::TopAbs;

// A key missing from the plan keeps the default of Options. The checks are written as negated
// comparisons so that a NaN, for which every comparison is false, is refused as well.
WeightProgramme::Options WeightProgramme::options_from(const nlohmann::json& o) {
  Options opt;
  auto number = [&](const char* key, double& v) {
    if (o.contains(key)) v = facts::number(o.at(key));
  };
  number("bound", opt.bound);
  number("sign_gap", opt.sign_gap);
  number("band_margin", opt.band_margin);
  opt.limits = mip_limits(o);
  if (!(opt.bound > 0) || !(opt.sign_gap > 0) || !(opt.band_margin >= 0 && opt.band_margin < 1))
    throw std::runtime_error("weight programme: bound and sign_gap must be positive, band_margin in [0, 1)");
  return opt;
}

// Entry i of a table sits at index i - 1 of pcoef_ or beta_, which hold solver variable numbers,
// not values. The box [-bound, bound] also carries add_extreme, whose big-M is derived from it.
WeightProgramme::WeightProgramme(int npts, int nbeta, const Options& options) : options_(options) {
  for (int i = 1; i <= npts; ++i) pcoef_.push_back(mip_.add_var(-options.bound, options.bound, 0, "pcoef" + std::to_string(i)));
  for (int k = 1; k <= nbeta; ++k) beta_.push_back(mip_.add_var(-options.bound, options.bound, 0, "beta" + std::to_string(k)));
}

const std::vector<int>& WeightProgramme::table(const std::string& name) const {
  if (name == "pcoef") return pcoef_;
  if (name == "beta") return beta_;
  throw std::runtime_error("weight programme: no unknowns for table '" + name + "'");
}

// Made once per unknown and then reused, so several facts on one entry share the same parts and
// sign binary. Whether the entry counts as fixed is decided at the first call.
const Mip::SignSplit& WeightProgramme::split(int var) {
  auto it = splits_.find(var);
  if (it == splits_.end()) {
    if (is_fixed(var)) {
      // A fixed entry's parts and sign are known: fixed too, with no big-M
      // rows, which the solver's tolerances get wrong for tiny entries.
      const double v = fixed_.at(var);
      // A fixed -3 gives pos = 0, neg = 3 and positive = 0; a fixed 0 gives 0 for all three, so it
      // is neither positive nor, by its parts, of any size.
      Mip::SignSplit s;
      s.pos = mip_.add_var(std::max(v, 0.0), std::max(v, 0.0));
      s.neg = mip_.add_var(std::max(-v, 0.0), std::max(-v, 0.0));
      s.positive = mip_.add_var(v > 0, v > 0);
      it = splits_.emplace(var, s).first;
    } else {
      it = splits_.emplace(var, mip_.split_sign(var, options_.bound, options_.sign_gap)).first;
    }
  }
  return it->second;
}

// |var| as the linear sum pos + neg, since a row cannot hold an absolute value. Calling it on a
// free entry has the side effect of splitting that entry.
MipTerms WeightProgramme::magnitude(int var) {
  const auto& s = split(var);
  return {{s.pos, 1}, {s.neg, 1}};
}

// The bounds and fixed_ must change together: split and add_count look only at fixed_ to tell
// known entries from free ones.
void WeightProgramme::fix(int var, double v) {
  mip_.set_bounds(var, v, v);
  fixed_[var] = v;
}

// The values a stated value and its tolerance allow, narrowed by the margin.
// Digits: the decimal rounded (or cut toward zero) at that many digits.
std::pair<double, double> WeightProgramme::band(double value, const Tolerance& t, bool cut) const {
  const double keep = 1 - options_.band_margin;
  double lo = -Mip::kInf, hi = Mip::kInf;
  // Intersects rather than widens: when a fact gives several tolerances, the tightest on each side
  // wins. With value 2, half 0.1 and band_margin 0.1, keep is 0.9 and the band becomes [1.91,
  // 2.09].
  auto widen = [&](double half) {
    lo = std::max(lo, value - half * keep);
    hi = std::min(hi, value + half * keep);
  };
  bool any = false;
  if (t.tol) widen(*t.tol), any = true;
  if (t.rel) widen(*t.rel * std::fabs(value)), any = true;
  if (t.digits) {
    const double h = static_cast<double>(t.half_digit(value));
    if (cut) {
      // The true value lies between the stated decimal and the next one away from zero.
      const double mid = value + std::copysign(h, value);
      lo = std::max(lo, mid - h * keep);
      hi = std::min(hi, mid + h * keep);
    } else {
      widen(h);
    }
    any = true;
  }
  // ulps, or exact: the solver lands near the double; the last-digit steps finish.
  if (!any) lo = hi = value;
  return {lo, hi};
}

void WeightProgramme::add_band(const MipTerms& terms, double value, const Tolerance& tolerance) {
  const auto [lo, hi] = band(value, tolerance);
  mip_.add_row(terms, lo, hi);
}

namespace {

// Translates the positions a fact covers, counted from 1, into solver variables; a position
// outside the table throws from at().
std::vector<int> over(const Fact& f, const std::vector<int>& vars) {
  std::vector<int> out;
  for (int i : facts::over_of(*f.json, static_cast<int>(vars.size()))) out.push_back(vars.at(i - 1));
  return out;
}

// Asked before table(), which throws on other names, so that a fact on theta, say, is handed back
// as not taken instead of stopping the build.
bool on_weights(const std::string& table) { return table == "pcoef" || table == "beta"; }

}  // namespace

// Returns true when the fact is fully dealt with here, so that add_facts does not offer it to
// add_fact again.
bool WeightProgramme::fix_stated(const Fact& f) {
  if (const auto* e = std::get_if<TableEntries>(&f.value)) {
    if (!on_weights(e->table)) return false;
    const auto& vars = table(e->table);
    for (std::size_t n = 0; n < e->values.size(); ++n) {
      const int var = vars.at(e->from - 1 + n);
      const auto [lo, hi] = band(e->values[n], e->tolerance, f.json->value("cut", false));
      // Only a band of zero width makes the entry fixed. A wider one merely tightens the bounds
      // already there, and the entry still counts as free in split and add_count.
      if (lo == hi) fix(var, lo);
      else mip_.set_bounds(var, std::max(lo, mip_.lower(var)), std::min(hi, mip_.upper(var)));
    }
    return true;
  }
  if (const auto* q = std::get_if<EqualAt>(&f.value)) {
    if (!on_weights(q->table)) return false;
    const auto& vars = table(q->table);
    for (int i : q->at) fix(vars.at(i - 1), q->value);
    if (q->only) {
      // Nowhere else: the other free entries keep off the value by the gap.
      std::set<int> at(q->at.begin(), q->at.end());
      for (std::size_t i = 0; i < vars.size(); ++i) {
        if (at.count(static_cast<int>(i) + 1) || is_fixed(vars[i])) continue;
        // Called for the rows it adds, not for its result: splitting is what keeps a free entry
        // away from zero.
        if (q->value == 0) split(vars[i]);
        else throw std::runtime_error("weight programme: equal_at with only is supported for zero");
      }
    }
    return true;
  }
  return false;
}

void WeightProgramme::add_count(const std::vector<int>& vars, const std::string& pred, int count) {
  // Fixed entries count as they are; each free one is split, and so nonzero.
  int fixed_hits = 0;
  MipTerms positive;
  int free_count = 0;
  for (int v : vars) {
    if (is_fixed(v)) {
      const double x = fixed_.at(v);
      fixed_hits += pred == "positive" ? x > 0 : pred == "negative" ? x < 0 : pred == "zero" ? x == 0 : x != 0;
      continue;
    }
    positive.push_back({split(v).positive, 1});
    ++free_count;
  }
  // Since a split entry is either positive or negative, a negative count is stated through the
  // positive binaries: 5 negatives wanted, 2 of them fixed, and 10 free entries give want = 3 and
  // a positive sum of 7. For "zero" and "nonzero" no row is needed, as the split entries are all
  // nonzero; the count must then already come out right.
  const int want = count - fixed_hits;
  if (pred == "positive") mip_.add_equal(positive, want);
  else if (pred == "negative") mip_.add_equal(positive, free_count - want);
  else if ((pred == "zero" && want != 0) || (pred == "nonzero" && want != free_count))
    throw std::runtime_error("weight programme: a count of " + pred + " entries among free ones is not supported");
}

// which: min, max, min_abs, max_abs; the extreme lies in [lo, hi]; `at` (the
// unknown, or -1: any of them) is where it lies, the others then keep off it
// by the gap.
void WeightProgramme::add_extreme(const std::vector<int>& vars, const std::string& which, double lo, double hi, int at) {
  const double gap = options_.sign_gap, M = 2 * options_.bound;
  const bool is_min = which == "min" || which == "min_abs";
  const bool is_abs = which == "min_abs" || which == "max_abs";
  if (!is_abs && which != "min" && which != "max")
    throw std::runtime_error("weight programme: no rows for the extreme '" + which + "'");
  // [lo, hi] bounds the signed entry; a magnitude extreme compares |entries|
  // with the magnitudes that band allows.
  const double mlo = !is_abs ? lo : (lo <= 0 && hi >= 0) ? 0 : std::min(std::fabs(lo), std::fabs(hi));
  // The signed band [-3.1, -2.9] becomes magnitudes 2.9 to 3.1, while [-0.1, 0.2], which straddles
  // zero, becomes 0 to 0.2.
  const double mhi = !is_abs ? hi : std::max(std::fabs(lo), std::fabs(hi));
  auto value = [&](int v) -> MipTerms { return is_abs ? magnitude(v) : MipTerms{{v, 1}}; };
  MipTerms choose;
  for (int v : vars) {
    // Every entry on the right side of the extreme (|v| <= mhi needs no split).
    if (is_min) mip_.add_row(value(v), mlo, Mip::kInf);
    else mip_.add_row({{v, 1}}, is_abs ? -mhi : -Mip::kInf, mhi);
    if (at >= 0) {
      // The named entry is held to the signed band, so an extreme magnitude stated as -3 keeps its
      // sign here. Without a named place, the rows below compare magnitudes only.
      if (v == at) mip_.add_row({{v, 1}}, lo, hi);
      continue;
    }
    // One entry, chosen by a binary, is the extreme.
    const int z = mip_.add_binary();
    choose.push_back({z, 1});
    // The binary switches the row on. For a minimum with bound 50, M is 100: with mhi = -7, z = 1
    // demands value <= -7, while z = 0 leaves value <= 93, which the bound already implies.
    MipTerms row = value(v);
    row.push_back({z, is_min ? M : -M});
    if (is_min) mip_.add_row(row, -Mip::kInf, mhi + M);
    else mip_.add_row(row, mlo - M, Mip::kInf);
  }
  if (at >= 0) {
    for (int v : vars) {
      if (v == at) continue;
      MipTerms row = value(v);
      for (auto [u, c] : value(at)) row.push_back({u, -c});
      if (is_min) mip_.add_row(row, gap, Mip::kInf);
      else mip_.add_row(row, -Mip::kInf, -gap);
    }
  } else {
    // At least one entry must reach the extreme; more than one may, so ties are allowed when no
    // place is stated.
    mip_.add_row(choose, 1, Mip::kInf);
  }
}

// t.at lists positions from the largest magnitude down and must not be empty, as its last element
// is read below. t.values may be shorter: only the leading entries are then fixed, and the rest
// are just ordered.
void WeightProgramme::add_top_abs(const std::vector<int>& vars, const TopAbs& t) {
  const double gap = options_.sign_gap;
  std::set<int> top;
  for (std::size_t n = 0; n < t.at.size(); ++n) {
    const int v = vars.at(t.at[n] - 1);
    top.insert(v);
    // Fixed before magnitude(v) is asked for, so that an entry not split earlier gets constant
    // parts instead of big-M rows.
    if (n < t.values.size()) fix(v, t.values[n]);
    if (n == 0) continue;
    // |previous| >= |this| + gap.
    MipTerms row = magnitude(vars.at(t.at[n - 1] - 1));
    for (auto [u, c] : magnitude(v)) row.push_back({u, -c});
    mip_.add_row(row, gap, Mip::kInf);
  }
  // Every other entry within +-(|last| - gap).
  const MipTerms last = magnitude(vars.at(t.at.back() - 1));
  for (int v : vars) {
    if (top.count(v)) continue;
    // Two plain rows, |last| - v >= gap and |last| + v >= gap, bound v on both sides without
    // splitting it, which saves a binary per remaining entry. With |last| = 5 and gap 0.5, v stays
    // within [-4.5, 4.5].
    MipTerms below = last, above = last;
    below.push_back({v, -1});
    above.push_back({v, 1});
    mip_.add_row(below, gap, Mip::kInf);
    mip_.add_row(above, gap, Mip::kInf);
  }
}

bool WeightProgramme::add_fact(const Fact& f) {
  if (const auto* c = std::get_if<Count>(&f.value)) {
    if (!on_weights(c->table)) return false;
    add_count(over(f, table(c->table)), c->pred, c->count);
    return true;
  }
  if (const auto* e = std::get_if<Extreme>(&f.value)) {
    if (!on_weights(e->table)) return false;
    const auto [lo, hi] = band(e->value, facts::tolerance_of(*f.json));
    // The stated place counts from 1 over the whole table, even when the fact covers only part of
    // it; 0 means no place is stated and becomes -1.
    add_extreme(over(f, table(e->table)), e->which, lo, hi, e->at ? table(e->table).at(e->at - 1) : -1);
    return true;
  }
  if (const auto* r = std::get_if<Range>(&f.value)) {
    if (!on_weights(r->table)) return false;
    const auto vars = over(f, table(r->table));
    const auto tol = facts::tolerance_of(*f.json);
    const auto [min_lo, min_hi] = band(r->min, tol);
    const auto [max_lo, max_hi] = band(r->max, tol);
    // A range is more than a pair of bounds: each call also makes some covered entry reach its
    // end, within the tolerance.
    add_extreme(vars, "min", min_lo, min_hi, -1);
    add_extreme(vars, "max", max_lo, max_hi, -1);
    return true;
  }
  if (const auto* t = std::get_if<TopAbs>(&f.value)) {
    if (!on_weights(t->table)) return false;
    add_top_abs(table(t->table), *t);
    return true;
  }
  if (const auto* s = std::get_if<Sum>(&f.value)) {
    if (!on_weights(s->table)) return false;
    MipTerms terms;
    for (int v : over(f, table(s->table))) terms.push_back({v, 1});
    add_band(terms, s->value, s->tolerance);
    return true;
  }
  return false;
}

// All stated values go in before any other row, whatever the file order, so that counts and splits
// can treat those entries as constants. The result lists, in file order, the ids of facts that
// were skipped or that have no form here, for the caller to meet by other means.
std::vector<std::string> WeightProgramme::add_facts(const facts::FactList& facts, const std::vector<std::string>& skip) {
  const std::set<std::string> skipped(skip.begin(), skip.end());
  std::set<std::string> fixed;
  for (const auto& f : facts.all())
    if (!skipped.count(f.id) && fix_stated(f)) fixed.insert(f.id);
  std::vector<std::string> left;
  for (const auto& f : facts.all())
    if (skipped.count(f.id) || (!fixed.count(f.id) && !add_fact(f))) left.push_back(f.id);
  return left;
}

// The result is stored before the check, so solution_ is replaced even when this throws.
MipResult WeightProgramme::solve(bool log) {
  solution_ = mip_.solve(options_.limits, log);
  if (!solution_.solved)
    throw std::runtime_error("weight programme: no solution the plan can rely on (" + solution_.status + ", " +
                             std::to_string(solution_.nodes) + " nodes, " + std::to_string(solution_.seconds) + " s)");
  return solution_;
}

// Gives the entries in table order, entry 1 first; meant to be called after solve has succeeded.
std::vector<double> WeightProgramme::values(const std::string& name) const {
  std::vector<double> out;
  for (int v : table(name)) out.push_back(value(v));
  return out;
}

}  // namespace tavrel::builder
