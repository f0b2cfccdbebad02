// Helpers for building design sets: grid levels, value sets of fixed inputs,
// and the assignment of deviations to points.
#pragma once

#include "decimals.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "func.h"
#include "prng.h"
#include "table_files.h"

namespace tavrel::builder {

// The problem tables, filled by one call of func.
const ProblemState& problem();

// The double nearest the decimal n * 0.05.
double level_value(int n);
// n for a value on the 0.05 grid (n = round(v / 0.05)).
int level_of(double v);


// `count` distinct levels from lo..hi (in units of 0.05) that hold both ends
// and every level of `must`, the rest chosen at random.
std::vector<int> choose_levels(Prng& rng, int lo, int hi, int count, const std::set<int>& must = {});

// Values for the points of one input so that every value of `values` occurs:
// `points` (indices from 1) receive them, each value at least once when there
// are enough points, the rest at random. Writes into `out` (npts, from 1).
void spread_values(Prng& rng, const std::vector<int>& points, const std::vector<double>& values,
                   std::vector<double>& out);

// A 0/1 matrix with the given row sums (one per point) and column sums (one
// per input): the greedy assignment that gives each column to the rows with
// the most still to fill (random order among equals). Rows that are
// `forced` [row][col] = true get those cells first. Throws when it cannot.
std::vector<std::vector<bool>> assign_cells(Prng& rng, std::vector<int> rows, std::vector<int> cols,
                                            const std::vector<std::vector<bool>>& forced);

}  // namespace tavrel::builder
