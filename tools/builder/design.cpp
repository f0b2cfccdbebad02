/*
 * Picks grid levels, deals values out to points and decides which point takes which input, with
 * every random choice drawn from the caller's Prng. Levels are whole numbers n standing for n *
 * 0.05. Choosing levels and assigning cells either meet the requested counts exactly or throw.
 */
#include "design.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "fact_check.h"

namespace tavrel::builder {

const ProblemState& problem() { return facts::filled_problem_tables(); }

// Parsing decimal text avoids the product's rounding: n = 3 gives "15e-2", hence 0.15, while 3 *
// 0.05 gives 0.15000000000000002.
double level_value(int n) { return dec(std::to_string(5 * n) + "e-2"); }

int level_of(double v) { return static_cast<int>(std::lround(v * 20.0)); }

std::vector<int> choose_levels(Prng& rng, int lo, int hi, int count, const std::set<int>& must) {
  std::set<int> chosen(must.begin(), must.end());
  chosen.insert(lo);
  chosen.insert(hi);
  std::vector<int> rest;
  for (int n = lo + 1; n < hi; ++n)
    if (!chosen.count(n)) rest.push_back(n);
  rng.shuffle(rest);
  for (std::size_t i = 0; static_cast<int>(chosen.size()) < count && i < rest.size(); ++i) chosen.insert(rest[i]);
  // Also reached when the ends and `must` alone exceed `count`, as nothing is removed.
  if (static_cast<int>(chosen.size()) != count) throw std::runtime_error("cannot choose the levels");
  return {chosen.begin(), chosen.end()};
}

void spread_values(Prng& rng, const std::vector<int>& points, const std::vector<double>& values, std::vector<double>& out) {
  std::vector<int> order = points;
  rng.shuffle(order);
  // With 5 points and 3 values, two points draw at random; with fewer points than values, the
  // later values go unused.
  for (std::size_t n = 0; n < order.size(); ++n)
    out[order[n]] = n < values.size() ? values[n] : values[rng.below(values.size())];
}

std::vector<std::vector<bool>> assign_cells(Prng& rng, std::vector<int> rows, std::vector<int> cols,
                                            const std::vector<std::vector<bool>>& forced) {
  const int nr = static_cast<int>(rows.size()), nc = static_cast<int>(cols.size());
  std::vector<std::vector<bool>> m(nr, std::vector<bool>(nc, false));
  for (int r = 0; r < nr; ++r)
    for (int c = 0; c < nc; ++c)
      if (!forced.empty() && forced[r][c]) {
        m[r][c] = true;
        --rows[r];
        --cols[c];
      }
  std::vector<int> corder(nc);
  std::iota(corder.begin(), corder.end(), 0);
  std::sort(corder.begin(), corder.end(), [&](int a, int b) { return cols[a] > cols[b]; });
  for (int c : corder) {
    std::vector<int> cand;
    for (int r = 0; r < nr; ++r)
      if (!m[r][c] && rows[r] > 0) cand.push_back(r);
    rng.shuffle(cand);
    // Stable, so the shuffle settles ties. Row sums 2, 1, 1 and column sums 2, 2: the first column
    // takes row 0 and one other, leaving two rows with 1 each for the second.
    std::stable_sort(cand.begin(), cand.end(), [&](int a, int b) { return rows[a] > rows[b]; });
    if (static_cast<int>(cand.size()) < cols[c]) throw std::runtime_error("cannot assign the cells of column " + std::to_string(c) + ": " + std::to_string(cand.size()) + " rows for " + std::to_string(cols[c]));
    for (int n = 0; n < cols[c]; ++n) {
      m[cand[n]][c] = true;
      --rows[cand[n]];
    }
    cols[c] = 0;
  }
  for (int r = 0; r < nr; ++r)
    if (rows[r] != 0) throw std::runtime_error("cannot fill the rows");
  return m;
}

}  // namespace tavrel::builder
