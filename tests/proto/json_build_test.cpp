#include "proto/json_build.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel::proto::json {
namespace {

JsonValue parsed(std::string_view text) {
  auto v = parse_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

// Built documents and the exact bytes their writers give (these are the shapes that
// go to files and pipes: a set member keeps its place, bad UTF-8 becomes U+FFFD).
TEST(JsonBuild, BuiltDocumentsWriteExactBytes) {
  struct Case {
    const char* name;
    std::function<JsonValue()> build;
    std::string compact;
  };
  const Case cases[] = {
      {"empty object", [] { return make_object(); }, "{}"},
      {"null member",
       [] {
         auto o = make_object();
         return set(o, "id", JsonValue());
       },
       R"({"id":null})"},
      {"scalars",
       [] {
         auto o = make_object();
         set(o, "at_ms", make_number(std::numeric_limits<std::uint64_t>::max()));
         set(o, "pid", make_int(-42));
         set(o, "zero", make_int(0));
         return set(o, "ok", make_bool(false));
       },
       R"({"at_ms":18446744073709551615,"pid":-42,"zero":0,"ok":false})"},
      {"set again replaces in place",
       [] {
         auto o = make_object();
         set(o, "a", make_string("1"));
         set(o, "b", make_string("2"));
         return set(o, "a", make_string("3"));
       },
       R"({"a":"3","b":"2"})"},
      {"escapes and bad utf-8",
       [] {
         auto o = make_object();
         return set(o, "k", make_string(std::string("q\"\\\x01\x7f \xc3\xa9 \xe2\x82( \xf0\x9f\x98 \xff", 18)));
       },
       "{\"k\":\"q\\\"\\\\\\u0001\x7f \xc3\xa9 \xef\xbf\xbd( \xef\xbf\xbd \xef\xbf\xbd\"}"},
      {"nested value copied in",
       [] {
         auto inner = make_array();
         push(inner, make_string("x"));
         auto o = make_object();
         set(o, "kind", make_string("seal"));
         set(o, "record", inner);
         push(inner, make_string("not in o"));
         return o;
       },
       R"({"kind":"seal","record":["x"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_compact(c.build()), c.compact) << c.name;
}

TEST(JsonBuild, WholeNumbersReadBySign) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> as_unsigned;
    std::optional<std::int64_t> as_signed;
  };
  constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
  constexpr auto i64_max = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {"0", 0, 0},
      {"5", 5, 5},
      {"-5", std::nullopt, -5},
      {"9223372036854775807", static_cast<std::uint64_t>(i64_max), i64_max},
      {"9223372036854775808", 9223372036854775808ull, std::nullopt},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), std::nullopt},
      {"-9223372036854775808", std::nullopt, i64_min},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1e2", std::nullopt, std::nullopt},
      {"\"5\"", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"[5]", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parsed(c.text);
    EXPECT_EQ(unsigned_of(v), c.as_unsigned) << c.text;
    EXPECT_EQ(signed_of(v), c.as_signed) << c.text;
  }
  EXPECT_EQ(signed_of(make_int(-7)), -7);
  EXPECT_EQ(unsigned_of(make_int(-7)), std::nullopt);
}

TEST(JsonBuild, MembersInTextOrder) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> members;  // key, compact value
    bool has_a;
  };
  const Case cases[] = {
      {R"({})", {}, false},
      {R"({"b":1,"a":[true],"c":{}})", {{"b", "1"}, {"a", "[true]"}, {"c", "{}"}}, true},
      {R"({"b":1,"a":2,"b":3})", {{"b", "3"}, {"a", "2"}}, true},
      {R"({"a":null})", {{"a", "null"}}, true},
      {R"([["a",1]])", {}, false},
      {R"("a")", {}, false},
      {R"(null)", {}, false},
  };
  for (const auto& c : cases) {
    auto v = parsed(c.text);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [k, x] : members(v)) got.emplace_back(k, to_compact(x));
    EXPECT_EQ(got, c.members) << c.text;
    EXPECT_EQ(has_member(v, "a"), c.has_a) << c.text;
    EXPECT_EQ(member(v, "a").has_value(), c.has_a) << c.text;
  }
}

}  // namespace
}  // namespace qel::proto::json
