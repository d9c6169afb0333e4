#include "daemon/servicehost/host.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "daemon/servicehost/supervisor.hpp"
#include "platform/proc/process.hpp"
#include "platform/proc/proc.hpp"
#include "runtime/registry/registry.hpp"
#include "store/perch/perch.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace qel::daemon::servicehost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(ServiceFiles, PidRecordsAdvisoriesAndCaptureTails) {
  test::TempDir dir("qel-svcf");
  struct Case {
    std::string text;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> image;
    std::optional<std::uint64_t> started_at{};  // the third line, which older records lack
  };
  const Case cases[] = {
      {"+123\n\n", 123, std::nullopt},
      {"7\n/x\n134430354208900000\n", 7, "/x", 134430354208900000u},
      {"7\n/x\n13a\n", 7, "/x", std::nullopt},
      {" 45 \r\n/usr/bin/sleep\r\n", 45, "/usr/bin/sleep"},
      {"4294967295\n", 4294967295u, std::nullopt},
      {"4294967296\n/x\n", std::nullopt, std::nullopt},
      {"12a\n", std::nullopt, std::nullopt},
      {"\n/x\n", std::nullopt, std::nullopt},
      {"++1\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    write(dir.path() / "service.pid", c.text);
    auto r = read_pid_record(dir.path());
    ASSERT_EQ(r.has_value(), c.pid.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(r->pid, *c.pid) << c.text;
      EXPECT_EQ(r->image, c.image) << c.text;
      EXPECT_EQ(r->started_at, c.started_at) << c.text;
    }
  }
  fs::remove(dir.path() / "service.pid");
  EXPECT_FALSE(read_pid_record(dir.path()));
  EXPECT_EQ(orphan_sweep(dir.path(), "a").kind, SweepOutcome::Kind::NoRecord);

  write(dir.path() / "status-advisory", "  warming up the cache \r\nsecond line\n");
  EXPECT_EQ(read_advisory(dir.path()), "warming up the cache");
  write(dir.path() / "status-advisory", std::string(300, 'a'));
  EXPECT_EQ(read_advisory(dir.path()), std::string(240, 'a'));
  write(dir.path() / "status-advisory", " \n");
  EXPECT_EQ(read_advisory(dir.path()), std::nullopt);

  write(dir.path() / "c", std::string(5904, 'x') + "  " + std::string(4000, 'y') + "\n\n");
  auto tail = capture_tail(dir.path() / "c");
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, std::string(92, 'x') + "  " + std::string(4000, 'y')) << "the last 4096 bytes, trimmed";
  write(dir.path() / "c", " \n");
  EXPECT_EQ(capture_tail(dir.path() / "c"), std::nullopt);
  EXPECT_EQ(capture_tail(dir.path() / "none"), std::nullopt);
}

TEST(ServiceFiles, CommandsExpandOrRefuse) {
  Service s;
  s.command = "  ";
  EXPECT_EQ(build_command("a", "/opt/a", s).error(), "empty service command");
  s.command = "sh \"{adapter_dir}/run me.sh\" --name {adapter_name}";
  EXPECT_EQ(build_command("a", "/opt/a", s), (std::vector<std::string>{"sh", "/opt/a/run me.sh", "--name", "a"}));
  s.command = "sh {nope}";
  EXPECT_FALSE(build_command("a", "/opt/a", s));
}

// The orphan sweep kills only a live process whose image it can prove is the one
// recorded (letter case aside), and never one it cannot verify.
TEST(ServiceFiles, OrphanSweepVerifiesBeforeItKills) {
  test::TempDir dir("qel-svco");
  auto spawn_sleep = [] {
    platform::SpawnOptions o;
    o.program = "sleep";
    o.args = {"30"};
    o.new_process_group = true;
    return platform::spawn(o);
  };
  auto a = spawn_sleep();
  ASSERT_TRUE(a);
  const auto pid = static_cast<std::uint32_t>(a->pid());
  std::optional<std::string> image;
  ASSERT_TRUE(test::wait_until([&] { return (image = platform::proc::image_path(pid)) && image->ends_with("sleep"); },
                               5s, 10ms));

  write(dir.path() / "service.pid", "+" + std::to_string(pid) + "\n\n");
  auto s = orphan_sweep(dir.path(), "a");
  EXPECT_EQ(s.kind, SweepOutcome::Kind::Unverifiable);
  EXPECT_EQ(s.text(), "Unverifiable(" + std::to_string(pid) + ")");
  EXPECT_FALSE(fs::exists(dir.path() / "service.pid"));
  EXPECT_TRUE(platform::proc::can_open(pid)) << "an unverifiable process is not killed";

  write(dir.path() / "service.pid", std::to_string(pid) + "\n/usr/bin/other\n");
  EXPECT_EQ(orphan_sweep(dir.path(), "a").kind, SweepOutcome::Kind::NotOurs);
  EXPECT_TRUE(platform::proc::can_open(pid));

  // The same image under the id but another creation time: a process that reuses the id
  // is not the recorded service, and it is left alone.
  const auto born = platform::proc::creation_time(pid);
  ASSERT_TRUE(born);
  write(dir.path() / "service.pid", std::to_string(pid) + "\n" + *image + "\n" + std::to_string(*born + 1) + "\n");
  EXPECT_TRUE(read_pid_record(dir.path())->gone());
  EXPECT_EQ(orphan_sweep(dir.path(), "a").kind, SweepOutcome::Kind::AlreadyDead);
  EXPECT_TRUE(platform::proc::can_open(pid));
  write(dir.path() / "service.pid", std::to_string(pid) + "\n" + *image + "\n" + std::to_string(*born) + "\n");
  EXPECT_FALSE(read_pid_record(dir.path())->gone());

  std::string upper = *image;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  write(dir.path() / "service.pid", std::to_string(pid) + "\n" + upper + "\n");
  // Reaped by us as its parent while the sweep watches it go.
  std::thread reaper([&] { (void)a->wait(); });
  EXPECT_EQ(orphan_sweep(dir.path(), "a").kind, SweepOutcome::Kind::Killed);
  reaper.join();
  EXPECT_FALSE(fs::exists(dir.path() / "service.pid"));

  write(dir.path() / "service.pid", std::to_string(pid) + "\n" + *image + "\n");
  EXPECT_EQ(orphan_sweep(dir.path(), "a").kind, SweepOutcome::Kind::AlreadyDead);
}

class Supervision : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(home_.path().empty()); }
  // Registers an adapter named `name` whose [service] runs `command`.
  void adapter(const std::string& name, const std::string& command, const std::string& start = "boot") {
    const fs::path src = home_.path() / "src" / name;
    write(src / "manifest.toml", "[adapter]\nname = \"" + name +
                                     "\"\nkind = \"harness\"\nversion = \"1.0\"\nmin_qel_core_version = \"0.1\"\n"
                                     "[session.self]\ncommand = \"true\"\n[service]\ncommand = \"" + command +
                                     "\"\nstart = \"" + start + "\"\nstop_grace_ms = 500\n");
    ASSERT_TRUE(runtime::registry::register_adapter(store::perch::adapters_dir(), src, 1));
  }
  Policy fast() const {
    Policy p;
    p.relaunch_base_ms = 20;
    p.startup_window_ms = 5000;
    return p;
  }

  test::TempHome home_{"qel-svch"};
};

TEST_F(Supervision, QuickExitsLatchAStartupFaultWithTheServicesWords) {
  adapter("flaky", "sh -c \\\"echo missing key >&2; exit 4\\\"");
  auto host = new_host();
  auto out = host->reconcile_all(ReconcileTrigger::Request, std::nullopt, fast());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].outcome, ServiceOutcome::Started);
  ASSERT_TRUE(test::wait_until([&] { return host->latch_of("flaky").has_value(); }, 20s, 20ms));
  auto latch = *host->latch_of("flaky");
  EXPECT_EQ(latch.latch, ServiceLatch::StartupFault);
  EXPECT_EQ(latch.detail, "missing key");
  auto rows = host->status_report(std::nullopt);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].supervised);
  EXPECT_EQ(rows[0].latch, ServiceLatch::StartupFault);
  EXPECT_EQ(rows[0].start, "boot");
}

TEST_F(Supervision, HoldsBindAndStaleSupervisors) {
  adapter("steady", "sleep 30");
  adapter("later", "sleep 30", "bind");
  auto host = new_host();
  auto out = host->reconcile_all(ReconcileTrigger::Boot, std::nullopt, fast());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].option, "later");
  EXPECT_EQ(out[0].outcome, ServiceOutcome::BindDeferred);
  EXPECT_EQ(out[1].outcome, ServiceOutcome::Started);
  EXPECT_TRUE(host->is_supervised("steady"));
  EXPECT_EQ(host->reconcile_all(ReconcileTrigger::Request, "steady", fast()).at(0).outcome,
            ServiceOutcome::AlreadyRunning);

  // A quiesce past the grace force-kills it; the hold stays until released.
  Service s;
  s.stop_grace_ms = 200;
  EXPECT_EQ(host->quiesce_option("steady", s), QuiesceOutcome::ForceKilled);
  EXPECT_FALSE(host->is_supervised("steady"));
  EXPECT_EQ(host->reconcile_all(ReconcileTrigger::Request, "steady", fast()).at(0).outcome, ServiceOutcome::Held);
  auto rows = host->status_report("steady");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].held);
  EXPECT_EQ(host->quiesce_option("steady", s), QuiesceOutcome::NotRunning);
  EXPECT_TRUE(host->is_held("steady"));
  EXPECT_EQ(host->release_and_reconcile("steady", fast()).at(0).outcome, ServiceOutcome::Started);

  // Deregistered: the next reconcile of that adapter stops it and reports nothing.
  ASSERT_TRUE(runtime::registry::deactivate_adapter(store::perch::adapters_dir(), "steady"));
  EXPECT_TRUE(host->reconcile_all(ReconcileTrigger::Request, "steady", fast()).empty());
  EXPECT_FALSE(host->is_supervised("steady"));
  EXPECT_TRUE(host->status_report("nosuch").empty());
  host->stop_all();
}

}  // namespace
}  // namespace qel::daemon::servicehost
