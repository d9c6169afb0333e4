// A stop waits a bounded time for the daemon's process to end once it stopped serving:
// one that goes is stopped, one that stays is named with the way to end it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "client/daemon_control.hpp"
#include "client/pipe_names.hpp"
#include "client/seed_server_fixture.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace qel::client::stop_bound {
namespace {

using namespace std::chrono_literals;

// A process standing in for the daemon, written to the home's daemon.pid.
pid_t stand_in(const qel::test::TempHome& home) {
  pid_t pid = 0;
  const char* argv[] = {"sleep", "600", nullptr};
  if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return 0;
  std::ofstream(home.path() / "daemon.pid") << pid << "\n";
  return pid;
}

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(DaemonStop, AProcessThatGoesOnceItStoppedServingIsStoppedAndOneThatStaysIsNamed) {
  qel::test::TempHome home;
  qel::test::TempDir run{"qel-stopb"};
  qel::test::EnvGuard env({"XDG_RUNTIME_DIR"});
  env.set("XDG_RUNTIME_DIR", run.path().string());

  // It ends as soon as its seed pipe has served the stop.
  {
    qel::test::SeedServer server(seed_socket_name());
    ASSERT_TRUE(server.bound()) << server.bind_error();
    const pid_t pid = stand_in(home);
    ASSERT_GT(pid, 0);
    std::thread goes([&] {
      server.served().wait();
      end(pid);
    });
    auto st = stop();
    goes.join();
    EXPECT_EQ(st.kind, StopOutcome::Kind::Stopped) << st.error;
  }

  // It stays: the stop gives up on it after its bound and says how to end it.
  qel::test::SeedServer server(seed_socket_name());
  ASSERT_TRUE(server.bound()) << server.bind_error();
  const pid_t pid = stand_in(home);
  ASSERT_GT(pid, 0);
  auto st = stop();
  const bool alive = ::kill(pid, 0) == 0;
  end(pid);
  EXPECT_TRUE(alive);
  EXPECT_EQ(st.kind, StopOutcome::Kind::Failed);
  const std::string p = std::to_string(pid);
  EXPECT_EQ(st.error, "the daemon (pid " + p + ") stopped serving but has not exited after " +
                          std::to_string(stop_exit_bound.count()) +
                          " s, so its sockets are still held — a start now would run without a broker; end it with "
                          "`kill " + p + "`");
}

}  // namespace
}  // namespace qel::client::stop_bound
