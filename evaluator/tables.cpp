/*
 * Copies the constant problem tables into arrays owned by the caller, which func does once, on its
 * first call.
 */
#include "tables.h"

#include "problem_tables_data.h"

namespace tavrel {
namespace {

// N is deduced from the source array alone, so the destination must have room for that many
// entries: 124 for lower, 44 for rrrr2opt.
template <typename T, typename S, int N>
void fill(T* table, const S (&values)[N]) {
  for (int i = 0; i < N; ++i) table[i] = values[i];
}

}  // namespace

void get_bbbb(double* lower, double* upper, double* thresh) {
  fill(lower, data::lower);
  fill(upper, data::upper);
  fill(thresh, data::thresh);
}
void get_uuuu2opt(std::int32_t* uuuu2opt) { fill(uuuu2opt, data::uuuu2opt); }
void get_eeee2opt(std::int32_t* eeee2opt) { fill(eeee2opt, data::eeee2opt); }
void get_ssss2opt(std::int32_t* ssss2opt) { fill(ssss2opt, data::ssss2opt); }
void get_rrrr2opt(std::int32_t* rrrr2opt) { fill(rrrr2opt, data::rrrr2opt); }
void get_mmmm(double* mmmm) { fill(mmmm, data::mmmm); }
void get_aaaa(double* aaaa) { fill(aaaa, data::aaaa); }
void get_ssss(std::int32_t* ssss) { fill(ssss, data::ssss); }

}  // namespace tavrel
