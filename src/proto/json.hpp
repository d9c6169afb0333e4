// Strict JSON reading and writing for every stored and local record.
//
// The reader parses a whole text into a positioned tree (`Doc`): every node keeps
// the byte offsets where it starts and ends, objects keep duplicate keys in text
// order, so that record codecs (json_codec.hpp) can report the first fault in text
// order with the exact message and position. Free JSON values are handed out as
// `JsonValue` (an nlohmann::ordered_json kept behind a small handle so that this
// header stays light).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/result.hpp"

namespace qel::proto::json {

// A reading error: the message and, unless the record came from an already parsed
// document, the position where the reader stood when it found the fault.
struct Error {
  std::string message;
  bool has_position = false;
  std::size_t line = 0;    // from 1
  std::size_t column = 0;  // bytes consumed on that line (0 at the start of a line)

  // "{message} at line {L} column {C}", or the message alone without a position.
  std::string text() const;
  bool operator==(const Error&) const = default;
};

// Nodes refer to byte offsets into the parsed text; an error is first raised with an
// offset and turned into line and column once, against the text.
struct OffsetError {
  std::string message;
  std::optional<std::size_t> offset;  // none: no position (already parsed document)
  // Found before the reader reached the text's syntax fault, even when it stands at the
  // same offset (for example a repeated key just before the end of the text).
  bool before_cut = false;
  // The text names no member of the enumeration it was read as (unknown_variant).
  bool unknown_name = false;
};

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// Number literal classification, as read.
enum class NumberKind : std::uint8_t {
  PosInt,  // whole number fitting u64
  NegInt,  // negative whole number fitting i64
  Float,   // fraction, exponent, or a whole number outside both ranges
};

struct Node;

struct Member {
  std::string key;
  std::size_t key_end = 0;  // offset just after the key's closing quote
  std::unique_ptr<Node> value;
};

struct Node {
  Kind kind = Kind::Null;
  bool boolean = false;
  NumberKind number_kind = NumberKind::PosInt;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  std::string text;                // decoded string, or the number's literal text
  std::vector<Node> items;         // Array
  std::vector<Member> members;     // Object, duplicates kept, text order
  std::size_t begin = 0;           // offset of the value's first byte
  std::size_t end = 0;             // offset just after the value (after the closing bracket)
  bool complete = true;            // false for a value cut short by a syntax error
  // Arrays and objects read from a text: that whole text, so that readers can look at
  // the bytes around a fault. Empty for nodes made from a free value.
  std::string_view src;
  bool too_deep = false;           // the bracket that passed the nesting limit: nothing inside read
};

// A cut document: the syntax fault ends the text at the last node on the path from the
// root; every array, object or scalar on that path has complete == false and end at the
// fault's offset. A member whose key was read but whose value never started holds a
// placeholder: kind Null, complete false, begin == end.
inline bool is_placeholder(const Node& n) { return !n.complete && n.begin == n.end && n.kind == Kind::Null; }

// A parsed text. `root` may be partial when `syntax` is set: it holds everything read
// before the fault, so that a record fault earlier in the text can still win.
struct Doc {
  std::string_view text;
  std::unique_ptr<Node> root;
  std::optional<OffsetError> syntax;  // first syntax error, "trailing characters" included

  Error locate(const OffsetError& e) const;  // offset -> line/column against text
};

// Parses one whole document: whitespace, one value, whitespace, end. Depth limit 128
// ("recursion limit exceeded" at the 128th opening bracket), strict UTF-8 in strings,
// only space, tab, LF and CR as whitespace.
Doc parse_doc(std::string_view text);

// A free JSON value (member order kept), shared by reference; copying is cheap.
class JsonValue {
 public:
  JsonValue();  // null
  explicit JsonValue(const nlohmann::ordered_json& v);
  explicit JsonValue(nlohmann::ordered_json&& v);
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;
  ~JsonValue();

  const nlohmann::ordered_json& get() const;
  nlohmann::ordered_json& get_mut();
  bool operator==(const JsonValue& other) const;

 private:
  std::unique_ptr<nlohmann::ordered_json> v_;
};

// Converts a node (complete) to a free value; a key met twice keeps its later value.
JsonValue to_value(const Node& n);
// The other way: a tree without positions (records taken from a free value).
Node to_node(const JsonValue& v);
Node to_node(const nlohmann::ordered_json& v);

// Parses a free JSON value: any value, syntax rules as above.
qel::Result<JsonValue, Error> parse_value(std::string_view text);

// Writers. Escapes only `"`, `\` and bytes below 0x20 (\b \t \n \f \r, else \u00xx in
// lower case); everything else raw. Invalid UTF-8 is written as U+FFFD.
std::string to_compact(const JsonValue& v);
std::string to_pretty(const JsonValue& v);  // two-space indent, "{}" and "[]" when empty
std::string to_compact(const nlohmann::ordered_json& v);
std::string to_pretty(const nlohmann::ordered_json& v);
// The pretty form for a reader at a terminal: DEL, the C1 controls and the bidi
// embeddings, overrides and isolates escaped too (\u007f, \u009b, \u202e), so that the
// document shows as it is and a terminal obeys none of it; it reads back the same.
std::string to_pretty_shown(const JsonValue& v);
// The compact form for a reader at a terminal (one line of a stream a person may watch),
// escaped as to_pretty_shown. What goes on the wire or into a file stays to_compact.
std::string to_compact_shown(const JsonValue& v);
std::string to_compact_shown(const nlohmann::ordered_json& v);

// Writes `s` as a JSON string literal (with the quotes) by the escapes above.
void append_quoted(std::string& out, std::string_view s);
// Appends the compact form of `v` to `out`.
void append_compact(std::string& out, const nlohmann::ordered_json& v);

// A float as written and as named in errors: shortest round trip, "1.0", "1.5", "1e16",
// "1e-7", "0.0001".
std::string float_text(double d);
// A text in the debug notation: double quotes, \" \\ \t \r \n \0, other control or
// non-printable characters as \u{hex}.
std::string debug_quoted(std::string_view s);

// The "found" part of an invalid-type message: "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"...\"", "null", "sequence", "map".
std::string describe(const Node& n);

// Backtick list of names: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(const std::vector<std::string_view>& names);

}  // namespace qel::proto::json
