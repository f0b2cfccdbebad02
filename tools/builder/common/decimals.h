// The decimals of the tables: reading a decimal text, and the 15-digit rule
// every real the builder chooses keeps (the double nearest a decimal of 15
// significant digits). Independent of the locale: std::from_chars and
// std::to_chars, never strtod or printf.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrel::builder {

// The double nearest the decimal `text` (correctly rounded); throws
// std::runtime_error unless the whole text is a number.
double dec(std::string_view text);
inline double dec(const std::string& text) { return dec(std::string_view(text)); }
inline double dec(const char* text) { return dec(std::string_view(text)); }
// A decimal string or a JSON number.
double dec(const nlohmann::json& v);

// The long double nearest the decimal `text`, for the aims that
// extended-precision arithmetic reads; the same forms as dec.
long double ldec(std::string_view text);
inline long double ldec(const std::string& text) { return ldec(std::string_view(text)); }
inline long double ldec(const char* text) { return ldec(std::string_view(text)); }
long double ldec(const nlohmann::json& v);

// The double nearest v rounded to 15 significant digits.
double round15(long double v);
// One unit of the 15th significant digit of v.
long double unit15(double v);
// v moved by `units` of its 15th digit, as a 15-digit decimal.
double step15(double v, long units);

// The shortest decimal that reads back as v (for plans and logs).
std::string shortest(double v);

}  // namespace tavrel::builder
