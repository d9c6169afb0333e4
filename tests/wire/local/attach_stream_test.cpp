// Reading rules of the attach stream variants and of registry rows that the other
// attach and roster tests leave out.
#include <gtest/gtest.h>

#include <string>

#include "proto/json_codec.hpp"
#include "wire/local/attach_record.hpp"
#include "wire/files/instance.hpp"

namespace qel::wire {
namespace {

std::string attach_fault(std::string_view line) {
  auto r = msg::read_attach_record(line);
  return r ? std::string("(read)") : r.error().message;
}

TEST(AttachStream, VariantFaults) {
  struct Case {
    const char* line;
    const char* message;
  };
  const Case cases[] = {
      {R"(["request",7,0,"control",null,0,null,false,null,1])", "invalid length 9, expected 8 elements in sequence"},
      {R"(["request"])", "invalid length 0, expected struct variant AttachRecord::Request with 8 elements"},
      {R"({"kind":"displaced"})", "missing field `by`"},
      {R"({"kind":"output","seq":1})", "missing field `data_b64`"},
      {R"({"kind":"output"})", "missing field `seq`"},
      {R"({"kind":"output","seq":-1,"data_b64":""})", "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"notice","text":"a","text":"b"})", "duplicate field `text`"},
      {R"({"kind":"notice","text":"a","x":1})", "(read)"},
      {R"({"kind":"request","session_id":1,"from_seq":0,"client":{"version":"1.0.0"}})", "missing field `platform`"},
      {R"({"kind":"request","session_id":1,"from_seq":0,"intent":{"take":null}})", "(read)"},
      {R"({"kind":"seal_ceremony_code","ceremony_id":4})", "(read)"},
  };
  for (const auto& c : cases) EXPECT_EQ(attach_fault(c.line), c.message) << c.line;
}

std::string instance_fault(std::string_view text) {
  auto r = proto::json::parse_record<Instance>(text);
  return r ? std::string("(read)") : r.error().message;
}

TEST(InstanceReader, DefaultsAndFaults) {
  auto bare = proto::json::parse_record<Instance>(R"({"node":"n","status":"Offline","epoch":3})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->bound);
  EXPECT_FALSE(bare->harness_only);
  EXPECT_FALSE(bare->controlled);
  auto keyed = proto::json::parse_record<Instance>(R"({"node":"n","status":{"Suspended":null},"epoch":3})");
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->status, InstanceStatus::Suspended);
  auto max = proto::json::parse_record<Instance>(R"({"node":"n","status":"Active","epoch":18446744073709551615})");
  ASSERT_TRUE(max);

  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({})", "missing field `node`"},
      {R"({"node":"n","epoch":1})", "missing field `status`"},
      {R"({"node":"n","status":"Active","epoch":1,"bound":null})", "invalid type: null, expected a boolean"},
      {R"({"node":"n","node":"n","status":"Active","epoch":1})", "duplicate field `node`"},
      {R"(["n","Active"])", "invalid length 2, expected struct Instance with 15 elements"},
      {R"({"node":"n","status":"Active","epoch":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"node":"n","status":"Active","epoch":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"node":"n","status":"Active","epoch":1,"deep":{"a":[{"b":[[]]}]}})", "(read)"},
  };
  for (const auto& c : cases) {
    std::string got = instance_fault(c.text);
    EXPECT_EQ(got, c.message) << c.text;
  }
  EXPECT_EQ(std::string(proto::json::parse_record<NodeLabel>(R"({"label":"x"})").error().message),
            "missing field `epoch`");
  EXPECT_EQ(std::string(proto::json::parse_record<NodeLabel>(R"([])").error().message),
            "invalid length 0, expected struct NodeLabel with 2 elements");
}

}  // namespace
}  // namespace qel::wire
