#include "cli/api/session/api_seed.hpp"
#include "platform/result.hpp"

#include <poll.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "cli/api/api_dispatch.hpp"
#include "cli/home.hpp"
#include "client/pipe_names.hpp"
#include "client/seed_pipe.hpp"
#include "client/seed_server_fixture.hpp"
#include "platform/local_socket.hpp"
#include "cli/core/seams.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"

using namespace qel::cli;
using namespace qel::cli::api;
using qel::cli::testing::TempHome;
namespace seedmap = qel::client::seedmap;
using namespace std::chrono_literals;

namespace {

// A private runtime directory for the daemon's sockets, and a daemon ensurer that
// only counts its calls.
class SeedVerb : public ::testing::Test {
 protected:
  SeedVerb() {
    env_.set("XDG_RUNTIME_DIR", dir_.string());
    ensurer_.emplace(qel::cli::Seams{.daemon_ensurer = [this]() -> qel::Result<void, std::string> {
      ++ensured_;
      if (daemon_error_) return std::unexpected(*daemon_error_);
      return {};
    }});
  }
  ~SeedVerb() override {
    ensurer_.reset();
  }

  TempHome home_;
  qel::test::TempDir tmp_{"qel-api-seed"};
  qel::test::EnvGuard env_;
  std::filesystem::path dir_ = tmp_.path();
  std::optional<qel::cli::SeamsScope> ensurer_;
  int ensured_ = 0;
  std::optional<std::string> daemon_error_;
};

TEST(SeedValues, UnixTimeAndWorkingDirectory) {
  auto t = unix_time_text();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(t[0], '0');
  auto cwd = seed_cwd();
  ASSERT_TRUE(cwd);
  EXPECT_EQ(*cwd, std::filesystem::current_path().string());
}

TEST_F(SeedVerb, StoresTheSeedWithTheDaemon) {
  auto map = std::make_shared<seedmap::SeedMap>();
  const std::string name = qel::client::seed_socket_name();
  qel::test::SeedServer server(name, map);
  ASSERT_TRUE(server.bound()) << server.bind_error();

  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(seed(4242, "sess-1"), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "SEEDED:4242\n");
  auto got = map->take(4242);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->session_id, "sess-1");
  EXPECT_EQ(got->cwd, seed_cwd());
  EXPECT_FALSE(got->created.empty());
  EXPECT_EQ(ensured_, 1);
  (void)seedmap::stop_barrier(name);
}

TEST_F(SeedVerb, RefusalsEmptySessionDaemonDownAndUnacknowledged) {
  // An empty session id is refused before any daemon is asked, also through the dispatcher.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(api_dispatch(ApiArgs{std::nullopt, std::nullopt, ApiSeed{7, ""}}, false), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "USAGE: seed requires a non-empty --session-id\n");
  EXPECT_EQ(ensured_, 0);

  daemon_error_ = "cannot start";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(seed(7, "s"), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "SEED_FAIL:7: daemon unavailable: cannot start\n");
  daemon_error_.reset();

  // A peer that reads the request and hangs up without an answer.
  auto listener = qel::platform::LocalListener::bind(qel::client::seed_socket_name());
  ASSERT_TRUE(listener);
  auto server = std::async(std::launch::async, [&] {
    auto conn = listener->accept();
    if (!conn) return;
    std::uint8_t buf[4096];
    pollfd p{conn->fd(), POLLIN, 0};
    while (::poll(&p, 1, 300) > 0) {
      auto n = conn->read_some(buf);
      if (!n || *n == 0) break;
    }
    conn->shutdown_both();
  });
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(seed(7, "s"), 1);
  server.get();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "SEED_FAIL:7: the daemon did not acknowledge the seed (a stale pre-0.9.0 broker cannot read the new "
            "seed format) — run `qel daemon stop`, then retry (the broker restarts on the next `qel api` call)\n");
  listener->shutdown();
}

}  // namespace
