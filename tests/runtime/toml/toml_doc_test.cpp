// The layout-keeping document: entry order, byte ranges, kinds, the error display,
// parser refusals, the nesting bound, the table walk and the small writer.
// GCC 12 takes the variant inside an item for uninitialized when it is moved.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "runtime/toml/toml_doc.hpp"

namespace {

using namespace qel::runtime::toml_doc;

Document parsed(std::string_view text) {
  auto d = parse(text);
  EXPECT_TRUE(d) << (d ? "" : d.error().text());
  return d ? std::move(*d) : Document{};
}

std::vector<std::string> keys_of(const Item& t) {
  std::vector<std::string> out;
  for (const Entry& e : t.entries()) out.push_back(e.key);
  return out;
}

const Entry& entry(const Item& t, std::string_view key) {
  for (const Entry& e : t.entries()) {
    if (e.key == key) return e;
  }
  ADD_FAILURE() << "no key " << key;
  static Entry none;
  return none;
}

std::string_view text_at(const Document& d, const std::optional<Span>& s) {
  if (!s) return "<none>";
  return std::string_view(d.text).substr(s->begin, s->end - s->begin);
}

TEST(TomlDoc, EntriesComeInTheOrderOfTheText) {
  struct Case {
    const char* text;
    std::vector<std::string> root;
    const char* inner;  // a table under the root, or null
    std::vector<std::string> inner_keys;
  };
  const Case cases[] = {
      {"[hooks.zeta]\nfires = \"z\"\n[hooks.alpha]\nfires = \"a\"\n", {"hooks"}, "hooks", {"zeta", "alpha"}},
      // An implicit parent stands where it is first written; keys added later follow.
      {"[a.b]\nx = 1\n[a]\ny = 2\n", {"a"}, "a", {"b", "y"}},
      {"a.b = 1\na.c = 2\nz = 0\n", {"a", "z"}, "a", {"b", "c"}},
      {"[shell]\nspawn = \"s\"\n[adapter]\nname = \"n\"\n", {"shell", "adapter"}, nullptr, {}},
      {"zz = 1\naa = { y = 1, b = 2, a = 3 }\n", {"zz", "aa"}, "aa", {"y", "b", "a"}},
      {"\"b.c\" = 1\n'a' = 2\n", {"b.c", "a"}, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Document d = parsed(c.text);
    EXPECT_EQ(keys_of(d.root), c.root);
    if (c.inner) {
      EXPECT_EQ(keys_of(entry(d.root, c.inner).value), c.inner_keys);
    }
  }
}

TEST(TomlDoc, KindsAreToldApart) {
  Document d = parsed(
      "s = 'x'\ni = 0x1F\nf = 1e3\nb = true\ndt = 1979-05-27T07:32:00.5-07:00\nld = 1979-05-27\nlt = 07:32:00\n"
      "a = [1, 'two']\ninl = { k = 1 }\nempty = []\ninline_tables = [{ text = 'v' }]\n"
      "[[hints]]\ntext = 't'\n[t]\n");
  struct Want {
    const char* key;
    ItemKind kind;
  };
  const Want wants[] = {{"s", ItemKind::String},        {"i", ItemKind::Integer},
                        {"f", ItemKind::Float},         {"b", ItemKind::Boolean},
                        {"dt", ItemKind::Datetime},     {"ld", ItemKind::Datetime},
                        {"lt", ItemKind::Datetime},     {"a", ItemKind::Array},
                        {"inl", ItemKind::InlineTable}, {"empty", ItemKind::Array},
                        {"inline_tables", ItemKind::Array}, {"hints", ItemKind::ArrayOfTables},
                        {"t", ItemKind::Table}};
  for (const Want& w : wants) EXPECT_EQ(entry(d.root, w.key).value.kind(), w.kind) << w.key;
  EXPECT_EQ(entry(d.root, "i").value.as_integer(), 31);
  EXPECT_EQ(entry(d.root, "f").value.as_float(), 1000.0);
  const auto& dt = entry(d.root, "dt").value.as_datetime();
  EXPECT_EQ(qel::runtime::toml_tree::datetime_text(dt), "1979-05-27T07:32:00.5-07:00");
  EXPECT_EQ(qel::runtime::toml_tree::datetime_text(entry(d.root, "lt").value.as_datetime()), "07:32:00");
  EXPECT_EQ(entry(d.root, "hints").value.elements().front().kind(), ItemKind::Table);
}

TEST(TomlDoc, RangesAreByteOffsetsIntoTheText) {
  // Multi-byte characters before an item, a byte order mark and CR LF line ends.
  Document d = parsed("\xEF\xBB\xBF" "k = \"\xC3\xA9\xE2\x82\xAC\" # \xF0\x9F\x98\x80\r\nnext = -1\r\n[tab]\nx.y = 5\n");
  EXPECT_EQ(d.root.span(), (Span{0, 0}));
  const Entry& k = entry(d.root, "k");
  EXPECT_EQ(text_at(d, k.key_span), "k");
  EXPECT_EQ(text_at(d, k.value.span()), "\"\xC3\xA9\xE2\x82\xAC\"");
  const Entry& next = entry(d.root, "next");
  EXPECT_EQ(text_at(d, next.key_span), "next");
  EXPECT_EQ(text_at(d, next.value.span()), "-1");
  const Entry& tab = entry(d.root, "tab");
  EXPECT_EQ(text_at(d, tab.value.span()), "[tab]");
  const Entry& x = entry(tab.value, "x");
  EXPECT_EQ(text_at(d, x.key_span), "x");
  EXPECT_EQ(text_at(d, entry(x.value, "y").value.span()), "5");
}

TEST(TomlDoc, ErrorsShowLineColumnAndCarets) {
  std::string text;
  for (int i = 1; i <= 11; ++i) text += i == 1 ? "[service]\n" : "# line\n";
  text += "stop_grace_ms = -1\n";
  std::size_t at = text.find("-1");
  ReadError e{"invalid value: integer `-1`, expected u64", {"service", "stop_grace_ms"}, Span{at, at + 2}, text};
  EXPECT_EQ(e.text(),
            "TOML parse error at line 12, column 17\n"
            "   |\n"
            "12 | stop_grace_ms = -1\n"
            "   |                 ^^\n"
            "invalid value: integer `-1`, expected u64\n");

  struct Case {
    std::string text;
    Span span;
    std::string want;  // the first and fourth lines
  };
  const Case cases[] = {
      // The root's empty range: one caret under the first character.
      {"[session]\n", {0, 0}, "TOML parse error at line 1, column 1\n  | ^\n"},
      {"", {0, 0}, "TOML parse error at line 1, column 1\n  | ^\n"},
      // Characters before the start count once each, whatever their width.
      {"k = \"\xC3\xA9\xC3\xA9\" x\n", {11, 12}, "TOML parse error at line 1, column 10\n  |          ^\n"},
      // A start on a multi-byte character counts bytes instead.
      {"k = \"\xC3\xA9\xC3\xA9\"\n", {7, 9}, "TOML parse error at line 1, column 8\n  |        ^^\n"},
      // Carets stop at the end of the line.
      {"a = [1,\n 2]\n", {4, 11}, "TOML parse error at line 1, column 5\n  |     ^^^\n"},
      // A start past the end counts from the last byte, the excess added.
      {"a = \"x", {6, 7}, "TOML parse error at line 1, column 7\n  |       ^\n"},
      {"a = 1\n", {9, 9}, "TOML parse error at line 1, column 10\n  |          ^\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string shown = ReadError{"m", {}, c.span, c.text}.text();
    std::size_t l1 = shown.find('\n');
    std::size_t l2 = shown.find('\n', l1 + 1);
    std::size_t l3 = shown.find('\n', l2 + 1);
    std::size_t l4 = shown.find('\n', l3 + 1);
    EXPECT_EQ(shown.substr(0, l1 + 1) + shown.substr(l3 + 1, l4 - l3), c.want) << shown;
    EXPECT_EQ(shown.substr(l4 + 1), "m\n");
  }

  // Without a range or without the text: the message and the key path.
  EXPECT_EQ((ReadError{"missing field `x`", {"a", "b.c"}, {}, text}.text()), "missing field `x`\nin `a.b.c`\n");
  EXPECT_EQ((ReadError{"missing field `adapter`", {}, Span{0, 0}, {}}.text()), "missing field `adapter`\n");
}

TEST(TomlDoc, TheParserRefusesWhatTomlRefuses) {
  struct Case {
    const char* text;
    std::size_t line;
  };
  const Case cases[] = {
      {"name = \"a\"\nname = \"b\"\n", 2},            // a key given twice
      {"[a]\nb = 1\n[a]\n", 3},                       // a table defined twice
      {"a = { b = 1 }\na.c = 2\n", 2},                // a closed inline table extended
      {"x = \"\\q\"\n", 1},                           // a bad escape
      {"ok = 1\nx = \"\xFF\"\n", 2},                  // not UTF-8
      {"[adapter\n", 1},                              // bad syntax
      {"v = \n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = parse(c.text);
    ASSERT_FALSE(d);
    ASSERT_TRUE(d.error().span);
    ASSERT_TRUE(d.error().source);
    EXPECT_EQ(*d.error().source, c.text);
    std::string shown = d.error().text();
    std::string head = "TOML parse error at line " + std::to_string(c.line) + ", column ";
    EXPECT_EQ(shown.rfind(head, 0), 0u) << shown;
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 5) << shown;
  }
  // The parser's column points into the line as the display counts it.
  auto esc = parse("x = \"\xC3\xA9\\q\"\n");
  ASSERT_FALSE(esc);
  EXPECT_EQ(esc.error().span->begin, 8u);
}

TEST(TomlDoc, DeepNestingIsRefusedBeforeParsing) {
  std::string arrays = "a = " + std::string(129, '[') + std::string(129, ']') + "\n";
  std::string header = "[" + std::string(300, 'a') + "]\n";
  for (std::size_t i = 2; i < header.size() - 3; i += 2) header[i] = '.';
  std::string ok = "a = " + std::string(60, '[') + std::string(60, ']') + "\n";
  for (const std::string& deep : {arrays, header}) {
    auto d = parse(deep);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message, "TOML nesting is deeper than 128 levels");
    EXPECT_EQ(d.error().text().rfind("TOML parse error at line 1, column 1\n", 0), 0u);
  }
  EXPECT_TRUE(parse(ok));
}

TEST(TomlDoc, MisusedTableWalkGivesAnInternalError) {
  Document d = parsed("a = 1\nb = 2\n");
  TableWalk walk(d.root.entries());
  auto early = walk.value([](Item) -> ReadResult<int> { return 1; });
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message.rfind("internal reader error: ", 0), 0u);
  EXPECT_FALSE(walk.skip());

  auto k = walk.next_key();
  ASSERT_TRUE(k && *k);
  EXPECT_EQ(**k, "a");
  EXPECT_FALSE(walk.next_key());  // the value of `a` is still pending
  auto v = walk.value([](Item i) -> ReadResult<std::int64_t> { return i.as_integer(); });
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 1);
  EXPECT_FALSE(walk.value([](Item) -> ReadResult<int> { return 1; }));  // read once only

  // A refused value gets the value's range and the key in front.
  ASSERT_TRUE(walk.next_key());
  auto refused = walk.value([](Item i) -> ReadResult<int> { return std::unexpected(invalid_type(i, "a string")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().path, std::vector<std::string>{"b"});
  EXPECT_EQ(refused.error().span, (Span{10, 11}));
  auto end = walk.next_key();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(TomlDoc, FoundPartsDescribeTheItem) {
  EXPECT_EQ(describe(Item::string("a\"b\\\n")), "string \"a\\\"b\\\\\\n\"");
  EXPECT_EQ(describe(Item::integer(-5)), "integer `-5`");
  EXPECT_EQ(describe(Item::floating(3)), "floating point `3.0`");
  EXPECT_EQ(describe(Item::floating(1e3)), "floating point `1000.0`");
  EXPECT_EQ(describe(Item::floating(1.5)), "floating point `1.5`");
  EXPECT_EQ(describe(Item::floating(-std::numeric_limits<double>::infinity())), "floating point `-inf`");
  EXPECT_EQ(describe(Item::boolean(true)), "boolean `true`");
  EXPECT_EQ(describe(Item::array({}, true)), "sequence");
  EXPECT_EQ(describe(Item::table({}, true)), "map");
  // A datetime is named by its text, as the readers take it where a string is expected.
  auto local_time = qel::runtime::toml_tree::parse_datetime("17:32:00");
  ASSERT_TRUE(local_time);
  EXPECT_EQ(describe(Item::datetime(*local_time)), "string \"17:32:00\"");
}

TEST(TomlDoc, WriterQuotesWhatIsNotBare) {
  EXPECT_EQ(key_text("claude-code_2"), "claude-code_2");
  EXPECT_EQ(key_text("a b"), "\"a b\"");
  EXPECT_EQ(key_text("a:b"), "\"a:b\"");
  EXPECT_EQ(key_text(""), "\"\"");
  EXPECT_EQ(basic_string("C:\\x \"q\"\t\x01\x7F\xC3\xA9"), "\"C:\\\\x \\\"q\\\"\\t\\u0001\\u007F\xC3\xA9\"");
  EXPECT_FALSE(basic_string("\xFF"));
  EXPECT_FALSE(basic_string("\xC3"));
  EXPECT_FALSE(basic_string("\xED\xA0\x80"));  // a surrogate
  // What is written parses back to the same text.
  std::string odd = "a\"\\\b\f\n\r\t\x1F\x7F\xE2\x82\xAC";
  Document d = parsed(*key_text(odd) + " = " + *basic_string(odd) + "\n");
  EXPECT_EQ(d.root.entries().at(0).key, odd);
  EXPECT_EQ(d.root.entries().at(0).value.as_string(), odd);
}

}  // namespace
