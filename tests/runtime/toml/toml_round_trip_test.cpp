// What the TOML writer writes, the reader reads back as the same values; and the
// reader refuses, before the TOML library sees it, text the library mishandles.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "platform/utf8.hpp"
#include "runtime/toml/toml_doc.hpp"
#include "runtime/toml/toml_tree.hpp"
#include "runtime/toml/toml_write.hpp"

namespace {

using namespace qel::runtime::toml_tree;

Table nested(std::size_t depth, Value leaf) {
  Value v = std::move(leaf);
  for (std::size_t i = 0; i < depth; ++i) v = Table{{"t" + std::to_string(i % 3), std::move(v)}};
  return v.as_table();
}

void expect_round_trip(const Table& t, const std::string& what) {
  auto text = write_document(t);
  ASSERT_TRUE(text) << what << ": " << text.error();
  auto back = qel::runtime::toml_tree::parse(*text);
  ASSERT_TRUE(back) << what << ": " << back.error().message << "\n" << *text;
  EXPECT_EQ(Value(*back), Value(t)) << what << "\n" << *text;
  auto doc = qel::runtime::toml_doc::parse(*text);
  EXPECT_TRUE(doc) << what << ": the document reader refuses it";
}

TEST(TomlRoundTrip, EveryWrittenValueReadsBack) {
  const double floats[] = {0.0,     -0.0,    0.1,     -2.5,    1e20,    1e126,   1e127,   -1e200,
                           1e-126,  1e-127,  5e-324,  DBL_MIN, DBL_MAX, -DBL_MAX, 123456.789e300,
                           std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (double d : floats) expect_round_trip(Table{{"f", d}}, "float " + std::to_string(d));
  const std::int64_t ints[] = {0, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
  for (auto i : ints) expect_round_trip(Table{{"i", i}}, "integer " + std::to_string(i));
  const char* strings[] = {"", "plain", "quote \" and \\ back", "line\nbreak\ttab\r", "\x01\x1f\x7f",
                           "\xc3\xa9t\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x99\x82", "''' \"\"\" #"};
  for (const char* s : strings) expect_round_trip(Table{{"s", s}, {"k\xc3\xa9y with space", s}}, std::string("string ") + s);
  expect_round_trip(Table{{"a", Array{Value(1), Value("x"), Value(Array{}), Value(Table{{"b", true}})}}}, "array");
  for (std::size_t depth : {1, 2, 40, 63, 64}) expect_round_trip(nested(depth, Value(7)), "depth " + std::to_string(depth));
  expect_round_trip(nested(62, Value(Array{Value(Table{{"x", 1}})})), "array of tables, deep");
  // Deeper trees are refused by the writer rather than written unreadable.
  for (std::size_t depth : {65, 100, 127}) {
    auto text = write_document(nested(depth, Value(7)));
    EXPECT_FALSE(text) << "depth " << depth;
  }
}

TEST(TomlHazards, TextTheLibraryMishandlesIsRefusedWithItsPlace) {
  struct Case {
    const char* text;
    std::size_t line, column;
  } refused[] = {
      {"\xc3\xa9 = 1\n", 1, 1},
      {"a = \xc3\xa9\n", 1, 5},
      {"[\xd2\x99]\n", 1, 2},
      {"a = [1, \xc2\xa1]\n", 1, 9},
      {"a = {b = 1, \xc3\xa9 = 2}\n", 1, 13},
      {"x = 1\na.\xe2\xba\x80 = 1\n", 2, 3},
      {"a = 1 \xc3\xa9\n", 1, 7},
      {R"(a = """\)" "\xc3\xa9" R"(x""")" "\n", 1, 9},
  };
  for (const auto& c : refused) {
    auto tree = qel::runtime::toml_tree::parse(c.text);
    ASSERT_FALSE(tree) << c.text;
    EXPECT_EQ(tree.error().line, c.line) << c.text;
    EXPECT_EQ(tree.error().column, c.column) << c.text;
    EXPECT_FALSE(qel::runtime::toml_doc::parse(c.text)) << c.text;
  }
  // Characters the library handles stay readable wherever TOML allows them.
  const char* read[] = {
      "a = \"\xc3\xa9\" # \xc3\xa9\n",
      "\"\xc3\xa9\" = '\xc3\xa9'\n",
      R"(a = '''\)" "\xc3\xa9" R"(''')" "\n",
      R"(a = """)" "\xc3\xa9" R"(\\)" "\xc3\xa9" R"( \")" "\xc3\xa9" R"("""")" "\n",
      R"(a = """x\)" "\n   \xe4\xb8\xad" R"(""")" "\n",
  };
  for (const char* t : read) {
    EXPECT_TRUE(qel::runtime::toml_tree::parse(t)) << t;
    EXPECT_TRUE(qel::runtime::toml_doc::parse(t)) << t;
  }
}

TEST(TomlHazards, ACharacterTheLibraryMishandlesAfterALineEndingBackslashIsRead) {
  // The first character after a backslash line ending, where the library's whitespace
  // test would be undefined: valid TOML, read as the character it is.
  struct Case {
    const char* text;
    const char* value;
  } cases[] = {
      {"a = \"\"\"\\\n\xc2\xa7 and more\"\"\"\n", "\xc2\xa7 and more"},
      {"a = \"\"\"x\\\n   \xc3\xa9\"\"\"\n", "x\xc3\xa9"},
      {"a = \"\"\"\\\n \xc3\xa9\\\n\t\xc3\xa9\\\n\n\xe2\xba\x80\"\"\"\n", "\xc3\xa9\xc3\xa9\xe2\xba\x80"},
  };
  for (const auto& c : cases) {
    auto tree = qel::runtime::toml_tree::parse(c.text);
    ASSERT_TRUE(tree) << c.text << ": " << tree.error().message;
    EXPECT_EQ(tree->at("a").as_string(), c.value) << c.text;
    auto doc = qel::runtime::toml_doc::parse(c.text);
    ASSERT_TRUE(doc) << c.text;
  }
  // A fault later on a line that held such a character is placed in the text as written.
  // The library's own fault, where the same text with an ASCII letter has it.
  auto tree = qel::runtime::toml_tree::parse("a = [\"\"\"\\\n\xc3\xa9\"\"\", 1 2]\n");
  auto ascii = qel::runtime::toml_tree::parse("a = [\"\"\"\\\ne\"\"\", 1 2]\n");
  ASSERT_FALSE(tree);
  ASSERT_FALSE(ascii);
  EXPECT_EQ(tree.error().message, ascii.error().message);
  EXPECT_EQ(tree.error().line, 2u);
  EXPECT_EQ(tree.error().column, ascii.error().column);
  auto doc_fault = qel::runtime::toml_doc::parse("a = [\"\"\"\\\n\xc3\xa9\"\"\", 1 2]\n");
  auto ascii_fault = qel::runtime::toml_doc::parse("a = [\"\"\"\\\ne\"\"\", 1 2]\n");
  ASSERT_FALSE(doc_fault);
  ASSERT_FALSE(ascii_fault);
  ASSERT_TRUE(doc_fault.error().span && ascii_fault.error().span);
  // One byte more before the fault: the two-byte letter.
  EXPECT_EQ(doc_fault.error().span->begin, ascii_fault.error().span->begin + 1);
  // The library's positions map back to the bytes of the text as written.
  const char* later = "a = [\"\"\"\\\n\xc3\xa9\"\"\", 1, 2]\n";
  auto doc = qel::runtime::toml_doc::parse(later);
  ASSERT_TRUE(doc);
  const auto& one = doc->root.entries().at(0).value.elements().at(1);
  ASSERT_TRUE(one.span());
  EXPECT_EQ(std::string_view(later).substr(one.span()->begin, one.span()->end - one.span()->begin).substr(0, 1), "1");
}

// TOML 1.0: after a backslash line ending only tabs, spaces and line endings are
// trimmed. Every character the library's own test calls blank (toml++'s
// is_non_ascii_horizontal_whitespace), and some that are not, is kept where it stands,
// alone on its line or not, by both readers.
TEST(TomlHazards, OnlyTabsAndSpacesAreTrimmedAfterALineEndingBackslash) {
  const char32_t library_blanks[] = {0x00A0, 0x1680, 0x180E, 0x2000, 0x2001, 0x2002, 0x2003,
                                     0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                                     0x200B, 0x202F, 0x205F, 0x2060, 0x3000, 0xFEFF};
  const char32_t others[] = {U'y', 0x0085, 0x00A7, 0x00E9, 0x2028, 0x2029, 0x2E80, 0xFFFD, 0x1F600};
  std::vector<char32_t> all(std::begin(library_blanks), std::end(library_blanks));
  all.insert(all.end(), std::begin(others), std::end(others));
  for (const char32_t cp : all) {
    std::string c;
    qel::platform::utf8::append_utf8(c, cp);
    struct Shape {
      const char* name;
      std::string text;   // the value as written between the quotes
      std::string value;  // what TOML reads
    } shapes[] = {
        {"first on the next line", "x\\\n" + c + "y", "x" + c + "y"},
        {"alone on the next line", "x\\\n" + c + "\ny", "x" + c + "\ny"},
        {"after blanks and empty lines", "x\\ \t\n\n \t " + c + "y", "x" + c + "y"},
        {"after a CRLF line ending", "x\\\r\n\t" + c + "\r\ny", "x" + c + "\ny"},
        {"twice on the line", "x\\\n" + c + c + "y", "x" + c + c + "y"},
        {"on two lines", "x\\\n" + c + "\\\n" + c + "y", "x" + c + c + "y"},
    };
    for (const auto& s : shapes) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(cp));
      SCOPED_TRACE(std::string(hex) + ", " + s.name);
      const std::string text = "a = \"\"\"" + s.text + "\"\"\"\nb = 1\n";
      auto tree = qel::runtime::toml_tree::parse(text);
      ASSERT_TRUE(tree) << tree.error().message;
      EXPECT_EQ(tree->at("a").as_string(), s.value);
      EXPECT_EQ(tree->at("b").as_integer(), 1);
      auto doc = qel::runtime::toml_doc::parse(text);
      ASSERT_TRUE(doc) << doc.error().text();
      ASSERT_EQ(doc->root.entries().size(), 2u);
      EXPECT_EQ(doc->root.entries().at(0).value.as_string(), s.value);
      // The value's range is the string as written.
      const auto& span = doc->root.entries().at(0).value.span();
      ASSERT_TRUE(span);
      EXPECT_EQ(text.substr(span->begin, span->end - span->begin), "\"\"\"" + s.text + "\"\"\"");
    }
    // Anything but tabs and spaces between a backslash and its line ending makes it no
    // line ending: the text is refused.
    const std::string after = "a = \"\"\"x\\ " + c + "\ny\"\"\"\n";
    EXPECT_FALSE(qel::runtime::toml_tree::parse(after)) << static_cast<unsigned>(cp);
    EXPECT_FALSE(qel::runtime::toml_doc::parse(after)) << static_cast<unsigned>(cp);
  }
}

TEST(TomlHazards, BytesThatAreNotUtf8AreNamedWithTheirPlace) {
  struct Case {
    std::string text;
    std::size_t line, column;
    const char* byte;
  } cases[] = {
      {std::string("# a\n#\n#\n#\nx = \"\"\"\"\"\"\xda"), 5, 11, "0xDA"},
      {std::string("a = \"\xff\"\n"), 1, 6, "0xFF"},
      {std::string("# \xc3\n"), 1, 3, "0xC3"},
  };
  for (const auto& c : cases) {
    auto tree = qel::runtime::toml_tree::parse(c.text);
    ASSERT_FALSE(tree) << c.text;
    EXPECT_EQ(tree.error().line, c.line) << c.text;
    EXPECT_EQ(tree.error().column, c.column) << c.text;
    EXPECT_NE(tree.error().message.find(std::string("the byte ") + c.byte + " is not valid UTF-8"), std::string::npos)
        << tree.error().message;
    EXPECT_EQ(tree.error().message.find("U+FFFD"), std::string::npos) << tree.error().message;
    EXPECT_FALSE(qel::runtime::toml_doc::parse(c.text)) << c.text;
  }
}

}  // namespace
