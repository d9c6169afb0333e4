// The helps of the endpoint, subnet, adapter, node access, api, serve and msg groups
// against their golden files, and the points of those helps that matter most, stated
// apart so that a regenerated file cannot hide them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/defs_cases.hpp"
#include "support/files.hpp"

namespace qel::cli {
namespace {

using argparse::CmdDef;
using argparse::CmdPath;

std::string help_of(const CmdPath& path, bool long_help) {
  return helpfmt::render_inline_markup(helpfmt::help_text(path, long_help) + "\n", false);
}

CmdPath path_of(const std::vector<std::string>& names) {
  CmdPath path{&defs_cases::tree()};
  for (const auto& n : names) {
    const CmdDef* c = path.back()->find_sub(n);
    if (!c) {
      ADD_FAILURE() << "no command " << n;
      break;
    }
    path.push_back(c);
  }
  return path;
}

std::string help(const std::vector<std::string>& names, bool long_help) { return help_of(path_of(names), long_help); }

// The long help of each command, then the short one where it differs, depth first in
// declaration order, hidden commands included; `skip` names subtrees kept elsewhere.
void collect(CmdPath path, const std::set<std::string>& skip, std::string& out) {
  std::string line;
  for (const CmdDef* c : path) line += (line.empty() ? "" : " ") + c->name;
  std::string long_text = help_of(path, true);
  std::string short_text = help_of(path, false);
  out += "$ " + line + " --help\n" + long_text;
  if (short_text != long_text) out += "$ " + line + " -h\n" + short_text;
  for (const auto& s : path.back()->subs) {
    if (skip.contains(line + " " + s.name)) continue;
    CmdPath p = path;
    p.push_back(&s);
    collect(p, skip, out);
  }
}

std::filesystem::path golden_path(const std::string& group) {
  return std::filesystem::path(QEL_TEST_FIXTURES) / "help" / (group + ".txt");
}

TEST(GroupHelp, MatchesTheGoldenFiles) {
  struct Group {
    std::string file;
    std::vector<std::string> names;
    std::set<std::string> skip;
  };
  const std::vector<Group> groups = {
      {"subnet", {"subnet"}, {}},
      // The monic subgroup has a file of its own.
      {"endpoint", {"endpoint"}, {"qel endpoint monic"}},
      {"adapter", {"adapter"}, {}},
      {"node-access", {"node", "access"}, {}},
      {"api", {"api"}, {}},
      {"serve", {"serve"}, {}},
      {"msg", {"msg"}, {}},
  };
  // QEL_WRITE_GOLDEN=1 rewrites the files from the current tree, for review.
  const bool write = std::getenv("QEL_WRITE_GOLDEN") != nullptr;
  for (const auto& g : groups) {
    std::string got;
    collect(path_of(g.names), g.skip, got);
    if (write) {
      std::filesystem::create_directories(golden_path(g.file).parent_path());
      std::ofstream(golden_path(g.file), std::ios::binary) << got;
      continue;
    }
    EXPECT_EQ(got, qel::test::slurp(golden_path(g.file))) << g.file;
  }
}

// The subcommand names of a help listing, in order.
std::vector<std::string> listed(const std::string& text) {
  std::vector<std::string> names;
  auto at = text.find("\nCommands:\n");
  if (at == std::string::npos) return names;
  std::istringstream in(text.substr(at + 11));
  std::string row;
  while (std::getline(in, row) && row.starts_with("  ")) {
    auto end = row.find(' ', 2);
    names.push_back(row.substr(2, end - 2));
  }
  return names;
}

TEST(GroupHelp, ListingsFollowDeclarationOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(listed(help({"endpoint"}, false)),
            (V{"list", "create", "start", "resume", "auto-start", "fork", "suspend", "wake", "shutdown", "stop",
               "rename", "gc", "purge", "digest", "access", "engine-room", "description", "role", "monic",
               "trust-warning", "help"}));
  EXPECT_EQ(listed(help({"endpoint", "access"}, false)), (V{"allow", "deny", "remove", "revoke", "open", "help"}));
  EXPECT_EQ(listed(help({"endpoint", "trust-warning"}, false)), (V{"show", "set", "reset", "help"}));
  EXPECT_EQ(listed(help({"subnet"}, false)), (V{"status", "create", "show-code", "join", "leave", "prune", "revoke",
                                                "detach", "attach", "notify", "help"}));
  EXPECT_EQ(listed(help({"adapter"}, false)),
            (V{"add", "remove", "list", "version", "hints", "create-profile", "delete-profile", "get-string",
               "digest-proof", "translate-proof", "set-string", "update", "use", "service", "help"}));
  EXPECT_EQ(listed(help({"node", "access"}, false)), (V{"allow", "deny", "remove", "help"}));
  EXPECT_EQ(listed(help({"daemon", "access"}, false)), (V{"allow", "deny", "remove", "help"}));
  // The hidden lan-firewall is not listed.
  EXPECT_EQ(listed(help({"serve"}, false)), (V{"add", "rm", "list", "lan", "help"}));
  EXPECT_EQ(listed(help({"msg"}, false)), (V{"show", "help"}));
  EXPECT_EQ(listed(help({"api", "seal"}, false)), (V{"describe", "verify", "help"}));
  EXPECT_EQ(listed(help({"api"}, false)).size(), api_verb_count + 1);
}

TEST(GroupHelp, ShowsWhatTheDeclarationsSay) {
  // The replaced group help is the one shown.
  EXPECT_TRUE(help({"endpoint", "monic"}, false)
                  .starts_with("Reactionary strings which reveal helpful context when detected in this endpoint's "
                               "session\n"));
  EXPECT_TRUE(help({"endpoint", "access"}, true).starts_with("Access rules and posture, roster-first.\n\nBare access"));
  // Arguments without help are listed by name alone.
  EXPECT_NE(help({"endpoint", "access", "deny"}, true).find("\n      --admit-node\n"), std::string::npos);
  EXPECT_NE(help({"endpoint", "access", "revoke"}, true).find("\n  <ENDPOINT>\n  <NODE>\n"), std::string::npos);
  EXPECT_NE(help({"endpoint", "access", "open"}, true).find("\n  <ENDPOINT>\n"), std::string::npos);
  EXPECT_NE(help({"adapter", "delete-profile"}, true).find("\n  <ADAPTER>\n  [NAME]\n"), std::string::npos);
  EXPECT_NE(help({"adapter", "remove"}, true).find("\n  <NAME>\n"), std::string::npos);
  EXPECT_NE(help({"node", "access", "deny"}, true).find("\n      --for <ENDPOINT>\n"), std::string::npos);
  EXPECT_NE(help({"node", "access", "remove"}, true).find("\n      --for <ENDPOINT>\n"), std::string::npos);
  EXPECT_NE(help({"node", "access", "allow"}, true)
                .find("--for <ENDPOINT>        Edit this endpoint's own rules instead of the node-wide tier\n"),
            std::string::npos);
  // Value names that are not the id in upper case.
  EXPECT_NE(help({"endpoint", "create"}, true).find("--cwd <DIR>"), std::string::npos);
  EXPECT_NE(help({"endpoint", "start"}, true).find("--cwd <DIR>"), std::string::npos);
  EXPECT_NE(help({"endpoint", "access", "allow"}, true).find("--surfaces <S1,S2|ALL>"), std::string::npos);
  EXPECT_NE(help({"endpoint", "access", "allow"}, true).find("--origin <user|agent>"), std::string::npos);
  EXPECT_NE(help({"api", "bind"}, true).find("--set-session-id <BIND_SESSION>"), std::string::npos);
  // An optional positional, and defaults named only in words.
  EXPECT_NE(help({"adapter", "add"}, true).find("Usage: qel adapter add [OPTIONS] [PATH]\n"), std::string::npos);
  EXPECT_EQ(help({"adapter", "add"}, true).find("[default:"), std::string::npos);
  // Defaults that the parser applies are shown; word lists too.
  EXPECT_NE(help({"api", "bind"}, true).find("[default: live_agent]"), std::string::npos);
  EXPECT_NE(help({"api", "state"}, true).find("\n  <STATE>  [possible values: busy, idle]\n"), std::string::npos);
  // The proof options come last.
  std::string state = help({"api", "state"}, true);
  EXPECT_LT(state.find("--mid"), state.find("--token <TOKEN>"));
  EXPECT_LT(state.find("--token <TOKEN>"), state.find("--session-id <SESSION_ID>"));
  // -h and --help differ where a long help exists, for commands and arguments alike.
  EXPECT_EQ(help({"endpoint", "digest"}, false).find("THIS MACHINE ONLY"), std::string::npos);
  EXPECT_NE(help({"endpoint", "digest"}, true).find("THIS MACHINE ONLY"), std::string::npos);
  EXPECT_EQ(help({"serve", "lan"}, false).find("OFF BY DEFAULT"), std::string::npos);
  EXPECT_NE(help({"serve", "lan"}, true).find("OFF BY DEFAULT"), std::string::npos);
  EXPECT_NE(help({"api", "access-node-surface-mode"}, true)
                .find("Set this node's own posture for ONE control surface.\n\nOnly this node's engine room"),
            std::string::npos);
  // The hidden subcommand has its own help all the same.
  EXPECT_TRUE(help({"serve", "lan-firewall"}, true).starts_with("Privileged, fresh-state admission helper."));
}

// What a Linux user reads in any help: where the docs are, what create does, and no
// facility of another platform.
TEST(GroupHelp, NamesThisPlatformsThingsAndCommandsThatExist) {
  const std::string root = help({}, false);
  EXPECT_EQ(root.substr(0, root.find('\n')),
            "qel — a harness-independent core for an agent ecosystem: inter-agent messaging, live-agent lifecycle, "
            "terminal hosting, P2P networking, seamless self-update. Docs: qel docs (qel docs url prints this node's "
            "address for them)");
  EXPECT_TRUE(help({"endpoint", "create"}, false)
                  .starts_with("Create a NEW endpoint (no session yet: start one with qel endpoint start <id> or qel "
                               "go <id>)\n"))
      << help({"endpoint", "create"}, false);
  std::string all;
  collect(CmdPath{&defs_cases::tree()}, {}, all);
  for (const char* other : {"Windows", "PowerShell", "UAC", "netsh", "schtasks", "conhost", ".cmd ", "%APPDATA%",
                            "registry key", "Hello PIN", "127.0.0.1:5474"}) {
    auto at = all.find(other);
    EXPECT_EQ(at, std::string::npos) << other << " in: "
                                     << (at == std::string::npos ? "" : all.substr(all.rfind("\n$ ", at), 200));
  }
}

}  // namespace
}  // namespace qel::cli
