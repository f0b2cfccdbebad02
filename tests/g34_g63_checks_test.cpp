// The checks of g34_g63_checks.cpp catch tables that break their facts: each
// case takes a fact of a model's file, spoils the committed tables and
// expects the check to fail; the tables as committed pass it.
#include "spoiled_tables.h"

#include <algorithm>

namespace {

using tavrel::DesignSetData;
using tavrel::ModelData;
using tavrel::test::s_at;
using Case = tavrel::test::SpoilCase;

// Weights so large that the correlation terms swamp the trend: the other
// arithmetic then moves far more than the last three printed decimals.
void swamp(DesignSetData&, ModelData& m) {
  for (double& w : m.pcoef) w *= 1e4;
}

// Input k no longer reaches `end` (its smallest or largest design value).
void pull_in(DesignSetData& s, int k, double end, double instead) {
  for (int i = 1; i <= s.npts; ++i)
    if (s.at(i, k) == end) s_at(s, i, k) = instead;
}

const Case kCases[] = {
    {"g52", "plain-line-changes", swamp},
    {"g52", "reversed-line-changes", swamp},
    // No correlation terms: every arithmetic gives beta(1), the line never changes.
    {"g36", "plain-line-changes", [](DesignSetData&, ModelData& m) { std::fill(m.pcoef.begin(), m.pcoef.end(), 0.0); }},
    {"g39", "func-0-at-lower", [](DesignSetData& s, ModelData&) { pull_in(s, 124, 1.5, 1.55); }},
    {"g39", "func-1-at-upper", [](DesignSetData& s, ModelData&) { pull_in(s, 1, 2.2, 2.15); }},
};

class G34G63Check : public ::testing::TestWithParam<Case> {};

TEST_P(G34G63Check, HoldsOnTheTablesAndFailsOnSpoiledOnes) { tavrel::test::expect_check_catches("D22", GetParam()); }

INSTANTIATE_TEST_SUITE_P(Facts, G34G63Check, ::testing::ValuesIn(kCases), tavrel::test::case_name);

}  // namespace
