// Steps A to E of one read, one function per step, in the order and with the
// names the rules use. Conversion goes through the C library's strtod in the
// "C" locale, a different route from the program's own conversion.
#include "simple_reading.h"

#include <cstdlib>
#include <string>

namespace tavrel::fuzz {
namespace {

// Thrown at any depth of a read; read_simply catches it and ends the series there.
struct Failed {
  std::string text;
};

const char* const end_of_file = "End of file";
const char* const bad_real = "Bad real number in item 1 of list input";
const char* const conversion_failed = "Error during floating point read";

bool blank(int c) { return c == ' ' || c == '\t'; }
bool lf(int c) { return c == '\n'; }
bool cr(int c) { return c == '\r'; }
bool separator(int c) { return blank(c) || c == ',' || c == '/' || lf(c) || cr(c); }
bool digit(int c) { return c >= '0' && c <= '9'; }
bool sign(int c) { return c == '+' || c == '-'; }
bool exponent_letter(int c) { return c == 'E' || c == 'e' || c == 'D' || c == 'd'; }
bool named_start(int c) { return c == 'I' || c == 'i' || c == 'N' || c == 'n'; }
int upper(int c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

// Each read gets a fresh object, so text and flags start clean, while position_ refers to the
// caller's offset and carries over to the next read.
class OneRead {
 public:
  OneRead(std::string_view data, std::size_t& position) : data_(data), position_(position) {}

  SimpleRead run() {
    SimpleRead r;
    step_a(r);
    step_e();
    return r;
  }

 private:
  int take() {
    int c;
    if (pending_ >= 0) {
      c = pending_;
      pending_ = -1;
    } else {
      if (position_ >= data_.size()) throw Failed{end_of_file};
      // The cast keeps bytes in 0 to 255, so byte 0xFF cannot be mistaken for the -1 that marks
      // pending_ as empty.
      c = static_cast<unsigned char>(data_[position_++]);
    }
    // Describes the last character taken, even if it is then handed back; step_a and step_e depend
    // on it.
    end_of_line_ = lf(c) || cr(c);
    return c;
  }
  void hand_back(int c) { pending_ = c; }
  int skip_blanks() {
    int c = take();
    while (blank(c)) c = take();
    hand_back(c);
    return c;
  }

  void separator_step() {
    skip_blanks();
    comma_ = false;
    int c = take();
    if (c == ',') {
      comma_ = true;
      skip_blanks();
    } else if (c == '/' || lf(c)) {
    } else if (cr(c)) {
      // CR LF counts as one line end. After a lone CR, this look-ahead clears end_of_line_, so
      // step_e goes on to the next line feed.
      int next = take();
      if (!lf(next)) hand_back(next);
    } else {
      hand_back(c);
    }
  }

  void step_a(SimpleRead& r) {
    int c = skip_blanks();
    if (c == ',' || c == '/' || lf(c) || cr(c)) {
      separator_step();
      // Must come before the line-end test: for ",\n" both flags are set, and the comma means that
      // the read takes no value.
      if (comma_) return;
      if (end_of_line_) {
        step_b();
        step_c(r);
      }
      return;
    }
    step_c(r);
  }

  // Skips empty lines before the value. A comma met here is swallowed: "\n,5\n" gives 5, whereas
  // ",5\n" at the start of a read takes no value.
  void step_b() {
    for (;;) {
      skip_blanks();
      int c = take();
      if (lf(c) || cr(c)) continue;
      if (c == '/') return;
      if (c == ',') {
        int found = skip_blanks();
        if (lf(found) || cr(found)) continue;
        return;
      }
      hand_back(c);
      return;
    }
  }

  // Consumes the rest of the line before failing. If no line feed follows, take() throws first, so
  // "1.2x" at the end of the data reports the end of file instead.
  [[noreturn]] void bad_value() {
    while (!lf(take())) {
    }
    throw Failed{bad_real};
  }

  // A separator where the value should begin: the read takes no value.
  void no_value(int c) {
    hand_back(c);
    separator_step();
  }

  void step_c(SimpleRead& r) {
    int c = take();  // C1
    if (separator(c)) return no_value(c);
    if (sign(c)) {
      text_ += static_cast<char>(c);
      c3(take(), r);
    } else if (c == '.') {
      text_ += '.';
      point_ = true;
      c2(r);
    } else if (digit(c)) {
      text_ += static_cast<char>(c);
      c2(r);
    } else if (named_start(c)) {
      c6(c, r);
    } else {
      bad_value();
    }
  }

  // C2 (leading digits, where an asterisk makes them a repeat count) and C4
  // (the mantissa after a sign, a point or a count) differ only in the
  // asterisk; after a point, C2 goes on as C4.
  void c2(SimpleRead& r) { mantissa(true, r); }
  void c4(SimpleRead& r) { mantissa(false, r); }
  void mantissa(bool leading, SimpleRead& r) {
    for (;;) {
      int c = take();
      if (digit(c)) {
        text_ += static_cast<char>(c);
      } else if (c == '*' && leading) {
        // Reached for ".5*", where step_c has set point_ before the leading digits.
        if (point_) bad_value();
        return c5(r);
      } else if (c == '.') {
        if (point_) bad_value();
        text_ += '.';
        point_ = true;
        leading = false;
      } else if (sign(c)) {
        // A sign inside the mantissa starts an exponent without a letter: "1.5-3" becomes
        // "1.5e-3", or 0.0015.
        text_ += 'e';
        text_ += static_cast<char>(c);
        return c7(take(), r);
      } else if (exponent_letter(c)) {
        return c8(r);
      } else if (separator(c)) {
        return c9(c, r);
      } else {
        bad_value();
      }
    }
  }

  void c3(int c, SimpleRead& r) {
    if (digit(c)) {
      text_ += static_cast<char>(c);
      c4(r);
    } else if (c == '.') {
      text_ += '.';
      point_ = true;
      c4(r);
    } else if (named_start(c)) {
      c6(c, r);
    } else {
      bad_value();
    }
  }

  // The count is checked and then dropped: "3*1.5" yields 1.5 for this read only. 200000000 passes
  // and 200000001 fails. text_ holds only digits here, because mantissa rejects an asterisk after
  // a point.
  void c5(SimpleRead& r) {
    // The count saturates far above the limit; only its range matters.
    unsigned long long count = 0;
    for (char d : text_) {
      count = count * 10 + static_cast<unsigned>(d - '0');
      if (count > 1000000000ULL) count = 1000000000ULL;
    }
    if (count == 0) throw Failed{"Zero repeat count in item 1 of list input"};
    if (count > 200000000ULL) throw Failed{"Repeat count overflow in item 1 of list input"};
    text_.clear();
    int c = take();
    if (separator(c)) return no_value(c);
    if (sign(c)) {
      text_ += static_cast<char>(c);
      return c3(take(), r);
    }
    text_ += '+';
    c3(c, r);
  }

  // Matches letter by letter without regard to case, so "nax" fails at the x. "infi" is a valid
  // prefix but fails at the separator, since only the full words and "inf" count. A sign is
  // already in text_, giving "-inf".
  void c6(int c, SimpleRead& r) {
    std::string word(1, static_cast<char>(upper(c)));
    const std::string target = word == "I" ? "INFINITY" : "NAN";
    for (;;) {
      c = take();
      if (separator(c)) {
        if (word == "INF" || word == "INFINITY") {
          text_ += "inf";
          return c9(c, r);
        }
        if (word == "NAN") {
          text_ += "nan";
          return c9(c, r);
        }
        bad_value();
      }
      word += static_cast<char>(upper(c));
      if (word != target.substr(0, word.size())) bad_value();
    }
  }

  void c7(int c, SimpleRead& r) {
    if (!digit(c)) bad_value();
    text_ += static_cast<char>(c);
    for (;;) {
      c = take();
      if (digit(c)) {
        text_ += static_cast<char>(c);
      } else if (separator(c)) {
        return c9(c, r);
      } else {
        bad_value();
      }
    }
  }

  void c8(SimpleRead& r) {
    // Any exponent letter is written as 'e', because strtod does not know the D form: "2d3"
    // becomes "2e+3", or 2000.
    text_ += 'e';
    int c = take();
    if (sign(c)) {
      text_ += static_cast<char>(c);
      c = take();
    } else {
      text_ += '+';
    }
    c7(c, r);
  }

  // A mantissa without a digit is no number: strtod then takes nothing, and
  // the conversion fails, the separator already consumed.
  void c9(int c, SimpleRead& r) {
    hand_back(c);
    separator_step();
    char* end = nullptr;
    // Only the end pointer is checked, so a value out of range is no failure: "1e999" gives
    // infinity.
    const double v = std::strtod(text_.c_str(), &end);
    if (end != text_.c_str() + text_.size()) throw Failed{conversion_failed};
    r.taken = true;
    r.value = v;
  }

  // Drops what follows the value on its line: for "1.5 abc\n" the next read starts after the line
  // feed. If the data ends first, the read fails even though its value was converted.
  void step_e() {
    if (end_of_line_) return;
    while (!lf(take())) {
    }
  }

  std::string_view data_;
  std::size_t& position_;
  int pending_ = -1;
  bool end_of_line_ = false;
  bool comma_ = false;
  bool point_ = false;
  std::string text_;
};

}  // namespace

SimpleOutcome read_simply(std::string_view data, int count) {
  SimpleOutcome outcome;
  std::size_t position = 0;
  try {
    // An outcome is stored only after run() returns, so on failure the size of reads is the
    // zero-based index of the failing read.
    for (int i = 0; i < count; ++i) outcome.reads.push_back(OneRead(data, position).run());
  } catch (const Failed& f) {
    outcome.failure = f.text;
  }
  return outcome;
}

}  // namespace tavrel::fuzz
