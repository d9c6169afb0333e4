#include "wire/local/msg_tunnel.hpp"

#include <gtest/gtest.h>

#include "wire/msg_test_util.hpp"

namespace qel::wire::msg {
namespace {

using testing::fails_with;
using testing::reads_as;
using testing::round_trip;

TEST(TunnelRecords, RoundTrip) {
  round_trip(TunnelEnsureReq{"o", "s", "t"}, R"({"owner":"o","shell_id":"s","token":"t"})");
  round_trip(TunnelEnsured{StreamPair{1, 2}, {}}, R"({"streams":[1,2]})");
  round_trip(TunnelEnsured{{}, "net disabled"}, R"({"error":"net disabled"})");
  round_trip(TunnelResolveReq{"o", "s", TunnelEnd::Shell, "t"},
             R"({"owner":"o","shell_id":"s","end":"Shell","token":"t"})");
  round_trip(TunnelResolveReq{"o", "s", TunnelEnd::Owner, "t"},
             R"({"owner":"o","shell_id":"s","end":"Owner","token":"t"})");
  round_trip(TunnelResult{}, R"({})");
  round_trip(TunnelResult{5}, R"({"stream_id":5})");
  round_trip(TunnelSendReq{3, B64::of("a"), false}, R"({"stream_id":3,"data_b64":"YQ==","finish":false})");
  round_trip(TunnelRecvReq{3}, R"({"stream_id":3})");
  round_trip(TunnelRecvResult{B64{}, false}, R"({"data_b64":"","finished":false})");
  round_trip(TunnelClearReq{"o", "s"}, R"({"owner":"o","shell_id":"s"})");
}

TEST(TunnelRecords, ReadRules) {
  reads_as(R"({"streams":null})", TunnelEnsured{});
  reads_as(R"({"streams":[5,6]})", TunnelEnsured{StreamPair{5, 6}, {}});
  reads_as(R"({"owner":"o","shell_id":"s","end":{"Shell":null},"token":"t"})",
           TunnelResolveReq{"o", "s", TunnelEnd::Shell, "t"});
  reads_as(R"({"stream_id":null})", TunnelResult{});
  reads_as(R"([])", TunnelResult{});
  reads_as(R"({"stream_id":3,"data_b64":""})", TunnelSendReq{3, B64{}, false});
  reads_as(R"([3,""])", TunnelSendReq{3, B64{}, false});
  reads_as(R"([""])", TunnelRecvResult{B64{}, false});
  fails_with<TunnelEnsured>({
      {R"({"streams":[1]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"streams":[]})", "invalid length 0, expected a tuple of size 2"},
      {R"({"streams":[5,6,7]})", "invalid length 3, expected fewer elements in array"},
      {R"({"streams":"5,6"})", "invalid type: string \"5,6\", expected a tuple of size 2"},
      {R"({"streams":[-1]})", "invalid value: integer `-1`, expected u64"},
  });
  fails_with<TunnelResolveReq>({
      {R"({"owner":"o","shell_id":"s","end":"owner","token":"t"})",
       "unknown variant `owner`, expected `Owner` or `Shell`"},
      {R"({"owner":"o","shell_id":"s","end":null,"token":"t"})", "invalid type: null, expected string or map"},
      {R"(["o","s","Owner"])", "invalid length 3, expected struct TunnelResolveReq with 4 elements"},
  });
  fails_with<TunnelSendReq>({{R"({"stream_id":3,"data_b64":"","finish":null})",
                              "invalid type: null, expected a boolean"}});
  fails_with<TunnelRecvResult>({{R"({"finished":true})", "missing field `data_b64`"}});
}

}  // namespace
}  // namespace qel::wire::msg
