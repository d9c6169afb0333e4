// `qel node stop` beside a daemon that runs (its seed pipe answers) but whose broker
// does not say which sessions it hosts, or says a session is still starting: without
// --force nothing is stopped, since what it hosts may be live sessions.
#include <gtest/gtest.h>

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

  qel::cli::testing::TempHome home_;
  qel::test::TempDir dir_{"qel-node-stop"};
  qel::test::EnvGuard env_;
};

TEST_F(NodeStop, ABrokerThatDoesNotSayWhatItHostsIsNotStoppedWithoutForce) {
  qel::test::SeedServer seed(qel::client::seed_socket_name());
  ASSERT_TRUE(seed.bound()) << seed.bind_error();
  // The broker takes each connection and drops it unanswered.
  auto broker = qel::platform::LocalListener::bind(qel::client::broker_socket_name());
  ASSERT_TRUE(broker);
  std::thread dropper([&] {
    while (auto c = broker->accept()) {
    }
  });

  ::testing::internal::CaptureStderr();
  const int code = qel::cli::cmd_node_stop(false);
  const auto err = ::testing::internal::GetCapturedStderr();
  broker->shutdown();
  dropper.join();

  EXPECT_EQ(code, 3) << err;
  EXPECT_EQ(err.rfind("DAEMON_STOP_REFUSED: the daemon did not say which sessions it hosts (", 0), 0u) << err;
  EXPECT_NE(err.find("), so stopping it could kill live sessions. Try again, or re-run with `qel node stop --force` "
                     "to stop it anyway.\n"),
            std::string::npos)
      << err;
  // No stop was asked for: the seed pipe still serves, and no stop marker was left.
  EXPECT_TRUE(qel::client::seedmap::ping(qel::client::seed_socket_name())) << err;
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "daemon-stop.inhibit"));
}

// A session still starting is named among those a stop would kill.
TEST_F(NodeStop, ASessionStillStartingIsOneTheStopWouldKill) {
  qel::test::SeedServer seed(qel::client::seed_socket_name());
  ASSERT_TRUE(seed.bound()) << seed.bind_error();
  auto broker = qel::platform::LocalListener::bind(qel::client::broker_socket_name());
  ASSERT_TRUE(broker);
  std::thread answerer([&] {
    while (auto c = broker->accept()) {
      // The hello, then the listing request: one listing with alpha still starting.
      if (!qel::client::ipc::expect_hello(*c, qel::wire::Role::Brain)) continue;
      if (!qel::client::ipc::read_envelope(*c)) continue;
      qel::wire::msg::SessionsReply reply;
      reply.bringing_up = {"alpha"};
      (void)qel::client::ipc::write_envelope(*c, qel::wire::envelope_of(reply));
    }
  });
  ::testing::internal::CaptureStderr();
  const int code = qel::cli::cmd_node_stop(false);
  const auto err = ::testing::internal::GetCapturedStderr();
  broker->shutdown();
  answerer.join();
  EXPECT_EQ(code, 3) << err;
  EXPECT_EQ(err.rfind("DAEMON_STOP_REFUSED: the daemon is hosting 1 live session(s) that stopping would kill: alpha. ",
                      0),
            0u)
      << err;
}

}  // namespace
