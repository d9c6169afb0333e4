#include <gtest/gtest.h>

#include <string>

#include "proto/addr.hpp"
#include "proto/identity.hpp"

using namespace qel::proto;
using addr::AddrPart;
using identity::IdError;

namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kAllowedTail =
    " (allowed: A-Z a-z 0-9 - _ and Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)";

std::string bad_char_msg(std::string_view quoted, std::size_t pos) {
  return "endpoint id has a disallowed character " + std::string(quoted) + " at position " + std::to_string(pos) +
         kAllowedTail;
}

}  // namespace

TEST(EndpointId, ValidIds) {
  const std::string valid[] = {
      "a",
      "Alice-01_x",
      repeat("a", 64),
      repeat("\u6771", 64),  // 64 Kanji, 192 bytes
      "\u30a2\u30ea\u30b9",  // Katakana
      "\u3042",              // Hiragana
      "\u6771\u4eac",        // Kanji
      "\u4e00\u9fff\u3040\u30ff",  // range edges
  };
  for (const std::string& id : valid) EXPECT_TRUE(identity::check_endpoint_id(id).has_value()) << id;
}

TEST(EndpointId, FaultsWithExactMessages) {
  struct Case {
    std::string text;
    IdError error;
    std::string message;
  };
  const Case cases[] = {
      {"", {IdError::Empty{}}, "endpoint id must not be empty"},
      {repeat("a", 65), {IdError::TooLong{65, 64}}, "endpoint id too long (65 chars; max 64)"},
      {repeat("\u6771", 65), {IdError::TooLong{65, 64}}, "endpoint id too long (65 chars; max 64)"},
      // length is counted before any character is looked at
      {repeat("@", 70), {IdError::TooLong{70, 64}}, "endpoint id too long (70 chars; max 64)"},
      {"a b", {IdError::BadChar{U' ', 1}}, bad_char_msg("' '", 1)},
      {"\u00e9t\u00e9", {IdError::BadChar{U'\u00e9', 0}}, bad_char_msg("'\u00e9'", 0)},
      {"\uff21", {IdError::BadChar{U'\uff21', 0}}, bad_char_msg("'\uff21'", 0)},
      {"\u6771:x", {IdError::BadChar{U':', 1}}, bad_char_msg("':'", 1)},
      {"a@", {IdError::BadChar{U'@', 1}}, bad_char_msg("'@'", 1)},
      {"ab\tc", {IdError::BadChar{U'\t', 2}}, bad_char_msg("'\\t'", 2)},
      {"x\n", {IdError::BadChar{U'\n', 1}}, bad_char_msg("'\\n'", 1)},
      {std::string("a\0b", 3), {IdError::BadChar{0, 1}}, bad_char_msg("'\\0'", 1)},
      {"a'", {IdError::BadChar{U'\'', 1}}, bad_char_msg("'\\''", 1)},
      {"a\\", {IdError::BadChar{U'\\', 1}}, bad_char_msg("'\\\\'", 1)},
      {"a\x7f", {IdError::BadChar{0x7f, 1}}, bad_char_msg("'\\u{7f}'", 1)},
      {"a\u200b", {IdError::BadChar{0x200b, 1}}, bad_char_msg("'\\u{200b}'", 1)},
      // bytes that are not UTF-8: the first faulty byte, shown as the replacement character
      {"\u6771\xff", {IdError::BadChar{U'\ufffd', 1}}, bad_char_msg("'\ufffd'", 1)},
      {"ab\xe6\x9d", {IdError::BadChar{U'\ufffd', 2}}, bad_char_msg("'\ufffd'", 2)},
  };
  for (const Case& c : cases) {
    auto r = identity::check_endpoint_id(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(identity::fmt_id_error(r.error()), c.message);
  }
}

TEST(EndpointId, DebugForms) {
  EXPECT_EQ((IdError{IdError::Empty{}}).debug(), "Empty");
  EXPECT_EQ((IdError{IdError::TooLong{65, 64}}).debug(), "TooLong { len: 65, max: 64 }");
  EXPECT_EQ((IdError{IdError::BadChar{U':', 3}}).debug(), "BadChar { ch: ':', pos: 3 }");
  EXPECT_EQ((addr::AddrError{AddrPart::Node, {IdError::Empty{}}}).debug(),
            "AddrError { part: Node, source: Empty }");
  EXPECT_EQ((addr::AddrError{AddrPart::Subnet, {IdError::BadChar{U'\'', 0}}}).debug(),
            "AddrError { part: Subnet, source: BadChar { ch: '\\'', pos: 0 } }");
}

TEST(Address, ParsesQualifiers) {
  struct Case {
    std::string text;
    addr::MeshAddress want;
  };
  const Case cases[] = {
      {"alice", {"alice", std::nullopt, std::nullopt}},
      {"ops:alice", {"alice", "ops", std::nullopt}},
      {"alice@n1", {"alice", std::nullopt, "n1"}},
      {"ops:alice@n1", {"alice", "ops", "n1"}},
      {"\u6771:\u30a2@\u4eac", {"\u30a2", "\u6771", "\u4eac"}},
  };
  for (const Case& c : cases) {
    auto r = addr::parse_address(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(r->to_string(), c.text);
  }
  EXPECT_TRUE(addr::parse_address("ops:alice@n1")->fully_qualified());
  EXPECT_FALSE(addr::parse_address("ops:alice")->fully_qualified());
  EXPECT_FALSE(addr::parse_address("alice@n1")->fully_qualified());
}

TEST(Address, FaultsNameTheFirstFailingPart) {
  struct Case {
    std::string text;
    AddrPart part;
    IdError source;
    std::string message;
  };
  const Case cases[] = {
      {"", AddrPart::Id, {IdError::Empty{}}, "invalid endpoint id: endpoint id must not be empty"},
      {"@n1", AddrPart::Id, {IdError::Empty{}}, "invalid endpoint id: endpoint id must not be empty"},
      {":alice", AddrPart::Subnet, {IdError::Empty{}}, "invalid subnet qualifier: endpoint id must not be empty"},
      {"alice@", AddrPart::Node, {IdError::Empty{}}, "invalid node qualifier: endpoint id must not be empty"},
      // split at the last '@': the first one stays in the endpoint id
      {"a@b@c", AddrPart::Id, {IdError::BadChar{U'@', 1}}, "invalid endpoint id: " + bad_char_msg("'@'", 1)},
      // split at the first ':': the second one stays in the endpoint id
      {"s:ab:c", AddrPart::Id, {IdError::BadChar{U':', 2}}, "invalid endpoint id: " + bad_char_msg("':'", 2)},
      // '@' before ':': the colon belongs to the node qualifier
      {"alice@n:1", AddrPart::Node, {IdError::BadChar{U':', 1}}, "invalid node qualifier: " + bad_char_msg("':'", 1)},
      {" alice", AddrPart::Id, {IdError::BadChar{U' ', 0}}, "invalid endpoint id: " + bad_char_msg("' '", 0)},
      {"alice@n1 ", AddrPart::Node, {IdError::BadChar{U' ', 2}}, "invalid node qualifier: " + bad_char_msg("' '", 2)},
      {" ops:alice", AddrPart::Subnet, {IdError::BadChar{U' ', 0}},
       "invalid subnet qualifier: " + bad_char_msg("' '", 0)},
      // faults in every part: the endpoint id is reported
      {"s s:a a@n n", AddrPart::Id, {IdError::BadChar{U' ', 1}}, "invalid endpoint id: " + bad_char_msg("' '", 1)},
      {"s s:a@n n", AddrPart::Subnet, {IdError::BadChar{U' ', 1}},
       "invalid subnet qualifier: " + bad_char_msg("' '", 1)},
      {"ops:alice@" + repeat("n", 65), AddrPart::Node, {IdError::TooLong{65, 64}},
       "invalid node qualifier: endpoint id too long (65 chars; max 64)"},
  };
  for (const Case& c : cases) {
    auto r = addr::parse_address(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().part, c.part) << c.text;
    EXPECT_EQ(r.error().source, c.source) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(addr::fmt_addr_error(r.error()), c.message);
  }
}

TEST(EndpointTypeText, EveryTextMapsToAKind) {
  using K = EndpointType::Kind;
  struct Case {
    std::string text;
    EndpointType want;
  };
  const Case cases[] = {
      {"ready_agent", {K::ReadyAgent, ""}},
      {"live_agent", {K::LiveAgent, ""}},
      {"psyche", {K::Psyche, ""}},
      {"worker", {K::Worker, ""}},
      {"qel_node", {K::QelNode, ""}},
      {"presence_channel", {K::PresenceChannel, ""}},
      {"shell:bash", EndpointType::shell_adapter("bash")},
      {"shell:", EndpointType::shell_adapter("")},
      {"shell:pwsh:7", EndpointType::shell_adapter("pwsh:7")},
      {"shell", EndpointType::custom("shell")},
      {"Ready_Agent", EndpointType::custom("Ready_Agent")},
      {"READY_AGENT", EndpointType::custom("READY_AGENT")},
      {" worker", EndpointType::custom(" worker")},
      {"gateway", EndpointType::custom("gateway")},
      {"", EndpointType::custom("")},
  };
  for (const Case& c : cases) {
    const EndpointType t = parse_endpoint_type(c.text);
    EXPECT_EQ(t, c.want) << c.text;
    EXPECT_EQ(to_text(t), c.text);
    EXPECT_EQ(addr::parse_endpoint_type(c.text), t);
  }
}
