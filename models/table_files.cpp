/*
 * Reads and writes design sets and models as plain text tables and checks a model against its set.
 * Reading goes through one LineReader, which hands out the significant lines in file order; the
 * layout is fixed, so the first line that does not fit ends the read with a TableFileError.
 * Writing builds the whole text in memory before write_text touches the disk. The readers check
 * syntax and lengths only; the rules on the values themselves are in check_model_against_set,
 * which should pass before tables_of joins a model to a set.
 */
#include "table_files.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace tavrel {
namespace {

// Reads a table file line by line, skipping comments ("#" first) and blank
// lines, and keeps the line number for error messages.
class LineReader {
 public:
  explicit LineReader(const std::string& path) : path_(path), in_(path, std::ios::binary) {
    if (!in_) throw TableFileError(path + ": cannot open the file");
  }

  // The next line that is neither a comment nor blank, split into blank- or
  // tab-separated words; false at the end of the file.
  bool next(std::vector<std::string_view>& words) {
    // A last line without a newline is still delivered. A comment needs its '#' in the first
    // column; after a blank it counts as data.
    while (std::getline(in_, text_)) {
      ++line_;
      // The stream is binary, so the '\r' of a CRLF line end arrives here and would otherwise
      // stick to the last word.
      if (!text_.empty() && text_.back() == '\r') text_.pop_back();
      if (!text_.empty() && text_[0] == '#') continue;
      split(words);
      if (!words.empty()) return true;
    }
    // The loop also ends on an I/O error, which without this test would pass for the end of the
    // file.
    if (in_.bad()) fail("read error");
    ++line_;  // errors at the end of the file name the line after the last
    return false;
  }

  // The next significant line, which must exist.
  void expect(std::vector<std::string_view>& words, const std::string& what) {
    if (!next(words)) fail("unexpected end of file, expected " + what);
  }

  int line() const { return line_; }

  // Names the line read last, so a caller must report a bad line before it reads another.
  [[noreturn]] void fail(const std::string& what) const {
    throw TableFileError(path_ + ":" + std::to_string(line_) + ": " + what);
  }

 private:
  void split(std::vector<std::string_view>& words) const {
    words.clear();
    const std::string_view t(text_);
    std::size_t i = 0;
    while (i < t.size()) {
      while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
      std::size_t j = i;
      while (j < t.size() && t[j] != ' ' && t[j] != '\t') ++j;
      // Blanks at the end of a line leave j == i, and no empty word is added: " 1 \t2 " gives "1"
      // and "2".
      if (j > i) words.push_back(t.substr(i, j - i));
      i = j;
    }
  }

  std::string path_;
  std::ifstream in_;
  // The words handed out by next() are views into this string, so they go stale when the next line
  // is read.
  std::string text_;
  int line_ = 0;
};

std::string quoted(std::string_view w) { return "'" + std::string(w) + "'"; }

// The whole word must be the number: from_chars stops at the 'x' of "12x" and still sets v to 12,
// so v counts only when the result is true. A leading '+' and a value too large for int are
// refused.
bool parse_int(std::string_view text, int& v) {
  const char* end = text.data() + text.size();
  auto r = std::from_chars(text.data(), end, v);
  return r.ec == std::errc() && r.ptr == end;
}

// v needs no initial value, because fail() does not return.
double value_of(LineReader& r, std::string_view word, const std::string& what) {
  double v;
  if (!parse_double(word, v)) r.fail(what + " is not a finite number: " + quoted(word));
  return v;
}

int count_of(LineReader& r, std::string_view word, const std::string& what) {
  int v;
  if (!parse_int(word, v) || v <= 0) r.fail(what + " is not a positive integer: " + quoted(word));
  return v;
}

// Reads the line "key value" and returns the value word and its line.
std::string_view keyed(LineReader& r, const char* key, int& line) {
  std::vector<std::string_view> w;
  r.expect(w, std::string("'") + key + " ...'");
  if (w.size() != 2 || w[0] != key) r.fail(std::string("expected '") + key + " <value>'");
  line = r.line();
  return w[1];
}

// Reads the line "key" and then `n` lines of one value each.
void column(LineReader& r, const char* key, int n, std::vector<double>& values, std::vector<int>& lines) {
  std::vector<std::string_view> w;
  r.expect(w, std::string("'") + key + "'");
  if (w.size() != 1 || w[0] != key) r.fail(std::string("expected '") + key + "'");
  values.clear();
  lines.clear();
  for (int i = 1; i <= n; ++i) {
    const std::string what = std::string(key) + "(" + std::to_string(i) + ")";
    r.expect(w, what + " (" + std::to_string(n) + " values)");
    if (w.size() != 1) r.fail("expected one value for " + what + ", found " + std::to_string(w.size()) + " words");
    values.push_back(value_of(r, w[0], what));
    lines.push_back(r.line());
  }
}

// The name is not stored in the file: "data/sets/D22.txt" gives "D22", so renaming a file renames
// its set or model.
std::string name_of(const std::string& path) { return std::filesystem::path(path).stem().string(); }

void write_text(const std::string& path, const std::string& text) {
  // The temporary file lies beside the target, so the rename stays within one directory.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw TableFileError(tmp + ": cannot create the file");
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Buffered bytes may reach the disk only at the close, so the stream is tested after it.
    out.close();
    if (!out) {
      std::remove(tmp.c_str());
      throw TableFileError(tmp + ": write failed");
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::remove(tmp.c_str());
    throw TableFileError(path + ": cannot replace the file: " + ec.message());
  }
}

// Each comment must be a single line, since only its start gets the '#'.
void write_comments(std::string& text, const std::vector<std::string>& comments) {
  for (const auto& c : comments) text += "# " + c + "\n";
}

void write_column(std::string& text, const char* key, const std::vector<double>& values) {
  text += key;
  text += '\n';
  for (double v : values) text += format_double(v) + "\n";
}

}  // namespace

std::string format_double(double v) {
  // The shortest form of a double takes at most 24 characters, so to_chars cannot run out of room.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

bool parse_double(std::string_view text, double& v) {
  // A leading '+' is accepted for tables written by other tools.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    // Without this, "+-1" would be read as -1 once its '+' is gone.
    if (!text.empty() && text[0] == '-') return false;
  }
  const char* end = text.data() + text.size();
  auto r = std::from_chars(text.data(), end, v, std::chars_format::general);
  // from_chars also reads "inf" and "nan", which isfinite turns away.
  return r.ec == std::errc() && r.ptr == end && std::isfinite(v);
}

DesignSetData read_set_file(const std::string& path) {
  LineReader r(path);
  DesignSetData set;
  set.name = name_of(path);
  std::vector<std::string_view> w;
  r.expect(w, "'npts nin'");
  if (w.size() != 2) r.fail("expected 'npts nin'");
  set.npts = count_of(r, w[0], "npts");
  set.nin = count_of(r, w[1], "nin");
  // The cast comes first so that the product is formed in size_t and not in int.
  set.s.assign(static_cast<std::size_t>(set.npts) * set.nin, 0.0);
  for (int i = 1; i <= set.npts; ++i) {
    r.expect(w, "design point " + std::to_string(i) + " of " + std::to_string(set.npts));
    if (static_cast<int>(w.size()) != set.nin)
      r.fail("design point " + std::to_string(i) + " has " + std::to_string(w.size()) + " values, expected " +
             std::to_string(set.nin));
    // The file has one row per point, but s keeps each input's values together: with npts 3, value
    // 2 of point 1 goes to index (2 - 1) * 3 + 0 = 3.
    for (int k = 1; k <= set.nin; ++k)
      set.s[static_cast<std::size_t>(k - 1) * set.npts + (i - 1)] =
          value_of(r, w[k - 1], "value " + std::to_string(k) + " of design point " + std::to_string(i));
  }
  if (r.next(w)) r.fail("extra line after the " + std::to_string(set.npts) + " design points");
  return set;
}

ModelData read_model_file(const std::string& path) {
  LineReader r(path);
  ModelData m;
  auto& l = m.lines;
  m.name = name_of(path);
  m.set = std::string(keyed(r, "set", l.set));
  m.nin = count_of(r, keyed(r, "nin", l.nin), "nin");
  m.npts = count_of(r, keyed(r, "npts", l.npts), "npts");
  // Any integer passes here for nused and uselog; their ranges are checked in
  // check_model_against_set.
  const std::string_view nused = keyed(r, "nused", l.nused);
  if (!parse_int(nused, m.nused)) r.fail("nused is not an integer: " + quoted(nused));
  const std::string_view uselog = keyed(r, "uselog", l.uselog);
  if (!parse_int(uselog, m.uselog)) r.fail("uselog is not an integer: " + quoted(uselog));
  m.p = value_of(r, keyed(r, "p", l.p), "p");
  m.evp = value_of(r, keyed(r, "evp", l.evp), "evp");
  m.sigmasqr = value_of(r, keyed(r, "sigmasqr", l.sigmasqr), "sigmasqr");
  m.offset = value_of(r, keyed(r, "offset", l.offset), "offset");
  column(r, "theta", m.nin, m.theta, l.theta);
  column(r, "beta", m.nin + 1, m.beta, l.beta);
  column(r, "pcoef", m.npts, m.pcoef, l.pcoef);
  std::vector<std::string_view> w;
  if (r.next(w)) r.fail("extra line after pcoef(" + std::to_string(m.npts) + ")");
  return m;
}

void write_set_file(const std::string& path, const DesignSetData& set, const std::vector<std::string>& comments) {
  std::string text;
  write_comments(text, comments);
  text += std::to_string(set.npts) + " " + std::to_string(set.nin) + "\n";
  for (int i = 1; i <= set.npts; ++i) {
    for (int k = 1; k <= set.nin; ++k) {
      if (k > 1) text += ' ';
      text += format_double(set.at(i, k));
    }
    text += '\n';
  }
  write_text(path, text);
}

// The keys must come in the order in which read_model_file asks for them.
void write_model_file(const std::string& path, const ModelData& m, const std::vector<std::string>& comments) {
  std::string text;
  write_comments(text, comments);
  text += "set " + m.set + "\n";
  text += "nin " + std::to_string(m.nin) + "\n";
  text += "npts " + std::to_string(m.npts) + "\n";
  text += "nused " + std::to_string(m.nused) + "\n";
  text += "uselog " + std::to_string(m.uselog) + "\n";
  text += "p " + format_double(m.p) + "\n";
  text += "evp " + format_double(m.evp) + "\n";
  text += "sigmasqr " + format_double(m.sigmasqr) + "\n";
  text += "offset " + format_double(m.offset) + "\n";
  write_column(text, "theta", m.theta);
  write_column(text, "beta", m.beta);
  write_column(text, "pcoef", m.pcoef);
  write_text(path, text);
}

void check_model_against_set(const ModelData& m, const DesignSetData& set, const std::string& path) {
  const auto& l = m.lines;
  auto fail = [&](int line, const std::string& what) {
    throw TableFileError(path + ":" + (line > 0 ? std::to_string(line) + ":" : std::string()) + " " + what);
  };
  // A model not read from a file has empty line lists; 0 then makes fail() leave the line number
  // out.
  auto at = [](const std::vector<int>& lines, std::size_t i) { return i < lines.size() ? lines[i] : 0; };
  if (m.set != set.name) fail(l.set, "model uses set " + m.set + " but is checked against set " + set.name);
  if (m.nin != set.nin)
    fail(l.nin, "nin " + std::to_string(m.nin) + " differs from set " + set.name + ", which has nin " +
                    std::to_string(set.nin));
  if (m.npts != set.npts)
    fail(l.npts, "npts " + std::to_string(m.npts) + " differs from set " + set.name + ", which has npts " +
                     std::to_string(set.npts));
  // Models from read_model_file meet this by construction; it matters for those put together in
  // memory.
  if (static_cast<int>(m.theta.size()) != m.nin || static_cast<int>(m.beta.size()) != m.nin + 1 ||
      static_cast<int>(m.pcoef.size()) != m.npts)
    fail(0, "table lengths do not match nin and npts");
  if (m.nused < 1 || m.nused > m.npts)
    fail(l.nused, "nused " + std::to_string(m.nused) + " is outside 1.." + std::to_string(m.npts));
  if (m.uselog != 0 && m.uselog != 1) fail(l.uselog, "uselog " + std::to_string(m.uselog) + " is neither 0 nor 1");
  // An exact comparison works because "1.9" in a file and the literal here convert to the same
  // double.
  if (m.p != 1.9) fail(l.p, "p is " + format_double(m.p) + ", not 1.9");
  if (m.evp != 0.0) fail(l.evp, "evp is " + format_double(m.evp) + ", not 0");
  if (m.uselog == 0 && m.offset != 0.0) fail(l.offset, "offset is " + format_double(m.offset) + " with uselog 0");
  for (std::size_t k = 0; k < m.theta.size(); ++k)
    if (!(m.theta[k] > 0.0))
      fail(at(l.theta, k), "theta(" + std::to_string(k + 1) + ") is " + format_double(m.theta[k]) + ", not positive");
}

// Nothing is checked or copied: the counts come from m but s from set, so both must agree on npts
// and nin, and resizing one of the vectors afterwards can leave a pointer dangling.
ModelTables tables_of(const ModelData& m, const DesignSetData& set) {
  ModelTables t;
  t.nin = m.nin;
  t.npts = m.npts;
  t.nused = m.nused;
  t.uselog = m.uselog;
  t.p = m.p;
  t.s = set.s.data();
  t.theta = m.theta.data();
  t.evp = m.evp;
  t.beta = m.beta.data();
  t.sigmasqr = m.sigmasqr;
  t.pcoef = m.pcoef.data();
  t.offset = m.offset;
  return t;
}

}  // namespace tavrel
