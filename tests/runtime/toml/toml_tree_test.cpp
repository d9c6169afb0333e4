// The TOML value tree: datetime texts, the nesting bound, text order, parse errors.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "runtime/toml/toml_tree.hpp"

namespace {

using namespace qel::runtime::toml_tree;

TEST(DatetimeText, AllFourFormsReadAndPrintBack) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The date and time may be joined by `T`, `t` or a space, but print with `T`. A zero offset
  // prints as `Z`, and trailing zeros of a fraction are dropped, so `.500000000` becomes `.5`.
  const Case cases[] = {
      {"1979-05-27T07:32:00Z", "1979-05-27T07:32:00Z"},
      {"1979-05-27 07:32:00+00:00", "1979-05-27T07:32:00Z"},
      {"1979-05-27t00:32:00.999999-07:00", "1979-05-27T00:32:00.999999-07:00"},
      {"1979-05-27T00:32:00.500000000+05:30", "1979-05-27T00:32:00.5+05:30"},
      {"1979-05-27T07:32:00", "1979-05-27T07:32:00"},
      {"1979-05-27", "1979-05-27"},
      {"07:32:00.000001", "07:32:00.000001"},
      {"2024-02-29", "2024-02-29"},
  };
  for (const auto& c : cases) {
    auto dt = parse_datetime(c.in);
    ASSERT_TRUE(dt) << c.in << ": " << dt.error();
    EXPECT_EQ(datetime_text(*dt), c.out) << c.in;
  }
  // 2023 is no leap year, so its 29 February fails where that of 2024 reads. A time needs its
  // seconds, an offset needs a date and a colon, and a fraction needs a digit after the point.
  for (const char* bad : {"", "soon", "1979-13-01", "2023-02-29", "1979-05-27T25:00:00", "1979-05-27T07:32",
                          "07:32:00Z", "1979-05-27T07:32:00+0700", "1979-05-27X", "1979-05-27T07:32:00. "}) {
    EXPECT_FALSE(parse_datetime(bad)) << bad;
  }
}

TEST(NestingDepth, CountsKeysAndContainersNotValues) {
  EXPECT_EQ(nesting_depth(""), 0u);
  EXPECT_EQ(nesting_depth("a = 1\n"), 1u);
  EXPECT_EQ(nesting_depth("a.b.c = 1\n"), 3u);
  EXPECT_EQ(nesting_depth("[a]\nb = 1\n"), 3u);  // a header segment counts twice
  // The header gives three levels, one more than `[a]`, and the key `b` the fourth.
  EXPECT_EQ(nesting_depth("[[a]]\nb = 1\n"), 4u);
  EXPECT_EQ(nesting_depth("a = [[1]]\n"), 3u);
  // Braces add nothing themselves: the three levels are the keys `a`, `b` and `c`.
  EXPECT_EQ(nesting_depth("a = { b = { c = 1 } }\n"), 3u);
  // Dots and brackets inside values, strings and comments are not nesting.
  EXPECT_EQ(nesting_depth("a = [1.5, 2.5, 3.5, 4.5]\n"), 2u);
  // The `[x.y.z]` line lies inside a multi-line literal string, so it must not be taken for a
  // header.
  EXPECT_EQ(nesting_depth("a = \"[[[.{.{\" # [[[[.]]]]\nb = '''\n[x.y.z]\n'''\n"), 1u);
  EXPECT_EQ(nesting_depth("\"a.b.c\" = 1\n"), 1u);
  // An inline table's keys add to the depth of the value holding them.
  EXPECT_EQ(nesting_depth("x = [{ a.b.c = [1] }]\n"), 6u);
}

TEST(Parse, RefusesTextsNestedDeeperThanTheBound) {
  // This makes 101 dotted keys, under the bound of 128; the arrays below reach 201, one key and
  // 200 brackets.
  std::string ok = "a";
  for (int i = 0; i < 100; ++i) ok += ".a";
  EXPECT_TRUE(qel::runtime::toml_tree::parse(ok + " = 1\n"));
  std::string deep = "x = " + std::string(200, '[') + std::string(200, ']') + "\n";
  auto r = qel::runtime::toml_tree::parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "TOML nesting is deeper than 128 levels");
}

TEST(Parse, ErrorShowsLineColumnAndCaret) {
  std::string text = "a = 1\nb = = 2\n";
  auto r = qel::runtime::toml_tree::parse(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().line, 2u);
  std::string shown = r.error().text(text);
  // The comparison ends before the caret, and the column comes from the error itself, so the test
  // fixes the layout but not the library's exact column.
  std::string head = "TOML parse error at line 2, column " + std::to_string(r.error().column) + "\n  |\n2 | b = = 2\n  |";
  EXPECT_EQ(shown.substr(0, head.size()), head) << shown;
  EXPECT_EQ(shown.back(), '\n');
}

TEST(Entries, KeyOrderOrTextOrder) {
  auto r = qel::runtime::toml_tree::parse("zeta = 1\n[hooks.zeta]\nx = 1\n[hooks.alpha]\ny = 2\n[a.b]\nq = 1\n[a]\nr = 2\n");
  ASSERT_TRUE(r);
  auto names = [](Table& t, EntryOrder o) {
    std::string out;
    for (auto [k, v] : entries(t, o)) out += *k + " ";
    return out;
  };
  EXPECT_EQ(names(*r, EntryOrder::KeyBytes), "a hooks zeta ");
  EXPECT_EQ(names(*r, EntryOrder::Text), "zeta hooks a ");
  EXPECT_EQ(names(r->at("hooks").as_table(), EntryOrder::Text), "zeta alpha ");
  // `[a.b]` creates `a` before `[a]` adds `r`, so `b` comes first.
  EXPECT_EQ(names(r->at("a").as_table(), EntryOrder::Text), "b r ");
  // Upper case sorts before lower case in byte order.
  auto c = qel::runtime::toml_tree::parse("b = 1\nZeta = 2\nalpha = 3\n");
  EXPECT_EQ(names(*c, EntryOrder::KeyBytes), "Zeta alpha b ");
}

TEST(ValueEquality, IgnoresTextOrderAndComparesNanSigns) {
  Value a(1), b(1);
  // Equality has to ignore text order, or a table built in code would not equal the same table
  // read back from text.
  b.set_text_order(77);
  EXPECT_EQ(a, b);
  // Unlike `==` on doubles, two NaNs of the same sign are equal here.
  EXPECT_EQ(Value(std::nan("")), Value(std::nan("")));
  EXPECT_NE(Value(std::nan("")), Value(-std::nan("")));
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value("1"), Value(1));
}

}  // namespace
