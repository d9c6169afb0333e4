#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "client/ipc.hpp"
#include "client/pipe_names.hpp"
#include "proto/json_codec.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace qel;
using namespace qel::client;

namespace {

class IpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("qel-ipc");
    dir_ = tmp_->path().string();
    env_.set("XDG_RUNTIME_DIR", dir_);
    platform::ignore_sigpipe();
    auto l = ipc::bind_local_listener("qel-ipc-test.sock");
    ASSERT_TRUE(l) << l.error().text;
    listener_.emplace(std::move(*l));
  }
  void TearDown() override {
    listener_.reset();
    tmp_.reset();
  }
  // A connected pair: client side first.
  std::pair<platform::LocalStream, platform::LocalStream> pair() {
    auto c = ipc::connect_local_socket("qel-ipc-test.sock");
    EXPECT_TRUE(c);
    auto s = listener_->accept();
    EXPECT_TRUE(s);
    return {*c, *s};
  }
  // Writes raw bytes: a length and a body of our choosing.
  static void raw(const platform::LocalStream& s, std::uint32_t len, std::string_view body) {
    std::uint8_t b[4] = {std::uint8_t(len >> 24), std::uint8_t(len >> 16), std::uint8_t(len >> 8), std::uint8_t(len)};
    ASSERT_TRUE(s.write_all(std::span<const std::uint8_t>(b, 4)));
    ASSERT_TRUE(s.write_all(body));
  }
  std::optional<qel::test::TempDir> tmp_;
  qel::test::EnvGuard env_;
  std::string dir_;
  std::optional<platform::LocalListener> listener_;
};

// Frames gathered into one write arrive whole and in order, small ones and one too big
// to gather alike.
TEST_F(IpcTest, GatheredFramesArriveInOrder) {
  auto [c, s] = pair();
  std::vector<wire::Envelope> envs;
  envs.push_back(wire::Envelope::make("net-status"));
  envs.push_back(wire::Envelope::make("sessions"));
  envs.push_back(wire::Envelope::make(std::string(40000, 'k')));
  envs.push_back(wire::Envelope::make("last"));
  auto sent = std::async(std::launch::async, [&, c = c] { return ipc::write_envelopes(c, envs); });
  for (const auto& want : envs) {
    auto got = ipc::read_envelope(s);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->kind, want.kind);
  }
  EXPECT_TRUE(sent.get());
}

TEST_F(IpcTest, HelloThenRequestBackToBack) {
  auto [c, s] = pair();
  ASSERT_TRUE(client::ipc::send_hello(c, wire::Role::Brain));
  ASSERT_TRUE(client::ipc::write_envelope(c, wire::Envelope::make("net-status")));
  auto h = ipc::expect_hello(s, wire::Role::Brain);
  ASSERT_TRUE(h) << h.error().text;
  auto e = ipc::read_envelope(s);
  ASSERT_TRUE(e) << e.error().text;
  EXPECT_EQ(e->kind, "net-status");
  EXPECT_TRUE(e->payload.get().is_null());
}

TEST_F(IpcTest, HelloChecks) {
  struct Case { std::string body; std::string want; };
  const Case cases[] = {
      {R"({"protocol_version":1,"kind":"net-status","payload":null})", "expected hello frame, got kind net-status"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"brain"}})",
       "peer protocol version 0 below minimum supported 1"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker"}})",
       "expected peer role Brain, got Broker"},
  };
  for (auto& c : cases) {
    auto [cl, sv] = pair();
    raw(cl, static_cast<std::uint32_t>(c.body.size()), c.body);
    auto h = ipc::expect_hello(sv, wire::Role::Brain);
    ASSERT_FALSE(h) << c.body;
    EXPECT_EQ(h.error().kind, platform::IoKind::InvalidData);
    EXPECT_EQ(h.error().text, c.want);
  }
  // A newer peer version is accepted.
  auto [cl, sv] = pair();
  std::string v7 = R"({"protocol_version":7,"kind":"hello","payload":{"protocol_version":7,"role":"brain"}})";
  raw(cl, static_cast<std::uint32_t>(v7.size()), v7);
  auto h = ipc::expect_hello(sv, wire::Role::Brain);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->protocol_version, 7u);
}

TEST_F(IpcTest, FrameLimitsAndBadBodies) {
  {
    auto [c, s] = pair();
    std::string big(ipc::max_frame + 1, 'x');
    auto w = ipc::write_frame(c, big);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text, "frame too large: 16777217 bytes");
    // The reader hears the size it could not take, not an end of the connection.
    auto r = ipc::read_envelope(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "frame too large: 16777217 bytes");
  }
  {
    auto [c, s] = pair();
    raw(c, ipc::max_frame + 1, "");
    auto r = ipc::read_envelope(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "frame too large: 16777217 bytes");
  }
  {
    auto [c, s] = pair();
    raw(c, 0, "");
    auto r = ipc::read_envelope(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, platform::IoKind::InvalidData);
  }
  {
    auto [c, s] = pair();
    std::string no_kind = R"({"protocol_version":1})";
    raw(c, static_cast<std::uint32_t>(no_kind.size()), no_kind);
    auto r = ipc::read_envelope(s);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("missing field `kind`"), std::string::npos) << r.error().text;
  }
  {
    auto [c, s] = pair();
    raw(c, 10, "{\"pro");  // peer closes inside the body
    c.shutdown_both();
    auto r = ipc::read_envelope(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, platform::IoKind::UnexpectedEof);
  }
}

TEST_F(IpcTest, ExactlyTheLargestFrameTravels) {
  auto [c, s] = pair();
  // An envelope whose body is exactly 16 MiB.
  std::string head = R"({"protocol_version":1,"kind":"k","payload":")";
  std::string tail = R"("})";
  std::string body = head + std::string(client::ipc::max_frame - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(body.size(), ipc::max_frame);
  auto writer = std::async(std::launch::async, [&, c = c] { return ipc::write_frame(c, body); });
  auto r = ipc::read_envelope(s);
  ASSERT_TRUE(writer.get());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->payload.get().get<std::string>().size(), ipc::max_frame - head.size() - tail.size());
}

// A command whose runtime directory is not the daemon's finds the daemon's sockets where
// the home's record says; a record that names nothing usable is as no record.
TEST_F(IpcTest, ASocketIsFoundWhereTheHomeRecordsItsDirectory) {
  qel::test::TempDir home("qel-ipc-home");
  qel::test::TempDir other("qel-ipc-other");
  env_.set("QEL_HOME", home.path().string());
  const std::string served = dir_ + "/qel-core";
  const fs::path open_dir = other.path() / "open";
  fs::create_directories(open_dir);
  fs::permissions(open_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  struct Case {
    const char* what;
    std::optional<std::string> record;
    bool reached;
    platform::IoKind refusal;
  };
  const Case cases[] = {
      {"no record", std::nullopt, false, platform::IoKind::NotFound},
      {"the daemon's directory", served + "\n", true, {}},
      {"a directory that is gone", (other.path() / "gone").string() + "\n", false, platform::IoKind::NotFound},
      {"not a path", "qel-core\n", false, platform::IoKind::NotFound},
      {"a directory open to others", open_dir.string() + "\n", false, platform::IoKind::PermissionDenied},
  };
  const auto elsewhere = (other.path() / "run").string();
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.record)
      std::ofstream(client::sockets_record_path()) << *c.record;
    else
      client::forget_socket_dir();
    env_.set("XDG_RUNTIME_DIR", elsewhere);
    auto got = ipc::connect_local_socket("qel-ipc-test.sock");
    EXPECT_EQ(got.has_value(), c.reached) << (got ? "" : got.error().text);
    if (got) {
      auto s = listener_->accept();
      ASSERT_TRUE(s);
    } else {
      EXPECT_EQ(got.error().kind, c.refusal) << got.error().text;
    }
  }
}

TEST(PipeNames, DerivedFromTheStateHome) {
  ::setenv("QEL_HOME", "/tmp/qel-home-a", 1);
  auto a = client::broker_socket_name();
  EXPECT_EQ(a.size(), std::string("qel-daemon-broker-").size() + 16 + 5);
  EXPECT_EQ(a.rfind("qel-daemon-broker-", 0), 0u);
  ::setenv("QEL_HOME", "/tmp/qel-home-a/", 1);
  EXPECT_EQ(client::broker_socket_name(), a);
  ::setenv("QEL_HOME", "/tmp/qel-home-b", 1);
  EXPECT_NE(client::broker_socket_name(), a);
  EXPECT_EQ(client::seed_socket_name().substr(16), client::broker_socket_name().substr(18));
  EXPECT_EQ(client::pid_path(), fs::path("/tmp/qel-home-b/daemon.pid"));
  ::unsetenv("QEL_HOME");
}

}  // namespace
