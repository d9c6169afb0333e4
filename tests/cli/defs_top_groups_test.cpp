// Command lines of seal, ready, whoami, how-to, rc, go, grant, notif, update, docs,
// fetch, install, node, spool-audit, endpoint monic, knock and shell: argv -> parsed
// record, or exit code 2 with the exact text on standard error; and the help of every
// one of these groups against its golden file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/core/commands.hpp"
#include "cli/commands/endpoint/defs_endpoint_monic.hpp"
#include "cli/commands/grant_notif/defs_grant_notif.hpp"
#include "cli/commands/knock/defs_knock.hpp"
#include "cli/commands/node/defs_node.hpp"
#include "cli/commands/shell/defs_shell.hpp"
#include "cli/commands/update_docs/defs_update_docs.hpp"
#include "cli/core/dispatch.hpp"
#include "cli/args/helpfmt.hpp"
#include "cli/route/knock_route.hpp"
#include "support/files.hpp"

namespace qel::cli {
namespace {

using argparse::CmdDef;
using argparse::CmdPath;
using argparse::ErrorKind;
using argparse::Matches;

const CmdDef& tree() {
  static const CmdDef root = completed_cli();
  return root;
}

// "name=value" pairs in field order; "~" for an absent value.
class Fields {
 public:
  explicit Fields(std::string head) : s_(std::move(head)) {}
  Fields& f(std::string_view n, const std::string& v) { return put(n, v); }
  Fields& f(std::string_view n, const char* v) { return put(n, v); }
  Fields& f(std::string_view n, const std::optional<std::string>& v) { return put(n, v ? *v : "~"); }
  Fields& f(std::string_view n, bool v) { return put(n, v ? "1" : "0"); }
  Fields& f(std::string_view n, std::uint64_t v) { return put(n, std::to_string(v)); }
  Fields& f(std::string_view n, const std::filesystem::path& v) { return put(n, v.string()); }
  Fields& f(std::string_view n, const std::optional<std::filesystem::path>& v) {
    return put(n, v ? v->string() : "~");
  }
  Fields& f(std::string_view n, const std::vector<std::string>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + v[i];
    return put(n, s + "]");
  }
  std::string str() const { return s_; }

 private:
  Fields& put(std::string_view n, const std::string& v) {
    s_ += " " + std::string(n) + "=" + v;
    return *this;
  }
  std::string s_;
};

std::string describe(const NotifAction& a) {
  if (auto* l = std::get_if<NotifList>(&a)) return Fields("list").f("subnet", l->subnet).str();
  return Fields("dismiss").f("notif_id", std::get<NotifDismiss>(a).notif_id).str();
}

std::string describe(const UpdateAction& a) {
  if (auto* x = std::get_if<UpdateApply>(&a)) return Fields("apply").f("finish", x->finish).str();
  if (auto* x = std::get_if<UpdateFetch>(&a)) {
    return Fields("fetch").f("channel", x->channel).f("tag", x->tag).f("apply", x->apply).str();
  }
  return Fields("adapters").f("names", std::get<UpdateAdapters>(a).names).str();
}

std::string describe(const NodeAction& a) {
  if (auto* x = std::get_if<NodeRun>(&a)) return Fields("run").f("detached", x->detached).str();
  if (auto* x = std::get_if<NodeStop>(&a)) return Fields("stop").f("force", x->force).str();
  if (auto* x = std::get_if<NodeBrain>(&a)) {
    return Fields("brain").f("generation", x->generation).f("start_reason", x->start_reason).str();
  }
  if (auto* x = std::get_if<NodeAccess>(&a)) {
    return Fields("access").f("action", x->action ? std::optional(command_path(*x->action)) : std::nullopt).str();
  }
  return command_path(a);
}

std::string describe(const MonicAction& a) {
  if (auto* x = std::get_if<MonicList>(&a)) return Fields("list").f("owner", x->owner).str();
  auto write = [](const char* name, const auto& w) {
    return Fields(name).f("target", w.target).f("triggers", w.triggers).f("batch", w.batch).f("owner", w.owner).str();
  };
  if (auto* x = std::get_if<MonicAdd>(&a)) return write("add", *x);
  if (auto* x = std::get_if<MonicUpdate>(&a)) return write("update", *x);
  if (auto* x = std::get_if<MonicRemove>(&a)) return Fields("remove").f("target", x->target).f("owner", x->owner).str();
  const auto& c = std::get<MonicClone>(a);
  return Fields("clone")
      .f("target", c.target)
      .f("all", c.all)
      .f("from", c.from)
      .f("to", c.to)
      .f("overwrite", c.overwrite)
      .str();
}

std::string describe(const KnockAction& a) {
  if (auto* x = std::get_if<KnockSend>(&a)) {
    return Fields("send")
        .f("target", x->target)
        .f("surfaces", x->surfaces)
        .f("for_endpoint", x->for_endpoint)
        .f("send_only", x->send_only)
        .f("send_receive", x->send_receive)
        .str();
  }
  if (auto* x = std::get_if<KnockList>(&a)) return Fields("list").f("for", x->for_).f("json", x->json).str();
  if (auto* x = std::get_if<KnockApprove>(&a)) {
    return Fields("approve")
        .f("id", x->id)
        .f("surfaces", x->surfaces)
        .f("approve_requested", x->approve_requested)
        .f("admit_node", x->admit_node)
        .f("monic", x->monic)
        .str();
  }
  if (auto* x = std::get_if<KnockDeny>(&a)) return Fields("deny").f("id", x->id).str();
  if (auto* x = std::get_if<KnockNewCode>(&a)) {
    return Fields("new-code")
        .f("surfaces", x->surfaces)
        .f("for_node", x->for_node)
        .f("admit_node", x->admit_node)
        .f("subnet", x->subnet)
        .f("monic", x->monic)
        .str();
  }
  const auto& r = std::get<KnockRedeem>(a);
  return Fields("redeem").f("code", r.code).f("send_only", r.send_only).f("send_receive", r.send_receive).str();
}

std::string describe(const ShellAction& a) {
  return std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ShellSpawn>) {
          return Fields("spawn").f("adapter", x.adapter).f("alias", x.alias).f("owner", x.owner).str();
        } else if constexpr (std::is_same_v<T, ShellList>) {
          return Fields("list").f("owner", x.owner).str();
        } else if constexpr (std::is_same_v<T, ShellTeardown>) {
          return Fields("teardown").f("shell_ref", x.shell_ref).f("owner", x.owner).str();
        } else if constexpr (std::is_same_v<T, ShellRename>) {
          return Fields("rename").f("shell_ref", x.shell_ref).f("alias", x.alias).f("owner", x.owner).str();
        } else if constexpr (std::is_same_v<T, ShellCmd>) {
          return Fields("cmd").f("shell_ref", x.shell_ref).f("op", x.op).f("owner", x.owner).str();
        } else if constexpr (std::is_same_v<T, ShellDrive>) {
          return Fields("drive")
              .f("shell_ref", x.shell_ref)
              .f("drive_type", x.drive_type)
              .f("payload", x.payload)
              .f("owner", x.owner)
              .str();
        } else if constexpr (std::is_same_v<T, ShellTunnel>) {
          return Fields("tunnel").f("shell_ref", x.shell_ref).f("direction", x.direction).f("owner", x.owner).str();
        } else if constexpr (std::is_same_v<T, ShellSend>) {
          return Fields("send").f("shell_ref", x.shell_ref).f("text", x.text).f("file", x.file).f("owner", x.owner).str();
        } else {
          return Fields("relink").f("shell_ref", x.shell_ref).f("owner", x.owner).f("force", x.force).str();
        }
      },
      a);
}

// The typed record of the group below the matched command, when it has one.
template <class Parse>
std::string typed(Matches& group, Parse parse) {
  auto r = parse(group);
  if (!r) return "ERROR " + r.error().message;
  return describe(*r);
}

std::string group_record(Matches& top) {
  std::string_view name = top.name();
  if (!top.subcommand()) return {};
  if (name == "shell") return typed(top, parse_shell_action);
  if (name == "notif") return typed(top, parse_notif_action);
  if (name == "update") return typed(top, parse_update_action);
  if (name == "node") return typed(top, parse_node_action);
  if (name == "knock") return typed(top, parse_knock_action);
  if (name == "endpoint" && top.subcommand()->name() == "monic") {
    Matches& monic = *top.subcommand();
    if (!monic.subcommand()) return "monic";
    return "monic " + typed(monic, parse_monic_command);
  }
  return {};
}

// The field set read by the top-level parser.
std::string top_record(const Cli& cli) {
  std::string json = cli.json ? "json " : "";
  if (!cli.command) return json + "none";
  return json + std::visit(
                    [](const auto& c) -> std::string {
                      using T = std::decay_t<decltype(c)>;
                      if constexpr (std::is_same_v<T, Seal>) {
                        if (auto* m = std::get_if<SealMint>(&c.action)) {
                          return Fields("seal mint")
                              .f("minter", m->minter)
                              .f("subnet", m->subnet)
                              .f("from_shortform", m->from_shortform)
                              .str();
                        }
                        const auto& e = std::get<SealEnrollAuthenticator>(c.action);
                        return Fields("seal enroll-authenticator").f("endpoint", e.endpoint).f("subnet", e.subnet).str();
                      } else if constexpr (std::is_same_v<T, Ready>) {
                        return Fields("ready").f("id", c.id).f("once", c.once).f("subnet", c.subnet).str();
                      } else if constexpr (std::is_same_v<T, Whoami>) {
                        return "whoami";
                      } else if constexpr (std::is_same_v<T, HowTo>) {
                        return Fields("how-to").f("topic", c.topic).str();
                      } else if constexpr (std::is_same_v<T, Rc>) {
                        return Fields("rc").f("id", c.id).f("view", c.view).f("take", c.take).f("code", c.code).str();
                      } else if constexpr (std::is_same_v<T, Go>) {
                        return Fields("go").f("id", c.id).str();
                      } else if constexpr (std::is_same_v<T, Grant>) {
                        if (auto* a = std::get_if<GrantAdd>(&c.action)) {
                          return Fields("grant add")
                              .f("capability", a->capability)
                              .f("agent", a->agent)
                              .f("qualifier", a->qualifier)
                              .str();
                        }
                        if (auto* r = std::get_if<GrantRevoke>(&c.action)) {
                          return Fields("grant revoke")
                              .f("capability", r->capability)
                              .f("agent", r->agent)
                              .f("qualifier", r->qualifier)
                              .str();
                        }
                        return Fields("grant list").f("agent", std::get<GrantList>(c.action).agent).str();
                      } else if constexpr (std::is_same_v<T, Update>) {
                        return Fields("update").f("core_only", c.core_only).f("restart", c.restart).str();
                      } else if constexpr (std::is_same_v<T, Docs>) {
                        return c.command ? "docs url" : "docs";
                      } else if constexpr (std::is_same_v<T, Fetch>) {
                        return Fields("fetch").f("url", c.url).f("dest", c.dest).f("force", c.force).str();
                      } else if constexpr (std::is_same_v<T, Install>) {
                        return Fields("install")
                            .f("dir", c.dir)
                            .f("no_path", c.no_path)
                            .f("expect_sha256", c.expect_sha256)
                            .f("release_json", c.release_json)
                            .str();
                      } else if constexpr (std::is_same_v<T, Knock>) {
                        return Fields("knock")
                            .f("target", c.target)
                            .f("surfaces", c.surfaces)
                            .f("for_endpoint", c.for_endpoint)
                            .f("send_only", c.send_only)
                            .f("send_receive", c.send_receive)
                            .str();
                      } else if constexpr (std::is_same_v<T, SpoolAudit>) {
                        return Fields("spool-audit").f("id", c.id).f("json", c.json).str();
                      } else if constexpr (std::is_same_v<T, Node>) {
                        return "node";
                      } else if constexpr (std::is_same_v<T, Shell>) {
                        return "shell";
                      } else if constexpr (std::is_same_v<T, Notif>) {
                        return "notif";
                      } else if constexpr (std::is_same_v<T, Endpoint>) {
                        return "endpoint";
                      } else if constexpr (std::is_same_v<T, Qel>) {
                        return "qel";
                      } else {
                        return "other";
                      }
                    },
                    *cli.command);
}

struct TopOutcome {
  int code = 0;
  std::string out;  // the records: top-level field set, then " | " and the group's record
  std::string err;  // the usage error as printed
};

TopOutcome top_run(const std::vector<std::string>& words) {
  auto cli = parse_cli(tree(), words);
  if (!cli) {
    const auto& e = cli.error();
    if (e.is_display()) return {0, "HELP " + std::string(e.path.back()->name), ""};
    return {2, "", helpfmt::error_report(e)};
  }
  std::string out = top_record(*cli);
  // A second match of the same words feeds the group parser.
  auto m = argparse::parse(tree(), words);
  if (m && m->subcommand()) {
    std::string g = group_record(*m->subcommand());
    if (!g.empty()) out += " | " + g;
  }
  return {0, out, ""};
}

std::string top_usage_error(const std::string& message, const std::string& usage) {
  return "error: " + message + "\n\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
}

std::string missing(const std::string& args, const std::string& usage) {
  return top_usage_error("the following required arguments were not provided:" + args, usage);
}

struct TopCase {
  std::vector<std::string> argv;
  std::string out;  // for exit code 0
  std::string err;  // for exit code 2
};

void PrintTo(const TopCase& c, std::ostream* os) {
  *os << "qel";
  for (const auto& w : c.argv) *os << " '" << w << "'";
}

TopCase ok(std::vector<std::string> argv, std::string out) { return {std::move(argv), std::move(out), {}}; }
TopCase refused(std::vector<std::string> argv, std::string err) { return {std::move(argv), {}, std::move(err)}; }

class GroupCases : public ::testing::TestWithParam<TopCase> {};

TEST_P(GroupCases, ArgvToRecordOrUsageError) {
  const TopCase& c = GetParam();
  TopOutcome o = top_run(c.argv);
  EXPECT_EQ(o.code, c.err.empty() ? 0 : 2);
  EXPECT_EQ(o.out, c.out);
  EXPECT_EQ(o.err, c.err);
}

const std::string seal_usage = "qel seal [OPTIONS] <COMMAND>";
const std::string mint_usage = "qel seal mint [OPTIONS]";

INSTANTIATE_TEST_SUITE_P(
    SealReadyWhoamiHowTo, GroupCases,
    ::testing::Values(
        ok({"seal"}, "HELP seal"),
        ok({"seal", "mint"}, "seal mint minter=~ subnet=~ from_shortform=0"),
        ok({"seal", "mint", "--minter", "ep", "--from-shortform"}, "seal mint minter=ep subnet=~ from_shortform=1"),
        ok({"seal", "mint", "--subnet=s1"}, "seal mint minter=~ subnet=s1 from_shortform=0"),
        ok({"seal", "enroll-authenticator", "--subnet", "s1"}, "seal enroll-authenticator endpoint=~ subnet=s1"),
        ok({"seal", "enroll-authenticator", "--endpoint", "e"}, "seal enroll-authenticator endpoint=e subnet=~"),
        refused({"seal", "--json"},
                top_usage_error("'qel seal' requires a subcommand but one was not provided\n"
                            "  [subcommands: mint, enroll-authenticator, help]",
                            seal_usage)),
        refused({"seal", "bogus"}, top_usage_error("unrecognized subcommand 'bogus'", seal_usage)),
        refused({"seal", "mint", "--from-shortform=1"},
                top_usage_error("unexpected value '1' for '--from-shortform' found; no more were expected", mint_usage)),
        refused({"seal", "mint", "text"}, top_usage_error("unexpected argument 'text' found", mint_usage)),
        refused({"seal", "mint", "--endpoint", "e"}, top_usage_error("unexpected argument '--endpoint' found", mint_usage)),
        refused({"ready"}, missing("\n  <ID>", "qel ready [OPTIONS] <ID>")),
        ok({"ready", "alpha", "--once"}, "ready id=alpha once=1 subnet=~"),
        ok({"ready", "--subnet", "home", "alpha"}, "ready id=alpha once=0 subnet=home"),
        refused({"ready", "alpha", "beta"}, top_usage_error("unexpected argument 'beta' found", "qel ready [OPTIONS] <ID>")),
        refused({"ready", "alpha", "--once=yes"},
                top_usage_error("unexpected value 'yes' for '--once' found; no more were expected",
                            "qel ready [OPTIONS] <ID>")),
        ok({"whoami"}, "whoami"),
        refused({"whoami", "me"}, top_usage_error("unexpected argument 'me' found", "qel whoami [OPTIONS]")),
        ok({"how-to"}, "how-to topic=~"),
        ok({"how-to", "ready"}, "how-to topic=ready"),
        ok({"how-to", "no-such-topic", "--json"}, "json how-to topic=no-such-topic"),
        refused({"how-to", "a", "b"}, top_usage_error("unexpected argument 'b' found", "qel how-to [OPTIONS] [TOPIC]"))));

const std::string rc_usage = "qel rc [OPTIONS] <ID>";
const std::string go_usage = "qel go [OPTIONS] <ID>";

INSTANTIATE_TEST_SUITE_P(
    RcGo, GroupCases,
    ::testing::Values(
        ok({"rc", "alpha"}, "rc id=alpha view=0 take=0 code=~"),
        ok({"rc", "alpha", "--view"}, "rc id=alpha view=1 take=0 code=~"),
        ok({"rc", "--take", "alpha"}, "rc id=alpha view=0 take=1 code=~"),
        ok({"rc", "alpha", "--code", "12"}, "rc id=alpha view=0 take=0 code=12"),
        ok({"rc", "alpha", "--code=12"}, "rc id=alpha view=0 take=0 code=12"),
        refused({"rc", "alpha", "--view", "--take"},
                top_usage_error("the argument '--view' cannot be used with '--take'", rc_usage)),
        refused({"rc", "alpha", "--take", "--view"},
                top_usage_error("the argument '--take' cannot be used with '--view'", rc_usage)),
        refused({"rc", "alpha", "--code"},
                top_usage_error("a value is required for '--code <CODE>' but none was supplied", rc_usage)),
        refused({"rc"}, missing("\n  <ID>", rc_usage)),
        refused({"rc", "--view"}, missing("\n  <ID>", rc_usage)),
        refused({"rc", "alpha", "beta"}, top_usage_error("unexpected argument 'beta' found", rc_usage)),
        refused({"rc", "alpha", "--view=no"},
                top_usage_error("unexpected value 'no' for '--view' found; no more were expected", rc_usage)),
        ok({"go", "alpha"}, "go id=alpha"),
        refused({"go"}, missing("\n  <ID>", go_usage)),
        refused({"go", "alpha", "beta"}, top_usage_error("unexpected argument 'beta' found", go_usage))));

INSTANTIATE_TEST_SUITE_P(
    GrantNotif, GroupCases,
    ::testing::Values(
        ok({"grant"}, "HELP grant"),
        ok({"notif"}, "HELP notif"),
        ok({"grant", "add", "spawn-shell", "alpha"}, "grant add capability=spawn-shell agent=alpha qualifier=~"),
        ok({"grant", "add", "spawn-shell", "alpha", "--qualifier", "bash"},
           "grant add capability=spawn-shell agent=alpha qualifier=bash"),
        ok({"grant", "add", "remote-exec", "alpha"}, "grant add capability=remote-exec agent=alpha qualifier=~"),
        refused({"grant", "add", "spawn-shell"}, missing("\n  <AGENT>", "qel grant add [OPTIONS] <CAPABILITY> <AGENT>")),
        refused({"grant", "add"}, missing("\n  <CAPABILITY>\n  <AGENT>", "qel grant add [OPTIONS] <CAPABILITY> <AGENT>")),
        ok({"grant", "revoke", "spawn-shell", "alpha", "--qualifier=bash"},
           "grant revoke capability=spawn-shell agent=alpha qualifier=bash"),
        refused({"grant", "revoke", "a", "b", "c"},
                top_usage_error("unexpected argument 'c' found", "qel grant revoke [OPTIONS] <CAPABILITY> <AGENT>")),
        ok({"grant", "list"}, "grant list agent=~"),
        ok({"grant", "list", "alpha"}, "grant list agent=alpha"),
        refused({"grant", "add", "a", "b", "--qualifier"},
                top_usage_error("a value is required for '--qualifier <QUALIFIER>' but none was supplied",
                            "qel grant add [OPTIONS] <CAPABILITY> <AGENT>")),
        refused({"grant", "drop"}, top_usage_error("unrecognized subcommand 'drop'", "qel grant [OPTIONS] <COMMAND>")),
        ok({"notif", "list"}, "notif | list subnet=~"),
        ok({"notif", "list", "--subnet", "home"}, "notif | list subnet=home"),
        refused({"notif", "list", "--subnet"},
                top_usage_error("a value is required for '--subnet <SUBNET>' but none was supplied",
                            "qel notif list [OPTIONS]")),
        ok({"notif", "dismiss", "n-17"}, "notif | dismiss notif_id=n-17"),
        refused({"notif", "dismiss"}, missing("\n  <NOTIF_ID>", "qel notif dismiss [OPTIONS] <NOTIF_ID>")),
        refused({"notif", "ack", "n-17"}, top_usage_error("unrecognized subcommand 'ack'", "qel notif [OPTIONS] <COMMAND>"))));

const std::string update_usage = "qel update [OPTIONS] [COMMAND]";

INSTANTIATE_TEST_SUITE_P(
    UpdateDocs, GroupCases,
    ::testing::Values(
        ok({"update"}, "update core_only=0 restart=0"),
        ok({"update", "-c"}, "update core_only=1 restart=0"),
        ok({"update", "--core-only"}, "update core_only=1 restart=0"),
        ok({"update", "--core-only", "--restart"}, "update core_only=1 restart=1"),
        refused({"update", "--core-only", "apply"},
                top_usage_error("the subcommand 'apply' cannot be used with '--core-only'", update_usage)),
        refused({"update", "--restart", "apply"},
                top_usage_error("the subcommand 'apply' cannot be used with '--restart'", update_usage)),
        refused({"update", "-c", "-c"},
                top_usage_error("the argument '--core-only' cannot be used multiple times", update_usage)),
        refused({"update", "apply", "--restart"},
                top_usage_error("unexpected argument '--restart' found", "qel update apply [OPTIONS]")),
        ok({"update", "apply"}, "update core_only=0 restart=0 | apply finish=0"),
        ok({"update", "apply", "--finish"}, "update core_only=0 restart=0 | apply finish=1"),
        ok({"update", "fetch", "--channel", "beta", "--tag", "v0.3.1", "--apply"},
           "update core_only=0 restart=0 | fetch channel=beta tag=v0.3.1 apply=1"),
        ok({"update", "fetch"}, "update core_only=0 restart=0 | fetch channel=~ tag=~ apply=0"),
        refused({"update", "fetch", "--tag"},
                top_usage_error("a value is required for '--tag <TAG>' but none was supplied",
                            "qel update fetch [OPTIONS]")),
        ok({"update", "adapters", "coder-qel,other"}, "update core_only=0 restart=0 | adapters names=coder-qel,other"),
        ok({"update", "adapters"}, "update core_only=0 restart=0 | adapters names=~"),
        refused({"update", "adapters", "coder-qel", "other"},
                top_usage_error("unexpected argument 'other' found", "qel update adapters [OPTIONS] [NAMES]")),
        refused({"update", "rollback"}, top_usage_error("unrecognized subcommand 'rollback'", update_usage)),
        ok({"docs"}, "docs"),
        ok({"docs", "url"}, "docs url"),
        refused({"docs", "url", "extra"}, top_usage_error("unexpected argument 'extra' found", "qel docs url [OPTIONS]")),
        refused({"docs", "open"}, top_usage_error("unrecognized subcommand 'open'", "qel docs [OPTIONS] [COMMAND]"))));

const std::string fetch_usage = "qel fetch [OPTIONS] <URL> [DEST]";
const std::string install_usage = "qel install [OPTIONS]";

INSTANTIATE_TEST_SUITE_P(
    FetchInstall, GroupCases,
    ::testing::Values(
        ok({"fetch", "alpha"}, "fetch url=alpha dest=~ force=0"),
        ok({"fetch", "alpha", "beta"}, "fetch url=alpha dest=beta force=0"),
        ok({"fetch", "--force", "n/f/x", "out"}, "fetch url=n/f/x dest=out force=1"),
        ok({"fetch", "n/f/x", "--force", "out"}, "fetch url=n/f/x dest=out force=1"),
        ok({"fetch", "n/f/x", "out", "--force"}, "fetch url=n/f/x dest=out force=1"),
        refused({"fetch"}, missing("\n  <URL>", fetch_usage)),
        refused({"fetch", "a", "b", "c"}, top_usage_error("unexpected argument 'c' found", fetch_usage)),
        refused({"fetch", "a", ""}, top_usage_error("a value is required for '<DEST>' but none was supplied", fetch_usage)),
        ok({"install"}, "install dir=~ no_path=0 expect_sha256=~ release_json=~"),
        ok({"install", "--expect-sha256", "not-hex", "--no-path"},
           "install dir=~ no_path=1 expect_sha256=not-hex release_json=~"),
        ok({"install", "--dir", "/opt/q"}, "install dir=/opt/q no_path=0 expect_sha256=~ release_json=~"),
        ok({"install", "--dir=/opt/q", "--release-json", "q.release.json"},
           "install dir=/opt/q no_path=0 expect_sha256=~ release_json=q.release.json"),
        refused({"install", "--release-json"},
                top_usage_error("a value is required for '--release-json <PATH>' but none was supplied", install_usage)),
        refused({"install", "--no-path=1"},
                top_usage_error("unexpected value '1' for '--no-path' found; no more were expected", install_usage)),
        refused({"install", "here"}, top_usage_error("unexpected argument 'here' found", install_usage))));

const std::string brain_usage = "qel node brain [OPTIONS]";

INSTANTIATE_TEST_SUITE_P(
    NodeSpoolAudit, GroupCases,
    ::testing::Values(
        ok({"node"}, "node"),
        ok({"daemon"}, "node"),
        ok({"node", "run"}, "node | run detached=0"),
        ok({"node", "run", "--detached"}, "node | run detached=1"),
        ok({"daemon", "run", "--detached"}, "node | run detached=1"),
        ok({"node", "start"}, "node | start"),
        ok({"node", "stop"}, "node | stop force=0"),
        ok({"daemon", "stop", "--force"}, "node | stop force=1"),
        ok({"node", "status"}, "node | status"),
        ok({"node", "access"}, "node | access action=~"),
        ok({"node", "refresh"}, "node | refresh"),
        ok({"node", "brain"}, "node | brain generation=0 start_reason=cold"),
        ok({"node", "brain", "--start-reason", "bogus"}, "node | brain generation=0 start_reason=bogus"),
        ok({"node", "brain", "--generation", "+7", "--start-reason=update"},
           "node | brain generation=7 start_reason=update"),
        ok({"node", "brain", "--generation", "18446744073709551615"},
           "node | brain generation=18446744073709551615 start_reason=cold"),
        refused({"node", "brain", "--generation", "-1"},
                top_usage_error("a value is required for '--generation <GENERATION>' but none was supplied", brain_usage)),
        refused({"node", "brain", "--generation=-1"},
                top_usage_error("invalid value '-1' for '--generation <GENERATION>': invalid digit found in string",
                            brain_usage)),
        refused({"node", "brain", "--generation", "1x"},
                top_usage_error("invalid value '1x' for '--generation <GENERATION>': invalid digit found in string",
                            brain_usage)),
        refused({"node", "brain", "--generation", "18446744073709551616"},
                top_usage_error("invalid value '18446744073709551616' for '--generation <GENERATION>': number too large "
                            "to fit in target type",
                            brain_usage)),
        refused({"node", "brain", "--generation="},
                top_usage_error("invalid value '' for '--generation <GENERATION>': cannot parse integer from empty string",
                            brain_usage)),
        refused({"node", "brain", "--start-reason"},
                top_usage_error("a value is required for '--start-reason <START_REASON>' but none was supplied",
                            brain_usage)),
        refused({"node", "stop", "--force=yes"},
                top_usage_error("unexpected value 'yes' for '--force' found; no more were expected",
                            "qel node stop [OPTIONS]")),
        refused({"node", "reboot"}, top_usage_error("unrecognized subcommand 'reboot'", "qel node [OPTIONS] [COMMAND]")),
        refused({"daemon", "reboot"}, top_usage_error("unrecognized subcommand 'reboot'", "qel node [OPTIONS] [COMMAND]")),
        ok({"spool-audit", "alpha", "--json"}, "spool-audit id=alpha json=1"),
        ok({"spool-audit", "alpha"}, "spool-audit id=alpha json=0"),
        // The global switch is not added where the command has its own.
        ok({"--json", "spool-audit", "alpha"}, "json spool-audit id=alpha json=0"),
        refused({"spool-audit"}, missing("\n  <ID>", "qel spool-audit [OPTIONS] <ID>")),
        refused({"spool-audit", "a", "b"}, top_usage_error("unexpected argument 'b' found", "qel spool-audit [OPTIONS] <ID>")),
        ok({"qel"}, "qel")));

const std::string monic_add_usage = "qel endpoint monic add [OPTIONS]";
const std::string monic_update_usage = "qel endpoint monic update [OPTIONS]";
const std::string clone_usage = "qel endpoint monic clone [OPTIONS] [TARGET]";
const std::string triggers = R"([{"kind":"sender","pattern":"mallory"}])";

INSTANTIATE_TEST_SUITE_P(
    EndpointMonic, GroupCases,
    ::testing::Values(
        ok({"endpoint", "monic"}, "endpoint | monic"),
        ok({"endpoint", "monic", "list"}, "endpoint | monic list owner=~"),
        ok({"endpoint", "monic", "list", "--owner", "bob"}, "endpoint | monic list owner=bob"),
        refused({"endpoint", "monic", "list", "alpha"},
                top_usage_error("unexpected argument 'alpha' found", "qel endpoint monic list [OPTIONS]")),
        ok({"endpoint", "monic", "add", "--target", "alpha", "--triggers", triggers},
           "endpoint | monic add target=alpha triggers=" + triggers + " batch=0 owner=~"),
        ok({"endpoint", "monic", "add", "--batch"}, "endpoint | monic add target=~ triggers=~ batch=1 owner=~"),
        ok({"endpoint", "monic", "add", "--target", "a", "--triggers", "not json", "--owner", "o"},
           "endpoint | monic add target=a triggers=not json batch=0 owner=o"),
        refused({"endpoint", "monic", "add", "--batch", "--target", "alpha"},
                top_usage_error("the argument '--batch' cannot be used with '--target <TARGET>'", monic_add_usage)),
        refused({"endpoint", "monic", "add", "--triggers", "[]", "--batch"},
                top_usage_error("the argument '--triggers <TRIGGERS>' cannot be used with '--batch'", monic_add_usage)),
        refused({"endpoint", "monic", "add", "--target", "alpha"}, missing("\n  --triggers <TRIGGERS>", monic_add_usage)),
        refused({"endpoint", "monic", "add"},
                missing("\n  --target <TARGET>\n  --triggers <TRIGGERS>", monic_add_usage)),
        ok({"endpoint", "monic", "update", "--target", "alpha", "--triggers", triggers},
           "endpoint | monic update target=alpha triggers=" + triggers + " batch=0 owner=~"),
        ok({"endpoint", "monic", "update", "--batch"}, "endpoint | monic update target=~ triggers=~ batch=1 owner=~"),
        refused({"endpoint", "monic", "update", "--batch", "--target", "alpha"},
                top_usage_error("the argument '--batch' cannot be used with '--target <TARGET>'", monic_update_usage)),
        refused({"endpoint", "monic", "update", "--target", "alpha"},
                missing("\n  --triggers <TRIGGERS>", monic_update_usage)),
        ok({"endpoint", "monic", "remove", "--target", "alpha"}, "endpoint | monic remove target=alpha owner=~"),
        refused({"endpoint", "monic", "remove", "alpha"},
                top_usage_error("unexpected argument 'alpha' found", "qel endpoint monic remove [OPTIONS]")),
        refused({"endpoint", "monic", "remove"},
                missing("\n  --target <TARGET>", "qel endpoint monic remove [OPTIONS]")),
        ok({"endpoint", "monic", "clone", "alpha", "--from", "beta"},
           "endpoint | monic clone target=alpha all=0 from=beta to=~ overwrite=0"),
        ok({"endpoint", "monic", "clone", "--all", "--from", "beta", "--to", "me", "--overwrite"},
           "endpoint | monic clone target=~ all=1 from=beta to=me overwrite=1"),
        refused({"endpoint", "monic", "clone", "--from", "beta"}, missing("\n  <TARGET>", clone_usage)),
        refused({"endpoint", "monic", "clone", "alpha", "--all", "--from", "beta"},
                top_usage_error("the argument '<TARGET>' cannot be used with '--all'", clone_usage)),
        refused({"endpoint", "monic", "clone", "alpha"}, missing("\n  --from <FROM>", clone_usage)),
        refused({"endpoint", "monic", "clone", "a", "b", "--from", "c"},
                top_usage_error("unexpected argument 'b' found", clone_usage)),
        refused({"endpoint", "monic", "forget"},
                top_usage_error("unrecognized subcommand 'forget'", "qel endpoint monic [OPTIONS] [COMMAND]"))));

const std::string knock_usage = "qel knock [OPTIONS] [TARGET] [COMMAND]";
const std::string bare_none = " surfaces=~ for_endpoint=~ send_only=0 send_receive=0";

INSTANTIATE_TEST_SUITE_P(
    Knock, GroupCases,
    ::testing::Values(
        ok({"knock", "alpha"}, "knock target=alpha" + bare_none),
        ok({"knock"}, "knock target=~" + bare_none),
        ok({"knock", "--send-only"}, "knock target=~ surfaces=~ for_endpoint=~ send_only=1 send_receive=0"),
        ok({"knock", "alpha", "--surfaces", "msg,rc_view", "--for", "me", "--send-receive"},
           "knock target=alpha surfaces=msg,rc_view for_endpoint=me send_only=0 send_receive=1"),
        ok({"knock", "list"}, "knock target=~" + bare_none + " | list for=~ json=0"),
        ok({"knock", "list", "--for", "me", "--json"}, "knock target=~" + bare_none + " | list for=me json=1"),
        refused({"knock", "list", "--send-only"},
                top_usage_error("unexpected argument '--send-only' found", "qel knock list [OPTIONS]")),
        refused({"knock", "send"}, missing("\n  <TARGET>", "qel knock send [OPTIONS] <TARGET>")),
        ok({"knock", "send", "send"},
           "knock target=~" + bare_none + " | send target=send surfaces=~ for_endpoint=~ send_only=0 send_receive=0"),
        ok({"knock", "send", "alpha", "--send-only", "--send-receive"},
           "knock target=~" + bare_none + " | send target=alpha surfaces=~ for_endpoint=~ send_only=1 send_receive=1"),
        ok({"knock", "--surfaces", "ALL", "send", "beta"},
           "knock target=~ surfaces=ALL for_endpoint=~ send_only=0 send_receive=0 | send target=beta surfaces=~ "
           "for_endpoint=~ send_only=0 send_receive=0"),
        ok({"knock", "alpha", "send", "beta"},
           "knock target=alpha" + bare_none +
               " | send target=beta surfaces=~ for_endpoint=~ send_only=0 send_receive=0"),
        ok({"knock", "approve", "k1", "--surfaces", "msg,wake"},
           "knock target=~" + bare_none + " | approve id=k1 surfaces=msg,wake approve_requested=0 admit_node=0 monic=~"),
        ok({"knock", "approve", "k1", "--approve-requested", "--admit-node", "--monic", "a friend"},
           "knock target=~" + bare_none + " | approve id=k1 surfaces=~ approve_requested=1 admit_node=1 monic=a friend"),
        ok({"knock", "approve", "k1"},
           "knock target=~" + bare_none + " | approve id=k1 surfaces=~ approve_requested=0 admit_node=0 monic=~"),
        refused({"knock", "approve", "k1", "--approve-requested", "--surfaces", "MSG"},
                top_usage_error("the argument '--approve-requested' cannot be used with '--surfaces <S1,S2>'",
                            "qel knock approve [OPTIONS] <ID>")),
        refused({"knock", "approve"}, missing("\n  <ID>", "qel knock approve [OPTIONS] <ID>")),
        ok({"knock", "deny", "k1"}, "knock target=~" + bare_none + " | deny id=k1"),
        refused({"knock", "deny", "k1", "k2"}, top_usage_error("unexpected argument 'k2' found", "qel knock deny [OPTIONS] <ID>")),
        ok({"knock", "new-code", "--surfaces", "ALL", "--subnet", "home,work", "--subnet", "lab"},
           "knock target=~" + bare_none + " | new-code surfaces=ALL for_node=0 admit_node=0 subnet=[home,work,lab] monic=~"),
        ok({"knock", "new-code"},
           "knock target=~" + bare_none + " | new-code surfaces=~ for_node=0 admit_node=0 subnet=[] monic=~"),
        ok({"knock", "new-code", "--for-node", "--admit-node", "--subnet=home", "--monic", "m"},
           "knock target=~" + bare_none + " | new-code surfaces=~ for_node=1 admit_node=1 subnet=[home] monic=m"),
        refused({"knock", "new-code", "--surfaces", "MSG", "--surfaces", "WAKE"},
                top_usage_error("the argument '--surfaces <S1,S2|ALL>' cannot be used multiple times",
                            "qel knock new-code [OPTIONS]")),
        ok({"knock", "redeem", "c0de", "--send-only"},
           "knock target=~" + bare_none + " | redeem code=c0de send_only=1 send_receive=0"),
        refused({"knock", "redeem"}, missing("\n  <CODE>", "qel knock redeem [OPTIONS] <CODE>")),
        refused({"knock", "redeem", "c0de", "--send-only=yes"},
                top_usage_error("unexpected value 'yes' for '--send-only' found; no more were expected",
                            "qel knock redeem [OPTIONS] <CODE>")),
        refused({"knock", "alpha", "beta"}, top_usage_error("unrecognized subcommand 'beta'", knock_usage)),
        refused({"knock", "alpha", "--for", "a", "--for", "b"},
                top_usage_error("the argument '--for <ENDPOINT>' cannot be used multiple times", knock_usage))));

const std::string drive_usage = "qel shell drive [OPTIONS] <SHELL_REF> <PAYLOAD>";

INSTANTIATE_TEST_SUITE_P(
    Shell, GroupCases,
    ::testing::Values(
        ok({"shell"}, "HELP shell"),
        ok({"shell", "spawn", "bash"}, "shell | spawn adapter=bash alias=~ owner=~"),
        ok({"shell", "spawn", "bash", "--alias", "b", "--owner", "me"}, "shell | spawn adapter=bash alias=b owner=me"),
        refused({"shell", "spawn"}, missing("\n  <ADAPTER>", "qel shell spawn [OPTIONS] <ADAPTER>")),
        refused({"shell", "spawn", "bash", "zsh"},
                top_usage_error("unexpected argument 'zsh' found", "qel shell spawn [OPTIONS] <ADAPTER>")),
        ok({"shell", "list"}, "shell | list owner=~"),
        refused({"shell", "list", "x"}, top_usage_error("unexpected argument 'x' found", "qel shell list [OPTIONS]")),
        ok({"shell", "teardown", "bash-1"}, "shell | teardown shell_ref=bash-1 owner=~"),
        refused({"shell", "teardown", "bash-1", "bash-2"},
                top_usage_error("unexpected argument 'bash-2' found", "qel shell teardown [OPTIONS] <SHELL_REF>")),
        ok({"shell", "rename", "bash-1", "b"}, "shell | rename shell_ref=bash-1 alias=b owner=~"),
        refused({"shell", "rename", "bash-1"}, missing("\n  <ALIAS>", "qel shell rename [OPTIONS] <SHELL_REF> <ALIAS>")),
        ok({"shell", "cmd", "r", "op", "--owner", "bob"}, "shell | cmd shell_ref=r op=[op,--owner,bob] owner=~"),
        ok({"shell", "cmd", "r", "--owner", "bob", "op"}, "shell | cmd shell_ref=r op=[op] owner=bob"),
        ok({"shell", "cmd", "--owner", "bob", "r", "op", "a", "-x"}, "shell | cmd shell_ref=r op=[op,a,-x] owner=bob"),
        ok({"shell", "cmd", "r"}, "shell | cmd shell_ref=r op=[] owner=~"),
        ok({"shell", "cmd", "r", "--", "-op"}, "shell | cmd shell_ref=r op=[-op] owner=~"),
        refused({"shell", "cmd", "r", "-op"},
                top_usage_error("unexpected argument '-op' found", "qel shell cmd [OPTIONS] <SHELL_REF> [OP]...")),
        ok({"shell", "drive", "r", "--type", "key", "ctrl-c"},
           "shell | drive shell_ref=r drive_type=key payload=ctrl-c owner=~"),
        refused({"shell", "drive", "r", "ctrl-c"}, missing("\n  --type <DRIVE_TYPE>", drive_usage)),
        refused({"shell", "drive", "r", "--type", "key"}, missing("\n  <PAYLOAD>", drive_usage)),
        refused({"shell", "drive", "r", "--type", "k", "p", "q"}, top_usage_error("unexpected argument 'q' found", drive_usage)),
        ok({"shell", "tunnel", "r", "sideways"}, "shell | tunnel shell_ref=r direction=sideways owner=~"),
        refused({"shell", "tunnel", "r"}, missing("\n  <DIRECTION>", "qel shell tunnel [OPTIONS] <SHELL_REF> <DIRECTION>")),
        ok({"shell", "send", "r"}, "shell | send shell_ref=r text=~ file=~ owner=~"),
        ok({"shell", "send", "r", "hello there", "--file", "no/such/file"},
           "shell | send shell_ref=r text=hello there file=no/such/file owner=~"),
        refused({"shell", "send", "r", "a", "b"},
                top_usage_error("unexpected argument 'b' found", "qel shell send [OPTIONS] <SHELL_REF> [TEXT]")),
        ok({"shell", "relink", "r", "--force"}, "shell | relink shell_ref=r owner=~ force=1"),
        refused({"shell", "relink", "r", "--force=1"},
                top_usage_error("unexpected value '1' for '--force' found; no more were expected",
                            "qel shell relink [OPTIONS] <SHELL_REF>")),
        refused({"shell", "--json"},
                top_usage_error("'qel shell' requires a subcommand but one was not provided\n  [subcommands: spawn, list, "
                            "teardown, rename, cmd, drive, tunnel, send, relink, help]",
                            "qel shell [OPTIONS] <COMMAND>")),
        refused({"shell", "exec", "r"}, top_usage_error("unrecognized subcommand 'exec'", "qel shell [OPTIONS] <COMMAND>"))));

// Both spellings of the node group give the same record, field for field.
TEST(CommandGroups, DaemonAliasYieldsTheNodeRecord) {
  const std::vector<std::vector<std::string>> tails = {
      {"run", "--detached"}, {"run"}, {"start"}, {"stop", "--force"}, {"status"}, {"access"}, {"refresh"},
      {"brain", "--generation", "3", "--start-reason", "crash"}};
  for (const auto& tail : tails) {
    std::vector<std::string> node{"node"}, daemon{"daemon"};
    node.insert(node.end(), tail.begin(), tail.end());
    daemon.insert(daemon.end(), tail.begin(), tail.end());
    auto a = argparse::parse(tree(), node);
    auto b = argparse::parse(tree(), daemon);
    ASSERT_TRUE(a && b) << tail.front();
    auto ra = parse_node_action(*a->subcommand());
    auto rb = parse_node_action(*b->subcommand());
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(*ra, *rb) << tail.front();
    EXPECT_EQ(command_path(*ra), tail.front());
  }
}

// The bare knock form is settled after parsing: its refusals end the command with 1.
TEST(CommandGroups, BareKnockResolution) {
  auto knock_of = [](std::vector<std::string> words) {
    auto cli = parse_cli(tree(), words);
    EXPECT_TRUE(cli) << words.back();
    return std::get<Knock>(*cli->command);
  };
  auto send = cmd_knock_target(knock_of({"knock", "alpha", "--send-only"}));
  ASSERT_TRUE(send);
  auto* bare = std::get_if<KnockBareSend>(&*send);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->target, "alpha");
  EXPECT_TRUE(bare->send_only);
  EXPECT_FALSE(bare->send_receive);

  for (auto words : {std::vector<std::string>{"knock"}, {"knock", "--send-only"}}) {
    auto r = cmd_knock_target(knock_of(words));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("KNOCK_NO_TARGET:")) << r.error();
  }
  for (auto words : {std::vector<std::string>{"knock", "--surfaces", "ALL", "send", "beta"},
                     {"knock", "alpha", "send", "beta"}}) {
    auto r = cmd_knock_target(knock_of(words));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("KNOCK_BARE_ARGS_WITH_SUBCOMMAND:")) << r.error();
    EXPECT_NE(r.error().find("`qel knock send`"), std::string::npos) << r.error();
  }
}

// Given matches directly, the group parsers name what a definition would have had to
// supply, and refuse a name the group lacks.
TEST(CommandGroups, GroupParserSafeguards) {
  auto error_of = [](std::string_view sub, auto parse) {
    CmdDef group;
    group.name = "group";
    CmdDef chosen;
    chosen.name = std::string(sub);
    group.subs.push_back(chosen);
    Matches m(&group);
    if (!sub.empty()) m.set_subcommand(std::make_unique<Matches>(&group.subs.front()));
    auto r = parse(m);
    return r ? std::string("ok") : r.error().message;
  };
  const std::string none = "a subcommand is required but one was not provided";
  EXPECT_EQ(error_of("", parse_shell_action), none);
  EXPECT_EQ(error_of("", parse_knock_action), none);
  EXPECT_EQ(error_of("", parse_monic_command), none);
  EXPECT_EQ(error_of("", parse_notif_action), none);
  EXPECT_EQ(error_of("", parse_node_action), none);
  EXPECT_EQ(error_of("", parse_update_action), none);
  EXPECT_EQ(error_of("rename", parse_shell_action), "the following required argument was not provided: shell_ref");
  EXPECT_EQ(error_of("remove", parse_monic_command), "the following required argument was not provided: target");
  EXPECT_EQ(error_of("clone", parse_monic_command), "the following required argument was not provided: all");
  EXPECT_EQ(error_of("redeem", parse_knock_action), "the following required argument was not provided: code");
  EXPECT_EQ(error_of("dismiss", parse_notif_action), "the following required argument was not provided: notif_id");
  EXPECT_EQ(error_of("apply", parse_update_action), "the following required argument was not provided: finish");
  EXPECT_EQ(error_of("brain", parse_node_action), "the following required argument was not provided: generation");
  EXPECT_EQ(error_of("Spawn", parse_shell_action), "the subcommand 'Spawn' wasn't recognized");
  EXPECT_EQ(error_of("mutual", parse_knock_action), "the subcommand 'mutual' wasn't recognized");
  // Field-less variants read nothing.
  EXPECT_EQ(error_of("status", parse_node_action), "ok");
  EXPECT_EQ(error_of("access", parse_node_action), "ok");
}

TEST(CommandGroups, NameTestsOfTheEndpointGroups) {
  for (const char* yes : {"add", "list", "clone", "update", "remove"}) EXPECT_TRUE(monic_has_subcommand(yes)) << yes;
  for (const char* no : {"List", "lists", "", "allow", "help"}) EXPECT_FALSE(monic_has_subcommand(no)) << no;
  for (const char* yes : {"allow", "deny", "open", "remove", "revoke"}) {
    EXPECT_TRUE(endpoint_access_has_subcommand(yes)) << yes;
  }
  for (const char* no : {"Allow", "allows", "", "list"}) EXPECT_FALSE(endpoint_access_has_subcommand(no)) << no;
}

// ---- help ----

std::string top_help_of(const CmdPath& path, bool long_help) {
  return helpfmt::render_inline_markup(helpfmt::help_text(path, long_help) + "\n", false);
}

// Every help of a group: the long form of each command, then the short form where it
// differs, depth first in declaration order, hidden commands included. The rule
// subcommands of `node access` have a golden file of their own.
void collect(CmdPath path, std::string& out) {
  std::string line;
  for (const CmdDef* c : path) line += (line.empty() ? "" : " ") + c->name;
  std::string long_text = top_help_of(path, true);
  std::string short_text = top_help_of(path, false);
  out += "$ " + line + " --help\n" + long_text;
  if (short_text != long_text) out += "$ " + line + " -h\n" + short_text;
  if (line == "qel node access") return;
  for (const auto& s : path.back()->subs) {
    CmdPath p = path;
    p.push_back(&s);
    collect(p, out);
  }
}

std::string group_helps(std::vector<std::string_view> names) {
  CmdPath path{&tree()};
  for (auto n : names) {
    const CmdDef* c = path.back()->find_sub(n);
    if (!c) return "missing " + std::string(n);
    path.push_back(c);
  }
  std::string out;
  collect(path, out);
  return out;
}

std::filesystem::path top_golden_path(const std::string& group) {
  return std::filesystem::path(QEL_TEST_FIXTURES) / "help" / (group + ".txt");
}

TEST(CommandGroups, GroupHelpsMatchTheirGoldenFiles) {
  const std::vector<std::pair<std::string, std::vector<std::string_view>>> groups = {
      {"seal", {"seal"}},         {"ready", {"ready"}},     {"whoami", {"whoami"}},
      {"how-to", {"how-to"}},     {"rc", {"rc"}},           {"go", {"go"}},
      {"grant", {"grant"}},       {"notif", {"notif"}},     {"update", {"update"}},
      {"docs", {"docs"}},         {"fetch", {"fetch"}},     {"install", {"install"}},
      {"node", {"node"}},         {"spool-audit", {"spool-audit"}},
      {"endpoint-monic", {"endpoint", "monic"}},
      {"knock", {"knock"}},       {"shell", {"shell"}},
  };
  // QEL_WRITE_GOLDEN=1 rewrites the files from the current tree, for review.
  const bool write = std::getenv("QEL_WRITE_GOLDEN") != nullptr;
  for (const auto& [file, names] : groups) {
    std::string got = group_helps(names);
    if (write) {
      std::filesystem::create_directories(top_golden_path(file).parent_path());
      std::ofstream(top_golden_path(file), std::ios::binary) << got;
      continue;
    }
    EXPECT_EQ(got, qel::test::slurp(top_golden_path(file))) << file;
  }
}

// What the goldens show, stated apart so that a regenerated file cannot hide it.
TEST(CommandGroups, HelpShowsTheDocumentedTexts) {
  auto help = [](std::vector<std::string_view> names, bool long_help) {
    CmdPath path{&tree()};
    for (auto n : names) path.push_back(path.back()->find_sub(n));
    return top_help_of(path, long_help);
  };
  // Hidden arguments and commands are left out; they still parse (the tables above).
  EXPECT_EQ(help({"seal", "mint"}, true).find("from-shortform"), std::string::npos);
  EXPECT_EQ(help({"node", "run"}, true).find("detached"), std::string::npos);
  std::string node = help({"node"}, true);
  EXPECT_EQ(node.find("  brain"), std::string::npos);
  for (const char* sub : {"\n  run ", "\n  start ", "\n  stop ", "\n  status ", "\n  access ", "\n  refresh ", "\n  help "}) {
    EXPECT_NE(node.find(sub), std::string::npos) << sub;
  }
  // Own switches stand in for the global one, with their own help or none.
  std::string list = help({"knock", "list"}, true);
  EXPECT_NE(list.find("\n      --json\n"), std::string::npos) << list;
  EXPECT_EQ(list.find("Emit machine-readable JSON"), std::string::npos);
  std::string audit = help({"spool-audit"}, true);
  EXPECT_NE(audit.find("--json  Emit the audit rows as JSON (default: a human table)\n"), std::string::npos) << audit;
  EXPECT_EQ(audit.find("Emit machine-readable JSON"), std::string::npos);
  // Arguments without help are listed by name alone.
  EXPECT_NE(help({"grant", "revoke"}, true).find("\n  <CAPABILITY>\n  <AGENT>\n"), std::string::npos);
  EXPECT_NE(help({"shell", "list"}, true).find("\n      --owner <OWNER>\n"), std::string::npos);
  // The long form of rc shows both paragraphs of --code; the short form one line.
  EXPECT_NE(help({"rc"}, true).find("The engine room is the one that does."), std::string::npos);
  EXPECT_EQ(help({"rc"}, false).find("The engine room is the one that does."), std::string::npos);
  // Defaults and the one short letter.
  EXPECT_NE(help({"node", "brain"}, true).find("[default: 0]"), std::string::npos);
  EXPECT_NE(help({"node", "brain"}, true).find("[default: cold]"), std::string::npos);
  EXPECT_NE(help({"update"}, false).find("\n  -c, --core-only"), std::string::npos);
  // Texts with double quotes inside them.
  EXPECT_NE(help({"endpoint", "monic", "add"}, true)
                .find(R"(e.g. [{"kind":"sender","pattern":"mallory"}]. A pattern is a case-insensitive substring )"
                      R"(unless you add "regex":true)"),
            std::string::npos);
  EXPECT_NE(help({"shell"}, true).find(R"(registered kind="shell" adapter)"), std::string::npos);
  EXPECT_NE(help({"update", "fetch"}, true).find(R"(The one-shot "get me to the latest")"), std::string::npos);
}

}  // namespace
}  // namespace qel::cli
