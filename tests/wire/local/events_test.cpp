// The broker's pushed event envelopes: kinds, key order, omissions, exact u64s.
#include "wire/local/events.hpp"

#include <gtest/gtest.h>

#include "wire/codec_cases.hpp"
#include "wire/local/msg_net.hpp"
#include "wire/local/msg_session.hpp"

namespace qel::wire::msg {
namespace {

using testing::value_of;

constexpr std::uint64_t kMax = 18446744073709551615ull;

std::string body(const Envelope& e) { return write_envelope(e); }

TEST(EventEnvelopes, KindsAndPayloads) {
  struct Case {
    Envelope env;
    std::string want;
  };
  NetPresenceEvent bare{3, "disconnected", 9, "ab", {}, {}};
  NetPresenceEvent with_addr{4, "connected", 9, "ab", {}, value_of(R"({"id":"ab","addrs":[]})")};
  NetPresenceEvent failed{kMax, "dial-failed", 0, "ab", std::string(""), value_of(R"("x")")};
  NetPresenceEvent reason_only{5, "dial-failed", 0, "ab", std::string("stage=dial: boom"), {}};
  const std::vector<Case> cases = {
      {output_sync_event(1, kMax, "hi"),
       R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":18446744073709551615,"data_b64":"aGk=","sync":true}})"},
      {output_event(1, 2, ""),
       R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":2,"data_b64":""}})"},
      {net_stream_eof_event(kMax, kMax),
       R"({"protocol_version":1,"kind":"net-stream-eof","payload":{"stream_id":18446744073709551615,"next_seq":18446744073709551615}})"},
      {net_stream_data_event(5, 0, std::string("\0\xff", 2)),
       R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":5,"seq":0,"data_b64":"AP8="}})"},
      {endpoint_injected_reply("", false, false),
       R"({"protocol_version":1,"kind":"endpoint-injected","payload":{"endpoint":"","delivered":false,"spool_deferred":false}})"},
      {endpoint_injected_reply("ep", true, false),
       R"({"protocol_version":1,"kind":"endpoint-injected","payload":{"endpoint":"ep","delivered":true,"spool_deferred":false}})"},
      {net_presence_event(bare),
       R"({"protocol_version":1,"kind":"net-presence-event","payload":{"seq":3,"kind":"disconnected","conn_id":9,"remote_id_hex":"ab"}})"},
      {net_presence_event(with_addr),
       R"({"protocol_version":1,"kind":"net-presence-event","payload":{"seq":4,"kind":"connected","conn_id":9,"remote_id_hex":"ab","remote_addr":{"id":"ab","addrs":[]}}})"},
      {net_presence_event(failed),
       R"({"protocol_version":1,"kind":"net-presence-event","payload":{"seq":18446744073709551615,"kind":"dial-failed","conn_id":0,"remote_id_hex":"ab","reason":"","remote_addr":"x"}})"},
      {net_presence_event(reason_only),
       R"({"protocol_version":1,"kind":"net-presence-event","payload":{"seq":5,"kind":"dial-failed","conn_id":0,"remote_id_hex":"ab","reason":"stage=dial: boom"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(body(c.env), c.want);
}

TEST(EventEnvelopes, EndpointTextThatIsNotUtf8IsReplaced) {
  auto env = endpoint_injected_reply(std::string("a\xff"), false, true);
  EXPECT_EQ(body(env),
            "{\"protocol_version\":1,\"kind\":\"endpoint-injected\",\"payload\":{\"endpoint\":\"a\xEF\xBF\xBD\","
            "\"delivered\":false,\"spool_deferred\":true}}");
}

TEST(EndpointInjected, Reading) {
  using testing::expect_fails;
  using testing::expect_reads;
  expect_reads<EndpointInjected>(R"({"endpoint":"e","delivered":true})", {"e", true, false});
  expect_reads<EndpointInjected>(R"(["e",false,true])", {"e", false, true});
  expect_reads<EndpointInjected>(R"(["e",true])", {"e", true, false});
  expect_fails<EndpointInjected>(R"(["e"])",
                                 "invalid length 1, expected struct EndpointInjected with 3 elements");
  expect_fails<EndpointInjected>(R"({"endpoint":"e"})", "missing field `delivered`");
  expect_fails<EndpointInjected>(R"({"endpoint":"e","delivered":true,"spool_deferred":null})",
                                 "invalid type: null, expected a boolean");
  expect_fails<EndpointInjected>("null", "invalid type: null, expected struct EndpointInjected");
}

}  // namespace
}  // namespace qel::wire::msg
