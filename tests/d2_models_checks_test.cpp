// The custom checks of design set D2 and models g3 to g6 catch tables that
// break their facts: each case takes a fact of a model's file, spoils one
// value of the committed tables and expects the check to fail; the tables
// as committed pass it.
#include "spoiled_tables.h"

#include <algorithm>

namespace {

using tavrel::DesignSetData;
using tavrel::ModelData;
using tavrel::test::s_at;
using Case = tavrel::test::SpoilCase;

const Case kCases[] = {
    {"g3", "norm-levels", [](DesignSetData&, ModelData& m) { m.theta[1] *= 1.001; }},  // input 2 leaves the floor
    {"g3", "theta-floor-15", [](DesignSetData&, ModelData& m) { m.theta[1] = 0.000462835441774406; }},
    {"g4", "norm-above-0.28", [](DesignSetData&, ModelData& m) { m.theta[0] *= 20; }},
    {"g4", "norm-16", [](DesignSetData&, ModelData& m) { m.theta[15] *= 1.0001; }},
    {"g5", "norm-largest", [](DesignSetData&, ModelData& m) { m.theta[46] *= 1.01; }},  // t(47) above t(14)
    {"g6", "norm-levels", [](DesignSetData&, ModelData& m) { m.theta[61] *= 2; }},  // input 62 above 0.001
    {"g3", "pcoef-sum-ratio", [](DesignSetData&, ModelData& m) { m.pcoef[100] += 1e-9; }},
    {"g5", "far-bound", [](DesignSetData&, ModelData& m) { m.pcoef[0] = 1e5; }},
    {"g5", "far-input-out", [](DesignSetData&, ModelData& m) { m.pcoef[0] = 1e30; }},
    {"g3", "nonfinite-nan", [](DesignSetData&, ModelData& m) { m.beta[60] = 1.0; }},  // no zero times infinity at input 60
    {"g5", "terms-0.5", [](DesignSetData&, ModelData& m) { m.pcoef[187] *= 1.5; }},
    {"g5", "near-pairs", [](DesignSetData& s, ModelData&) { s_at(s, 114, 1) = s.at(9, 1) == 0.7 ? 0.75 : 0.7; }},
    {"g3", "digits-10", [](DesignSetData& s, ModelData&) { s_at(s, 5, 5) += 1e-12; }},
    {"g3", "design-ranges", [](DesignSetData& s, ModelData&) {
       for (int i = 1; i <= s.npts; ++i) s_at(s, i, 57) = std::min(s.at(i, 57), 1.95);  // range 0.45
     }},
    {"g5", "fixed-off-grid", [](DesignSetData& s, ModelData&) { s_at(s, 3, 70) = 0.55; }},
};

class D2Check : public ::testing::TestWithParam<Case> {};

TEST_P(D2Check, HoldsOnTheTablesAndFailsOnSpoiledOnes) { tavrel::test::expect_check_catches("D2", GetParam()); }

INSTANTIATE_TEST_SUITE_P(Facts, D2Check, ::testing::ValuesIn(kCases), tavrel::test::case_name);

}  // namespace
