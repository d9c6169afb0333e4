// The endpoint commands that keep an endpoint's records as processes on a temporary
// state home: purge (and what it leaves), rename, role, description, monics, the trust
// warning, the engine-room ceremony, the spool audit and the how-to guides.
#include <fcntl.h>

#include <gtest/gtest.h>

#include "e2e/e2e_home.hpp"
#include "store/access/access.hpp"
#include "store/context/engine_room.hpp"
#include "store/db/registry.hpp"
#include "store/db/spool.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/subnet.hpp"

namespace {

using namespace qel::e2e;
namespace store = qel::store;

// Each test gets a new fixture, so it starts from an empty state home. Commands run as real qel
// processes, while records are planted and checked by calling the store from this process; both
// sides work on the same home.
class EndpointCmds : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, though TearDown still runs.
    ASSERT_TRUE(t_.made());
    // Calls such as store::access::save_store and store::engine_room::load are given no path, so
    // this process needs the home in its own environment, not just its children. The session
    // variables go as well, so that an identity of whoever runs the tests cannot take part.
    t_.export_env(t_.env(), session_vars());
  }
  // Runs after a failed or skipped body too, and before the members are destroyed, so the
  // processes are gone by the time the temporary directory is removed.
  void TearDown() override {
    if (listener_) kill_and_reap(listener_);
    // Catches what the commands may have left running, such as a daemon. Processes are found by
    // the QEL_HOME value in their environment; this one carries it too, but the search leaves it
    // out.
    t_.sweep();
  }

  // Runs one command to its end with both output streams captured. Without `input` the command
  // reads the null device, so a prompt meets end of file instead of waiting. A command that could
  // not start comes back with code -1, one killed at the 60 s bound with 137 (128 + SIGKILL).
  Ran qel(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt,
          std::map<std::string, std::string> extra = {}) {
    auto env = t_.env();
    // Extras go in last and so override the home's own values. A variable may be named both here
    // and in session_vars(), as QEL_ENDPOINT_ID is in the purge test; such tests need the value
    // set here to win over the removal.
    for (auto& [k, v] : extra) env[k] = v;
    Ran r = run_child(qel_options(args, env, session_vars()), Streams{std::move(input), true, true}, 60s);
    // An EXPECT, since GoogleTest's ASSERT macros only work in functions that return void.
    EXPECT_TRUE(r.trouble.empty()) << r.trouble;
    return r;
  }

  // Holds one directory per endpoint, named by its id. Store calls take either this directory (the
  // registry) or one endpoint's own directory (spool, info.json).
  fs::path vunery() const { return t_.home / "vunery"; }

  // An endpoint record as a past `qel ready` leaves it: offline, with a spool row.
  void offline_endpoint(const std::string& id) {
    // With --once the command returns instead of staying to listen, which is what leaves the
    // endpoint offline.
    auto r = qel({"ready", id, "--once"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Queued after `ready` has ended, so no listener is there to take it. Tests that later count
    // exactly one spool row count this one.
    ASSERT_TRUE(store::spool::enqueue(vunery() / id, "bob", "for " + id));
  }

  // `qel ready <id>` left running: the endpoint is online.
  void live_endpoint(const std::string& id) {
    // Spawned directly because qel() waits for the exit, and this process has to stay up.
    auto o = qel_options({"ready", id}, t_.env(), session_vars());
    o.null_stdio = true;
    auto spawned = qel::platform::spawn(o);
    ASSERT_TRUE(spawned) << spawned.error().text;
    // Stored before the wait below, so that TearDown still kills the listener when that wait
    // fails. There is room for one listener per test.
    listener_.emplace(std::move(*spawned));
    // Polls every 50 ms for up to 30 s. Without the wait, the test's next command could run before
    // the endpoint counts as online.
    ASSERT_TRUE(eventually([&] { return fs::exists(vunery() / id / "ready"); }));
  }

  // Declared before listener_ and therefore destroyed after it.
  TempHome t_{"qel-epc"};
  std::optional<qel::platform::ChildProcess> listener_;
};

// "keep" and "gone" are given the same kinds of records, so whatever a purge of "gone" wrongly
// takes from others shows up as a loss in "keep".
TEST_F(EndpointCmds, PurgeRefusesALiveEndpointAndRemovesOnlyTheOnesRecords) {
  offline_endpoint("keep");
  offline_endpoint("gone");
  ASSERT_TRUE(store::registry::upsert("keep", "addr-keep", 1, vunery()));
  ASSERT_TRUE(store::registry::upsert("gone", "addr-gone", 1, vunery()));
  {
    store::AccessStore acl;
    acl.endpoints.push_back({"keep", {}, {}});
    acl.endpoints.push_back({"gone", {}, {}});
    ASSERT_TRUE(store::access::save_store(acl));
  }

  // A live one is refused before any prompt, and keeps everything.
  live_endpoint("busy");
  auto online = qel({"endpoint", "purge", "busy", "--yes"});
  EXPECT_EQ(online.code, 1);
  // Comparing the whole text also proves that no prompt was printed ahead of the refusal.
  EXPECT_EQ(online.err,
            "PURGE_REFUSED:busy: a session of it is running — purge is offline-only. Stop it first (`qel endpoint "
            "stop busy`) or pass --force to stop-then-purge; nothing was purged.\n");
  EXPECT_TRUE(fs::exists(vunery() / "busy" / "info.json"));

  // Declined answers remove nothing; a trimmed "y" confirms.
  for (std::string no : {"Yes\n", "ye\n", "\n", "n\n"}) {
    // "Yes" and "ye" show that resembling a yes is not enough, and a bare newline takes the
    // default, the capital N of [y/N].
    auto r = qel({"endpoint", "purge", "gone"}, no);
    EXPECT_EQ(r.code, 1) << no;
    // A search rather than a comparison, as the prompt precedes this text on the same stream.
    EXPECT_NE(r.err.find("aborted — nothing purged\n"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(vunery() / "gone" / "spool.db"));
  }
  auto yes = qel({"endpoint", "purge", "gone"}, std::string(" y \n"));
  EXPECT_EQ(yes.code, 0) << yes.err;
  // The prompt ends without a newline and the answer comes through a pipe, which echoes nothing,
  // so PURGED follows on the same line.
  EXPECT_EQ(yes.err,
            "PURGE 'gone' and ALL its records (perch tree, context branches, registry + trust rows)? This CANNOT be "
            "undone. [y/N]: PURGED:gone\n");

  // What is left: the other endpoints' perches, spools, registry and access rows.
  EXPECT_FALSE(fs::exists(vunery() / "gone"));
  EXPECT_FALSE(store::registry::lookup_address("gone", vunery()));
  EXPECT_EQ(store::registry::lookup_address("keep", vunery()), std::optional<std::string>("addr-keep"));
  EXPECT_TRUE(fs::exists(vunery() / "keep" / "info.json"));
  auto rows = store::spool::audit_rows(vunery() / "keep");
  ASSERT_TRUE(rows);
  // The row that offline_endpoint queued for "keep".
  EXPECT_EQ(rows->size(), 1u);
  auto acl = store::access::load_store();
  ASSERT_TRUE(acl);
  // Fatal on a mismatch, because the next line indexes the first element.
  ASSERT_EQ(acl->endpoints.size(), 1u);
  EXPECT_EQ(acl->endpoints[0].endpoint, "keep");
  std::vector<std::string> left;
  // Only directories count, since plain files may lie beside the perches. The result is sorted
  // below because directory iteration has no fixed order.
  for (auto& e : fs::directory_iterator(vunery()))
    if (e.is_directory()) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // "busy" is still here because its purge was refused.
  EXPECT_EQ(left, (std::vector<std::string>{"busy", "keep"}));
  // Its invalidation is dropped for the project index.
  EXPECT_TRUE(fs::exists(t_.home / "index" / "invalidations"));

  // An id that left nothing on this node (never made, or purged before) is refused before
  // the prompt and nothing is created for it; a leftover row alone is still purged.
  for (std::string id : {"never", "gone"}) {
    // The input would confirm a prompt, so a version that asked first would be caught by the
    // search for "PURGE '" below. "gone" was purged above and must now look the same as an id that
    // never existed.
    auto r = qel({"endpoint", "purge", id}, std::string("y\n"));
    EXPECT_EQ(r.code, 1) << id;
    EXPECT_TRUE(r.err.starts_with("NO_SUCH_ENDPOINT:" + id + ": nothing by that id exists on ")) << r.err;
    EXPECT_EQ(r.err.find("PURGE '"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(vunery() / id));
  }
  // A registry row with no directory behind it; the block below adds the counterpart, an access
  // rule with neither directory nor row.
  ASSERT_TRUE(store::registry::upsert("stray-row", "addr-stray", 1, vunery()));
  {
    // Loaded, extended and saved whole: a store built afresh here would not carry the rule of
    // "keep", which the last count expects.
    auto acl2 = store::access::load_store();
    ASSERT_TRUE(acl2);
    acl2->endpoints.push_back({"stray-rule", {}, {}});
    ASSERT_TRUE(store::access::save_store(*acl2));
  }
  for (std::string id : {"stray-row", "stray-rule"}) {
    // Each id has just one leftover, so this shows that either kind alone is enough for the id to
    // be found and purged.
    auto r = qel({"endpoint", "purge", id, "--yes"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "PURGED:" + id + "\n");
  }
  EXPECT_FALSE(store::registry::lookup_address("stray-row", vunery()));
  auto acl3 = store::access::load_store();
  ASSERT_TRUE(acl3);
  // Two rules went in, "keep" and "stray-rule", and only the first may remain.
  EXPECT_EQ(acl3->endpoints.size(), 1u);
  // The session's own endpoint and a path are refused.
  auto self = qel({"endpoint", "purge", "keep", "--yes", "--force"}, std::nullopt, {{"QEL_ENDPOINT_ID", "keep"}});
  // Refused even with --force, and with code 2 where a running endpoint of another session gives
  // 1.
  EXPECT_EQ(self.code, 2);
  EXPECT_EQ(self.err, "ERROR: refusing to purge 'keep' — it is THIS session's own running endpoint\n");
  // Taken as a path below vunery(), this would lead to the home's identity directory, so the id
  // has to be rejected as such.
  auto path = qel({"endpoint", "purge", "../identity", "--yes"});
  EXPECT_EQ(path.code, 2) << path.err;
  EXPECT_TRUE(fs::exists(vunery() / "keep"));
}

// The same situation that is refused without --force, now carried through to the purge.
TEST_F(EndpointCmds, ForcedPurgeStopsTheEndpointFirst) {
  live_endpoint("busy");
  // The stop stamps it down, then the purge runs.
  auto r = qel({"endpoint", "purge", "busy", "--force", "--yes"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("--force: stopping 'busy' before purge ...\n"), std::string::npos) << r.err;
  // PURGED must be the last line, which puts the stop before the purge. The stopped listener is
  // still a child of this process, and TearDown reaps it.
  EXPECT_TRUE(r.err.ends_with("PURGED:busy\n")) << r.err;
  EXPECT_FALSE(fs::exists(vunery() / "busy" / "info.json"));
}

// The refusals are tried first, while "old" still exists, so that each one is due to the new id
// and not to a missing source.
TEST_F(EndpointCmds, RenameMovesThePerchAndRefusesBadOrTakenIds) {
  offline_endpoint("old");
  offline_endpoint("other");
  auto reserved = qel({"endpoint", "rename", "old", "engine-room"});
  EXPECT_EQ(reserved.code, 2);
  EXPECT_TRUE(reserved.err.starts_with("ENDPOINT_RENAME_RESERVED_ID:engine-room: ")) << reserved.err;
  // Two forbidden characters and one id that is too long; 65 characters must be refused, while the
  // longest accepted length is not tested here.
  for (const std::string& bad : std::vector<std::string>{"a:b", "a@b", std::string(65, 'x')}) {
    auto r = qel({"endpoint", "rename", "old", bad});
    EXPECT_EQ(r.code, 2) << bad;
    EXPECT_TRUE(r.err.starts_with("ERROR: invalid new id: ")) << r.err;
  }
  // The new id is well formed here but in use, which gives code 1; malformed and reserved ids give
  // 2.
  auto taken = qel({"endpoint", "rename", "old", "other"});
  EXPECT_EQ(taken.code, 1);
  EXPECT_EQ(taken.err, "ERROR: perch already exists: other\n");
  auto none = qel({"endpoint", "rename", "ghost", "spirit"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "ERROR: no perch for: ghost\n");

  auto ok = qel({"endpoint", "rename", "old", "new"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  // The result line goes to standard output and the human-readable account to standard error.
  EXPECT_EQ(ok.out, "RENAMED:new\n");
  EXPECT_EQ(ok.err, "renamed old -> new (1 perch(es))\n");
  EXPECT_FALSE(fs::exists(vunery() / "old"));
  // The id is also written inside info.json, so moving the directory alone would leave a record
  // that names the old endpoint.
  auto rec = store::info_json::read(vunery() / "new");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->id, "new");
  auto rows = store::spool::audit_rows(vunery() / "new");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);  // the spool moved with it
}

// Without --subnet a fork is homed in the node's only subnet; with none or several it
// names nothing and makes nothing.
TEST_F(EndpointCmds, ForkWithoutSubnetTakesTheOnlyOneAndGuessesAmongNone) {
  offline_endpoint("src");
  // Makes a record with a new seed on each call, so "lab" in one case is not the same subnet as
  // "lab" in the next.
  auto subnet = [](const std::string& name) {
    store::SubnetRecord r;
    r.name = name;
    r.seed_hex = store::subnet::seed_hex(store::subnet::new_seed());
    r.created = "1";
    return r;
  };
  // The first of `args` is the id of the fork; it also serves as the trace label and as the
  // directory looked up afterwards.
  struct Case {
    std::vector<std::string> held;
    std::vector<std::string> args;
    int code;
    std::string err;
    std::optional<std::string> home;  // the fork's anchor, when one was made
  };
  // The cases go from no subnet (refused, code 1) through one (taken without asking) to two
  // (refused with code 2 and both names listed), then two again with --subnet, which settles it.
  const std::vector<Case> cases{
      {{}, {"to-none"}, 1,
       "NO_SUBNET:src -> to-none: this node belongs to no subnet, and a fork needs one for its home (nothing was "
       "forked)\n",
       std::nullopt},
      {{"lab"}, {"to-lab"}, 0, "FORKED:src -> to-lab (home=lab, copied-then-independent)\n", "lab"},
      {{"lab", "ops"}, {"to-two"}, 2,
       "MULTI_SUBNET_HOME:to-two: this node holds 2 subnets (lab, ops) \u2014 pass --subnet <name> (home is "
       "assigned at creation, no guessing)\n",
       std::nullopt},
      {{"lab", "ops"}, {"to-ops", "--subnet", "ops"}, 0, "FORKED:src -> to-ops (home=ops, copied-then-independent)\n",
       "ops"},
  };
  fs::create_directories(t_.home / "identity");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    // The subnet file is written anew for each case, while forks from earlier cases stay in the
    // home; the differing ids keep them from colliding.
    store::SubnetStore held;
    for (const auto& n : c.held) held.subnets.push_back(subnet(n));
    ASSERT_TRUE(store::subnet::save_store_at(t_.home / "identity" / "subnet.json", held));
    std::vector<std::string> argv{"endpoint", "fork", "src"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = qel(argv);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    auto rec = store::info_json::read(vunery() / c.args.front());
    // Where no fork was made there is no info.json to read, and the missing record turns into an
    // empty optional: for "to-none" both sides are empty.
    EXPECT_EQ(rec ? rec->home_subnet : std::optional<std::string>{}, c.home);
    // A refused fork must not leave even an empty directory behind.
    EXPECT_EQ(fs::exists(vunery() / c.args.front()), c.home.has_value());
  }
}

// "alpha" has no perch in this test: a role can be shown and set for an id that was never made
// ready.
TEST_F(EndpointCmds, RoleShowsSetsAndRefusesTheEngineRoom) {
  // qel() removes the session variables, so the command has no endpoint of its own to fall back
  // on.
  auto none = qel({"endpoint", "role"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "NO_SELF: name an endpoint (--id <id> or $VUN_SESSION_ID)\n");
  auto unset = qel({"endpoint", "role", "--id", "alpha"});
  EXPECT_EQ(unset.code, 0);
  EXPECT_EQ(unset.err, "(no role set for alpha — author one with: qel endpoint role --overwrite <file>)\n");
  auto json = qel({"--json", "endpoint", "role", "--id", "alpha"});
  EXPECT_EQ(json.out, "{\n  \"id\": \"alpha\",\n  \"role\": null\n}\n");

  auto file = t_.root / "role.md";
  std::ofstream(file) << "Keep the build green.\n\n\n";
  auto set = qel({"endpoint", "role", "--id", "alpha", "--overwrite", file.string()});
  EXPECT_EQ(set.code, 0) << set.err;
  // The file holds 24 bytes, but the three trailing newlines are dropped before storing, which
  // leaves 21. Showing the role adds a single newline back.
  EXPECT_EQ(set.err, "ROLE_SET:alpha (21 bytes)\n");
  EXPECT_EQ(qel({"endpoint", "role", "--id", "alpha"}).out, "Keep the build green.\n");

  // The bytes 0xff and 0xfe can never occur in valid UTF-8. The file exists and can be opened, yet
  // its content is reported as a read failure.
  std::ofstream(t_.root / "bad.md", std::ios::binary) << std::string("\xff\xfe", 2);
  auto bad = qel({"endpoint", "role", "--id", "alpha", "--overwrite", (t_.root / "bad.md").string()});
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(bad.err.starts_with("ROLE_FAIL:alpha: read ")) << bad.err;
  auto missing = qel({"endpoint", "role", "--id", "alpha", "--overwrite", (t_.root / "nope.md").string()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.err.starts_with("ROLE_FAIL:alpha: read " + (t_.root / "nope.md").string() + ": "))
      << missing.err;
  // Both failed overwrites must have left the earlier role as it was.
  EXPECT_EQ(qel({"endpoint", "role", "--id", "alpha"}).out, "Keep the build green.\n");

  // The file named here does not exist, so getting ROLE_IMMUTABLE instead of ROLE_FAIL shows that
  // the id is checked before the file is read.
  auto er = qel({"endpoint", "role", "--id", "engine-room", "--overwrite", (t_.root / "nope.md").string()});
  EXPECT_EQ(er.code, 1);
  EXPECT_TRUE(er.err.starts_with("ROLE_IMMUTABLE:engine-room: ")) << er.err;
  // This test sets no role for the engine room, so a non-empty answer means that it comes with
  // one.
  EXPECT_FALSE(qel({"endpoint", "role", "--id", "engine-room"}).out.empty());
}

TEST_F(EndpointCmds, DescriptionSetShowAndClear) {
  // Unlike a role, a description needs an existing endpoint, as the "ghost" checks at the end
  // show.
  offline_endpoint("alpha");
  auto none = qel({"endpoint", "description", "show"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "NO_SELF: name an endpoint (--id <id> or $VUN_SESSION_ID)\n");
  EXPECT_EQ(qel({"endpoint", "description", "show", "alpha"}).out,
            "(no authored blurb — the node seed advertises, if any)\n");
  EXPECT_EQ(qel({"--json", "endpoint", "description", "show", "alpha"}).out,
            "{\n  \"id\": \"alpha\",\n  \"description\": null\n}\n");

  // The surrounding spaces are trimmed before the text is stored.
  auto set = qel({"endpoint", "description", "set", "  builds things  ", "--id", "alpha"});
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "");
  EXPECT_EQ(set.err, "DESCRIPTION_SET:alpha: builds things\n");
  EXPECT_EQ(qel({"endpoint", "description", "show", "alpha"}).out, "builds things\n");
  // The bare form is show, for the session's own endpoint.
  EXPECT_EQ(qel({"endpoint", "description"}, std::nullopt, {{"QEL_ENDPOINT_ID", "alpha"}}).out, "builds things\n");

  // Trimmed, this text is empty, and setting an empty description clears it.
  auto clear = qel({"endpoint", "description", "set", "   ", "--id", "alpha"});
  EXPECT_EQ(clear.err, "DESCRIPTION_CLEARED:alpha (node seed advertises, if any)\n");
  EXPECT_EQ(qel({"endpoint", "description", "show", "alpha"}).out,
            "(no authored blurb — the node seed advertises, if any)\n");
  EXPECT_EQ(qel({"endpoint", "description", "show", "ghost"}).err, "NO_ENDPOINT:ghost\n");
  auto fail = qel({"endpoint", "description", "set", "x", "--id", "ghost"});
  EXPECT_EQ(fail.code, 1);
  EXPECT_TRUE(fail.err.starts_with("DESCRIPTION_FAIL:ghost: ")) << fail.err;
}

// The steps build on one another: the monics added here are the ones later listed, replaced,
// cloned and removed, so a change to one step alters the counts and texts expected further down.
TEST_F(EndpointCmds, MonicsAddListUpdateRemoveAndClone) {
  auto none = qel({"endpoint", "monic"});
  EXPECT_EQ(none.code, 1);
  EXPECT_TRUE(none.err.starts_with("NO_SELF: name whose monics these are (--owner <id>)")) << none.err;

  auto empty = qel({"endpoint", "monic", "list", "--owner", "alpha"});
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_TRUE(empty.out.starts_with("alpha holds no monics.\nWrite one with: ")) << empty.out;
  EXPECT_EQ(qel({"--json", "endpoint", "monic", "list", "--owner", "alpha"}).out,
            "{\n  \"owner\": \"alpha\",\n  \"monics\": []\n}\n");

  // Leaving out --target and --triggers is a usage error (2), whereas triggers that do not parse
  // as JSON fail with 1.
  EXPECT_EQ(qel({"endpoint", "monic", "add", "--owner", "alpha"}, std::string("body")).code, 2);
  auto bad = qel({"endpoint", "monic", "add", "--owner", "alpha", "--target", "m", "--triggers", "{"}, std::string("b"));
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(bad.err.starts_with("MONIC_TRIGGERS: ")) << bad.err;

  // In JSON the pattern reads mal"lory; the listing further down escapes the quote again when it
  // prints it.
  auto add = qel({"endpoint", "monic", "add", "--owner", "alpha", "--target", "mal", "--triggers",
                  R"([{"kind":"sender","pattern":"mal\"lory"}])"},
                 std::string("watch them"));
  EXPECT_EQ(add.code, 0) << add.err;
  EXPECT_EQ(add.out, "alpha now holds the monic mal: watch them\n");
  // An empty trigger list is accepted, but the command notes that nothing will reveal the monic.
  auto bare = qel({"endpoint", "monic", "add", "--owner", "alpha", "--target", "quiet", "--triggers", "[]"},
                  std::string("nobody sees"));
  EXPECT_EQ(bare.out, "(monic quiet has no triggers — nothing will reveal it)\nalpha now holds the monic quiet: nobody sees\n");

  // A batch goes item by item: the taken id fails, the others are written.
  auto batch = qel({"endpoint", "monic", "add", "--owner", "alpha", "--batch"},
                   std::string(R"([{"id":"one","triggers":[],"text":"1"},{"id":"mal","triggers":[],"text":"2"},)"
                               R"({"id":"three","triggers":[{"kind":"content","pattern":"x","regex":true}],"text":"3"}])"));
  // One failed item is enough for exit code 1, even though the other two were written.
  EXPECT_EQ(batch.code, 1);
  EXPECT_NE(batch.out.find("alpha now holds the monic one: 1\n"), std::string::npos) << batch.out;
  EXPECT_NE(batch.out.find("alpha now holds the monic three: 3\n"), std::string::npos) << batch.out;
  // The error quotes the text already held, "watch them", and not the "2" that the batch offered.
  EXPECT_TRUE(batch.err.starts_with("MONIC_EXISTS:alpha: already holds the monic mal: \"watch them\" — ")) << batch.err;

  auto list = qel({"endpoint", "monic", "list", "--owner", "alpha"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_NE(list.out.find("monics alpha holds:\n  mal — watch them (written here)\n      on sender matching text "
                          "\"mal\\\"lory\"\n"),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("  quiet — nobody sees (written here)\n      triggers: none — nothing can reveal this monic\n"),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("      on message content matching regex \"x\"\n"), std::string::npos) << list.out;

  // An update only replaces; it does not create a monic that is absent.
  auto absent = qel({"endpoint", "monic", "update", "--owner", "alpha", "--target", "ghost", "--triggers", "[]"},
                    std::string("x"));
  EXPECT_EQ(absent.code, 1);
  EXPECT_TRUE(absent.err.starts_with("MONIC_ABSENT:alpha: holds no monic ghost to replace")) << absent.err;
  auto upd = qel({"endpoint", "monic", "update", "--owner", "alpha", "--target", "mal", "--triggers", "[]"},
                 std::string("trusted now"));
  EXPECT_EQ(upd.code, 0) << upd.err;
  // Searched for, because the empty trigger list can put a note ahead of this line, as it did for
  // "quiet".
  EXPECT_NE(upd.out.find("alpha now holds the monic mal: trusted now\n"), std::string::npos);

  auto clone = qel({"endpoint", "monic", "clone", "--all", "--from", "alpha", "--to", "beta"});
  EXPECT_EQ(clone.code, 0) << clone.err;
  // The four are mal, quiet, one and three; the batch item that failed added none.
  EXPECT_TRUE(clone.out.starts_with("beta inherited 4 monic(s) from alpha, marked as inherited:\n")) << clone.out;
  // "beta" already holds this monic from the clone above, so its copy is kept and nothing is
  // overwritten.
  auto again = qel({"--json", "endpoint", "monic", "clone", "mal", "--from", "alpha", "--to", "beta"});
  EXPECT_EQ(again.out, "{\n  \"from\": \"alpha\",\n  \"to\": \"beta\",\n  \"copied\": [],\n  \"kept_existing\": [\n    "
                       "\"mal\"\n  ]\n}\n");
  EXPECT_NE(qel({"endpoint", "monic", "list", "--owner", "beta"}).out.find("(inherited by clone)"), std::string::npos);

  EXPECT_EQ(qel({"endpoint", "monic", "remove", "--owner", "alpha", "--target", "mal"}).out,
            "alpha no longer holds the monic mal.\n");
  // Removing it a second time is answered with a message of its own.
  EXPECT_EQ(qel({"endpoint", "monic", "remove", "--owner", "alpha", "--target", "mal"}).out,
            "alpha held no monic mal — nothing to withdraw.\n");
}

TEST_F(EndpointCmds, TrustWarningShowSetAndReset) {
  auto none = qel({"endpoint", "trust-warning"});
  EXPECT_EQ(none.code, 1);
  EXPECT_TRUE(none.err.starts_with("NO_SELF: name whose trust warning this is (--owner <id>)")) << none.err;
  auto show = qel({"endpoint", "trust-warning", "show", "--owner", "alpha"});
  EXPECT_EQ(show.code, 0) << show.err;
  EXPECT_TRUE(show.out.starts_with("alpha is given the default advisory about strangers:\n\nTRUST WARNING")) << show.out;
  EXPECT_TRUE(show.out.ends_with("\nReplace the advisory (needs elevation): qel endpoint trust-warning set "
                                 "\"<advisory>\" --owner alpha\n"))
      << show.out;
  // No peer is involved in a plain show, so the advisory is printed with a placeholder where the
  // peer would be named.
  EXPECT_NE(show.out.find("<the peer who reached you>"), std::string::npos);

  // Without elevation the test stops here, with the checks of `show` already done.
  if (::geteuid() != 0) GTEST_SKIP() << "set and reset need an elevated process";
  // A blank advisory is refused and does not clear the override, as a blank description would;
  // going back to the default is what `reset` is for.
  auto blank = qel({"endpoint", "trust-warning", "set", "   ", "--owner", "alpha"});
  EXPECT_EQ(blank.code, 1);
  EXPECT_TRUE(blank.err.starts_with("TRUST_WARNING_REFUSED:alpha: an override must say something")) << blank.err;
  auto set = qel({"endpoint", "trust-warning", "set", "Be wary of invoices.", "--owner", "alpha"});
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_TRUE(set.out.starts_with("alpha is now given this advisory about strangers:\n\n")) << set.out;
  EXPECT_NE(set.out.find("Be wary of invoices."), std::string::npos);
  EXPECT_TRUE(set.out.ends_with("rather than a channel.\n")) << set.out;
  auto json = qel({"--json", "endpoint", "trust-warning", "show", "--owner", "alpha"});
  EXPECT_NE(json.out.find("\"overridden\": true"), std::string::npos) << json.out;
  // The JSON carries the bare override, while the text output of `set` above wraps it in further
  // wording.
  EXPECT_NE(json.out.find("\"advisory\": \"Be wary of invoices.\""), std::string::npos) << json.out;
  EXPECT_EQ(qel({"endpoint", "trust-warning", "reset", "--owner", "alpha"}).out,
            "alpha is back to the default advisory about strangers.\n");
  EXPECT_EQ(qel({"endpoint", "trust-warning", "reset", "--owner", "alpha"}).out,
            "alpha had no custom advisory — it was already the default.\n");
}

// The conditions are met one at a time, so each refusal can be traced to the first one still
// missing: the subnet, then the adapter, then a caller outside any session.
TEST_F(EndpointCmds, EngineRoomCeremonyChecksItsBindingThenCreatesAndResets) {
  auto both = qel({"endpoint", "engine-room", "lab", "--adapter", "keeper"});
  EXPECT_EQ(both.code, 1);
  EXPECT_TRUE(both.err.starts_with("CEREMONY_UNJOINED: subnet 'lab' is not joined on this node")) << both.err;
  // The adapter is unknown at this point too, but only the subnet is reported, on a single line.
  EXPECT_EQ(std::count(both.err.begin(), both.err.end(), '\n'), 1);
  write_subnet(t_.home);
  // Subnet names are matched by case: "lab" is joined by now and "Lab" is still unknown.
  EXPECT_TRUE(qel({"endpoint", "engine-room", "Lab", "--adapter", "keeper"}).err.starts_with("CEREMONY_UNJOINED:"));
  EXPECT_TRUE(qel({"endpoint", "engine-room", "lab", "--adapter", "keeper"}).err.starts_with("CEREMONY_ADAPTER_UNKNOWN:"));
  // The ceremony needs the adapter to be registered; this test does not bring its session up.
  harness_adapter(t_, "keeper", "while read -r line; do :; done\n", false);
  // Subnet and adapter are both valid now, which leaves the session variable as the only ground
  // for refusal.
  auto agent = qel({"endpoint", "engine-room", "lab", "--adapter", "keeper"}, std::nullopt, {{"VUN_SESSION_ID", "s1"}});
  EXPECT_EQ(agent.code, 2);
  EXPECT_EQ(agent.err,
            "ERROR: the engine-room ceremony is never run by an QEL agent ($VUN_SESSION_ID is set). A human runs it "
            "from their own terminal.\n");
  // None of the refused attempts may have recorded an engine room.
  EXPECT_FALSE(store::engine_room::load());

  auto made = qel({"endpoint", "engine-room", "lab", "--adapter", "keeper"});
  EXPECT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(made.err,
            "ENGINE_ROOM_CREATED: anchor subnet 'lab', adapter 'keeper'. Bring it up with `qel rc engine-room` "
            "(member or admin code).\n");
  auto rec = store::engine_room::load();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->home_subnet, "lab");
  EXPECT_EQ(rec->adapter, "keeper");
  EXPECT_TRUE(rec->advertise_to.empty());
  if (::geteuid() != 0) GTEST_SKIP() << "a reset needs an elevated process";
  // The command that created the engine room resets it when one already exists, and that takes
  // elevation.
  auto reset = qel({"endpoint", "engine-room", "lab", "--adapter", "keeper"});
  EXPECT_EQ(reset.code, 0) << reset.err;
  EXPECT_TRUE(reset.err.starts_with("ENGINE_ROOM_RESET: anchor subnet 'lab', adapter 'keeper'")) << reset.err;
}

TEST_F(EndpointCmds, SpoolAuditReadsTheRowsAndTheirTakers) {
  // An unknown endpoint is reported as having no rows, not as an error.
  auto empty = qel({"spool-audit", "ghost"});
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "spool audit for ghost — 0 row(s)\n");
  EXPECT_FALSE(fs::exists(vunery() / "ghost"));  // a read makes nothing
  EXPECT_EQ(qel({"spool-audit", "ghost", "--json"}).out, "[]\n");

  // No `qel ready` has run for "alpha"; queuing a message is enough to create its spool. The empty
  // sender is shown as "-" below.
  ASSERT_TRUE(store::spool::enqueue(vunery() / "alpha", "", "one"));
  // The newline in the sender tells the two formats apart: the text listing prints it as it is, so
  // row 2 spans two lines, and the JSON escapes it.
  ASSERT_TRUE(store::spool::enqueue(vunery() / "alpha", "bob\nby", "two"));
  auto r = qel({"spool-audit", "alpha"});
  EXPECT_EQ(r.out, "spool audit for alpha — 2 row(s)\n  #1 from=- pending\n  #2 from=bob\nby pending\n");
  auto j = qel({"spool-audit", "alpha", "--json"});
  EXPECT_NE(j.out.find("\"from\": \"bob\\nby\",\n    \"delivered\": false,\n    \"taken_leg\": null"), std::string::npos)
      << j.out;
  auto bad = qel({"spool-audit", "../x"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(bad.err.starts_with("SPOOL_AUDIT_FAIL:../x: ")) << bad.err;
}

TEST_F(EndpointCmds, HowToListsTopicsAndPrintsGuides) {
  // NO_COLOR asks for plain output; the search for the escape character below confirms that no
  // colour codes get through.
  auto list = qel({"how-to"}, std::nullopt, {{"NO_COLOR", "1"}});
  EXPECT_EQ(list.code, 0);
  EXPECT_TRUE(list.out.starts_with("Topics (")) << list.out;
  EXPECT_NE(list.out.find("\n  ready   receive messages: listener guidance + the --once fallback loop\n"),
            std::string::npos)
      << list.out;
  EXPECT_EQ(list.out.find('\x1b'), std::string::npos);
  auto json = qel({"--json", "how-to"});
  EXPECT_NE(json.out.find("\"topic\": null"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"ready\",\n    \"send\",\n    \"subnet\",\n    \"live\""), std::string::npos) << json.out;
  for (std::string topic : {"ready", "send", "subnet", "live"}) {
    auto g = qel({"how-to", topic});
    EXPECT_EQ(g.code, 0) << topic;
    EXPECT_NE(g.out.find("how-to: " + topic + " — "), std::string::npos) << g.out;
  }
  // Topics are matched by case. The valid ones are listed on standard error, which leaves standard
  // output empty for a caller that reads the guide from there.
  auto wrong = qel({"how-to", "Ready"});
  EXPECT_EQ(wrong.code, 2);
  EXPECT_TRUE(wrong.err.starts_with("NO_SUCH_TOPIC:Ready — topics:\n  ready ")) << wrong.err;
  EXPECT_EQ(wrong.out, "");
}

}  // namespace
