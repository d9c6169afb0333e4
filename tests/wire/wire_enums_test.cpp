// Unit enum spellings: each reads back what its writer writes, and the forms and
// failures of a value.
#include <gtest/gtest.h>

#include "wire/codec_cases.hpp"
#include "wire/local/envelope.hpp"
#include "wire/files/instance.hpp"
#include "wire/local/msg_net.hpp"
#include "wire/local/msg_service.hpp"
#include "wire/local/msg_session.hpp"
#include "wire/local/msg_tunnel.hpp"

namespace qel::wire::msg {
namespace {

using namespace qel::wire::testing;

// Enums are read through a record that carries them.
TEST(UnitEnums, SpellingsRoundTrip) {
  for (auto i : {AttachIntent::Viewer, AttachIntent::Control, AttachIntent::Take}) {
    SubscribeReq r{1, 0, i, {}, 0, {}, false};
    auto back = read_msg<SubscribeReq>(write_msg(r));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->intent, i);
  }
  for (auto m : {Minter::Legacy, Minter::Cli, Minter::Pump, Minter::Rc, Minter::Shell, Minter::Wake}) {
    NetStreamOpenReq r{1, 2, m, StreamLifetime::ConnectionBound};
    auto back = read_msg<NetStreamOpenReq>(write_msg(r));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->minter, m);
    EXPECT_EQ(back->lifetime, StreamLifetime::ConnectionBound);
  }
  EXPECT_EQ(proto::json::to_compact(write_msg(Hello{1, Role::Brain})),
            R"({"protocol_version":1,"role":"brain"})");
  EXPECT_EQ(proto::json::to_compact(write_msg(TunnelResolveReq{"o", "s", TunnelEnd::Owner, "t"})),
            R"({"owner":"o","shell_id":"s","end":"Owner","token":"t"})");
  for (auto s : {InstanceStatus::Active, InstanceStatus::Dormant, InstanceStatus::Suspended,
                 InstanceStatus::Offline}) {
    Instance in;
    in.node = "n";
    in.status = s;
    auto back = read_msg<Instance>(write_msg(in));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, s);
  }
  for (auto o : {ServiceOutcome::Started, ServiceOutcome::AlreadyRunning, ServiceOutcome::Held,
                 ServiceOutcome::BindDeferred, ServiceOutcome::Latched, ServiceOutcome::StartupFault,
                 ServiceOutcome::Unrecognized}) {
    OptionOutcome r{"o", o, {}};
    auto back = read_msg<OptionOutcome>(write_msg(r));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->outcome, o);
  }
}

TEST(UnitEnums, ValueForms) {
  run_cases({
      {fail_text<SubscribeReq>, R"({"session_id":1,"from_seq":0,"intent":"Viewer"})",
       "unknown variant `Viewer`, expected one of `viewer`, `control`, `take`"},
      {fail_text<NetStreamOpenReq>, R"({"conn_id":1,"minter":"CLI"})",
       "unknown variant `CLI`, expected one of `legacy`, `cli`, `pump`, `rc`, `shell`, `wake`"},
      {fail_text<TunnelResolveReq>, R"(["o","s","owner","t"])", "unknown variant `owner`, expected `Owner` or `Shell`"},
      {fail_text<NetStreamOpenReq>, R"({"conn_id":1,"lifetime":"x"})",
       "unknown variant `x`, expected `durable` or `connection-bound`"},
      {fail_text<NetStreamOpenReq>, R"({"conn_id":1,"lifetime":{"durable":null}})", ""},
      {fail_text<NetStreamOpenReq>, R"({"conn_id":1,"lifetime":{"durable":1}})", "invalid type: integer `1`, expected unit"},
      {fail_text<NetStreamOpenReq>, R"({"conn_id":1,"lifetime":{}})", "invalid value: map, expected map with a single key"},
      {fail_text<NetStreamOpenReq>, R"({"conn_id":1,"lifetime":{"durable":null,"connection-bound":null}})",
       "invalid value: map, expected map with a single key"},
      {fail_text<NetStreamOpenReq>, R"({"conn_id":1,"lifetime":[]})", "invalid type: sequence, expected string or map"},
      {fail_text<NetStreamOpenReq>, R"({"conn_id":1,"lifetime":true})", "invalid type: boolean `true`, expected string or map"},
      {fail_text<OptionOutcome>, R"({"option":"o","outcome":"unrecognized"})", ""},
      {fail_text<OptionOutcome>, R"({"option":"o","outcome":5})", "invalid type: integer `5`, expected string or map"},
  });
  expect_reads<OptionOutcome>(R"({"option":"o","outcome":"started"})", {"o", ServiceOutcome::Started, {}});
  expect_reads<OptionOutcome>(R"({"option":"o","outcome":"later"})", {"o", ServiceOutcome::Unrecognized, {}});
}

}  // namespace
}  // namespace qel::wire::msg
