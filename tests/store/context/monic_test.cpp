// The monic store on a temporary state home with real git: writes and removals as
// commits, the knock-approval upsert, cloning between endpoints, and the matchers that
// recall monics for a delivered message and for the now-signal.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/context/monic.hpp"
#include "store/git/git.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace cs = qel::store::contextstore;
namespace git = qel::store::git;
namespace monic = qel::store::monic;
using qel::store::Monic;
using qel::store::MonicOrigin;
using qel::store::Trigger;
using qel::store::TriggerKind;
using qel::test::put;
using qel::test::slurp;

// Each test gets a home and a store of its own. `home_` is a member, so it exists before SetUp
// runs; cs::open() takes no path and must find the temporary home already in place. A failed
// ASSERT in SetUp keeps the test body from running.
class MonicStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.made());
    store_ = cs::open().value();
  }
  fs::path root() const { return store_.root; }
  // Reads the commit subjects, newest first, of the endpoint's branch `a-<endpoint>` in the seed
  // repository. A git failure gives an empty list, so a caller using front() or an index must have
  // made a commit before.
  std::vector<std::string> log(const std::string& endpoint) const {
    auto r = git::run_with_timeout({"-C", store_.seed.string(), "log", "--format=%s", "a-" + endpoint}, std::nullopt,
                                   std::nullopt, git::op_limit);
    return r && r->code == 0 ? git::output_lines(*r) : std::vector<std::string>{};
  }
  // Every record is stamped with time 7, which reappears as `set_ms` in the expected JSON. ASSERT
  // cannot be used in a function that returns a value, so a failed write is reported and an empty
  // Monic returned.
  Monic write(const std::string& endpoint, const std::string& id, std::vector<Trigger> triggers,
              MonicOrigin origin = MonicOrigin::Manual, const std::string& text = "note") {
    auto m = monic::write_monic(store_, endpoint, id, std::move(triggers), text, 7, origin);
    EXPECT_TRUE(m) << m.error().text;
    return m.value_or(Monic{});
  }
  std::vector<std::string> ids(const std::vector<Monic>& ms) const {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.id);
    return out;
  }

  qel::test::TempHome home_;
  cs::ContextStore store_;
};

// A literal pattern matches anywhere in the text without regard to case, accented letters
// included: `ALICE` is found in `malice-2`. A regex keeps case and needs its own anchors, and one
// that does not compile, such as `dep(l`, matches nothing instead of raising an error.
TEST(MonicTriggers, LiteralAndRegexTests) {
  struct Case {
    const char* pattern;
    bool regex;
    const char* text;
    bool want;
  };
  const std::string many_a(4096, 'a');  // outlives the table: a temporary's c_str() would dangle
  // The last row has nested repetition over 4096 letters with no `b` to end on, which can take a
  // backtracking matcher exponential time; the answer must still come back as false.
  for (const auto& c : std::vector<Case>{
           {"ALICE", false, "alice", true},
           {"ALICE", false, "malice-2", true},
           {"", false, "anything", true},
           {"\u00c9T\u00c9", false, "\u00e9t\u00e9 ici", true},
           {"^alice$", true, "alice", true},
           {"^alice$", true, "malice", false},
           {"ALICE", true, "alice", false},
           {"dep(l", true, "dep(loy", false},
           {"(a*)*b", true, many_a.c_str(), false},
       })
    EXPECT_EQ(monic::trigger_matches(c.pattern, c.regex, c.text), c.want) << c.pattern;
}

TEST_F(MonicStore, WritesAndRemovalsAreCommitsInTheEndpointsWorktree) {
  const auto m = write("alpha", "bob", {Trigger{TriggerKind::Sender, "bob", false}});
  const auto file = root() / "agents" / "alpha" / "monics" / "bob";
  // The file is named by the bare id and holds exactly the text monic_document() gives.
  EXPECT_EQ(slurp(file), qel::store::monic_document(m));
  EXPECT_TRUE(slurp(file).ends_with("}\n"));
  EXPECT_EQ(log("alpha").front(), "monic: bob");
  EXPECT_TRUE(monic::exists(store_, "alpha", "bob").value());
  EXPECT_EQ(monic::load_one(store_, "alpha", "bob").value(), m);
  EXPECT_FALSE(monic::load_one(store_, "alpha", "nobody").value());

  // This file is put into the worktree without a commit. load_entries still lists it, under its
  // file name with no value, so a caller can tell it is there; load_sorted leaves it out.
  put(root() / "agents" / "alpha" / "monics" / "junk", "not a monic");
  auto entries = monic::load_entries(store_, "alpha").value();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (std::pair<std::string, std::optional<Monic>>{"bob", m}));
  EXPECT_EQ(entries[1].first, "junk");
  EXPECT_FALSE(entries[1].second);
  EXPECT_EQ(ids(monic::load_sorted(root(), "alpha")), std::vector<std::string>{"bob"});

  // The result says whether there was anything to remove: an unknown id is a plain false, not an
  // error, while a real removal deletes the file and adds a commit.
  EXPECT_FALSE(monic::remove_monic(store_, "alpha", "nobody").value());
  EXPECT_TRUE(monic::remove_monic(store_, "alpha", "bob").value());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(log("alpha").front(), "monic removed: bob");

  // Both names become path parts, so a slash in the endpoint and `../` in the id are each refused
  // as invalid input.
  for (auto [endpoint, id] : std::vector<std::pair<const char*, const char*>>{{"a/b", "x"}, {"alpha", "../x"}}) {
    auto r = monic::write_monic(store_, endpoint, id, {}, "t", 1, MonicOrigin::Manual);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(qel::platform::IoKind::InvalidInput));
  }
  // The reading side has no error to return, so a bad endpoint name gives an empty list.
  EXPECT_TRUE(monic::load_sorted(root(), "../alpha").empty());
}

TEST_F(MonicStore, KnockApprovalWritesOnceAboutAPeer) {
  // The value returned is the text already held about the peer. It is empty the first time, when a
  // record with one literal sender trigger on the peer's id is written.
  auto first = monic::upsert_monic(store_, "alpha", "carol", "met at the standup", 99);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_FALSE(*first);
  EXPECT_EQ(monic::load_one(store_, "alpha", "carol").value(),
            (Monic{"carol", {Trigger{TriggerKind::Sender, "carol", false}}, "met at the standup", 99,
                   MonicOrigin::KnockApprove}));
  // The second call returns the first text and drops its own; the unchanged commit count proves
  // that nothing was written.
  const auto commits = log("alpha").size();
  EXPECT_EQ(monic::upsert_monic(store_, "alpha", "carol", "other", 100).value(), "met at the standup");
  EXPECT_EQ(log("alpha").size(), commits);

  // A monic under another id whose sender trigger matches counts as well.
  write("alpha", "team", {Trigger{TriggerKind::Sender, "^dave", true}}, MonicOrigin::Manual, "the team");
  // `dave-2` matches the regex `^dave`, so the text of `team` is returned and no record named
  // `dave-2` appears.
  EXPECT_EQ(monic::upsert_monic(store_, "alpha", "dave-2", "x", 1).value(), "the team");
  EXPECT_FALSE(monic::exists(store_, "alpha", "dave-2").value());
  EXPECT_FALSE(monic::upsert_monic(store_, "alpha", "not valid", "x", 1));
}

TEST_F(MonicStore, DeliveryAndNowSignalRecallByTrigger) {
  // The ids begin with letters that differ from the order of writing, so the results below also
  // show that recall goes by id order. `d-silent` has no trigger and must never be recalled.
  write("alpha", "b-sender", {Trigger{TriggerKind::Sender, "BOB", false}});
  write("alpha", "a-content", {Trigger{TriggerKind::Content, "deploy", false}});
  write("alpha", "c-json", {Trigger{TriggerKind::Json, R"("op":\s*"ship")", true}});
  write("alpha", "d-silent", {});
  write("alpha", "e-typed", {Trigger{TriggerKind::UserInput, "review"}, Trigger{TriggerKind::AgentOutput, "done"}});

  struct Case {
    const char* sender;
    const char* body;
    std::vector<std::string> want;
  };
  // `bobby` contains BOB once case is ignored. The sender trigger looks at the sender alone, so
  // `bob` in the body does not recall it. In the fourth row the sender matches one record and the
  // payload another. `review done` would fit both triggers of `e-typed`, but user-input and
  // agent-output are not tried on a delivery.
  for (const auto& c : std::vector<Case>{
           {"bobby", "hello", {"b-sender"}},
           {"eve", "please deploy now", {"a-content"}},
           {"not an id!", "deploy bob", {"a-content"}},
           {"bob", R"({"op": "ship"})", {"b-sender", "c-json"}},
           {"eve", "review done", {}},
       }) {
    auto json = monic::mnemonics_json(root(), "alpha", c.sender, c.body);
    std::vector<std::string> got;
    // No match gives no JSON at all, not an empty array, so `got` stays empty for such a row.
    if (json)
      for (const auto& m : nlohmann::json::parse(*json)) got.push_back(m["id"]);
    EXPECT_EQ(got, c.want) << c.sender << " / " << c.body;
  }
  auto one = monic::mnemonics_json(root(), "alpha", "bob", "x");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, R"([{"id":"b-sender","triggers":[{"kind":"sender","pattern":"BOB","regex":false}],"text":"note","set_ms":7,"origin":"manual"}])");

  EXPECT_TRUE(monic::has_sender_monic(root(), "alpha", "bob"));
  EXPECT_FALSE(monic::has_sender_monic(root(), "alpha", "eve"));
  // `bob!` contains the literal BOB and would match as plain text, yet the answer is false.
  EXPECT_FALSE(monic::has_sender_monic(root(), "alpha", "bob!"));

  // Only triggers of the requested kind are tried. `done` belongs to the agent-output trigger of
  // the same record, so asking for user-input with that word finds nothing. A missing text matches
  // nothing either.
  EXPECT_EQ(ids(monic::matching_for_kind(root(), "alpha", TriggerKind::UserInput, "please REVIEW")),
            std::vector<std::string>{"e-typed"});
  EXPECT_TRUE(monic::matching_for_kind(root(), "alpha", TriggerKind::UserInput, "done").empty());
  EXPECT_EQ(ids(monic::matching_for_kind(root(), "alpha", TriggerKind::AgentOutput, "all done")),
            std::vector<std::string>{"e-typed"});
  EXPECT_TRUE(monic::matching_for_kind(root(), "alpha", TriggerKind::UserInput, std::nullopt).empty());
  // An endpoint that has no monics gives the same empty result as one where nothing matches.
  EXPECT_FALSE(monic::mnemonics_json(root(), "nobody", "bob", "deploy"));
}

TEST_F(MonicStore, CloneCopiesCommittedMonicsAndStampsTheirOrigin) {
  // The three source records cover the three origins, and `m3` is also present in the target to
  // cause a clash. The fourth file is in the source worktree but in no commit, so the clone must
  // not carry it over.
  write("src", "m1", {Trigger{TriggerKind::Sender, "x"}}, MonicOrigin::Manual, "one");
  write("src", "m2", {}, MonicOrigin::Clone, "two");
  write("src", "m3", {}, MonicOrigin::KnockApprove, "three");
  put(root() / "agents" / "src" / "monics" / "uncommitted", "{}");
  write("dst", "m3", {}, MonicOrigin::Manual, "mine");

  auto r = monic::clone_monics(store_, "src", "dst", std::nullopt, false);
  ASSERT_TRUE(r) << r.error().text;
  // The flag in each pair means the record was skipped because the target already has that id.
  // Without overwrite, `m3` is reported as true and keeps its text `mine`.
  EXPECT_EQ(*r, (std::vector<std::pair<std::string, bool>>{{"m1", false}, {"m2", false}, {"m3", true}}));
  EXPECT_EQ(monic::load_one(store_, "dst", "m1").value()->origin, MonicOrigin::Clone);
  EXPECT_EQ(monic::load_one(store_, "dst", "m1").value()->text, "one");
  EXPECT_EQ(monic::load_one(store_, "dst", "m3").value()->text, "mine");
  EXPECT_FALSE(monic::exists(store_, "dst", "uncommitted").value());
  // A clone makes two commits, the copy and then the change of origin to Clone; the log is newest
  // first, so the stamp stands at index 0.
  const auto subjects = log("dst");
  EXPECT_EQ(subjects[0], "monic clone from src: origin stamped");
  EXPECT_EQ(subjects[1], "monic clone from src");

  // Naming one id limits the clone to it. With overwrite on, `m3` is no longer skipped: its text
  // becomes `three` and its origin Clone, not the KnockApprove of the source.
  auto over = monic::clone_monics(store_, "src", "dst", std::string("m3"), true);
  ASSERT_TRUE(over);
  EXPECT_EQ(*over, (std::vector<std::pair<std::string, bool>>{{"m3", false}}));
  EXPECT_EQ(monic::load_one(store_, "dst", "m3").value()->text, "three");
  EXPECT_EQ(monic::load_one(store_, "dst", "m3").value()->origin, MonicOrigin::Clone);

  // Cloning onto itself is an error even with overwrite on, while a source that does not exist is
  // an empty success.
  auto self = monic::clone_monics(store_, "src", "src", std::nullopt, true);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().text, "cannot clone monics from src onto itself");
  EXPECT_TRUE(monic::clone_monics(store_, "nobody", "dst", std::nullopt, true).value().empty());
}

TEST(MonicHelp, TriggerKindsInTableOrder) {
  // The text is compared whole, so adding, renaming or reordering a trigger kind means changing
  // this expectation too.
  EXPECT_EQ(monic::trigger_kinds_help(),
            "Trigger kinds:\n"
            "  sender \u2014 the proven sender id (evaluated today)\n"
            "  content \u2014 the message body (evaluated today)\n"
            "  json \u2014 a custom payload (evaluated today)\n"
            "  user-input \u2014 what you type (evaluated today)\n"
            "  agent-output \u2014 what the agent writes (evaluated today)\n");
}

}  // namespace
