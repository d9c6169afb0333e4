// Reading the broker's replies and events as the client does: absent fields, nulls,
// short array forms and the exact failure texts.
#include <gtest/gtest.h>

#include "wire/codec_cases.hpp"
#include "wire/local/events.hpp"
#include "wire/local/msg_net.hpp"
#include "wire/local/msg_pair.hpp"
#include "wire/local/msg_seal.hpp"
#include "wire/local/msg_session.hpp"

namespace qel::wire::msg {
namespace {

using namespace qel::wire::testing;

TEST(SessionReplies, ReadingTable) {
  run_cases({
      {fail_text<SpawnConflict>, R"({"session_id":7})", ""},
      {fail_text<SpawnConflict>, R"({"endpoint":"e"})", "missing field `session_id`"},
      {fail_text<SpawnConflict>, R"(["e"])", "invalid length 1, expected struct SpawnConflict with 2 elements"},
      {fail_text<BrainRestarted>, "{}", ""},
      {fail_text<BrainRestarted>, "[]", ""},
      {fail_text<BrainRestarted>, "[true,1]", "invalid length 2, expected fewer elements in array"},
      {fail_text<BroughtUpReply>, R"({"outcome":"refused"})", ""},
      {fail_text<BroughtUpReply>, R"(["refused"])", ""},
      {fail_text<BroughtUpReply>, R"({"outcome":"refused","admit":null})", ""},
      {fail_text<BroughtUpReply>, R"({"outcome":"refused","detail":null})", "invalid type: null, expected a string"},
      {fail_text<NetStatusReply>, R"({"enabled":false})", ""},
      {fail_text<NetStatusReply>, R"({"node_id_hex":"ab"})", "missing field `enabled`"},
      {fail_text<EndpointInjected>, R"({"endpoint":"e","delivered":true})", ""},
      {fail_text<EndpointInjected>, R"(["e"])", "invalid length 1, expected struct EndpointInjected with 3 elements"},
      {fail_text<StallEvictsReply>, "{}", ""},
      {fail_text<StallEvictsReply>, "[]", ""},
      {fail_text<ViewerEvictedEvent>, "[]", "invalid length 0, expected struct ViewerEvictedEvent with 1 element"},
      {fail_text<DisplacedEvent>, R"({"session_id":1})", "missing field `by`"},
  });
  expect_reads<SpawnConflict>(R"({"session_id":7})", {"", 7});
  expect_reads<BroughtUpReply>(R"(["refused"])", {"refused", "", 0, {}});
  expect_reads<NetStatusReply>(R"({"enabled":false})", {false, {}, {}, 0, 0, 0});
  expect_reads<StallEvictsReply>("[5]", {5, 0});
}

TEST(SubscribedReply, RoleFromHeldBackKeys) {
  using K = SubscribeOutcome::Kind;
  expect_reads<SubscribedReply>(R"({"session_id":1,"role":"viewer"})", {1, {K::Viewer, ""}, {}});
  expect_reads<SubscribedReply>(R"({"session_id":1,"role":1})", {1, {K::Viewer, ""}, {}});
  expect_reads<SubscribedReply>(R"({"role":"controller","by":"x","session_id":1,"note":"n"})",
                                {1, {K::Controller, ""}, "n"});
  expect_reads<SubscribedReply>(R"({"session_id":1,"role":"busy_controlled","by":"rc"})",
                                {1, {K::BusyControlled, "rc"}, {}});
  run_cases({
      {fail_text<SubscribedReply>, R"({"session_id":1,"role":"busy_controlled"})", "missing field `by`"},
      {fail_text<SubscribedReply>, R"({"session_id":1,"role":"busy_controlled","by":1})",
       "invalid type: integer `1`, expected a string"},
      {fail_text<SubscribedReply>, R"({"role":"viewer"})", "missing field `session_id`"},
      {fail_text<SubscribedReply>, R"({"role":"Viewer"})", "missing field `session_id`"},
      {fail_text<SubscribedReply>, R"({"session_id":1})", "missing field `role`"},
      {fail_text<SubscribedReply>, R"({"session_id":1,"role":"Viewer"})",
       "unknown variant `Viewer`, expected one of `controller`, `viewer`, `busy_controlled`, `took_control`"},
      {fail_text<SubscribedReply>, R"({"session_id":1,"role":4})",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {fail_text<SubscribedReply>, R"({"session_id":1,"role":true})",
       "invalid type: boolean `true`, expected variant identifier"},
      {fail_text<SubscribedReply>, R"([1,"viewer"])", "invalid type: sequence, expected struct SubscribedReply"},
  });
}

TEST(NetStreamReplies, ReadingTable) {
  run_cases({
      {fail_text<NetStreamOpened>, R"({"stream_id":5,"conn_id":2})", ""},
      {fail_text<NetStreamOpened>, "[5,2]", ""},
      {fail_text<NetStreamOpened>, "[5]", "invalid length 1, expected struct NetStreamOpened with 5 elements"},
      {fail_text<NetStreamOpened>, R"({"stream_id":5,"conn_id":2,"op_id":null})", ""},
      {fail_text<NetStreamOpened>, R"({"stream_id":5,"conn_id":2,"applied_now":null})",
       "invalid type: null, expected a boolean"},
      {fail_text<NetStreamsReply>, "{}", ""},
      {fail_text<NetStreamsReply>, "[]", ""},
      {fail_text<NetStreamsReply>, R"({"streams":null})", "invalid type: null, expected a sequence"},
      {fail_text<NetStreamsReply>, "[[],[]]", "invalid length 2, expected fewer elements in array"},
      {fail_text<NetStreamsReply>, R"({"streams":[[1,2,"a",3],{"stream_id":1,"conn_id":2,"remote_id_hex":"a"}]})",
       "missing field `next_seq`"},
      {fail_text<NetPresenceEvent>, R"({"seq":1,"kind":"connected","conn_id":2,"remote_id_hex":"a"})", ""},
      {fail_text<NetPresenceEvent>, R"({"seq":1,"conn_id":2,"remote_id_hex":"a"})", "missing field `kind`"},
      {fail_text<NetPresenceEvent>, R"([1,"connected",2])",
       "invalid length 3, expected struct NetPresenceEvent with 6 elements"},
      {fail_text<NetStreamRetired>, R"({"stream_id":9})", ""},
      {fail_text<NetStreamRetired>, "[9,true,1]", "invalid length 3, expected fewer elements in array"},
      {fail_text<NetStreamRetired>, R"({"removed":true})", "missing field `stream_id`"},
      {fail_text<NetStreamUnsubscribed>, R"({"stream_id":9,"removed":null})", "invalid type: null, expected a boolean"},
      {fail_text<NetStreamOpenerReply>, R"({"stream_id":1,"opener_b64":null,"extra":[1]})", ""},
      {fail_text<NetStreamOpenerReply>, R"({"stream_id":-1})", "invalid value: integer `-1`, expected u64"},
      {fail_text<NetStreamOpenerReply>, R"({"stream_id":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {fail_text<NetStreamOpenerReply>, R"({"stream_id":"7"})", "invalid type: string \"7\", expected u64"},
      {fail_text<NetStreamOpenerReply>, "true", "invalid type: boolean `true`, expected struct NetStreamOpenerReply"},
  });
  expect_reads<NetStreamOpened>("[5,2]", {5, 2, {}, false});
  expect_reads<NetStreamRetired>("[9,true]", {9, true});
  NetPresenceEvent ev{1, "connected", 2, "a", {}, value_of(R"({"id":"a","addrs":[{"Relay":"r"}]})")};
  expect_reads<NetPresenceEvent>(
      R"({"seq":1,"kind":"connected","conn_id":2,"remote_id_hex":"a","remote_addr":{"id":"a","addrs":[{"Relay":"r"}]}})",
      ev);
  ev.remote_addr = value_of(R"("text")");
  expect_reads<NetPresenceEvent>(R"([1,"connected",2,"a",null,"text"])", ev);
}

TEST(SealCeremonyReplies, ReadingTable) {
  run_cases({
      {fail_text<SealCeremonyReply>, R"({"outcome":"refused"})", ""},
      {fail_text<SealCeremonyReply>, R"(["refused"])", ""},
      {fail_text<SealCeremonyReply>, "[]", "invalid length 0, expected struct SealCeremonyReply with 3 elements"},
      {fail_text<SealCeremonyReply>, R"({"outcome":"admitted","token":null})", ""},
      {fail_text<SealCeremonyReply>, R"({"outcome":"admitted","detail":null})", "invalid type: null, expected a string"},
      {fail_text<SealCeremonyOpenEvent>, R"({"session_id":1,"ceremony_id":2,"content_b64":"%%","subnet":"s"})", ""},
      {fail_text<SealCeremonyOpenEvent>, R"([1,2,"","s"])", ""},
      {fail_text<SealCeremonyOpenEvent>, R"([1,2,""])",
       "invalid length 3, expected struct SealCeremonyOpenEvent with 8 elements"},
      {fail_text<SealCeremonyOpenEvent>, R"([1,2,"","s",null,null,null,false,1])",
       "invalid length 9, expected fewer elements in array"},
      {fail_text<SealCeremonyOpenEvent>, R"({"session_id":1,"ceremony_id":2,"content_b64":""})", "missing field `subnet`"},
      {fail_text<SealCeremonyOpenEvent>, R"({"session_id":1,"ceremony_id":2,"content_b64":"","subnet":"s","offer_enroll":null})",
       "invalid type: null, expected a boolean"},
      {fail_text<SealCeremonyResultEvent>, R"([1,2,"admitted"])", ""},
      {fail_text<SealCeremonyResultEvent>, R"({"session_id":1,"ceremony_id":-3,"outcome":"x"})",
       "invalid value: integer `-3`, expected u64"},
      {fail_text<SealCeremonyResultEvent>, R"({"session_id":1,"ceremony_id":2,"outcome":"anything"})", ""},
  });
  expect_reads<SealCeremonyReply>(R"(["refused"])", {"refused", "", {}});
  expect_reads<SealCeremonyOpenEvent>(R"([1,2,"","s"])", {1, 2, B64{""}, "s", {}, {}, {}, false});
  expect_reads<SealCeremonyResultEvent>(R"([1,2,"admitted"])", {1, 2, "admitted", ""});
}

TEST(BrokerReplies, ReadingTable) {
  run_cases({
      {fail_text<Spawned>, R"({"session_id":1})", ""},
      {fail_text<Spawned>, "[1]", ""},
      {fail_text<Spawned>, "[1,null]", ""},
      {fail_text<Spawned>, R"({"session_id":1,"extra":{}})", ""},
      {fail_text<Spawned>, "[]", "invalid length 0, expected struct Spawned with 2 elements"},
      {fail_text<ExitEvent>, R"({"session_id":1,"code":-1})", ""},
      {fail_text<ExitEvent>, R"({"session_id":1,"code":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {fail_text<ExitEvent>, R"({"session_id":1,"code":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {fail_text<ExitEvent>, R"({"session_id":1,"code":1.0})", "invalid type: floating point `1.0`, expected i32"},
      {fail_text<SizeEvent>, R"({"session_id":1,"rows":65535,"cols":1})", ""},
      {fail_text<SizeEvent>, R"({"session_id":1,"rows":65536,"cols":1})", "invalid value: integer `65536`, expected u16"},
      {fail_text<SizeEvent>, "[1,2]", "invalid length 2, expected struct SizeEvent with 3 elements"},
      {fail_text<OutputEvent>, R"({"session_id":1,"seq":2,"data_b64":""})", ""},
      {fail_text<OutputEvent>, R"({"session_id":1,"seq":2,"data_b64":"","sync":null})", "invalid type: null, expected a boolean"},
      {fail_text<AppliedEvent>, "[1,2]", ""},
      {fail_text<ErrorEvent>, "[]", "invalid length 0, expected struct ErrorEvent with 1 element"},
      {fail_text<MetMember>, R"({"session_id":1})", "missing field `member_hex`"},
      {fail_text<NetDialed>, R"({"conn_id":1,"remote_id_hex":"a"})", ""},
      {fail_text<NetSent>, "[1]", "invalid length 1, expected struct NetSent with 3 elements"},
      {fail_text<NetStreamData>, R"({"stream_id":1,"seq":2})", "missing field `data_b64`"},
      {fail_text<NetStreamEof>, "[1,2]", ""},
      {fail_text<NetStreamInfo>, R"([1,2,"a",3])", ""},
      {fail_text<NetStreamInfo>, R"([1,2,"a",3,false,false,0,"durable",1])",
       "invalid length 9, expected fewer elements in array"},
      {fail_text<PairJoinReply>, R"({"ok":false})", ""},
      {fail_text<PairJoinReply>, R"({"detail":"x"})", "missing field `ok`"},
      {fail_text<SessionsReply>, R"({"sessions":null})", "invalid type: null, expected a sequence"},
      {fail_text<SessionsReply>, R"({"bringing_up":null})", "invalid type: null, expected a sequence"},
      {fail_text<SessionsReply>, "{}", ""},
      {fail_text<SessionsReply>, "[]", ""},
      {fail_text<SessionsReply>, R"({"sessions":[{"endpoint":"e"}]})", "missing field `session_id`"},
      {fail_text<SessionsReply>, R"({"bringing_up":[1]})", "invalid type: integer `1`, expected a string"},
      {fail_text<BrokerImageReply>, "{}", ""},
      {fail_text<BrokerImageReply>, "[]", ""},
      {fail_text<BrokerImageReply>, R"({"version":null})", "invalid type: null, expected a string"},
      {fail_text<CoordinatorImageReply>, R"({"version":null})", ""},
      {fail_text<CoordinatorImageReply>, "[]", ""},
      {fail_text<CoordinatorImageAnnounceReply>, "[]", ""},
  });
  expect_reads<Spawned>("[1,null]", {1, {}});
  expect_reads<ExitEvent>(R"({"session_id":1,"code":-1})", {1, -1});
  expect_reads<OutputEvent>(R"({"session_id":1,"seq":2,"data_b64":"eA=="})", {1, 2, B64{"eA=="}, false});
  NetDialed nd{1, "a", {}, false, {}};
  expect_reads<NetDialed>(R"({"conn_id":1,"remote_id_hex":"a"})", nd);
  nd.remote_addr = value_of(R"({"id":"a","addrs":[]})");
  expect_reads<NetDialed>(R"({"conn_id":1,"remote_id_hex":"a","remote_addr":{"id":"a","addrs":[]}})", nd);
  expect_reads<NetStreamInfo>(R"([1,2,"a",3])", {1, 2, "a", 3, false, false, 0, StreamLifetime::Durable});
  expect_reads<PairJoinReply>(R"({"ok":false})", {false, {}, {}, ""});
  expect_reads<BrokerImageReply>("{}", {"", {}, {}});
  expect_reads<SessionInfo>("[4]", {4, "", 0, {}, {}, "", 0});
}

}  // namespace
}  // namespace qel::wire::msg
