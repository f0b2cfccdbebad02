// The facts of a model's weights (pcoef) and trend (beta) as one
// mixed-integer programme: the stage that solves a model states the facts of
// the standard kinds through add_facts() and its own rows (predictions,
// orthogonality, custom facts) through mip(), then solves and moves the
// solution onto the exact decimals with its usual steps.
//
// Plan options of such a stage (all optional):
//   "bound":       a bound on every |pcoef| and |beta| (big-M of the sign rows), default 1e6
//   "sign_gap":    the least magnitude of an entry whose sign a count fixes, default 1e-6
//   "band_margin": the part of each tolerance left free on either side, default 0.2
//   "solver":      {"seconds": .., "nodes": .., "solutions": ..} (see mip.h)
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fact_vocabulary.h"
#include "mip.h"

namespace tavrel::builder {

class WeightProgramme {
 public:
  struct Options {
    double bound = 1e6;
    double sign_gap = 1e-6;
    double band_margin = 0.2;
    MipLimits limits;
  };
  static Options options_from(const nlohmann::json& stage_options);

  // Unknowns pcoef(1..npts) and beta(1..nbeta), each within +-bound.
  WeightProgramme(int npts, int nbeta, const Options& options);

  Mip& mip() { return mip_; }
  const Options& options() const { return options_; }
  int pcoef(int i) const { return pcoef_.at(i - 1); }  // 1-based, as the facts count
  int beta(int k) const { return beta_.at(k - 1); }
  // The unknowns of "pcoef" or "beta".
  const std::vector<int>& table(const std::string& name) const;

  // v = pos - neg with a binary for the sign, made on first use (mip.h).
  const Mip::SignSplit& split(int var);
  // |var| as the terms pos + neg of its split.
  MipTerms magnitude(int var);

  // lo <= terms <= hi for a stated value and its tolerance, the band narrowed
  // by band_margin; an exact value (no tolerance) becomes an equality.
  void add_band(const MipTerms& terms, double value, const facts::Tolerance& tolerance);

  // Fixes an unknown to a value (its bounds become [v, v]).
  void fix(int var, double v);

  // Adds the rows of every fact on pcoef or beta (met or declared not met,
  // as the programme is there to meet them) of the kinds entry(ies),
  // equal_at, extreme, range, count, top_abs and sum, but those in `skip`.
  // Stated entries are fixed first, so that counts and extremes split only
  // the free ones. A sum becomes a band of its tolerance, or an equality
  // for the last-digit steps to finish. Returns the ids of the facts it did
  // not state, for the stage to state or to check after.
  std::vector<std::string> add_facts(const facts::FactList& facts, const std::vector<std::string>& skip = {});

  // Solves (with the solver's log on stderr when `log`); throws with the
  // solver's status when there is no clock-free solution. The values are
  // then read with value().
  MipResult solve(bool log = false);
  double value(int var) const { return solution_.x.at(var); }
  std::vector<double> values(const std::string& table) const;

 private:
  bool fix_stated(const facts::Fact& fact);
  bool add_fact(const facts::Fact& fact);
  void add_count(const std::vector<int>& vars, const std::string& pred, int count);
  void add_extreme(const std::vector<int>& vars, const std::string& which, double lo, double hi, int at);
  void add_top_abs(const std::vector<int>& vars, const facts::TopAbs& t);
  std::pair<double, double> band(double value, const facts::Tolerance& tolerance, bool cut = false) const;
  bool is_fixed(int var) const { return fixed_.count(var) != 0; }

  Options options_;
  Mip mip_;
  std::vector<int> pcoef_, beta_;
  std::map<int, Mip::SignSplit> splits_;
  std::map<int, double> fixed_;
  MipResult solution_;
};

}  // namespace tavrel::builder
