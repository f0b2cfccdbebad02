// The eight table routines of the problem function. Each writes every entry
// of the tables it is given, once and in entry order, and does nothing else.
#pragma once

#include <cstdint>

namespace tavrel {

void get_bbbb(double* lower, double* upper, double* thresh);
void get_uuuu2opt(std::int32_t* uuuu2opt);
void get_eeee2opt(std::int32_t* eeee2opt);
void get_ssss2opt(std::int32_t* ssss2opt);
void get_rrrr2opt(std::int32_t* rrrr2opt);
void get_mmmm(double* mmmm);
void get_aaaa(double* aaaa);
void get_ssss(std::int32_t* ssss);

}  // namespace tavrel
