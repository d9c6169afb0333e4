// The `qel endpoint monic` group: its five subcommands with their arguments, the typed
// record of a chosen subcommand, and its name test.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/args/argparse.hpp"

namespace qel::cli {

struct MonicList {
  std::optional<std::string> owner;
  bool operator==(const MonicList&) const = default;
};
struct MonicAdd {
  std::optional<std::string> target;
  std::optional<std::string> triggers;  // JSON text, unchecked here
  bool batch = false;
  std::optional<std::string> owner;
  bool operator==(const MonicAdd&) const = default;
};
struct MonicUpdate {
  std::optional<std::string> target;
  std::optional<std::string> triggers;
  bool batch = false;
  std::optional<std::string> owner;
  bool operator==(const MonicUpdate&) const = default;
};
struct MonicRemove {
  std::string target;
  std::optional<std::string> owner;
  bool operator==(const MonicRemove&) const = default;
};
struct MonicClone {
  std::optional<std::string> target;
  bool all = false;
  std::string from;
  std::optional<std::string> to;
  bool overwrite = false;
  bool operator==(const MonicClone&) const = default;
};
using MonicAction = std::variant<MonicList, MonicAdd, MonicUpdate, MonicRemove, MonicClone>;

// The matches of `qel endpoint monic`, holding its chosen subcommand.
std::expected<MonicAction, argparse::ParseError> parse_monic_command(argparse::Matches& monic);

// The subcommand's name ("list", "add", ...).
std::string command_path(const MonicAction& action);

// Whole-name, exact-case test: add, list, clone, update, remove.
bool monic_has_subcommand(std::string_view name);

}  // namespace qel::cli

namespace qel::cli::defs {

// Adds the five subcommands to a `monic` command; leaves its own help texts as they are.
argparse::CmdDef& monic_args(argparse::CmdDef& monic);

// Creates `monic` below `qel endpoint` with its subcommands and help texts.
argparse::CmdDef& add_monic_command(argparse::CmdDef& endpoint);

}  // namespace qel::cli::defs
