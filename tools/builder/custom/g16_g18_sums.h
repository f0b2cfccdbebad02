// The sums of the weights of g16 and g18, set by their last digits: the
// exact sum by the shared steps, then the double sum in index order with it.
// Both the weight programme and the step after it that sets the rounding
// changes of g16 end with these.
#pragma once

#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "decimals.h"
#include "fact_vocabulary.h"
#include "last_bits.h"
#include "table_build.h"

namespace tavrel::builder::g16_g18 {

// The window of a stated sum: a little less than half its last digit.
inline std::pair<double, double> sum_window(const facts::Sum& s) {
  const long double half = s.tolerance.digits ? s.tolerance.half_digit(s.value) * 0.98L : s.tolerance.tol.value_or(0);
  return {static_cast<double>(s.value - half), static_cast<double>(s.value + half)};
}

// The exact sum by the shared last-digit steps; then the double sum in
// index order together with it (`report`: a line on stderr saying how).
inline void set_sums(std::vector<double>& p, const facts::FactList& fl, const std::map<int, double>& stated, const TableBuild& tb,
                     bool report = true) {
  const facts::Sum* exact = nullptr;
  const facts::Sum* in_order = nullptr;
  for (const facts::Sum* s : fl.of<facts::Sum>("pcoef")) (s->exact ? exact : in_order) = s;
  if (exact) {
    Json only = Json::array();
    for (const auto& f : fl.all())
      if (std::get_if<facts::Sum>(&f.value) == exact) only.push_back(*f.json);
    const facts::FactList aims(only);
    ModelData m;
    m.npts = static_cast<int>(p.size());
    m.pcoef = p;
    tavrel::builder::tune_sums(m, aims, stated, tb.rng(), tb.verbose);
    p = m.pcoef;
  }
  if (!in_order) return;
  const auto [lo, hi] = sum_window(*in_order);
  const auto [elo, ehi] = exact ? sum_window(*exact) : std::pair<double, double>{-INFINITY, INFINITY};
  auto index_sum = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s;
  };
  // Moves: one unit of the 15th digit from one unstated weight to another
  // of the same unit of at least 1e-16 (they move the roundings of the
  // partial sums), or a few units of one weight of a unit of at most 1e-17
  // (they move the exact sum and hardly any rounding). A move is kept when
  // it brings the sums nearer their windows; a search that stalls starts
  // again from the same weights.
  std::vector<int> coarse, fine;
  for (int i = 1; i <= static_cast<int>(p.size()); ++i) {
    if (stated.count(i)) continue;
    const long double u = tavrel::builder::unit15(p[i - 1]);
    if (u >= 1e-16L) coarse.push_back(i);
    if (u <= 1e-17L) fine.push_back(i);
  }
  if (coarse.size() < 2 || fine.empty()) throw std::runtime_error("too few weights to set the sums");
  const double quantum = std::ldexp(1.0, -53);
  auto miss = [&]() {
    const double d = index_sum(p), e = tavrel::builder::exact_sum(p);
    const double md = d < lo ? lo - d : d > hi ? d - hi : 0.0;
    const double me = e < elo ? elo - e : e > ehi ? e - ehi : 0.0;
    return (md + me) / quantum;
  };
  const std::vector<double> base = p;
  double best = miss();
  long tries = 0, kept = 0;
  for (; tries < 600000 && best > 0; ++tries) {
    if (tries % 40000 == 39999) p = base, best = miss(), kept = 0;
    std::vector<std::pair<int, double>> undo;
    if (tb.rng().below(2) == 0) {
      const int a = coarse[tb.rng().below(coarse.size())], b = coarse[tb.rng().below(coarse.size())];
      if (a == b || tavrel::builder::unit15(p[a - 1]) != tavrel::builder::unit15(p[b - 1])) continue;
      undo = {{a, p[a - 1]}, {b, p[b - 1]}};
      p[a - 1] = tavrel::builder::step15(p[a - 1], 1);
      p[b - 1] = tavrel::builder::step15(p[b - 1], -1);
    } else {
      const int a = fine[tb.rng().below(fine.size())];
      const long units = static_cast<long>(tb.rng().below(200)) - 100;
      undo = {{a, p[a - 1]}};
      p[a - 1] = tavrel::builder::step15(p[a - 1], units);
    }
    const double m = miss();
    if (m < best) best = m, ++kept;
    else
      for (auto [i, v] : undo) p[i - 1] = v;
  }
  if (report)
    std::fprintf(stderr, "  %s: double sum %.4g after %ld tries, %ld moves kept (exact sum %.4g)\n", tb.name.c_str(),
                 index_sum(p), tries, kept, tavrel::builder::exact_sum(p));
}

}  // namespace tavrel::builder::g16_g18
