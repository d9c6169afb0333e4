// The `qel shell` group: its nine subcommands with their arguments and the typed
// record of a chosen one, each verb in its own file.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <type_traits>
#include <string>
#include <variant>
#include <vector>

#include "cli/args/argparse.hpp"
#include "cli/core/verb_table.hpp"
#include "platform/result.hpp"

namespace qel::cli {

struct ShellSpawn {
  std::string adapter;
  std::optional<std::string> alias;
  std::optional<std::string> owner;
  bool operator==(const ShellSpawn&) const = default;
};
struct ShellList {
  std::optional<std::string> owner;
  bool operator==(const ShellList&) const = default;
};
struct ShellTeardown {
  std::string shell_ref;
  std::optional<std::string> owner;
  bool operator==(const ShellTeardown&) const = default;
};
struct ShellRename {
  std::string shell_ref;
  std::string alias;
  std::optional<std::string> owner;
  bool operator==(const ShellRename&) const = default;
};
struct ShellCmd {
  std::string shell_ref;
  std::vector<std::string> op;  // the op and its arguments, every word after the reference
  std::optional<std::string> owner;
  bool operator==(const ShellCmd&) const = default;
};
struct ShellDrive {
  std::string shell_ref;
  std::string drive_type;  // `--type`
  std::string payload;
  std::optional<std::string> owner;
  bool operator==(const ShellDrive&) const = default;
};
struct ShellTunnel {
  std::string shell_ref;
  std::string direction;  // `send` or `recv` for the handler to judge
  std::optional<std::string> owner;
  bool operator==(const ShellTunnel&) const = default;
};
struct ShellSend {
  std::string shell_ref;
  std::optional<std::string> text;
  std::optional<std::filesystem::path> file;
  std::optional<std::string> owner;
  bool operator==(const ShellSend&) const = default;
};
struct ShellRelink {
  std::string shell_ref;
  std::optional<std::string> owner;
  bool force = false;
  bool operator==(const ShellRelink&) const = default;
};
using ShellAction = std::variant<ShellSpawn, ShellList, ShellTeardown, ShellRename, ShellCmd, ShellDrive, ShellTunnel,
                                 ShellSend, ShellRelink>;

// The verbs, one file each (spawn.cpp, list.cpp, ...).
const argparse::Form<ShellSpawn>& verb_form(std::type_identity<ShellSpawn>);
const argparse::Form<ShellList>& verb_form(std::type_identity<ShellList>);
const argparse::Form<ShellTeardown>& verb_form(std::type_identity<ShellTeardown>);
const argparse::Form<ShellRename>& verb_form(std::type_identity<ShellRename>);
const argparse::Form<ShellCmd>& verb_form(std::type_identity<ShellCmd>);
const argparse::Form<ShellDrive>& verb_form(std::type_identity<ShellDrive>);
const argparse::Form<ShellTunnel>& verb_form(std::type_identity<ShellTunnel>);
const argparse::Form<ShellSend>& verb_form(std::type_identity<ShellSend>);
const argparse::Form<ShellRelink>& verb_form(std::type_identity<ShellRelink>);
int verb_run(const ShellSpawn& a, const Invocation& inv);
int verb_run(const ShellList& a, const Invocation& inv);
int verb_run(const ShellTeardown& a, const Invocation& inv);
int verb_run(const ShellRename& a, const Invocation& inv);
int verb_run(const ShellCmd& a, const Invocation& inv);
int verb_run(const ShellDrive& a, const Invocation& inv);
int verb_run(const ShellTunnel& a, const Invocation& inv);
int verb_run(const ShellSend& a, const Invocation& inv);
int verb_run(const ShellRelink& a, const Invocation& inv);

// The matches of `qel shell`, holding its chosen subcommand.
qel::Result<ShellAction, argparse::ParseError> parse_shell_action(argparse::Matches& shell);

// The subcommand's name ("spawn", "cmd", ...).
std::string command_path(const ShellAction& action);

}  // namespace qel::cli
