// Knocks on one machine, through the real program: a knock on a local endpoint waits in
// the inbox here; `knock list`, `approve` and `deny` answer it and write the rules. No
// daemon is needed for any of it.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "e2e/e2e_home.hpp"
#include "store/access/access.hpp"
#include "store/knock/knock_records.hpp"
#include "store/context/monic.hpp"
#include "store/identity/node_key.hpp"
#include "support/env.hpp"
#include "support/files.hpp"

namespace {
namespace knock_local_test {

using namespace std::chrono_literals;
using qel::e2e::Ran;
namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

class KnockLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.made());
    fs::create_directories(t_.home / "identity");
    auto key = qel::store::identity::load_or_mint_node_key_at(t_.home / "identity" / "node.key");
    ASSERT_TRUE(key);
    node_ = qel::proto::identity::to_hex(key->public_key());
    for (auto id : {"alpha", "beta"}) perch(id);
    env_.set("QEL_HOME", t_.home.string());
  }

  void perch(const std::string& id) {
    fs::create_directories(t_.home / "vunery" / id);
    std::ofstream(t_.home / "vunery" / id / "info.json")
        << R"({"id":")" << id << R"(","started":"1","pid":0,"session_id":"","state":"live_agent","status":"online"})";
  }

  // `qel <args>` in this home; `agent` runs it as that endpoint's session.
  Ran qel(std::vector<std::string> args, const std::optional<std::string>& agent = std::nullopt) {
    auto env = t_.env();
    if (agent) env["QEL_AGENT_ID"] = *agent;
    auto remove = qel::e2e::session_vars();
    if (agent) std::erase(remove, std::string("QEL_AGENT_ID"));
    return qel::e2e::run_child(qel::e2e::qel_options(std::move(args), env, remove), {std::nullopt, true, true}, 60s);
  }

  qel::store::KnockStore knocks() { return qel::store::knock::load_store().value(); }
  const qel::store::EndpointAcl* acl(const qel::store::AccessStore& s, const std::string& id) {
    return qel::store::access::find_acl(s, id);
  }

  // The id of the one knock waiting for `inbox`.
  std::string waiting_id(const std::string& inbox) {
    auto r = qel({"knock", "list", "--for", inbox, "--json"});
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (!j.is_array() || j.size() != 1) return {};
    return j[0].value("id", "");
  }

  qel::e2e::TempHome t_{"qel-knock"};
  qel::test::EnvGuard env_;
  std::string node_;
};

TEST_F(KnockLocal, RefusalsComeFirstAndChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      // The refusal names the command as typed: bare or with the `send` word.
      {{"knock", "nosuch", "--send-only", "--send-receive"}, "KNOCK_DIRECTIONALITY_BOTH: `qel knock` takes"},
      {{"knock", "send", "nosuch", "--send-only", "--send-receive"},
       "KNOCK_DIRECTIONALITY_BOTH: `qel knock send` takes"},
      {{"knock", "beta"}, "KNOCK_DIRECTIONALITY_UNSTATED: `qel knock` needs exactly one of"},
      {{"knock", "send", "beta"}, "KNOCK_DIRECTIONALITY_UNSTATED: `qel knock send` needs exactly one of"},
      {{"knock", "beta", "--send-only", "--surfaces", "msg,foo"},
       "KNOCK_NO_SUCH_SURFACE: foo is not a control surface. Known surfaces: MSG, RC_VIEW, RC_ATTACH, DIGEST, WAKE, "
       "SUSPEND, SHELL_LINK, DISCOVER, WEB, FORK (or ALL). Case does not matter"},
      {{"knock", "beta", "--send-only", "--for", "ghost"},
       "KNOCK_NO_SUCH_ENDPOINT: ghost is not an endpoint on this machine"},
      {{"knock", "approve", "k-000000000000"}, "KNOCK_NAME_THE_GRANT: say what you are granting"},
      {{"knock", "approve", "k-000000000000", "--approve-requested"},
       "KNOCK_NOT_ANSWERABLE: k-000000000000 is not a pending, unexpired knock (an expired knock"},
      {{"knock", "deny", "k-000000000000"}, "KNOCK_NOT_ANSWERABLE: k-000000000000 is not a pending, unexpired knock\n"},
      {{"knock", "list"}, "KNOCK_WHICH_INBOX: name whose inbox to read"},
      {{"knock", "approve", "k-1", "--mutual"}, "KNOCK_FLAG_RETIRED: `qel knock approve` no longer takes --mutual"},
      {{"knock", "nobody-here", "--send-only"}, "KNOCK_NOTFOUND: nobody-here is not an endpoint on this machine"},
  };
  for (const auto& c : cases) {
    auto r = qel(c.args);
    EXPECT_EQ(r.code, 1) << c.args[1] << ": " << r.err;
    EXPECT_TRUE(has(r.err, c.line)) << c.args[1] << ": " << r.err;
  }
  EXPECT_FALSE(fs::exists(qel::store::knock::store_path()));
  EXPECT_FALSE(fs::exists(qel::store::access::store_path()) &&
               !qel::store::access::load_store().value().endpoints.empty());
}

TEST_F(KnockLocal, AKnockOnALocalEndpointWaitsHereAndARepeatReplacesIt) {
  auto first = qel({"knock", "beta", "--send-only"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_TRUE(has(first.out, "knocked on beta\n  asking for: MSG\n  as: " + node_.substr(0, 8) + "…" +
                                 "\n      = the humans on this machine (not its agents)\n  expires in 24 hours if "
                                 "unanswered\nRecorded locally — beta is an endpoint on this machine"))
      << first.out;

  auto again = qel({"knock", "send", "beta", "--send-receive", "--surfaces", "all"}, "alpha");
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_TRUE(has(again.out, "knocked on beta\n  asking for: every surface\n  as: alpha\n")) << again.out;
  EXPECT_TRUE(has(again.out, "  --send-receive: if they approve, your side opens to them too\n")) << again.out;
  auto third = qel({"knock", "beta", "--send-only", "--surfaces", "MSG"}, "alpha");
  EXPECT_TRUE(has(third.out, "updated your pending knock to beta (one knock stands per pair)")) << third.out;

  auto s = knocks();
  ASSERT_EQ(s.knocks.size(), 2u);
  EXPECT_EQ(s.knocks[0].knocker, node_);
  EXPECT_TRUE(s.knocks[0].as_user);
  EXPECT_EQ(s.knocks[1].knocker, "alpha");
  EXPECT_EQ(s.knocks[1].surfaces, std::vector<std::string>{"MSG"});
  EXPECT_EQ(s.knocks[1].knocker_node, node_);
  EXPECT_TRUE(s.knocks[1].id.starts_with("k-") && s.knocks[1].id.size() == 14) << s.knocks[1].id;
  EXPECT_EQ(s.arrivals.size(), 3u);

  auto list = qel({"knock", "list"}, "beta");
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_TRUE(has(list.out, "waiting for beta:\n  " + s.knocks[0].id + "  " + node_.substr(0, 8) + "…" +
                                " wants MSG  (expires in 23h)\n"))
      << list.out;
  EXPECT_TRUE(has(list.out, "      approve: qel knock approve " + s.knocks[1].id + " --approve-requested\n"))
      << list.out;
  EXPECT_TRUE(has(qel({"knock", "list", "--for", "alpha"}).out, "nothing waiting for alpha.")) << list.out;
}

// A home that never ran a daemon has no node key yet: the knock mints it and names it.
TEST_F(KnockLocal, AKnockFromAHomeWithoutAKeyMintsItAndIsStampedWithIt) {
  fs::remove(t_.home / "identity" / "node.key");
  auto r = qel({"knock", "beta", "--send-only"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto key = qel::store::identity::read_node_key_at(t_.home / "identity" / "node.key");
  ASSERT_TRUE(key) << "no key was minted";
  const auto minted = qel::proto::identity::to_hex(key->public_key());
  EXPECT_NE(minted, node_);
  EXPECT_TRUE(has(r.out, "  as: " + minted.substr(0, 8) + "…\n      = the humans on this machine (not its agents)\n"))
      << r.out;
  auto s = knocks();
  ASSERT_EQ(s.knocks.size(), 1u);
  EXPECT_EQ(s.knocks[0].knocker, minted);
  EXPECT_EQ(s.knocks[0].knocker_node, minted);
  t_.sweep();
}

// The global --json is the listing's own, wherever it is typed.
TEST_F(KnockLocal, TheInboxListingIsJsonWithTheGlobalFlagOrItsOwn) {
  ASSERT_EQ(qel({"knock", "beta", "--send-only"}).code, 0);
  const std::vector<std::vector<std::string>> forms = {
      {"--json", "knock", "list", "--for", "beta"},
      {"knock", "list", "--for", "beta", "--json"},
  };
  for (const auto& args : forms) {
    auto r = qel(args);
    EXPECT_EQ(r.code, 0) << args.front() << r.err;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_array()) << args.front() << ": " << r.out;
    ASSERT_EQ(j.size(), 1u) << r.out;
    EXPECT_EQ(j[0].value("knocker", ""), node_) << r.out;
  }
}

TEST_F(KnockLocal, ApprovalSplitsMsgFromWholeMachineSurfacesAndOpensTheArmedReverse) {
  ASSERT_EQ(qel({"knock", "beta", "--send-receive", "--surfaces", "msg, web"}, "alpha").code, 0);
  const auto id = waiting_id("beta");
  ASSERT_FALSE(id.empty());

  // An approval narrows, never widens.
  for (auto wider : {"FORK", "ALL"}) {
    auto r = qel({"knock", "approve", id, "--surfaces", wider});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(r.err, std::string("KNOCK_NOT_REQUESTED: ") + wider + " was not asked for.")) << r.err;
  }
  // From beta's own seat the whole-machine rule waits for --admit-node.
  auto partial = qel({"knock", "approve", id, "--approve-requested"}, "beta");
  EXPECT_EQ(partial.code, 0) << partial.err;
  EXPECT_TRUE(has(partial.out,
                  "PARTIALLY approved — granted MSG; WEB still pending, which only an approval carrying "
                  "--admit-node can answer\n  why: this grant admits every endpoint on " +
                      node_))
      << partial.out;
  EXPECT_TRUE(has(partial.out,
                  "reach is now TWO-way — they pre-authorized the reverse when they knocked, so beta may "
                  "reach alpha as well."))
      << partial.out;

  auto access = qel::store::access::load_store().value();
  const auto* beta = acl(access, "beta");
  ASSERT_TRUE(beta);
  ASSERT_EQ(beta->rules.size(), 1u);
  EXPECT_EQ(beta->rules[0].subject, qel::store::Subject{qel::store::Subject::SenderEndpoint{"alpha"}});
  EXPECT_EQ(beta->rules[0].surfaces, std::vector<std::string>{"MSG"});
  EXPECT_EQ(beta->rules[0].provenance, qel::store::RuleProvenance::KnockApprove);
  const auto* alpha = acl(access, "alpha");
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->rules.at(0).subject, qel::store::Subject{qel::store::Subject::SenderEndpoint{"beta"}});
  auto s = knocks();
  EXPECT_EQ(s.knocks.at(0).state, qel::store::KnockState::Approved);
  EXPECT_EQ(s.knocks.at(0).answered, qel::store::Directionality::Mutual);
  EXPECT_TRUE(s.pre_auths.at(0).consumed);
  EXPECT_FALSE(qel({"knock", "approve", id, "--approve-requested"}).code == 0);

  // The humans' knock binds both rules to the machine, for human callers only.
  ASSERT_EQ(qel({"knock", "beta", "--send-only", "--surfaces", "MSG,WEB"}).code, 0);
  const auto human = waiting_id("beta");
  auto done = qel({"knock", "approve", human, "--approve-requested"});
  EXPECT_EQ(done.code, 0) << done.err;
  // The machine's humans are named by its label and short key, and hold no endpoint a
  // knock back could reach.
  EXPECT_TRUE(has(done.out, "approved — granted MSG, WEB\nreach is now ONE-directional: ")) << done.out;
  EXPECT_TRUE(has(done.out, node_.substr(0, 8) + "\u2026) can reach beta, not the other way.\n") ||
              has(done.out, ": " + node_.substr(0, 8) + "\u2026 can reach beta, not the other way.\n"))
      << done.out;
  EXPECT_FALSE(has(done.out, node_)) << done.out;
  EXPECT_FALSE(has(done.out, "to open the reverse")) << done.out;
  access = qel::store::access::load_store().value();
  beta = acl(access, "beta");
  ASSERT_EQ(beta->rules.size(), 3u);
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(beta->rules[i].subject, qel::store::Subject{qel::store::Subject::Node{node_}});
    EXPECT_EQ(beta->rules[i].origin, qel::store::RuleOrigin::User);
  }
}

// A note about the knocker rides the approval into the target's own mind; a note the
// target holds already is kept, not replaced.
TEST_F(KnockLocal, AnApprovalsNoteIsRecordedOnceAndAStandingOneIsKept) {
  ASSERT_EQ(qel({"knock", "beta", "--send-only", "--surfaces", "MSG"}, "alpha").code, 0);
  auto first = qel({"knock", "approve", waiting_id("beta"), "--approve-requested", "--monic", "the build bot"}, "beta");
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_TRUE(has(first.out, "noted about alpha, in beta's own mind: the build bot\n")) << first.out << first.err;
  EXPECT_FALSE(has(first.err, "MONIC_IMPART_FAIL")) << first.err;
  auto notes = qel::store::monic::load_sorted(t_.home / "tracked", "beta");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].text, "the build bot");
  EXPECT_EQ(notes[0].origin, qel::store::MonicOrigin::KnockApprove);

  ASSERT_EQ(qel({"knock", "beta", "--send-only", "--surfaces", "MSG"}, "alpha").code, 0);
  auto second = qel({"knock", "approve", waiting_id("beta"), "--approve-requested", "--monic", "a stranger"}, "beta");
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_TRUE(has(second.out, "beta already holds a note about alpha: the build bot — KEPT (a standing judgement "
                              "outranks one arriving with a grant)\n  to replace it: qel endpoint monic update --help\n"))
      << second.out;
  notes = qel::store::monic::load_sorted(t_.home / "tracked", "beta");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].text, "the build bot");
}

TEST_F(KnockLocal, AnExpiredKnockIsNeitherListedNorAnswerableAndDenyIsSilent) {
  ASSERT_EQ(qel({"knock", "beta", "--send-only"}, "alpha").code, 0);
  auto s = knocks();
  s.knocks.at(0).expires_ms = 1;  // it lapsed long ago, but nothing swept it
  ASSERT_TRUE(qel::store::knock::save_store(s));
  const auto id = s.knocks[0].id;

  EXPECT_TRUE(has(qel({"knock", "list", "--for", "beta"}).out, "nothing waiting for beta."));
  auto late = qel({"knock", "approve", id, "--approve-requested"});
  EXPECT_EQ(late.code, 1);
  EXPECT_TRUE(has(late.err, "(an expired knock cannot be approved even if a listing still showed it)")) << late.err;
  EXPECT_EQ(knocks().knocks.at(0).state, qel::store::KnockState::Pending);

  // The next knock's save sweeps it.
  ASSERT_EQ(qel({"knock", "alpha", "--send-only"}, "beta").code, 0);
  EXPECT_EQ(knocks().knocks.at(0).state, qel::store::KnockState::Expired);
  const auto fresh = waiting_id("alpha");
  auto denied = qel({"knock", "deny", fresh});
  EXPECT_EQ(denied.code, 0) << denied.err;
  EXPECT_EQ(denied.out, "denied " + fresh + " — nothing was granted, and they are not told.\n");
  EXPECT_EQ(knocks().knocks.at(1).state, qel::store::KnockState::Denied);
  EXPECT_TRUE(qel::store::access::load_store().value().endpoints.empty());
}

TEST_F(KnockLocal, TheEleventhKnockFromThisMachineInAnHourIsRefusedBeforeAnythingIsSent) {
  const auto now = qel::platform::clock::now_ms();
  struct Case {
    std::uint64_t age_ms;
    int code;
  };
  for (auto c : {Case{0, 1}, Case{qel::store::arrival_window_ms, 0}}) {
    qel::store::KnockStore s;
    for (int i = 0; i < 10; ++i) s.arrivals.push_back({node_, now - c.age_ms});
    ASSERT_TRUE(qel::store::knock::save_store(s));
    auto r = qel({"knock", "beta", "--send-only"});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(has(r.err,
                  "KNOCK_RATE_LIMITED: too many knocks from this machine in the last hour (limit 10). Nothing "
                  "was sent; try again later"),
              c.code == 1)
        << r.err;
    EXPECT_EQ(knocks().knocks.size(), c.code == 0 ? 1u : 0u);
  }
}

}  // namespace knock_local_test
}  // namespace

namespace {
namespace knock_local_test {

TEST_F(KnockLocal, UnreadableStoresRefuseWithoutWritingAnything) {
  ASSERT_EQ(qel({"knock", "beta", "--send-only"}, "alpha").code, 0);
  const auto id = waiting_id("beta");
  const auto knocks_text = qel::test::slurp(qel::store::knock::store_path());

  // The rules cannot be read: the knock stays pending and both files stay as they were.
  qel::test::put(qel::store::access::store_path(), "{ broken");
  auto approve = qel({"knock", "approve", id, "--approve-requested"});
  EXPECT_EQ(approve.code, 1);
  EXPECT_TRUE(has(approve.err, "ACCESS_DEGRADED: access store unreadable at ")) << approve.err;
  EXPECT_TRUE(has(approve.err, "KNOCK_STILL_PENDING: nothing was granted and " + id + " is untouched")) << approve.err;
  EXPECT_EQ(qel::test::slurp(qel::store::access::store_path()), "{ broken");
  EXPECT_EQ(qel::test::slurp(qel::store::knock::store_path()), knocks_text);

  // The inbox cannot be read: every verb says so and writes nothing.
  qel::test::put(qel::store::knock::store_path(), "[1");
  for (std::vector<std::string> args : {std::vector<std::string>{"knock", "beta", "--send-only"},
                                        {"knock", "list", "--for", "beta"},
                                        {"knock", "approve", id, "--approve-requested"},
                                        {"knock", "deny", id}}) {
    auto r = qel(args);
    EXPECT_EQ(r.code, 1) << args[1];
    EXPECT_TRUE(has(r.err, "KNOCK_DEGRADED: knock inbox at ")) << r.err;
    EXPECT_TRUE(has(r.err, "KNOCK_UNCHANGED: nothing was written\n")) << r.err;
  }
  EXPECT_EQ(qel::test::slurp(qel::store::knock::store_path()), "[1");
}

TEST_F(KnockLocal, AForkAskedWithoutDiscoverIsListedWithThePairToApprove) {
  ASSERT_TRUE(qel::store::access::modify([](qel::store::AccessStore& s) -> qel::Result<bool, std::string> {
    qel::store::access::acl_entry(s, "beta").modes.per_surface["DISCOVER"] = qel::store::Mode::Closed;
    return true;
  }));
  ASSERT_EQ(qel({"knock", "beta", "--send-only", "--surfaces", "fork"}, "alpha").code, 0);
  const auto id = waiting_id("beta");
  auto list = qel({"knock", "list", "--for", "beta"});
  EXPECT_TRUE(has(list.out, "      NOTE: alpha asks to FORK beta but would still be unable to RESOLVE it — forking "
                            "takes the pair.\n      approve the pair instead: qel knock approve " +
                                id + " --surfaces FORK,DISCOVER\n"))
      << list.out;
}

}  // namespace knock_local_test
}  // namespace
