/*
 * Writes an endpoint record into a temporary home, asks for a change of rest state, then reads
 * back the record and the marker files left beside it. In the results, change 1 means a live
 * endpoint was put to rest, 0 another change of state, and 2 that nothing was written. Each test
 * shares its home across its cases: the fixture replaces the endpoint's directory for each record,
 * but markers in the identity directory stay until the test removes them.
 */
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/rest/rest.hpp"
#include "store/db/notif_store.hpp"
#include "store/db/spool.hpp"
#include "store/perch/info_json.hpp"
#include "store/trust/subnet.hpp"
#include "store/perch/perch.hpp"
#include "support/temp_home.hpp"

namespace qel::client::rest {
namespace {

namespace fs = std::filesystem;

class RestTransition : public ::testing::Test {
 protected:
  qel::test::TempHome home_;
  // A perch whose liveness comes from its status ("online" live, "unbound", or none).
  void perch(const std::string& status, const std::optional<std::string>& rest_state,
             std::optional<std::uint64_t> dormant_since = std::nullopt,
             std::optional<std::uint64_t> auto_after = std::nullopt) {
    // The directory is emptied first, so nothing kept there by an earlier case can affect the next
    // one.
    auto d = store::perch::endpoint_dir("e");
    fs::remove_all(d);
    fs::create_directories(d);
    auto rec = store::InfoJson::make("e", "0", 0, "", "live_agent");
    // With an empty status the record keeps the one that make gave it.
    if (!status.empty()) rec.status = status;
    rec.rest_state = rest_state;
    rec.dormant_since_ms = dormant_since;
    rec.auto_suspend_after_ms = auto_after;
    ASSERT_TRUE(store::info_json::write(d, rec));
  }
};

TEST_F(RestTransition, TableOfMoves) {
  struct Case {
    const char* name;
    std::string status;
    std::optional<std::string> state;
    RestRequest request;
    // Both are compared as plain numbers. In the rows with change 2 the from and to values are
    // fillers, as the loop goes on before it reads them.
    std::uint8_t change, from;
    RestState to;
  };
  // From is 0 for active, 1 for dormant and 2 for suspended. An unbound endpoint counts as dormant
  // whatever its record says: waking one recorded as suspended gives 1, while the same record with
  // status online or offline gives 2. An endpoint that is online with no recorded state counts as
  // active.
  const Case cases[] = {
      {"idle a live endpoint", "online", std::nullopt, RestRequest::Idle, 1, 0, RestState::Dormant},
      {"suspend a live active one", "online", "active", RestRequest::Suspend, 1, 0, RestState::Suspended},
      {"suspend a dormant one", "online", "dormant", RestRequest::Suspend, 0, 1, RestState::Suspended},
      {"suspend an unbound one", "unbound", std::nullopt, RestRequest::Suspend, 0, 1, RestState::Suspended},
      {"wake an unbound one", "unbound", "suspended", RestRequest::Wake, 0, 1, RestState::Active},
      {"wake a live suspended one", "online", "suspended", RestRequest::Wake, 0, 2, RestState::Active},
      {"wake an offline one", "offline", "suspended", RestRequest::Wake, 0, 2, RestState::Active},
      {"idle a dormant one", "online", "dormant", RestRequest::Idle, 2, 0, RestState::Active},
      {"suspend an offline one", "offline", std::nullopt, RestRequest::Suspend, 2, 0, RestState::Active},
      {"wake a live active one", "online", "active", RestRequest::Wake, 2, 0, RestState::Active},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    perch(c.status, c.state);
    // The 1000 is the current time in milliseconds, which comes back below as the start of
    // dormancy.
    auto shift = transition("e", c.request, 1000, std::nullopt, std::nullopt);
    ASSERT_TRUE(shift) << shift.error().text;
    EXPECT_EQ(shift->change, c.change);
    auto after = store::info_json::read(store::perch::endpoint_dir("e"));
    if (c.change == 2) {
      // A request that doesn't apply still succeeds, but must leave the recorded state as it was,
      // including a missing one.
      EXPECT_EQ(after->rest_state, c.state);  // nothing written
      continue;
    }
    EXPECT_EQ(shift->from, c.from);
    EXPECT_EQ(shift->state, c.to);
    EXPECT_EQ(after->rest_state, std::string(state_text(c.to)));
    // The start of dormancy is kept only while dormant; a move to suspended or active clears it.
    EXPECT_EQ(after->dormant_since_ms, c.to == RestState::Dormant ? std::optional<std::uint64_t>(1000) : std::nullopt);
    // Only a live endpoint put to rest leaves the echo marker.
    EXPECT_EQ(fs::exists(store::perch::echo_edge_path("e")), c.change == 1);
    EXPECT_TRUE(fs::exists(store::perch::identity_dir() / "advertise-now"));
    // Removed so that the next case can't pass on this one's marker.
    fs::remove(store::perch::identity_dir() / "advertise-now");
  }
}

TEST_F(RestTransition, AutoSuspendWaitsForItsThreshold) {
  // Dormant since 400000 with a threshold of 600000, so it falls due at 1000000. At 999999 nothing
  // happens, and at exactly 1000000 it is suspended.
  perch("online", "dormant", 400000, 600000);
  auto early = transition("e", RestRequest::AutoSuspend, 400000 + 599999, std::nullopt, std::nullopt);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->change, 2);
  auto due = transition("e", RestRequest::AutoSuspend, 400000 + 600000, std::nullopt, std::nullopt);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->state, RestState::Suspended);
  // Without any threshold it never fires.
  perch("online", "dormant", 0);
  // The record has no threshold and the call gives no default, so about 1.07 billion milliseconds
  // of dormancy are not enough. Nothing is written, so the next call finds the same dormant record
  // and can suspend it.
  EXPECT_EQ(transition("e", RestRequest::AutoSuspend, 1u << 30, std::nullopt, std::nullopt)->change, 2);
  // The caller's default stands in for a missing per-endpoint one.
  EXPECT_EQ(transition("e", RestRequest::AutoSuspend, 1u << 30, 1000, std::nullopt)->state, RestState::Suspended);
}

TEST_F(RestTransition, HintAndUnknownEndpoint) {
  // The hint overrides the record: a live hint on an offline record puts it to rest.
  perch("offline", std::nullopt);
  // Without the hint, suspending an offline endpoint gives change 2, as in the table above. The
  // live hint turns it into 1.
  EXPECT_EQ(transition("e", RestRequest::Suspend, 1, std::nullopt, true)->change, 1);
  auto ghost = transition("ghost", RestRequest::Wake, 1, std::nullopt, std::nullopt);
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().kind, RestError::Kind::NotHostedHere);
  EXPECT_NE(ghost.error().text.find(kNotHostedHere), std::string::npos);
  // Asking about an unknown endpoint must not create a directory for it.
  EXPECT_FALSE(fs::exists(store::perch::endpoint_dir("ghost")));
  // A wake asks the sync job for a pull.
  perch("unbound", "suspended");
  ASSERT_TRUE(transition("e", RestRequest::Wake, 1, std::nullopt, std::nullopt));
  // The marker file is how the request is passed on, so its presence is what is checked.
  EXPECT_TRUE(fs::exists(store::perch::identity_dir() / "sync-pull-now"));
}

TEST_F(RestTransition, WakingShowsWhatWaitedAndSuspendingDoesNot) {
  ASSERT_TRUE(store::subnet::modify([](store::SubnetStore& s) -> store::subnet::Result<bool> {
    EXPECT_TRUE(store::subnet::create_record(s, "ops", std::nullopt));
    return true;
  }));
  auto db = store::notif_store::open_db();
  ASSERT_TRUE(db) << db.error().text();
  store::NotifRow row;
  row.notif_id = "P:1";
  row.subnet = "ops";
  row.kind = "agent";
  row.from_id = "x";
  row.body = "while you slept";
  // The row is stored with nobody in its seen set, so whatever shows up there later was put in by
  // a transition.
  ASSERT_TRUE(store::notif_store::insert_row(*db, row));

  perch("online", "active");
  ASSERT_TRUE(transition("e", RestRequest::Suspend, 1, std::nullopt, std::nullopt));
  // Suspending must not mark the message as seen, or it would no longer be waiting at the wake.
  EXPECT_TRUE(store::notif_store::get(*db, "P:1").value()->seen.empty());
  ASSERT_EQ(transition("e", RestRequest::Wake, 2, std::nullopt, std::nullopt)->state, RestState::Active);
  // The wake marks the row as seen by this endpoint and puts one message in its spool. Both are
  // checked, since a row marked seen but not spooled would be lost to the endpoint.
  EXPECT_EQ(store::notif_store::get(*db, "P:1").value()->seen, std::set<std::string>{"e"});
  EXPECT_EQ(store::spool::pending_count(store::perch::endpoint_dir("e")).value(), 1u);
}

// A session just brought up (a resume, a start) over whatever record it found: a rest
// state left from before is woken, an active or unrecorded one is not rewritten.
TEST_F(RestTransition, ASessionBroughtUpIsAwake) {
  struct Case {
    const char* name;
    std::string status;
    std::optional<std::string> state;
    // The rest state expected in the record afterwards; empty means that none may be added.
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"dormant, bound by the new session", "online", "dormant", "active"},
      {"dormant, the new session not bound yet", "unbound", "dormant", "active"},
      {"suspended by a stop, bound again", "online", "suspended", "active"},
      {"suspended by a stop, not bound yet", "unbound", "suspended", "active"},
      {"dormant, record still offline", "offline", "dormant", "active"},
      {"already active", "online", "active", "active"},
      {"no rest state recorded", "online", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool dormant = c.state == std::optional<std::string>("dormant");
    // A dormant record gets a start time of 5, so the check that the time is cleared has something
    // to clear.
    perch(c.status, c.state, dormant ? std::optional<std::uint64_t>(5) : std::nullopt);
    // Clears the marker of the case before. Removing a file that isn't there is no error.
    fs::remove(store::perch::identity_dir() / "advertise-now");
    auto shift = wake_brought_up("e", 1000);
    ASSERT_TRUE(shift) << shift.error().text;
    // True only for a recorded state other than active. A missing state counts as awake already,
    // so it gives change 2 and no marker.
    const bool woke = c.state && *c.state != "active";
    EXPECT_EQ(shift->change, woke ? 0 : 2);
    auto rec = store::info_json::read(store::perch::endpoint_dir("e"));
    ASSERT_TRUE(rec);
    // Where no state was recorded it must stay missing and not become "active".
    EXPECT_EQ(rec->rest_state, c.after);
    EXPECT_EQ(rec->dormant_since_ms, std::nullopt);
    // Only a change is advertised early.
    EXPECT_EQ(fs::exists(store::perch::identity_dir() / "advertise-now"), woke);
  }
  // An endpoint this node keeps no record of is not hosted here.
  auto none = wake_brought_up("nosuch", 1000);
  // Unlike transition, which fails with NotHostedHere for an unknown endpoint, this call succeeds
  // and reports that nothing changed.
  ASSERT_TRUE(none);
  EXPECT_EQ(none->change, 2);
}

}  // namespace
}  // namespace qel::client::rest
