// An adapter's resident service under a real daemon: the boot starts it, a crash
// brings it back after its delay, a start-up fault latches it with the service's own
// words, an update holds it and starts it again, `adapter service status` shows each
// state, and `node stop` leaves no process of it behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/pipe_names.hpp"
#include "e2e/adapter/adapter_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::e2e::eventually;

class AdapterService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h_.t.made());
    // This process speaks to the home's broker too.
    h_.t.export_env(h_.t.env());
    adapter_ = h_.t.root / "servicer";
    fs::copy(fs::path(QEL_TEST_FIXTURES) / "servicer", adapter_, fs::copy_options::recursive);
    mode("run");
  }
  void TearDown() override {
    (void)qel({"node", "stop", "--force"});
    h_.t.sweep();
  }

  // Short delays so that a relaunch and a fault happen within seconds.
  qel::e2e::Ran qel(const std::vector<std::string>& args) const {
    return h_.qel(args, std::nullopt,
                  {{"QEL_TEST_SERVICE_RELAUNCH_BASE_MS", "200"}, {"QEL_TEST_SERVICE_STARTUP_WINDOW_MS", "3000"}});
  }
  void mode(const std::string& m) const { std::ofstream(adapter_ / "mode") << m << "\n"; }
  fs::path service_dir() const { return h_.t.home / "services" / "servicer"; }
  std::vector<std::string> starts() const {
    std::vector<std::string> pids;
    std::ifstream in(service_dir() / "starts");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) pids.push_back(line);
    return pids;
  }
  std::string log() const { return qel::test::slurp(h_.t.home / "logs" / "daemon.stderr.log"); }
  bool logged(const std::string& text) const {
    return eventually([&] { return log().find(text) != std::string::npos; }, 30s, 100ms);
  }
  std::string status() const { return qel({"adapter", "service", "status", "servicer"}).out; }
  bool status_reads(const std::string& text) const {
    return eventually([&] { return status().find(text) != std::string::npos; }, 30s, 100ms);
  }

  qel::e2e::AdapterHome h_{"qel-svc"};
  fs::path adapter_;
};

TEST_F(AdapterService, BootCrashFaultUpdateAndStop) {
  // Registered with no daemon: it is left for the boot.
  auto added = qel({"adapter", "add", adapter_.string()});
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_NE(added.err.find("ADAPTER_SERVICE_PENDING:servicer: service declared, but the daemon is not running"),
            std::string::npos)
      << added.err;
  auto none = qel({"adapter", "service", "list"});
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("ADAPTER_SERVICE_NO_DAEMON: the daemon is not running"), std::string::npos) << none.err;

  ASSERT_EQ(qel({"node", "start"}).code, 0);
  ASSERT_TRUE(logged("SERVICE_BOOT:servicer: Started")) << log();
  ASSERT_TRUE(status_reads("servicer: start = \"boot\" — running · advisory: serving 1")) << status();
  ASSERT_EQ(starts().size(), 1u);

  // A crash after the start-up window: relaunched after the first delay.
  std::this_thread::sleep_for(3500ms);
  ::kill(std::stoi(starts().back()), SIGKILL);
  EXPECT_TRUE(logged("(crash 1/6, relaunch in 200ms)")) << log();
  EXPECT_TRUE(eventually([&] { return starts().size() == 2; }));
  EXPECT_TRUE(status_reads("— running")) << status();

  // An update: the service is asked to stop, leaves on its own, and comes back on the
  // new files.
  const fs::path staged = h_.t.root / "staged";
  fs::copy(adapter_, staged, fs::copy_options::recursive);
  std::ofstream(staged / "version") << "2\n";
  {
    auto b = qel::client::BrokerClient::connect(qel::client::broker_socket_name(), 0);
    ASSERT_TRUE(b) << b.error().text;
    auto applied = qel::client::adapter_apply(*b, "servicer", staged.string(), adapter_.string());
    ASSERT_TRUE(applied) << applied.error().text;
  }
  EXPECT_TRUE(logged("SERVICE_QUIESCE:servicer: Cooperative")) << log();
  EXPECT_TRUE(logged("SERVICE_QUIESCED:servicer: cooperative exit (code 0) under hold")) << log();
  EXPECT_TRUE(logged("SERVICE_RELEASE:servicer: Started")) << log();
  EXPECT_TRUE(status_reads("— running · advisory: serving 2")) << status();
  EXPECT_EQ(starts().size(), 3u);

  // A configuration fault: three quick exits latch it with what the service said.
  mode("fault");
  std::this_thread::sleep_for(3500ms);
  ::kill(std::stoi(starts().back()), SIGKILL);
  EXPECT_TRUE(logged("SERVICE_STARTUP_FAULT:servicer: 3 consecutive exits under 3000ms (last code 2) — a "
                     "configuration fault, not a flap\nservicer: bad configuration: no listen address"))
      << log();
  EXPECT_TRUE(status_reads("— not running: a configuration fault (servicer: bad configuration: no listen address)"))
      << status();
  auto json = qel({"--json", "adapter", "service", "status", "servicer"});
  EXPECT_NE(json.out.find("\"latch\": \"startup_fault\""), std::string::npos) << json.out;
  const auto latched_starts = starts().size();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(starts().size(), latched_starts) << "a latched service is not relaunched";

  // Registering again clears the latch and starts it.
  mode("run");
  auto again = qel({"adapter", "add", adapter_.string()});
  EXPECT_NE(again.err.find("ADAPTER_SERVICE:servicer: started"), std::string::npos) << again.err;
  EXPECT_TRUE(status_reads("— running")) << status();

  auto unknown = qel({"adapter", "service", "status", "nosuch"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_NE(unknown.err.find("ADAPTER_SERVICE_UNKNOWN:nosuch: no registered adapter declares this service"),
            std::string::npos)
      << unknown.err;

  // The stop takes the service and everything it started with it.
  const auto pid = std::stoi(starts().back());
  ASSERT_EQ(qel({"node", "stop"}).code, 0);
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "the service outlived the daemon";
  EXPECT_TRUE(eventually([&] { return h_.t.processes().empty(); })) << "a process of the home is left";
}

}  // namespace
