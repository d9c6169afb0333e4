#include "cli/api/session/api_boundary.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli/home.hpp"
#include "platform/fs/fs.hpp"
#include "store/db/registry.hpp"
#include "store/db/spool.hpp"
#include "store/perch/info_json.hpp"
#include "store/iolog/iolog.hpp"
#include "store/perch/perch.hpp"
#include "store/iolog/sessions_log.hpp"
#include "store/trust/empowerments.hpp"
#include "support/env.hpp"

using namespace qel::cli::api;
using qel::cli::testing::TempHome;
namespace perch = qel::store::perch;
namespace fs = std::filesystem;

namespace {

// A home whose runtime directory has no daemon listening.
struct EndHome {
  TempHome home;
  qel::test::EnvGuard env{"XDG_RUNTIME_DIR"};
  EndHome() {
    fs::create_directories(home.path() / "run");
    fs::permissions(home.path() / "run", fs::perms::owner_all);
    env.set("XDG_RUNTIME_DIR", (home.path() / "run").string());
  }
  std::string read(const fs::path& p) const { return qel::platform::fs::read_file(p).value_or("<none>"); }
};

template <class F>
std::pair<int, std::string> captured(F f) {
  ::testing::internal::CaptureStderr();
  int code = f();
  return {code, ::testing::internal::GetCapturedStderr()};
}

TEST(Boundary, RefusalsChangeNothing) {
  EndHome h;
  h.home.perch("a", ",\"session_id\":\"old\"");
  h.home.write("vunery/p/nested/p-psy/psyche-custody.json", "{\"session_id\":\"CUST\"}");
  const std::string before = h.read(perch::endpoint_dir("a") / "info.json");
  struct Case {
    const char* id;
    const char* to;
    const char* want;
  } cases[] = {
      {"a", "", "USAGE: boundary requires a non-empty --to-session-id\n"},
      {"nobody", "CUST",
       "PSYCHE_CUSTODY_SQUAT:nobody boundary rotate refused — --to-session-id is psyche p-psy's own custody sid\n"},
      {"nobody", "new", "NO_ENDPOINT:nobody has no perch to rebind\n"},
  };
  for (const auto& c : cases) {
    auto [code, err] = captured([&] { return boundary("clear", c.id, c.to); });
    EXPECT_EQ(code, 1) << c.want;
    EXPECT_EQ(err, c.want);
  }
  EXPECT_EQ(h.read(perch::endpoint_dir("a") / "info.json"), before);
  EXPECT_FALSE(fs::exists(perch::endpoint_dir("nobody")));
  // A perch directory without its record is no endpoint either.
  fs::create_directories(perch::endpoint_dir("bare"));
  EXPECT_EQ(captured([] { return boundary("clear", "bare", "new"); }).second, "NO_ENDPOINT:bare has no perch to rebind\n");
}

TEST(Boundary, RebindsRecordsOnceAndKeepsTheFirstEcho) {
  EndHome h;
  h.home.perch("a", ",\"session_id\":\"old\",\"cwd\":\"/w\",\"adapter\":\"claude\",\"status\":\"offline\"");
  const fs::path dir = perch::endpoint_dir("a");
  auto [code, err] = captured([] { return boundary("compact", "a", "new"); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(err.substr(0, err.find('\n') + 1), "BOUNDARY:compact:a -> new\n") << err;
  auto rec = qel::store::info_json::read(dir);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->session_id, "new");
  EXPECT_EQ(rec->status, "online");
  EXPECT_EQ(rec->cwd, "/w");
  EXPECT_TRUE(fs::exists(dir / "ready"));
  EXPECT_TRUE(fs::exists(perch::echo_edge_path("a")));
  EXPECT_EQ(h.read(dir / ".boundary-echo"), "old");
  auto log = qel::store::sessions_log::read_all(dir);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].session_id, "new");
  EXPECT_EQ(log[0].trigger, qel::store::SessionTrigger::Compact);
  EXPECT_EQ(log[0].cwd, "/w");
  EXPECT_EQ(log[0].adapter, "claude");
  auto kinds = [&] {
    std::string out;
    for (auto& [row, seq] : qel::store::iolog::read_rows(dir, 0).rows) out += row.kind + ",";
    return out;
  };
  EXPECT_EQ(kinds(), "compact,");

  // The same session again: the line is printed, nothing more is recorded.
  fs::remove(perch::echo_edge_path("a"));
  auto again = captured([] { return boundary("compact", "a", "new"); });
  EXPECT_EQ(again.first, 0);
  EXPECT_EQ(again.second.substr(0, again.second.find('\n') + 1), "BOUNDARY:compact:a -> new\n");
  EXPECT_EQ(qel::store::sessions_log::read_all(dir).size(), 1u);
  EXPECT_EQ(kinds(), "compact,");
  EXPECT_FALSE(fs::exists(perch::echo_edge_path("a")));

  // A later clear: its own trigger, and the echo not yet taken stays the first one.
  auto clear = captured([] { return boundary("clear", "a", "newer"); });
  EXPECT_EQ(clear.second.substr(0, clear.second.find('\n') + 1), "BOUNDARY:clear:a -> newer\n");
  log = qel::store::sessions_log::read_all(dir);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].trigger, qel::store::SessionTrigger::Clear);
  EXPECT_EQ(h.read(dir / ".boundary-echo"), "old");
  EXPECT_EQ(kinds(), "compact,clear,");
}

TEST(Boundary, NoPreviousSessionLeavesNoEcho) {
  EndHome h;
  h.home.perch("a");
  EXPECT_EQ(captured([] { return boundary("clear", "a", "s1"); }).first, 0);
  EXPECT_FALSE(fs::exists(perch::endpoint_dir("a") / ".boundary-echo"));
  EXPECT_FALSE(fs::exists(perch::echo_edge_path("a")));
}

TEST(Boundary, TheEngineRoomCarriesItsEmpowermentToTheNewSession) {
  EndHome h;
  namespace emp = qel::store::empowerments;
  auto first_lines = [](const std::string& err) {
    return err.substr(0, err.find("BOUNDARY:"));
  };
  // Another endpoint's rebind moves nothing and says nothing.
  h.home.perch("a", ",\"session_id\":\"old\"");
  ASSERT_TRUE(emp::grant("old", "lab"));
  EXPECT_EQ(first_lines(captured([] { return boundary("clear", "a", "new"); }).second), "");
  EXPECT_EQ(emp::load("old").subnets, std::vector<std::string>{"lab"});

  h.home.perch("engine-room", ",\"session_id\":\"old\"");
  ASSERT_TRUE(emp::grant("old", "far"));
  auto carried = captured([] { return boundary("compact", "engine-room", "s2"); });
  EXPECT_EQ(carried.first, 0);
  EXPECT_EQ(first_lines(carried.second), "EMPOWER_CARRIED:engine-room old -> s2 (lab,far)\n");
  EXPECT_FALSE(fs::exists(emp::path_for("old")));
  EXPECT_EQ(emp::load("s2").subnets, (std::vector<std::string>{"lab", "far"}));

  // Nothing held: no line.
  fs::remove(emp::path_for("s2"));
  EXPECT_EQ(first_lines(captured([] { return boundary("clear", "engine-room", "s4"); }).second), "");

  // A new seat that cannot be written: the authority is dropped, not left behind.
  ASSERT_TRUE(emp::grant("s4", "lab"));
  h.home.write("sessions/s5", "a file where the seat's directory goes");
  auto dropped = captured([] { return boundary("clear", "engine-room", "s5"); });
  EXPECT_EQ(dropped.first, 0);
  const std::string lines = first_lines(dropped.second);
  EXPECT_EQ(lines.rfind("EMPOWER_CARRY_DROPPED:engine-room the empowerment could not be moved to s5 (", 0), 0u) << lines;
  EXPECT_NE(lines.find(") — it was DROPPED rather than left at s4, so nothing survives to be re-acquired. Re-prove the "
                       "subnet's admin code with: qel api empower <subnet> engine-room --admin-code <CODE>\n"),
            std::string::npos)
      << lines;
  EXPECT_FALSE(fs::exists(emp::path_for("s4")));
}

TEST(SessionEnd, SoftKeepsTheRowOfALiveOwnerOnly) {
  EndHome h;
  const auto vunery = perch::vunery_dir();
  const auto self = static_cast<std::uint32_t>(::getpid());
  h.home.perch("live", ",\"status\":\"online\",\"pid\":" + std::to_string(self));
  h.home.perch("gone", ",\"status\":\"offline\"");
  h.home.perch("plain");
  for (const char* id : {"live", "gone"}) {
    ASSERT_TRUE(qel::store::registry::upsert(id, "addr", self, vunery));
    ASSERT_TRUE(qel::platform::fs::write_file(perch::endpoint_dir(id) / "ready", ""));
  }
  for (const char* id : {"live", "gone", "plain"}) {
    auto [code, err] = captured([&] { return session_end(id, false); });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(err, std::string("SESSION_END:") + id + " (soft; spool + history preserved)\n");
    EXPECT_FALSE(fs::exists(perch::endpoint_dir(id) / "ready"));
    EXPECT_TRUE(fs::exists(perch::endpoint_dir(id) / "info.json"));
  }
  EXPECT_EQ(qel::store::registry::lookup_pid("live", vunery), self);
  EXPECT_EQ(qel::store::registry::lookup_pid("gone", vunery), std::nullopt);
}

TEST(SessionEnd, EraseIsGuardedByLiveChildrenAndReapsStaleWorkers) {
  EndHome h;
  const std::string now = std::to_string(::time(nullptr));
  auto child = [&](const std::string& parent, const std::string& name, const std::string& state,
                   const std::string& started, bool ready) {
    h.home.write("vunery/" + parent + "/nested/" + name + "/info.json",
                 "{\"id\":\"" + name + "\",\"started\":\"" + started + "\",\"pid\":0,\"session_id\":\"\",\"state\":\"" +
                     state + "\"}");
    if (ready) {
      EXPECT_TRUE(qel::platform::fs::write_file(perch::endpoint_dir(name, parent) / "ready", ""));
    }
  };
  // A live worker and a live psyche block; the parent loses only its ready marker.
  for (const std::string& kind : {std::string("worker"), std::string("psyche")}) {
    const std::string p = "p" + kind;
    h.home.perch(p);
    ASSERT_TRUE(qel::platform::fs::write_file(perch::endpoint_dir(p) / "ready", ""));
    const std::string name = kind == "worker" ? p + "-w1" : p + "-psyche";
    child(p, name, kind, now, true);
    auto [code, err] = captured([&] { return session_end(p, true); });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err, "CASCADE_GUARD:" + p + " hosts 1 live child perch(es) — soft-cleaned, not erased:\n  " +
                       perch::endpoint_dir(name, p).string() + "\n");
    EXPECT_TRUE(fs::exists(perch::endpoint_dir(p) / "info.json"));
    EXPECT_FALSE(fs::exists(perch::endpoint_dir(p) / "ready"));
  }

  // A guarded erase still reaps: the stopped worker with nothing pending goes, the one
  // with a message waiting stays.
  child("pworker", "pworker-w2", "worker", now, false);
  child("pworker", "pworker-w3", "worker", now, false);
  ASSERT_TRUE(qel::store::spool::enqueue(perch::endpoint_dir("pworker-w3"), "lead", "left"));
  EXPECT_EQ(captured([] { return session_end("pworker", true); }).first, 1);
  EXPECT_FALSE(fs::exists(perch::endpoint_dir("pworker-w2")));
  EXPECT_TRUE(fs::exists(perch::endpoint_dir("pworker-w3") / "info.json"));

  // A stopped worker with nothing pending is reaped, one with a message is kept but
  // blocks nothing, and one past a day old is reaped even while up.
  h.home.perch("q");
  child("q", "q-w1", "worker", now, false);
  child("q", "q-w2", "worker", now, false);
  ASSERT_TRUE(qel::store::spool::enqueue(perch::endpoint_dir("q-w2", "q"), "lead", "left"));
  child("q", "q-w3", "worker", "1", true);
  auto [code, err] = captured([] { return session_end("q", true); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(err, "SESSION_END:q (erased)\n");
  EXPECT_FALSE(fs::exists(perch::endpoint_dir("q")));
}

TEST(SessionEnd, LiveChildrenAreListedOnlyWithRecordAndMarker) {
  EndHome h;
  h.home.perch("p");
  h.home.perch("p-w1", "", "p");
  h.home.perch("p-w2", "", "p");
  ASSERT_TRUE(qel::platform::fs::write_file(perch::endpoint_dir("p-w2", "p") / "ready", ""));
  fs::create_directories(perch::endpoint_dir("p-w3", "p"));
  ASSERT_TRUE(qel::platform::fs::write_file(perch::endpoint_dir("p-w3", "p") / "ready", ""));
  auto live = live_nested_children("p");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0], perch::endpoint_dir("p-w2", "p"));
  EXPECT_TRUE(live_nested_children("none").empty());
}

}  // namespace
