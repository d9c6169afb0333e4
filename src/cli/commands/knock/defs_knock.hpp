// The `qel knock` group: the arguments of the bare form (its field set is in
// commands.hpp) and the six subcommands with the typed record of a chosen one.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>
#include <variant>

#include "cli/args/argparse.hpp"

namespace qel::cli {

struct KnockSend {
  std::string target;
  std::optional<std::string> surfaces;  // the comma list as typed
  std::optional<std::string> for_endpoint;
  bool send_only = false;
  bool send_receive = false;
  bool operator==(const KnockSend&) const = default;
};
struct KnockList {
  std::optional<std::string> for_;  // `--for`
  bool json = false;
  bool operator==(const KnockList&) const = default;
};
struct KnockApprove {
  std::string id;
  std::optional<std::string> surfaces;
  bool approve_requested = false;
  bool admit_node = false;
  std::optional<std::string> monic;
  bool operator==(const KnockApprove&) const = default;
};
struct KnockDeny {
  std::string id;
  bool operator==(const KnockDeny&) const = default;
};
struct KnockNewCode {
  std::optional<std::string> surfaces;
  bool for_node = false;
  bool admit_node = false;
  std::vector<std::string> subnet;  // every piece of every --subnet, in order
  std::optional<std::string> monic;
  bool operator==(const KnockNewCode&) const = default;
};
struct KnockRedeem {
  std::string code;
  bool send_only = false;
  bool send_receive = false;
  bool operator==(const KnockRedeem&) const = default;
};
using KnockAction = std::variant<KnockSend, KnockList, KnockApprove, KnockDeny, KnockNewCode, KnockRedeem>;

// The matches of `qel knock`, holding its chosen subcommand.
std::expected<KnockAction, argparse::ParseError> parse_knock_action(argparse::Matches& knock);

// The subcommand's name ("send", "new-code", ...).
std::string command_path(const KnockAction& action);

}  // namespace qel::cli

namespace qel::cli::defs {

void define_knock(argparse::CmdDef& knock);

}  // namespace qel::cli::defs
