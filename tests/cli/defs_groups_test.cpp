// The endpoint, endpoint access, subnet, adapter and node access groups: argv to the
// typed record, or the usage error with exit code 2.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/commands/node/defs_node_access.hpp"
#include "cli/defs_cases.hpp"
#include "platform/result.hpp"

namespace qel::cli {
namespace {

using defs_cases::expect_refusals;
using defs_cases::joined;
using defs_cases::missing;
using defs_cases::record;
using defs_cases::refusal;

// Stands for an optional string argument that was not given. That differs from an argument given
// as an empty string: `endpoint description set ""` expects the text to be present and empty while
// the id is this absent value.
const std::optional<std::string> groups_none;

// ---- subnet ----

struct SubnetCase {
  // The words after the program name. The parser gets them as they are; `joined` adds "qel" for
  // the trace text alone. The prescan and `run_cli` calls further down differ and take a list that
  // begins with "qel".
  std::vector<std::string> argv;
  // Empty means that the group was named with no subcommand and still parsed. Such a row can't
  // pass on a failed parse, because `record` registers a test failure before it hands back its
  // default record.
  std::optional<SubnetCommand> want;
};

TEST(SubnetGroup, ArgvToRecord) {
  // The rows move flags before, between and after the positionals, since position must not change
  // the record. The code is kept as text, so `--code=007` keeps its zeros. A lone `-` is an
  // ordinary body, and after `--` a word that starts with a dash is one too. The last row shows
  // that `--json` is accepted behind the subcommand and leaves no mark in the subcommand's record.
  const std::vector<SubnetCase> cases = {
      {{"subnet"}, std::nullopt},
      {{"subnet", "status"}, SubnetStatus{groups_none, false}},
      {{"subnet", "status", "home", "--nodes"}, SubnetStatus{"home", true}},
      {{"subnet", "create", "home"}, SubnetCreate{"home", false, false}},
      {{"subnet", "create", "--open", "home"}, SubnetCreate{"home", true, false}},
      {{"subnet", "create", "home", "--closed"}, SubnetCreate{"home", false, true}},
      {{"subnet", "show-code"}, SubnetShowCode{groups_none}},
      {{"subnet", "join"}, SubnetJoin{groups_none, groups_none, false}},
      {{"subnet", "join", "home", "--code", "123456", "--verbose"}, SubnetJoin{"home", "123456", true}},
      {{"subnet", "join", "--code=007", "home"}, SubnetJoin{"home", "007", false}},
      {{"subnet", "leave", "home"}, SubnetLeave{"home"}},
      {{"subnet", "prune", "ab12"}, SubnetPrune{"ab12"}},
      // Every identity, in order, whatever flag stands between them.
      {{"subnet", "revoke", "a", "--force-rotate-seed", "b", "c"}, SubnetRevoke{{"a", "b", "c"}, true}},
      {{"subnet", "revoke", "--force-rotate-seed", "a"}, SubnetRevoke{{"a"}, true}},
      {{"subnet", "revoke", "a", "b"}, SubnetRevoke{{"a", "b"}, false}},
      {{"subnet", "detach", "home", "--save"}, SubnetDetach{"home", true}},
      {{"subnet", "attach", "home"}, SubnetAttach{"home", false}},
      {{"subnet", "notify"}, SubnetNotify{groups_none, groups_none, groups_none}},
      {{"subnet", "notify", "hi there", "--target", "t", "--from", "f"}, SubnetNotify{"hi there", "t", "f"}},
      {{"subnet", "notify", "--", "-starts-with-dash"}, SubnetNotify{"-starts-with-dash", groups_none, groups_none}},
      {{"subnet", "notify", "-"}, SubnetNotify{"-", groups_none, groups_none}},
      {{"subnet", "status", "--json"}, SubnetStatus{groups_none, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.argv));
    // `record` reports a bad parse with a non-fatal failure and returns a default record, so the
    // loop goes on and one run shows each row that is broken. The trace above tells which argv a
    // failure belongs to.
    EXPECT_EQ(record<Subnet>(c.argv).command, c.want);
  }
}

TEST(SubnetGroup, Refusals) {
  // In a conflict the message names first the flag that was typed first, so `--open --closed` and
  // `--closed --open` need a row each while the usage line stays the same. `-dash` is refused
  // here, though the same kind of word passes as BODY after `--`. `Status` is refused because
  // subcommand names are compared with their case.
  expect_refusals({
      {{"subnet", "create", "home", "--open", "--closed"}, "the argument '--open' cannot be used with '--closed'",
       "qel subnet create [OPTIONS] <NAME>"},
      {{"subnet", "create", "--closed", "home", "--open"}, "the argument '--closed' cannot be used with '--open'",
       "qel subnet create [OPTIONS] <NAME>"},
      {{"subnet", "create", "--open"}, missing("<NAME>"), "qel subnet create [OPTIONS] <NAME>"},
      {{"subnet", "leave"}, missing("<NAME>"), "qel subnet leave [OPTIONS] <NAME>"},
      {{"subnet", "detach"}, missing("<NAME>"), "qel subnet detach [OPTIONS] <NAME>"},
      {{"subnet", "attach", "--save"}, missing("<NAME>"), "qel subnet attach [OPTIONS] <NAME>"},
      {{"subnet", "prune"}, missing("<NODE>"), "qel subnet prune [OPTIONS] <NODE>"},
      {{"subnet", "revoke", "--force-rotate-seed"}, missing("<NODES>..."), "qel subnet revoke [OPTIONS] <NODES>..."},
      // The code is an option, never a second word.
      {{"subnet", "join", "home", "123456"}, "unexpected argument '123456' found", "qel subnet join [OPTIONS] [NAME]"},
      {{"subnet", "notify", "two", "words"}, "unexpected argument 'words' found",
       "qel subnet notify [OPTIONS] [BODY]"},
      {{"subnet", "notify", "-dash"}, "unexpected argument '-dash' found", "qel subnet notify [OPTIONS] [BODY]"},
      {{"subnet", "status", "--nodes=yes"}, "unexpected value 'yes' for '--nodes' found; no more were expected",
       "qel subnet status [OPTIONS] [NAME]"},
      {{"subnet", "revoke", "a", "--force-rotate-seed=now"},
       "unexpected value 'now' for '--force-rotate-seed' found; no more were expected",
       "qel subnet revoke [OPTIONS] <NODES>..."},
      {{"subnet", "create", "home", "--target", "t"}, "unexpected argument '--target' found",
       "qel subnet create [OPTIONS] <NAME>"},
      {{"subnet", "join", "--code"}, "a value is required for '--code <CODE>' but none was supplied",
       "qel subnet join [OPTIONS] [NAME]"},
      {{"subnet", "bogus"}, "unrecognized subcommand 'bogus'", "qel subnet [OPTIONS] [COMMAND]"},
      {{"subnet", "Status"}, "unrecognized subcommand 'Status'", "qel subnet [OPTIONS] [COMMAND]"},
  });
}

// ---- endpoint access ----

EndpointAccessAllow allow(std::string endpoint) {
  // Sets the endpoint and leaves the other fields at their defaults, so that each expected record
  // below spells out just what its argv adds. Whatever the parser fills in beyond that makes the
  // comparison fail.
  EndpointAccessAllow a;
  a.endpoint = std::move(endpoint);
  return a;
}

// One row for the endpoint group, used by the access tests as well, because `endpoint access` is
// itself one of the alternatives of the endpoint command.
struct EndpointCase {
  std::vector<std::string> argv;
  // Empty for the bare `endpoint`, which parses with no subcommand.
  std::optional<EndpointCommand> want;
};

void expect_endpoint_cases(const std::vector<EndpointCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.argv));
    // Compares the whole command, nested access rule included, so a value that lands in the wrong
    // field fails even when the right subcommand was chosen.
    EXPECT_EQ(record<Endpoint>(c.argv).command, c.want);
  }
}

EndpointAccess access_with(EndpointAccessCommand rule) {
  // The endpoint and the rule filters of the parent record stay unset. A row such as `access allow
  // ep1 abcd` therefore also proves that `ep1` went into the rule and was not taken as the
  // ENDPOINT of the bare `access` form.
  EndpointAccess a;
  a.action = std::move(rule);
  return a;
}

TEST(EndpointAccessGroup, ArgvToRecord) {
  // The bare form with no rule subcommand: an endpoint and one of the three rule filters, which
  // exclude one another.
  EndpointAccess scoped;
  scoped.endpoint = "ep1";
  scoped.node_rules = "n1";
  // A filter is accepted without an endpoint, so the parser does not tie the two together.
  EndpointAccess drill;
  drill.subnet_rules = "s1";

  // The two ways to name a node fill different fields: the second positional goes to `node`, the
  // `--node` option to `subject_node`. Code that reads the record has to look at both.
  EndpointAccessAllow short_form = allow("ep1");
  short_form.node = "abcd";
  EndpointAccessAllow by_node = allow("ep1");
  by_node.subject_node = "self";
  EndpointAccessAllow by_subnet = allow("ep1");
  by_subnet.any_of = "s1";
  by_subnet.surfaces = "MSG,SUSPEND";
  by_subnet.origin = "robot";  // checked by the handler, not here
  // The positional node and `--node` may stand together, and neither overwrites the other: `abcd`
  // stays in `node` and `n2` in `subject_node`. The parser leaves the combination as it is.
  EndpointAccessAllow node_and_flag = allow("ep1");
  node_and_flag.node = "abcd";
  node_and_flag.subject_node = "n2";
  // The positional node also goes together with `--any-of`. Of the three subject options,
  // `--endpoint` is the one that conflicts with it, as the refusals below show.
  EndpointAccessAllow node_and_subnet = allow("ep1");
  node_and_subnet.node = "abcd";
  node_and_subnet.any_of = "s1";
  node_and_subnet.admit_node = true;

  EndpointAccessDeny deny;
  deny.endpoint = "ep1";
  deny.subject_endpoint = "x";
  deny.admit_node = true;
  EndpointAccessDeny deny_node;
  deny_node.endpoint = "ep1";
  deny_node.subject_node = "n1";
  // `deny` and `remove` parse with no subject at all, whereas `allow` with neither a positional
  // node nor a subject option is refused.
  EndpointAccessDeny deny_bare;
  deny_bare.endpoint = "ep1";
  EndpointAccessRemove remove_bare;
  remove_bare.endpoint = "ep1";

  // Options are given in an order other than the one in which the fields were set above, as in the
  // row with `--origin` before `--any-of` and `--surfaces`. The surfaces stay one string,
  // "MSG,SUSPEND", and are not split at the comma here.
  expect_endpoint_cases({
      {{"endpoint", "access"}, EndpointAccess{}},
      {{"endpoint", "access", "ep1", "--node-rules", "n1"}, scoped},
      {{"endpoint", "access", "--subnet-rules", "s1"}, drill},
      {{"endpoint", "access", "allow", "ep1", "abcd"}, access_with(short_form)},
      {{"endpoint", "access", "allow", "ep1", "--node", "self"}, access_with(by_node)},
      {{"endpoint", "access", "allow", "ep1", "--origin", "robot", "--any-of", "s1", "--surfaces", "MSG,SUSPEND"},
       access_with(by_subnet)},
      {{"endpoint", "access", "allow", "ep1", "abcd", "--node", "n2"}, access_with(node_and_flag)},
      {{"endpoint", "access", "allow", "ep1", "abcd", "--any-of", "s1", "--admit-node"},
       access_with(node_and_subnet)},
      {{"endpoint", "access", "deny", "ep1", "--endpoint", "x", "--admit-node"}, access_with(deny)},
      {{"endpoint", "access", "deny", "ep1", "--node", "n1"}, access_with(deny_node)},
      {{"endpoint", "access", "deny", "ep1"}, access_with(deny_bare)},
      {{"endpoint", "access", "remove", "ep1"}, access_with(remove_bare)},
      {{"endpoint", "access", "revoke", "ep1", "abcd"}, access_with(EndpointAccessRevoke{"ep1", "abcd"})},
      {{"endpoint", "access", "open", "ep1"}, access_with(EndpointAccessOpen{"ep1"})},
  });
}

TEST(EndpointAccessGroup, Refusals) {
  // The bare form takes an optional ENDPOINT and then an optional subcommand. That is why `access
  // ep1 ep2` reports `ep2` as an unrecognized subcommand and not as an unexpected argument.
  const std::string access_usage = "qel endpoint access [OPTIONS] [ENDPOINT] [COMMAND]";
  // NODE is shown in brackets although `allow ep1` alone is refused for want of it: it is required
  // just when no subject option takes its place.
  const std::string allow_usage = "qel endpoint access allow [OPTIONS] <ENDPOINT> [NODE]";
  // With two missing arguments the row writes the second line's indent itself, as in "<ENDPOINT>\n
  // <NODE>", because `missing` indents the first line alone. In the conflict rows the argument
  // typed first is again named first, and a positional appears as `<NODE>` without dashes.
  expect_refusals({
      {{"endpoint", "access", "--endpoint-rules", "a", "--node-rules", "b"},
       "the argument '--endpoint-rules <ID>' cannot be used with '--node-rules <NODE>'", access_usage},
      {{"endpoint", "access", "--subnet-rules", "s", "--endpoint-rules", "a"},
       "the argument '--subnet-rules <SUBNET>' cannot be used with '--endpoint-rules <ID>'", access_usage},
      {{"endpoint", "access", "--node-rules", "b", "--subnet-rules", "s"},
       "the argument '--node-rules <NODE>' cannot be used with '--subnet-rules <SUBNET>'", access_usage},
      {{"endpoint", "access", "ep1", "ep2"}, "unrecognized subcommand 'ep2'", access_usage},
      {{"endpoint", "access", "allow", "ep1"}, missing("<NODE>"), allow_usage},
      {{"endpoint", "access", "allow"}, missing("<ENDPOINT>\n  <NODE>"), allow_usage},
      {{"endpoint", "access", "allow", "ep1", "abcd", "--endpoint", "x"},
       "the argument '<NODE>' cannot be used with '--endpoint <ID>'", allow_usage},
      {{"endpoint", "access", "allow", "ep1", "--node", "n", "--endpoint", "x"},
       "the argument '--node <NODE>' cannot be used with '--endpoint <ID>'", allow_usage},
      {{"endpoint", "access", "allow", "ep1", "--any-of", "s", "--node", "n"},
       "the argument '--any-of <SUBNET>' cannot be used with '--node <NODE>'", allow_usage},
      {{"endpoint", "access", "deny", "ep1", "--endpoint", "x", "--any-of", "s"},
       "the argument '--endpoint <ID>' cannot be used with '--any-of <SUBNET>'",
       "qel endpoint access deny [OPTIONS] <ENDPOINT>"},
      {{"endpoint", "access", "deny", "ep1", "abcd"}, "unexpected argument 'abcd' found",
       "qel endpoint access deny [OPTIONS] <ENDPOINT>"},
      {{"endpoint", "access", "remove"}, missing("<ENDPOINT>"), "qel endpoint access remove [OPTIONS] <ENDPOINT>"},
      {{"endpoint", "access", "revoke", "ep1"}, missing("<NODE>"),
       "qel endpoint access revoke [OPTIONS] <ENDPOINT> <NODE>"},
      {{"endpoint", "access", "revoke", "ep1", "abcd", "--surfaces", "ALL"}, "unexpected argument '--surfaces' found",
       "qel endpoint access revoke [OPTIONS] <ENDPOINT> <NODE>"},
      // A subcommand name is the subcommand, never the bare form's ENDPOINT.
      {{"endpoint", "access", "open"}, missing("<ENDPOINT>"), "qel endpoint access open [OPTIONS] <ENDPOINT>"},
      // The parent's options stay with the parent.
      {{"endpoint", "access", "open", "ep1", "--node-rules", "n"}, "unexpected argument '--node-rules' found",
       "qel endpoint access open [OPTIONS] <ENDPOINT>"},
  });
}

// ---- the rest of endpoint ----

TEST(EndpointGroup, ArgvToRecord) {
  // The initializers follow the order of the fields in the record, not the order of the options in
  // the argv: the subnet comes first here, while the row gives it after `--workers`.
  EndpointList all_flags{"s1", true, true, true};
  EndpointCreate create{"new1", groups_none, groups_none, groups_none};
  // The fields run id, subnet, adapter, cwd, and the matching row passes the three options in the
  // reverse order. A reader that filled the fields by position and not by option name would fail
  // here.
  EndpointCreate create_full{"new1", "s1", "claude:fast", "/w"};
  EndpointStart start{"e1", groups_none, "/tmp"};
  // The argument of `--overwrite` is held as a filesystem path, not as a string, so the expected
  // value is built as one.
  EndpointRole role_path{"e1", std::filesystem::path("role.md")};

  // Numbers: `--after 0` is a present zero and differs from a missing option, `+3` reads as 3, and
  // 18446744073709551615 is the largest value that 64 unsigned bits hold. Ids such as `src@node`,
  // `old:x` and `s:e1@n` arrive unsplit. An empty positional counts as given, so `description set
  // ""` parses. `shutdown` may omit its id, while `stop` may not. The subgroups `description`,
  // `role`, `monic` and `trust-warning` parse bare to a record with nothing in it.
  expect_endpoint_cases({
      {{"endpoint"}, std::nullopt},
      {{"endpoint", "list"}, EndpointList{}},
      {{"endpoint", "list", "--workers", "--subnet", "s1", "--show-all", "--detail"}, all_flags},
      {{"endpoint", "create", "new1"}, create},
      {{"endpoint", "create", "new1", "--cwd", "/w", "--adapter", "claude:fast", "--subnet", "s1"}, create_full},
      {{"endpoint", "start", "e1", "--cwd=/tmp"}, start},
      {{"endpoint", "resume", "e1"}, EndpointResume{"e1"}},
      {{"endpoint", "auto-start", "e1"}, EndpointAutoStart{"e1", false}},
      {{"endpoint", "auto-start", "e1", "--off"}, EndpointAutoStart{"e1", true}},
      {{"endpoint", "fork", "src@node", "new1", "--subnet", "s2"}, EndpointFork{"src@node", "new1", "s2", false}},
      {{"endpoint", "fork", "--delete-source", "a", "--subnet", "s2", "b"}, EndpointFork{"a", "b", "s2", true}},
      // Without --subnet the handler takes the node's only subnet.
      {{"endpoint", "fork", "a", "b"}, EndpointFork{"a", "b", std::nullopt, false}},
      {{"endpoint", "suspend", "e1@n1"}, EndpointSuspend{"e1@n1"}},
      {{"endpoint", "wake", "e1"}, EndpointWake{"e1"}},
      {{"endpoint", "shutdown"}, EndpointShutdown{groups_none}},
      {{"endpoint", "shutdown", "e1"}, EndpointShutdown{"e1"}},
      {{"endpoint", "stop", "e1"}, EndpointStop{"e1"}},
      {{"endpoint", "rename", "old:x", "new@y"}, EndpointRename{"old:x", "new@y"}},
      {{"endpoint", "gc"}, EndpointGc{false}},
      {{"endpoint", "gc", "--reap"}, EndpointGc{true}},
      {{"endpoint", "purge", "e1"}, EndpointPurge{"e1", false, false}},
      {{"endpoint", "purge", "--force", "e1", "--yes"}, EndpointPurge{"e1", true, true}},
      {{"endpoint", "digest", "e1"}, EndpointDigest{"e1", false, std::nullopt, std::nullopt}},
      {{"endpoint", "digest", "e1", "--last", "3", "--after", "0"}, EndpointDigest{"e1", false, 3u, 0u}},
      {{"endpoint", "digest", "s:e1@n", "--follow", "--last", "+3", "--after", "18446744073709551615"},
       EndpointDigest{"s:e1@n", true, 3u, 18446744073709551615u}},
      {{"endpoint", "engine-room", "s1", "--adapter", "claude"}, EndpointEngineRoom{"s1", "claude"}},
      {{"endpoint", "description"}, EndpointDescription{}},
      {{"endpoint", "description", "set", ""}, EndpointDescription{DescriptionSet{"", groups_none}}},
      {{"endpoint", "description", "set", "blurb", "--id", "e1"}, EndpointDescription{DescriptionSet{"blurb", "e1"}}},
      {{"endpoint", "description", "show"}, EndpointDescription{DescriptionShow{groups_none}}},
      {{"endpoint", "description", "show", "e1"}, EndpointDescription{DescriptionShow{"e1"}}},
      {{"endpoint", "role"}, EndpointRole{}},
      {{"endpoint", "role", "--overwrite", "role.md", "--id", "e1"}, role_path},
      {{"endpoint", "monic"}, EndpointMonic{}},
      {{"endpoint", "trust-warning"}, EndpointTrustWarning{}},
      {{"endpoint", "trust-warning", "show"}, EndpointTrustWarning{TrustWarningShow{groups_none}}},
      {{"endpoint", "trust-warning", "set", "be careful"}, EndpointTrustWarning{TrustWarningSet{"be careful", groups_none}}},
      {{"endpoint", "trust-warning", "reset", "--owner", "X"}, EndpointTrustWarning{TrustWarningReset{"X"}}},
  });
}

TEST(EndpointGroup, MonicSubgroupIsParsedThroughItsOwnReader) {
  // This case has its own test because it looks at the presence of the nested action and at its
  // path, and does not compare a complete expected record as the tables do.
  auto e = record<Endpoint>({"endpoint", "monic", "list"});
  // A fatal check, since the next line dereferences the optional, which is undefined when it is
  // empty. A non-fatal check would let the test run on into that.
  ASSERT_TRUE(e.command);
  // `get_if` takes a pointer to the variant and gives null when another alternative is held, so a
  // wrong command ends in the failed check below and not in an exception.
  const auto* monic = std::get_if<EndpointMonic>(&*e.command);
  ASSERT_NE(monic, nullptr);
  ASSERT_TRUE(monic->action);
  // The path starts below the group: for `endpoint monic list` it is "monic list", without the
  // leading "endpoint".
  EXPECT_EQ(command_path(*e.command), "monic list");
}

TEST(EndpointGroup, Refusals) {
  // The number limits pair with the accepted rows: 18446744073709551616 is one above the largest
  // value and reports overflow, not a bad digit. `--last=-1` hands over the text `-1`, which fails
  // as a number, but in `--last -1` the separate word looks like an option, so the value counts as
  // missing. An empty value for `--overwrite` is also treated as missing, unlike the empty TEXT
  // that `description set` takes.
  expect_refusals({
      {{"endpoint", "stop"}, missing("<ID>"), "qel endpoint stop [OPTIONS] <ID>"},
      {{"endpoint", "rename", "a"}, missing("<NEW_ID>"), "qel endpoint rename [OPTIONS] <OLD_ID> <NEW_ID>"},
      {{"endpoint", "gc", "e1"}, "unexpected argument 'e1' found", "qel endpoint gc [OPTIONS]"},
      {{"endpoint", "start", "e1", "--subnet", "s"}, "unexpected argument '--subnet' found",
       "qel endpoint start [OPTIONS] <ID>"},
      {{"endpoint", "resume", "e1", "--off"}, "unexpected argument '--off' found",
       "qel endpoint resume [OPTIONS] <ID>"},
      {{"endpoint", "fork", "a", "--subnet", "s"}, missing("<NEW_ID>"), "qel endpoint fork [OPTIONS] <SRC> <NEW_ID>"},
      {{"endpoint", "auto-start", "--off"}, missing("<ID>"), "qel endpoint auto-start [OPTIONS] <ID>"},
      {{"endpoint", "digest", "e1", "--after", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--after <AFTER>': number too large to fit in target type",
       "qel endpoint digest [OPTIONS] <ID>"},
      {{"endpoint", "digest", "e1", "--last=-1"}, "invalid value '-1' for '--last <LAST>': invalid digit found in string",
       "qel endpoint digest [OPTIONS] <ID>"},
      {{"endpoint", "digest", "e1", "--last", "1.5"},
       "invalid value '1.5' for '--last <LAST>': invalid digit found in string", "qel endpoint digest [OPTIONS] <ID>"},
      {{"endpoint", "digest", "e1", "--last", "-1"}, "a value is required for '--last <LAST>' but none was supplied",
       "qel endpoint digest [OPTIONS] <ID>"},
      {{"endpoint", "digest", "e1", "--after", "x"},
       "invalid value 'x' for '--after <AFTER>': invalid digit found in string", "qel endpoint digest [OPTIONS] <ID>"},
      {{"endpoint", "engine-room", "s1"}, missing("--adapter <ADAPTER>"), "qel endpoint engine-room [OPTIONS] <SUBNET>"},
      {{"endpoint", "engine-room", "--adapter", "a"}, missing("<SUBNET>"),
       "qel endpoint engine-room [OPTIONS] <SUBNET>"},
      {{"endpoint", "description", "set"}, missing("<TEXT>"), "qel endpoint description set [OPTIONS] <TEXT>"},
      {{"endpoint", "description", "show", "--id", "e1"}, "unexpected argument '--id' found",
       "qel endpoint description show [OPTIONS] [ID]"},
      {{"endpoint", "description", "set", "text", "e1"}, "unexpected argument 'e1' found",
       "qel endpoint description set [OPTIONS] <TEXT>"},
      {{"endpoint", "role", "--overwrite", ""}, "a value is required for '--overwrite <OVERWRITE>' but none was supplied",
       "qel endpoint role [OPTIONS]"},
      {{"endpoint", "trust-warning", "reset", "x"}, "unexpected argument 'x' found",
       "qel endpoint trust-warning reset [OPTIONS]"},
      {{"endpoint", "trust-warning", "set"}, missing("<TEXT>"), "qel endpoint trust-warning set [OPTIONS] <TEXT>"},
      {{"endpoint", "List"}, "unrecognized subcommand 'List'", "qel endpoint [OPTIONS] [COMMAND]"},
  });
}

TEST(EndpointGroup, RetiredRunPrintsItsGuidance) {
  // `qel endpoint run` is caught before the parser, with every option around it.
  EXPECT_TRUE(endpoint_run_prescan(std::vector<std::string>{"qel", "endpoint", "run", "x"}));
  // Options before `endpoint` and between it and `run` must be skipped by the scan; otherwise a
  // global flag would carry the retired command past it to the parser.
  EXPECT_TRUE(endpoint_run_prescan(std::vector<std::string>{"qel", "--json", "endpoint", "--save", "run"}));
  // Here `run` is the id given to `start`. The scan must look at the subcommand's place alone, or
  // an endpoint with that name could not be started.
  EXPECT_FALSE(endpoint_run_prescan(std::vector<std::string>{"qel", "endpoint", "start", "run"}));
  // A full command line with the program name in front, because `run_cli` is the outermost entry
  // and does its own scan.
  const std::vector<std::string> args = {"qel", "endpoint", "run", "e1"};
  // The statement runs in a child process, so the exit does not end the test program. `std::exit`
  // turns the code returned by `run_cli` into the process status that the predicate compares with
  // 2, and the pattern is searched for in what the child wrote to standard error.
  EXPECT_EXIT(std::exit(run_cli(args)), ::testing::ExitedWithCode(2),
              "ENDPOINT_RUN_RETIRED: qel endpoint run has been retired");
}

// ---- adapter ----

struct AdapterCase {
  std::vector<std::string> argv;
  // Not optional, unlike in the subnet and endpoint rows: the adapter group needs a subcommand,
  // and a bare `adapter` ends in its help text, so no record without a command exists to expect.
  AdapterCommand want;
};

TEST(AdapterGroup, ArgvToRecord) {
  // The order of the fields is path, github, release, tag, asset, then the two transport flags.
  // All five text values are given at once, which shows that the parser refuses no mix of sources.
  AdapterAdd everything{"./dir", "u/r", "u/rel", "v1", "a.qel", false, false};
  AdapterAdd gh;
  gh.release = "u/r";
  gh.gh = true;
  // `--https` alone parses although it names nothing to fetch; a missing source is not a parse
  // error.
  AdapterAdd https;
  https.https = true;
  AdapterDigestProof bare_proof{"claude", groups_none, groups_none, groups_none, groups_none};
  // The event text holds angle brackets and braces and has to reach the record unchanged, with
  // `{id}` not filled in.
  AdapterTranslateProof translate{"claude:p", "<EVENT>{id}</EVENT>", groups_none, groups_none, groups_none};
  // The fields run option, event, session, dir, manifest. The row gives the options as manifest,
  // dir, event, session, so the values must be matched by name.
  AdapterTranslateProof translate_full{"c", "e", "s1", "/d", "/d/m.toml"};

  // `claude:fast` is stored whole, with the name field left absent. The list `a,b,c` stays one
  // string as well. The empty VALUE of `set-string` is a given argument, so it is kept and not
  // reported as missing.
  const std::vector<AdapterCase> cases = {
      {{"adapter", "add"}, AdapterAdd{}},
      {{"adapter", "add", "./dir", "--github", "u/r", "--release", "u/rel", "--tag", "v1", "--asset", "a.qel"},
       everything},
      {{"adapter", "add", "--release", "u/r", "--gh"}, gh},
      {{"adapter", "add", "--https"}, https},
      {{"adapter", "remove", "claude"}, AdapterRemove{"claude", false}},
      {{"adapter", "remove", "claude", "--force"}, AdapterRemove{"claude", true}},
      {{"adapter", "list"}, AdapterList{}},
      {{"adapter", "version", "claude:fast"}, AdapterVersion{"claude:fast"}},
      {{"adapter", "hints", "claude:fast"}, AdapterHints{"claude:fast"}},
      {{"adapter", "create-profile", "claude", "fast"}, AdapterCreateProfile{"claude", "fast", groups_none}},
      {{"adapter", "create-profile", "claude", "fast", "--from", "o.toml"},
       AdapterCreateProfile{"claude", "fast", "o.toml"}},
      {{"adapter", "delete-profile", "claude", "fast"}, AdapterDeleteProfile{"claude", "fast"}},
      // The composite spelling alone parses; the verb splits it.
      {{"adapter", "create-profile", "claude:fast"}, AdapterCreateProfile{"claude:fast", groups_none, groups_none}},
      {{"adapter", "delete-profile", "claude:fast"}, AdapterDeleteProfile{"claude:fast", groups_none}},
      {{"adapter", "get-string", "claude", "hook.additionalContext"},
       AdapterGetString{"claude", "hook.additionalContext"}},
      {{"adapter", "digest-proof", "claude"}, bare_proof},
      {{"adapter", "translate-proof", "claude:p", "--event", "<EVENT>{id}</EVENT>"}, translate},
      {{"adapter", "translate-proof", "c", "--manifest", "/d/m.toml", "--dir", "/d", "--event", "e", "--session",
        "s1"},
       translate_full},
      {{"adapter", "set-string", "claude:fast", "a.b", ""}, AdapterSetString{"claude:fast", "a.b", ""}},
      {{"adapter", "update"}, AdapterUpdate{groups_none}},
      {{"adapter", "update", "a,b,c"}, AdapterUpdate{"a,b,c"}},
      {{"adapter", "use", "claude:fast"}, AdapterUse{"claude:fast", false}},
      {{"adapter", "use", "--clear", "claude"}, AdapterUse{"claude", true}},
      {{"adapter", "service", "list"}, AdapterService{AdapterServiceList{}}},
      {{"adapter", "service", "status", "claude:fast"}, AdapterService{AdapterServiceStatus{"claude:fast"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.argv));
    EXPECT_EQ(record<Adapter>(c.argv).command, c.want);
  }
  // For a nested group the path goes down to the inner subcommand, so it gives "service status"
  // and not just "service". The argument `x` is no part of it.
  EXPECT_EQ(command_path(record<Adapter>({"adapter", "service", "status", "x"}).command), "service status");
}

TEST(AdapterGroup, Refusals) {
  // An option or a flag given twice is refused, so a later `--tag` can't silently replace an
  // earlier one. `adapter service --json` is an error with code 2, while `adapter service` with no
  // words after it shows help with code 0. The last row ends in the byte 0xC3, which opens a
  // two-byte UTF-8 sequence that nothing completes. That error still carries the usage of the
  // subcommand already reached.
  expect_refusals({
      {{"adapter", "add", "--release", "u/r", "--gh", "--https"}, "the argument '--gh' cannot be used with '--https'",
       "qel adapter add [OPTIONS] [PATH]"},
      {{"adapter", "add", "--https", "--gh"}, "the argument '--https' cannot be used with '--gh'",
       "qel adapter add [OPTIONS] [PATH]"},
      {{"adapter", "add", "a", "b"}, "unexpected argument 'b' found", "qel adapter add [OPTIONS] [PATH]"},
      {{"adapter", "add", "--tag"}, "a value is required for '--tag <TAG>' but none was supplied",
       "qel adapter add [OPTIONS] [PATH]"},
      {{"adapter", "add", "--tag", "a", "--tag", "b"}, "the argument '--tag <TAG>' cannot be used multiple times",
       "qel adapter add [OPTIONS] [PATH]"},
      {{"adapter", "remove"}, missing("<NAME>"), "qel adapter remove [OPTIONS] <NAME>"},
      {{"adapter", "remove", "n", "--force", "--force"}, "the argument '--force' cannot be used multiple times",
       "qel adapter remove [OPTIONS] <NAME>"},
      {{"adapter", "version"}, missing("<OPTION>"), "qel adapter version [OPTIONS] <OPTION>"},
      {{"adapter", "hints", "a", "b"}, "unexpected argument 'b' found", "qel adapter hints [OPTIONS] <OPTION>"},
      {{"adapter", "list", "x"}, "unexpected argument 'x' found", "qel adapter list [OPTIONS]"},
      {{"adapter", "delete-profile", "a", "b", "c"}, "unexpected argument 'c' found",
       "qel adapter delete-profile [OPTIONS] <ADAPTER> [NAME]"},
      {{"adapter", "translate-proof", "claude"}, missing("--event <EVENT>"),
       "qel adapter translate-proof [OPTIONS] <OPTION>"},
      {{"adapter", "set-string", "o", "k"}, missing("<VALUE>"), "qel adapter set-string [OPTIONS] <OPTION> <KEY> <VALUE>"},
      {{"adapter", "use", "--clear"}, missing("<TARGET>"), "qel adapter use [OPTIONS] <TARGET>"},
      {{"adapter", "service", "status"}, missing("<OPTION>"), "qel adapter service status [OPTIONS] <OPTION>"},
      {{"adapter", "service", "list", "x"}, "unexpected argument 'x' found", "qel adapter service list [OPTIONS]"},
      {{"adapter", "service", "--json"},
       "'qel adapter service' requires a subcommand but one was not provided\n  [subcommands: list, status, help]",
       "qel adapter service [OPTIONS] <COMMAND>"},
      {{"adapter", "bogus"}, "unrecognized subcommand 'bogus'", "qel adapter [OPTIONS] <COMMAND>"},
      {{"adapter", "version", std::string("cl\xc3")}, "invalid UTF-8 was detected in one or more arguments",
       "qel adapter version [OPTIONS] <OPTION>"},
  });
}

TEST(AdapterGroup, BareGroupsShowTheirHelp) {
  // Both groups require a subcommand, and named alone they answer with help instead of an error.
  for (const auto& argv : std::vector<std::vector<std::string>>{{"adapter"}, {"adapter", "service"}}) {
    SCOPED_TRACE(joined(argv));
    auto o = refusal(argv);
    // 0 marks a display request. A parse that wrongly succeeded would give -1 here and an empty
    // text, so both checks would fail.
    EXPECT_EQ(o.code, 0);
    // Compares the opening of the help alone, so options and subcommands can be added without
    // touching this test. One word in argv means the outer group, two the nested service group.
    EXPECT_TRUE(o.out.starts_with(argv.size() == 1 ? "Adapter registration" : "The adapter's resident service"));
  }
}

// ---- node access ----

// The node group carries the rule subcommand's matches; its record is read here.
qel::Result<NodeAccessCommand, argparse::ParseError> node_access_of(const std::vector<std::string>& words) {
  // Stops one step before the typed records: the raw matches are needed, because the rule is read
  // from the second level below the root and not from the parsed `node` command.
  auto m = argparse::parse(defs_cases::tree(), words);
  if (!m) return std::unexpected(m.error());
  // These pointers borrow from `m`, so the reader has to be called while `m` is still alive, as it
  // is in the return below.
  argparse::Matches* node = m->subcommand();
  argparse::Matches* access = node ? node->subcommand() : nullptr;
  // Reached when the words end above the second level. The null check on `node` keeps the lookup
  // above from dereferencing nothing.
  if (!access) return std::unexpected(argparse::ParseError::missing_subcommand());
  // The name of the level found is not checked here, so callers must pass words that lead to
  // `access`. The reader then picks the rule from the subcommand below it.
  return parse_node_access_command(*access);
}

TEST(NodeAccessGroup, ArgvToRecord) {
  NodeAccessDeny deny_self;
  deny_self.subject_node = "self";
  // `--for` fills `for_endpoint`, the side that the rule protects or belongs to by its own option,
  // while `--node` fills `subject_node`. The row passes all four options in the reverse of the
  // order used here.
  NodeAccessAllow full;
  full.for_endpoint = "E";
  full.subject_node = "N";
  full.surfaces = "MSG,WEB";
  full.origin = "agent";
  NodeAccessRemove robot;
  robot.origin = "robot";
  NodeAccessAllow agent;
  agent.origin = "agent";

  struct Row {
    std::vector<std::string> argv;
    NodeAccessCommand want;
  };
  // `daemon` is another spelling of `node`: the row with it and the last row expect the same
  // record. `allow` parses with no options at all, unlike `endpoint access allow`, which wants a
  // subject.
  const std::vector<Row> rows = {
      {{"node", "access", "allow"}, NodeAccessAllow{}},
      {{"node", "access", "deny", "--node", "self"}, deny_self},
      {{"node", "access", "allow", "--origin", "agent", "--surfaces", "MSG,WEB", "--node", "N", "--for", "E"}, full},
      {{"node", "access", "remove", "--origin", "robot"}, robot},
      {{"daemon", "access", "allow", "--origin", "agent"}, agent},
      {{"node", "access", "allow", "--origin", "agent"}, agent},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(joined(r.argv));
    auto got = node_access_of(r.argv);
    // Fatal, because the next line dereferences the result and needs a value in it. A failed parse
    // therefore ends this test at that row, with the parser's message printed, and later rows are
    // not tried.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, r.want);
  }
  // The names are matched exactly and with their case. `revoke` is a rule of `endpoint access` and
  // has no counterpart here.
  EXPECT_TRUE(node_access_has_subcommand("remove"));
  EXPECT_FALSE(node_access_has_subcommand("Allow"));
  EXPECT_FALSE(node_access_has_subcommand("revoke"));
  EXPECT_FALSE(node_access_has_subcommand(""));
}

TEST(NodeAccessGroup, Refusals) {
  // Built in a loop, because the three rules take the same subject options and must refuse the
  // same pairs. The subcommand's name is the one part that changes.
  std::vector<defs_cases::Refusal> cases;
  // The list holds plain literals; naming the type `std::string` makes each one a string, which
  // the concatenations below need.
  for (std::string sub : {"allow", "deny", "remove"}) {
    const std::string usage = "qel node access " + sub + " [OPTIONS]";
    cases.push_back({{"node", "access", sub, "--node", "N", "--endpoint", "E"},
                     "the argument '--node <NODE>' cannot be used with '--endpoint <ID>'", usage});
    cases.push_back({{"node", "access", sub, "--endpoint", "E", "--node", "N"},
                     "the argument '--endpoint <ID>' cannot be used with '--node <NODE>'", usage});
    cases.push_back({{"node", "access", sub, "--any-of", "S", "--endpoint", "E"},
                     "the argument '--any-of <SUBNET>' cannot be used with '--endpoint <ID>'", usage});
    // Entered through `daemon`, yet the usage line says `qel node access`: the path in a report
    // uses the command's main name and not the spelling that was typed.
    cases.push_back({{"daemon", "access", sub, "--any-of", "S", "--node", "N"},
                     "the argument '--any-of <SUBNET>' cannot be used with '--node <NODE>'",
                     "qel node access " + sub + " [OPTIONS]"});
    cases.push_back({{"node", "access", sub, "word"}, "unexpected argument 'word' found", usage});
  }
  // `revoke` and `open` exist below `endpoint access`, so these two rows keep the sets of rules of
  // the two access groups apart.
  cases.push_back({{"node", "access", "revoke"}, "unrecognized subcommand 'revoke'", "qel node access [OPTIONS] [COMMAND]"});
  cases.push_back({{"node", "access", "open"}, "unrecognized subcommand 'open'", "qel node access [OPTIONS] [COMMAND]"});
  expect_refusals(cases);
  // Bare `access` parses, with no rule.
  EXPECT_EQ(refusal({"node", "access"}).code, -1);
}

// ---- the conversion guards, on matches that the declarations would not produce ----

TEST(GroupReaders, GuardErrorsOnHandMadeMatches) {
  const argparse::CmdDef& root = defs_cases::tree();
  const argparse::CmdDef* endpoint = root.find_sub("endpoint");
  const argparse::CmdDef* adapter = root.find_sub("adapter");
  // `find_sub` returns a pointer, and both are dereferenced further down, so the test has to stop
  // here if a group is missing from the tree.
  ASSERT_TRUE(endpoint && adapter);

  // Matches for the group with no subcommand set. The parser accepts a bare `endpoint` on the
  // command line, but this reader is for a chosen subcommand and must report the gap itself.
  argparse::Matches bare(endpoint);
  EXPECT_EQ(parse_endpoint_command(bare).error().message, "a subcommand is required but one was not provided");

  // A subcommand whose required fields hold nothing names the first one.
  argparse::Matches rename(endpoint);
  // The parent takes ownership of the child matches. The child is left without values, a state
  // that real argv can't reach because the parser refuses `rename` without its ids. The message
  // names the field, `old_id`, and not the `<OLD_ID>` of the usage line.
  rename.set_subcommand(std::make_unique<argparse::Matches>(endpoint->find_sub("rename")));
  EXPECT_EQ(parse_endpoint_command(rename).error().message,
            "the following required argument was not provided: old_id");

  argparse::Matches service(adapter);
  // The gap lies one level deeper here: `service` is recognized, and its own reader finds no
  // subcommand below it. The error has to come up through the adapter reader unchanged.
  service.set_subcommand(std::make_unique<argparse::Matches>(adapter->find_sub("service")));
  EXPECT_EQ(parse_adapter_command(service).error().message, "a subcommand is required but one was not provided");

  // A flag that holds no value at all is missing too.
  argparse::Matches gc(endpoint);
  // From argv, `gc` without `--reap` gives false, so a parsed flag holds a value even when it was
  // not typed. The reader relies on that and does not take an empty slot as false.
  gc.set_subcommand(std::make_unique<argparse::Matches>(endpoint->find_sub("gc")));
  EXPECT_EQ(parse_endpoint_command(gc).error().message, "the following required argument was not provided: reap");

  // A definition that belongs to no group, with just its name set. It is declared before the
  // matches that point to it, so it outlives them.
  argparse::CmdDef stray;
  stray.name = "bogus";
  argparse::Matches unknown(endpoint);
  unknown.set_subcommand(std::make_unique<argparse::Matches>(&stray));
  EXPECT_EQ(parse_endpoint_command(unknown).error().message, "the subcommand 'bogus' wasn't recognized");
  // The same stray child under another group: the subnet reader must refuse an unknown name with
  // the same wording as the endpoint reader.
  argparse::Matches unknown_subnet(root.find_sub("subnet"));
  unknown_subnet.set_subcommand(std::make_unique<argparse::Matches>(&stray));
  EXPECT_EQ(parse_subnet_command(unknown_subnet).error().message, "the subcommand 'bogus' wasn't recognized");
}

TEST(GroupReaders, NameTestsAreWholeAndExact) {
  for (const char* n : {"list", "auto-start", "access", "trust-warning", "gc"}) EXPECT_TRUE(endpoint_has_subcommand(n));
  // `run` is refused here although the command line answers it, because the prescan catches it
  // before any subcommand lookup. `trust` is a mere prefix of `trust-warning`, and `access ` has a
  // trailing space, so neither prefix matching nor trimming may slip in. The name is added to the
  // failure text, since the loop would otherwise not tell which one failed.
  for (const char* n : {"run", "", "List", "trust", "access "}) EXPECT_FALSE(endpoint_has_subcommand(n)) << n;
  for (const char* n : {"status", "show-code", "notify"}) EXPECT_TRUE(subnet_has_subcommand(n));
  for (const char* n : {"show", "STATUS", ""}) EXPECT_FALSE(subnet_has_subcommand(n)) << n;
  EXPECT_TRUE(description_has_subcommand("set"));
  // `reset` belongs to `trust-warning` and not to `description`, so the two similar subgroups must
  // not share one list of names.
  EXPECT_FALSE(description_has_subcommand("reset"));
  EXPECT_TRUE(trust_warning_has_subcommand("reset"));
  EXPECT_FALSE(trust_warning_has_subcommand("Show"));
}

}  // namespace
}  // namespace qel::cli
