// The drive and tunnel pipes served for real on a temporary state home.
#include <gtest/gtest.h>

#include "daemon/shellhost/drive_hub.hpp"
#include "client/ipc.hpp"
#include "client/pipe_names.hpp"
#include "client/shell/shell_instances.hpp"
#include "daemon/shellhost/shell_link.hpp"
#include "daemon/shellhost/tunnel_hub.hpp"
#include "proto/json.hpp"
#include "daemon/shell_test_fixture.hpp"
#include "wire/codec/codec_util.hpp"

namespace qel::daemon::testing {
namespace {

using namespace drivehub;
using namespace wire::msg;

class DrivePipeTest : public ShellHomeTest {
 protected:
  void SetUp() override {
    ShellHomeTest::SetUp();
    start_drive();
    pipe_ = client::drive_socket_name();
  }
  platform::LocalStream raw() {
    auto s = client::ipc::dial_local_server(pipe_);
    EXPECT_TRUE(s);
    return *s;
  }
  static wire::Envelope frame(std::string kind, std::string json) {
    return wire::Envelope::make(std::move(kind), *proto::json::parse_value(json));
  }
  std::string pipe_;
};

TEST_F(DrivePipeTest, SlotsKeepTheLatestAndATakeConsumes) {
  ASSERT_TRUE(client::drivehub::drive_write(pipe_, "o", "s", "t", "first"));
  ASSERT_TRUE(client::drivehub::drive_write(pipe_, "o", "s", "t", "second"));
  ASSERT_TRUE(client::drivehub::activity_write(pipe_, "o", "s", "t", "busy"));
  ASSERT_TRUE(client::drivehub::attach_write(pipe_, "o", "s", "t", "att"));
  // The writes have no reply: wait until the hub holds them.
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard g(drive_hub_->attach.mu);
    return !drive_hub_->attach.slots.empty();
  }));
  auto r = client::drivehub::drive_take(pipe_, "o", "s", "t");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, (DriveResult{"second", "busy", "att"}));
  auto empty = client::drivehub::drive_take(pipe_, "o", "s", "t");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, DriveResult{});
  EXPECT_EQ(proto::json::to_compact(wire::write_msg(*empty)), "{}");
}

TEST_F(DrivePipeTest, AWrongTokenConsumesTheSlotAndCaseMatters) {
  ASSERT_TRUE(client::drivehub::drive_write(pipe_, "o", "s", "t", "p"));
  ASSERT_TRUE(client::drivehub::drive_write(pipe_, "O", "S", "t", "q"));
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard g(drive_hub_->drive.mu);
    return drive_hub_->drive.slots.size() == 2;
  }));
  EXPECT_FALSE(client::drivehub::drive_take(pipe_, "o", "s", "wrong")->frame);
  EXPECT_FALSE(client::drivehub::drive_take(pipe_, "o", "s", "t")->frame);
  EXPECT_EQ(client::drivehub::drive_take(pipe_, "O", "S", "t")->frame, "q");

  ASSERT_TRUE(client::drivehub::drive_write(pipe_, "o", "s", "t", "p"));
  ASSERT_TRUE(client::drivehub::drive_clear(pipe_, "o", "s"));
  EXPECT_TRUE(wait_for([&] {
    std::lock_guard g(drive_hub_->drive.mu);
    return drive_hub_->drive.slots.empty();
  }));
}

TEST_F(DrivePipeTest, OneConnectionCarriesManyRequestsAndBadOnesHangUp) {
  auto s = raw();
  ASSERT_TRUE(client::ipc::write_envelope(s, frame("drive_write", R"({"owner":"o","shell_id":"s","token":"t","frame":"f","extra":1})")));
  ASSERT_TRUE(client::ipc::write_envelope(s, frame("drive_take", R"({"owner":"o","shell_id":"s","token":"t"})")));
  auto reply = client::ipc::read_envelope(s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, "drive_result");
  EXPECT_EQ(wire::read_msg<DriveResult>(reply->payload)->frame, "f");

  // A write without its token ends the connection without a reply.
  ASSERT_TRUE(client::ipc::write_envelope(s, frame("drive_write", R"({"owner":"o","shell_id":"s","frame":"f"})")));
  EXPECT_FALSE(client::ipc::read_envelope(s));

  // An unknown kind (a hyphen for the underscore) hangs up too; the waiting client fails.
  auto t = raw();
  ASSERT_TRUE(client::ipc::write_envelope(t, frame("drive-take", R"({"owner":"o","shell_id":"s","token":"t"})")));
  EXPECT_FALSE(client::ipc::read_envelope(t));

  // No hello: dropped.
  auto u = client::ipc::connect_local_socket(pipe_);
  ASSERT_TRUE(u);
  ASSERT_TRUE(client::ipc::write_envelope(*u, frame("drive_take", R"({"owner":"o","shell_id":"s","token":"t"})")));
  EXPECT_FALSE(client::ipc::read_envelope(*u));
}

class TunnelPipeTest : public ShellHomeTest {
 protected:
  std::string pipe() { return client::tunnel_socket_name(); }
};

TEST_F(TunnelPipeTest, BytesFlowBetweenTheTwoEnds) {
  start_tunnel();
  auto first = client::tunnelhub::tunnel_ensure(pipe(), "o", "s", "tok");
  ASSERT_TRUE(first) << first.error();
  auto pair = client::tunnelhub::tunnel_ensure(pipe(), "o", "s", "tok");
  ASSERT_TRUE(pair);
  EXPECT_NE(pair->owner, first->owner);

  auto owner_end = client::tunnelhub::tunnel_resolve(pipe(), "o", "s", TunnelEnd::Owner, "tok");
  auto shell_end = client::tunnelhub::tunnel_resolve(pipe(), "o", "s", TunnelEnd::Shell, "tok");
  ASSERT_TRUE(owner_end && shell_end);
  EXPECT_EQ(*owner_end, pair->owner);
  EXPECT_EQ(*shell_end, pair->shell);
  EXPECT_EQ(*client::tunnelhub::tunnel_resolve(pipe(), "o", "s", TunnelEnd::Owner, "bad"), std::nullopt);
  EXPECT_EQ(*client::tunnelhub::tunnel_resolve(pipe(), "o", "s", TunnelEnd::Owner, "tok"), pair->owner);

  std::string bytes("\x00\x01" "binary" "\xff", 9);
  ASSERT_TRUE(client::tunnelhub::tunnel_send(pipe(), pair->owner, bytes, false));
  ASSERT_TRUE(client::tunnelhub::tunnel_send(pipe(), pair->owner, "more", true));
  std::string got;
  bool finished = false;
  ASSERT_TRUE(wait_for([&] {
    auto r = client::tunnelhub::tunnel_recv(pipe(), pair->shell);
    if (!r) return false;
    got += r->bytes;
    finished = r->finished;
    return finished;
  }));
  EXPECT_EQ(got, bytes + "more");
  auto back = client::tunnelhub::tunnel_recv(pipe(), pair->owner);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes, "");
  EXPECT_FALSE(back->finished);

  auto never = client::tunnelhub::tunnel_recv(pipe(), 999);
  ASSERT_TRUE(never);
  EXPECT_EQ(never->bytes, "");
  EXPECT_FALSE(never->finished);

  ASSERT_TRUE(client::tunnelhub::tunnel_clear(pipe(), "o", "s"));
  EXPECT_TRUE(wait_for([&] { return !*client::tunnelhub::tunnel_resolve(pipe(), "o", "s", TunnelEnd::Owner, "tok"); }));
}

// A tunnel the hub no longer keeps, replaced by a new one or dropped as its shell
// closes, gives back its streams and the bytes waiting in them: nobody can resolve
// them any more. Before, each pair stayed for the daemon's life.
TEST_F(TunnelPipeTest, ATunnelNoLongerKeptGivesBackItsStreams) {
  start_tunnel();
  // One connection, whose requests the hub takes in order: a send is in once the
  // answer to the request after it is.
  auto s = client::ipc::dial_local_server(pipe());
  ASSERT_TRUE(s);
  auto answer = [&](const wire::Envelope& e) {
    EXPECT_TRUE(client::ipc::write_envelope(*s, e));
    auto r = client::ipc::read_envelope(*s);
    EXPECT_TRUE(r);
    return r ? *r : wire::Envelope{};
  };
  auto tell = [&](const wire::Envelope& e) {
    EXPECT_TRUE(client::ipc::write_envelope(*s, e));
    (void)answer(wire::envelope_of(TunnelResolveReq{"o", "s", TunnelEnd::Owner, "tok"}));
  };
  auto waiting = [&](std::uint64_t end) {
    auto r = wire::read_msg<TunnelRecvResult>(answer(wire::envelope_of(TunnelRecvReq{end})).payload);
    EXPECT_TRUE(r);
    return r ? std::string(r->data_b64.decode().value_or("(not base64)")) : std::string("(no answer)");
  };
  for (bool by_clear : {false, true}) {
    auto ensured = wire::read_msg<TunnelEnsured>(answer(wire::envelope_of(TunnelEnsureReq{"o", "s", "tok"})).payload);
    ASSERT_TRUE(ensured && ensured->streams);
    const auto old = *ensured->streams;
    tell(wire::envelope_of(TunnelSendReq{old.owner, wire::B64::of("first"), false}));
    EXPECT_EQ(waiting(old.shell), "first") << "a kept tunnel carries its bytes";
    tell(wire::envelope_of(TunnelSendReq{old.owner, wire::B64::of("left behind"), false}));
    if (by_clear)
      tell(wire::envelope_of(TunnelClearReq{"o", "s"}));
    else
      (void)answer(wire::envelope_of(TunnelEnsureReq{"o", "s", "tok"}));
    EXPECT_EQ(waiting(old.shell), "") << (by_clear ? "dropped" : "replaced");
  }
}

TEST_F(TunnelPipeTest, WithoutANetworkHostEnsureSaysSo) {
  start_tunnel(false);
  auto r = client::tunnelhub::tunnel_ensure(pipe(), "o", "s", "tok");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "net disabled");
  auto recv = client::tunnelhub::tunnel_recv(pipe(), 1);
  ASSERT_TRUE(recv);
  EXPECT_FALSE(recv->finished);
}

TEST_F(TunnelPipeTest, UnknownKindsAreIgnoredAndBadBase64HangsUp) {
  start_tunnel();
  auto s = client::ipc::dial_local_server(pipe());
  ASSERT_TRUE(s);
  ASSERT_TRUE(client::ipc::write_envelope(*s, wire::Envelope::make("tunnel_frob", *proto::json::parse_value("{}"))));
  ASSERT_TRUE(client::ipc::write_envelope(*s, wire::envelope_of(TunnelRecvReq{5})));
  auto reply = client::ipc::read_envelope(*s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, "tunnel_recv_result");
  ASSERT_TRUE(client::ipc::write_envelope(*s, wire::envelope_of(TunnelSendReq{1, wire::B64{"abc"}, false})));
  EXPECT_FALSE(client::ipc::read_envelope(*s));
}

TEST_F(TunnelPipeTest, ShellsThatOptInGetATunnelAtBind) {
  start_tunnel();
  register_manifest("tun", shell_manifest("tun", "spawn = \"sh\"\n[shell.tunnel]\nenable = true\n"));
  register_manifest("plain", shell_manifest("plain", "spawn = \"sh\"\n"));
  make_owner("alice");
  auto t = make_shell("alice", "tun");
  auto p = make_shell("alice", "plain");
  EXPECT_EQ(client::shelllink::ensure_tunnel(vunery_, "alice", t), false);  // no token yet
  ASSERT_TRUE(client::shellhost::park_link_token(shell_dir("alice", t), "tok"));
  ASSERT_TRUE(client::shellhost::park_link_token(shell_dir("alice", p), "tok2"));
  EXPECT_EQ(client::shelllink::ensure_tunnel(vunery_, "alice", p), false);
  auto ensured = client::shelllink::ensure_tunnel(vunery_, "alice", t);
  ASSERT_TRUE(ensured) << ensured.error();
  EXPECT_TRUE(*ensured);
  auto end = client::shelllink::resolve_tunnel(vunery_, "alice", t);
  ASSERT_TRUE(end && *end);
  EXPECT_EQ(**end, *tunnelhub::lookup_tunnel_end(*tunnel_hub_, "alice", t, TunnelEnd::Owner, "tok"));
}

}  // namespace
}  // namespace qel::daemon::testing
