/*
 * Turns TOML text into a tree of plain Value nodes and maps error positions back to the caller's
 * text. In parse, DepthScan first bounds the nesting without recursion, library_text then checks
 * the bytes and swaps certain characters for u-escapes, and toml++ sees only a text that passed
 * both. convert and convert_table copy the library's nodes recursively and stamp table entries
 * with their key's position, which entries can later sort by. The escapes recorded by library_text
 * let parse report a column of the original text. The datetime printer and parser stand apart from
 * this path and work without the library.
 */
#include "runtime/toml/toml_tree.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <toml++/toml.h>

#include "platform/result.hpp"
#include "platform/utf8.hpp"
#include "runtime/toml/toml_depth.hpp"

namespace qel::runtime::toml_tree {

namespace {

// Keeps the last two decimal digits, zero-padded: 7 gives "07", and 123 would give "23", so
// callers pass values below 100.
void append_2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + (v / 10) % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` digits at `pos`.
bool read_digits(std::string_view s, std::size_t& pos, std::size_t count, unsigned& out) {
  // The length test comes first so that the loop cannot index past the end. On either failure
  // `pos` and `out` keep their old values, since both are written only after the last digit was
  // accepted.
  if (pos + count > s.size()) return false;
  unsigned v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (!is_digit(c)) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  pos += count;
  out = v;
  return true;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool is_leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table directly. parse_datetime tests the month before it
// calls this.
unsigned days_in_month(unsigned y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && is_leap(y)) return 29;
  return days[m - 1];
}

using Err = std::unexpected<std::string>;

}  // namespace

// Each part is written only when present, so the same code prints all four TOML forms. No ranges
// are checked here; the fields are taken as they are.
std::string datetime_text(const Datetime& dt) {
  std::string out;
  if (dt.date) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(dt.date->year));
    out += buf;
    out.push_back('-');
    append_2(out, dt.date->month);
    out.push_back('-');
    append_2(out, dt.date->day);
  }
  if (dt.date && dt.time) out.push_back('T');
  if (dt.time) {
    append_2(out, dt.time->hour);
    out.push_back(':');
    append_2(out, dt.time->minute);
    out.push_back(':');
    append_2(out, dt.time->second);
    // The nanoseconds are padded to nine digits before the zeros are cut, because leading zeros
    // carry the scale: 1000 becomes "000001000" and then "000001", while 500000000 becomes "5".
    // The test for zero keeps a bare "." from being written.
    if (dt.time->nanosecond != 0) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%09u", static_cast<unsigned>(dt.time->nanosecond));
      std::string frac = buf;
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out.push_back('.');
      out += frac;
    }
  }
  if (dt.offset_minutes) {
    int m = *dt.offset_minutes;
    if (m == 0) {
      out.push_back('Z');
    } else {
      out.push_back(m < 0 ? '-' : '+');
      // The sign is already out, so hours and minutes come from the magnitude; dividing a negative
      // number would give negative parts. For -420 this is 420, hence 7 and 0, printed as
      // "-07:00".
      unsigned a = static_cast<unsigned>(m < 0 ? -m : m);
      append_2(out, a / 60);
      out.push_back(':');
      append_2(out, a % 60);
    }
  }
  return out;
}

// Reads from left to right with one cursor, `pos`, which each successful step moves on. The whole
// input must be used up, so blanks around the datetime or text after it are errors.
qel::Result<Datetime, std::string> parse_datetime(std::string_view s) {
  Datetime dt;
  std::size_t pos = 0;
  if (s.size() < 2 || !is_digit(s[0]) || !is_digit(s[1])) return Err("invalid datetime");
  // The third character tells the forms apart: in "1979-05-27" it is a digit, in "07:32:00" it is
  // the colon. Without a date the cursor stays at 0 and reading goes straight to the hour.
  bool has_date = s.size() >= 3 && is_digit(s[0]) && is_digit(s[1]) && is_digit(s[2]);
  if (has_date) {
    unsigned y = 0, m = 0, d = 0;
    if (!read_digits(s, pos, 4, y) || pos >= s.size() || s[pos] != '-') return Err("invalid datetime");
    ++pos;
    if (!read_digits(s, pos, 2, m) || m < 1 || m > 12) return Err("invalid month, expected 01-12");
    if (pos >= s.size() || s[pos] != '-') return Err("invalid datetime");
    ++pos;
    // The month is already known to be in range here, which days_in_month relies on. 2023-02-29
    // fails, 2024-02-29 passes.
    if (!read_digits(s, pos, 2, d) || d < 1 || d > days_in_month(y, m)) {
      return Err("invalid day, expected a day of the month");
    }
    dt.date = Date{static_cast<std::uint16_t>(y), static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(d)};
    // A text that ends here is a local date. Once a separator follows, a time must follow too, so
    // "1979-05-27T" is an error.
    if (pos == s.size()) return dt;
    char sep = s[pos];
    if (sep != 'T' && sep != 't' && sep != ' ') return Err("invalid datetime");
    ++pos;
    if (pos == s.size()) return Err("invalid time, expected HH:MM:SS");
  }
  unsigned h = 0, mi = 0, sec = 0;
  if (!read_digits(s, pos, 2, h) || h > 23) return Err("invalid hour, expected 00-23");
  if (pos >= s.size() || s[pos] != ':') return Err("invalid time, expected HH:MM:SS");
  ++pos;
  if (!read_digits(s, pos, 2, mi) || mi > 59) return Err("invalid minute, expected 00-59");
  if (pos >= s.size() || s[pos] != ':') return Err("invalid time, expected HH:MM:SS");
  ++pos;
  // Second 60 is let through for leap seconds, whatever the hour and minute are.
  if (!read_digits(s, pos, 2, sec) || sec > 60) return Err("invalid second, expected 00-60");
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // Weight of the first fraction digit in nanoseconds. It shrinks tenfold per digit and reaches
    // 0 after nine, so further digits are accepted but add nothing: the fraction is truncated, not
    // rounded. ".25" gives 200000000 + 50000000.
    std::uint32_t scale = 100000000;
    while (pos < s.size() && is_digit(s[pos])) {
      nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return Err("invalid fraction, expected digits");
  }
  dt.time = Time{static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(mi), static_cast<std::uint8_t>(sec), nanos};
  if (pos < s.size()) {
    // An offset needs a date: "07:32:00Z" is refused, since a local time stands alone.
    if (!dt.date) return Err("invalid datetime");
    char c = s[pos];
    if (c == 'Z' || c == 'z') {
      ++pos;
      dt.offset_minutes = 0;
    } else if (c == '+' || c == '-') {
      ++pos;
      unsigned oh = 0, om = 0;
      if (!read_digits(s, pos, 2, oh) || oh > 23) return Err("invalid offset, expected +HH:MM");
      if (pos >= s.size() || s[pos] != ':') return Err("invalid offset, expected +HH:MM");
      ++pos;
      if (!read_digits(s, pos, 2, om) || om > 59) return Err("invalid offset, expected +HH:MM");
      // At most 23 * 60 + 59 = 1439 in magnitude, which fits the 16-bit field. "-07:30" gives
      // -450; "+00:00" gives 0 and is therefore printed back as "Z".
      int total = static_cast<int>(oh * 60 + om);
      dt.offset_minutes = static_cast<std::int16_t>(c == '-' ? -total : total);
    } else {
      return Err("invalid datetime");
    }
  }
  if (pos != s.size()) return Err("invalid datetime");
  return dt;
}

std::string_view kind_word(Kind k) {
  switch (k) {
    case Kind::String: return "string";
    case Kind::Integer: return "integer";
    case Kind::Float: return "float";
    case Kind::Boolean: return "boolean";
    case Kind::Datetime: return "datetime";
    case Kind::Array: return "array";
    case Kind::Table: return "table";
  }
  // Reached only for a number outside the enumerators, as every enumerator returns above.
  return "value";
}

bool Value::operator==(const Value& other) const {
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::Float: {
      double a = as_float(), b = other.as_float();
      // NaN never equals itself under ==, so it needs its own branch. Without it, a tree holding a
      // NaN would differ from its own copy.
      if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
      return a == b;
    }
    default:
      // The variant compares its held alternative. For arrays and tables that comes back to this
      // operator for each element, so the NaN rule also holds deep inside a tree. text_order_ lies
      // outside the variant and so takes no part.
      return v_ == other.v_;
  }
}

// ---------------------------------------------------------------------------------
// Nesting scan.

namespace {

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-';
}

// One pass over the text with an explicit stack of open arrays and inline tables, so deep input
// costs heap memory instead of call stack. An object serves one run, because the cursor, the
// maximum and the stack are not reset.
class DepthScan {
 public:
  explicit DepthScan(std::string_view s) : s_(s) {}

  std::size_t run() {
    // Says how to read the next character: the same '[' opens a header where a key is due and an
    // array where a value is due, and '.' joins segments only inside a key.
    enum class Expect { Key, Value, After };
    Expect expect = Expect::Key;
    std::size_t key_base = 0;     // depth of the table that holds the next key
    std::size_t value_depth = 0;  // depth of the value about to be read
    std::size_t table_depth = 0;  // depth of the table opened by the last header
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n') {
        ++i_;
        // A line break ends a statement only outside brackets; within an array or inline table the
        // scan stays in its state. Outside, it also brings the scan back to a key after a broken
        // line, with the last header's table as base again.
        if (stack_.empty()) {
          expect = Expect::Key;
          key_base = table_depth;
        }
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
        continue;
      }
      if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        continue;
      }
      if (expect == Expect::Key) {
        // With the stack empty, '[' here starts a header. For "[a.b]" the table depth becomes 4,
        // and for "[[a]]" it becomes 3.
        if (stack_.empty() && c == '[') {
          ++i_;
          bool array_of_tables = i_ < s_.size() && s_[i_] == '[';
          if (array_of_tables) ++i_;
          std::size_t segs = key_segments();
          // A header segment may pass through an array of tables (its last element),
          // which is one level more than the segment itself: count two per segment.
          table_depth = 2 * segs + (array_of_tables ? 1 : 0);
          note(table_depth);
          while (i_ < s_.size() && s_[i_] != ']' && s_[i_] != '\n') ++i_;
          while (i_ < s_.size() && s_[i_] == ']') ++i_;
          expect = Expect::After;
          continue;
        }
        // Closes an empty inline table, or one whose last comma has no key after it; other closing
        // braces are met after a value.
        if (c == '}' && !stack_.empty() && !stack_.back().array) {
          ++i_;
          stack_.pop_back();
          expect = Expect::After;
          continue;
        }
        std::size_t segs = key_segments();
        // Stepping over one byte guarantees progress, since key_segments consumed no key character
        // and the loop would otherwise stand still.
        if (segs == 0) {
          ++i_;  // not a key: let the parser judge it
          continue;
        }
        // Each dotted segment opens one more level. Under "[a.b]", with base 4, the key `c.d` puts
        // its value at 6.
        value_depth = key_base + segs;
        note(value_depth);
        skip_blanks();
        if (i_ < s_.size() && s_[i_] == '=') ++i_;
        expect = Expect::Value;
        continue;
      }
      if (expect == Expect::Value) {
        if (c == '"' || c == '\'') {
          skip_string();
          expect = Expect::After;
        } else if (c == '[') {
          ++i_;
          // The frame stores the depth of the array itself, while value_depth moves on to its
          // elements. The elements' depth is noted at once, so even an empty array counts its
          // inner level.
          stack_.push_back({true, value_depth});
          value_depth += 1;
          note(value_depth);
        } else if (c == '{') {
          ++i_;
          stack_.push_back({false, value_depth});
          // Keys inside the braces count from the inline table's own depth. Nothing new is noted,
          // as that depth was noted when its key or enclosing array was read.
          key_base = value_depth;
          expect = Expect::Key;
        } else if (c == ']' && !stack_.empty() && stack_.back().array) {
          // Reached for "[]" and for a trailing comma, where a value was due but the array ends.
          ++i_;
          stack_.pop_back();
          expect = Expect::After;
        } else {
          // A number, boolean or datetime runs up to a delimiter. A datetime written with a space
          // stops at that space, and its time half is then passed over one character at a time in
          // the After state.
          while (i_ < s_.size()) {
            char d = s_[i_];
            if (d == ',' || d == ']' || d == '}' || d == '#' || d == ' ' || d == '\t' || d == '\n' ||
                d == '\r') {
              break;
            }
            ++i_;
          }
          expect = Expect::After;
        }
        continue;
      }
      // After a value.
      ++i_;
      // The depths are rebuilt from the frame, because nested values may have left value_depth and
      // key_base deeper. In `[[1], 2]` the comma sets the depth for 2 back to one below the outer
      // array.
      if (c == ',' && !stack_.empty()) {
        if (stack_.back().array) {
          value_depth = stack_.back().depth + 1;
          expect = Expect::Value;
        } else {
          key_base = stack_.back().depth;
          expect = Expect::Key;
        }
      } else if (c == ']' && !stack_.empty() && stack_.back().array) {
        stack_.pop_back();
      } else if (c == '}' && !stack_.empty() && !stack_.back().array) {
        stack_.pop_back();
      }
    }
    return max_;
  }

 private:
  // An open bracket: `array` is true for '[' and false for '{', so a closer pops only its own
  // kind; `depth` is the depth of the container, not of its contents.
  struct Frame {
    bool array;
    std::size_t depth;
  };

  void note(std::size_t d) { max_ = std::max(max_, d); }

  void skip_blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }

  // Reads a dotted key and returns its number of segments.
  std::size_t key_segments() {
    // Blanks around the dots are allowed, so `a . "b.c"` has two segments: the quoted part is
    // skipped whole and its inner dot does not count. Returns 0 when no key starts here, with the
    // cursor moved past blanks at most.
    std::size_t segs = 0;
    for (;;) {
      skip_blanks();
      if (i_ >= s_.size()) break;
      char c = s_[i_];
      if (c == '"' || c == '\'') {
        skip_string();
      } else if (is_bare_key_char(c)) {
        while (i_ < s_.size() && is_bare_key_char(s_[i_])) ++i_;
      } else {
        break;
      }
      ++segs;
      skip_blanks();
      if (i_ < s_.size() && s_[i_] == '.') {
        ++i_;
        continue;
      }
      break;
    }
    return segs;
  }

  // Skips a string of any of the four forms; `i_` stands on its first quote.
  void skip_string() {
    char q = s_[i_];
    bool basic = q == '"';
    if (s_.substr(i_, 3) == std::string_view(basic ? "\"\"\"" : "'''")) {
      i_ += 3;
      while (i_ < s_.size()) {
        // Steps over the escaped character too, so that \" does not count as a closing quote. The
        // cursor may then pass the end, which is why each loop tests it before reading. Literal
        // strings have no escapes and skip this.
        if (basic && s_[i_] == '\\') {
          i_ += 2;
          continue;
        }
        if (s_.substr(i_, 3) == std::string_view(basic ? "\"\"\"" : "'''")) {
          i_ += 3;
          while (i_ < s_.size() && s_[i_] == q) ++i_;  // up to two quotes may close it
          return;
        }
        ++i_;
      }
      return;
    }
    ++i_;
    // A one-line string stops at the line break if no quote closes it, leaving the break for run,
    // which then starts afresh on the next line.
    while (i_ < s_.size() && s_[i_] != '\n') {
      if (basic && s_[i_] == '\\') {
        i_ += 2;
        continue;
      }
      if (s_[i_] == q) {
        ++i_;
        return;
      }
      ++i_;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t max_ = 0;
  std::vector<Frame> stack_;
};

std::uint64_t order_of(const toml::source_region& r) {
  return (static_cast<std::uint64_t>(r.begin.line) << 32) | static_cast<std::uint64_t>(r.begin.column);
}

using depth::TooDeep;

Value convert(const toml::node& n, std::size_t depth);

// Checks the depth before descending, as convert does, so the recursion is bounded on its own
// account and not only by the earlier scan. parse catches the TooDeep exception.
Table convert_table(const toml::table& t, std::size_t depth) {
  depth::check(depth);
  Table out;
  for (auto&& [k, v] : t) {
    Value child = convert(v, depth + 1);
    // The position is taken from the key, not the value. Array elements get none and keep order 0.
    child.set_text_order(order_of(k.source()));
    out.emplace(std::string(k.str()), std::move(child));
  }
  return out;
}

Value convert(const toml::node& n, std::size_t depth) {
  depth::check(depth);
  switch (n.type()) {
    case toml::node_type::table:
      return Value(convert_table(*n.as_table(), depth));
    case toml::node_type::array: {
      Array a;
      for (const toml::node& e : *n.as_array()) a.push_back(convert(e, depth + 1));
      return Value(std::move(a));
    }
    case toml::node_type::string:
      return Value(std::string(n.as_string()->get()));
    case toml::node_type::integer:
      return Value(static_cast<std::int64_t>(n.as_integer()->get()));
    case toml::node_type::floating_point:
      return Value(n.as_floating_point()->get());
    case toml::node_type::boolean:
      return Value(n.as_boolean()->get());
    case toml::node_type::date: {
      const toml::date& d = n.as_date()->get();
      Datetime dt;
      dt.date = Date{d.year, d.month, d.day};
      return Value(dt);
    }
    case toml::node_type::time: {
      const toml::time& t = n.as_time()->get();
      Datetime dt;
      dt.time = Time{t.hour, t.minute, t.second, t.nanosecond};
      return Value(dt);
    }
    case toml::node_type::date_time: {
      const toml::date_time& x = n.as_date_time()->get();
      Datetime dt;
      dt.date = Date{x.date.year, x.date.month, x.date.day};
      dt.time = Time{x.time.hour, x.time.minute, x.time.second, x.time.nanosecond};
      if (x.offset) dt.offset_minutes = x.offset->minutes;
      return Value(dt);
    }
    case toml::node_type::none:
      break;
  }
  // A node without a type becomes an empty table, the same content as a default Value.
  return Value(Table{});
}

}  // namespace

std::size_t nesting_depth(std::string_view text) { return DepthScan(text).run(); }

namespace {

// The characters that the library's test of non-ASCII blanks looks at (toml++'s
// is_non_ascii_horizontal_whitespace, which calls twenty of them blank).
bool library_tests_blank(char32_t c) { return c >= 0xA0 && c <= 0xFEFF; }

// The u-escape that stands for one of those characters: six characters for one.
constexpr std::size_t kEscapeLength = 6;

// Pads to at least four hex digits: U+00A0, but U+1F600. Characters up to U+FFFF give exactly
// four, which the six-character u-escape built from this text depends on.
std::string code_point(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

}  // namespace

// Walks the text once, tracking which kind of string or comment it is in, since the same character
// may be fine in one and refused in another. Returns the first hazard met, or a copy of the text
// in which only the recorded characters are replaced.
qel::Result<LibraryText, Hazard> library_text(std::string_view text) {
  enum class In { Bare, Comment, Basic, Literal, MultiBasic, MultiLiteral };
  In in = In::Bare;
  std::size_t line = 1, line_start = 0;
  LibraryText out;
  std::size_t copied = 0;  // bytes of `text` already in out.text
  // Counts the bytes that start a character and leaves out UTF-8 continuation bytes (10xxxxxx), so
  // a two-byte letter takes one column.
  auto column_of = [&](std::size_t i) {
    std::size_t column = 1;
    for (std::size_t j = line_start; j < i; ++j)
      if ((static_cast<unsigned char>(text[j]) & 0xC0) != 0x80) ++column;
    return column;
  };
  auto at = [&](std::size_t i, std::string message) {
    return std::unexpected(Hazard{std::move(message), i, line, column_of(i)});
  };
  // Must come before the main walk, which decodes characters and relies on valid UTF-8. The main
  // walk has not counted any lines yet, so those before the bad byte are counted here.
  if (const auto bad = platform::utf8::first_invalid_utf8(text); bad != std::string_view::npos) {
    for (std::size_t i = 0; i < bad; ++i)
      if (text[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned>(static_cast<unsigned char>(text[bad])));
    return at(bad, std::string("the byte ") + byte + " is not valid UTF-8");
  }
  auto starts = [&](std::size_t i, std::string_view what) { return text.substr(i, what.size()) == what; };
  // A byte order mark may open the text.
  for (std::size_t i = starts(0, "\xEF\xBB\xBF") ? 3 : 0; i < text.size();) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      line_start = i + 1;
      if (in == In::Comment || in == In::Basic || in == In::Literal) in = In::Bare;
      ++i;
      continue;
    }
    switch (in) {
      case In::Bare:
        if (static_cast<unsigned char>(c) >= 0x80) {
          const auto ch = platform::utf8::decode_utf8(text, i);
          return at(i, "unexpected character " + code_point(ch.ch) + " outside a string or comment");
        }
        if (c == '#') {
          in = In::Comment;
        } else if (c == '"' || c == '\'') {
          // Three quotes must be looked for first. An empty string "" fails that test, enters the
          // one-line state and is closed by its second quote.
          const bool multi = starts(i, c == '"' ? "\"\"\"" : "'''");
          in = c == '"' ? (multi ? In::MultiBasic : In::Basic) : (multi ? In::MultiLiteral : In::Literal);
          i += multi ? 3 : 1;
          continue;
        }
        ++i;
        continue;
      case In::Comment: ++i; continue;
      case In::Basic:
        // Together with the step below, this passes the backslash and the character it escapes, so
        // \" does not end the string.
        if (c == '\\') i += 1;
        else if (c == '"') in = In::Bare;
        ++i;
        continue;
      case In::Literal:
        if (c == '\'') in = In::Bare;
        ++i;
        continue;
      case In::MultiLiteral:
      case In::MultiBasic: {
        const bool basic = in == In::MultiBasic;
        const std::string_view close = basic ? "\"\"\"" : "'''";
        if (starts(i, close)) {
          // Up to two more quotes still belong to the string.
          i += 3;
          for (int extra = 0; extra < 2 && i < text.size() && text[i] == close[0]; ++extra) ++i;
          in = In::Bare;
          continue;
        }
        if (!basic || c != '\\') {
          ++i;
          continue;
        }
        // A backslash: an escape, or a line ending that swallows the blanks after it.
        std::size_t j = i + 1;
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\r' || text[j] == '\n')) {
          // The cursor will jump to `j`, past the main loop's own line count, so breaks swallowed
          // here have to be counted here.
          if (text[j] == '\n') {
            ++line;
            line_start = j + 1;
          }
          ++j;
        }
        if (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x80) {
          const auto ch = platform::utf8::decode_utf8(text, j);
          // Right after the backslash it is an escape that TOML does not have.
          if (j == i + 1)
            return at(j, "the character " + code_point(ch.ch) + " cannot follow a backslash here; write it as \\u" +
                             code_point(ch.ch).substr(2));
          // TOML trims only tabs, spaces and line endings there. The library's test of
          // blanks there looks at U+00A0 to U+FEFF: it trims twenty of them (U+00A0,
          // U+3000 and the like) and is undefined on others. As its u-escape, every
          // character of that block is kept as it is, whatever that test says of it.
          if (library_tests_blank(ch.ch)) {
            // Each earlier escape on this line widened it by five characters, which the library's
            // column includes. A second one at original column 10 is therefore recorded at library
            // column 15.
            const auto earlier = std::count_if(out.escapes.begin(), out.escapes.end(),
                                               [&](const LibraryText::Escape& e) { return e.line == line; });
            out.text.append(text.substr(copied, j - copied));
            // Recorded after the text before the character was appended and before its escape is,
            // so out.text.size() is exactly where the escape starts.
            out.escapes.push_back({j, ch.len, out.text.size(), line,
                                   column_of(j) + (kEscapeLength - 1) * static_cast<std::size_t>(earlier)});
            out.text += "\\u" + code_point(ch.ch).substr(2);
            copied = j + ch.len;
          }
        }
        // With no blank after the backslash, the character behind it is part of an escape and is
        // skipped, so an escaped quote cannot close the string. Otherwise the walk resumes at `j`,
        // where a quote or another backslash must still be looked at.
        i = j == i + 1 ? j + 1 : j;
        continue;
      }
    }
  }
  out.text.append(text.substr(copied));
  return out;
}

// Sums how many bytes the escapes before the offset added. For a three-byte character replaced at
// offset 20, library offsets 20 to 25 all map to 20, and 30 maps to 27. Stopping early relies on
// the escapes being in text order.
std::size_t LibraryText::original_offset(std::size_t library_offset) const {
  std::size_t back = 0;
  for (const auto& e : escapes) {
    if (library_offset < e.library_offset) break;
    if (library_offset < e.library_offset + kEscapeLength) return e.offset;
    back += kEscapeLength - e.length;
  }
  return library_offset - back;
}

// Works like original_offset but in characters, so an escape adds five whatever the character's
// byte length, and only escapes on the same line count. With one at library column 4, columns 4 to
// 9 map to 4 and column 12 maps to 7.
std::size_t LibraryText::original_column(std::size_t line, std::size_t library_column) const {
  std::size_t back = 0;
  for (const auto& e : escapes) {
    if (e.line != line || library_column < e.library_column) continue;
    if (library_column < e.library_column + kEscapeLength) return e.library_column - back;
    back += kEscapeLength - 1;
  }
  return library_column - back;
}

std::string ParseError::text(std::string_view source) const {
  if (line == 0) return message + "\n";
  // The text of the line, without its line break.
  std::size_t start = 0;
  // A line number past the end leaves `start` at the end of the source, and an empty line is
  // shown. `source` should be the text that was given to parse, or the quoted line will not match
  // the error.
  for (std::size_t l = 1; l < line && start < source.size(); ++l) {
    std::size_t nl = source.find('\n', start);
    if (nl == std::string_view::npos) {
      start = source.size();
      break;
    }
    start = nl + 1;
  }
  std::size_t end = source.find('\n', start);
  if (end == std::string_view::npos) end = source.size();
  std::string_view line_text = source.substr(start, end - start);
  if (!line_text.empty() && line_text.back() == '\r') line_text.remove_suffix(1);
  std::string num = std::to_string(line);
  std::string gutter(num.size() + 1, ' ');
  std::string out = "TOML parse error at line " + num + ", column " + std::to_string(column) + "\n";
  out += gutter + "|\n";
  out += num + " | " + std::string(line_text) + "\n";
  // Column 1 puts one space after the bar, the same as the space before the quoted text, so the
  // caret stands under the first character.
  out += gutter + "|" + std::string(column, ' ') + "^\n";
  out += message + "\n";
  return out;
}

// The order of the steps matters: the depth bound comes before the library's recursive parser, and
// so does library_text, whose result is needed in the handler to translate columns. Failures come
// back as a ParseError, with position 0, 0 where none is known.
qel::Result<Table, ParseError> parse(std::string_view text) {
  if (nesting_depth(text) > max_nesting_depth) {
    return std::unexpected(ParseError{"TOML nesting is deeper than 128 levels", 0, 0});
  }
  auto given = library_text(text);
  if (!given) return std::unexpected(ParseError{given.error().message, given.error().line, given.error().column});
  try {
    toml::table t = toml::parse(given->text);
    return convert_table(t, 0);
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    // Only the column is translated. An escape replaces a character within its line and adds no
    // line break, so the line number is the same in both texts.
    return std::unexpected(ParseError{std::string(e.description()), b.line, given->original_column(b.line, b.column)});
  } catch (const TooDeep&) {
    return std::unexpected(ParseError{"TOML nesting is deeper than 128 levels", 0, 0});
  } catch (const std::exception& e) {
    return std::unexpected(ParseError{e.what(), 0, 0});
  }
}

// Returns pointers into `t`, not copies: values can be changed through them, and they hold as long
// as the table lives and their entries are not erased. Inserting other keys does not move std::map
// nodes.
std::vector<std::pair<const std::string*, Value*>> entries(Table& t, EntryOrder order) {
  std::vector<std::pair<const std::string*, Value*>> out;
  out.reserve(t.size());
  for (auto& [k, v] : t) out.emplace_back(&k, &v);
  // Entries added by hand have order 0 and so come before the parsed ones, sorted by key among
  // themselves.
  if (order == EntryOrder::Text) {
    // std::map already gives key order, so a stable sort keeps ties in key order.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return a.second->text_order() < b.second->text_order();
    });
  }
  return out;
}

}  // namespace qel::runtime::toml_tree
