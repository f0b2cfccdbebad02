// The constants of the problem tables, generated from data/problem/tables.txt.
#pragma once

namespace tavrel::data {
extern const double lower[124];
extern const double upper[124];
extern const double thresh[68];
extern const int uuuu2opt[91];
extern const int eeee2opt[96];
extern const int ssss2opt[84];
extern const int rrrr2opt[44];
extern const double mmmm[124];
extern const double aaaa[124];
extern const int ssss[68];
}  // namespace tavrel::data
