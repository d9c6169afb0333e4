// The root command and the top-level commands, listed by `Commands`: names, aliases,
// visibility, whether they take a subcommand, and their help texts, each from its
// own file. Arguments come from the definers.
#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <variant>

#include "cli/core/commands.hpp"
#include "cli/core/defs.hpp"

namespace qel::cli::defs {

using argparse::Arg;
using argparse::CmdDef;
using argparse::SubMode;

namespace {

CmdDef root_command() {
  CmdDef root;
  root.name = std::string(program_name);
  root.version = std::string(program_version);
  root.sub_mode = SubMode::Optional;
  root.help =
      "qel — a harness-independent core for an agent ecosystem: inter-agent messaging, live-agent lifecycle, "
      "terminal hosting, P2P networking, seamless self-update. Docs: qel docs (qel docs url prints this node's "
      "address for them)";
  root.args.push_back(
      Arg::flag("json")
          .value_name("JSON")
          .global()
          .help("Emit machine-readable JSON instead of the human view. Honored by the read/status commands (list, "
                "whoami, status, description, role, the *-list queries, how-to); action commands ignore it"));
  return root;
}

// Names and help texts only: the definers complete arguments and subcommands.
void keep_head(CmdDef& c) {
  c.args.clear();
  c.subs.clear();
  // update: its own switches and a subcommand exclude each other.
  c.args_conflict_with_subcommands = c.name == "update";
}

// A command's definition by its place in `Commands`, the others left unbuilt.
template <std::size_t... I>
CmdDef head_at(std::size_t at, std::index_sequence<I...>) {
  CmdDef out;
  (void)((at == I ? (out = form_of<std::variant_alternative_t<I, Commands>>().def, true) : false) || ...);
  return out;
}

constexpr std::array<std::string_view, std::variant_size_v<Commands>> kCommandNames = {
    "send",  "ring",  "seal",   "ready", "whoami", "subnet", "how-to", "endpoint", "rc",
    "go",    "grant", "adapter", "shell", "notif",  "update", "docs",   "serve",    "msg",
    "fetch", "install", "api",   "node",  "knock",  "qel",    "spool-audit"};

void complete(CmdDef& root, std::string_view command) {
  if (CmdDef* c = root.find_sub(command)) {
    // Definers of one command run in their registered order (node's access follows node).
    for (const auto& d : group_definers())
      if (d.command == c->name) d.define(*c);
  }
  argparse::finalize(root);
}

}  // namespace

CmdDef top_level_tree() {
  CmdDef root = root_command();
  root.subs = verb_defs<Commands>();
  for (CmdDef& c : root.subs) keep_head(c);
  return root;
}

std::span<const std::string_view> command_names() { return kCommandNames; }

std::optional<CmdDef> build_cli_only(std::string_view command) {
  auto at = std::find(kCommandNames.begin(), kCommandNames.end(), command);
  if (at == kCommandNames.end()) return std::nullopt;
  CmdDef root = root_command();
  root.subs.push_back(head_at(static_cast<std::size_t>(at - kCommandNames.begin()),
                              std::make_index_sequence<std::variant_size_v<Commands>>{}));
  keep_head(root.subs.back());
  complete(root, command);
  return root;
}

CmdDef build_cli() {
  CmdDef root = top_level_tree();
  for (const auto& d : group_definers()) {
    if (CmdDef* c = root.find_sub(d.command)) d.define(*c);
  }
  argparse::finalize(root);
  return root;
}

CmdDef build_cli_for(std::string_view command) {
  CmdDef root = top_level_tree();
  complete(root, command);
  return root;
}

}  // namespace qel::cli::defs
