#include "proto/shortform.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace qel::proto::shortform;

namespace {

// Each span rendered "head1|head2=>rest", joined by ";".
std::string spans_of(std::string_view text) {
  std::string out;
  for (const auto& s : parse_spans(text)) {
    if (!out.empty()) out += ";";
    for (std::size_t i = 0; i < s.heads.size(); ++i) out += (i ? "|" : "") + s.heads[i];
    out += "=>" + s.rest;
  }
  return out;
}

// Each statement in brackets, a trailing "+" when it runs to the end.
std::string statements_of(std::string_view text) {
  std::string out;
  for (const auto& s : split_statements(text)) out += "[" + s.text + "]" + (s.unterminated ? "+" : "");
  return out;
}

}  // namespace

TEST(Shortform, Spans) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"hi @<alice,bob please look@> bye", "alice|bob=>please look"},
      {"@<alice@>", ""},
      {"@<alice    @>", ""},
      {"@<,,, hello@>", ""},
      {"@<alice,, hello@>", "alice=>hello"},
      {"@<alice, hello@>", "alice=>hello"},  // the head ends at the first space
      {"@<alice hello @<bob again@> x@>", "alice=>hello @<bob again"},
      {"@<alice never closed @<bob fine@>", "alice=>never closed @<bob fine"},
      {"@<alice open and nothing after", ""},
      {"`@<alice in code@>` then @<bob out@>", "bob=>out"},
      {"```\n@<alice fenced@>\n```\n@<bob after@>", "bob=>after"},
      {"  ```\n@<alice indented fence@>\n  ```\n", ""},
      {"````\n```\n@<alice still code@>\n````\n@<bob out@>", "bob=>out"},
      {"```\nnever closed\n@<alice code@>", ""},
      {"~~~\n@<alice tildes are no fence@>\n~~~", "alice=>tildes are no fence"},
      {"a lone ` backtick @<alice counts@>", "alice=>counts"},
      {"``x ` @<alice inside@> ``", ""},
      {"``x @<alice outside@> `", "alice=>outside"},  // no closing pair: plain text
      {"@<a one@> @<b two@>", "a=>one;b=>two"},
  };
  for (const auto& c : cases) EXPECT_EQ(spans_of(c.text), c.want) << c.text;
}

TEST(Shortform, Statements) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {";;one;;;;two;;", "[one][two]"},
      {"pre;;one;;mid;;tail", "[one][tail]+"},
      {"say ;; all of this", "[ all of this]+"},
      {";;  \n ;;", ""},
      {"`;;` is code ;;real;;", "[real]"},
      {";;;x;;", "[;x]"},  // ";;;" holds one mark
      {"no marks", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(statements_of(c.text), c.want) << c.text;
}

TEST(Shortform, CodeRangesAndHeads) {
  const std::string text = "a `b` c\n```\nx\n```\nd";
  auto code = code_ranges(text);
  ASSERT_EQ(code.size(), 2u);
  EXPECT_EQ(code[0], (CodeRange{2, 5}));
  EXPECT_EQ(code[1], (CodeRange{8, text.size() - 1}));
  EXPECT_EQ(find_outside_code("`@<`@<", "@<", 0, code_ranges("`@<`@<")), 4u);
  EXPECT_EQ(split_head_list(" a , ,b,"), (std::vector<std::string>{"a", "b"}));
}

using Heads = std::vector<std::string>;

TEST(ShortformSpans, HeadsRestAndDroppedSpans) {
  struct Case {
    std::string text;
    std::vector<ShortformSpan> want;
  };
  const Case cases[] = {
      {"x @<alice,bob Please review.@> y", {{Heads{"alice", "bob"}, "Please review."}}},
      // The head ends at the first space, so a space after a comma starts the rest.
      {"@<alice, bob hi@>", {{Heads{"alice"}, "bob hi"}}},
      {"@<alice,\tbob hi@>", {{Heads{"alice", "bob"}, "hi"}}},
      {"@<alice @>", {}},                      // rest only spaces
      {"@<alice@>", {}},                       // no space at all
      {"@<,, , hi@>", {}},                     // head of commas only
      {"@<alice, hi@>", {{Heads{"alice"}, "hi"}}},  // trailing comma
      {"@<a  two spaces @>", {{Heads{"a"}, " two spaces "}}},  // rest kept as written
      {"@<a one @<b two@>", {{Heads{"a"}, "one @<b two"}}},   // no nesting
      {"@<a never closed @<b x@", {}},
      {"@<a first@> and @<b second@>", {{Heads{"a"}, "first"}, {Heads{"b"}, "second"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_spans(c.text), c.want) << c.text;
}

TEST(ShortformSpans, FirstCloseEndsTheSpanAndAnUnclosedTailIsDropped) {
  EXPECT_TRUE(parse_spans("@<a lost\n then @<b later@> too").size() == 1);
  // The first "@<" pairs with the only "@>", so the later span is swallowed whole.
  EXPECT_EQ(parse_spans("@<a lost\n then @<b later@> too")[0].rest, "lost\n then @<b later");
  EXPECT_TRUE(parse_spans("@<a x@> @<b never").size() == 1);
}

TEST(ShortformCode, MarkersInsideCodeDoNotCount) {
  struct Case {
    std::string text;
    std::size_t spans;
  };
  const Case cases[] = {
      {"```\n@<a in fence@>\n```\n@<b after@>\n", 1},
      {"use `@<a inline@>` then @<b out@>", 1},
      {"````\n```\n@<a still code@>\n````\n@<b out@>", 1},  // three inside four stays code
      {"   ```\n@<a indented fence@>\n   ```\n@<b out@>", 1},
      {"```\n@<a open fence@>\n@<b also code@>", 0},
      {"a lone ` tick @<b x@>", 1},
      {"``x` @<a y@> ``", 0},           // a single tick does not close a double run
      {"``x` @<a y@>\n``", 1},          // the run must close on the same line
      {"~~~\n@<a tildes are no fence@>\n~~~", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_spans(c.text).size(), c.spans) << c.text;
}

TEST(ShortformCode, RangesAreSortedFencedThenInline) {
  const std::string text = "`a` x\n```\ncode\n```\nb ``c``";
  const auto r = code_ranges(text);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], (CodeRange{0, 3}));
  EXPECT_EQ(r[1], (CodeRange{6, 19}));  // the closing fence line with its line feed
  EXPECT_EQ(text.substr(r[2].first, r[2].second - r[2].first), "``c``");
  EXPECT_EQ(find_outside_code("`;;` ;;", ";;", 0, code_ranges("`;;` ;;")), 5u);
  EXPECT_EQ(find_outside_code("`;;`", ";;", 0, code_ranges("`;;`")), std::nullopt);
}

TEST(ShortformStatements, PairsAndUnterminatedTail) {
  struct Case {
    std::string text;
    std::vector<ShortformStatement> want;
  };
  const Case cases[] = {
      {"x;; one ;;y;; two ;;z", {{" one ", false}, {" two ", false}}},
      {";;a;;b;;c", {{"a", false}, {"c", true}}},
      {"before ;; tail", {{" tail", true}}},
      {";;  \t ;;", {}},
      {"`;;` ;;real;;", {{"real", false}}},
      {";;;x", {{";x", true}}},  // three semicolons hold one mark
      {"no marks", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_statements(c.text), c.want) << c.text;
}

TEST(ShortformHeads, SplitAtCommasTrimmed) {
  EXPECT_EQ(split_head_list(" a , b,,c ,"), (Heads{"a", "b", "c"}));
  EXPECT_TRUE(split_head_list(" , ").empty());
}
