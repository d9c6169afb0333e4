// The `qel knock` group: the arguments of the bare form (its field set is in
// commands.hpp) and the six subcommands with the typed record of a chosen one, each
// verb in its own file.
#pragma once

#include <expected>
#include <optional>
#include <type_traits>
#include <string>
#include <vector>
#include <variant>

#include "cli/args/argparse.hpp"
#include "cli/core/verb_table.hpp"
#include "platform/result.hpp"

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

// The verbs, one file each (send.cpp, list.cpp, ...).
const argparse::Form<KnockSend>& verb_form(std::type_identity<KnockSend>);
const argparse::Form<KnockList>& verb_form(std::type_identity<KnockList>);
const argparse::Form<KnockApprove>& verb_form(std::type_identity<KnockApprove>);
const argparse::Form<KnockDeny>& verb_form(std::type_identity<KnockDeny>);
const argparse::Form<KnockNewCode>& verb_form(std::type_identity<KnockNewCode>);
const argparse::Form<KnockRedeem>& verb_form(std::type_identity<KnockRedeem>);
int verb_run(const KnockSend& a, const Invocation& inv);
int verb_run(const KnockList& a, const Invocation& inv);
int verb_run(const KnockApprove& a, const Invocation& inv);
int verb_run(const KnockDeny& a, const Invocation& inv);
int verb_run(const KnockNewCode& a, const Invocation& inv);
int verb_run(const KnockRedeem& a, const Invocation& inv);

// The matches of `qel knock`, holding its chosen subcommand.
qel::Result<KnockAction, argparse::ParseError> parse_knock_action(argparse::Matches& knock);

// The subcommand's name ("send", "new-code", ...).
std::string command_path(const KnockAction& action);

// The bare form and the group together (the record is in commands.hpp).
struct Knock;
qel::Result<Knock, argparse::ParseError> read_knock(argparse::Matches& knock);

void define_knock(argparse::CmdDef& knock);

}  // namespace qel::cli
