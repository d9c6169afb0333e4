// The layout-keeping TOML document: a parsed text that keeps every key and item with
// the byte range where it was written, and every table's entries in the order in
// which their keys first appear in the text. Readers walk it to build records; their
// errors carry a byte range and are shown with the line, column and carets of the
// text.
//
// The TOML library parses; this layer restores the order of the text, turns the
// library's line/column positions into byte offsets and tells the syntactic kinds
// apart (inline tables, arrays of tables).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "runtime/toml/toml_tree.hpp"

namespace qel::runtime::toml_doc {

// A byte range [begin, end) of the document's text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const Span&) const = default;
};

enum class ItemKind : std::uint8_t {
  String,
  Integer,
  Float,
  Boolean,
  Datetime,
  Array,
  ArrayOfTables,  // [[header]] tables
  InlineTable,
  Table,          // a [header] table, or one implied by a dotted key or a deeper header
};

struct Entry;

// One item of the document. Readers take items by value and move their content out.
class Item {
 public:
  // Defined below Entry: clang needs the element type complete here.
  Item();

  static Item string(std::string s, std::optional<Span> span = {});
  static Item integer(std::int64_t i, std::optional<Span> span = {});
  static Item floating(double d, std::optional<Span> span = {});
  static Item boolean(bool b, std::optional<Span> span = {});
  static Item datetime(toml_tree::Datetime dt, std::optional<Span> span = {});
  static Item array(std::vector<Item> elements, bool of_tables = false, std::optional<Span> span = {});
  static Item table(std::vector<Entry> entries, bool is_inline = false, std::optional<Span> span = {});

  ItemKind kind() const { return kind_; }
  const std::optional<Span>& span() const { return span_; }
  void set_span(std::optional<Span> s) { span_ = s; }

  bool is_table() const { return kind_ == ItemKind::Table || kind_ == ItemKind::InlineTable; }
  bool is_array() const { return kind_ == ItemKind::Array || kind_ == ItemKind::ArrayOfTables; }

  std::string& as_string() { return std::get<std::string>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::int64_t as_integer() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  bool as_boolean() const { return std::get<bool>(v_); }
  const toml_tree::Datetime& as_datetime() const { return std::get<toml_tree::Datetime>(v_); }
  // Elements of an array or an array of tables.
  std::vector<Item>& elements() { return std::get<std::vector<Item>>(v_); }
  const std::vector<Item>& elements() const { return std::get<std::vector<Item>>(v_); }
  // Entries of a table or an inline table, in the order of the text.
  std::vector<Entry>& entries() { return std::get<std::vector<Entry>>(v_); }
  const std::vector<Entry>& entries() const { return std::get<std::vector<Entry>>(v_); }

 private:
  ItemKind kind_;
  std::optional<Span> span_;
  std::variant<std::string, std::int64_t, double, bool, toml_tree::Datetime, std::vector<Item>, std::vector<Entry>> v_;
};

struct Entry {
  std::string key;  // unquoted, unescaped
  std::optional<Span> key_span;
  Item value;
};

inline Item::Item() : kind_(ItemKind::Table), v_(std::vector<Entry>{}) {}

// A parsed text: its root table (positioned at the empty range at offset 0) and the
// whole text, kept for showing errors.
struct Document {
  Item root;
  std::string text;
};

// ---------------------------------------------------------------------------------
// Errors.

// The one failure value of the document path: a message, the keys from the outermost
// table down to the failing entry, the byte range it concerns, and the document's
// text (set once, by the document-level caller).
struct ReadError {
  std::string message;
  std::vector<std::string> path;
  std::optional<Span> span;
  std::optional<std::string> source;

  // With a range and the text, five lines: "TOML parse error at line L, column C",
  // a gutter, the line itself, the carets under the range, and the message.
  // Otherwise the message, then "in `a.b`" when the key path is not empty. Every
  // line ends with a line feed.
  std::string text() const;
};

template <class T>
using ReadResult = qel::Result<T, ReadError>;

// A refusal shown without its text: the message and a line feed, then "in `a.b`"
// and a line feed when the key path is not empty (keys joined verbatim with ".").
std::string message_with_path(std::string_view message, const std::vector<std::string>& path);

// Gives an error that has no range yet the range `s`.
void settle_span(ReadError& e, const std::optional<Span>& s);

// The found part of invalid-type and invalid-value messages: a string as a quoted
// escaped literal, "integer `5`", "floating point `1.0`", "boolean `true`",
// "sequence" for arrays, "map" for tables, and a datetime as the string of its text.
std::string describe(const Item& item);

// Shortest decimal that reads back as the same number, never with an exponent, with
// ".0" when it has no decimal point; "inf", "-inf" and "NaN".
std::string float_text(double d);

ReadError invalid_type(const Item& found, std::string_view expected);
ReadError invalid_value(const Item& found, std::string_view expected);
ReadError invalid_length(std::size_t n, std::string_view expected);
ReadError missing_field(std::string_view key);
ReadError duplicate_field(std::string_view key);
// A fault of the calling reader, never of the file.
ReadError internal_error(std::string_view what);

// ---------------------------------------------------------------------------------
// Parsing.

// Parses a TOML 1.0 text. A syntax error (repeated keys and redefined tables
// included) or a text nested deeper than toml_tree::max_nesting_depth comes back
// positioned and with the text attached.
ReadResult<Document> parse(std::string_view text);

// ---------------------------------------------------------------------------------
// The table walk: the one way a reader goes through a table. Keys come in the order
// of the text; after each key its value is pending until it is read or skipped,
// exactly once.
class TableWalk {
 public:
  explicit TableWalk(std::vector<Entry>& entries) : entries_(&entries) {}

  // The next entry's key, its value left pending; no value at the end of the table.
  // Asking while a value is still pending is a fault of the caller.
  ReadResult<std::optional<std::string_view>> next_key();

  // The pending entry's key range, or none.
  std::optional<Span> pending_key_span() const;

  // Reads the pending value with `reader` (Item -> ReadResult<T>). A refusal gets the
  // value's range (the key's when the value has none) and the key in front of its
  // key path.
  template <class F>
  auto value(F&& reader) -> decltype(reader(std::declval<Item>())) {
    using R = decltype(reader(std::declval<Item>()));
    if (!pending_) return R(std::unexpect, internal_error("a table value was read with no entry pending"));
    pending_ = false;
    Entry& e = (*entries_)[next_ - 1];
    std::optional<Span> fallback = e.value.span() ? e.value.span() : e.key_span;
    R r = reader(std::move(e.value));
    if (!r) {
      settle_span(r.error(), fallback);
      r.error().path.insert(r.error().path.begin(), e.key);
    }
    return r;
  }

  // Drops the pending value unread, whatever it holds.
  ReadResult<void> skip();

 private:
  std::vector<Entry>* entries_;
  std::size_t next_ = 0;
  bool pending_ = false;
};

// ---------------------------------------------------------------------------------
// Writing: a root table of `key = value` lines, in the caller's order.

// Whether a key can be written bare (A-Z a-z 0-9 _ -, not empty).
bool is_bare_key(std::string_view key);

// A TOML basic string with its quotes. Texts that are not valid UTF-8 cannot be
// written as TOML; they give no value.
std::optional<std::string> basic_string(std::string_view text);

// A key: bare when it can be, else as a basic string.
std::optional<std::string> key_text(std::string_view key);

}  // namespace qel::runtime::toml_doc
