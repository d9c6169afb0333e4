#include "cli/api/api_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli/home.hpp"
#include "platform/fs/fs.hpp"
#include "store/iolog/iolog.hpp"
#include "store/perch/perch.hpp"
#include "support/env.hpp"

using namespace qel::cli::api;
using qel::cli::testing::TempHome;
namespace perch = qel::store::perch;
namespace fs = std::filesystem;

namespace {
namespace api_state_test {

// A home with the perch `a` and a runtime directory where no daemon answers.
struct StateHome {
  TempHome home;
  qel::test::EnvGuard env{"XDG_RUNTIME_DIR", "QEL_PUMP_TRACE"};
  StateHome() {
    home.perch("a");
    fs::create_directories(home.path() / "run");
    fs::permissions(home.path() / "run", fs::perms::owner_all);
    env.set("XDG_RUNTIME_DIR", (home.path() / "run").string());
  }
  fs::path dir() const { return perch::endpoint_dir("a"); }
  bool has(const char* name) const { return fs::exists(dir() / name); }
  std::string activity() const { return qel::platform::fs::read_file(dir() / ".activity").value_or("<none>"); }
  fs::path flip() const { return perch::identity_dir() / "activity-flip"; }
};

// Runs `f` with standard error captured; gives the exit code and the text.
template <class F>
std::pair<int, std::string> captured(F f) {
  ::testing::internal::CaptureStderr();
  int code = f();
  return {code, ::testing::internal::GetCapturedStderr()};
}

std::vector<qel::store::IoLogRow> rows_of(const fs::path& dir) {
  std::vector<qel::store::IoLogRow> out;
  for (auto& [row, seq] : qel::store::iolog::read_rows(dir, 0).rows) out.push_back(row);
  return out;
}

TEST(TurnState, PayloadAndMidChecksRefuseBeforeTheBody) {
  StateHome h;
  auto both = captured([] { return read_state_payload(true, std::string("/x")) ? 0 : 1; });
  EXPECT_EQ(both.second, "STATE_PAYLOAD_AMBIGUOUS: --payload-stdin and --payload-file are both set; pass exactly one\n");

  auto missing = captured([&] {
    auto r = read_state_payload(false, (h.home.path() / "nope.txt").string());
    return r ? 0 : r.error();
  });
  EXPECT_EQ(missing.first, 1);
  EXPECT_EQ(missing.second.rfind("STATE_PAYLOAD_UNREADABLE:" + (h.home.path() / "nope.txt").string() + ": ", 0), 0u)
      << missing.second;

  auto file = h.home.write("turn.txt", "");
  auto empty = read_state_payload(false, file.string());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, std::optional<std::string>(""));  // given, so present though empty
  auto none = read_state_payload(false, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  struct Case {
    const char* state;
    bool mid;
    bool payload;
    const char* err;
  };
  const Case cases[] = {
      {"idle", true, false,
       "STATE_MID_ON_IDLE: --mid marks a MID-turn span, and `idle` reports the turn's close; drop one of them\n"},
      {"idle", true, true,
       "STATE_MID_ON_IDLE: --mid marks a MID-turn span, and `idle` reports the turn's close; drop one of them\n"},
      {"busy", true, false,
       "STATE_MID_NO_PAYLOAD: --mid marks a payload as a mid-turn span; pass --payload-stdin or --payload-file\n"},
      {"busy", true, true, ""},
      {"idle", false, false, ""},
  };
  for (const auto& c : cases) {
    auto r = captured([&] { return check_mid_flags(c.state, c.mid, c.payload) ? 0 : 1; });
    EXPECT_EQ(r.first, *c.err ? 1 : 0) << c.state << c.mid << c.payload;
    EXPECT_EQ(r.second, c.err) << c.state << c.mid << c.payload;
  }
}

TEST(TurnState, IdleAndBusyKeepTheMarkersAndEntryTimes) {
  StateHome h;
  auto idle = captured([] { return set_state("a", "idle", false, std::nullopt, false, false); });
  EXPECT_EQ(idle, std::make_pair(0, std::string("IDLE:a (gate-armed)\n")));
  EXPECT_TRUE(h.has(".idle"));
  EXPECT_TRUE(h.has(".more-done"));
  const std::string first = h.activity();
  EXPECT_EQ(first.rfind("idle ", 0), 0u) << first;
  ASSERT_TRUE(fs::exists(h.flip()));

  // A second idle keeps the entry time and does not touch activity-flip, yet re-arms the gate.
  fs::remove(h.flip());
  fs::remove(h.dir() / ".more-done");
  auto again = captured([] { return set_state("a", "idle", false, std::nullopt, false, false); });
  EXPECT_EQ(again.second, "IDLE:a (gate-armed)\n");
  EXPECT_EQ(h.activity(), first);
  EXPECT_FALSE(fs::exists(h.flip()));
  EXPECT_TRUE(h.has(".more-done"));

  // --no-gate neither writes nor removes the sentinel.
  auto nogate = captured([] { return set_state("a", "idle", true, std::nullopt, false, false); });
  EXPECT_EQ(nogate.second, "IDLE:a (no-gate)\n");
  EXPECT_TRUE(h.has(".more-done"));
  fs::remove(h.dir() / ".more-done");
  (void)captured([] { return set_state("a", "idle", true, std::nullopt, false, false); });
  EXPECT_FALSE(h.has(".more-done"));

  auto busy = captured([] { return set_state("a", "busy", false, std::nullopt, false, false); });
  EXPECT_EQ(busy, std::make_pair(0, std::string("BUSY:a\n")));
  EXPECT_FALSE(h.has(".idle"));
  EXPECT_EQ(h.activity().rfind("busy ", 0), 0u);
  EXPECT_TRUE(fs::exists(h.flip()));

  // Busy while busy, but the record says idle: rewritten with busy and flip touched.
  ASSERT_TRUE(qel::platform::fs::write_file(h.dir() / ".activity", "idle 5"));
  fs::remove(h.flip());
  (void)captured([] { return set_state("a", "busy", false, std::nullopt, false, false); });
  EXPECT_EQ(h.activity().rfind("busy ", 0), 0u);
  EXPECT_NE(h.activity(), "busy 5");
  EXPECT_TRUE(fs::exists(h.flip()));
  // Busy while busy with a matching record keeps it.
  ASSERT_TRUE(qel::platform::fs::write_file(h.dir() / ".activity", "busy 7"));
  (void)captured([] { return set_state("a", "busy", false, std::nullopt, false, false); });
  EXPECT_EQ(h.activity(), "busy 7");

  auto bad = captured([] { return set_state("a", "Busy", false, std::nullopt, false, false); });
  EXPECT_EQ(bad, std::make_pair(1, std::string("USAGE: state must be busy|idle, got Busy\n")));
}

TEST(TurnState, PayloadsBecomeTheirEventKinds) {
  StateHome h;
  EXPECT_EQ(captured([] { return set_state("a", "busy", false, std::string(""), false, false); }).first, 0);
  EXPECT_EQ(captured([] { return set_state("a", "busy", false, std::string("half done"), false, true); }).first, 0);
  EXPECT_EQ(captured([] { return set_state("a", "idle", false, std::string("all done"), true, false); }).first, 0);
  auto rows = rows_of(h.dir());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].kind, "USER_INPUT");
  EXPECT_EQ(rows[0].payload, "");
  EXPECT_FALSE(rows[0].mid);
  EXPECT_EQ(rows[1].kind, "AGENT_OUTPUT");
  EXPECT_EQ(rows[1].payload, "half done");
  EXPECT_TRUE(rows[1].mid);
  EXPECT_EQ(rows[2].kind, "AGENT_OUTPUT");
  EXPECT_FALSE(rows[2].mid);
}

TEST(TurnState, IdleMarkerThatCannotBeWrittenFailsTheReport) {
  StateHome h;
  fs::create_directories(h.dir() / ".idle");  // a directory where the marker goes
  fs::create_directories(h.dir() / ".idle" / "x");
  auto r = captured([] { return set_state("a", "idle", false, std::string("out"), false, false); });
  EXPECT_EQ(r.first, 1);
  EXPECT_EQ(r.second.rfind("STATE_FAIL:a: ", 0), 0u) << r.second;
  EXPECT_FALSE(h.has(".more-done"));
  EXPECT_TRUE(rows_of(h.dir()).empty());
}

TEST(TurnState, UserInputNamingLocalPathsIsTracedOnlyWhenAsked) {
  StateHome h;
  h.home.perch("a", ",\"session_id\":\"s1\"");
  const std::string input = "read /tmp";
  auto quiet = captured([&] { return set_state("a", "busy", false, input, false, false); });
  EXPECT_EQ(quiet.second, "BUSY:a\n");
  h.env.set("QEL_PUMP_TRACE", "1");
  auto traced = captured([&] { return set_state("a", "busy", false, input, false, false); });
  // The turn key: SHA-256 over the session id, a zero byte and the input, cut to 32 digits.
  EXPECT_EQ(traced.second, "BUSY:a\nUSER_INPUT_PATH_AUTH_UNRULED:89746c0ab6a4a61f1df6b1b4581e07a3:/tmp\n");
  // Agent output, mid-turn or at idle, is not the user's input.
  EXPECT_EQ(captured([&] { return set_state("a", "busy", false, input, false, true); }).second, "BUSY:a\n");
  auto idle = captured([&] { return set_state("a", "idle", true, input, false, false); });
  EXPECT_EQ(idle.second, "IDLE:a (no-gate)\n");
}

TEST(EchoGate, SetAndClearTheSentinels) {
  StateHome h;
  EXPECT_EQ(captured([] { return echo_gate("a", "clear"); }), std::make_pair(0, std::string("ECHO_GATE_CLEAR:a\n")));
  EXPECT_EQ(captured([] { return echo_gate("a", "set"); }), std::make_pair(0, std::string("ECHO_GATE_SET:a\n")));
  EXPECT_EQ(captured([] { return echo_gate("a", "set"); }), std::make_pair(0, std::string("ECHO_GATE_SET:a\n")));
  EXPECT_EQ(qel::platform::fs::read_file(h.dir() / ".echo-edge").value_or("x"), "");

  (void)captured([] { return set_state("a", "idle", false, std::nullopt, false, false); });
  ASSERT_TRUE(h.has(".more-done"));
  EXPECT_EQ(captured([] { return echo_gate("a", "clear"); }).first, 0);
  EXPECT_FALSE(h.has(".more-done"));
  EXPECT_FALSE(h.has(".echo-edge"));

  EXPECT_EQ(captured([] { return echo_gate("a", "Set"); }),
            std::make_pair(1, std::string("USAGE: echo-gate must be set|clear, got Set\n")));

  fs::create_directories(h.dir() / ".echo-edge" / "x");
  auto fail = captured([] { return echo_gate("a", "set"); });
  EXPECT_EQ(fail.first, 1);
  EXPECT_EQ(fail.second.rfind("ECHO_GATE_FAIL:a: ", 0), 0u) << fail.second;
}

}  // namespace api_state_test
}  // namespace
