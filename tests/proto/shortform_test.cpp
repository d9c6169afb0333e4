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
