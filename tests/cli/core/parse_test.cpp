// The command line as the parser sees it: argv -> parsed record, or exit code and the
// exact text printed.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/core/commands.hpp"
#include "cli/core/defs.hpp"
#include "cli/core/dispatch.hpp"
#include "cli/args/helpfmt.hpp"

namespace qel::cli {
namespace {
namespace parse_test {

using argparse::ErrorKind;

std::string opt(const std::optional<std::string>& v) { return v ? *v : "~"; }

std::string duration(const DurationValue& d) {
  return std::to_string(d.amount) + (d.unit == DurationValue::Unit::Seconds ? "s" : "m");
}

// A short canonical form of a parsed command line.
std::string describe(const Cli& cli) {
  std::ostringstream o;
  if (cli.json) o << "json ";
  if (!cli.command) return o.str() + "none";
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Send>) {
          o << "send target=" << c.target << " from=" << opt(c.from) << " flags=" << c.idle_only << c.active_only
            << c.ephemeral << c.prefer_native << c.force_native << c.seal << c.user_msg
            << " json_payload=" << opt(c.json_payload) << " subnet=" << opt(c.subnet) << " ttl=" << opt(c.ttl)
            << " reply_to=" << opt(c.reply_to) << " attachment=[";
          for (std::size_t i = 0; i < c.attachment.size(); ++i) o << (i ? "," : "") << c.attachment[i].string();
          o << "]";
        } else if constexpr (std::is_same_v<T, Ring>) {
          o << "ring target=" << c.target << " from=" << opt(c.from) << " timeout=" << duration(c.timeout);
        } else if constexpr (std::is_same_v<T, Node>) {
          o << "node" << (c.command ? " " + command_path(*c.command) : std::string());
        } else if constexpr (std::is_same_v<T, Qel>) {
          o << "qel";
        } else if constexpr (std::is_same_v<T, Whoami>) {
          o << "whoami";
        } else if constexpr (std::is_same_v<T, Subnet>) {
          o << "subnet" << (c.command ? " " + command_path(*c.command) : std::string());
        } else if constexpr (std::is_same_v<T, Docs>) {
          o << "docs" << (c.command ? " url" : "");
        } else {
          o << "other";
        }
      },
      *cli.command);
  return o.str();
}

struct Outcome {
  int code = 0;
  std::string out;  // the record, or what goes to standard output
  std::string err;  // what goes to standard error
};

Outcome run(std::vector<std::string> words) {
  auto root = completed_cli();
  auto cli = parse_cli(root, words);
  if (cli) return {0, describe(*cli), ""};
  const auto& e = cli.error();
  if (e.kind == ErrorKind::DisplayVersion) return {0, "qel 0.69.0\n", ""};
  if (e.is_display()) return {0, helpfmt::help_text(e.path, e.long_help) + "\n", ""};
  return {2, "", helpfmt::error_report(e)};
}

std::string usage_error(const std::string& message, const std::string& usage) {
  return "error: " + message + "\n\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
}

const std::string send_usage = "qel send [OPTIONS] <TARGET>";
const std::string ring_usage = "qel ring [OPTIONS] <TARGET>";
const std::string send_default_tail = " json_payload=~ subnet=~ ttl=~ reply_to=~ attachment=[]";

struct Case {
  std::vector<std::string> argv;
  int code;
  std::string out;
  std::string err;
};

class ParseCases : public ::testing::TestWithParam<Case> {};

TEST_P(ParseCases, ArgvToRecordOrError) {
  const Case& c = GetParam();
  Outcome o = run(c.argv);
  EXPECT_EQ(o.code, c.code);
  EXPECT_EQ(o.out, c.out);
  EXPECT_EQ(o.err, c.err);
  // The tree of the named command alone, which the command line tries first, gives the
  // same command wherever it gives one, and none where the whole tree gives none.
  if (c.argv.empty()) return;
  if (auto only = defs::build_cli_only(c.argv[0])) {
    auto quick = parse_cli(*only, c.argv);
    if (quick && quick->command) {
      EXPECT_EQ(c.code, 0);
      EXPECT_EQ(describe(*quick), c.out);
    }
  }
}

// The name list that finds a command without building the others follows `Commands`.
TEST(Parse, CommandNamesFollowTheCommandRecords) {
  auto tree = defs::top_level_tree();
  ASSERT_EQ(tree.subs.size(), defs::command_names().size());
  for (std::size_t i = 0; i < tree.subs.size(); ++i) {
    EXPECT_EQ(tree.subs[i].name, defs::command_names()[i]);
    auto only = defs::build_cli_only(tree.subs[i].name);
    ASSERT_TRUE(only.has_value());
    ASSERT_EQ(only->subs.size(), 1u);
    EXPECT_EQ(only->subs[0].name, tree.subs[i].name);
    EXPECT_EQ(only->subs[0].help, tree.subs[i].help);
  }
  EXPECT_FALSE(defs::build_cli_only("--json"));
  EXPECT_FALSE(defs::build_cli_only("help"));
}

INSTANTIATE_TEST_SUITE_P(
    TopLevel, ParseCases,
    ::testing::Values(
        Case{{}, 0, "none", ""},
        Case{{"--json"}, 0, "json none", ""},
        Case{{"qel"}, 0, "qel", ""},
        Case{{"whoami", "--json"}, 0, "json whoami", ""},
        Case{{"--json", "whoami"}, 0, "json whoami", ""},
        Case{{"daemon"}, 0, "node", ""},
        Case{{"node"}, 0, "node", ""},
        Case{{"subnet"}, 0, "subnet", ""},
        Case{{"--version"}, 0, "qel 0.69.0\n", ""},
        Case{{"-V"}, 0, "qel 0.69.0\n", ""},
        Case{{"--bogus"}, 2, "", usage_error("unexpected argument '--bogus' found", "qel [OPTIONS] [COMMAND]")},
        Case{{"frobnicate"}, 2, "", usage_error("unrecognized subcommand 'frobnicate'", "qel [OPTIONS] [COMMAND]")},
        Case{{"send", "-V"}, 2, "", usage_error("unexpected argument '-V' found", send_usage)},
        Case{{"--json", "whoami", "--json"}, 2, "",
             usage_error("the argument '--json' cannot be used multiple times", "qel whoami [OPTIONS]")},
        Case{{"help", "nope"}, 2, "", usage_error("unrecognized subcommand 'nope'", "qel [OPTIONS] [COMMAND]")}));

INSTANTIATE_TEST_SUITE_P(
    SendAndRing, ParseCases,
    ::testing::Values(
        Case{{"send", "bob"}, 0, "send target=bob from=~ flags=0000000" + send_default_tail, ""},
        Case{{"send", "bob", "--deferred"}, 0, "send target=bob from=~ flags=0100000" + send_default_tail, ""},
        Case{{"send", "--from=alice", "bob", "--ephemeral"}, 0,
             "send target=bob from=alice flags=0010000" + send_default_tail, ""},
        Case{{"send", "bob", "--attachment", "a", "--attachment", "b", "--attachment", "c"}, 0,
             "send target=bob from=~ flags=0000000 json_payload=~ subnet=~ ttl=~ reply_to=~ attachment=[a,b,c]", ""},
        Case{{"send", "bob", "--attachment", "a", "--ttl", "2d", "--seal", "--subnet", "s1"}, 0,
             "send target=bob from=~ flags=0000010 json_payload=~ subnet=s1 ttl=2d reply_to=~ attachment=[a]", ""},
        Case{{"send", "-", "--json-payload", "-"}, 0,
             "send target=- from=~ flags=0000000 json_payload=- subnet=~ ttl=~ reply_to=~ attachment=[]", ""},
        Case{{"send", "--", "--weird"}, 0, "send target=--weird from=~ flags=0000000" + send_default_tail, ""},
        Case{{"send", "bob", "--json"}, 0, "json send target=bob from=~ flags=0000000" + send_default_tail, ""},
        Case{{"send"}, 2, "", usage_error("the following required arguments were not provided:\n  <TARGET>", send_usage)},
        Case{{"send", "bob", "--deferred", "--idle-only"}, 2, "",
             usage_error("the argument '--active-only' cannot be used with '--idle-only'", send_usage)},
        Case{{"send", "bob", "--idle-only", "--active-only"}, 2, "",
             usage_error("the argument '--idle-only' cannot be used with '--active-only'", send_usage)},
        Case{{"send", "bob", "--force-native", "--prefer-native"}, 2, "",
             usage_error("the argument '--force-native' cannot be used with '--prefer-native'", send_usage)},
        Case{{"send", "bob", "--subnet", "s1"}, 2, "",
             usage_error("the following required arguments were not provided:\n  --seal", send_usage)},
        Case{{"send", "bob", "--ttl", "5m"}, 2, "",
             usage_error("the following required arguments were not provided:\n  --attachment <PATH>",
                         send_usage)},
        Case{{"send", "bob", "--seal=yes"}, 2, "",
             usage_error("unexpected value 'yes' for '--seal' found; no more were expected", send_usage)},
        Case{{"send", "bob", "--seal", "--seal"}, 2, "",
             usage_error("the argument '--seal' cannot be used multiple times", send_usage)},
        Case{{"send", "bob", "--from", "a", "--from", "b"}, 2, "",
             usage_error("the argument '--from <FROM>' cannot be used multiple times", send_usage)},
        Case{{"send", "bob", "--from"}, 2, "",
             usage_error("a value is required for '--from <FROM>' but none was supplied", send_usage)},
        Case{{"send", "bob", "--from", "--seal"}, 2, "",
             usage_error("a value is required for '--from <FROM>' but none was supplied", send_usage)},
        Case{{"send", "bob", "--attachment", ""}, 2, "",
             usage_error("a value is required for '--attachment <PATH>' but none was supplied", send_usage)},
        Case{{"send", "bob", "-5"}, 2, "", usage_error("unexpected argument '-5' found", send_usage)},
        Case{{"send", "bob", "carol"}, 2, "", usage_error("unexpected argument 'carol' found", send_usage)},
        Case{{"send", std::string("b\xff")}, 2, "",
             usage_error("invalid UTF-8 was detected in one or more arguments", send_usage)},
        Case{{"ring", "bob"}, 0, "ring target=bob from=~ timeout=30m", ""},
        Case{{"ring", "bob", "--timeout", "90s"}, 0, "ring target=bob from=~ timeout=90s", ""},
        Case{{"ring", "bob", "--timeout=2m"}, 0, "ring target=bob from=~ timeout=2m", ""},
        Case{{"ring", "bob", "--timeout", "45", "--from", "al"}, 0, "ring target=bob from=al timeout=45m", ""},
        Case{{"ring", "bob", "--timeout", "5h"}, 2, "",
             usage_error("invalid value '5h' for '--timeout <TIMEOUT>': invalid timeout \"5h\": use a number of "
                         "minutes (30), or a number with an explicit unit (90s, 2m)",
                         ring_usage)},
        Case{{"ring", "bob", "--timeout", "99999999999999999999m"}, 2, "",
             usage_error("invalid value '99999999999999999999m' for '--timeout <TIMEOUT>': invalid timeout "
                         "\"99999999999999999999m\": the value does not fit",
                         ring_usage)}));

// Commands whose arguments are defined elsewhere still name what is missing.
// A definition and its reader that disagree (here: `ready` with no arguments defined)
// give the reader's guard error, named by id, as a usage error of that command.
TEST(Parse, ConversionGuardsAreUsageErrorsOfTheirCommand) {
  auto bare = defs::top_level_tree();
  argparse::finalize(bare);
  std::vector<std::string> words{"ready"};
  auto cli = parse_cli(bare, words);
  ASSERT_FALSE(cli);
  EXPECT_EQ(cli.error().kind, ErrorKind::MissingRequiredArgument);
  EXPECT_EQ(helpfmt::error_report(cli.error()),
            usage_error("the following required argument was not provided: id", "qel ready [OPTIONS]"));
}

TEST(Parse, HelpForms) {
  auto help_of = [](std::vector<std::string> argv) { return run(std::move(argv)).out; };
  // -h is the short help, --help and the help subcommand the long one.
  EXPECT_EQ(help_of({"ring", "--help"}), help_of({"help", "ring"}));
  EXPECT_NE(help_of({"ring", "--help"}), help_of({"ring", "-h"}));
  EXPECT_EQ(help_of({"send", "-h"}), help_of({"send", "--help"}));
  // Help wins over what follows it, not over what came before.
  EXPECT_EQ(run({"send", "--help", "--bogus"}).code, 0);
  EXPECT_EQ(run({"send", "--bogus", "--help"}).code, 2);
  // A command that needs a subcommand shows its help when given bare.
  Outcome seal = run({"seal"});
  EXPECT_EQ(seal.code, 0);
  EXPECT_TRUE(seal.out.starts_with("Wax seals: mint a citable proof of user authority over content\n"));
  // The help lists neither the hidden alias nor hidden commands.
  EXPECT_EQ(help_of({"send", "--help"}).find("\n      --deferred"), std::string::npos);
  EXPECT_EQ(help_of({"--help"}).find("spool-audit"), std::string::npos);
  EXPECT_NE(help_of({"ring", "-h"}).find("[default: 30]"), std::string::npos);
}

}  // namespace parse_test
}  // namespace
}  // namespace qel::cli
