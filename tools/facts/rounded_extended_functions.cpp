// The extended-precision functions of every program that builds or checks the
// tables: exp, log, log2, log10, pow, sin and cos of long double, each rounded
// to nearest in the 64-bit format, through MPFR.
//
// The C library's exp, log and pow of long double run the x87 instructions
// f2xm1 and fyl2x; they miss the nearest value by a unit of the 64th bit at
// a tenth to a half of their arguments, and not at the same arguments on
// every processor (its sin and cos miss at a few in a hundred; they are
// here so that every extended function the tools call is rounded alike). The
// builder's searches carry such a unit into the last digit of a written
// weight, so tables built on two machines differed. Defined in the program,
// these names take the place of the library's for the program's own calls and
// for those of the libraries it loads. A result below the normal range is
// rounded once more into the subnormal format (MPFR's exponent range is left
// as it is, since other code in the program uses MPFR too).
#include <mpfr.h>

namespace {

using ld = long double;

// One working number of the program's 64 bits, kept for the process.
struct Working {
  mpfr_t x, y;
  Working() { mpfr_init2(x, 64), mpfr_init2(y, 64); }
  ~Working() { mpfr_clear(x), mpfr_clear(y); }
};

Working& working() {
  thread_local Working w;
  return w;
}

template <int (*F)(mpfr_ptr, mpfr_srcptr, mpfr_rnd_t)>
ld rounded(ld a) {
  Working& w = working();
  mpfr_set_ld(w.x, a, MPFR_RNDN);
  F(w.x, w.x, MPFR_RNDN);
  return mpfr_get_ld(w.x, MPFR_RNDN);
}

}  // namespace

extern "C" {

ld expl(ld a) { return rounded<mpfr_exp>(a); }
ld logl(ld a) { return rounded<mpfr_log>(a); }
ld log2l(ld a) { return rounded<mpfr_log2>(a); }
ld log10l(ld a) { return rounded<mpfr_log10>(a); }
ld sinl(ld a) { return rounded<mpfr_sin>(a); }
ld cosl(ld a) { return rounded<mpfr_cos>(a); }

void sincosl(ld a, ld* s, ld* c) {
  *s = sinl(a);
  *c = cosl(a);
}

// MPFR's pow keeps the special cases of the C library's (pow(x, 0) = 1 for
// every x, pow(-1, +-inf) = 1, ...).
ld powl(ld a, ld b) {
  Working& w = working();
  mpfr_set_ld(w.x, a, MPFR_RNDN);
  mpfr_set_ld(w.y, b, MPFR_RNDN);
  mpfr_pow(w.x, w.x, w.y, MPFR_RNDN);
  return mpfr_get_ld(w.x, MPFR_RNDN);
}

}  // extern "C"
