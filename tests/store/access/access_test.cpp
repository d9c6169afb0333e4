/*
 * Exercises the access store as a file: creating it when missing, reading it, refusing to
 * overwrite what could not be read, and changing it under a lock. A plain load mints a baseline at
 * most once per process, and a save waits for the same update lock that a mint holds. A failed
 * read yields either an error or a husk, an empty store that carries the error and that save_store
 * rejects. Fixture tests get a temporary home, while state held by the process outlives a test,
 * which is why one test starts a new process. The last part checks the grant file, which is served
 * as empty when broken.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/fs.hpp"
#include "platform/result.hpp"
#include "store/access/access.hpp"
#include "store/trust/grants.hpp"
#include "store/perch/perch.hpp"
#include "store/util/store_lock.hpp"
#include "support/temp_home.hpp"
#include "store/trust_test_util.hpp"
#include "support/files.hpp"

namespace {

using namespace qel::store;
using namespace qel::store::access;
namespace fs = std::filesystem;
using trust_test::capture_stderr;
using qel::test::put;
using qel::test::slurp;
using trust_test::starts_with;

const std::string kAccessNodeA(64, 'a');
const std::string kAccessNodeB(64, 'b');

// Covers every surface and any origin, the same rule that folding a legacy entry produces, so the
// tests can compare against it directly.
AccessRule allow_node(std::string n) {
  return AccessRule{Subject::Node{std::move(n)}, {}, RuleOrigin::Any, RuleProvenance::Manual,
                    RuleDecision::Allow};
}

// Runs one test of this binary in a new process (a fresh exec, so nothing of this
// process's memory carries over); gives its exit status.
int run_child(const std::string& test) {
  // Resolved in the parent through Linux's /proc, so the child runs this very binary wherever it
  // was started from.
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=" + test;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  // The variable lets the disabled test run and has to be set before exec. Reaching _exit means
  // that exec failed; it skips exit handlers and stdio flushing inherited from the parent, and 127
  // cannot be taken for a pass.
  if (pid == 0) {
    ::setenv("QEL_TEST_ACCESS_CHILD", "1", 1);
    ::execl(exe.c_str(), exe.c_str(), filter.c_str(), "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  // A child killed by a signal has no exit status, so it gives -1 like a failed fork or wait.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// gtest builds a new fixture object for each test, so every test starts with its own home and no
// store file.
class AccessFiles : public ::testing::Test {
 protected:
  fs::path file() const { return home_.path() / "identity" / "trust" / "access.json"; }
  qel::test::TempHome home_;
};

// Follows one store through its whole life: minted, changed, lost, then minted again by another
// process. The order matters, because the process remembers that it minted this store.
TEST_F(AccessFiles, MissingFileIsMintedOncePerProcess) {
  // A home whose identity directory was already there: its store may have been wiped.
  fs::create_directories(home_.path() / "identity");
  ASSERT_EQ(store_path(), file());
  qel::Result<AccessStore, AccessStoreError> first;
  auto out = capture_stderr([&] { first = load_store(); });
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(first->husk);
  EXPECT_EQ(slurp(file()), "{\n  \"version\": 2\n}");
  // The notice has to be exactly one line with its newline, so that a log reader can pick it out
  // by its first word.
  ASSERT_EQ(out.lines.size(), 1u) << out.raw;
  EXPECT_FALSE(out.unterminated);
  EXPECT_TRUE(starts_with(out.lines[0], "ACCESS_STORE_MINTED " + file().string() +
                                            " \xE2\x80\x94 no access store was present"));
  EXPECT_TRUE(out.lines[0].ends_with("a restart cannot tell a wipe from a first boot."));

  // The baseline is writable.
  acl_entry(*first, "bob").rules.push_back(allow_node(kAccessNodeA));
  ASSERT_TRUE(save_store(*first));
  // The file now exists, so a later load neither mints nor announces anything.
  auto again = capture_stderr([&] { EXPECT_TRUE(load_store()); });
  EXPECT_TRUE(again.lines.empty()) << again.raw;

  // Gone again within the same process: an error, and nothing is written.
  fs::remove(file());
  auto gone = load_store();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "access store unreadable at " + file().string() +
                                     ": store was minted by this process and has since gone missing");
  EXPECT_FALSE(fs::exists(file()));
  // The lenient load reports the loss as a husk and not as a plain empty store, so a later save
  // cannot write over it.
  EXPECT_TRUE(load_store_or_empty().husk);

  // A new process mints afresh.
  EXPECT_EQ(run_child("AccessChild.DISABLED_LoadsTheStore"), 0);
  EXPECT_EQ(slurp(file()), "{\n  \"version\": 2\n}");
}

// A save waits for a mint in progress (which holds the update lock from its read to its
// write), so that the baseline cannot land over the rules just saved.
TEST_F(AccessFiles, ASaveWaitsForTheUpdateLock) {
  AccessStore rules;
  acl_entry(rules, "bob").rules.push_back(allow_node(kAccessNodeA));
  // Stands in for a mint in progress by holding the lock that the save needs.
  auto held = qel::store::lock_for_update(file());
  ASSERT_TRUE(held) << held.error().text;
  // The async policy forces a thread of its own. A deferred call would not start until get(), and
  // the wait below would then report deferred instead of timeout.
  auto saved = std::async(std::launch::async, [&] { return save_store(rules); });
  EXPECT_EQ(saved.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Nothing may reach the disk while the lock is held, not just no finished result.
  EXPECT_FALSE(fs::exists(file()));
  // Must come before get(), or the save would sit waiting for a lock that this thread still holds.
  held->release();
  ASSERT_TRUE(saved.get());
  auto back = load_store();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->endpoints.size(), 1u);
}

// A lock another holder keeps past the wait: the refusal names the lock file and what to do.
TEST_F(AccessFiles, AnUpdateLockHeldPastTheWaitNamesItsFileAndWhatToDo) {
  auto held = qel::store::lock_for_update(file());
  ASSERT_TRUE(held) << held.error().text;
  // The holder is this same process, so the lock also keeps out a second attempt from within it.
  // The short wait keeps the test quick and shows up in the message as 50 ms.
  auto again = qel::store::lock_for_update(file(), std::chrono::milliseconds(50));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "timed out waiting for the update lock " +
                                    qel::store::update_lock_path(file()).string() +
                                    " — still locked after 50 ms: another process holds it. Stop that process (for "
                                    "this node's daemon, `qel node stop`) and try again");
}

// A state home this process brings into being had no rules to lose: its baseline is
// minted without the warning.
TEST_F(AccessFiles, AFreshHomeMintsWithoutTheWarning) {
  qel::Result<AccessStore, AccessStoreError> first;
  auto out = capture_stderr([&] { first = load_store(); });
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(slurp(file()), "{\n  \"version\": 2\n}");
  EXPECT_TRUE(out.lines.empty()) << out.raw;
}

// A view of the store reads what is there: a missing store is empty, and nothing is
// written for it.
TEST_F(AccessFiles, AViewNeverMintsAMissingStore) {
  auto capture = capture_stderr([&] {
    AccessStore s = load_store_or_empty();
    EXPECT_FALSE(s.husk);
    EXPECT_TRUE(s.endpoints.empty());
  });
  EXPECT_TRUE(capture.lines.empty()) << capture.raw;
  // Even the trust directory must stay absent, so a read-only view leaves no trace in the home.
  EXPECT_FALSE(fs::exists(file().parent_path()));
}

// Run only as the child of the test above, in a process of its own (disabled in
// ordinary runs).
TEST(AccessChild, DISABLED_LoadsTheStore) {
  // Guards against a run that enables disabled tests by hand. A skip also ends with status 0, so
  // run_child has to set the variable for its result to mean anything.
  if (!::getenv("QEL_TEST_ACCESS_CHILD")) GTEST_SKIP() << "runs as a child process only";
  auto s = load_store();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->husk);
}

TEST_F(AccessFiles, MintFailureIsAnErrorAndMintsNothing) {
  fs::create_directories(home_.path() / "identity");  // a home that was there before: mints are announced
  // Makes the rename that puts a new file in place fail with EIO. The optional lets the fault end
  // in the middle of the test, before the retry.
  std::optional<qel::platform::fs::ReplaceFaultsScope> failing(
      std::in_place, qel::platform::fs::ReplaceFaults{.rename_hook = [](const fs::path&, const fs::path&, int) { return EIO; }});
  qel::Result<AccessStore, AccessStoreError> s;
  auto out = capture_stderr([&] { s = load_store(); });
  failing.reset();
  ASSERT_FALSE(s);
  EXPECT_TRUE(starts_with(s.error().cause, "could not mint the baseline store: ")) << s.error().cause;
  // The notice may come only after the file is in place, or it would announce a store that does
  // not exist.
  EXPECT_TRUE(out.lines.empty()) << out.raw;
  EXPECT_FALSE(fs::exists(file()));
  // Not counted as minted: the next load tries again.
  auto retry = capture_stderr([&] { s = load_store(); });
  EXPECT_TRUE(s);
  EXPECT_EQ(retry.lines.size(), 1u);
}

// A regular file stands where the trust directory belongs, so the open fails with error 20 and not
// with "no such file". Only a file that is truly absent may be minted; other failures could hide
// existing rules.
TEST_F(AccessFiles, OtherReadFailuresAreErrorsNotMints) {
  put(home_.path() / "identity" / "trust", "not a directory");
  qel::Result<AccessStore, AccessStoreError> s;
  auto out = capture_stderr([&] { s = load_store(); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().cause, "Not a directory (os error 20)");
  EXPECT_TRUE(out.lines.empty()) << out.raw;
}

// The version and every section may be left out on reading. Saving adds the version but still
// writes no empty sections.
TEST_F(AccessFiles, EmptyObjectLoadsAndSavesAsVersionTwo) {
  put(file(), "{}");
  auto s = load_store();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->endpoints.empty());
  EXPECT_FALSE(s->husk);
  ASSERT_TRUE(save_store(*s));
  EXPECT_EQ(slurp(file()), "{\n  \"version\": 2\n}");
}

// A strict load gives the error and a lenient one gives a husk carrying the same error. Saving the
// husk must fail and leave the damaged bytes as they were, so that they can still be repaired.
TEST_F(AccessFiles, UnreadableFilesGiveAHuskThatRefusesToBeWritten) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string cause_prefix;
  };
  // The causes run from bad bytes through broken JSON to well-formed JSON with an unknown value.
  // An empty file is an error too, not an empty store, and a repeated member is refused instead of
  // letting the last one win.
  const Case cases[] = {
      {"bad origin",
       R"({"version":2,"node":{"rules":[{"subject":{"kind":"node","node":"x"},"origin":"robot","decision":"allow"}]}})",
       "unknown variant `robot`, expected one of `any`, `user`, `agent`"},
      {"empty file", "", "EOF while parsing a value"},
      {"not utf-8", "{\"version\":2,\"x\":\"\xff\"}", "stream did not contain valid UTF-8"},
      {"duplicate member", R"({"version":2,"version":2})", "duplicate field `version`"},
      {"unknown subject kind",
       R"({"endpoints":[{"endpoint":"a","rules":[{"subject":{"kind":"nobody"},"decision":"deny"}]}]})",
       "unknown variant `nobody`"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(file(), c.bytes);
    auto s = load_store();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().path, file().string());
    EXPECT_TRUE(starts_with(s.error().cause, c.cause_prefix)) << s.error().cause;

    AccessStore husk = load_store_or_empty();
    ASSERT_TRUE(husk.husk);
    EXPECT_EQ(*husk.husk, s.error());
    // Adding an entry does not clear the marker, so the refusal depends on how the store was read
    // and not on whether it is still empty.
    acl_entry(husk, "bob");  // a caller that changed it anyway still cannot save it
    auto w = save_store(husk);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text,
              "ACCESS_HUSK_UNWRITABLE: refusing to write " + file().string() +
                  " from an empty document \xE2\x80\x94 the store could not be read (" +
                  s.error().cause +
                  "), so this write would replace every rule it holds with nothing. Repair the "
                  "file, or move it aside to start from an empty store on purpose; nothing was "
                  "written.");
    EXPECT_EQ(slurp(file()), c.bytes);
  }
}

// The old form listed admitted nodes per endpoint and implied that others were refused. Loading
// turns each listed node into an allow rule and closes the endpoint's blanket to keep that
// meaning.
TEST_F(AccessFiles, LegacyEntriesFoldIntoRulesAndAClosedBlanket) {
  // Bob appears only in the old list. Carol also has new-style rules and an open blanket, so the
  // two forms have to be merged for her.
  put(file(), R"({
  "endpoints": [
    {"endpoint": "carol", "rules": [
      {"subject": {"kind": "node", "node": ")" + kAccessNodeA + R"("}, "decision": "deny"},
      {"subject": {"kind": "node", "node": ")" + kAccessNodeB + R"("}, "decision": "allow"}
    ], "modes": {"all": "open"}}
  ],
  "entries": [
    {"endpoint": "bob", "nodes": [")" + kAccessNodeA + R"(", ")" + kAccessNodeB + R"("]},
    {"endpoint": "carol", "nodes": [")" + kAccessNodeA + R"(", ")" + kAccessNodeB + R"("]}
  ]
})");
  auto s = load_store();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(s->entries.empty());
  EXPECT_EQ(s->version, 2u);
  ASSERT_EQ(s->endpoints.size(), 2u);
  const EndpointAcl* bob = find_acl(*s, "bob");
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->rules, (std::vector<AccessRule>{allow_node(kAccessNodeA), allow_node(kAccessNodeB)}));
  EXPECT_EQ(bob->modes.all, Mode::Closed);
  const EndpointAcl* carol = find_acl(*s, "carol");
  ASSERT_TRUE(carol);
  // A deny-only node gets an allow rule after it; an allowed node gets no second one.
  ASSERT_EQ(carol->rules.size(), 3u);
  EXPECT_EQ(carol->rules[2], allow_node(kAccessNodeA));
  // The legacy list overrides the open blanket that stood in the file.
  EXPECT_EQ(carol->modes.all, Mode::Closed);

  ASSERT_TRUE(save_store(*s));
  const std::string saved = slurp(file());
  // Once saved, the old member is gone, so a reload has nothing left to fold and gives the same
  // endpoints.
  EXPECT_EQ(saved.find("entries"), std::string::npos);
  auto back = load_store();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->endpoints, s->endpoints);
}

// XFER, xfer and Xfer occur in an endpoint rule, an endpoint mode and a node rule, and together
// they give one line, since the report folds case and goes by surface. Loading does not strip
// them, so a save writes them back.
TEST_F(AccessFiles, RetiredSurfacesAreReportedOncePerLoadAndKept) {
  put(file(), R"({"version":2,
    "endpoints":[{"endpoint":"bob","rules":[
      {"subject":{"kind":"sender-endpoint","id":"a"},"surfaces":["XFER","MSG"],"decision":"allow"}],
      "modes":{"per_surface":{"xfer":"closed"}}}],
    "node":{"rules":[{"subject":{"kind":"subnet-wildcard","subnet":"lab"},"surfaces":["Xfer"],"decision":"deny"}]}})");
  qel::Result<AccessStore, AccessStoreError> s;
  auto out = capture_stderr([&] { s = load_store(); });
  ASSERT_TRUE(s);
  ASSERT_EQ(out.lines.size(), 1u) << out.raw;
  EXPECT_TRUE(starts_with(out.lines[0],
                          "ACCESS_SURFACE_RETIRED XFER \xE2\x80\x94 a stored rule or mode entry "
                          "names this surface, which no longer exists: file transfer"));
  EXPECT_TRUE(out.lines[0].ends_with(
      "Remove it when you are ready (`qel endpoint access remove ...`)."));
  ASSERT_TRUE(save_store(*s));
  qel::Result<AccessStore, AccessStoreError> back;
  auto again = capture_stderr([&] { back = load_store(); });
  EXPECT_EQ(again.lines.size(), 1u) << "the report repeats at every load";
  ASSERT_TRUE(back);
  EXPECT_EQ(back->endpoints, s->endpoints);
  EXPECT_EQ(back->node, s->node);
}

TEST_F(AccessFiles, WrittenFormLeavesOutWhatIsEmpty) {
  AccessStore s;
  // The number held in memory is ignored on writing; the file says 2.
  s.version = 7;
  auto& acl = acl_entry(s, "bob");
  acl.rules.push_back(AccessRule{Subject::SenderEndpoint{"alice"}, {"MSG"}, RuleOrigin::User,
                                 RuleProvenance::Manual, RuleDecision::Allow});
  // An entry without rules or modes is still written with its id, so saving does not drop it.
  // Emptying happens in rule removal, not here.
  acl_entry(s, "carol");  // nothing but its id
  // Inserted in the reverse of the order expected in the file: surface keys are written sorted, so
  // equal stores give equal bytes.
  s.node.modes.per_surface["WEB"] = Mode::Open;
  s.node.modes.per_surface["MSG"] = Mode::Closed;
  s.captured_subnets.push_back({"lab", {}});
  // acl_entry returns the existing entry for a known id. A second one for bob would split his
  // rules between two places.
  ASSERT_EQ(&acl_entry(s, "bob"), &s.endpoints[0]);
  ASSERT_TRUE(save_store(s));
  EXPECT_EQ(slurp(file()), R"({
  "version": 2,
  "endpoints": [
    {
      "endpoint": "bob",
      "rules": [
        {
          "subject": {
            "kind": "sender-endpoint",
            "id": "alice"
          },
          "surfaces": [
            "MSG"
          ],
          "origin": "user",
          "decision": "allow"
        }
      ]
    },
    {
      "endpoint": "carol"
    }
  ],
  "node": {
    "modes": {
      "per_surface": {
        "MSG": "closed",
        "WEB": "open"
      }
    }
  },
  "captured_subnets": [
    {
      "subnet": "lab"
    }
  ]
})");
}

// These helpers judge an endpoint's posture without a particular sender, so they have no list of
// shared subnets to narrow by.
TEST(AccessPosture, ClosesAndMayAdmitNode) {
  AccessStore s;
  s.captured_subnets.push_back({"lab", {Mode::Open, {}}});
  s.captured_subnets.push_back({"ops", {Mode::Closed, {}}});
  // Lab is open and ops is closed, and one closed subnet is enough. evaluate_access would count
  // only the subnets shared with the sender.
  EXPECT_TRUE(posture_closes(s, "bob", "MSG")) << "every captured subnet counts";
  EXPECT_FALSE(posture_closes(s, "bob", "WEB")) << "blanket modes leave WEB alone";
  // With no explicit policy set, the answer follows the posture, and MSG is closed at this point.
  EXPECT_FALSE(endpoint_may_admit_node(s, "bob", "MSG"));
  s.node.modes.all = Mode::Open;
  EXPECT_FALSE(posture_closes(s, "bob", "MSG")) << "the node's posture comes first";
  // The endpoint's own mode comes before the node's open blanket and matches MSG in spite of its
  // lower-case key. Carol has no entry and keeps the node's answer.
  acl_entry(s, "bob").modes.per_surface["msg"] = Mode::Closed;
  EXPECT_TRUE(posture_closes(s, "bob", "MSG"));
  EXPECT_FALSE(posture_closes(s, "carol", "MSG"));
  // An explicit policy outranks the posture, so the still closed MSG no longer prevents the grant.
  s.endpoints_can_grant_nodes = true;
  EXPECT_TRUE(endpoint_may_admit_node(s, "bob", "MSG"));
  EXPECT_EQ(captured_subnet_mode(s, "ops"), Mode::Closed);
  // Subnet names compare with case, unlike surface names.
  EXPECT_EQ(captured_subnet_mode(s, "OPS"), std::nullopt);
  // The node has a blanket mode, but this lookup reports only an entry made for the surface
  // itself.
  EXPECT_EQ(node_surface_mode(s, "MSG"), std::nullopt);
}

// ---- locked changes ----

TEST_F(AccessFiles, ModifySavesOnlyWhatChanged) {
  fs::create_directories(home_.path() / "identity");  // a home that was there before: mints are announced
  qel::Result<void, UpdateError> r;
  auto out = capture_stderr([&] {
    r = modify([](AccessStore& s) -> qel::Result<bool, std::string> {
      acl_entry(s, "bob").rules.push_back(allow_node(kAccessNodeA));
      return true;
    });
  });
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(out.lines.size(), 1u) << "a missing store is minted first";
  // The lock is a file of its own beside the store and stays after the change. The store itself is
  // replaced by rename, so a lock on it would end up on the old file.
  EXPECT_TRUE(fs::exists(home_.path() / "identity" / "trust" / "access.json.lock"));
  const std::string after = slurp(file());
  EXPECT_NE(after.find(kAccessNodeA), std::string::npos);

  auto untouched = modify([](AccessStore& s) -> qel::Result<bool, std::string> {
    // Clears the copy on purpose: returning false has to discard even a drastic edit.
    s.endpoints.clear();
    return false;
  });
  EXPECT_TRUE(untouched);
  EXPECT_EQ(slurp(file()), after);

  auto refused = modify([](AccessStore&) -> qel::Result<bool, std::string> {
    return std::unexpected(std::string("no such rule"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (UpdateError{UpdateError::Kind::Refused, "no such rule"}));
  EXPECT_EQ(slurp(file()), after);

  // Unreadable is kept apart from Refused, so a caller can tell a damaged file from a change that
  // its own callback turned down.
  put(file(), "{");
  bool called = false;
  auto unreadable = modify([&](AccessStore&) -> qel::Result<bool, std::string> {
    called = true;
    return true;
  });
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, UpdateError::Kind::Unreadable);
  EXPECT_TRUE(starts_with(unreadable.error().text, "access store unreadable at "));
  EXPECT_FALSE(called);
  EXPECT_EQ(slurp(file()), "{");
}

// A change reads, edits and writes the file under one lock. If two processes read the same state
// before either wrote, the later write would lose the other's rule.
TEST_F(AccessFiles, ConcurrentChangesFromSeveralProcessesAreAllKept) {
  // The file is put in place before forking, so the children compete over changes and not over who
  // mints it.
  ASSERT_TRUE(save_store(AccessStore{}));
  constexpr int kProcs = 4;
  constexpr int kEach = 20;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        auto r = modify([&](AccessStore& s) -> qel::Result<bool, std::string> {
          // Each process appends to its own endpoint with increasing ids, so a lost update shows
          // up as a short chain and names the endpoint it hit.
          acl_entry(s, "ep" + std::to_string(p)).rules.push_back(allow_node(std::to_string(i)));
          return true;
        });
        // _exit skips destructors and exit handlers. A normal return would let the child go on
        // with the test and tear down the temporary home that its siblings still use.
        if (!r) ::_exit(1);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  // Every child has to finish before the load below, or a missing rule could simply not have been
  // written yet.
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto s = load_store();
  ASSERT_TRUE(s);
  // Four entries with 20 rules each, 80 changes in total, with none lost or written twice.
  ASSERT_EQ(s->endpoints.size(), static_cast<std::size_t>(kProcs));
  for (auto& acl : s->endpoints) EXPECT_EQ(acl.rules.size(), static_cast<std::size_t>(kEach)) << acl.endpoint;
}

}  // namespace

// ---- grants.json ----

namespace {

// Reading grants is lenient where reading access rules is strict: a missing or broken file counts
// as no grants, with no error and no husk marker.
TEST(GrantFiles, MissingOrBrokenIsEmptyAndSavesPretty) {
  qel::test::TempHome home;
  const auto file = home.path() / "identity" / "trust" / "grants.json";
  ASSERT_EQ(grants::store_path(), file);
  EXPECT_EQ(grants::load_store(), GrantStore{});
  // Valid JSON with a number where the capability's text belongs. The file as a whole counts as
  // broken, not just that row.
  put(file, "{\"rows\":[{\"capability\":1}]}");
  EXPECT_EQ(grants::load_store(), GrantStore{});

  GrantStore g;
  g.rows.push_back(GrantRow{"seal", "alice", "n1", std::nullopt});
  // A broken file is served as empty but never replaced by what that read made of it.
  auto refused = grants::save_store(g);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("grant store unreadable at " + file.string()), std::string::npos);
  EXPECT_EQ(slurp(file), "{\"rows\":[{\"capability\":1}]}");
  // Moving the broken file out of the way is what permits a save again; a missing file blocks
  // nothing.
  fs::remove(file);
  ASSERT_TRUE(grants::save_store(g));
  // The unset qualifier is left out instead of written as null, and reading the row back restores
  // it as unset.
  EXPECT_EQ(slurp(file),
            "{\n  \"rows\": [\n    {\n      \"capability\": \"seal\",\n      \"agent\": \"alice\",\n"
            "      \"node\": \"n1\"\n    }\n  ]\n}");
  EXPECT_EQ(grants::load_store(), g);
}

}  // namespace
