/*
 * Brings endpoints up and down inside the test process and checks what perch_bringup leaves behind
 * on disk, in the registry and in the spool. Each test has its own TempHome, so records, rows and
 * environment settings carry over only between the bring-ups of one test, or of one loop pass. The
 * object a bring-up returns holds the endpoint: letting it go out of scope, or calling
 * release_perch, takes back the marker and the registry row while info.json stays. That is why
 * several tests put a bring-up in an inner block and go on after it closes.
 */
#include "live/perch.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "live/deliver.hpp"
#include "live/live_home.hpp"
#include "store/context/invalidation.hpp"
#include "store/db/registry.hpp"
#include "store/db/spool.hpp"
#include "store/perch/info_json.hpp"
#include "store/iolog/sessions_log.hpp"
#include "store/util/util.hpp"
#include "store/trust/subnet.hpp"

using namespace qel::live;
namespace fs = std::filesystem;
namespace perch = qel::store::perch;
namespace spool = qel::store::spool;
namespace ij = qel::store::info_json;

namespace {

// Gives the empty string for a file that cannot be opened as well as for an empty one, so a
// comparison with "" says nothing about whether the file exists.
std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns void because ASSERT_TRUE needs it; a failed save ends this helper only, and the calling
// test runs on.
void save_subnets(std::initializer_list<const char*> names) {
  qel::store::SubnetStore s;
  for (const char* n : names) {
    qel::store::SubnetRecord r;
    r.name = n;
    // The subnets differ by name alone; all of them share this seed.
    r.seed_hex = std::string(40, 'a');
    s.subnets.push_back(r);
  }
  ASSERT_TRUE(qel::store::subnet::save_store(s));
}

}  // namespace

TEST(ReadyPerch, BringUpWritesRecordMarkerLogAndListenerAndReleaseTakesThemBack) {
  qel::test::TempHome home;
  // An inherited session id would be recorded as it is, and the checks for a generated id, "sess-"
  // at the front and this pid at the end, would then fail.
  home.env().unset("VUN_SESSION_ID");
  const auto dir = perch::endpoint_dir("alpha");
  {
    auto up = perch_bringup("alpha", std::nullopt);
    ASSERT_TRUE(up) << up.error();
    auto rec = ij::read(dir);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->id, "alpha");
    EXPECT_EQ(rec->state, "ready_agent");
    // A record without a numeric pid compares as 0, which no running process has as its own pid,
    // so it fails here without dereferencing an empty value.
    EXPECT_EQ(rec->pid.number() ? *rec->pid.number() : 0u, static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(qel::store::parse_u64_decimal(rec->started)) << rec->started;
    EXPECT_TRUE(rec->session_id.starts_with("sess-")) << rec->session_id;
    EXPECT_TRUE(rec->session_id.ends_with("-" + std::to_string(::getpid()))) << rec->session_id;
    EXPECT_EQ(read_all(perch::ready_marker_path("alpha")), "");
    auto log = qel::store::sessions_log::read_all(dir);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].session_id, rec->session_id);
    EXPECT_TRUE(qel::store::registry::lookup_address("alpha", perch::vunery_dir()));
    EXPECT_TRUE(endpoint_is_live("alpha"));
    // The context index hears that this endpoint changed.
    std::vector<std::string> records;
    for (const auto& f : fs::directory_iterator(qel::store::syncmerge::invalidations_dir())) records.push_back(read_all(f.path()));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(qel::store::parse_inval_scope(records[0]),
              (qel::store::InvalScope{qel::store::InvalScope::Endpoint{"alpha", std::nullopt}}));

    // A live frame reaches the poll, which hands it on before the sender hears back.
    std::optional<Frame> seen;
    // The sender waits for the listener's answer, so it needs its own thread while this one polls.
    std::thread pusher([] { (void)push_frame("alpha", "bob", "hello", perch::vunery_dir()); });
    // A poll may end before the frame arrives, hence up to 50 tries. Stopping at the first frame
    // keeps a later empty poll from overwriting it.
    for (int i = 0; i < 50 && !seen; ++i) seen = poll_perch(*up, [](const Frame&) { return true; });
    // Joined before the assertion, since leaving the test with a joinable thread would terminate
    // the process.
    pusher.join();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->sender, "bob");
    EXPECT_EQ(seen->body, "hello");
  }
  // Dropped: the marker and the registry row are gone, the record stays, and a
  // message now waits in the spool.
  EXPECT_FALSE(fs::exists(perch::ready_marker_path("alpha")));
  EXPECT_FALSE(qel::store::registry::lookup_address("alpha", perch::vunery_dir()));
  EXPECT_TRUE(fs::exists(dir / "info.json"));
  EXPECT_FALSE(endpoint_is_live("alpha"));
  EXPECT_EQ(deliver_local_plain("alpha", "bob", "later", perch::vunery_dir()), DeliverOutcome::Spooled);
}

TEST(ReadyPerch, SessionIdFollowsTheEnvironment) {
  struct Case {
    std::optional<const char*> value;
    bool generated;
  };
  // An empty variable counts as unset: both of the first two cases get a generated id, and only
  // "sid-42" is taken over.
  for (const auto& c : {Case{std::nullopt, true}, Case{"", true}, Case{"sid-42", false}}) {
    qel::test::TempHome home;
    if (c.value) home.env().set("VUN_SESSION_ID", *c.value);
    else home.env().unset("VUN_SESSION_ID");
    auto up = perch_bringup("alpha", std::nullopt);
    ASSERT_TRUE(up) << up.error();
    auto rec = ij::read(perch::endpoint_dir("alpha"));
    ASSERT_TRUE(rec);
    if (c.generated) EXPECT_TRUE(rec->session_id.starts_with("sess-")) << rec->session_id;
    else EXPECT_EQ(rec->session_id, "sid-42");
  }
}

TEST(ReadyPerch, BacklogComesBackOldestFirstAndOnlyOnce) {
  qel::test::TempHome home;
  make_perch("alpha", false, "offline");
  const auto dir = perch::endpoint_dir("alpha");
  ASSERT_TRUE(spool::enqueue(dir, "s1", "first"));
  ASSERT_TRUE(spool::enqueue(dir, "s2", "second"));
  {
    auto up = perch_bringup("alpha", std::nullopt);
    ASSERT_TRUE(up) << up.error();
    auto backlog = up->take_backlog();
    ASSERT_EQ(backlog.size(), 2u);
    EXPECT_EQ(backlog[0], (Delivery{"s1", "first"}));
    EXPECT_EQ(backlog[1], (Delivery{"s2", "second"}));
    // Taking a message marks its row and does not delete it, so both rows are still listed, with
    // the leg and the pid that took them.
    auto audit = spool::audit_rows(dir);
    ASSERT_TRUE(audit);
    ASSERT_EQ(audit->size(), 2u);
    for (const auto& row : *audit) {
      EXPECT_TRUE(row.delivered);
      EXPECT_EQ(row.taken_leg, "relay-backlog");
      EXPECT_EQ(row.taken_pid, static_cast<std::int64_t>(::getpid()));
    }
  }
  // The first bring-up has been released by now. This one meets the same two rows, already marked
  // delivered, and must return neither.
  auto again = perch_bringup("alpha", std::nullopt);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->take_backlog().empty());
  EXPECT_TRUE(drain_backlog(*again).empty());
}

TEST(ReadyPerch, RefusalsCreateNothing) {
  qel::test::TempHome home;
  auto reserved = perch_bringup("engine-room", std::nullopt);
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error(),
            "'engine-room' is reserved for this node's engine room and is never brought up by hand — bring it up "
            "with `qel rc engine-room`, which asks for a member or admin code for its anchor subnet. Nothing was "
            "created.");
  EXPECT_FALSE(fs::exists(perch::endpoint_dir("engine-room")));
  EXPECT_FALSE(perch_bringup("../up", std::nullopt));
  EXPECT_FALSE(fs::exists(perch::vunery_dir() / "up"));
}

TEST(ReadyPerch, HomeSubnetIsKeptOrMustBeNamed) {
  qel::test::TempHome home;
  // With two subnets and no record yet, nothing settles which one is home, so a bring-up without a
  // name is refused.
  save_subnets({"one", "two"});
  auto refused = perch_bringup("fresh", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("HOME: ")) << refused.error();

  auto named = perch_bringup("fresh", std::string("two"));
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(ij::read(perch::endpoint_dir("fresh"))->home_subnet, "two");
  // Released by hand because `named` lives until the end of the test; the next bring-up should
  // find only the record, not a held endpoint.
  release_perch(*named);
  // The record settled it; a later bring-up without a name keeps it.
  auto again = perch_bringup("fresh", std::nullopt);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(ij::read(perch::endpoint_dir("fresh"))->home_subnet, "two");
}

TEST(ReadyPerch, ALiveHostedSessionIsNotTakenOverAndItsRecordStays) {
  qel::test::TempHome home;
  home.env().unset("VUN_SESSION_ID");
  // A harness of another shell, running, with its record saying it is online.
  const pid_t harness = ::fork();
  ASSERT_GE(harness, 0);
  // The child becomes a sleep of 30 seconds, a real process with a pid other than the test's. If
  // exec fails it must exit at once, or it would run the rest of the tests as a second copy.
  if (harness == 0) {
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto dir = perch::endpoint_dir("alpha");
  fs::create_directories(dir);
  auto rec = qel::store::InfoJson::make("alpha", "1", static_cast<std::uint32_t>(harness), "sid-host", "live_agent");
  rec.status = "online";
  ASSERT_TRUE(ij::write(dir, rec));
  const auto before = read_all(dir / "info.json");

  // The record is online, its pid is running, and the caller has no session id to match
  // "sid-host", so the bring-up is refused.
  auto taken = perch_bringup("alpha", std::nullopt);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "'alpha' is bound to a live live_agent session (pid " + std::to_string(harness) +
                               ") — `qel ready` does not take over a live endpoint; stop it first (qel endpoint stop "
                               "alpha) or pick another id. Nothing was changed.");
  EXPECT_EQ(read_all(dir / "info.json"), before);
  EXPECT_FALSE(fs::exists(perch::ready_marker_in(dir)));
  EXPECT_FALSE(qel::store::registry::lookup_live_address("alpha", perch::vunery_dir()));

  // The session's own processes may listen for it.
  home.env().set("VUN_SESSION_ID", "sid-host");
  {
    // The harness still runs, but the caller's session id now equals the one in the record, and
    // that is enough to be let in.
    auto own = perch_bringup("alpha", std::nullopt);
    ASSERT_TRUE(own) << own.error();
  }
  // Restores the harness's record, so the last bring-up again meets one that says online and only
  // the death of its process can free the endpoint.
  ASSERT_TRUE(ij::write(dir, rec));
  home.env().unset("VUN_SESSION_ID");

  // Once the harness is gone its endpoint is free again.
  ::kill(harness, SIGKILL);
  ::waitpid(harness, nullptr, 0);
  // The harness has been reaped as well as killed; until then a dead child keeps its pid and can
  // still look alive to a check by pid.
  auto freed = perch_bringup("alpha", std::nullopt);
  ASSERT_TRUE(freed) << freed.error();
  EXPECT_EQ(ij::read(dir)->state, "ready_agent");
}
