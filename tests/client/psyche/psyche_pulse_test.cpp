#include "client/psyche/pulse.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "runtime/manifest/manifest_load.hpp"
#include "store/context/contextstore.hpp"
#include "store/perch/custody.hpp"
#include "store/perch/info_json.hpp"
#include "store/iolog/iolog.hpp"
#include "store/perch/perch.hpp"
#include "support/regex.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace perch = qel::store::perch;
namespace ij = qel::store::info_json;

namespace {
namespace psyche_pulse_test {

using namespace qel::client;
namespace client = qel::client;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// An adapter directory whose roles run small scripts; each script's behaviour comes
// from a file next to it, so a test can change it between turns.
class PsycheHome : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter_ = home_.path() / "adapter";
    write(adapter_ / "psyche.sh", "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/psyche.args\"\n. \"$(dirname \"$0\")/psyche.do\"\n");
    write(adapter_ / "echo.sh", ". \"$(dirname \"$0\")/echo.do\"\n");
    psyche_does("echo '<EVENT type=\"reply\">hi</EVENT>'");
    echo_does("echo summary");
    set_manifest(true, true, "");
    auto rec = qel::store::InfoJson::make("alpha", "0", 1, "parent-sid", "live_agent");
    rec.cwd = home_.path().string();
    fs::create_directories(perch::endpoint_dir("alpha"));
    ASSERT_TRUE(ij::write(perch::endpoint_dir("alpha"), rec));
  }

  void psyche_does(const std::string& sh) { write(adapter_ / "psyche.do", sh + "\n"); }
  void echo_does(const std::string& sh) { write(adapter_ / "echo.do", sh + "\n"); }

  std::string manifest_text(bool resume, bool echo, const std::string& extra) {
    std::string t = R"([adapter]
name = "psy"
kind = "harness"
version = "0.1.0"
min_qel_core_version = "0.69.0"

[session]
commune_dir = "drops"

[session.self]
command = "sh {adapter_dir}/psyche.sh"

[session.psyche_init]
command = "sh {adapter_dir}/psyche.sh"
)";
    if (resume)
      t += "\n[session.psyche_resume]\ncommand = \"sh {adapter_dir}/psyche.sh {session_id} {psyche_context_file}\"\n";
    if (echo) t += "\n[session.echo_commune]\ncommand = \"sh {adapter_dir}/echo.sh {id}\"\n" + extra;
    return t;
  }
  void set_manifest(bool resume, bool echo, const std::string& extra) {
    write(adapter_ / "manifest.toml", manifest_text(resume, echo, extra));
  }

  psyche::PsycheSession session() {
    auto m = qel::runtime::manifest::load_manifest(read(adapter_ / "manifest.toml"));
    EXPECT_TRUE(m) << m.error().detail;
    DaemonConfig cfg;
    cfg.protection_window_ms = 0;
    auto s = psyche::PsycheSession::create(*m, "alpha", cfg, adapter_.string());
    EXPECT_TRUE(s);
    return *s;
  }

  fs::path psyche_perch() { return perch::endpoint_dir("alpha-psyche", std::string_view("alpha")); }

  std::vector<qel::store::IoLogRow> io_rows() {
    std::vector<qel::store::IoLogRow> out;
    for (auto& [row, seq] : qel::store::iolog::read_rows(perch::endpoint_dir("alpha"), 0).rows) out.push_back(row);
    return out;
  }

  qel::test::TempHome home_;
  fs::path adapter_;
};

TEST_F(PsycheHome, NoSessionWithoutPsycheInit) {
  auto m = qel::runtime::manifest::load_manifest(manifest_text(true, true, ""));
  ASSERT_TRUE(m);
  m->session.psyche_init.reset();
  EXPECT_FALSE(psyche::PsycheSession::create(*m, "alpha", client::DaemonConfig{}, std::nullopt));
  EXPECT_FALSE(psyche::PsycheSession::for_shutdown(std::nullopt, "alpha", std::nullopt));
}

TEST_F(PsycheHome, EchoCommuneIngestsTheBriefAndClearsTheIntent) {
  // The role shows the intent that was written before it started.
  set_manifest(true, true, "invocation_budget_secs = 500\n");
  echo_does("cat \"$QEL_HOME/vunery/alpha/commune-intent.json\"");
  auto s = session();
  auto r = psyche::run_echo_commune(s, std::string("sid-1"), "pulse");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(fs::exists(perch::endpoint_dir("alpha") / "commune-intent.json"));
  const auto live = read(qel::store::contextstore::live_context_path(perch::tracked_dir(), "alpha"));
  EXPECT_NE(live.find("Source: echo-commune\n{\n  \"trigger\": \"pulse\","), std::string::npos) << live;
  EXPECT_NE(live.find("\"budget_secs\": 300"), std::string::npos) << live;
  EXPECT_NE(read(perch::endpoint_dir("alpha") / "digest.log").find("\"context_kind\":\"echo_commune\""),
            std::string::npos);
  auto rows = io_rows();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().kind, "COMMUNE");
  EXPECT_TRUE(rows.back().payload.starts_with("Source: echo-commune\n")) << rows.back().payload;

  // A failing role leaves the intent and keeps the strike state as it is.
  s.strikes().record(qel::live::Slot::Turn, qel::live::TurnOutcome::failure("turn: x"));
  echo_does("echo ' broke ' >&2; exit 3");
  ::testing::internal::CaptureStderr();
  auto failed = psyche::run_echo_commune(s, std::nullopt, "boundary");
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "echo-commune exited Some(3): broke");
  EXPECT_NE(read(perch::endpoint_dir("alpha") / "commune-intent.json").find("\"trigger\": \"boundary\""),
            std::string::npos);
  EXPECT_EQ(s.strikes().snapshot().fail_streak[0], 1u);
}

TEST_F(PsycheHome, AbsentEchoRoleIsSuccessWarnedOnce) {
  set_manifest(true, false, "");
  auto s = session();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(psyche::run_echo_commune(s, std::nullopt, "pulse"));
  EXPECT_TRUE(psyche::run_echo_commune(s, std::nullopt, "pulse"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ECHO_ROLE_ABSENT:alpha: manifest declares no [session.echo_commune] role — commune-sync skipped (the "
            "role is optional)\n");
  EXPECT_FALSE(fs::exists(perch::endpoint_dir("alpha") / "commune-intent.json"));
}

TEST_F(PsycheHome, ManifestReloadsOnlyWhenItsBytesChangeAndParse) {
  auto s = session();
  auto kept = psyche::manifest_digest(s);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 64u);
  write(adapter_ / "manifest.toml", "[adapter\nbroken");
  psyche::reload_manifest_if_changed(s, kept);
  EXPECT_TRUE(s.manifest_copy().session.echo_commune);
  set_manifest(true, false, "");
  psyche::reload_manifest_if_changed(s, kept);
  EXPECT_FALSE(s.manifest_copy().session.echo_commune);
  EXPECT_FALSE(s.snapshot_state().manifest.session.echo_commune);
  const auto before = kept;
  psyche::reload_manifest_if_changed(s, kept);  // same bytes
  EXPECT_EQ(kept, before);
}

TEST_F(PsycheHome, PulseTurnFiresOnTheEdgeAndKeepsThePsycheAcrossFires) {
  auto s = session();
  // Nothing asks for a fire: no turn, nothing recorded.
  auto idle = psyche::run_pulse_turn(s, std::string("parent-sid"));
  EXPECT_TRUE(idle.turn.none());
  EXPECT_TRUE(idle.ingest.none());
  EXPECT_FALSE(fs::exists(psyche_perch()));

  write(perch::echo_edge_path("alpha"), "");
  ::testing::internal::CaptureStderr();
  auto first = psyche::run_pulse_turn(s, std::string("parent-sid"));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(first.turn, qel::live::TurnOutcome::ok()) << first.turn.text;
  EXPECT_FALSE(fs::exists(perch::echo_edge_path("alpha")));
  auto custody = qel::store::custody::read_psyche_custody(psyche_perch());
  ASSERT_TRUE(custody);
  EXPECT_TRUE(qel::test::full_match(*custody, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << *custody;
  EXPECT_EQ(read(psyche_perch() / "psyche-context.txt"), "<fresh-psyche/>");
  EXPECT_EQ(read(adapter_ / "psyche.args"), *custody + "\n" + (psyche_perch() / "psyche-context.txt").string() + "\n");
  EXPECT_FALSE(ij::read(perch::endpoint_dir("alpha"))->psyche_role_absent);

  write(perch::echo_edge_path("alpha"), "");
  ::testing::internal::CaptureStderr();
  (void)psyche::run_pulse_turn(s, std::string("parent-sid"));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(qel::store::custody::read_psyche_custody(psyche_perch()), custody);
  EXPECT_EQ(read(psyche_perch() / "psyche-context.txt"), "");

  // Exit 95 asks for a fresh psyche next time.
  psyche_does("exit 95");
  write(perch::echo_edge_path("alpha"), "");
  ::testing::internal::CaptureStderr();
  auto reseed = psyche::run_pulse_turn(s, std::string("parent-sid"));
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("PSYCHE_RESEED:alpha\n"), std::string::npos) << err;
  EXPECT_EQ(reseed.turn.kind, qel::live::TurnOutcome::Kind::Failure);
  EXPECT_TRUE(reseed.turn.text.starts_with("turn: psyche turn exited Some(95)")) << reseed.turn.text;
  EXPECT_FALSE(qel::store::custody::read_psyche_custody(psyche_perch()));
}

TEST_F(PsycheHome, DropsAreIngestedAndAnAbsentResumeRoleLeavesTheEchoOutcome) {
  set_manifest(false, true, "");
  echo_does("echo ' gone ' >&2; exit 2");
  write(home_.path() / "drops/alpha-commune.md", "keep this");
  write(perch::endpoint_dir("alpha") / "commune-intent.json", "{}");
  write(perch::echo_edge_path("alpha"), "");
  auto s = session();
  ::testing::internal::CaptureStderr();
  auto r = psyche::run_pulse_turn(s, std::nullopt);
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.ingest, qel::live::TurnOutcome::ok());
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_FALSE(fs::exists(home_.path() / "drops/alpha-commune.md"));
  EXPECT_EQ(r.turn.kind, qel::live::TurnOutcome::Kind::Failure);
  EXPECT_TRUE(r.turn.text.starts_with("commune-sync: echo-commune exited Some(2): gone")) << r.turn.text;
  EXPECT_NE(err.find("PSYCHE_ROLE_ABSENT:alpha: manifest declares no [session.psyche_resume] role"), std::string::npos)
      << err;
  EXPECT_NE(err.find("PSYCHE_COMMUNE_SYNC_FAIL:alpha: echo-commune exited Some(2): gone"), std::string::npos) << err;
  auto rec = ij::read(perch::endpoint_dir("alpha"));
  ASSERT_TRUE(rec->psyche_role_absent);
  EXPECT_EQ(rec->psyche_role_absent->role, "psyche_resume");
  bool commune_event = false;
  for (const auto& row : io_rows()) commune_event |= row.kind == "COMMUNE" && row.payload == "keep this";
  EXPECT_TRUE(commune_event);
}

TEST(DeadlineGrid, AnchorAndGridPoints) {
  qel::test::TempHome home;
  auto fresh = deadline::DeadlineAnchor::load_or_reset("pulse", 0, false, 1000);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, (deadline::DeadlineAnchor{1000, 5000}));
  EXPECT_EQ(read(home.path() / "deadline-pulse.json"), "{\"anchor_ms\":1000,\"interval_ms\":5000}");
  EXPECT_EQ(deadline::DeadlineAnchor::load_or_reset("pulse", 200, true, 9000)->anchor_ms, 1000u);
  EXPECT_EQ(deadline::DeadlineAnchor::load_or_reset("pulse", 200, false, 9000)->anchor_ms, 9000u);
  // A session id never leads the file out of the home.
  EXPECT_EQ(deadline::anchor_path("../x/y"), home.path() / "deadline-%2E%2E%2Fx%2Fy.json");
  EXPECT_EQ(deadline::anchor_path("0b6f-sid_1"), home.path() / "deadline-0b6f-sid_1.json");
  struct Case {
    std::uint64_t anchor, interval, at, next;
  };
  for (const auto& c : {Case{1000, 100, 1000, 1000}, Case{1000, 100, 1001, 1100}, Case{1000, 100, 1100, 1100},
                        Case{1000, 100, 500, 1000}, Case{1000, 100, 1750, 1800},
                        Case{1, UINT64_MAX / 2, UINT64_MAX, UINT64_MAX}})
    EXPECT_EQ(deadline::grid_at_or_after(c.anchor, c.interval, c.at), c.next) << c.at;
}

TEST_F(PsycheHome, PulseThreadRunsOnItsGridAndStopsPromptly) {
  auto m = qel::runtime::manifest::load_manifest(read(adapter_ / "manifest.toml"));
  client::DaemonConfig cfg;
  cfg.pulse_period = client::Millis(100);
  auto s = psyche::PsycheSession::create(*m, "alpha", cfg, adapter_.string());
  ASSERT_TRUE(s);
  write(perch::echo_edge_path("alpha"), "");
  ::testing::internal::CaptureStderr();
  {
    auto pulse = deadline::start_pulse(*s, std::string("parent-sid"), false);
    EXPECT_TRUE(qel::test::wait_until([&] { return !fs::exists(perch::echo_edge_path("alpha")); }, 30s));
    EXPECT_TRUE(qel::test::wait_until(
        [&] { return qel::store::custody::read_psyche_custody(psyche_perch()).has_value(); }, 30s));
  }
  (void)::testing::internal::GetCapturedStderr();
  const auto anchor = read(home_.path() / "deadline-parent-sid.json");
  EXPECT_TRUE(anchor.ends_with(",\"interval_ms\":100}")) << anchor;
}

TEST_F(PsycheHome, SentinelGatesTheFireAndDropDirsAreSweptOnceEach) {
  // A fresh sentinel holds the fire back and hints at when it falls due.
  write(perch::more_done_path("alpha"), "");
  auto s = session();
  auto r = psyche::run_pulse_turn(s, std::nullopt);
  EXPECT_TRUE(r.turn.none());
  ASSERT_TRUE(r.wake_hint);
  EXPECT_GT(*r.wake_hint, 890s);
  EXPECT_LE(*r.wake_hint, 900s);
  EXPECT_TRUE(fs::exists(perch::more_done_path("alpha")));
  EXPECT_FALSE(fs::exists(psyche_perch()));

  // Both drop keys naming one directory: one sweep takes both files.
  write(adapter_ / "manifest.toml",
        manifest_text(true, true, "") + "");
  {
    auto text = read(adapter_ / "manifest.toml");
    text.replace(text.find("commune_dir = \"drops\""), 21, "commune_dir = \"drops\"\nsignoff_dir = \"drops\"");
    write(adapter_ / "manifest.toml", text);
  }
  auto both = session();
  write(home_.path() / "drops/alpha-commune.md", "c");
  write(home_.path() / "drops/alpha-signoff.md", "s");
  auto swept = psyche::run_pulse_turn(both, std::nullopt);
  ASSERT_EQ(swept.entries.size(), 2u);
  EXPECT_EQ(swept.entries[0].kind, qel::live::DropKind::Commune);
  EXPECT_EQ(swept.entries[1].kind, qel::live::DropKind::Signoff);

  // A relative drop directory without a cwd is skipped, said once per process.
  auto rec = *ij::read(perch::endpoint_dir("alpha"));
  rec.cwd.reset();
  ASSERT_TRUE(ij::write(perch::endpoint_dir("alpha"), rec));
  write(home_.path() / "drops/alpha-commune.md", "kept");
  ::testing::internal::CaptureStderr();
  (void)psyche::run_pulse_turn(both, std::nullopt);
  (void)psyche::run_pulse_turn(both, std::nullopt);
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "DROP_INGEST_SKIP:alpha: relative drop dir drops has no endpoint cwd to resolve against — context ingest "
            "skipped until bind records a cwd\n");
  EXPECT_TRUE(fs::exists(home_.path() / "drops/alpha-commune.md"));
}

TEST_F(PsycheHome, SignoffReportsTheEchoFailureFirst) {
  auto s = session();
  auto ok = psyche::signoff_for_shutdown(s, [] { return qel::Result<bool, std::string>(true); });
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->echo_ran);
  EXPECT_TRUE(ok->signed_off);
  EXPECT_NE(read(qel::store::contextstore::live_context_path(perch::tracked_dir(), "alpha")).find("summary"),
            std::string::npos);

  echo_does("echo nope >&2; exit 1");
  ::testing::internal::CaptureStderr();
  auto both = psyche::signoff_for_shutdown(
      s, [] { return qel::Result<bool, std::string>(std::unexpected(std::string("pipe gone"))); });
  auto teardown_only = psyche::signoff_for_shutdown(s, [] { return qel::Result<bool, std::string>(true); });
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "echo failed during signoff: echo-commune exited Some(1): nope");
  ASSERT_FALSE(teardown_only);
  echo_does("echo fine");
  auto down_failed = psyche::signoff_for_shutdown(
      s, [] { return qel::Result<bool, std::string>(std::unexpected(std::string("pipe gone"))); });
  ASSERT_FALSE(down_failed);
  EXPECT_EQ(down_failed.error(), "teardown failed during signoff: pipe gone");
}

TEST_F(PsycheHome, AProjectSliceWithoutAProjectIsDroppedWithALine) {
  // The endpoint's cwd is the state home itself: no project key.
  echo_does("echo '<live-context>mine</live-context><project-context>theirs</project-context>'");
  auto s = session();
  ::testing::internal::CaptureStderr();
  auto r = psyche::run_echo_commune(s, std::nullopt, "pulse");
  auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(err, "ECHO_PROJECT_UNROUTABLE:alpha: project slice discarded (no project anchor)\n");
  EXPECT_NE(read(qel::store::contextstore::live_context_path(perch::tracked_dir(), "alpha")).find("\nmine"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(perch::tracked_dir() / "projects"));
}

TEST_F(PsycheHome, ATimedOutTurnOutweighsASuccessfulEcho) {
  {
    auto text = manifest_text(true, true, "");
    text.replace(text.find("{psyche_context_file}\"\n"), 24, "{psyche_context_file}\"\ninvocation_budget_secs = 1\n");
    write(adapter_ / "manifest.toml", text);
  }
  psyche_does("sleep 30");
  write(perch::echo_edge_path("alpha"), "");
  auto s = session();
  ::testing::internal::CaptureStderr();
  auto r = psyche::run_pulse_turn(s, std::nullopt);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.turn.kind, qel::live::TurnOutcome::Kind::Timeout) << r.turn.text;
  EXPECT_TRUE(r.turn.text.starts_with("turn: psyche turn runtime: bounded invocation timed out after 1s")) << r.turn.text;
  // The echo still ran and landed.
  EXPECT_NE(read(qel::store::contextstore::live_context_path(perch::tracked_dir(), "alpha")).find("summary"),
            std::string::npos);
}

}  // namespace psyche_pulse_test
}  // namespace
