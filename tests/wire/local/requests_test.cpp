// Reading the broker's requests and the hello as the broker does.
#include <gtest/gtest.h>

#include "wire/codec_cases.hpp"
#include "wire/local/envelope.hpp"
#include "wire/local/msg_net.hpp"
#include "wire/local/msg_pair.hpp"
#include "wire/local/msg_seal.hpp"
#include "wire/local/msg_session.hpp"

namespace qel::wire::msg {
namespace {

using namespace qel::wire::testing;

TEST(StreamAndSealRequests, ReadingTable) {
  run_cases({
      {fail_text<PairCodeSubmit>, R"({"code":"1"})", "missing field `session_id`"},
      {fail_text<PairCodeSubmit>, R"({"session_id":-1,"code":"1"})", "invalid value: integer `-1`, expected u64"},
      {fail_text<PairCodeSubmit>, R"([1])", "invalid length 1, expected struct PairCodeSubmit with 2 elements"},
      {fail_text<AdapterApplyReq>, R"({"adapter":"a","staging_dir":"s"})", "missing field `install_dir`"},
      {fail_text<AdapterApplyReq>, R"(["a","s"])", "invalid length 2, expected struct AdapterApplyReq with 3 elements"},
      {fail_text<SealCeremonyReq>, R"(["e","s","eA=="])", ""},
      {fail_text<SealCeremonyReq>, R"(["e","s"])", "invalid length 2, expected struct SealCeremonyReq with 4 elements"},
      {fail_text<SealCeremonyReq>, R"({"endpoint":"e","subnet":"s","content_b64":"","extra":{"a":[]}})", ""},
      {fail_text<NetStreamOpenReq>, R"({"conn_id":7})", ""},
      {fail_text<NetStreamOpenReq>, "[7]", ""},
      {fail_text<NetStreamOpenReq>, "[]", "invalid length 0, expected struct NetStreamOpenReq with 5 elements"},
      {fail_text<NetStreamOpenReq>, R"({"conn_id":7,"op_id":null,"minter":null})", ""},
      {fail_text<NetStreamOpenReq>, R"({"conn_id":7,"lifetime":null})", "invalid type: null, expected string or map"},
      {fail_text<NetStreamOpenReq>, R"({"conn_id":7,"minter":"CLI"})",
       "unknown variant `CLI`, expected one of `legacy`, `cli`, `pump`, `rc`, `shell`, `wake`"},
      {fail_text<NetStreamOpenReq>, R"({"conn_id":7,"lifetime":"forever"})",
       "unknown variant `forever`, expected `durable` or `connection-bound`"},
      {fail_text<NetStreamSendReq>, R"({"stream_id":3,"data_b64":""})", ""},
      {fail_text<NetStreamSendReq>, R"({"stream_id":3,"data_b64":"","finish":null})", "invalid type: null, expected a boolean"},
      {fail_text<NetStreamSendReq>, "[3]", "invalid length 1, expected struct NetStreamSendReq with 6 elements"},
      {fail_text<SealCeremonyCodeReq>, R"({"ceremony_id":1})", ""},
      {fail_text<SealCeremonyCodeReq>, "[1,null,null,null,null,null]", "invalid length 6, expected fewer elements in array"},
  });
  expect_reads<NetStreamOpenReq>("[7]", {7, {}, {}, StreamLifetime::Durable});
  expect_reads<NetStreamOpenReq>(R"([7,1,"pump","connection-bound"])",
                                 {7, 1, Minter::Pump, StreamLifetime::ConnectionBound});
  expect_reads<NetStreamSendReq>(R"({"stream_id":3,"data_b64":""})", {3, B64{""}, {}, {}, false});
  expect_reads<SealCeremonyReq>(R"(["e","s","eA=="])", {"e", "s", B64{"eA=="}, {}});
  expect_reads<SealCeremonyCodeReq>(R"({"ceremony_id":1})", {1, {}, {}, {}, {}});
  // The payload value holds a key once: a text naming `code` twice keeps the later one.
  expect_reads<PairCodeSubmit>(R"({"session_id":1,"code":"111111","code":"222222"})", {1, "222222"});
}

TEST(BrokerRequests, ReadingTable) {
  run_cases({
      {fail_text<KillReq>, "null", "invalid type: null, expected struct KillReq"},
      {fail_text<KillReq>, "[1,2]", "invalid length 2, expected fewer elements in array"},
      {fail_text<KillReq>, "[]", "invalid length 0, expected struct KillReq with 1 element"},
      {fail_text<KillReq>, R"("x")", "invalid type: string \"x\", expected struct KillReq"},
      {fail_text<KillReq>, R"({"session_id":5.0})", "invalid type: floating point `5.0`, expected u64"},
      {fail_text<ResizeReq>, "{}", "missing field `session_id`"},
      {fail_text<ResizeReq>, R"({"rows":"a","session_id":-1})", "invalid type: string \"a\", expected u16"},
      {fail_text<SpawnReq>, R"({"program":"sh","rows":24,"cols":80})", ""},
      {fail_text<SpawnReq>, R"({"program":"sh","rows":70000,"cols":80})", "invalid value: integer `70000`, expected u16"},
      {fail_text<SpawnReq>, R"(["sh"])", "invalid length 2, expected struct SpawnReq with 10 elements"},
      {fail_text<SpawnReq>, R"({"program":"sh","rows":1,"cols":1,"env":{"A":1}})", "invalid type: integer `1`, expected a string"},
      {fail_text<InputReq>, R"({"session_id":1,"data_b64":""})", ""},
      {fail_text<InputReq>, R"({"session_id":1,"data_b64":"","ack":null})", "invalid type: null, expected a boolean"},
      {fail_text<InputReq>, R"({"session_id":1,"data_b64":"","ack":1})", "invalid type: integer `1`, expected a boolean"},
      {fail_text<InputReq>, R"({"session_id":1,"data_b64":"","ack":"true"})", "invalid type: string \"true\", expected a boolean"},
      {fail_text<SubscribeReq>, R"({"session_id":1,"from_seq":0,"intent":null})", "invalid type: null, expected string or map"},
      {fail_text<SubscribeReq>, R"({"session_id":1,"from_seq":0,"gen":null})", "invalid type: null, expected u64"},
      {fail_text<SubscribeReq>, R"({"session_id":1,"from_seq":0,"intent":{}})", "invalid value: map, expected map with a single key"},
      {fail_text<UnsubscribeReq>, R"({"session_id":1,"gen":null})", ""},
      {fail_text<TeardownReq>, "{}", ""},
      {fail_text<TeardownReq>, "[]", ""},
      {fail_text<NetDialReq>, R"({"addr":null})", ""},
      {fail_text<NetDialReq>, "{}", "missing field `addr`"},
      {fail_text<PairJoinReq>, "null", "invalid type: null, expected struct PairJoinReq"},
      {fail_text<PairJoinReq>, R"(["s"])", "invalid length 1, expected struct PairJoinReq with 3 elements"},
      {fail_text<CoordinatorImageAnnounce>, "{}", ""},
      {fail_text<CoordinatorImageAnnounce>, "[]", ""},
      {fail_text<CoordinatorImageAnnounce>, R"({"version":null})", "invalid type: null, expected a string"},
      {fail_text<Hello>, R"({"protocol_version":-1,"role":"brain"})", "invalid value: integer `-1`, expected u32"},
      {fail_text<Hello>, R"({"protocol_version":1,"role":"Brain"})", "unknown variant `Brain`, expected `broker` or `brain`"},
      {fail_text<Hello>, R"({"protocol_version":1})", "missing field `role`"},
  });
  SpawnReq sp;
  sp.program = "sh";
  sp.rows = 24;
  sp.cols = 80;
  expect_reads<SpawnReq>(R"({"program":"sh","rows":24,"cols":80})", sp);
  expect_reads<InputReq>(R"({"session_id":1,"data_b64":""})", {1, B64{""}, {}, {}, true});
  expect_reads<SubscribeReq>(R"({"session_id":1,"from_seq":0})",
                             {1, 0, AttachIntent::Control, {}, 0, {}, false});
  expect_reads<TeardownReq>("[]", {{}, {}});
  expect_reads<NetDialReq>(R"({"addr":null})", {{}, {}, {}});
  expect_reads<PairJoinReq>(R"({"subnet":"s","code":"1","responder_addr":null})", {"s", "1", {}});
  expect_reads<Hello>(R"({"protocol_version":2,"role":"broker"})", {2, Role::Broker});
}

}  // namespace
}  // namespace qel::wire::msg
