#include "wire/local/msg_digest.hpp"

#include <gtest/gtest.h>

#include "wire/msg_test_util.hpp"

namespace qel::wire::msg {
namespace {

using testing::fails_with;
using testing::reads_as;
using testing::round_trip;
using E = DigestEntry;

TEST(DigestRecords, RoundTrip) {
  Turn t{"hi",
         {E{E::Agent{"hello", 3, {}}}, E{E::ToolSprint{{ToolUse{"Bash", "ls"}}, {}, "t1"}},
          E{E::Context{"note", "body", {}}}},
         7,
         false};
  round_trip(t, R"({"input":"hi","entries":[{"Agent":{"text":"hello","seq":3}},)"
                R"({"ToolSprint":{"tools":[{"name":"Bash","arg":"ls"}],"ts":"t1"}},)"
                R"({"Context":{"kind":"note","body":"body","ts":null}}],"input_seq":7})");
  round_trip(Turn{{}, {E{E::Boundary{"clear", {}}}}, {}, true},
             R"({"input":null,"entries":[{"Boundary":{"kind":"clear","ts":null}}],"partial":true})");
  round_trip(Digest{{}}, R"({"turns":[]})");
  round_trip(DigestReq{"ep", 0, {}}, R"({"id":"ep","from_version":0,"over":{}})");
  round_trip(DigestReq{"ep", 4, DigestOverride{5, 200, false}},
             R"({"id":"ep","from_version":4,"over":{"window_turns":5,"arg_truncation":200,"sprint_collapse":false}})");
  round_trip(DigestResult{{}, 0}, R"({"version":0})");
  round_trip(DigestResult{Digest{{Turn{"x", {}, {}, false}}}, 1},
             R"({"digest":{"turns":[{"input":"x","entries":[]}]},"version":1})");
  round_trip(DigestUpdate{2, 1, {}}, R"({"version":2,"from":1,"turns":[]})");
}

TEST(DigestRecords, ReadRules) {
  reads_as(R"({"id":"ep"})", DigestReq{"ep", 0, {}});
  reads_as(R"(["ep"])", DigestReq{"ep", 0, {}});
  reads_as(R"([null,200])", DigestOverride{{}, 200, {}});
  reads_as(R"({})", DigestResult{});
  reads_as(R"([])", DigestResult{});
  reads_as(R"({"entries":[]})", Turn{});
  reads_as(R"([null,[],null])", Turn{});
  reads_as(R"({"entries":[{"Agent":{"text":"a"}}]})", Turn{{}, {E{E::Agent{"a", {}, {}}}}, {}, false});
  reads_as(R"({"entries":[{"ToolSprint":{"tools":[["n","a"]]}}]})",
           Turn{{}, {E{E::ToolSprint{{ToolUse{"n", "a"}}, {}, {}}}}, {}, false});
  fails_with<DigestReq>({
      {R"({})", "missing field `id`"},
      {R"({"id":"ep","over":null})", "invalid type: null, expected struct DigestOverride"},
      {R"({"id":"ep","from_version":null})", "invalid type: null, expected u64"},
  });
  fails_with<DigestOverride>({{R"({"window_turns":-1})", "invalid value: integer `-1`, expected u64"}});
  fails_with<Turn>({
      {R"({"input":"x"})", "missing field `entries`"},
      {R"([null,[]])", "invalid length 2, expected struct Turn with 4 elements"},
      {R"({"entries":[],"partial":null})", "invalid type: null, expected a boolean"},
      {R"({"entries":[{"Agent":["a"]}]})", "invalid type: sequence, expected struct variant"},
      {R"({"entries":["Agent"]})", "invalid type: unit variant, expected struct variant"},
      {R"({"entries":["Nope"]})",
       "unknown variant `Nope`, expected one of `Agent`, `ToolSprint`, `Boundary`, `Context`"},
      {R"({"entries":[{"Agent":{"text":"a"},"Context":{"kind":"k","body":"b"}}]})",
       "invalid value: map, expected map with a single key"},
      {R"({"entries":[{}]})", "invalid value: map, expected map with a single key"},
      {R"({"entries":[{"Thought":{}}]})",
       "unknown variant `Thought`, expected one of `Agent`, `ToolSprint`, `Boundary`, `Context`"},
      {R"({"entries":[3]})", "invalid type: integer `3`, expected string or map"},
      {R"({"entries":[{"ToolSprint":{}}]})", "missing field `tools`"},
      {R"({"entries":[{"Context":{"kind":"k"}}]})", "missing field `body`"},
      {R"({"entries":[{"Agent":{"text":null}}]})", "invalid type: null, expected a string"},
  });
  fails_with<Digest>({
      {R"({"turns":null})", "invalid type: null, expected a sequence"},
      {R"([])", "invalid length 0, expected struct Digest with 1 element"},
  });
  fails_with<ToolUse>({{R"(["n"])", "invalid length 1, expected struct ToolUse with 2 elements"}});
  fails_with<DigestUpdate>({{R"({"version":1,"turns":[]})", "missing field `from`"}});
}

}  // namespace
}  // namespace qel::wire::msg

namespace qel::wire::msg {
namespace {

TEST(SnapshotPayload, ReadsFromTextAsFromAParsedValue) {
  const std::string text =
      R"({"digest":{"turns":[{"input":"q","entries":[{"ToolSprint":{"tools":[{"name":"n","arg":""}],"seq":3}},)"
      R"({"Boundary":{"kind":"clear","ts":null}}],"input_seq":2,"partial":true,"extra":{"x":[1]}}]},"version":9})";
  auto from_text = parse_msg<SnapshotPayload>(text);
  ASSERT_TRUE(from_text) << from_text.error().text();
  auto value = proto::json::parse_value(text);
  ASSERT_TRUE(value);
  auto from_value = read_msg<SnapshotPayload>(*value);
  ASSERT_TRUE(from_value) << from_value.error().text();
  EXPECT_EQ(*from_text, *from_value);
  EXPECT_EQ(from_text->version, 9u);
  EXPECT_TRUE(from_text->digest.turns[0].partial);

  struct Case {
    std::string_view text;
    std::string_view error;
  } bad[] = {
      {R"({"digest":{"turns":[]},"version":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"digest":{"turns":[]},"version":"1"})", "invalid type: string \"1\", expected u64"},
      {R"({"digest":{"turns":[{"entries":[],"partial":null}]},"version":1})", "invalid type: null, expected a boolean"},
      {R"({"digest":{"turns":[{"entries":[]},{"input":"x"},{"entries":[]}]},"version":1})", "missing field `entries`"},
      {R"({"version":1})", "missing field `digest`"},
  };
  for (const auto& c : bad) {
    auto r = parse_msg<SnapshotPayload>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << c.text << " -> " << r.error().text();
  }
}

}  // namespace
}  // namespace qel::wire::msg
