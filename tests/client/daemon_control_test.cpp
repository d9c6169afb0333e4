/*
 * Checks how a client starts, finds and stops the daemon, with a seed pipe server inside the test
 * process playing the daemon. Launchers are passed in as callables, so a test decides whether a
 * launch works, fails or goes unanswered, and can count the calls. The operator's stop marker
 * blocks an autostart, while an explicit start clears it. The last test is separate: it runs the
 * service boot thread against a fake host.
 */
#include "client/daemon_control.hpp"
#include "platform/result.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "client/ipc.hpp"
#include "client/pipe_names.hpp"
#include "client/seed_pipe.hpp"
#include "client/seed_server_fixture.hpp"
#include "daemon/node/service_boot.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace qel::client {
namespace {

using namespace std::chrono_literals;

class Control : public ::testing::Test {
 protected:
  // The pipe and the tests must not meet a real daemon's runtime directory, so the variable points
  // into a temporary one. The body runs after all members are built, so run_ is already set.
  Control() : env_({"XDG_RUNTIME_DIR"}) {
    env_.set("XDG_RUNTIME_DIR", run_.string());
  }
  // Asks the server to stop and gives it up to five seconds before destroying it. After a test
  // that already stopped the daemon, server_ is still set and the request's result is ignored.
  ~Control() override {
    if (server_) {
      (void)seedmap::stop_barrier(client::seed_socket_name());
      server_->served().wait_for(5s);
      server_.reset();
    }
  }
  // Starts a seed pipe server in this process: the "daemon".
  qel::Result<void, platform::IoError> start_server() {
    // Racing autostarts may call this from two threads. The lock keeps the check and the emplace
    // together, and a second call reuses the first server.
    std::lock_guard g(mu_);
    if (!server_) server_.emplace(client::seed_socket_name());
    // A failed bind is handed back as the launcher's error, so it appears in the start outcome.
    if (!server_->bound()) return std::unexpected(platform::io_error(platform::IoKind::Other, server_->bind_error()));
    return {};
  }

  qel::test::TempHome home_;
  qel::test::EnvGuard env_;
  qel::test::TempDir tmp_{"qel-ctl"};
  // Initialised from tmp_, so it must be declared after it.
  std::filesystem::path run_ = tmp_.path();
  std::mutex mu_;
  std::optional<qel::test::SeedServer> server_;
};

TEST_F(Control, StopMarkerWriteClearAndDecline) {
  EXPECT_FALSE(client::markers::stop_inhibited());
  ASSERT_TRUE(client::markers::clear_stop_inhibit()) << "an absent marker is success";
  ASSERT_TRUE(client::markers::write_stop_inhibit());
  EXPECT_TRUE(client::markers::stop_inhibited());
  {
    std::ifstream in(markers::stop_inhibit_path(), std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(line.starts_with("stopped_by_operator_at_epoch_secs=")) << line;
    // Stops the test here, because back() on an empty string is undefined.
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    // The prefix is 34 characters long, so the digits begin at index 34. With ten digits the line
    // has 45 characters, and the first non-digit must be the line feed at index 44.
    EXPECT_EQ(line.find_first_not_of("0123456789", 34), line.size() - 1) << "whole seconds, then the line feed";
  }
  int launches = 0;
  // With the marker present the launcher must not be called at all, which the counter shows.
  auto a = client::autostart_with([&] {
    ++launches;
    return qel::Result<void, platform::IoError>{};
  });
  EXPECT_EQ(a.kind, AutostartOutcome::Kind::Declined);
  EXPECT_EQ(launches, 0);
  EXPECT_TRUE(client::ensure_running()) << "a declined start counts as success";
  EXPECT_EQ(client::stop().kind, StopOutcome::Kind::NotRunning);
}

TEST_F(Control, StartWaitsForTheLaunchedDaemonAndClearsTheMarker) {
  ASSERT_TRUE(client::markers::write_stop_inhibit());
  // Unlike an autostart, an explicit start goes ahead despite the marker and removes it.
  auto s = client::start_and_wait_with([&] { return start_server(); });
  EXPECT_EQ(s.kind, StartOutcome::Kind::Started) << s.error;
  EXPECT_FALSE(client::markers::stop_inhibited());
  EXPECT_TRUE(client::is_running());
  // This launcher starts nothing, so the outcome has to come from finding the server that already
  // answers.
  EXPECT_EQ(client::start_and_wait_with([] { return qel::Result<void, platform::IoError>{}; }).kind,
            StartOutcome::Kind::AlreadyRunning);
  auto st = client::stop();
  EXPECT_EQ(st.kind, StopOutcome::Kind::Stopped) << st.error;
  EXPECT_FALSE(client::is_running());
}

// The window is counted in waits, however long each one takes on a loaded machine.
TEST_F(Control, ALaunchThatNeverAnswersFailsAfterTheStartWindow) {
  // Something holds the seed pipe's name and hangs up on every caller without a word.
  auto held = ipc::bind_local_listener(client::seed_socket_name());
  ASSERT_TRUE(held) << held.error().text;
  // Shared, because the accepting thread uses the listener while the test keeps it to shut it
  // down.
  auto listener = std::make_shared<platform::LocalListener>(std::move(*held));
  std::atomic<int> callers{0};
  // An accepted connection is a temporary that is dropped at once, which closes it. The loop ends
  // when accept fails after the shutdown.
  std::jthread hangs_up([listener, &callers] {
    while (listener->accept()) ++callers;
  });
  // The launcher reports success though nothing was started, so the start can end only by running
  // out of waits.
  auto s = client::start_and_wait_with([] { return qel::Result<void, platform::IoError>{}; });
  EXPECT_EQ(s.kind, StartOutcome::Kind::Failed);
  EXPECT_EQ(s.error, client::start_window_timeout_text);
  // Two asks before the launch (before and once the spawn lock is held), then one before
  // each wait and one after the last.
  const int asked = client::start_window_waits + 3;
  // The accepting thread may lag behind the client, so this waits for the count to arrive. The
  // exact count is checked after the join, when no more callers can be added.
  EXPECT_TRUE(qel::test::wait_until([&] { return callers.load() >= asked; }, 30s)) << callers.load();
  listener->shutdown();
  hangs_up.join();
  EXPECT_EQ(callers.load(), asked);
  // A launcher's own error is passed on unchanged, not replaced by the timeout text.
  auto l = client::start_and_wait_with(
      [] { return qel::Result<void, platform::IoError>(std::unexpected(platform::io_error(platform::IoKind::Other, "no rung"))); });
  EXPECT_EQ(l.kind, StartOutcome::Kind::Failed);
  EXPECT_EQ(l.error, "no rung");
}

TEST_F(Control, RacingAutostartsLaunchOnce) {
  std::atomic<int> launches{0};
  auto launcher = [&] {
    ++launches;
    return start_server();
  };
  client::AutostartOutcome a, b;
  std::thread t1([&] { a = client::autostart_with(launcher); });
  std::thread t2([&] { b = client::autostart_with(launcher); });
  // The outcomes are plain variables written by the threads, so both joins must come before they
  // are read.
  t1.join();
  t2.join();
  EXPECT_EQ(launches.load(), 1);
  // Either thread may win the race, so the outcomes are counted by kind and not tied to a or b.
  int started = (a.kind == AutostartOutcome::Kind::Started) + (b.kind == AutostartOutcome::Kind::Started);
  int already = (a.kind == AutostartOutcome::Kind::AlreadyRunning) + (b.kind == AutostartOutcome::Kind::AlreadyRunning);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(already, 1);
}

TEST(ServiceBoot, PolicyDelaysAndTheBootThread) {
  // The delay doubles from one second and stops at a minute: the sixth is 32000, and the seventh
  // would be 64000 but is held to 60000. A count of 1000 checks that the doubling does not
  // overflow.
  const std::uint64_t want[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
  for (std::uint32_t n = 1; n <= 8; ++n) EXPECT_EQ(daemon::relaunch_delay_ms(daemon::service_policy, n), want[n - 1]) << n;
  EXPECT_EQ(daemon::relaunch_delay_ms(daemon::service_policy, 1000), 60000u);

  // Each service stop notes whether the stop had been asked for by then.
  struct Host : daemon::ServiceHost {
    explicit Host(std::stop_token s) : stop(std::move(s)) {}
    std::stop_token stop;
    std::promise<void> booted;
    std::atomic<int> stops{0};
    std::atomic<int> stops_before_the_stop{0};
    std::vector<std::pair<std::string, std::string>> boot_services(const daemon::SupervisionPolicy& p) override {
      EXPECT_EQ(p.crash_exit_limit, 6u);
      EXPECT_EQ(p.startup_exit_limit, 3u);
      // A promise can be set only once, so a second boot would throw here.
      booted.set_value();
      return {};
    }
    void stop_all() override {
      ++stops;
      if (!stop.stop_requested()) ++stops_before_the_stop;
    }
  };
  std::stop_source stop;
  auto host = std::make_shared<Host>(stop.get_token());
  auto booted = host->booted.get_future();
  std::promise<void> done;
  auto stopped = done.get_future();
  std::thread t([&] { daemon::service_boot_thread(host, stop.get_token(), std::move(done)); });
  // Waits until the services have booted, so the check below looks at a running thread and not at
  // one that has yet to begin.
  booted.wait();
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout) << "services stop only after the stop";
  stop.request_stop();
  t.join();
  // The test's shared pointer keeps the host alive after the thread ends, so its counters can
  // still be read.
  EXPECT_EQ(host->stops.load(), 1);
  EXPECT_EQ(host->stops_before_the_stop.load(), 0);
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::ready);
}

}  // namespace
}  // namespace qel::client
