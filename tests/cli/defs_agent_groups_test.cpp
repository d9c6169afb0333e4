// The api group with its 32 verbs, and the serve and msg groups: argv to the typed
// record, or the usage error with exit code 2.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/defs_cases.hpp"
#include "support/temp_home.hpp"

namespace qel::cli {
namespace {
namespace defs_agent_groups_test {

using defs_cases::expect_refusals;
using defs_cases::joined;
using defs_cases::missing;
using defs_cases::record;
using defs_cases::refusal;

// An absent text option. Records keep it apart from an option given with an empty value, so a row
// that expects none fails if the parser stores an empty string.
const std::optional<std::string> none;
// Neither proof given. The members are the token first and the session id second, as token_t and
// session_s1 in VerbsToRecords show.
const AuthFlags no_auth{};

ApiArgs api_of(const std::vector<std::string>& words) { return record<Api>(words).args; }
ApiVerb verb_of(const std::vector<std::string>& words) { return api_of(words).verb; }

// Takes its words by value: the insertion in front changes a copy, and the row of the case table
// stays as it was for the trace message.
std::vector<std::string> api(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "api");
  return rest;
}

// The group's --adapter and --manifest are read before the verb and land beside it in ApiArgs, not
// in the verb's record. The same --adapter after a verb is refused; Refusals has that row.
TEST(ApiGroup, GroupOptionsStandBeforeTheVerb) {
  ApiArgs a = api_of({"api", "--adapter", "a", "poll", "e1"});
  EXPECT_EQ(a.adapter, "a");
  EXPECT_FALSE(a.manifest);
  EXPECT_EQ(a.verb, ApiVerb(ApiPoll{"e1", false, none, no_auth}));

  ApiArgs m = api_of({"api", "--manifest=m.toml", "--adapter", "claude:fast", "capability"});
  EXPECT_EQ(m.adapter, "claude:fast");
  EXPECT_EQ(m.manifest, std::filesystem::path("m.toml"));
  EXPECT_EQ(m.verb, ApiVerb(ApiCapability{}));

  // The global switch is accepted at every level, a verb included.
  const std::vector<std::string> words = {"api", "poll", "e1", "--json"};
  // Calls the parser directly because the json switch sits on the whole result, outside the record
  // that api_of returns.
  auto cli = parse_cli(defs_cases::tree(), words);
  ASSERT_TRUE(cli);
  EXPECT_TRUE(cli->json);
}

// A row of the verb table. Comparing want checks which alternative the verb holds as well as its
// fields: presence and driven-by carry the same id and proof here, and the alternative alone tells
// them apart.
struct VerbCase {
  std::vector<std::string> argv;  // after `api`
  ApiVerb want;
};

// Options may stand anywhere among a verb's positional words: emit is given with --link last and
// with --link first, and both rows expect the id, type, payload and link in the same fields.
TEST(ApiGroup, VerbsToRecords) {
  AuthFlags token_t{"t", none};
  AuthFlags session_s1{none, "s1"};
  // An empty --session-id= still counts as given: the member holds an empty string, and the bind
  // row that uses this would fail if it came out as none.
  AuthFlags empty_session{none, ""};

  // listen takes no proof: its session id is a plain field, and --token is refused there. The
  // fields run id, parent pid, once, subnet, session id.
  ApiListen listen_bare{"e1", std::nullopt, false, none, none};
  ApiListen listen_full{"e1", 4294967295u, true, "s1", "sid"};
  ApiBind bind_bare{"e1", none, none, "live_agent", no_auth};
  ApiBind bind_gateway{"e1", none, none, "gateway", no_auth};
  ApiBind bind_proof{"e1", "new-sid", "s", "live_agent", session_s1};
  ApiState state_busy{"busy", "e1", false, false, none, false, token_t};
  // A payload file may be named together with --payload-stdin; the parser records both and does
  // not choose between them.
  ApiState state_idle{"idle", "e1", true, true, "p.txt", true, no_auth};
  ApiNowSignal now_bare{"e1", "s", "", "", false, std::nullopt};
  ApiNowSignal now_full{"e1", "s", "hello", "done", true, std::filesystem::path("spec.json")};

  // Some words are checked against a fixed set and others pass as typed: tunnel accepts sideways,
  // and the surface MSG is free text while its mode must be a known word. In io-events the fields
  // run after, then limit, the reverse of the words in the row: --limit 0 --after +7 gives 7u, 0u.
  // A plus sign is allowed, and a limit of 0 is a given value, not an absent one.
  const std::vector<VerbCase> cases = {
      {{"seed", "--pid", "4242", "--session-id", "s1"}, ApiSeed{4242, "s1"}},
      {{"seed", "--session-id=", "--pid=0"}, ApiSeed{0, ""}},
      {{"listen", "e1"}, listen_bare},
      {{"listen", "--once", "e1", "--parent-pid", "4294967295", "--subnet", "s1", "--session-id", "sid"}, listen_full},
      {{"bind", "e1"}, bind_bare},
      {{"bind", "e1", "--type", "gateway"}, bind_gateway},
      // --session-id is the proof; only --set-session-id names the session to write.
      {{"bind", "e1", "--session-id", "s1", "--set-session-id", "new-sid", "--subnet", "s"}, bind_proof},
      {{"bind", "e1", "--session-id="}, ApiBind{"e1", none, none, "live_agent", empty_session}},
      {{"bind-shell", "--link", ""}, ApiBindShell{""}},
      {{"state", "busy", "e1", "--token", "t"}, state_busy},
      {{"state", "idle", "e1", "--payload-stdin", "--mid", "--no-gate", "--payload-file", "p.txt"}, state_idle},
      // An id that is itself a state word lands where its position puts it.
      {{"state", "idle", "busy"}, ApiState{"idle", "busy", false, false, none, false, no_auth}},
      {{"echo-gate", "clear", "e1"}, ApiEchoGate{"clear", "e1", no_auth}},
      {{"poll", "e1"}, ApiPoll{"e1", false, none, no_auth}},
      {{"poll", "e1", "--link", "L1", "--token", "t", "--include-deferred"}, ApiPoll{"e1", true, "L1", token_t}},
      {{"psyche-download", "e1"}, ApiPsycheDownload{"e1", no_auth}},
      {{"worker-start", "p1"}, ApiWorkerStart{"p1", none, none, no_auth}},
      {{"worker-start", "p1", "--agent-id", "a7", "--agent-type", "reviewer"},
       ApiWorkerStart{"p1", "a7", "reviewer", no_auth}},
      {{"worker-stop", "p1-w1", "--session-id", "s1"}, ApiWorkerStop{"p1-w1", session_s1}},
      {{"worker-poll", "p1-w1", "--session-id", "s1"}, ApiWorkerPoll{"p1-w1", session_s1}},
      {{"boundary", "compact", "e1", "--to-session-id", "n"}, ApiBoundary{"compact", "e1", "n", no_auth}},
      {{"boundary", "clear", "e1", "--to-session-id="}, ApiBoundary{"clear", "e1", "", no_auth}},
      {{"session-end", "e1"}, ApiSessionEnd{"e1", false, no_auth}},
      {{"session-end", "e1", "--erase"}, ApiSessionEnd{"e1", true, no_auth}},
      {{"presence", "e1", "--session-id", "s1"}, ApiPresence{"e1", session_s1}},
      {{"driven-by", "e1", "--session-id", "s1"}, ApiDrivenBy{"e1", session_s1}},
      {{"endpoint-info"}, ApiEndpointInfo{none}},
      {{"endpoint-info", ""}, ApiEndpointInfo{""}},
      {{"seal", "describe", "tok"}, ApiSeal{SealDescribe{"tok"}}},
      {{"seal", "verify", "tok"}, ApiSeal{SealVerify{"tok"}}},
      {{"history-log", "e1"}, ApiHistoryLog{"e1", no_auth}},
      {{"digest-entry", "e1"}, ApiDigestEntry{"e1", no_auth}},
      {{"emit", "s1", "--type", "t", "the payload", "--link", "L"}, ApiEmit{"s1", "t", "the payload", "L"}},
      {{"emit", "--link", "L", "s1", "--type", "t", "p"}, ApiEmit{"s1", "t", "p", "L"}},
      {{"drive-poll", "s1", "--link", "L"}, ApiDrivePoll{"s1", "L"}},
      {{"tunnel", "s1", "sideways", "--link", "L"}, ApiTunnel{"s1", "sideways", "L"}},
      {{"access-refresh", "s", "e1"}, ApiAccessRefresh{"s", "e1", no_auth}},
      {{"empower", "s", "e1", "--admin-code", "123456"}, ApiEmpower{"s", "e1", "123456", no_auth}},
      {{"access-node-mode", "closed", "e1"}, ApiAccessNodeMode{"closed", "e1", no_auth}},
      {{"access-node-surface-mode", "MSG", "unset", "e1"}, ApiAccessNodeSurfaceMode{"MSG", "unset", "e1", no_auth}},
      // Positions alone assign the words: a mode word first is the surface.
      {{"access-node-surface-mode", "open", "closed", "e1"},
       ApiAccessNodeSurfaceMode{"open", "closed", "e1", no_auth}},
      {{"capability"}, ApiCapability{}},
      {{"hint", "--session", "s"}, ApiHint{"s"}},
      {{"io-events", "e1"}, ApiIoEvents{"e1", std::nullopt, std::nullopt, no_auth}},
      {{"io-events", "e1", "--limit", "0", "--after", "+7"}, ApiIoEvents{"e1", 7u, 0u, no_auth}},
      {{"now-signal", "e1", "--session", "s"}, now_bare},
      {{"now-signal", "e1", "--session", "s", "--spec-file", "spec.json", "--spec-manifest", "--user-input", "hello",
        "--agent-output", "done"},
       now_full},
      {{"shutdown", "e1", "--token", "t"}, ApiShutdown{"e1", token_t}},
      {{"owner-shutdown", "s1", "--link", "L"}, ApiOwnerShutdown{"s1", "L"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.argv));
    EXPECT_EQ(verb_of(api(c.argv)), c.want);
  }
}

// A verb's index in ApiVerb, its name in api_verb_name and its place in the parser's list must
// agree. Moving a verb in just one of them would pair its name with another verb's record, so a
// new verb goes into the same position in the three and in the table below.
TEST(ApiGroup, VerbIndicesAreTheDispatchContract) {
  const char* const names[] = {
      "seed",           "listen",         "bind",           "bind-shell",       "state",
      "echo-gate",      "poll",           "psyche-download", "worker-start",    "worker-stop",
      "worker-poll",    "boundary",       "session-end",    "presence",         "driven-by",
      "endpoint-info",  "seal",           "history-log",    "digest-entry",     "emit",
      "drive-poll",     "tunnel",         "access-refresh", "empower",          "access-node-mode",
      "access-node-surface-mode", "capability", "hint",     "io-events",        "now-signal",
      "shutdown",       "owner-shutdown"};
  // Stops the build when the verb count changes and the table does not, which also keeps names[i]
  // within bounds in the loop.
  static_assert(std::size(names) == api_verb_count);
  const argparse::CmdDef* group = defs_cases::tree().find_sub("api");
  ASSERT_NE(group, nullptr);
  // Must hold before the loop indexes subs. The help word, which the missing-subcommand message
  // lists after the 32 verbs, is not an entry here.
  ASSERT_EQ(group->subs.size(), api_verb_count);
  for (std::size_t i = 0; i < api_verb_count; ++i) {
    EXPECT_EQ(api_verb_name(i), names[i]);
    // The help listing follows the same order.
    EXPECT_EQ(group->subs[i].name, names[i]);
  }
  // Samples the order of ApiVerb itself from parsed words, which the loop does not touch:
  // worker-poll is the eleventh name, so its index is 10, and owner-shutdown is the last, 31.
  EXPECT_EQ(verb_of({"api", "worker-poll", "w"}).index(), 10u);
  EXPECT_EQ(verb_of({"api", "owner-shutdown", "s", "--link", "l"}).index(), 31u);
  EXPECT_EQ(command_path(api_of({"api", "seal", "verify", "t"})), "seal verify");

  // The proof options come last in each verb that has them, and only there.
  std::size_t with_auth = 0;
  for (const auto& verb : group->subs) {
    // seal is passed over: its TOKEN belongs to describe and verify one level down, not to seal
    // itself.
    if (!verb.find_arg("token")) continue;
    ++with_auth;
    // Guards the subtraction below, which is unsigned and would wrap round for a verb without
    // arguments.
    ASSERT_GE(verb.args.size(), 2u);
    EXPECT_EQ(verb.args[verb.args.size() - 2].id, "token") << verb.name;
    EXPECT_EQ(verb.args.back().long_name, "session-id") << verb.name;
  }
  // The total keeps the loop from passing when it finds nothing, and catches a verb that gains or
  // loses its proof options. The other 12 have none, among them seed, listen, and verbs that take
  // --link instead, such as emit and tunnel.
  EXPECT_EQ(with_auth, 20u);
}

// A row holds the words, the message and the usage line. The usage is that of the deepest command
// reached: an unknown verb gives the usage of api, an unknown word under seal that of seal, and a
// bad value that of the verb itself.
TEST(ApiGroup, Refusals) {
  // How a number fails depends on its spelling and range. --pid -1 counts as an option without a
  // value, because the dash keeps the next word from being taken, whereas --after=-1 ties the text
  // to the option and fails on its digits. A pid of 4294967296 is read but lies past the range the
  // message quotes; a limit of 18446744073709551616 does not even fit its type. Fixed words are
  // case-sensitive, so Busy is refused. --spec-file= may not be empty, though --session-id= may.
  expect_refusals({
      {{"api", "--manifest", "m.toml"},
       "'qel api' requires a subcommand but one was not provided\n  [subcommands: seed, listen, bind, bind-shell, "
       "state, echo-gate, poll, psyche-download, worker-start, worker-stop, worker-poll, boundary, session-end, "
       "presence, driven-by, endpoint-info, seal, history-log, digest-entry, emit, drive-poll, tunnel, "
       "access-refresh, empower, access-node-mode, access-node-surface-mode, capability, hint, io-events, "
       "now-signal, shutdown, owner-shutdown, help]",
       "qel api [OPTIONS] <COMMAND>"},
      {{"api", "poll", "e1", "--adapter", "a"}, "unexpected argument '--adapter' found", "qel api poll [OPTIONS] <ID>"},
      {{"api", "frobnicate"}, "unrecognized subcommand 'frobnicate'", "qel api [OPTIONS] <COMMAND>"},
      {{"api", "state", "busy", "e1", "--token", "a", "--token", "b"},
       "the argument '--token <TOKEN>' cannot be used multiple times", "qel api state [OPTIONS] <STATE> <ID>"},
      {{"api", "state", "Busy", "e1"}, "invalid value 'Busy' for '<STATE>'\n  [possible values: busy, idle]",
       "qel api state [OPTIONS] <STATE> <ID>"},
      {{"api", "state", "e1", "busy"}, "invalid value 'e1' for '<STATE>'\n  [possible values: busy, idle]",
       "qel api state [OPTIONS] <STATE> <ID>"},
      {{"api", "echo-gate", "reset", "e1"}, "invalid value 'reset' for '<ACTION>'\n  [possible values: set, clear]",
       "qel api echo-gate [OPTIONS] <ACTION> <ID>"},
      {{"api", "seed", "--pid", "4294967296", "--session-id", "s"},
       "invalid value '4294967296' for '--pid <PID>': 4294967296 is not in 0..=4294967295",
       "qel api seed [OPTIONS]"},
      {{"api", "seed", "--pid", "-1", "--session-id", "s"}, "a value is required for '--pid <PID>' but none was supplied",
       "qel api seed [OPTIONS]"},
      {{"api", "seed", "--pid", "1"}, missing("--session-id <SESSION_ID>"),
       "qel api seed [OPTIONS]"},
      {{"api", "listen", "e1", "--parent-pid=x"}, "invalid value 'x' for '--parent-pid <PARENT_PID>': invalid digit found in string",
       "qel api listen [OPTIONS] <ID>"},
      {{"api", "listen", "e1", "--once=1"}, "unexpected value '1' for '--once' found; no more were expected",
       "qel api listen [OPTIONS] <ID>"},
      {{"api", "listen", "e1", "--token", "t"}, "unexpected argument '--token' found", "qel api listen [OPTIONS] <ID>"},
      {{"api", "bind-shell"}, missing("--link <LINK_TOKEN>"), "qel api bind-shell [OPTIONS]"},
      {{"api", "bind-shell", "--link", "l", "--token", "t"}, "unexpected argument '--token' found",
       "qel api bind-shell [OPTIONS]"},
      {{"api", "psyche-download"}, missing("<ID>"), "qel api psyche-download [OPTIONS] <ID>"},
      {{"api", "worker-start", "p1", "w1"}, "unexpected argument 'w1' found", "qel api worker-start [OPTIONS] <PARENT>"},
      {{"api", "worker-stop"}, missing("<ID>"), "qel api worker-stop [OPTIONS] <ID>"},
      {{"api", "boundary", "Compact", "e1", "--to-session-id", "n"},
       "invalid value 'Compact' for '<MODE>'\n  [possible values: clear, compact]",
       "qel api boundary [OPTIONS] <MODE> <ID>"},
      {{"api", "boundary", "clear", "e1"}, missing("--to-session-id <TO_SESSION>"),
       "qel api boundary [OPTIONS] <MODE> <ID>"},
      {{"api", "session-end", "e1", "--erase=yes"}, "unexpected value 'yes' for '--erase' found; no more were expected",
       "qel api session-end [OPTIONS] <ID>"},
      {{"api", "shutdown"}, missing("<ID>"), "qel api shutdown [OPTIONS] <ID>"},
      {{"api", "presence"}, missing("<ID>"), "qel api presence [OPTIONS] <ID>"},
      {{"api", "endpoint-info", "--token", "t"}, "unexpected argument '--token' found",
       "qel api endpoint-info [OPTIONS] [ID]"},
      {{"api", "seal", "describe"}, missing("<TOKEN>"), "qel api seal describe [OPTIONS] <TOKEN>"},
      {{"api", "seal", "sign", "t"}, "unrecognized subcommand 'sign'", "qel api seal [OPTIONS] <COMMAND>"},
      {{"api", "history-log", "e1", "e2"}, "unexpected argument 'e2' found", "qel api history-log [OPTIONS] <ID>"},
      {{"api", "emit", "s1", "p", "--link", "L"}, missing("--type <TYPE>"),
       "qel api emit [OPTIONS] <ID> <PAYLOAD>"},
      {{"api", "drive-poll", "s1"}, missing("--link <LINK>"), "qel api drive-poll [OPTIONS] <ID>"},
      {{"api", "tunnel", "s1", "send", "--link", "L", "--token", "t"}, "unexpected argument '--token' found",
       "qel api tunnel [OPTIONS] <ID> <DIRECTION>"},
      {{"api", "owner-shutdown", "s1", "--session-id", "s"}, "unexpected argument '--session-id' found",
       "qel api owner-shutdown [OPTIONS] <ID>"},
      {{"api", "empower", "s", "e1"}, missing("--admin-code <ADMIN_CODE>"),
       "qel api empower [OPTIONS] <SUBNET> <ID>"},
      {{"api", "access-node-mode", "unset", "e1"}, "invalid value 'unset' for '<MODE>'\n  [possible values: open, closed]",
       "qel api access-node-mode [OPTIONS] <MODE> <ID>"},
      {{"api", "access-node-surface-mode", "open", "MSG", "e1"},
       "invalid value 'MSG' for '<MODE>'\n  [possible values: open, closed, unset]",
       "qel api access-node-surface-mode [OPTIONS] <SURFACE> <MODE> <ID>"},
      {{"api", "capability", "x"}, "unexpected argument 'x' found", "qel api capability [OPTIONS]"},
      {{"api", "hint", "--session-id", "s"}, "unexpected argument '--session-id' found",
       "qel api hint [OPTIONS]"},
      {{"api", "hint"}, missing("--session <SESSION>"), "qel api hint [OPTIONS]"},
      {{"api", "io-events", "e1", "--after=-1"}, "invalid value '-1' for '--after <AFTER>': invalid digit found in string",
       "qel api io-events [OPTIONS] <ID>"},
      {{"api", "io-events", "e1", "--limit", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--limit <LIMIT>': number too large to fit in target type",
       "qel api io-events [OPTIONS] <ID>"},
      {{"api", "now-signal", "e1"}, missing("--session <SESSION>"), "qel api now-signal [OPTIONS] <ID>"},
      {{"api", "now-signal", "e1", "--session", "s", "--spec-file="},
       "a value is required for '--spec-file <SPEC_FILE>' but none was supplied",
       "qel api now-signal [OPTIONS] <ID>"},
  });
}

// A group with no further word prints its help and exits with 0. With an option but no verb, as in
// api --manifest m.toml, it is a usage error instead, which the first row of Refusals checks.
TEST(ApiGroup, BareGroupsShowTheirHelp) {
  auto bare = refusal({"api"});
  EXPECT_EQ(bare.code, 0);
  EXPECT_TRUE(bare.out.starts_with("Harness-contract inbound surface (hook entry points)\n"));
  auto seal = refusal({"api", "seal"});
  EXPECT_EQ(seal.code, 0);
  EXPECT_TRUE(seal.out.starts_with("Wax seals: read a durable, citable proof"));
  // -h shows the about; --help the long about where there is one.
  EXPECT_TRUE(refusal({"api", "state", "-h"}).out.starts_with(
      "Set activity state busy|idle (also arms the echo-gate sentinel)\n\nUsage:"));
  // The long text's first line ends in a full stop and more text follows, while the short one goes
  // straight to Usage, so one output cannot satisfy both checks.
  EXPECT_TRUE(refusal({"api", "state", "--help"}).out.starts_with(
      "Set activity state busy|idle (also arms the echo-gate sentinel).\n\nOptionally carries"));
}

TEST(ApiGroup, RefusedShellBindVerdict) {
  EXPECT_EQ(api::refuse_bind_shell(), "BIND_SHELL_REFUSED: no instance holds this link token");
}

// Builds the matches by hand to reach the checks behind the parser, which refuses such words
// earlier with other messages. Here a missing argument is named by its id, pid, and not as --pid
// <PID>.
TEST(ApiGroup, GuardErrorsOnHandMadeMatches) {
  const argparse::CmdDef* group = defs_cases::tree().find_sub("api");
  ASSERT_NE(group, nullptr);
  argparse::Matches bare(group);
  EXPECT_EQ(parse_api_args(bare).error().message, "a subcommand is required but one was not provided");
  argparse::Matches seed(group);
  // A seed with no values at all: the session id is missing too, but the error names pid alone.
  seed.set_subcommand(std::make_unique<argparse::Matches>(group->find_sub("seed")));
  EXPECT_EQ(parse_api_verb(seed).error().message, "the following required argument was not provided: pid");
  const argparse::CmdDef* seal_def = group->find_sub("seal");
  // parse_seal_verb takes the matches of seal itself, not those of api, so these are built from
  // seal's own definition with verify set below it.
  argparse::Matches seal(seal_def);
  seal.set_subcommand(std::make_unique<argparse::Matches>(seal_def->find_sub("verify")));
  EXPECT_EQ(parse_seal_verb(seal).error().message, "the following required argument was not provided: token");
  argparse::Matches empty_seal(seal_def);
  EXPECT_EQ(parse_seal_verb(empty_seal).error().message, "a subcommand is required but one was not provided");
}

// ---- serve ----

struct ServeCase {
  std::vector<std::string> argv;
  ServeCommand want;
};

// The fields of lan run bootstrap, stop, port. A port left out is absent, while 0 is kept as a
// given value and 65535 is the top of the range. The global --json after serve list leaves no mark
// in the record.
TEST(ServeGroup, ArgvToRecord) {
  const std::vector<ServeCase> cases = {
      {{"serve", "add", "./docs"}, ServeAdd{"./docs", none}},
      {{"serve", "add", "--as", "notes", "./docs"}, ServeAdd{"./docs", "notes"}},
      {{"serve", "rm", "notes"}, ServeRm{"notes"}},
      {{"serve", "list", "--json"}, ServeList{}},
      {{"serve", "lan"}, ServeLan{false, false, std::nullopt}},
      {{"serve", "lan", "--bootstrap", "--port", "0"}, ServeLan{true, false, 0}},
      {{"serve", "lan", "--port=65535", "--bootstrap"}, ServeLan{true, false, 65535}},
      {{"serve", "lan", "--stop"}, ServeLan{false, true, std::nullopt}},
      {{"serve", "lan-firewall", "--broker", "b"}, ServeLanFirewall{"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.argv));
    EXPECT_EQ(record<Serve>(c.argv).command, c.want);
  }
}

// A port can fail in two ways: 70000 reads as a number and is refused by the range 0 to 65535,
// while -1 and eighty already fail as digits. An empty path is refused with a message of its own,
// different from that for a path left out.
TEST(ServeGroup, Refusals) {
  expect_refusals({
      {{"serve", "add"}, missing("<PATH>"), "qel serve add [OPTIONS] <PATH>"},
      {{"serve", "add", ""}, "a value is required for '<PATH>' but none was supplied", "qel serve add [OPTIONS] <PATH>"},
      {{"serve", "add", "p", "--as", "a", "--as", "b"}, "the argument '--as <NAME>' cannot be used multiple times",
       "qel serve add [OPTIONS] <PATH>"},
      {{"serve", "rm"}, missing("<NAME_OR_ID>"), "qel serve rm [OPTIONS] <NAME_OR_ID>"},
      {{"serve", "rm", "a", "b"}, "unexpected argument 'b' found", "qel serve rm [OPTIONS] <NAME_OR_ID>"},
      {{"serve", "lan", "--bootstrap", "--stop"}, "the argument '--bootstrap' cannot be used with '--stop'",
       "qel serve lan [OPTIONS]"},
      {{"serve", "lan", "--port", "70000"}, "invalid value '70000' for '--port <PORT>': 70000 is not in 0..=65535",
       "qel serve lan [OPTIONS]"},
      {{"serve", "lan", "--port=-1"}, "invalid value '-1' for '--port <PORT>': invalid digit found in string",
       "qel serve lan [OPTIONS]"},
      {{"serve", "lan", "--port", "eighty"}, "invalid value 'eighty' for '--port <PORT>': invalid digit found in string",
       "qel serve lan [OPTIONS]"},
      {{"serve", "lan-firewall"}, missing("--broker <BROKER>"), "qel serve lan-firewall [OPTIONS]"},
      {{"serve", "list", "x"}, "unexpected argument 'x' found", "qel serve list [OPTIONS]"},
      {{"serve", "publish"}, "unrecognized subcommand 'publish'", "qel serve [OPTIONS] <COMMAND>"},
  });
  auto bare = refusal({"serve"});
  EXPECT_EQ(bare.code, 0);
  // The blanks after lan make this match the verb itself: lan-firewall has a dash there and could
  // not satisfy it.
  EXPECT_NE(bare.out.find("\n  lan   "), std::string::npos) << bare.out;
  // lan-firewall is kept out of the listing although it parses, as its row in ArgvToRecord shows.
  EXPECT_EQ(bare.out.find("lan-firewall"), std::string::npos) << bare.out;
}

// ---- msg ----

TEST(MsgGroup, ArgvToRecordAndRefusals) {
  EXPECT_EQ(record<Msg>({"msg", "show", "ABC"}).command, MsgCommand(MsgShow{"ABC"}));
  // Sixty characters, to show that the parser hands on an id of that length whole, neither cut nor
  // refused.
  std::string long_id(60, 'Z');
  EXPECT_EQ(record<Msg>({"msg", "show", long_id, "--json"}).command, MsgCommand(MsgShow{long_id}));
  expect_refusals({
      {{"msg", "show"}, missing("<ID>"), "qel msg show [OPTIONS] <ID>"},
      {{"msg", "show", "a", "b"}, "unexpected argument 'b' found", "qel msg show [OPTIONS] <ID>"},
      {{"msg", "read", "a"}, "unrecognized subcommand 'read'", "qel msg [OPTIONS] <COMMAND>"},
  });
  auto bare = refusal({"msg"});
  EXPECT_EQ(bare.code, 0);
  EXPECT_NE(bare.out.find("\n  show  Render one message by its short-ID, with its attachment links\n"),
            std::string::npos)
      << bare.out;
}

// The serve verbs are handled: they go for the daemon, and a process that may not start
// one says so instead of claiming the verb is missing.
TEST(Dispatch, ServeVerbsGoToTheDaemon) {
  // A home of its own: what the machine's own home holds (a stop asked of its daemon)
  // would change the answer.
  test::TempHome home;
  struct Row {
    std::vector<std::string> argv;
    std::string path;
  };
  const std::vector<Row> rows = {
      {{"serve", "lan"}, "serve lan"},
      {{"serve", "list"}, "serve list"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(joined(r.argv));
    auto cli = parse_cli(defs_cases::tree(), r.argv);
    // Stands before the capture begins, so leaving the test here does not leave standard error
    // captured.
    ASSERT_TRUE(cli);
    ::testing::internal::CaptureStderr();
    // Runs the verb inside the test's own process, which may not start a daemon, so the call ends
    // in that refusal.
    int code = dispatch(*cli);
    // Ends this capture before the next row opens another; GoogleTest aborts when a second capture
    // of standard error starts while one is open.
    std::string err = ::testing::internal::GetCapturedStderr();
    // 1 means the verb was accepted and then failed; words refused by the parser would give 2.
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err.find("NOT_PROVIDED"), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("SERVE_DAEMON_ERROR: this program does not start daemons (only qel does)\n")) << err;
  }
}

}  // namespace defs_agent_groups_test
}  // namespace
}  // namespace qel::cli
