#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/shortform.hpp"

using namespace qel::proto::shortform;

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
  EXPECT_EQ(text.substr(r[2].start, r[2].end - r[2].start), "``c``");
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
