#include "wire/local/msg_net.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "wire/msg_test_util.hpp"
#include "wire/local/node_address.hpp"

namespace qel::wire::msg {
namespace {

using testing::fails_with;
using testing::reads_as;
using testing::round_trip;

json::JsonValue value(std::string_view text) { return *json::parse_value(text); }

constexpr std::uint64_t kNetMax = std::numeric_limits<std::uint64_t>::max();

TEST(NetRecords, WriteInDeclarationOrderAndReadBack) {
  round_trip(NetStatusReply{}, R"({"enabled":false,"addr":null,"conn_count":0,"streams_held":0,"stream_seats":0})");
  round_trip(NetStatusReply{true, "ab", value(R"({"id":"x","addrs":[]})"), 1, 2, 3},
             R"({"enabled":true,"node_id_hex":"ab","addr":{"id":"x","addrs":[]},"conn_count":1,)"
             R"("streams_held":2,"stream_seats":3})");
  round_trip(NetStreamInfo{1, 2, "ab", 3, false, false, 0, StreamLifetime::Durable},
             R"({"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":3,"finished":false,)"
             R"("initiated_locally":false,"floor_seq":0})");
  round_trip(NetStreamInfo{1, 2, "ab", 3, true, true, 2, StreamLifetime::ConnectionBound},
             R"({"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":3,"finished":true,)"
             R"("initiated_locally":true,"floor_seq":2,"lifetime":"connection-bound"})");
  round_trip(NetStreamsReply{}, R"({"streams":[]})");
  round_trip(NetDialReq{value("null"), {}, {}}, R"({"addr":null})");
  round_trip(NetDialReq{value(R"({"id":"a"})"), 4, Minter::Pump}, R"({"addr":{"id":"a"},"op_id":4,"minter":"pump"})");
  round_trip(NetDialed{1, "ab", {}, true, {}}, R"({"conn_id":1,"remote_id_hex":"ab","applied_now":true,"remote_addr":null})");
  round_trip(NetDialed{1, "ab", 7, false, value("[1]")},
             R"({"conn_id":1,"remote_id_hex":"ab","op_id":7,"applied_now":false,"remote_addr":[1]})");
  round_trip(NetStreamOpenReq{9, {}, {}, StreamLifetime::Durable}, R"({"conn_id":9})");
  round_trip(NetStreamOpenReq{9, {}, {}, StreamLifetime::Durable, true}, R"({"conn_id":9,"urgent":true})");
  round_trip(NetStreamOpenReq{9, 1, Minter::Cli, StreamLifetime::ConnectionBound},
             R"({"conn_id":9,"op_id":1,"minter":"cli","lifetime":"connection-bound"})");
  round_trip(NetStreamOpened{1, 2, {}, false}, R"({"stream_id":1,"conn_id":2,"applied_now":false})");
  round_trip(NetStreamOpened{1, 2, {}, true, true}, R"({"stream_id":1,"conn_id":2,"applied_now":true,"tells_whole":true})");
  round_trip(NetStreamOpenerReq{3}, R"({"stream_id":3})");
  round_trip(NetStreamOpenerReply{3, {}, {}}, R"({"stream_id":3,"opener_b64":null})");
  round_trip(NetStreamOpenerReply{3, B64::of("{}"), {}}, R"({"stream_id":3,"opener_b64":"e30="})");
  round_trip(NetStreamOpenerReply{3, {}, 250}, R"({"stream_id":3,"opener_b64":null,"conn_quiet_ms":250})");
  round_trip(NetStreamSendReq{3, B64::of(""), {}, {}, false}, R"({"stream_id":3,"data_b64":"","finish":false})");
  round_trip(NetStreamSendReq{3, B64::of("a"), 2, Minter::Wake, true},
             R"({"stream_id":3,"data_b64":"YQ==","op_id":2,"minter":"wake","finish":true})");
  round_trip(NetStreamSendReq{3, B64::of("a"), {}, {}, true, true},
             R"({"stream_id":3,"data_b64":"YQ==","finish":true,"progress":true})");
  round_trip(NetSent{3, 4, true}, R"({"stream_id":3,"op_id":4,"applied_now":true})");
  round_trip(NetStreamTaken{3, 65536}, R"({"stream_id":3,"taken":65536})");
  round_trip(NetStreamTaken{3, 65536, true}, R"({"stream_id":3,"taken":65536,"whole":true})");
  round_trip(NetStreamSubscribeReq{3, 0}, R"({"stream_id":3,"from_seq":0})");
  round_trip(NetStreamData{kNetMax, kNetMax, B64::of("z")}, R"({"stream_id":18446744073709551615,"seq":18446744073709551615,"data_b64":"eg=="})");
  round_trip(NetStreamEof{3, 10}, R"({"stream_id":3,"next_seq":10})");
  round_trip(NetStreamUnsubscribeReq{3}, R"({"stream_id":3})");
  round_trip(NetStreamUnsubscribed{3, true}, R"({"stream_id":3,"removed":true})");
  round_trip(NetStreamRetireReq{3, false}, R"({"stream_id":3})");
  round_trip(NetStreamRetireReq{3, true}, R"({"stream_id":3,"terminal":true})");
  round_trip(NetStreamRetired{3, false}, R"({"stream_id":3,"removed":false})");
  round_trip(NetPresenceSubscribeReq{0}, R"({"from_seq":0})");
  round_trip(NetPresenceEvent{1, "disconnected", 2, "ab", {}, {}},
             R"({"seq":1,"kind":"disconnected","conn_id":2,"remote_id_hex":"ab"})");
  round_trip(NetPresenceEvent{1, "connected", 2, "ab", {}, value(R"({"id":"ab"})")},
             R"({"seq":1,"kind":"connected","conn_id":2,"remote_id_hex":"ab","remote_addr":{"id":"ab"}})");
  round_trip(NetPresenceEvent{1, "dial-failed", 0, "ab", "", value(R"("x")")},
             R"({"seq":1,"kind":"dial-failed","conn_id":0,"remote_id_hex":"ab","reason":"","remote_addr":"x"})");
}

TEST(NetRecords, AbsentKeysAndArrayForms) {
  reads_as(R"({"enabled":false})", NetStatusReply{});
  reads_as(R"({"conn_id":7})", NetStreamOpenReq{7, {}, {}, StreamLifetime::Durable});
  reads_as(R"([7])", NetStreamOpenReq{7, {}, {}, StreamLifetime::Durable});
  reads_as(R"({"conn_id":7,"op_id":null,"minter":null})", NetStreamOpenReq{7, {}, {}, StreamLifetime::Durable});
  reads_as(R"({"conn_id":7,"lifetime":{"durable":null}})", NetStreamOpenReq{7, {}, {}, StreamLifetime::Durable});
  reads_as(R"({"stream_id":3,"data_b64":""})", NetStreamSendReq{3, B64{}, {}, {}, false});
  reads_as(R"([3,""])", NetStreamSendReq{3, B64{}, {}, {}, false});
  reads_as(R"({"stream_id":5,"conn_id":2})", NetStreamOpened{5, 2, {}, false});
  reads_as(R"([5,2])", NetStreamOpened{5, 2, {}, false});
  reads_as(R"({"stream_id":5,"conn_id":2,"op_id":null})", NetStreamOpened{5, 2, {}, false});
  reads_as(R"({})", NetStreamsReply{});
  reads_as(R"([])", NetStreamsReply{});
  reads_as(R"([[[1,2,"ab",3]]])", NetStreamsReply{{NetStreamInfo{1, 2, "ab", 3, false, false, 0, StreamLifetime::Durable}}});
  reads_as(R"({"seq":1,"kind":"connected","conn_id":2,"remote_id_hex":"ab"})",
           NetPresenceEvent{1, "connected", 2, "ab", {}, {}});
  reads_as(R"({"seq":1,"kind":"connected","conn_id":2,"remote_id_hex":"ab","reason":null,"remote_addr":null})",
           NetPresenceEvent{1, "connected", 2, "ab", {}, {}});
  reads_as(R"([1,"k",2,"ab"])", NetPresenceEvent{1, "k", 2, "ab", {}, {}});
  reads_as(R"({"stream_id":9})", NetStreamRetired{9, false});
  reads_as(R"([9,true])", NetStreamRetired{9, true});
  reads_as(R"({"stream_id":9})", NetStreamRetireReq{9, false});
  reads_as(R"({"stream_id":9,"opener_b64":null,"extra":[1]})", NetStreamOpenerReply{9, {}, {}});
  reads_as(R"({"addr":null})", NetDialReq{value("null"), {}, {}});
  reads_as(R"({"conn_id":1,"remote_id_hex":"ab"})", NetDialed{1, "ab", {}, false, {}});
  reads_as(R"([1,"ab"])", NetDialed{1, "ab", {}, false, {}});

  fails_with<NetStreamOpened>({{R"([5])", "invalid length 1, expected struct NetStreamOpened with 5 elements"}});
  fails_with<NetStreamsReply>({
      {R"({"streams":null})", "invalid type: null, expected a sequence"},
      {R"({"streams":[[1,2,"ab",3],{"stream_id":1}]})", "missing field `conn_id`"},
  });
  fails_with<NetPresenceEvent>({
      {R"([1,"k",2])", "invalid length 3, expected struct NetPresenceEvent with 6 elements"},
      {R"({"seq":1,"conn_id":2,"remote_id_hex":"ab"})", "missing field `kind`"},
  });
  fails_with<NetStreamRetired>({
      {R"({"removed":true})", "missing field `stream_id`"},
      {R"({"stream_id":9,"removed":null})", "invalid type: null, expected a boolean"},
  });
  fails_with<NetStreamOpenReq>({
      {R"({"conn_id":7,"lifetime":null})", "invalid type: null, expected string or map"},
      {R"({"conn_id":7,"lifetime":"forever"})",
       "unknown variant `forever`, expected `durable` or `connection-bound`"},
      {R"({"conn_id":7,"lifetime":{"durable":1}})", "invalid type: integer `1`, expected unit"},
  });
  fails_with<NetStreamSendReq>({{R"({"stream_id":3,"data_b64":"","finish":null})",
                                 "invalid type: null, expected a boolean"}});
  fails_with<NetDialReq>({{R"({"op_id":1})", "missing field `addr`"}});
  fails_with<NetStreamSubscribeReq>({{R"({"stream_id":1})", "missing field `from_seq`"}});
  fails_with<NetSent>({{R"({"stream_id":1})", "missing field `op_id`"}});
  fails_with<NetStreamOpenerReq>({
      {R"({"stream_id":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"stream_id":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"stream_id":"7"})", "invalid type: string \"7\", expected u64"},
  });
}

TEST(NetRecords, EventBuilders) {
  auto d = net_dialed_event(1, "ab", std::nullopt, true, {});
  EXPECT_EQ(d.kind, "net-dialed");
  EXPECT_EQ(json::to_compact(d.payload), R"({"conn_id":1,"remote_id_hex":"ab","applied_now":true,"remote_addr":null})");
  auto data = net_stream_data_event(2, 3, "");
  EXPECT_EQ(data.kind, "net-stream-data");
  EXPECT_EQ(json::to_compact(data.payload), R"({"stream_id":2,"seq":3,"data_b64":""})");
  auto eof = net_stream_eof_event(kNetMax, kNetMax);
  EXPECT_EQ(eof.kind, "net-stream-eof");
  EXPECT_EQ(json::to_compact(eof.payload), R"({"stream_id":18446744073709551615,"next_seq":18446744073709551615})");
  auto p = net_presence_event(NetPresenceEvent{4, "dial-failed", 0, "ab", "stage=x: y", {}});
  EXPECT_EQ(p.kind, "net-presence-event");
  EXPECT_EQ(p.protocol_version, 1u);
  EXPECT_EQ(json::to_compact(p.payload),
            R"({"seq":4,"kind":"dial-failed","conn_id":0,"remote_id_hex":"ab","reason":"stage=x: y"})");
}

}  // namespace
}  // namespace qel::wire::msg
