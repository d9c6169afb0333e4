/*
 * Pins down qel::proto::json from both ends: what parse_doc and parse_value accept or refuse, and
 * the exact bytes the writers put out. Syntax tests go through fault, which turns a parse into one
 * string, so message, line and column are compared together. Tree tests look into the nodes of a
 * Doc, where offsets, duplicate keys and the remains of a broken text are kept. Value tests go a
 * step further to JsonValue, which holds one value per key. Several writer tests read their output
 * back, so a change on either side can fail them.
 */
#include "proto/json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace qel::proto::json {
namespace {

// Lines count from 1 and columns count bytes since the last line feed. A fault at the end of input
// therefore gives the number of bytes on the last line: 3 after three spaces, 0 right after a line
// feed. Rows build the text from a C string, so a raw NUL byte in one would cut it short.
struct SyntaxCase {
  std::string text;
  std::string message;
  std::size_t line;
  std::size_t column;
};

// The fault and the Doc that locates it must come from the same parse, since locate turns it into
// a line and column of that text.
std::string fault(std::string_view text) {
  Doc d = parse_doc(text);
  if (!d.syntax) return "ok";
  return d.locate(*d.syntax).text();
}

// Must match the located text word for word, because the two strings are compared whole.
std::string expect_text(const SyntaxCase& c) {
  return c.message + " at line " + std::to_string(c.line) + " column " + std::to_string(c.column);
}

TEST(JsonReader, SyntaxFaultsCarryExactTextAndPosition) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value", 1, 0},
      {"   ", "EOF while parsing a value", 1, 3},
      {"\n\n", "EOF while parsing a value", 3, 0},
      {"{} {}", "trailing characters", 1, 4},
      {"1 x", "trailing characters", 1, 3},
      {"[1,]", "trailing comma", 1, 4},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"{\"a\"", "EOF while parsing an object", 1, 4},
      {"{1:2}", "key must be a string", 1, 2},
      {"{,}", "key must be a string", 1, 2},
      {"{\"a\":1,2:3}", "key must be a string", 1, 8},
      {"[", "EOF while parsing a list", 1, 1},
      {"[1", "EOF while parsing a list", 1, 2},
      {"{", "EOF while parsing an object", 1, 1},
      {"{\"a\":1", "EOF while parsing an object", 1, 6},
      {"{\"a\":", "EOF while parsing a value", 1, 5},
      {"{\"a\":1,", "EOF while parsing a value", 1, 7},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"\"ab\\", "EOF while parsing a string", 1, 4},
      {"nul", "EOF while parsing a value", 1, 3},
      {"nulx", "expected ident", 1, 4},
      {"tx", "expected ident", 1, 2},
      {"fals", "EOF while parsing a value", 1, 4},
      {"True", "expected value", 1, 1},
      {"x", "expected value", 1, 1},
      {"[1,}", "expected value", 1, 4},
      {"\f1", "expected value", 1, 1},
      {"\n  x", "expected value", 2, 3},
      {"{\"a\":\n  1\n  \"b\"}", "expected `,` or `}`", 3, 3},
      {"\"\\q\"", "invalid escape", 1, 3},
      {"\"\\u12x4\"", "invalid escape", 1, 7},
      {"\"\\u12\"", "EOF while parsing a string", 1, 6},
      {"\"\\ud800\"", "unexpected end of hex escape", 1, 8},
      {"\"\\ud800\\n\"", "unexpected end of hex escape", 1, 9},
      {"\"\\ud800", "EOF while parsing a string", 1, 7},
      {"\"\\udc00\"", "lone leading surrogate in hex escape", 1, 7},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
      {"\"\xff\"", "invalid unicode code point", 1, 3},
      {"\"\xc3\"", "invalid unicode code point", 1, 3},
      {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 5},
      {"\"\xc0\xaf\"", "invalid unicode code point", 1, 4},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point", 1, 6},
      {"\"\xff\\q\"", "invalid escape", 1, 4},
      {"-", "EOF while parsing a value", 1, 1},
      {"-x", "invalid number", 1, 2},
      {"01", "invalid number", 1, 2},
      {"-01", "invalid number", 1, 3},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1.x", "invalid number", 1, 3},
      {"1.e5", "invalid number", 1, 3},
      {"1e", "EOF while parsing a value", 1, 2},
      {"1e+", "EOF while parsing a value", 1, 3},
      {"1ex", "invalid number", 1, 3},
      {".5", "expected value", 1, 1},
      {"+1", "expected value", 1, 1},
      {"1e400", "number out of range", 1, 5},
      {"-1e400", "number out of range", 1, 6},
      {"2e308", "number out of range", 1, 5},
      {"[1e99999999999]", "number out of range", 1, 13},
  };
  for (auto& c : cases) EXPECT_EQ(fault(c.text), expect_text(c)) << "text: " << c.text;
}

TEST(JsonReader, AcceptsTheFourWhitespaceBytesAndValidText) {
  // Exponents that underflow are accepted, and so is a huge exponent on a zero, while 1e400 in the
  // table above is out of range. The raw byte 0x7f is allowed too: the reader refuses only
  // controls up to 0x1f.
  for (std::string t : {" \t\r\n{\"a\" : [ 1 , 2 ] }\r\n", "\"\\u0000\\/\\b\"", "\"\\ud83d\\ude00\"",
                        "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"", "0", "-0", "1e-400", "0e99999999999",
                        "1e-99999999999", "[]", "{}", "null", "true", "false"})
    EXPECT_EQ(fault(t), "ok") << t;
  // The two surrogate escapes must join into one character: 0x10000 + (0x3d << 10) + 0x200 is
  // U+1F600, four bytes in UTF-8. Decoding them apart would give two invalid sequences.
  Doc d = parse_doc("\"\\ud83d\\ude00\\u00e9\"");
  EXPECT_EQ(d.root->text, "\xf0\x9f\x98\x80\xc3\xa9");
}

TEST(JsonReader, NestingOf127IsReadAnd128Fails) {
  auto nest = [](int n, char open, char close) {
    return std::string(static_cast<std::size_t>(n), open) + std::string(static_cast<std::size_t>(n), close);
  };
  EXPECT_EQ(fault(nest(127, '[', ']')), "ok");
  // The fault falls on the opening bracket that goes one level too far, so the column equals its
  // position, 128.
  EXPECT_EQ(fault(nest(128, '[', ']')), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int k = 0; k < 127; ++k) objects += "{\"a\":";
  // The number in the middle takes no level of its own; only lists and objects count.
  objects += "1" + std::string(127, '}');
  EXPECT_EQ(fault(objects), "ok");
  std::string deeper;
  for (int k = 0; k < 128; ++k) deeper += "{\"a\":";
  // An opening {"a": is 5 bytes long, so the 128th brace stands at 127 * 5 + 1 = 636, which is 128
  // * 5 - 4.
  EXPECT_EQ(fault(deeper), "recursion limit exceeded at line 1 column " + std::to_string(128 * 5 - 4));
  // Closing brackets give the levels back.
  std::string siblings = "[" + nest(126, '[', ']') + "," + nest(126, '[', ']') + "]";
  // The outer list is level 1 and both inner stacks add 126, so each reaches 127. If levels were
  // not returned, the second stack would go past the limit.
  EXPECT_EQ(fault(siblings), "ok");
  // Very deep input fails without exhausting the stack.
  EXPECT_EQ(fault(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 128");
}

// The kind follows from spelling and range. Whole numbers are PosInt up to 2^64 - 1 and NegInt
// down to -2^63; one step further they become Float instead of failing. A fraction or exponent
// makes a Float even when the value is whole, and -0 is a Float because an integer cannot keep the
// sign.
TEST(JsonReader, NumbersAreClassified) {
  struct Case {
    std::string text;
    NumberKind kind;
  };
  const Case cases[] = {
      {"0", NumberKind::PosInt},
      {"18446744073709551615", NumberKind::PosInt},
      {"18446744073709551616", NumberKind::Float},
      {"-1", NumberKind::NegInt},
      {"-9223372036854775808", NumberKind::NegInt},
      {"-9223372036854775809", NumberKind::Float},
      {"-0", NumberKind::Float},
      {"1.0", NumberKind::Float},
      {"1e2", NumberKind::Float},
  };
  for (auto& c : cases) {
    Doc d = parse_doc(c.text);
    // Stops the test here on a failed parse, since the lines below dereference root.
    ASSERT_TRUE(d.root && !d.syntax) << c.text;
    EXPECT_EQ(d.root->number_kind, c.kind) << c.text;
    // The node keeps the number as it was spelled, next to the converted value.
    EXPECT_EQ(d.root->text, c.text);
  }
  // The value is read from the member that fits the kind: u for PosInt, i for NegInt, f for Float.
  // The texts here sit at the edges of those types, including the smallest and largest positive
  // doubles.
  EXPECT_EQ(parse_doc("18446744073709551615").root->u, UINT64_MAX);
  EXPECT_EQ(parse_doc("-9223372036854775808").root->i, INT64_MIN);
  EXPECT_EQ(parse_doc("1e-400").root->f, 0.0);
  EXPECT_EQ(parse_doc("5e-324").root->f, 5e-324);
  EXPECT_EQ(parse_doc("1.7976931348623157e308").root->f, 1.7976931348623157e308);
  // Comparing with == would not notice a lost sign, because -0.0 equals 0.0.
  EXPECT_TRUE(std::signbit(parse_doc("-0").root->f));
}

// Offsets count bytes from 0, with begin on the first byte and end just past the last, unlike the
// columns of a fault, which count from 1. The leading space puts the object at 1, and its 26 bytes
// end at 27. key_end is the offset after the key's closing quote, here 5, where the colon stands.
TEST(JsonReader, NodesKeepPositionsAndDuplicateKeys) {
  Doc d = parse_doc(" {\"a\": [1, \"x\"], \"a\" :null}");
  ASSERT_FALSE(d.syntax);
  const Node& r = *d.root;
  EXPECT_EQ(r.begin, 1u);
  EXPECT_EQ(r.end, 27u);
  // Both "a" members stay in the tree; merging duplicates is left to JsonValue.
  ASSERT_EQ(r.members.size(), 2u);
  EXPECT_EQ(r.members[0].key_end, 5u);
  EXPECT_EQ(r.members[0].value->begin, 7u);
  EXPECT_EQ(r.members[0].value->end, 15u);
  EXPECT_EQ(r.members[0].value->items[1].begin, 11u);
  EXPECT_EQ(r.members[0].value->items[1].end, 14u);
  EXPECT_EQ(r.members[1].key, "a");
  EXPECT_EQ(r.members[1].value->kind, Kind::Null);
}

// The text ends inside a string, in a list, in an object, and all three nodes open at that point
// are marked incomplete. Values finished earlier stay complete, so a caller can still use them.
TEST(JsonReader, CutTreeKeepsWhatWasReadBeforeTheFault) {
  Doc d = parse_doc("{\"a\": 1, \"b\": [true, \"x");
  ASSERT_TRUE(d.syntax);
  EXPECT_EQ(d.syntax->message, "EOF while parsing a string");
  const Node& r = *d.root;
  EXPECT_FALSE(r.complete);
  // The text is 23 bytes long, so the cut object reaches to its end.
  EXPECT_EQ(r.end, 23u);
  ASSERT_EQ(r.members.size(), 2u);
  EXPECT_TRUE(r.members[0].value->complete);
  const Node& b = *r.members[1].value;
  EXPECT_FALSE(b.complete);
  ASSERT_EQ(b.items.size(), 2u);
  EXPECT_TRUE(b.items[0].complete);
  EXPECT_FALSE(b.items[1].complete);
  EXPECT_EQ(b.items[1].kind, Kind::String);

  // The key was read but the colon is missing, so the member is kept with a placeholder as its
  // value, and the pointer can still be followed.
  Doc k = parse_doc("{\"a\" 1}");
  ASSERT_EQ(k.root->members.size(), 1u);
  EXPECT_TRUE(is_placeholder(*k.root->members[0].value));

  // The list that breaks the limit still gets a node, marked too_deep. Counting the root as 1, the
  // walk down finds 128 levels: 127 that may be read and the one refused.
  Doc deep = parse_doc(std::string(128, '['));
  const Node* n = deep.root.get();
  int levels = 1;
  while (!n->items.empty()) {
    n = &n->items[0];
    ++levels;
  }
  EXPECT_EQ(levels, 128);
  EXPECT_TRUE(n->too_deep);
}

// A repeated key takes the later value but keeps the place of the first: "b" stays ahead of "a"
// and becomes true.
TEST(JsonValue, ParseKeepsOrderAndLaterDuplicateInPlace) {
  auto v = parse_value("{\"b\":1,\"a\":{\"z\":null,\"y\":[1.5,-2,3]},\"b\":true}");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_compact(*v), "{\"b\":true,\"a\":{\"z\":null,\"y\":[1.5,-2,3]}}");
  auto bad = parse_value("[1,]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "trailing comma at line 1 column 4");
  JsonValue copy = *v;
  EXPECT_EQ(copy, *v);
  // Writing through get_mut must change the copy alone; the original still holds true, so the two
  // now differ.
  copy.get_mut()["b"] = false;
  EXPECT_FALSE(copy == *v);
  JsonValue moved = std::move(copy);
  EXPECT_TRUE(copy.get().is_null());  // NOLINT: a moved-from value reads as null
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControls) {
  std::string out;
  // The NUL is added as a char because a literal would end there, and \x01 follows separately so
  // that both controls reach the writer.
  append_quoted(out, std::string("\t\xc3\xa9 \x1f / \x7f \" \\ \b \f \n \r ") + '\0' + "\x01");
  EXPECT_EQ(out, "\"\\t\xc3\xa9 \\u001f / \x7f \\\" \\\\ \\b \\f \\n \\r \\u0000\\u0001\"");
  std::string bad;
  // The literals are split because a hex escape takes every hex digit after it, and b and c are
  // hex digits. The lone \xff and the truncated pair \xe2\x82 each become one U+FFFD.
  append_quoted(bad, "a\xff" "b\xe2\x82" "c");
  EXPECT_EQ(bad, "\"a\xef\xbf\xbd" "b\xef\xbf\xbd" "c\"");
}

// Plain stretches of a string are read and written in bulk; whatever ends one (a quote,
// a backslash, a control byte, a non-ASCII sequence, a fault) counts at every offset.
TEST(JsonStrings, SpecialBytesAtAnyOffsetOfALongString) {
  struct Special {
    std::string raw;      // in the value
    std::string written;  // as the writer puts it
  };
  const Special specials[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {std::string(1, '\0'), "\\u0000"},
      {"\x1f", "\\u001f"}, {"\x7f", "\x7f"}, {"\xc3\xa9", "\xc3\xa9"}, {"\xe2\x82\xac", "\xe2\x82\xac"},
  };
  for (std::size_t at = 0; at < 40; ++at) {
    const std::string head(at, 'h'), tail(35, 't');
    for (const auto& sp : specials) {
      std::string out;
      append_quoted(out, head + sp.raw + tail);
      const std::string want = "\"" + head + sp.written + tail + "\"";
      EXPECT_EQ(out, want) << at;
      auto v = parse_value(want);
      // The message is built only when the check fails, so error() is not called on a good value.
      ASSERT_TRUE(v) << at << ": " << v.error().text();
      EXPECT_EQ(v->get().get<std::string>(), head + sp.raw + tail) << at;
    }
    // A fault after a long plain run: the writer replaces it, the reader refuses the
    // string at its closing quote, and a raw control byte is refused where it stands.
    std::string out;
    append_quoted(out, head + "\xff" + tail);
    EXPECT_EQ(out, "\"" + head + "\xef\xbf\xbd" + tail + "\"") << at;
    const std::string bad_utf8 = "\"" + head + "\xff" + tail + "\"";
    // The closing quote is the last byte, so its column equals the length of the text.
    EXPECT_EQ(fault(bad_utf8), "invalid unicode code point at line 1 column " + std::to_string(bad_utf8.size()));
    EXPECT_EQ(fault("\"" + head + "\x01" + tail + "\""),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  std::to_string(at + 2));
    // The opening quote, the head and the 35 bytes of tail make at + 36 bytes, all on one line.
    EXPECT_EQ(fault("\"" + head + tail), "EOF while parsing a string at line 1 column " + std::to_string(at + 36));
  }
}

// The forms printed for a reader at a terminal, the compact one a line of a stream a
// person watches: every character a terminal obeys is an escape, at any offset of a long
// string and in keys too; its neighbours stay as they are. The stored and sent form
// keeps its bytes (only C0, quote and backslash escaped), and all read back the same.
TEST(JsonWriter, TheShownFormsEscapeWhatATerminalObeysAndTheStoredFormKeepsItsBytes) {
  struct Obeyed {
    std::string raw;
    std::string shown;   // in the shown forms
    std::string stored;  // in to_compact
  };
  // Rows take the edges of the escaped ranges, such as U+0080 and U+009F or U+2066 and U+2069, and
  // the characters just outside them, such as U+00A0 and U+2065, which must stay. When a range
  // changes, both kinds of row have to follow.
  const Obeyed cases[] = {
      {"\x1b", "\\u001b", "\\u001b"},           {"\x7f", "\\u007f", "\x7f"},
      {"\u0080", "\\u0080", "\u0080"},          {"\u0085", "\\u0085", "\u0085"},
      {"\u009b", "\\u009b", "\u009b"},          {"\u009f", "\\u009f", "\u009f"},
      {"\u202a", "\\u202a", "\u202a"},          {"\u202e", "\\u202e", "\u202e"},
      {"\u2066", "\\u2066", "\u2066"},          {"\u2069", "\\u2069", "\u2069"},
      {"\u00a0", "\u00a0", "\u00a0"},            {"\u2029", "\u2029", "\u2029"},
      {"\u202f", "\u202f", "\u202f"},            {"\u2065", "\u2065", "\u2065"},
      {"\u206a", "\u206a", "\u206a"},            {"\u3042\t", "\u3042\\t", "\u3042\\t"},
  };
  for (std::size_t at = 0; at < 40; at += 3) {
    const std::string head(at, 'h'), tail(35, 't');
    for (const auto& c : cases) {
      const std::string raw = head + c.raw + tail;
      // Becomes an object with raw as its key and a list of raw and 1 as its value, so one
      // comparison covers keys and values.
      nlohmann::ordered_json v = {{raw, {raw, 1}}};
      const std::string shown = "\"" + head + c.shown + tail + "\"";
      const std::string stored = "\"" + head + c.stored + tail + "\"";
      EXPECT_EQ(to_compact_shown(v), "{" + shown + ":[" + shown + ",1]}") << at;
      EXPECT_EQ(to_compact_shown(JsonValue(v)), to_compact_shown(v)) << at;
      EXPECT_EQ(to_pretty_shown(JsonValue(v)), "{\n  " + shown + ": [\n    " + shown + ",\n    1\n  ]\n}") << at;
      EXPECT_EQ(to_compact(v), "{" + stored + ":[" + stored + ",1]}") << at;
      for (const auto& text : {to_compact_shown(v), to_compact(v)}) {
        auto back = parse_value(text);
        ASSERT_TRUE(back) << at << ": " << back.error().text();
        EXPECT_EQ(back->get(), v) << at;
      }
    }
  }
}

TEST(JsonWriter, PrettyAndCompactLayouts) {
  nlohmann::ordered_json v = {{"a", {1, 2}}};
  EXPECT_EQ(to_pretty(v), "{\n  \"a\": [\n    1,\n    2\n  ]\n}");
  EXPECT_EQ(to_compact(v), "{\"a\":[1,2]}");
  nlohmann::ordered_json empty = nlohmann::ordered_json::object();
  // Empty containers stay on one line in the pretty form, also when nested as "x" and "y" are
  // below.
  EXPECT_EQ(to_pretty(empty), "{}");
  EXPECT_EQ(to_compact(empty), "{}");
  EXPECT_EQ(to_pretty(nlohmann::ordered_json::array()), "[]");
  nlohmann::ordered_json nested = nlohmann::ordered_json::object();
  nested["x"] = nlohmann::ordered_json::object();
  nested["y"] = nlohmann::ordered_json::array();
  nested["z"] = {{"k", -3}};
  EXPECT_EQ(to_pretty(nested), "{\n  \"x\": {},\n  \"y\": [],\n  \"z\": {\n    \"k\": -3\n  }\n}");
  // A whole double keeps its ".0", so it reads back as a Float and not as an integer. NaN has no
  // JSON form and is written as null.
  EXPECT_EQ(to_compact(nlohmann::ordered_json(1.0)), "1.0");
  EXPECT_EQ(to_compact(nlohmann::ordered_json(1e300)), "1e300");
  EXPECT_EQ(to_compact(nlohmann::ordered_json(std::nan(""))), "null");
  EXPECT_EQ(to_compact(nlohmann::ordered_json(-5)), "-5");
  EXPECT_EQ(to_compact(nlohmann::ordered_json(UINT64_MAX)), "18446744073709551615");
}

TEST(JsonWriter, RoundTripsThroughTheReader) {
  // Already spelled the way the compact writer spells it, which is why the output can be compared
  // with the input itself.
  std::string text = "{\"s\":\"\\\"\\\\\\n\\u0001\xc3\xa9\",\"n\":[0,-1,1.5,1e-7,18446744073709551615],\"o\":{}}";
  auto v = parse_value(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(to_compact(*v), text);
  auto again = parse_value(to_pretty(*v));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *v);
}

TEST(JsonNames, FloatText) {
  // The digits are the shortest that read back as the same double. Plain notation is used for 1e15
  // and 1e-5, an exponent for 1e16 and 1e-7. Each text has a point or an exponent, so none looks
  // like an integer.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {1.5, "1.5"},
      {100.0, "100.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {1e-7, "1e-7"},
      {1e-5, "0.00001"},
      {0.0001234, "0.0001234"},
      {0.1 + 0.2, "0.30000000000000004"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
  };
  for (auto& [d, s] : cases) EXPECT_EQ(float_text(d), s);
}

TEST(JsonNames, DescribeFoundValues) {
  auto desc = [](std::string_view t) { return describe(*parse_doc(t).root); };
  EXPECT_EQ(desc("true"), "boolean `true`");
  EXPECT_EQ(desc("false"), "boolean `false`");
  EXPECT_EQ(desc("5"), "integer `5`");
  EXPECT_EQ(desc("-5"), "integer `-5`");
  // Built from the parsed value, not the source spelling: 1.50 is described as 1.5.
  EXPECT_EQ(desc("1.50"), "floating point `1.5`");
  EXPECT_EQ(desc("1"), "integer `1`");
  EXPECT_EQ(desc("1.0"), "floating point `1.0`");
  EXPECT_EQ(desc("-0"), "floating point `-0.0`");
  EXPECT_EQ(desc("null"), "null");
  EXPECT_EQ(desc("[1]"), "sequence");
  EXPECT_EQ(desc("{}"), "map");
  EXPECT_EQ(desc("\"a\\\"b\\\\c\\td\\re\\nf\\u0001g\\u0000 \xc3\xa9\\u00ad\""),
            "string \"a\\\"b\\\\c\\td\\re\\nf\\u{1}g\\0 \xc3\xa9\\u{ad}\"");
}

TEST(JsonNames, NameList) {
  EXPECT_EQ(name_list({"a"}), "`a`");
  EXPECT_EQ(name_list({"open", "closed"}), "`open` or `closed`");
  EXPECT_EQ(name_list({"any", "user", "agent"}), "one of `any`, `user`, `agent`");
  EXPECT_EQ(name_list({}), "");
}

}  // namespace
}  // namespace qel::proto::json
