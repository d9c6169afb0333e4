#include "wire/local/names.hpp"

#include <gtest/gtest.h>

#include <set>

#include "wire/codec_cases.hpp"
#include "wire/local/msg_net.hpp"
#include "wire/local/msg_seal.hpp"
#include "wire/local/msg_session.hpp"

namespace qel::wire::names {
namespace {

TEST(RecordNames, TextsAndKinds) {
  EXPECT_EQ(record_name("KillReq"), "struct KillReq");
  EXPECT_EQ(record_length_text("KillReq", 1), "struct KillReq with 1 element");
  EXPECT_EQ(record_length_text("SpawnReq", 10), "struct SpawnReq with 10 elements");
  EXPECT_EQ(request_record_for_kind("spawn-fresh"), "SpawnReq");
  EXPECT_EQ(request_record_for_kind("net-dial-submit"), "NetDialReq");
  EXPECT_EQ(request_record_for_kind("spawned"), std::nullopt);
  EXPECT_EQ(request_record_for_kind("Kill"), std::nullopt);
  std::set<std::string_view> kinds;
  for (const auto& r : broker_records())
    for (auto k : r.kinds) EXPECT_TRUE(kinds.insert(k).second) << "kind twice: " << k;
  EXPECT_TRUE(kinds.count("viewer_evicted"));
}

TEST(KeyMatchers, ExactAndInDeclarationOrder) {
  EXPECT_EQ(match_key(spawn_req_keys(), "program"), 0u);
  EXPECT_EQ(match_key(spawn_req_keys(), "install_dir"), 9u);
  EXPECT_EQ(match_key(spawn_req_keys(), "Program"), std::nullopt);
  EXPECT_EQ(match_key(spawn_req_keys(), "prog"), std::nullopt);
  EXPECT_EQ(match_key(seal_ceremony_open_event_keys(), "payload_to_sign_b64"), 5u);
  EXPECT_EQ(match_key(seal_ceremony_open_event_keys(), "payload_to_sign"), std::nullopt);
}

// The records' codecs take their keys from the same lists, in the same order.
TEST(KeyMatchers, ReadersUseTheSameKeys) {
  using namespace qel::wire::testing;
  // A key differing in case is passed over, so the required field is missing.
  expect_fails<msg::SpawnReq>(R"({"Program":"sh","rows":1,"cols":1})", "missing field `program`");
  auto r = read_msg<msg::SealCeremonyOpenEvent>(value_of(
      R"({"session_id":1,"ceremony_id":2,"content_b64":"","subnet":"s","payload_to_sign":"x"})"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->payload_to_sign_b64);
  // Array forms line up with the key lists.
  auto s = read_msg<msg::SpawnReq>(
      value_of(R"(["sh",["-c"],24,80,"ep","/tmp",{"A":"1"},["tr"],"ad","/opt"])"));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->install_dir, "/opt");
  EXPECT_EQ(s->adapter, "ad");
}

TEST(SubscribeOutcomeMatcher, TextOrPosition) {
  auto roles = [](std::string_view text) {
    auto v = proto::json::parse_doc(text);
    auto r = match_subscribe_outcome(*v.root);
    return r ? std::string(subscribe_outcome_spellings()[static_cast<std::size_t>(*r)])
             : r.error().message;
  };
  EXPECT_EQ(roles(R"("viewer")"), "viewer");
  EXPECT_EQ(roles("1"), "viewer");
  EXPECT_EQ(roles("3"), "took_control");
  EXPECT_EQ(roles(R"("Viewer")"),
            "unknown variant `Viewer`, expected one of `controller`, `viewer`, `busy_controlled`, "
            "`took_control`");
  EXPECT_EQ(roles("4"), "invalid value: integer `4`, expected variant index 0 <= i < 4");
  EXPECT_EQ(roles("true"), "invalid type: boolean `true`, expected variant identifier");
  EXPECT_EQ(roles("-1"), "invalid type: integer `-1`, expected variant identifier");
}

}  // namespace
}  // namespace qel::wire::names
