// The command line builds only the command its words name. Whatever the words, what
// the parse gives (record, help text, version or error report) must be what the
// whole tree gives.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/args/helpfmt.hpp"
#include "cli/core/defs.hpp"
#include "cli/core/dispatch.hpp"

namespace qel::cli {
namespace {

using argparse::CmdDef;

// What a parse leaves to print, in one comparable text.
std::string outcome(const CmdDef& root, const std::vector<std::string>& words) {
  auto cli = parse_cli(root, words);
  if (cli) return std::string("parsed ") + (cli->json ? "json " : "") + (cli->command ? "command" : "none");
  const auto& e = cli.error();
  if (e.kind == argparse::ErrorKind::DisplayVersion) return "version";
  if (e.is_display()) return "help\n" + helpfmt::help_text(e.path, e.long_help);
  return "error\n" + helpfmt::error_report(e);
}

// Every command path below the root, as words.
void paths(const CmdDef& c, std::vector<std::string>& prefix, std::vector<std::vector<std::string>>& out) {
  for (const CmdDef& s : c.subs) {
    prefix.push_back(s.name);
    out.push_back(prefix);
    paths(s, prefix, out);
    prefix.pop_back();
  }
}

TEST(LazyTree, EveryCommandLineReadsAsWithTheWholeTree) {
  const CmdDef whole = completed_cli();
  std::vector<std::vector<std::string>> cmds;
  std::vector<std::string> prefix;
  paths(whole, prefix, cmds);
  ASSERT_GT(cmds.size(), 25u);

  std::vector<std::vector<std::string>> lines = {
      {},
      {"--version"},
      {"-V"},
      {"--help"},
      {"-h"},
      {"--json"},
      {"help"},
      {"help", "send"},
      {"help", "node", "access"},
      {"help", "nosuch"},
      {"sned", "bob"},
      {"--bogus"},
      {"--json", "send"},
      {"send", "--bogus", "bob"},
      {"send", "bob", "hello"},
      {"--json", "endpoint", "list"},
      {"endpoint", "nosuch"},
      {"node", "access", "allow"},
      {"--", "send"},
      {"-", "send"},
  };
  for (const auto& c : cmds) {
    lines.push_back(c);
    auto help = c;
    help.push_back("--help");
    lines.push_back(help);
    auto short_help = c;
    short_help.push_back("-h");
    lines.push_back(short_help);
    auto bad = c;
    bad.push_back("--no-such-option");
    lines.push_back(bad);
    std::vector<std::string> via_help{"help"};
    via_help.insert(via_help.end(), c.begin(), c.end());
    lines.push_back(via_help);
  }
  for (const auto& words : lines) {
    std::string shown;
    for (const auto& w : words) shown += w + " ";
    SCOPED_TRACE(shown);
    EXPECT_EQ(outcome(completed_cli_for(words), words), outcome(whole, words));
  }
}

TEST(LazyTree, OnlyTheNamedCommandIsCompleted) {
  const std::vector<std::string> words = {"send", "bob", "hi"};
  CmdDef root = completed_cli_for(words);
  const CmdDef* send = root.find_sub("send");
  ASSERT_TRUE(send);
  EXPECT_FALSE(send->args.empty());
  const CmdDef* endpoint = root.find_sub("endpoint");
  ASSERT_TRUE(endpoint);
  EXPECT_TRUE(endpoint->subs.empty());
  // The version switch needs no command at all.
  CmdDef bare = completed_cli_for(std::vector<std::string>{"--version"});
  for (const CmdDef& c : bare.subs) EXPECT_TRUE(c.subs.empty() && c.args.empty()) << c.name;
}

}  // namespace
}  // namespace qel::cli
