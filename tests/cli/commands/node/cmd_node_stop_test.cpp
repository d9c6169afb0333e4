// `qel node stop` beside a daemon that runs (its seed pipe answers) but whose broker
// does not say which sessions it hosts, or says a session is still starting: without
// --force nothing is stopped, since what it hosts may be live sessions.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "cli/commands/node/cmd_node_daemon.hpp"
#include "client/ipc.hpp"
#include "wire/local/envelope.hpp"
#include "cli/home.hpp"
#include "client/pipe_names.hpp"
#include "client/seed_server_fixture.hpp"
#include "platform/local_socket.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"

namespace {

class NodeStop : public ::testing::Test {
 protected:
  NodeStop() { env_.set("XDG_RUNTIME_DIR", dir_.path().string()); }

  struct Said {
    int code = -1;
    std::string err;
  };
  // `node stop` (no --force) beside a seed pipe that answers and a broker whose every
  // connection `answer` serves.
  Said stop_beside(const std::function<void(const qel::platform::LocalStream&)>& answer) {
    qel::test::SeedServer seed(qel::client::seed_socket_name());
    EXPECT_TRUE(seed.bound()) << seed.bind_error();
    auto broker = qel::platform::LocalListener::bind(qel::client::broker_socket_name());
    EXPECT_TRUE(broker);
    if (!broker) return {};
    std::thread server([&] {
      while (auto c = broker->accept()) answer(*c);
    });
    ::testing::internal::CaptureStderr();
    Said said;
    said.code = qel::cli::cmd_node_stop(false);
    said.err = ::testing::internal::GetCapturedStderr();
    broker->shutdown();
    server.join();
    // No stop was asked for: the seed pipe still serves, and no stop marker was left.
    EXPECT_TRUE(qel::client::seedmap::ping(qel::client::seed_socket_name())) << said.err;
    EXPECT_FALSE(std::filesystem::exists(home_.path() / "daemon-stop.inhibit"));
    return said;
  }

  qel::cli::testing::TempHome home_;
  qel::test::TempDir dir_{"qel-node-stop"};
  qel::test::EnvGuard env_;
};

TEST_F(NodeStop, ABrokerThatDoesNotSayWhatItHostsIsNotStoppedWithoutForce) {
  // Each connection is dropped unanswered.
  auto said = stop_beside([](const qel::platform::LocalStream&) {});
  EXPECT_EQ(said.code, 3) << said.err;
  EXPECT_EQ(said.err.rfind("DAEMON_STOP_REFUSED: the daemon did not say which sessions it hosts (", 0), 0u) << said.err;
  EXPECT_NE(said.err.find("), so stopping it could kill live sessions. Try again, or re-run with `qel node stop "
                          "--force` to stop it anyway.\n"),
            std::string::npos)
      << said.err;
}

// A session still starting is named among those a stop would kill.
TEST_F(NodeStop, ASessionStillStartingIsOneTheStopWouldKill) {
  auto said = stop_beside([](const qel::platform::LocalStream& c) {
    // The hello, then the listing request: one listing with alpha still starting.
    if (!qel::client::ipc::expect_hello(c, qel::wire::Role::Brain)) return;
    if (!qel::client::ipc::read_envelope(c)) return;
    qel::wire::msg::SessionsReply reply;
    reply.bringing_up = {"alpha"};
    (void)qel::client::ipc::write_envelope(c, qel::wire::envelope_of(reply));
  });
  EXPECT_EQ(said.code, 3) << said.err;
  EXPECT_EQ(
      said.err.rfind("DAEMON_STOP_REFUSED: the daemon is hosting 1 live session(s) that stopping would kill: alpha. ", 0),
      0u)
      << said.err;
}

}  // namespace
