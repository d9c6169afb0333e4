// The psyche pulse as the running node drives it: a daemon's brain finds a live
// endpoint whose adapter declares psyche roles, sweeps its drop file into the
// durable context and fires a psyche turn and an echo commune on the edge marker.
#include <gtest/gtest.h>

#include "client/daemon_control.hpp"
#include "e2e/e2e_home.hpp"
#include "e2e/home_test.hpp"

namespace {

using namespace qel::e2e;

class LivePulseE2e : public ExportedHomeTest {
 protected:
  LivePulseE2e() : ExportedHomeTest("qel-pulse") {}
};

TEST_F(LivePulseE2e, TheBrainPulsesALivePsycheEndpoint) {
  const auto src = t_.root / "psy";
  fs::create_directories(src);
  std::ofstream(src / "resume.sh") << "echo '<EVENT type=\"notify\">pulsed</EVENT>'\n";
  std::ofstream(src / "echo.sh") << "echo 'the session so far'\n";
  std::ofstream(src / "manifest.toml") << R"([adapter]
name = "psy"
kind = "harness"
version = "0.1.0"
min_qel_core_version = "0.69.0"

[session]
commune_dir = "drops"

[session.self]
command = "sh {adapter_dir}/resume.sh"

[session.psyche_init]
command = "sh {adapter_dir}/resume.sh"

[session.psyche_resume]
command = "sh {adapter_dir}/resume.sh {session_id}"

[session.echo_commune]
command = "sh {adapter_dir}/echo.sh {id}"
)";
  register_adapter(t_.home, "psy", src);
  std::ofstream(t_.home / "daemon.json") << R"({"relay": "disabled", "pulse_period_ms": 200})";

  const auto work = t_.root / "work";
  fs::create_directories(work / "drops");
  std::ofstream(work / "drops" / "alpha-commune.md") << "remember the pulse\n";
  const auto perch = t_.home / "vunery" / "alpha";
  fs::create_directories(perch);
  std::ofstream(perch / "info.json") << R"({"id":"alpha","started":"0","pid":1,"session_id":"parent-1","state":"live_agent","status":"online","adapter":"psy","cwd":")"
                                     << work.string() << "\"}";
  std::ofstream(perch / ".echo-edge");

  ASSERT_NO_FATAL_FAILURE(spawn_daemon());

  EXPECT_TRUE(eventually([&] { return !fs::exists(work / "drops" / "alpha-commune.md"); }, 60s)) << log();
  EXPECT_TRUE(eventually([&] { return !fs::exists(perch / ".echo-edge"); }, 60s)) << log();
  EXPECT_TRUE(eventually([&] { return fs::exists(perch / "nested" / "alpha-psyche" / "psyche-custody.json"); }, 60s))
      << log();
  EXPECT_TRUE(fs::exists(t_.home / "deadline-parent-1.json"));
  const auto live = t_.home / "tracked" / "agents" / "alpha" / "live-context.md";
  EXPECT_TRUE(eventually([&] { return slurp(live).find("the session so far") != std::string::npos; }, 60s))
      << slurp(live) << log();
}

}  // namespace
