// The psyche host's small helpers: the state snapshot and manifest install, the two
// outcome classifiers, and the home subnet of an endpoint.
#include "client/psyche/psyche_session.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/manifest/manifest_load.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "support/temp_home.hpp"

namespace qel::client::psyche {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kManifest = R"([adapter]
name = "psy"
kind = "harness"
version = "0.1.0"
min_qel_core_version = "0.69.0"

[session.self]
command = "sh self.sh"

[session.psyche_init]
command = "sh psyche.sh"
)";

Manifest manifest(std::string_view extra = "") {
  auto m = runtime::manifest::load_manifest(std::string(kManifest) + std::string(extra));
  EXPECT_TRUE(m) << m.error().detail;
  return m ? *m : Manifest{};
}

TEST(PsycheSupport, InstallReplacesTheWholeStateButTheAdapterDirectory) {
  test::TempHome home;
  auto s = PsycheSession::create(manifest(), "alpha", DaemonConfig{}, std::string("/adapters/psy"));
  ASSERT_TRUE(s);
  const auto next = manifest("\n[session.echo_commune]\ncommand = \"sh echo.sh\"\n");
  ASSERT_NE(s->manifest_copy(), next);
  s->install_manifest(next);
  const auto state = s->snapshot_state();
  EXPECT_EQ(state.manifest, next);
  EXPECT_EQ(state.adapter_dir, "/adapters/psy");
  EXPECT_FALSE(state.adapter_name);
  EXPECT_FALSE(state.cwd);
  EXPECT_TRUE(state.env.empty());
  EXPECT_EQ(s->manifest_copy(), next);
  // Copies share nothing with the live state.
  auto copy = s->snapshot_state();
  copy.env["X"] = "1";
  EXPECT_TRUE(s->snapshot_state().env.empty());
}

TEST(PsycheSupport, OutcomesOfTurnsAndCommuneSyncs) {
  using live::TurnOutcome;
  const runtime::InvokeError timed_out{runtime::InvokeError::TimedOut{std::chrono::seconds(5), "sh psyche.sh"}};
  const runtime::InvokeError no_role{runtime::InvokeError::NoRole{"psyche_init"}};

  EXPECT_EQ(turn_outcome(std::string("reply")), TurnOutcome::ok());
  live::PsycheTurnError slow{live::PsycheTurnError::Runtime{timed_out}};
  EXPECT_EQ(turn_outcome(std::unexpected(slow)), TurnOutcome::timeout("turn: " + slow.text()));
  for (const live::PsycheTurnError& e :
       {live::PsycheTurnError{live::PsycheTurnError::Runtime{no_role}}, live::PsycheTurnError{live::PsycheTurnError::NullStdout{}}})
    EXPECT_EQ(turn_outcome(std::unexpected(e)), TurnOutcome::failure("turn: " + e.text()));

  EXPECT_EQ(commune_sync_outcome({}), TurnOutcome::ok());
  live::EchoCommuneError slow_sync{live::EchoCommuneError::Spawn{timed_out}};
  EXPECT_EQ(commune_sync_outcome(std::unexpected(slow_sync)), TurnOutcome::timeout("commune-sync: " + slow_sync.text()));
  for (const live::EchoCommuneError& e : {live::EchoCommuneError{live::EchoCommuneError::Spawn{no_role}},
                                          live::EchoCommuneError{live::EchoCommuneError::Route{"no route"}}})
    EXPECT_EQ(commune_sync_outcome(std::unexpected(e)), TurnOutcome::failure("commune-sync: " + e.text()));
}

TEST(PsycheSupport, HomeSubnetFallsBackToLocal) {
  test::TempHome home;
  const auto dir = store::perch::endpoint_dir("alpha");
  EXPECT_EQ(home_subnet("alpha"), "local");  // no info.json
  fs::create_directories(dir);
  std::ofstream(dir / "info.json") << "{not json";
  EXPECT_EQ(home_subnet("alpha"), "local");
  auto rec = store::InfoJson::make("alpha", "0", 1, "", "live_agent");
  rec.home_subnet = "";
  ASSERT_TRUE(store::info_json::write(dir, rec));
  EXPECT_EQ(home_subnet("alpha"), "local");
  rec.home_subnet = "lab";
  ASSERT_TRUE(store::info_json::write(dir, rec));
  EXPECT_EQ(home_subnet("alpha"), "lab");
}

}  // namespace
}  // namespace qel::client::psyche
