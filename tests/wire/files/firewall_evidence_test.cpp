#include "wire/files/firewall_evidence.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::wire::firewall_evidence {
namespace {

const std::string kRule =
    R"({"name":"qel-core-bootstrap-inbound-tcp","program":"C:\\q\\qel.exe","ports":["5470"],"profile":"Private",)"
    R"("remotes":["LocalSubnet"],"hygiene":true,"enforcement":[0,65535],"sourceType":"Local"})";
const std::string kAddress = R"({"address":"192.168.1.7","prefixLength":24,"addressState":"Preferred"})";

std::string snapshot_with_rule(const std::string& rule) {
  return R"({"active":[)" + rule + R"(],"addresses":[)" + kAddress + "]}";
}

// The rule's text with one member's value replaced (or the member dropped when
// `value` is empty).
std::string rule_with(const std::string& key, const std::string& value) {
  std::string r = kRule;
  auto at = r.find("\"" + key + "\":");
  auto end = at + key.size() + 3;
  int depth = 0;
  while (end < r.size()) {
    char c = r[end];
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') {
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) break;
    ++end;
  }
  if (value.empty()) {
    if (r[end] == ',') ++end;
    else if (r[at - 1] == ',') --at;
    r.erase(at, end - at);
  } else {
    r.replace(at + key.size() + 3, end - at - key.size() - 3, value);
  }
  return r;
}

std::string fault(const std::string& text) {
  auto r = Snapshot::read(text);
  return r ? std::string() : r.error().message;
}

TEST(FirewallEvidence, ReadsTheQueryOutputAndWritesItBack) {
  auto s = Snapshot::read(snapshot_with_rule(kRule));
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->active.size(), 1u);
  const Rule& r = s->active[0];
  EXPECT_EQ(r.name, "qel-core-bootstrap-inbound-tcp");
  EXPECT_EQ(r.program, "C:\\q\\qel.exe");
  EXPECT_EQ(r.ports, std::vector<std::string>{"5470"});
  EXPECT_TRUE(r.hygiene);
  EXPECT_EQ(r.enforcement, (std::vector<std::uint16_t>{0, 65535}));
  EXPECT_EQ(r.source_type, "Local");
  ASSERT_EQ(s->addresses.size(), 1u);
  EXPECT_EQ(s->addresses[0], (Address{"192.168.1.7", 24, "Preferred"}));
  EXPECT_EQ(write_snapshot(*s), snapshot_with_rule(kRule));
  auto back = Snapshot::read(write_snapshot(*s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *s);

  auto empty = Snapshot::read(R"({"active":[],"addresses":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->active.empty() && empty->addresses.empty());

  // The array forms, in declaration order.
  auto arr = Snapshot::read(R"([[["n","",[],"Any",[],false,[],"GroupPolicy"]],[["10.0.0.1",32,"Tentative"]]])");
  ASSERT_TRUE(arr) << arr.error().text();
  EXPECT_EQ(arr->active[0].source_type, "GroupPolicy");
  EXPECT_EQ(arr->addresses[0].prefix_length, 32);
}

TEST(FirewallEvidence, EveryKeyIsRequiredAndEveryWidthHolds) {
  struct Case {
    std::string text;
    std::string fail;
  };
  const std::vector<Case> cases = {
      {snapshot_with_rule(rule_with("program", R"("")")), ""},
      {snapshot_with_rule(rule_with("enforcement", "[]")), ""},
      {snapshot_with_rule(kRule.substr(0, kRule.size() - 1) + R"(,"later":{"x":[1]}})"), ""},
      {R"({"active":null,"addresses":[]})", "invalid type: null, expected a sequence"},
      {R"({"addresses":[]})", "missing field `active`"},
      {R"({"active":[]})", "missing field `addresses`"},
      {R"({"active":[],"active":[],"addresses":[]})", "duplicate field `active`"},
      {snapshot_with_rule(rule_with("sourceType", "")), "missing field `sourceType`"},
      {snapshot_with_rule(rule_with("sourceType", "") .insert(1, R"("SourceType":"Local",)")),
       "missing field `sourceType`"},
      {snapshot_with_rule(rule_with("name", "")), "missing field `name`"},
      {snapshot_with_rule(rule_with("ports", R"("5470")")), "invalid type: string \"5470\", expected a sequence"},
      {snapshot_with_rule(rule_with("remotes", "null")), "invalid type: null, expected a sequence"},
      {snapshot_with_rule(rule_with("enforcement", "[65536]")),
       "invalid value: integer `65536`, expected u16"},
      {snapshot_with_rule(rule_with("enforcement", "[-1]")), "invalid value: integer `-1`, expected u16"},
      {snapshot_with_rule(rule_with("enforcement", "[1.5]")),
       "invalid type: floating point `1.5`, expected u16"},
      {snapshot_with_rule(rule_with("hygiene", R"("True")")),
       "invalid type: string \"True\", expected a boolean"},
      {snapshot_with_rule(R"(["n","",[],"Any",[],false,[]])"),
       "invalid length 7, expected struct Rule with 8 elements"},
      {snapshot_with_rule(R"(["n","",[],"Any",[],false,[],"Local",1])"), "trailing characters"},
      {snapshot_with_rule("7"), "invalid type: integer `7`, expected struct Rule"},
      {R"({"active":[],"addresses":[{"address":"a","prefixLength":256,"addressState":"s"}]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"active":[],"addresses":[{"address":"a","prefixLength":32,"addressState":"s","x":0}]})", ""},
      {R"({"active":[],"addresses":[{"address":"a","addressState":"s"}]})", "missing field `prefixLength`"},
      {R"({"active":[],"addresses":[["a",1]]})", "invalid length 2, expected struct Address with 3 elements"},
      {R"("evidence")", "invalid type: string \"evidence\", expected struct Snapshot"},
      {R"([[]])", "invalid length 1, expected struct Snapshot with 2 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault(c.text), c.fail) << c.text;
}

TEST(FirewallEvidence, QueryOutputLosesItsMarksAndLineEnd) {
  auto s = decode_query_output("\xEF\xBB\xBF\xEF\xBB\xBF" + snapshot_with_rule(kRule) + "\r\n");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->active.size(), 1u);
  auto bad = decode_query_output("\xEF\xBB\xBF{\"active\":[]}\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "Cannot decode NetSecurity bootstrap rule evidence: missing field `addresses` at line 1 column 13");
  EXPECT_FALSE(decode_query_output(R"({"active":[],"addresses":[]} x)"));
}

TEST(FirewallEvidence, KeysAndExpectingTexts) {
  EXPECT_EQ(Rule::match_key("name"), 0u);
  EXPECT_EQ(Rule::match_key("sourceType"), 7u);
  EXPECT_FALSE(Rule::match_key("SourceType"));
  EXPECT_EQ(expecting_text(Record::Snapshot), "struct Snapshot");
  EXPECT_EQ(expecting_text(Record::Rule), "struct Rule");
  EXPECT_EQ(expecting_text(Record::Address), "struct Address");
  auto a = Address::read(kAddress);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->address_state, "Preferred");
  auto r = Rule::read(kRule);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->profile, "Private");
}

}  // namespace
}  // namespace qel::wire::firewall_evidence
