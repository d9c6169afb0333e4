// A TOML value tree held in plain standard containers, so that the manifest model
// and its readers never need the TOML library's headers.
//
// Tables keep their keys in ascending byte order (std::map over std::string compares
// as unsigned bytes). A tree parsed from a text also remembers, for every table
// entry, where its key was first written, so that a reader can walk a table in the
// order of the text when it wants to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace qel::runtime::toml_tree {

struct Date {
  std::uint16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  bool operator==(const Date&) const = default;
};

struct Time {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t nanosecond = 0;
  bool operator==(const Time&) const = default;
};

// A TOML date-time: an offset date-time, a local date-time, a local date or a local
// time. The offset is in minutes east of UTC; 0 is written "Z".
struct Datetime {
  std::optional<Date> date;
  std::optional<Time> time;
  std::optional<std::int16_t> offset_minutes;
  bool operator==(const Datetime&) const = default;
};

// The TOML text of a datetime: "1979-05-27T07:32:00.5-07:00", fraction digits only
// when not zero (trailing zeros cut), "Z" for a zero offset.
std::string datetime_text(const Datetime& dt);

// Parses a TOML datetime in any of its four forms ("T", "t" or one space between
// date and time). The error is a short message such as "invalid datetime".
qel::Result<Datetime, std::string> parse_datetime(std::string_view text);

enum class Kind : std::uint8_t { String, Integer, Float, Boolean, Datetime, Array, Table };

// The word used for a kind in "expected table, found ..." texts.
std::string_view kind_word(Kind k);

class Value;
using Array = std::vector<Value>;
using Table = std::map<std::string, Value>;

class Value {
 public:
  Value() : v_(Table{}) {}
  Value(std::string s) : v_(std::move(s)) {}                  // NOLINT(google-explicit-constructor)
  Value(const char* s) : v_(std::string(s)) {}                // NOLINT(google-explicit-constructor)
  Value(std::int64_t i) : v_(i) {}                            // NOLINT(google-explicit-constructor)
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}          // NOLINT(google-explicit-constructor)
  Value(double d) : v_(d) {}                                  // NOLINT(google-explicit-constructor)
  Value(bool b) : v_(b) {}                                    // NOLINT(google-explicit-constructor)
  Value(Datetime dt) : v_(dt) {}                              // NOLINT(google-explicit-constructor)
  Value(Array a) : v_(std::move(a)) {}                        // NOLINT(google-explicit-constructor)
  Value(Table t) : v_(std::move(t)) {}                        // NOLINT(google-explicit-constructor)

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_table() const { return kind() == Kind::Table; }
  bool is_array() const { return kind() == Kind::Array; }

  std::string& as_string() { return std::get<std::string>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::int64_t as_integer() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  bool as_boolean() const { return std::get<bool>(v_); }
  const Datetime& as_datetime() const { return std::get<Datetime>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Table& as_table() { return std::get<Table>(v_); }
  const Table& as_table() const { return std::get<Table>(v_); }

  // Where the key of this entry was first written in the parsed text: an increasing
  // number (line and column packed), 0 when the value did not come from a text.
  std::uint64_t text_order() const { return text_order_; }
  void set_text_order(std::uint64_t o) { text_order_ = o; }

  // Equality of content: kinds and values, recursively; the text order is ignored.
  // Floats compare by value, except that two NaNs are equal when their signs are.
  bool operator==(const Value& other) const;

 private:
  std::variant<std::string, std::int64_t, double, bool, Datetime, Array, Table> v_;
  std::uint64_t text_order_ = 0;
};

// The deepest nesting that a parsed text may hold: tables, arrays and inline tables
// together, counted from the root table. Deeper texts are refused before the TOML
// library sees them, since its own walks recurse without a bound.
inline constexpr std::size_t max_nesting_depth = 128;

// An upper bound of the nesting depth of a TOML text, found by a scan that tells
// keys from values, follows headers, dotted keys, arrays and inline tables and
// skips strings and comments. It never fails; a text that is not valid TOML gets
// some bound, and the parser refuses it afterwards.
std::size_t nesting_depth(std::string_view text);

// Where a text holds something the TOML library mishandles: bytes that are not UTF-8,
// a character that is not ASCII outside strings and comments, or one right after a
// backslash in a multi-line basic string (never valid TOML; the library's whitespace
// test is undefined on some of them). Texts with one are refused before the library
// sees them.
struct Hazard {
  std::string message;
  std::size_t offset = 0;  // byte offset of the character
  std::size_t line = 0;    // from 1
  std::size_t column = 0;  // from 1, in characters
};

// The text the library is given for a text without a hazard. In a multi-line basic
// string, TOML trims only tabs, spaces and line endings after a backslash line ending;
// the library also trims some characters of U+00A0 to U+FEFF there (U+00A0, U+3000,
// U+FEFF and others its test calls blank) and reaches its bad branch on others. The
// first character after such a line ending, when it is of that block, is given to the
// library as its u-escape, which stands for the same character there and is never
// trimmed; positions the library reports map back to the text's own.
struct LibraryText {
  struct Escape {
    std::size_t offset = 0;         // in the text
    std::size_t length = 0;         // the character's bytes in the text
    std::size_t library_offset = 0; // where its escape starts in `text`
    std::size_t line = 0;           // from 1
    std::size_t library_column = 0; // from 1, in characters of `text`
  };
  std::string text;
  std::vector<Escape> escapes;  // in text order

  // The byte offset in the original text of a byte offset in `text`.
  std::size_t original_offset(std::size_t library_offset) const;
  // The column in the original text of a column (in characters) on a line of `text`.
  std::size_t original_column(std::size_t line, std::size_t library_column) const;
};
qel::Result<LibraryText, Hazard> library_text(std::string_view text);

// A text that is not valid TOML (or nests too deeply).
struct ParseError {
  std::string message;
  std::size_t line = 0;    // from 1; 0 when unknown
  std::size_t column = 0;  // from 1; 0 when unknown

  // "TOML parse error at line L, column C", the line with a caret under the column,
  // then the message; the message alone without a position. Ends with a line feed.
  std::string text(std::string_view source) const;
};

// Parses a whole TOML 1.0 document into its root table. Every table entry gets its
// key's text order.
qel::Result<Table, ParseError> parse(std::string_view text);

// The entries of a table in ascending byte order of their keys, or in the order in
// which the keys were written (entries without a text order first; ties by key).
enum class EntryOrder : std::uint8_t { KeyBytes, Text };
std::vector<std::pair<const std::string*, Value*>> entries(Table& t, EntryOrder order);

}  // namespace qel::runtime::toml_tree
