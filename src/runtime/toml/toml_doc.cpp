/*
 * Parses TOML text into a tree of items that remember their byte ranges, and supplies the pieces
 * for reading, reporting on and writing such documents. parse() bounds the nesting, prepares the
 * text, runs the TOML library, then has Converter rebuild the library's tree while Offsets maps
 * line and column positions back to the caller's bytes. Readers go through the result with
 * TableWalk, which hands out one entry at a time and moves its value away. Errors start as bare
 * messages and gain range and key path on their way outwards; ReadError::text() shows the source
 * line once both a range and the text are attached.
 */
#include "runtime/toml/toml_doc.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <toml++/toml.h>

#include "platform/utf8.hpp"
#include "proto/text.hpp"
#include "runtime/toml/toml_depth.hpp"

namespace qel::runtime::toml_doc {

// ---------------------------------------------------------------------------------
// Items.

Item Item::string(std::string s, std::optional<Span> span) {
  // A new Item is an empty Table, so each factory replaces both kind_ and v_. The two must agree:
  // the accessors use std::get, which throws std::bad_variant_access when v_ holds another
  // alternative.
  Item i;
  i.kind_ = ItemKind::String;
  i.v_ = std::move(s);
  i.span_ = span;
  return i;
}

Item Item::integer(std::int64_t v, std::optional<Span> span) {
  Item i;
  i.kind_ = ItemKind::Integer;
  i.v_ = v;
  i.span_ = span;
  return i;
}

Item Item::floating(double d, std::optional<Span> span) {
  Item i;
  i.kind_ = ItemKind::Float;
  i.v_ = d;
  i.span_ = span;
  return i;
}

Item Item::boolean(bool b, std::optional<Span> span) {
  Item i;
  i.kind_ = ItemKind::Boolean;
  i.v_ = b;
  i.span_ = span;
  return i;
}

Item Item::datetime(toml_tree::Datetime dt, std::optional<Span> span) {
  Item i;
  i.kind_ = ItemKind::Datetime;
  i.v_ = dt;
  i.span_ = span;
  return i;
}

// Both array kinds store the same vector, so of_tables changes the reported kind and nothing about
// how elements() is used. The flag is taken as given; Converter::node works it out from the
// elements.
Item Item::array(std::vector<Item> elements, bool of_tables, std::optional<Span> span) {
  Item i;
  i.kind_ = of_tables ? ItemKind::ArrayOfTables : ItemKind::Array;
  i.v_ = std::move(elements);
  i.span_ = span;
  return i;
}

// Entries are kept in the order given, without sorting or a check for repeated keys.
Item Item::table(std::vector<Entry> entries, bool is_inline, std::optional<Span> span) {
  Item i;
  i.kind_ = is_inline ? ItemKind::InlineTable : ItemKind::Table;
  i.v_ = std::move(entries);
  i.span_ = span;
  return i;
}

// ---------------------------------------------------------------------------------
// Errors.

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx. In "é" (C3 A9) the second byte matches, so
// counting the bytes that do not match counts code points.
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Lines 1-based, columns 1-based, as the error display counts them.
std::string render(std::string_view src, Span span, std::string_view message) {
  // The range may begin at or past the end of the text, as errors at end of input do. For "a ="
  // and the range [3, 4), at becomes 2 and excess 1, which gives column 1 + 2 + 1 = 4, just after
  // the last byte.
  std::size_t start = span.begin;
  std::size_t at = start;
  std::size_t excess = 0;
  if (start >= src.size()) {
    // Counted from the last byte; what lies beyond it is added to the column.
    if (src.empty()) {
      at = 0;
      excess = start;
    } else {
      at = src.size() - 1;
      excess = start - at;
    }
  }
  std::size_t line = 1;
  std::size_t line_start = 0;
  // The scan stops before the byte at the position itself, so a position on a line feed belongs to
  // the line which that line feed ends.
  for (std::size_t i = 0; i < at && i < src.size(); ++i) {
    if (src[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = 1;
  bool multibyte = start < src.size() && static_cast<unsigned char>(src[at]) >= 0x80;
  if (multibyte) {
    column += at - line_start;
  } else {
    for (std::size_t i = line_start; i < at && i < src.size(); ++i) {
      if (!is_continuation(static_cast<unsigned char>(src[i]))) ++column;
    }
  }
  column += excess;

  std::size_t line_end = src.find('\n', line_start);
  if (line_end == std::string_view::npos) line_end = src.size();
  std::string_view line_text = src.substr(line_start, line_end - line_start);

  // Carets stay within the shown line: a range that runs on into later lines is cut at the end of
  // this one. At least one caret is drawn, which also covers empty ranges and positions past the
  // end of the line, where cap is zero or negative.
  long long carets = span.end > span.begin ? static_cast<long long>(span.end - span.begin) : 0;
  long long cap = static_cast<long long>(line_text.size()) - static_cast<long long>(column) + 1;
  carets = std::max(1LL, std::min(carets, cap));

  std::string num = std::to_string(line);
  // The gutter is one wider than the line number, so its bar lines up with the one in "12 | ". The
  // bar is followed by as many spaces as the column number, because the source line has one space
  // after its own bar: column 5 puts the caret under the fifth character.
  std::string gutter(num.size() + 1, ' ');
  std::string out = "TOML parse error at line " + num + ", column " + std::to_string(column) + "\n";
  out += gutter + "|\n";
  out += num + " | ";
  out += line_text;
  out += "\n";
  out += gutter + "|" + std::string(column, ' ') + std::string(static_cast<std::size_t>(carets), '^') + "\n";
  out += message;
  out += "\n";
  return out;
}

// Range, path and source start empty. TableWalk::value adds the first two while the error passes
// through it.
ReadError error(std::string message) { return ReadError{std::move(message), {}, {}, {}}; }

}  // namespace

std::string message_with_path(std::string_view message, const std::vector<std::string>& path) {
  std::string out(message);
  out.push_back('\n');
  if (!path.empty()) {
    out += "in `";
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (i) out.push_back('.');
      out += path[i];
    }
    out += "`\n";
  }
  return out;
}

// The positioned form leaves out the key path. If either the range or the text is missing, the
// path is shown instead.
std::string ReadError::text() const {
  if (span && source) return render(*source, *span, message);
  return message_with_path(message, path);
}

// The first range set wins. As an error passes outwards through nested tables, the innermost
// value's range is kept and the enclosing ones are ignored.
void settle_span(ReadError& e, const std::optional<Span>& s) {
  if (!e.span) e.span = s;
}

std::string float_text(double d) {
  // These must be handled before formatting: to_chars spells them in letters without a point, and
  // ".0" would be appended to the word.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Fixed notation while it stays short, else an exponent: the reader takes no number
  // of more than 128 digits.
  std::array<char, 64> buf{};
  // Without a precision, to_chars gives the shortest digits that read back to the same double. 3.0
  // comes out as "3" and gains ".0" below, so it stays a float. 1e100 needs 101 digits, overflows
  // the 64-byte buffer and becomes "1e+100".
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
  if (res.ec != std::errc{}) {
    res = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
    return std::string(buf.data(), res.ptr);
  }
  std::string out(buf.data(), res.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// Inline and header tables share one description, as do both kinds of array, so messages do not
// reveal how the value was written.
std::string describe(const Item& item) {
  switch (item.kind()) {
    case ItemKind::String: return "string " + proto::text::debug_str(item.as_string());
    case ItemKind::Integer: return "integer `" + std::to_string(item.as_integer()) + "`";
    case ItemKind::Float: return "floating point `" + float_text(item.as_float()) + "`";
    case ItemKind::Boolean: return std::string("boolean `") + (item.as_boolean() ? "true" : "false") + "`";
    case ItemKind::Array:
    case ItemKind::ArrayOfTables: return "sequence";
    case ItemKind::Datetime: return "string " + proto::text::debug_str(toml_tree::datetime_text(item.as_datetime()));
    case ItemKind::InlineTable:
    case ItemKind::Table: return "map";
  }
  return "map";
}

// For an integer 5 and expected "a boolean" this reads "invalid type: integer `5`, expected a
// boolean". The range of the found item is not copied here; it is settled by the caller.
ReadError invalid_type(const Item& found, std::string_view expected) {
  return error("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

ReadError invalid_value(const Item& found, std::string_view expected) {
  return error("invalid value: " + describe(found) + ", expected " + std::string(expected));
}

ReadError invalid_length(std::size_t n, std::string_view expected) {
  return error("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

ReadError missing_field(std::string_view key) { return error("missing field `" + std::string(key) + "`"); }

ReadError duplicate_field(std::string_view key) { return error("duplicate field `" + std::string(key) + "`"); }

ReadError internal_error(std::string_view what) { return error("internal reader error: " + std::string(what)); }

// ---------------------------------------------------------------------------------
// Parsing.

namespace {

// Turns the library's positions in the text it read (line from 1, column from 1
// counted in code points, the first line starting after a byte order mark) into byte
// offsets of the original text.
class Offsets {
 public:
  // Keeps a view and a reference into `given`, which must outlive this object. starts_[n - 1] is
  // the byte where line n begins, and it has at least one element even for an empty text.
  explicit Offsets(const toml_tree::LibraryText& given) : text_(given.text), given_(given) {
    std::string_view text = text_;
    std::size_t first = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    starts_.push_back(first);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') starts_.push_back(i + 1);
    }
  }

  std::size_t offset(const toml::source_position& p) const {
    if (p.line == 0) return 0;
    if (p.line > starts_.size()) return given_.original_offset(text_.size());
    std::size_t i = starts_[p.line - 1];
    std::size_t chars = p.column > 0 ? p.column - 1 : 0;
    while (chars > 0 && i < text_.size() && text_[i] != '\n') {
      ++i;
      while (i < text_.size() && is_continuation(static_cast<unsigned char>(text_[i]))) ++i;
      --chars;
    }
    // A column past the end of its line (end of input) keeps counting bytes.
    return given_.original_offset(i + chars);
  }

  std::optional<Span> span(const toml::source_region& r) const {
    if (r.begin.line == 0) return std::nullopt;
    std::size_t b = offset(r.begin);
    std::size_t e = r.end.line == 0 ? b : std::max(b, offset(r.end));
    return Span{b, e};
  }

 private:
  std::string_view text_;
  const toml_tree::LibraryText& given_;
  std::vector<std::size_t> starts_;
};

using toml_tree::depth::TooDeep;

// Copies the library's tree into Items recursively. The depth grows by one for each child, and
// depth::check throws TooDeep past the limit, so callers of table() and node() must be ready to
// catch it.
class Converter {
 public:
  explicit Converter(const toml_tree::LibraryText& given) : offsets_(given) {}

  Item table(const toml::table& t, std::size_t depth) {
    toml_tree::depth::check(depth);
    std::vector<Entry> entries;
    entries.reserve(t.size());
    for (auto&& [k, v] : t) {
      entries.push_back(Entry{std::string(k.str()), offsets_.span(k.source()), node(v, depth + 1)});
    }
    // The library keeps keys sorted; the text order is where each key was first written.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      // Keys without a position sort last, and the stable sort leaves them in the library's order
      // among themselves.
      std::size_t x = a.key_span ? a.key_span->begin : SIZE_MAX;
      std::size_t y = b.key_span ? b.key_span->begin : SIZE_MAX;
      return x < y;
    });
    return Item::table(std::move(entries), t.is_inline(), offsets_.span(t.source()));
  }

  Item node(const toml::node& n, std::size_t depth) {
    toml_tree::depth::check(depth);
    std::optional<Span> span = offsets_.span(n.source());
    switch (n.type()) {
      case toml::node_type::table:
        // Passes the same depth on, since this is the same level and not a child.
        return table(*n.as_table(), depth);
      case toml::node_type::array: {
        const toml::array& a = *n.as_array();
        std::vector<Item> elements;
        elements.reserve(a.size());
        // An array counts as an array of tables when it has elements and all of them are tables
        // not written inline. One inline table or plain value makes it an ordinary array, and so
        // does being empty.
        bool of_tables = !a.empty();
        for (const toml::node& e : a) {
          const toml::table* t = e.as_table();
          if (!t || t->is_inline()) of_tables = false;
          elements.push_back(node(e, depth + 1));
        }
        return Item::array(std::move(elements), of_tables, span);
      }
      case toml::node_type::string:
        return Item::string(std::string(n.as_string()->get()), span);
      case toml::node_type::integer:
        return Item::integer(n.as_integer()->get(), span);
      case toml::node_type::floating_point:
        return Item::floating(n.as_floating_point()->get(), span);
      case toml::node_type::boolean:
        return Item::boolean(n.as_boolean()->get(), span);
      case toml::node_type::date: {
        const toml::date& d = n.as_date()->get();
        // The parts left unset tell the datetime forms apart: a date has no time, a time has no
        // date, and a local date-time has no offset.
        toml_tree::Datetime dt;
        dt.date = toml_tree::Date{d.year, d.month, d.day};
        return Item::datetime(dt, span);
      }
      case toml::node_type::time: {
        const toml::time& t = n.as_time()->get();
        toml_tree::Datetime dt;
        dt.time = toml_tree::Time{t.hour, t.minute, t.second, t.nanosecond};
        return Item::datetime(dt, span);
      }
      case toml::node_type::date_time: {
        const toml::date_time& x = n.as_date_time()->get();
        toml_tree::Datetime dt;
        dt.date = toml_tree::Date{x.date.year, x.date.month, x.date.day};
        dt.time = toml_tree::Time{x.time.hour, x.time.minute, x.time.second, x.time.nanosecond};
        if (x.offset) dt.offset_minutes = x.offset->minutes;
        return Item::datetime(dt, span);
      }
      case toml::node_type::none:
        break;
    }
    return Item::table({}, false, span);
  }

  const Offsets& offsets() const { return offsets_; }

 private:
  Offsets offsets_;
};

// The empty range at offset 0 shows the first line with a single caret at column 1, as no exact
// place is known.
ReadError too_deep(std::string_view text) {
  ReadError e = error("TOML nesting is deeper than " + std::to_string(toml_tree::max_nesting_depth) + " levels");
  e.span = Span{0, 0};
  e.source = std::string(text);
  return e;
}

}  // namespace

ReadResult<Document> parse(std::string_view text) {
  // The library's own walks recurse without a bound: refuse deep texts before it runs.
  if (toml_tree::nesting_depth(text) > toml_tree::max_nesting_depth) return std::unexpected(too_deep(text));
  // The library may read a text that differs from the caller's, so offsets are mapped back through
  // `given`. Spans, Document::text and error sources all refer to the original text.
  auto given = toml_tree::library_text(text);
  if (!given) {
    ReadError e = error(given.error().message);
    e.span = Span{given.error().offset, given.error().offset + 1};
    e.source = std::string(text);
    return std::unexpected(std::move(e));
  }
  // Built outside the try block because the parse_error handler needs its offsets, and after
  // `given` because it refers to it.
  Converter conv(*given);
  try {
    toml::table t = toml::parse(given->text);
    Item root = conv.table(t, 0);
    // Replaces whatever range the library reported for the root, so errors settled on the root
    // point at the start of the text.
    root.set_span(Span{0, 0});
    return Document{std::move(root), std::string(text)};
  } catch (const toml::parse_error& e) {
    ReadError r = error(std::string(e.description()));
    std::size_t at = conv.offsets().offset(e.source().begin);
    r.span = Span{at, at + 1};
    r.source = std::string(text);
    return std::unexpected(std::move(r));
  } catch (const TooDeep&) {
    return std::unexpected(too_deep(text));
  } catch (const std::exception& e) {
    ReadError r = error(e.what());
    r.span = Span{0, 0};
    r.source = std::string(text);
    return std::unexpected(std::move(r));
  }
}

// ---------------------------------------------------------------------------------
// The table walk.

ReadResult<std::optional<std::string_view>> TableWalk::next_key() {
  // next_ already points past the entry handed out, so the pending one is at next_ - 1. The
  // returned view refers to the key inside the entries vector; it survives value() and skip(),
  // which move out only the value, but not a change to the vector itself.
  if (pending_) return std::unexpected(internal_error("a table key was asked for while a value was pending"));
  if (next_ >= entries_->size()) return std::optional<std::string_view>{};
  pending_ = true;
  return std::optional<std::string_view>((*entries_)[next_++].key);
}

std::optional<Span> TableWalk::pending_key_span() const {
  if (!pending_) return std::nullopt;
  return (*entries_)[next_ - 1].key_span;
}

ReadResult<void> TableWalk::skip() {
  if (!pending_) return std::unexpected(internal_error("a table value was skipped with no entry pending"));
  pending_ = false;
  // Moving the value into a local frees its content on return and leaves the entry's key in place.
  Item dropped = std::move((*entries_)[next_ - 1].value);
  return {};
}

// ---------------------------------------------------------------------------------
// Writing.

bool is_bare_key(std::string_view key) {
  // An empty key has to be quoted in TOML. The ranges are spelled out for ASCII, so the locale has
  // no influence.
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

// Length of the UTF-8 sequence at `i`, or 0 when it is not well formed.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto c = platform::utf8::decode_utf8(s, i);
  return c.valid ? c.len : 0;
}

}  // namespace

std::optional<std::string> basic_string(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8_length(text, i);
    // Besides refusing malformed text, this guarantees that i advances on each pass; a length of 0
    // would loop forever.
    if (n == 0) return std::nullopt;
    char c = text[i];
    if (n == 1) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            out += "\\u00";
            out.push_back(hex[(static_cast<unsigned char>(c) >> 4) & 0xF]);
            out.push_back(hex[static_cast<unsigned char>(c) & 0xF]);
          } else {
            out.push_back(c);
          }
      }
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

// Quoting keeps a key in one piece: a.b written bare would mean key b in table a, so it becomes
// "a.b" in quotes. Gives no value when the key is not valid UTF-8.
std::optional<std::string> key_text(std::string_view key) {
  if (is_bare_key(key)) return std::string(key);
  return basic_string(key);
}

}  // namespace qel::runtime::toml_doc
