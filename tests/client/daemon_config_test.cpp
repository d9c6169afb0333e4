/*
 * Exercises the daemon's JSON settings file through parse, load, save and the two startup list
 * edits. Reading is forgiving: load falls back to the defaults when the file is absent or bad.
 * Editing is strict: an edit reads the file, changes the list and saves, but refuses a file it
 * cannot parse. Tests that touch the disk create a TempHome first and share the one file at
 * daemon_config::path().
 */
#include "client/daemon_config.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/fs/fs.hpp"
#include "platform/fs/fs.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace qel::client {
namespace {

using qel::test::slurp;

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// following load opens it.
void put(const std::filesystem::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

TEST(DaemonConfig, DefaultsWhenAbsentOrUnreadable) {
  qel::test::TempHome home;
  const DaemonConfig defaults{};
  EXPECT_EQ(daemon_config::load(), defaults);
  EXPECT_TRUE(defaults.peer_pump);
  EXPECT_EQ(defaults.relay, RelaySetting::Default);
  EXPECT_FALSE(defaults.docs_port);

  // One bad value anywhere drops the whole file, the good values beside it included.
  const char* unreadable[] = {
      R"({"docs_port":70000,"peer_pump":false})",
      R"({"peer_pump":false,"peer_pump":true})",
      R"({"pulse_period_ms":1.5})",
      R"({"startup_endpoints":[{"id":"x"}],"peer_pump":false})",
      "",
      "{} trailing",
      "\xff\xfe{}",
  };
  // In order: a port above 65535, a repeated key, a fraction for a whole number, a startup
  // endpoint with only an id, empty text, text after the closing brace, and bytes that are not
  // UTF-8. Where peer_pump is false beside the bad value, keeping it would differ from the default
  // of true.
  for (auto* text : unreadable) {
    put(daemon_config::path(), text);
    EXPECT_EQ(daemon_config::load(), defaults) << text;
  }
}

TEST(DaemonConfig, ValuesAndTheRelayRule) {
  struct Case {
    const char* text;
    std::function<bool(const DaemonConfig&)> check;
  };
  // The relay is turned off by the exact text "disabled" alone; another case or a leading space
  // gives Default. A null counts as an absent key, unknown keys are passed over, and a list keeps
  // its order and duplicates. A top-level array is read by position, so [1000] sets the first
  // field, pulse_period, and leaves the others at their defaults.
  const Case cases[] = {
      {R"({"relay":"disabled"})", [](auto& c) { return c.relay == RelaySetting::Disabled; }},
      {R"({"relay":"Disabled"})", [](auto& c) { return c.relay == RelaySetting::Default; }},
      {R"({"relay":" disabled"})", [](auto& c) { return c.relay == RelaySetting::Default; }},
      {R"({"peer_pump":null,"full_auto_update":null})", [](auto& c) { return c.peer_pump && !c.full_auto_update; }},
      {R"({"pulse_period_ms":1500})", [](auto& c) { return c.pulse_period == Millis(1500); }},
      {R"({"x":{"deep":[1,{"y":null}]},"sync_pull_period_ms":1000})",
       [](auto& c) { return c.sync_pull_period == Millis(1000); }},
      {R"({"worker_reap_ttl_secs":null})", [](auto& c) { return c.worker_reap_ttl_secs == 86400; }},
      {R"({"detached_subnets":["b","a","a"]})",
       [](auto& c) { return c.detached_subnets == std::vector<std::string>{"b", "a", "a"}; }},
      {"[1000]", [](auto& c) { return c.pulse_period == Millis(1000) && c.peer_pump; }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.check(client::daemon_config::parse(c.text))) << c.text;
}

TEST(DaemonConfig, SaveWritesEveryKeyAndRoundTrips) {
  qel::test::TempHome home;
  // The relay text "other" reads as Default, so it is written back as "n0", and the unknown key
  // "x" is not written at all.
  client::DaemonConfig c = daemon_config::parse(R"({"pulse_period_ms":1500,"relay":"other","x":1})");
  ASSERT_TRUE(client::daemon_config::save(c, client::daemon_config::path()));
  std::string text = slurp(daemon_config::path());
  // Pins the key order, the two-space indent and the missing final line feed. Optional settings
  // that are unset, such as docs_port, are left out and not written as null.
  EXPECT_EQ(text,
            "{\n"
            "  \"pulse_period_ms\": 1500,\n"
            "  \"protection_window_ms\": 2000,\n"
            "  \"crash_grace_ms\": 2000,\n"
            "  \"full_auto_update\": false,\n"
            "  \"relay\": \"n0\",\n"
            "  \"peer_pump\": true,\n"
            "  \"registry_pump_period_ms\": 30000,\n"
            "  \"registry_evict_after_ms\": 300000,\n"
            "  \"notif_pump_period_ms\": 15000,\n"
            "  \"sync_pull_period_ms\": 60000,\n"
            "  \"update_check_period_ms\": 3600000,\n"
            "  \"detached_subnets\": [],\n"
            "  \"worker_reap_ttl_secs\": 86400,\n"
            "  \"startup_endpoints\": []\n"
            "}");
  EXPECT_EQ(daemon_config::load(), c);

  // Fills the optional fields that the first save left out. The ports take both ends of the range,
  // and docs_port 0 must stay distinct from an unset port.
  c.auto_suspend_after_ms = 9;
  c.resources_blurb = "gpu";
  c.docs_port = 0;
  c.lan_bootstrap_port = 65535;
  c.relay = RelaySetting::Disabled;
  ASSERT_TRUE(client::daemon_config::save(c, client::daemon_config::path()));
  EXPECT_EQ(daemon_config::load(), c);
  // Reads the file's own form, because load would show only the enum and not the word stored for
  // it.
  auto file = wire::read_daemon_config_file(slurp(daemon_config::path()));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->relay, "disabled");
  EXPECT_EQ(file->docs_port, 0);
}

TEST(DaemonConfig, AFailedSaveKeepsTheOldFileWhole) {
  qel::test::TempHome home;
  client::DaemonConfig c;
  c.detached_subnets = {"lab"};
  ASSERT_TRUE(client::daemon_config::save(c, client::daemon_config::path()));
  const std::string before = slurp(daemon_config::path());
  // Makes the rename step of a save fail with EIO. The optional allows the fault to be lifted by
  // reset() before the end of the test.
  std::optional<platform::fs::ReplaceFaultsScope> failing(
      std::in_place, platform::fs::ReplaceFaults{.rename_hook = [](const auto&, const auto&, int) { return EIO; }});
  DaemonConfig other;
  other.peer_pump = false;
  EXPECT_FALSE(client::daemon_config::save(other, client::daemon_config::path()));
  failing.reset();
  EXPECT_EQ(slurp(daemon_config::path()), before);
  EXPECT_EQ(daemon_config::load(), c);
  // No temporary file is left next to it.
  int entries = 0;
  // Each comparison adds 0 or 1, so the sum counts the entries that are not the config file
  // itself.
  for (auto& e : std::filesystem::directory_iterator(home.path())) entries += e.path().filename() != "daemon.json";
  EXPECT_EQ(entries, 0);
}

// A config past the state-file bound is never written, and one found past it (by hand,
// or an older build's) gives the defaults only after saying so.
TEST(DaemonConfig, AConfigPastItsBoundIsRefusedAndSaidWhenRead) {
  qel::test::TempHome home;
  DaemonConfig c;
  c.detached_subnets = {"lab"};
  ASSERT_TRUE(daemon_config::save(c, daemon_config::path()));
  const std::string before = slurp(daemon_config::path());
  DaemonConfig big;
  // The blurb alone is as long as the limit, so the JSON around it takes the file past the bound.
  big.resources_blurb = std::string(platform::fs::state_file_limit, 'b');
  auto refused = daemon_config::save(big, daemon_config::path());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("past the 4 MiB its readers take — nothing was kept"), std::string::npos)
      << refused.error().text;
  EXPECT_EQ(slurp(daemon_config::path()), before);

  // The text is two bytes over the limit yet valid JSON, since spaces may stand between the
  // braces. Size is thus the one reason to refuse it. An empty object would give the defaults too,
  // so the message on stderr is what proves the refusal.
  put(daemon_config::path(), "{" + std::string(platform::fs::state_file_limit, ' ') + "}");
  testing::internal::CaptureStderr();
  EXPECT_EQ(daemon_config::load(), DaemonConfig{});
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("STATE_FILE_TOO_LARGE: " + daemon_config::path().string() + " is larger than 4 MiB"),
            std::string::npos)
      << said;
}

// Both edits return a result holding a bool: for upsert, true means an entry with that id was
// replaced; for remove, true means one was taken out. Comparing with false therefore also checks
// that the edit did not fail.
TEST(DaemonConfig, StartupListEdits) {
  qel::test::TempHome home;
  ASSERT_EQ(daemon_config::upsert_startup_endpoint({"a", "sh", {}}), false);
  ASSERT_EQ(daemon_config::upsert_startup_endpoint({"b", "claude", "/w"}), false);
  ASSERT_EQ(daemon_config::upsert_startup_endpoint({"a", "bash", "/x"}), true);
  auto c = daemon_config::load();
  ASSERT_EQ(c.startup_endpoints.size(), 2u);
  // A replaced entry keeps its place in the list, so "a" is still ahead of "b".
  EXPECT_EQ(c.startup_endpoints[0], (StartupEndpoint{"a", "bash", "/x"}));
  EXPECT_EQ(c.startup_endpoints[1].id, "b");

  // Without a file the edits start from the defaults, with an empty startup list.
  std::filesystem::remove(daemon_config::path());
  EXPECT_EQ(daemon_config::remove_startup_endpoint("zz"), false);
  EXPECT_TRUE(std::filesystem::exists(client::daemon_config::path())) << "saved even when nothing was removed";
  // This checks only that the edit succeeded; the bool inside is not looked at.
  ASSERT_TRUE(client::daemon_config::upsert_startup_endpoint({"a", "sh", {}}));
  ASSERT_TRUE(client::daemon_config::upsert_startup_endpoint({"c", "sh", {}}));
  EXPECT_EQ(daemon_config::remove_startup_endpoint("a"), true);
  c = daemon_config::load();
  ASSERT_EQ(c.startup_endpoints.size(), 1u);
  EXPECT_EQ(c.startup_endpoints[0].id, "c");
}

TEST(DaemonConfig, AnEditRefusesAFileThatDoesNotParse) {
  qel::test::TempHome home;
  // The comma before the closing brace makes this invalid JSON. An edit that fell back to the
  // defaults, as load does, would save over these settings and lose them.
  const std::string operator_text = "{\"peer_pump\": false, \"relay\": \"disabled\",}";
  put(daemon_config::path(), operator_text);
  auto r = daemon_config::upsert_startup_endpoint({"a", "sh", {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, platform::IoKind::InvalidData);
  EXPECT_NE(r.error().text.find("does not parse"), std::string::npos) << r.error().text;
  // False here means the result holds an error, not that no entry matched.
  EXPECT_FALSE(client::daemon_config::remove_startup_endpoint("a"));
  EXPECT_EQ(slurp(daemon_config::path()), operator_text);
}

}  // namespace
}  // namespace qel::client
