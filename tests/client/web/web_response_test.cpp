#include "client/web/web_response.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qel::client::webserve {
namespace {

TEST(RangeHeader, OneRangeOrTheWholeBodyOrARefusal) {
  struct Case {
    std::optional<std::string> header;
    std::uint64_t len;
    RangeAnswer want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 10, NoRange{}},
      {"bytes=0-", 0, Unsatisfiable{}},
      {"bytes=0-0", 0, Unsatisfiable{}},
      {"bytes=0-", 10, ByteRange{0, 9}},
      {"bytes=5-2", 10, NoRange{}},
      {"bytes=-0", 10, Unsatisfiable{}},
      {"bytes=-5", 0, Unsatisfiable{}},
      {"bytes=-", 10, NoRange{}},
      {"bytes=0-1,4-5", 10, NoRange{}},
      {"Bytes=0-1", 10, NoRange{}},
      {"items=0-1", 10, NoRange{}},
      {"bytes=12", 10, NoRange{}},
      {" \t bytes= 2 - 4 \n", 10, ByteRange{2, 4}},
      // Unicode white space (a no-break space) is trimmed too.
      {"\u00a0bytes=2-4\u00a0", 10, ByteRange{2, 4}},
      {"bytes=-20", 10, ByteRange{0, 9}},
      {"bytes=-3", 10, ByteRange{7, 9}},
      {"bytes=+3-5", 10, ByteRange{3, 5}},
      {"bytes=3-+5", 10, ByteRange{3, 5}},
      {"bytes=+-5", 10, NoRange{}},
      {"bytes=3-99", 10, ByteRange{3, 9}},
      {"bytes=9-9", 10, ByteRange{9, 9}},
      {"bytes=10-", 10, Unsatisfiable{}},
      {"bytes=10-x", 10, Unsatisfiable{}},  // the start alone settles it
      {"bytes=3-x", 10, NoRange{}},
      {"bytes=a-5", 10, NoRange{}},
      {"bytes=18446744073709551616-", 10, NoRange{}},
      {"bytes=0-18446744073709551616", 10, NoRange{}},
      {"bytes=0-18446744073709551615", 10, ByteRange{0, 9}},
      {"bytes=-18446744073709551615", 10, ByteRange{0, 9}},
  };
  for (const auto& c : cases) {
    auto got = parse_range(c.len, c.header ? std::optional<std::string_view>(*c.header) : std::nullopt);
    EXPECT_EQ(got, c.want) << (c.header ? *c.header : "(none)") << " on " << c.len << " bytes";
  }
}

TEST(HtmlEscape, ReplacesTheFiveCharactersOnceAndNothingElse) {
  EXPECT_EQ(escape_html(""), "");
  EXPECT_EQ(escape_html("a\"b&c'd<e>f"), "a&quot;b&amp;c&#39;d&lt;e&gt;f");
  // An entity already in the text is escaped again, not recognised.
  EXPECT_EQ(escape_html("&amp;"), "&amp;amp;");
  EXPECT_EQ(escape_html("caf\u00e9 \u2014 <\U0001F600>"), "caf\u00e9 \u2014 &lt;\U0001F600&gt;");
}

}  // namespace
}  // namespace qel::client::webserve
