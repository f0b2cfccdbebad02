// D7 and D56 share points with D10: 213 points of D7 agree with points of D10
// in the 59 variables ssss2opt(1..59), and 141 points of D56 equal points of
// D10 in the 44 variables rrrr2opt(1..44). The two sets take those values from
// the built D10, so D10 has to hold them. This file keeps the one rule that
// pairs the points and gives the D10 recipe the cells it has to hold.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "table_build.h"

namespace tavrel::builder {

struct Counterparts {
  std::string set;                        // "D7" or "D56"
  std::vector<int> variables;             // variable (a D10 input) of each shared input of the set, input 1 first
  std::vector<std::pair<int, int>> pairs;  // (point of the set, point of D10), ascending in the set's points
};

// The points of `set` ("D7" or "D56") that have a counterpart in D10, and
// which D10 point each one is, by the rule in d10_counterparts.cpp (from the
// fact files of the set, D10 and D22 and set_D10's "d56_pool_except",
// never from table values).
Counterparts d10_counterparts(const TableBuild& tb, const std::string& set);

// The D10 variable of each of D7's shared inputs, input 1 first.
std::vector<int> d7_variables(const TableBuild& tb);

// What the rule pairs for D7: the stated pair (D7 point 1, D10 point 316),
// the other D7 points that may have a counterpart (ascending: no stated
// design-variable value, tied to no other point), the D10 points that may be
// theirs (in the rule's order) and how many pairs there are in all. The rule
// pairs them in order; D7's plan may choose the partners from D10's table
// instead (D7.cpp).
struct D7Candidates {
  std::pair<int, int> first;
  std::vector<int> d7, d10;
  int count = 0;
};
D7Candidates d7_candidates(const TableBuild& tb);

// A value D10 has to hold: s(point, input) of D10.
struct D10Cell {
  int point, input;
  double value;
};

// The cells of D10 that carry the counterparts of `sets` (D7, D56 or both):
// each set as its recipe builds it from its own facts and plan with no D10 to
// follow, read at its shared points. Runs the set recipes (about 1 and 2
// minutes).
std::vector<D10Cell> d10_counterpart_cells(const TableBuild& tb, const std::vector<std::string>& sets = {"D7", "D56"});

// The set recipes (D7.cpp, D56.cpp): the set built from the fact file and
// plan of `tb` (a build of that set), with the shared inputs of the points
// in `held` (point -> values of the shared inputs, input 1 first) held.
DesignSetData build_D7(const TableBuild& tb, const Json& options, const std::map<int, std::vector<double>>& held);
DesignSetData build_D56(const TableBuild& tb, const Json& options, const std::map<int, std::vector<double>>& held);

// The values a set takes from D10: the counterparts' shared inputs, read
// from the built D10 (data/sets/D10.txt).
std::map<int, std::vector<double>> values_from_d10(const TableBuild& tb, const Counterparts& c);

// Whether `set` holds these values (point -> values of inputs 1, 2, ...).
bool set_holds(const DesignSetData& set, const std::map<int, std::vector<double>>& held);

}  // namespace tavrel::builder
