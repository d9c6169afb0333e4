// Editing access rules through `qel endpoint access` and `qel node access` on a
// temporary state home: the subject forms, allow/deny/remove, replacement, the
// already-the-case outcome, the refusals and notices, a store that cannot be read
// (nothing written), and the roster view.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/commands/endpoint/access/access_roster.hpp"
#include "cli/commands/endpoint/access/access_rules.hpp"
#include "cli/core/dispatch.hpp"
#include "cli/home.hpp"
#include "platform/fs/fs.hpp"
#include "store/access/access.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "wire/files/roster_snapshot.hpp"
#include "support/env.hpp"
#include "support/files.hpp"

namespace {

using qel::store::AccessRule;
using qel::store::Subject;

using Run = qel::cli::testing::CliRun;
// Takes a whole command line, so a test sees the exit code, stdout and stderr just as a caller
// would. Calls within one test share the fixture's state home, and what one writes the next one
// reads.
Run run(std::vector<std::string> args) { return qel::cli::testing::run_captured(std::move(args)); }

// 64 hex digits: 63 of 'a' and a closing '1'. Its first 63 digits are therefore one short of an
// id, its upper-case spelling must fold back to it, and its first eight digits differ from those
// of kOther, so a prefix can name either machine.
const std::string kNode = std::string(63, 'a') + "1";
const std::string kOther(64, 'b');
// How the lines name those machines, of which the roster knows no label.
const std::string kNodeName = kNode.substr(0, 8) + "\u2026";
const std::string kOtherName = kOther.substr(0, 8) + "\u2026";

std::string changes_nothing(const std::string& scope) {
  return "ACCESS_GRANT_CHANGES_NOTHING:" + scope +
         " \u2014 the rule is written and stands, but it changes no verdict today: machine aaaaaaaa\u2026 is ALREADY "
         "allowed on every surface it covers, because nothing in the chain refuses them and " + scope +
         " names no posture of its own. A rule admits; it does not exclude anyone else. To make admission mean "
         "something here, close the posture first \u2014 qel endpoint access allow " + scope +
         " <node-hex> (the positional spelling, which restricts the endpoint as well as admitting that machine), or "
         "deny by name whoever should be refused.\n";
}

// gtest builds a new fixture object for each test, so a test starts with its own home and rules
// written in one test do not reach the next. Within a test the store persists from call to call.
class AccessEditing : public ::testing::Test {
 protected:
  void SetUp() override {
    // An inherited QEL_AGENT_ID would turn the caller into an agent session, which is refused
    // node-wide edits and unconfirmed machine grants. A test that wants that role sets the
    // variable again after this has run.
    for (const char* v : {"VUN_SESSION_ID", "QEL_AGENT_ID", "QEL_ENDPOINT_ID", "CLICOLOR_FORCE"}) env_.unset(v);
    // Expected outputs are compared byte for byte, so a colour sequence picked up from the
    // developer's terminal settings would fail nearly every case.
    env_.set("NO_COLOR", "1");
  }
  // Returns the raw bytes, not a parsed store: a rewrite that kept the meaning but changed the
  // layout would still show up as a difference.
  std::string access_file() const { return qel::test::slurp(home_.path() / "identity/trust/access.json"); }

  qel::test::EnvGuard env_;
  qel::cli::testing::TempHome home_;
};

// One command and everything it should print. Both streams are given in full, so an extra notice
// fails a case just as a missing one does.
struct Case {
  const char* name;
  std::vector<std::string> args;
  int code;
  std::string out;
  // Compared after without_mint_line has been applied to stderr, so the expected text must not
  // contain the line that it takes out.
  std::string err;
};

// Runs the cases in order against the one state home of the calling test. Nothing is reset in
// between, so the order of a table is part of what it tests, and inserting a row can change the
// outcome of those after it.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = run(c.args);
    // Non-fatal checks let the rest of the table run after a mismatch. Since later rows build on
    // earlier ones, the first failure reported is the one to look at. The raw stderr is added here
    // because it usually holds the reason for an unexpected code.
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(qel::cli::testing::without_mint_line(r.err), c.err) << c.name;
  }
}

// Follows single rules through their whole life on one store. A rule is told apart by its subject
// and by its surfaces as spelled: for bob, MSG and msg are two rules, a second allow on MSG is
// already the case, and a deny on MSG replaces the allow instead of standing beside it.
TEST_F(AccessEditing, EveryOutcomeOfOneRuleInTurn) {
  // bob has neither a perch nor a registry row in this home, so there is no machine for which the
  // effect of a grant could be worked out. The text follows the two grants to bob that are
  // written; the repeated grant, the deny and the removals do not carry it.
  const std::string unevaluated_bob =
      "ACCESS_GRANT_UNEVALUATED:alpha \u2014 the rule is written and stands. Whether it changes any verdict was NOT "
      "determined for sender bob: bob resolves to no machine this node knows \u2014 neither a local perch nor a row in "
      "a registry snapshot \u2014 so there was no origin to put the question to. That is a named absence and not a "
      "finding of 'changes nothing' \u2014 the question was never put to the chain.\n";
  // The delta rows depend on one another. A deny on DISCOVER is added, removed and added again, so
  // the FORK grant that follows earns two notices: FORK was already allowed, and forking also
  // needs DISCOVER, which is refused. FORK,DISCOVER is then a different surface list, so that rule
  // is added, not replaced, and draws neither notice. Dropping the second deny would change the
  // output of both FORK rows.
  const std::vector<Case> cases = {
      {"add", {"endpoint", "access", "allow", "alpha", "--endpoint", "bob", "--surfaces", "MSG"}, 0,
       "added \u2014 endpoint bob may reach MSG\nto undo: qel endpoint access remove alpha --surfaces MSG --endpoint "
       "bob\n" + unevaluated_bob,
       ""},
      {"letter case makes another slot", {"endpoint", "access", "allow", "alpha", "--endpoint", "bob", "--surfaces", "msg"}, 0,
       "added \u2014 endpoint bob may reach msg\nto undo: qel endpoint access remove alpha --surfaces msg --endpoint "
       "bob\n" + unevaluated_bob,
       ""},
      {"same again", {"endpoint", "access", "allow", "alpha", "--endpoint", "bob", "--surfaces", "MSG"}, 0,
       "already the case \u2014 nothing changed\n", ""},
      {"other decision replaces", {"endpoint", "access", "deny", "alpha", "--endpoint", "bob", "--surfaces", "MSG"}, 0,
       "replaced \u2014 endpoint bob may NOT reach MSG\nto undo: qel endpoint access remove alpha --surfaces MSG "
       "--endpoint bob\n",
       ""},
      {"remove", {"endpoint", "access", "remove", "alpha", "--endpoint", "bob", "--surfaces", "MSG"}, 0,
       "removed \u2014 the rule on MSG for endpoint bob no longer stands; what holds now is what the rules left and the "
       "posture decide (`qel endpoint access` lists them)\n",
       ""},
      {"remove again", {"endpoint", "access", "remove", "alpha", "--endpoint", "bob", "--surfaces", "MSG"}, 0,
       "already the case \u2014 nothing changed\n", ""},
      {"subnet subject, agent callers",
       {"endpoint", "access", "allow", "alpha", "--any-of", "lab", "--origin", "agent", "--surfaces", "MSG, ,WAKE"}, 0,
       "added \u2014 any member of subnet lab (agent callers only) may reach MSG, WAKE\nto undo: qel endpoint access "
       "remove alpha --surfaces MSG,WAKE --any-of lab --origin agent\nACCESS_GRANT_UNEVALUATED:alpha \u2014 the rule "
       "is written and stands. Whether it changes any verdict was NOT determined for any member of subnet lab: subnet "
       "lab has no members on this node's roster today, so there was no machine to put the question to. That is a "
       "named absence and not a finding of 'changes nothing' \u2014 the question was never put to the chain.\n",
       ""},
      {"node subject in upper case, every surface",
       {"endpoint", "access", "allow", "gamma", "--node", "  " + std::string(63, 'A') + "1", "--surfaces", "ALL"}, 0,
       "added \u2014 every endpoint on machine " + kNodeName + " may reach every surface\nto undo: qel endpoint access "
       "remove gamma --surfaces ALL --node " + kNode + "\nACCESS_GRANT_CHANGES_NOTHING:gamma \u2014 the rule is written "
       "and stands, but it changes no verdict today: machine aaaaaaaa\u2026 is ALREADY allowed on every surface it "
       "covers, because nothing in the chain refuses them and gamma names no posture of its own. A rule admits; it "
       "does not exclude anyone else. To make admission mean something here, close the posture first \u2014 qel "
       "endpoint access allow gamma <node-hex> (the positional spelling, which restricts the endpoint as well as "
       "admitting that machine), or deny by name whoever should be refused.\n",
       ""},
      {"deny asks no grant-effect question", {"endpoint", "access", "deny", "delta", "--node", kNode, "--surfaces",
                                              "DISCOVER"},
       0,
       "added \u2014 every endpoint on machine " + kNodeName + " may NOT reach DISCOVER\nto undo: qel endpoint access "
       "remove delta --surfaces DISCOVER --node " + kNode + "\n",
       ""},
      {"a machine's removal says what holds now",
       {"endpoint", "access", "remove", "delta", "--node", kNode, "--surfaces", "DISCOVER"}, 0,
       "removed \u2014 the rule on DISCOVER for every endpoint on machine " + kNodeName + " no longer stands; by the "
       "rules left and the posture it now may reach DISCOVER\n",
       ""},
      {"deny again", {"endpoint", "access", "deny", "delta", "--node", kNode, "--surfaces", "DISCOVER"}, 0,
       "added \u2014 every endpoint on machine " + kNodeName + " may NOT reach DISCOVER\nto undo: qel endpoint access "
       "remove delta --surfaces DISCOVER --node " + kNode + "\n",
       ""},
      {"FORK without DISCOVER", {"endpoint", "access", "allow", "delta", "--node", kNode, "--surfaces", "FORK"}, 0,
       "added \u2014 every endpoint on machine " + kNodeName + " may reach FORK\nto undo: qel endpoint access remove delta "
       "--surfaces FORK --node " + kNode + "\n" + changes_nothing("delta") + "FORK_WITHOUT_DISCOVER: the rule is written and stands \u2014 but forking "
       "takes TWO surfaces, and machine aaaaaaaa\u2026 is refused DISCOVER on delta, so it cannot resolve the endpoint "
       "it may now fork and the attempt fails as an unresolvable subject. Grant the pair (--surfaces FORK,DISCOVER) "
       "or lift the DISCOVER deny that names it.\n",
       ""},
      {"the pair is no warning", {"endpoint", "access", "allow", "delta", "--node", kNode, "--surfaces",
                                  "FORK,DISCOVER"},
       0,
       "added \u2014 every endpoint on machine " + kNodeName + " may reach FORK, DISCOVER\nto undo: qel endpoint access "
       "remove delta --surfaces FORK,DISCOVER --node " + kNode + "\n",
       ""},
      {"engine room with no whitelist", {"endpoint", "access", "allow", "engine-room", "--node", kNode, "--surfaces",
                                         "MSG,DISCOVER"},
       0,
       "added \u2014 every endpoint on machine " + kNodeName + " may reach MSG, DISCOVER\nto undo: qel endpoint access "
       "remove engine-room --surfaces MSG,DISCOVER --node " + kNode + "\nACCESS_GRANT_CHANGES_NOTHING:engine-room "
       "\u2014 the rule is written and stands, but it changes no verdict today: machine aaaaaaaa\u2026 is ALREADY "
       "allowed on every surface it covers, because nothing in the chain refuses them and engine-room names no posture "
       "of its own. A rule admits; it does not exclude anyone else. To make admission mean something here, close the "
       "posture first \u2014 qel endpoint access allow engine-room <node-hex> (the positional spelling, which "
       "restricts the endpoint as well as admitting that machine), or deny by name whoever should be "
       "refused.\nER_DISCOVER_CONJUNCTION: the rule landed and is in force, but being told the engine room EXISTS "
       "takes two things: this access rule AND the engine room's own advertisement whitelist, which is checked first. "
       "Right now that whitelist names NOBODY, so this grant discloses the engine room to no one. The whitelist is the "
       "engine room's own record, edited from its seat \u2014 not by this verb, which governs rules and must not write "
       "that authority. Engine-room posture: offline (no controller is at the controls) (posture withholds ahead of "
       "the whitelist, so a whitelisted viewer is still not told while it is offline).\n",
       ""},
      {"node tier", {"node", "access", "deny", "--node", kOther, "--surfaces", "WAKE"}, 0,
       "added \u2014 every endpoint on machine " + kOtherName + " may NOT reach WAKE\nto undo: qel node access remove "
       "--surfaces WAKE --node " + kOther + "\n",
       ""},
      {"node form for one endpoint", {"node", "access", "allow", "--for", "alpha", "--node", kOther, "--origin",
                                      "user"},
       0,
       "added \u2014 every endpoint on machine " + kOtherName + " (human callers only) may reach every surface\nto undo: "
       "qel node access remove --for alpha --surfaces ALL --node " + kOther + " --origin user\n",
       ""},
  };
  run_cases(cases);
  // Reads the store back directly, so the counts below check what was saved and not what the
  // commands said about it.
  const auto s = qel::store::access::load_store();
  ASSERT_TRUE(s);
  // Fatal, because the next check dereferences the pointer and find_acl gives null for an endpoint
  // with no entry.
  ASSERT_NE(qel::store::access::find_acl(*s, "alpha"), nullptr);
  // bob's rule went; the msg spelling, lab and the node-form rule stay.
  EXPECT_EQ(qel::store::access::find_acl(*s, "alpha")->rules.size(), 3u);
  // The node-wide rule is the deny on WAKE for kOther. The row with --for alpha used the same verb
  // but landed under alpha, where it is the third rule counted above; that is also why the node
  // listing below shows one rule and not two.
  EXPECT_EQ(s->node.rules.size(), 1u);

  // The ruled node is named as the listings name it; the JSON keeps its key.
  EXPECT_EQ(run({"node", "access"}).out, "node-tier access entities:\n  " + kOtherName + " - 1 access rule\n");
  EXPECT_EQ(run({"--json", "node", "access"}).out,
            "[\n  {\n    \"kind\": \"external-node\",\n    \"node\": \"" + kOther + "\",\n    \"rules\": 1\n  }\n]\n");
}

// Each command must fail before it touches the store. The subjects are wrong in different ways,
// and each has its own code and advice, so that the caller learns which spelling would have
// worked.
TEST_F(AccessEditing, RulesThatCouldNeverMatchAreRefusedAndNothingIsWritten) {
  // The first row has two mistakes and reports the missing subject, which pins the order of the
  // checks. The composite subject is split at its first '@': bob@n1@x gives endpoint bob and node
  // n1@x. In the second row one unusable surface, RC_VIEW, refuses the whole rule, although msg
  // alone would do for an endpoint. " SELF " shows that self is trimmed and matched in any case.
  const std::vector<Case> cases = {
      {"no subject, bad origin too", {"endpoint", "access", "deny", "alpha", "--origin", "nobody"}, 1, "",
       "ACCESS_NO_SUBJECT: name who the rule is about \u2014 --endpoint <id>, --node <hex>, or --any-of <subnet>\n"},
      {"dead subject", {"endpoint", "access", "deny", "alpha", "--endpoint", "bob", "--surfaces", "msg,RC_VIEW"}, 1, "",
       "ACCESS_DEAD_SUBJECT: RC_VIEW carries no proven sender, so a rule about endpoint bob could never match on it. "
       "Rule about that machine instead (--node <hex>), or drop RC_VIEW from --surfaces\n"},
      {"composite subject", {"endpoint", "access", "deny", "alpha", "--endpoint", "bob@n1@x"}, 1, "",
       "ACCESS_COMPOSITE_SUBJECT: bob@n1@x names an endpoint AND a node, so it could never match a proven sender id. "
       "Rule about the endpoint (--endpoint bob) or about that machine (--node n1@x) \u2014 the <id>@<node> form you "
       "see rendered is a display label, not a subject.\n"},
      {"origin is case-sensitive", {"endpoint", "access", "deny", "alpha", "--any-of", "lab", "--origin", "User"}, 1,
       "", "ACCESS_BAD_ORIGIN: User \u2014 use user or agent\n"},
      {"63 digits are a name nobody has", {"endpoint", "access", "deny", "alpha", "--node", std::string(63, 'a')}, 1,
       "",
       "ACCESS_UNKNOWN_NODE: " + std::string(63, 'a') + " is not a node this machine knows. Name the subject as a "
       "64-hex pubkey, as self for this node, or as a node name from qel subnet status --nodes.\n"},
      {"self without an identity", {"endpoint", "access", "deny", "alpha", "--node", " SELF "}, 1, "",
       "ACCESS_NO_NODE_IDENTITY: this node has no identity yet, so --node self names nothing to write a rule about. "
       "Give it one with qel subnet create <name> or qel subnet join, then re-run this command.\n"},
  };
  run_cases(cases);
  // The home starts without a store, so the missing file shows that none of the refusals left even
  // an empty one behind.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "identity/trust/access.json"));
  EXPECT_FALSE(qel::store::identity::own_node_hex()) << "naming self never mints the key";
}

// The agent role narrows what a caller may do in two ways: a grant to a machine needs
// --admit-node, since it lets in every endpoint there, and the node tier is closed to it
// altogether.
TEST_F(AccessEditing, AnAgentSessionMayNotAdmitAMachineUnconfirmedNorSitInTheNodeSeat) {
  // Gives the agent an endpoint of its own. The rules below are about worker itself, so the
  // refusals come from the kind of grant and not from ruling about somebody else's endpoint.
  home_.perch("worker");
  env_.set("QEL_AGENT_ID", "worker");
  // The first and last rows differ in --admit-node and in the surfaces named. Once confirmed, the
  // grant is written and reported as it is for a human caller, with the same notice that it
  // changes no verdict.
  const std::vector<Case> cases = {
      {"unconfirmed machine grant", {"endpoint", "access", "allow", "worker", "--node", kNode}, 1, "",
       "ACCESS_REFUSED: this grant admits every endpoint on " + kNode +
           " \u2014 not just the one named. Re-run with --admit-node to confirm you mean that\n"},
      {"node seat", {"node", "access", "allow", "--node", kNode}, 1, "",
       "ACCESS_NOT_ENGINE_ROOM: node-wide access is the engine room's seat. Rule about your own endpoint with qel "
       "endpoint access ..., or ask the engine room\n"},
      {"confirmed", {"endpoint", "access", "allow", "worker", "--node", kNode, "--surfaces", "WAKE", "--admit-node"}, 0,
       "added \u2014 every endpoint on machine " + kNodeName + " may reach WAKE\nto undo: qel endpoint access remove worker "
       "--surfaces WAKE --node " + kNode + "\nACCESS_GRANT_CHANGES_NOTHING:worker \u2014 the rule is written and "
       "stands, but it changes no verdict today: machine aaaaaaaa\u2026 is ALREADY allowed on every surface it covers, "
       "because nothing in the chain refuses them and worker names no posture of its own. A rule admits; it does not "
       "exclude anyone else. To make admission mean something here, close the posture first \u2014 qel endpoint "
       "access allow worker <node-hex> (the positional spelling, which restricts the endpoint as well as admitting "
       "that machine), or deny by name whoever should be refused.\n",
       ""},
  };
  run_cases(cases);
}

// Writing over a store that failed to parse would replace rules nobody could read with just the
// new one. Each kind of edit must therefore stop at the load and leave the file as it was.
TEST_F(AccessEditing, AStoreThatCannotBeReadIsNeverWritten) {
  const std::string broken = "{\"endpoints\": [ not json";
  home_.write("identity/trust/access.json", broken);
  const std::string path = (home_.path() / "identity/trust/access.json").string();
  // Both spellings are covered, with flags and positional, together with open and the node tier.
  // An edit path added later belongs in this list, since nothing else here would notice that it
  // treats an unreadable store as an empty one.
  const std::vector<std::vector<std::string>> edits = {
      {"endpoint", "access", "allow", "alpha", "--endpoint", "bob", "--surfaces", "MSG"},
      {"endpoint", "access", "deny", "alpha", "--node", kNode},
      {"endpoint", "access", "remove", "alpha", "--any-of", "lab"},
      {"endpoint", "access", "allow", "alpha", kNode},
      {"endpoint", "access", "revoke", "alpha", kNode},
      {"endpoint", "access", "open", "alpha"},
      {"node", "access", "deny", "--node", kNode},
  };
  for (const auto& args : edits) {
    auto r = run(args);
    // args[2] is the verb in each of these command lines, which is enough to label a failure.
    EXPECT_EQ(r.code, 1) << args[2];
    EXPECT_EQ(r.out, "") << args[2];
    // rfind with position 0 only tests the start of the string, so the degraded line has to come
    // first. The parser's own reason follows the last colon and is left open.
    EXPECT_EQ(r.err.rfind("ACCESS_DEGRADED: access store unreadable at " + path + ": ", 0), 0u) << r.err;
    // The leading newline in the search text makes this a line of its own, after the one that
    // gives the cause.
    EXPECT_NE(r.err.find("\nACCESS_UNCHANGED: nothing was written\n"), std::string::npos) << r.err;
    EXPECT_EQ(access_file(), broken) << args[2];
  }
  // A listing that cannot read the store says so, and lists no rule as absent: broken,
  // or past its bound.
  const auto listings_refuse = [&](const std::string& why) {
    // Covers the text and JSON lists, the view of one endpoint and the node tier. stdout must stay
    // empty in each: an empty list or "targets": [] would read as a node without rules.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"endpoint", "access"},
                                                 {"--json", "endpoint", "access"}, {"endpoint", "access", "alpha"},
                                                 {"node", "access"}}) {
      auto view = run(args);
      EXPECT_EQ(view.code, 1) << why << args.back();
      EXPECT_EQ(view.out, "") << why << args.back();
      EXPECT_NE(view.err.find("ACCESS_LIST_FAIL: access store unreadable at " + path + ": "), std::string::npos)
          << why << view.err;
      EXPECT_NE(view.err.find("nothing is listed, since the rules it holds cannot be read"), std::string::npos)
          << why << view.err;
    }
  };
  listings_refuse("broken");
  // One byte past the limit is the smallest file that must be refused. It is filled with spaces,
  // and the check after the listings looks for the size message, so a plain parse failure would
  // not satisfy it.
  home_.write("identity/trust/access.json", std::string(qel::platform::fs::state_file_limit + 1, ' '));
  listings_refuse("past its bound");
  // The path appears twice because the general message names the store and the reason it carries
  // names the file again.
  EXPECT_NE(run({"endpoint", "access"}).err.find("ACCESS_LIST_FAIL: access store unreadable at " + path + ": " + path +
                                                 " is larger than 4 MiB, too large for a state file; not read"),
            std::string::npos);
}

// The positional spelling does two things at once: it admits a machine and restricts the endpoint,
// so everyone not admitted is refused. It also reports on stderr and leaves stdout empty, unlike
// the form with flags.
TEST_F(AccessEditing, ThePositionalAllowRevokeAndOpen) {
  // Follows each allow and the successful revoke, because restricting an endpoint does not hide
  // it. The rows for open and for the revoke that finds nothing go without it.
  const std::string discover =
      "ACCESS_DISCOVER_UNCHANGED:alpha is still findable \u2014 being findable is on by default and a restricted "
      "posture no longer withholds it. Deny it by name for one subject (qel endpoint access deny alpha --surfaces "
      "DISCOVER --node <hex>, which closes it to that subject alone), or close it for this whole node from the engine "
      "room (qel api access-node-surface-mode DISCOVER closed <id>).\n";
  const std::string allowed = "ACCESS_ALLOW:alpha:" + kNode + " (endpoint is now restricted)\n";
  // The repeated allow prints the full confirmation again, where the flag form would say already
  // the case. By the fourth row kNode has two rules, one for every surface and one for MSG; a
  // single revoke takes both, so the next revoke finds nothing and exits 1. With nobody left
  // admitted the endpoint refuses all unsolicited remote inbound until open lifts the restriction.
  // Opening it twice is no error.
  const std::vector<Case> cases = {
      {"admit a machine", {"endpoint", "access", "allow", "alpha", kNode}, 0, "", allowed + discover},
      {"the very same rule still saves", {"endpoint", "access", "allow", "alpha", kNode}, 0, "", allowed + discover},
      {"scoped", {"endpoint", "access", "allow", "alpha", kNode, "--surfaces", "MSG"}, 0, "",
       allowed + "ACCESS_ALLOW_SCOPE:alpha:" + kNode + " \u2014 every endpoint on machine " + kNodeName +
           " may reach MSG\n" + discover},
      {"revoke takes both rules", {"endpoint", "access", "revoke", "alpha", kNode}, 0, "",
       "ACCESS_REVOKE:alpha:" + kNode + "\nACCESS_LOCKED:alpha now refuses ALL unsolicited remote inbound; qel "
       "endpoint access open alpha returns it to default-open\n" + discover},
      {"nothing left to revoke", {"endpoint", "access", "revoke", "alpha", kNode}, 1, "",
       "ACCESS_NOT_LISTED:alpha:" + kNode + " (nothing revoked)\n"},
      {"open", {"endpoint", "access", "open", "alpha"}, 0, "", "ACCESS_OPEN:alpha (back to default-open)\n"},
      {"already open", {"endpoint", "access", "open", "alpha"}, 0, "",
       "ACCESS_ALREADY_OPEN:alpha (no restriction existed)\n"},
  };
  run_cases(cases);
}

// Starts with the empty store, where each view needs its own wording, then writes four rules for
// alpha and reads them back as a summary, as JSON and as drill-downs.
TEST_F(AccessEditing, TheRosterViewAndItsDrillDowns) {
  EXPECT_EQ(run({"node", "access"}).out,
            "node-tier access entities:\n  (no ruled access entities \u2014 every decision comes from open "
            "fallbacks)\n");
  auto empty = run({"endpoint", "access"});
  EXPECT_EQ(empty.out, "no per-endpoint access rules on this node (see qel node access for the node tier)\n");
  EXPECT_EQ(run({"--json", "endpoint", "access"}).out, "{\n  \"targets\": []\n}\n");
  // Asked in upper case and before the endpoint named list exists, so the word is taken as the old
  // subcommand. Further down, once that endpoint has a perch, the lower-case word must show it.
  auto retired = run({"endpoint", "access", "LIST"});
  EXPECT_EQ(retired.code, 1);
  EXPECT_EQ(retired.err.rfind("ACCESS_VERB_RETIRED:LIST \u2014 qel endpoint access LIST is a retired subcommand", 0),
            0u)
      << retired.err;
  EXPECT_EQ(run({"endpoint", "access", "nobody"}).out,
            "no access entities ruled for 'nobody' (default-open; posture comes from the node and subnet tiers \u2014 "
            "see qel node access)\n");

  // The setup uses ASSERT because the exact listings below are meaningless if one of these rules
  // is missing. This first one is positional, and so it also closes alpha; that is where the mode
  // line in the view comes from.
  ASSERT_EQ(run({"endpoint", "access", "allow", "alpha", kNode}).code, 0);
  ASSERT_EQ(run({"endpoint", "access", "deny", "alpha", "--any-of", "lab"}).code, 0);
  ASSERT_EQ(run({"endpoint", "access", "deny", "alpha", "--any-of", "lab", "--surfaces", "WAKE"}).code, 0);
  ASSERT_EQ(run({"endpoint", "access", "allow", "alpha", "--endpoint", "bob", "--surfaces", "MSG"}).code, 0);
  home_.perch("list");  // a real endpoint of that name is shown like any other

  auto view = run({"endpoint", "access", "alpha"});
  EXPECT_EQ(view.code, 0);
  // The two denies for lab are counted as one entity with two rules. The closed mode is shown
  // together with DISCOVER and WEB, which stay open by default even on a restricted endpoint.
  EXPECT_EQ(view.out,
            "access entities ruled for 'alpha':\n  lab - 2 access rules\n  this node - mode: closed (DISCOVER open "
            "(default), WEB open (default))\n  " + kNodeName + " - 1 access rule\n  bob - 1 access rule\n");
  EXPECT_EQ(run({"endpoint", "access", "list"}).code, 0);

  auto json = run({"--json", "endpoint", "access"});
  // A closed mode is not the same as locked: alpha still has an allow for kNode, and locked is
  // false. The two surfaces that stay open are listed here as data, where the text view puts them
  // in brackets.
  EXPECT_NE(json.out.find("\"endpoint\": \"alpha\",\n      \"locked\": false,\n      \"open_by_surface_default\": [\n"
                          "        \"DISCOVER\",\n        \"WEB\"\n      ],"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"kind\": \"endpoint\",\n          \"id\": \"bob\",\n          \"rules\": 1"),
            std::string::npos)
      << json.out;

  auto rules = run({"endpoint", "access", "--subnet-rules", "lab"});
  // Only lab's two of alpha's four rules appear. The row for WAKE is printed above the one for
  // every surface, although it was written after it, and a rule without an origin limit shows a
  // dash.
  EXPECT_EQ(rules.out,
            "| SCOPE | TIER          | SUBJECT    | SURFACE | ORIGIN | DECISION | FROM   |\n"
            "| ----- | ------------- | ---------- | ------- | ------ | -------- | ------ |\n"
            "| alpha | endpoint-rule | subnet:lab | WAKE    | -      | deny     | manual |\n"
            "| alpha | endpoint-rule | subnet:lab | every   | -      | deny     | manual |\n");
  // An unknown endpoint is no error in a drill-down; it gets a table without rows and this line.
  // Other tests look for "(no rules" to tell that a name was accepted but matched nothing.
  auto none = run({"endpoint", "access", "--endpoint-rules", "carol"});
  EXPECT_NE(none.out.find("(no rules \u2014 every decision comes from the posture tiers above)\n"), std::string::npos);
  auto rows = run({"--json", "endpoint", "access", "--endpoint-rules", "bob"});
  // Each JSON row carries the command that would remove it, complete with scope, surfaces and
  // subject. Unlike the table, it has no field for an origin that is not limited.
  EXPECT_EQ(rows.out,
            "[\n  {\n    \"scope\": \"alpha\",\n    \"tier\": \"endpoint-rule\",\n    \"subject\": \"endpoint:bob\",\n"
            "    \"surface\": \"MSG\",\n    \"decision\": \"allow\",\n    \"provenance\": \"manual\",\n"
            "    \"remove\": \"qel endpoint access remove alpha --surfaces MSG --endpoint bob\"\n  }\n]\n");
}

// A ruled node the roster does not know is listed by the first digits of its id, and
// the drill-down takes those digits.
TEST_F(AccessEditing, ADrillDownTakesTheDigitsARuledNodeIsListedBy) {
  ASSERT_EQ(run({"endpoint", "access", "allow", "alpha", "--node", kNode, "--surfaces", "MSG"}).code, 0);
  EXPECT_NE(run({"endpoint", "access", "alpha"}).out.find("  " + kNodeName + " - 1 access rule\n"), std::string::npos);
  // The eight digits are those of kNodeName without its ellipsis, so what a reader copies from the
  // listing works as an argument.
  auto r = run({"endpoint", "access", "--node-rules", kNode.substr(0, 8)});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("| alpha | endpoint-rule |"), std::string::npos) << r.out;
}

// Builds the entities by hand, so each form of a line can be checked without a store, a roster or
// a command run.
TEST(AccessRoster, RenderingAndEntityForms) {
  using qel::cli::AccessEntity;
  EXPECT_EQ(qel::cli::render_access_roster("t:", {}, false),
            "t:\n  (no ruled access entities \u2014 every decision comes from open fallbacks)\n");
  // One entity of each kind, and two subnets for the two ways a subnet can read. A subnet with a
  // mode and no rules shows only the mode, whereas an endpoint without rules still prints "0
  // access rules". A count of one takes the singular.
  const std::vector<AccessEntity> entities = {
      {AccessEntity::Subnet{"home", std::nullopt, 2}},
      {AccessEntity::Subnet{"lab", std::string("closed"), 0}},
      {AccessEntity::HomeNode{"vm (01234567\u2026)", "open"}},
      {AccessEntity::ExternalNode{"n1", 1, {}}},
      {AccessEntity::Endpoint{"bob", std::string("vm"), {"lab", "home"}, 0}},
  };
  EXPECT_EQ(qel::cli::render_access_roster("t:", entities, false),
            "t:\n  home - 2 access rules\n  lab - mode: closed\n  vm (01234567\u2026) - mode: open\n  n1 - 1 access "
            "rule\n  bob@vm (lab, home) - 0 access rules\n");
  // With colour on, an external node is grey as a whole line. The indent stays outside the
  // sequence and the reset comes before the newline, so the colour cannot run into the next line.
  EXPECT_EQ(qel::cli::render_access_roster("t:", {entities[3]}, true), "t:\n  \x1b[90mn1 - 1 access rule\x1b[0m\n");
  // The JSON keeps "rules":0 where the text line drops the count, so a reader of the JSON need not
  // treat a missing key as zero.
  EXPECT_EQ(qel::cli::access_entity_json(entities[1]), R"({"kind":"subnet","subnet":"lab","mode":"closed","rules":0})");
  EXPECT_EQ(qel::cli::access_entity_json(entities[4]),
            R"({"kind":"endpoint","id":"bob","node":"vm","shared_subnets":["lab","home"],"rules":0})");
  // An unknown node and an empty subnet list leave their keys out instead of giving null or an
  // empty array.
  EXPECT_EQ(qel::cli::access_entity_json({AccessEntity::Endpoint{"x", std::nullopt, {}, 1}}),
            R"({"kind":"endpoint","id":"x","rules":1})");
}

}  // namespace

namespace {

// Tests the parser without the store. An empty surface list stands for every surface, so what
// turns into an empty list and what stays a named surface decides how wide the rule is.
TEST(AccessRuleSubject, SurfaceListsAndSubjectForms) {
  struct Case {
    std::optional<std::string> surfaces;
    std::vector<std::string> want;
  };
  // Only the exact text ALL becomes the empty list. " ALL" is compared before trimming, so it ends
  // up as a surface named ALL, and "all" is kept as typed. In lists, blank items are dropped and
  // the others trimmed: "MSG, ,WAKE," gives MSG and WAKE.
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {std::string("ALL"), {}},
      {std::string("all"), {"all"}},
      {std::string(" ALL"), {"ALL"}},
      {std::string("MSG, ,WAKE,"), {"MSG", "WAKE"}},
      {std::string("NOT_A_SURFACE"), {"NOT_A_SURFACE"}},  // node subjects keep unknown names as typed
  };
  for (const auto& c : cases) {
    // The arguments after the surfaces are endpoint, node, subnet and origin. The first flag
    // chooses the decision: false here is an allow, and true in the call below gives a deny.
    auto r = qel::cli::parse_rule_subject(false, c.surfaces, std::nullopt, kNode, std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->surfaces, c.want) << c.surfaces.value_or("(none)");
  }
  // The endpoint option wins over the others; an endpoint rule on every surface is fine.
  auto e = qel::cli::parse_rule_subject(true, std::nullopt, std::string("bob"), kNode, std::string("lab"),
                                        std::string("agent"));
  ASSERT_TRUE(e);
  // Node and subnet were passed as well, so this also shows that they are ignored without an error
  // once an endpoint is named.
  EXPECT_EQ(e->subject, Subject{Subject::SenderEndpoint{"bob"}});
  EXPECT_EQ(e->decision, qel::store::RuleDecision::Deny);
  EXPECT_EQ(e->origin, qel::store::RuleOrigin::Agent);
  EXPECT_EQ(e->provenance, qel::store::RuleProvenance::Manual);
  // 64 characters with a closing 'g': the length of an id but not hex. It gets ACCESS_BAD_NODE,
  // whereas 63 valid digits are looked up as a name and reported as unknown.
  auto bad = qel::cli::parse_rule_subject(false, std::nullopt, std::nullopt, std::string(63, 'a') + "g", std::nullopt,
                                          std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("ACCESS_BAD_NODE: " + std::string(63, 'a') + "g does not name a node.", 0), 0u);
}

// Adds other machines to the empty home, so that senders can be placed and node names resolved.
// Snapshots say where an endpoint lives and the roster says what a node is called; the two give
// kOther different labels, so a test can tell which source was used.
class AccessWithPeers : public AccessEditing {
 protected:
  // Two subnets this node holds, a snapshot of each, and roster labels for two nodes.
  void SetUp() override {
    // The base set-up has to run as well, since an override replaces it and gtest calls only this
    // one.
    AccessEditing::SetUp();
    qel::store::SubnetStore subnets;
    for (auto name : {"ops", "lab"}) {
      qel::store::SubnetRecord r;
      r.name = name;
      r.seed_hex = std::string(40, '1');
      r.epoch = 1;
      r.created = "1";
      subnets.subnets.push_back(r);
    }
    ASSERT_TRUE(qel::store::subnet::save_store_at(home_.path() / "identity/subnet.json", subnets));
    for (auto name : {"ops", "lab"}) {
      qel::wire::RosterSnapshot snap;
      qel::wire::Instance row;
      row.node = kOther;
      snap.by_id["carol"].push_back(row);
      // The row is reused after a copy of it went in for carol, so only gone becomes Offline.
      // carol keeps the default status and counts as present on kOther.
      row.status = qel::wire::InstanceStatus::Offline;
      snap.by_id["gone"].push_back(row);
      snap.node_labels[kOther] = qel::wire::NodeLabel{"nodeB", 1};
      home_.write(std::string("identity/registry/") + name + ".json", qel::wire::write_roster_snapshot(snap));
    }
    qel::store::RosterStore roster;
    // "Build" and "build " are the same name once case and outer spaces are ignored, which is what
    // makes it ambiguous for the tests below.
    roster.record_member("ops", kNode, "Build", "", std::nullopt, "1", 1);
    roster.record_member("ops", kOther, "build ", "", std::nullopt, "1", 1);
    ASSERT_TRUE(qel::store::roster::save(roster));
  }
};

TEST_F(AccessWithPeers, RemoteSendersAreFoundInSnapshotsAndNamesMayBeAmbiguous) {
  auto amb = qel::cli::resolve_node_subject(" BUILD ");
  ASSERT_FALSE(amb);
  // The name is echoed trimmed but in the caller's case. The prefixes offered are eight digits
  // long, enough here because one id starts with a and the other with b.
  EXPECT_EQ(amb.error(), "ACCESS_AMBIGUOUS_NODE: BUILD names 2 nodes known to this machine, so it cannot say which "
                         "one the rule is about. Name the subject by a prefix of its id that no other node here shares "
                         "(" + kNode.substr(0, 8) + ", " + kOther.substr(0, 8) + ") or by its 64-hex pubkey: " +
                         kNode + ", " + kOther);
  // What it offers names each one.
  for (const auto& id : {kNode, kOther}) {
    auto one = qel::cli::resolve_node_subject(id.substr(0, 8));
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(*one, id);
  }

  // carol lives on nodeB, which nothing refuses: the grant changes nothing. An
  // Offline row places nobody.
  auto carol = run({"endpoint", "access", "allow", "alpha", "--endpoint", "carol", "--surfaces", "MSG"});
  EXPECT_EQ(carol.code, 0) << carol.err;
  // The notice speaks of sender carol, not of a machine, because the rule is about an endpoint.
  // Her verdict could be worked out only because a snapshot places her on kOther.
  EXPECT_NE(carol.out.find("ACCESS_GRANT_CHANGES_NOTHING:alpha \u2014 the rule is written and stands, but it changes "
                           "no verdict today: sender carol is ALREADY allowed"),
            std::string::npos)
      << carol.out;
  auto gone = run({"endpoint", "access", "allow", "alpha", "--endpoint", "gone", "--surfaces", "MSG"});
  EXPECT_NE(gone.out.find("ACCESS_GRANT_UNEVALUATED:alpha"), std::string::npos) << gone.out;

  auto view = run({"endpoint", "access", "alpha"});
  // carol's place is the label from the snapshot, nodeB, with the start of the id, and she is
  // listed once although both subnets hold a row for her. gone has rows too, but they are Offline,
  // so it appears without a place or subnets.
  EXPECT_EQ(view.out, "access entities ruled for 'alpha':\n  carol@nodeB (bbbbbbbb\u2026) (ops, lab) - 1 access rule\n"
                      "  gone - 1 access rule\n");
  // A local endpoint keeps this node as its place, with the subnets it is seen in.
  home_.perch("carol");
  EXPECT_NE(run({"endpoint", "access", "alpha"}).out.find("  carol@this node (ops, lab) - 1 access rule\n"),
            std::string::npos);
  // A ruled node goes by the label the roster gives it.
  ASSERT_EQ(run({"node", "access", "deny", "--node", kOther, "--surfaces", "WAKE"}).code, 0);
  // The two spaces are correct: the roster label is "build " with its trailing space, and the
  // separator adds another. The listing prints the label as stored, while the lookup ignores that
  // space.
  EXPECT_EQ(run({"node", "access"}).out, "node-tier access entities:\n  build  - 1 access rule\n");
}

// Covers notices that depend on several facts at once, by calling the deciding functions directly
// with each combination.
TEST(AccessNotices, EngineRoomDisclosureAndForkWithoutDiscover) {
  using qel::cli::EngineRoomDisclosure;
  // Shortens the table: the subject is kNode throughout, and only surfaces and decision vary. An
  // empty surface list means every surface and therefore includes DISCOVER.
  const auto node_rule = [](std::vector<std::string> surfaces, qel::store::RuleDecision d) {
    return AccessRule{Subject::Node{kNode}, std::move(surfaces), qel::store::RuleOrigin::Any,
                      qel::store::RuleProvenance::Manual, d};
  };
  const auto allow = qel::store::RuleDecision::Allow;
  struct Case {
    AccessRule rule;
    std::vector<std::string> whitelist;
    bool offline;
    EngineRoomDisclosure want;
  };
  // A notice needs an allow that covers DISCOVER, so the first two rows stay silent even with an
  // empty whitelist and the engine room offline. After that the whitelist is asked before the
  // posture: empty, then lacking the node, and only for a listed node does being offline matter.
  // The third row shows that surface names match in any case, and the last that a subnet on the
  // whitelist counts for a rule about that subnet.
  const std::vector<Case> cases = {
      {node_rule({}, qel::store::RuleDecision::Deny), {}, true, EngineRoomDisclosure::NoNotice},
      {node_rule({"MSG"}, allow), {}, true, EngineRoomDisclosure::NoNotice},
      {node_rule({"discover"}, allow), {}, false, EngineRoomDisclosure::WhitelistEmpty},
      {node_rule({}, allow), {kOther}, false, EngineRoomDisclosure::WhitelistLacksNode},
      {node_rule({}, allow), {kNode}, true, EngineRoomDisclosure::PostureWithholds},
      {node_rule({}, allow), {kNode}, false, EngineRoomDisclosure::NoNotice},
      {AccessRule{Subject::SubnetWildcard{"lab"}, {}, qel::store::RuleOrigin::Any, qel::store::RuleProvenance::Manual,
                  allow},
       {"lab"}, false, EngineRoomDisclosure::NoNotice},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(qel::cli::engine_room_disclosure(cases[i].rule, cases[i].whitelist, cases[i].offline), cases[i].want)
        << i;
  // The whitelist in question holds somebody, just not this node, so the text must name the node
  // instead of saying that nobody is listed. Here the full id is printed, not the short form used
  // in listings.
  EXPECT_NE(qel::cli::engine_room_conjunction_notice(EngineRoomDisclosure::WhitelistLacksNode, node_rule({}, allow),
                                                     false)
                .find("Right now that whitelist does not name " + kNode +
                      ", so this grant discloses the engine room to no one it admits. "),
            std::string::npos);

  // Two of five visible members are refused, and the text gives both numbers and the short ids, so
  // that a partly refused subnet is not reported as refused altogether.
  qel::cli::RefusedSubject group{qel::cli::RefusedSubject::SubnetGroup{"lab", {kNode, kOther}, 5}};
  EXPECT_EQ(qel::cli::fork_without_discover_text(group, "alpha").rfind(
                "FORK_WITHOUT_DISCOVER: the rule is written and stands \u2014 but forking takes TWO surfaces, and 2 of "
                "the 5 lab member(s) this node can see (aaaaaaaa\u2026, bbbbbbbb\u2026) is refused DISCOVER on alpha,",
                0),
            0u);
}

}  // namespace

namespace {

// Every option that names a node takes what the listings print of it: its label in
// any case, the first digits of its id, or the whole id.
TEST_F(AccessWithPeers, EveryNodeOptionTakesTheLabelAPrefixOrTheId) {
  // 12 digits and 52 of 'c' make a full id of 64. It shares no first digit with kNode or kOther,
  // so both prefixes used below are unambiguous.
  const std::string third = "2f748107b805" + std::string(52, 'c');
  // Loads the roster from the set-up and adds to it. Saving a new one would lose the two nodes
  // named build, which the refused cases at the end need.
  auto roster = qel::store::roster::load();
  roster.record_member("ops", third, "nodeC", "", std::nullopt, "1", 1);
  ASSERT_TRUE(qel::store::roster::save(roster));

  // Writes one rule in each tier and names the node differently each time, by label and by prefix.
  // If both resolve to the same id, each later lookup has to find both rows.
  ASSERT_EQ(run({"node", "access", "deny", "--node", "nodeC", "--surfaces", "WAKE"}).code, 0);
  auto by_prefix = run({"endpoint", "access", "deny", "alpha", "--node", third.substr(0, 12), "--surfaces", "MSG"});
  ASSERT_EQ(by_prefix.code, 0) << by_prefix.err;
  for (const std::string& name : {std::string("nodeC"), std::string(" NODEC "), third.substr(0, 12),
                                  third.substr(0, 8), third}) {
    auto r = run({"endpoint", "access", "--node-rules", name});
    EXPECT_EQ(r.code, 0) << name << "\n" << r.err;
    // A name that resolved to some other node would still exit 0 and print an empty table, so the
    // exit code alone proves nothing.
    EXPECT_EQ(r.out.find("(no rules"), std::string::npos) << name << "\n" << r.out;
    // The padding belongs to the match: columns are as wide as their longest cell, here alpha and
    // endpoint-rule, so this line holds only while both rules are in the table.
    EXPECT_NE(r.out.find("| node  | node-rule     |"), std::string::npos) << name << "\n" << r.out;
    EXPECT_NE(r.out.find("| alpha | endpoint-rule |"), std::string::npos) << name << "\n" << r.out;
  }
  struct Refused {
    std::string name;
    std::string err;
  };
  // An unknown name and an ambiguous one must both stop the drill-down. Showing an empty table for
  // the first, or the rules of one of the two nodes for the second, would look like an answer.
  for (const auto& c : std::vector<Refused>{
           {"nosuch", "ACCESS_UNKNOWN_NODE: nosuch is not a node this machine knows."},
           {"build", "ACCESS_AMBIGUOUS_NODE: build names 2 nodes known to this machine"},
       }) {
    auto r = run({"endpoint", "access", "--node-rules", c.name});
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.name << "\n" << r.err;
  }
}

}  // namespace
