/*
 * Turns decimal text into binary floats and back. The 15-digit helpers chain: step15 adds a
 * multiple of unit15, and round15 prints the sum and rereads it through dec, so the result is the
 * double nearest a short decimal.
 */
#include "decimals.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace tavrel::builder {

double dec(std::string_view text) {
  const char* b = text.data();
  const char* e = b + text.size();
  if (b != e && *b == '+') ++b;  // from_chars takes no plus sign
  double v = 0;
  const auto [ptr, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || ptr != e) throw std::runtime_error("not a number: " + std::string(text));
  return v;
}

double dec(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  return dec(v.get<std::string>());
}

long double ldec(std::string_view text) {
  const char* b = text.data();
  const char* e = b + text.size();
  if (b != e && *b == '+') ++b;
  long double v = 0;
  const auto [ptr, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || ptr != e) throw std::runtime_error("not a number: " + std::string(text));
  return v;
}

long double ldec(const nlohmann::json& v) {
  if (v.is_number()) return v.get<long double>();
  return ldec(v.get<std::string>());
}

double round15(long double v) {
  char buf[64];
  // Precision 14 gives one digit before the point and 14 after it, 15 in all.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 14);
  return dec(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// For 123.456 the floor of the logarithm is 2, so the unit is 1e-12. For zero the unit comes out
// as 0, and step15 then leaves zero unmoved.
long double unit15(double v) { return std::pow(10.0L, std::floor(std::log10(std::fabs(static_cast<long double>(v)))) - 14); }

double step15(double v, long units) { return round15(static_cast<long double>(v) + units * unit15(v)); }

std::string shortest(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace tavrel::builder
