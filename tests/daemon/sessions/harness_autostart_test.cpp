#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "daemon/sessions/harness_host.hpp"
#include "platform/result.hpp"
#include "support/env.hpp"
#include "support/regex.hpp"
#include "support/temp_home.hpp"

namespace qel::daemon::harnesshost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QEL_HOME", (dir_ / "home").string());
    adapter("h", "harness");
    adapter("sh", "shell");
  }
  void adapter(const std::string& name, const std::string& kind) {
    auto src = dir_ / "src" / name;
    fs::create_directories(src);
    std::ofstream(src / "manifest.toml") << "[adapter]\nname = \"" << name << "\"\nkind = \"" << kind
                                         << "\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n"
                                         << (kind == "shell" ? "[shell]\nspawn = \"sh\"\n"
                                                             : "[session.self]\ncommand = \"sleep 30\"\n");
    fs::create_directories(dir_ / "home/adapters" / name);
    std::ofstream(dir_ / "home/adapters" / name / "record.toml")
        << "name = \"" << name << "\"\nkind = \"" << kind << "\"\nmode = \"pointer\"\nsource_dir = \"" << src.string()
        << "\"\nregistered_at_ms = 1\nactive = true\n";
  }
  qel::test::TempDir tmp_{"qel-auto"};
  qel::test::EnvGuard env_;
  fs::path dir_ = tmp_.path();
};

TEST_F(Autostart, EachEntryGetsOneVerdictAndNoneStopsTheOthers) {
  std::map<std::string, int> calls;
  std::map<std::string, std::set<std::string>> sessions;
  auto launch = [&](const std::string& id, const std::string&, const std::string& session,
                    const runtime::manifest::Manifest&, const std::optional<std::string>& cwd,
                    const std::optional<std::string>&, const std::optional<std::string>&)
      -> qel::Result<client::harnesshost::HarnessLaunch, std::string> {
    ++calls[id];
    sessions[id].insert(session);
    if (id == "flaky" && calls[id] < 3) return std::unexpected("broker connect: refused " + std::to_string(calls[id]));
    if (id == "down") return std::unexpected("broker spawn: no " + std::to_string(calls[id]));
    if (id == "ok") {
      EXPECT_EQ(cwd, "/w");
    }
    return client::harnesshost::HarnessLaunch{7, id == "ok" ? std::optional<std::uint32_t>(42) : std::nullopt};
  };
  ::testing::internal::CaptureStderr();
  autostart_entries({{"engine-room", "h", std::nullopt},
                     {"lost", "gone", std::nullopt},
                     {"shelly", "sh", std::nullopt},
                     {"down", "h", std::nullopt},
                     {"flaky", "h", std::nullopt},
                     {"ok", "h", std::string("/w")}},
                    launch, 1ms);
  std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < err.size();) {
    auto end = err.find('\n', at);
    lines.push_back(err.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 6u) << err;
  EXPECT_EQ(lines[0].rfind("ENDPOINT_AUTOSTART_SKIP:engine-room: 'engine-room' is reserved", 0), 0u);
  EXPECT_NE(lines[0].find("Remove this startup default (`qel endpoint auto-start <id> --off`)"), std::string::npos);
  EXPECT_EQ(lines[1].rfind("ENDPOINT_AUTOSTART_SKIP:lost: saved adapter 'gone' unresolvable (", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "ENDPOINT_AUTOSTART_SKIP:shelly: saved adapter 'sh' is not a harness adapter — set it again "
                      "with `qel endpoint auto-start <id>`");
  EXPECT_EQ(lines[3], "ENDPOINT_AUTOSTART_FAIL:down: broker spawn: no 3 — continuing (a saved default never blocks "
                      "daemon start or other replays)");
  EXPECT_TRUE(test::full_match(lines[4], "ENDPOINT_AUTOSTART:flaky adapter=h session=[0-9a-f]{64} pid=- "
                                          "\\(startup default\\)"))
      << lines[4];
  EXPECT_TRUE(test::full_match(lines[5], "ENDPOINT_AUTOSTART:ok adapter=h session=[0-9a-f]{64} pid=42 "
                                          "\\(startup default\\)"));
  // Skipped entries are never launched; retries reuse the one session id.
  EXPECT_EQ(calls.count("engine-room") + calls.count("lost") + calls.count("shelly"), 0u);
  EXPECT_EQ(calls["down"], 3);
  EXPECT_EQ(calls["flaky"], 3);
  EXPECT_EQ(sessions["flaky"].size(), 1u);
  EXPECT_NE(lines[4].find(*sessions["flaky"].begin()), std::string::npos);
}

TEST_F(Autostart, NoEntriesWritesNothing) {
  ::testing::internal::CaptureStderr();
  autostart_endpoints("qel-daemon-broker-none.sock", startup_entries());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace qel::daemon::harnesshost
