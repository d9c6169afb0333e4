// The `qel endpoint monic` group: its five subcommands with their arguments, the typed
// record of a chosen subcommand, and its name test.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "cli/args/argparse.hpp"
#include "cli/core/verb_table.hpp"
#include "platform/result.hpp"
#include "store/context/contextstore.hpp"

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

// The verbs, one file each (monic/list.cpp, ...).
const argparse::Form<MonicList>& verb_form(std::type_identity<MonicList>);
const argparse::Form<MonicAdd>& verb_form(std::type_identity<MonicAdd>);
const argparse::Form<MonicUpdate>& verb_form(std::type_identity<MonicUpdate>);
const argparse::Form<MonicRemove>& verb_form(std::type_identity<MonicRemove>);
const argparse::Form<MonicClone>& verb_form(std::type_identity<MonicClone>);
int verb_run(const MonicList& c, const Invocation& inv);
int verb_run(const MonicAdd& c, const Invocation& inv);
int verb_run(const MonicUpdate& c, const Invocation& inv);
int verb_run(const MonicRemove& c, const Invocation& inv);
int verb_run(const MonicClone& c, const Invocation& inv);

// The common start of every verb: the owner (given, else the caller's endpoint), then
// the context store; none after the refusal line.
std::optional<std::string> monic_owner(const std::optional<std::string>& given);
std::optional<store::contextstore::ContextStore> monic_store();
// Add (update false) and update, from standard input.
int write_monics(bool update, const std::optional<std::string>& owner, const std::optional<std::string>& target,
                 const std::optional<std::string>& triggers, bool batch);

// The matches of `qel endpoint monic`, holding its chosen subcommand.
qel::Result<MonicAction, argparse::ParseError> parse_monic_command(argparse::Matches& monic);

// The subcommand's name ("list", "add", ...).
std::string command_path(const MonicAction& action);

// Whole-name, exact-case test: add, list, clone, update, remove.
bool monic_has_subcommand(std::string_view name);

}  // namespace qel::cli
