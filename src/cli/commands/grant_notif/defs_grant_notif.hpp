// `qel notif` (list, dismiss) with the typed record of the group. The grant verbs,
// whose field sets are in commands.hpp, each have their own file beside it.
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

namespace qel::cli {

struct NotifList {
  std::optional<std::string> subnet;
  bool operator==(const NotifList&) const = default;
};
struct NotifDismiss {
  std::string notif_id;
  bool operator==(const NotifDismiss&) const = default;
};
using NotifAction = std::variant<NotifList, NotifDismiss>;

// The verbs, one file each (notif_list.cpp, notif_dismiss.cpp).
const argparse::Form<NotifList>& verb_form(std::type_identity<NotifList>);
const argparse::Form<NotifDismiss>& verb_form(std::type_identity<NotifDismiss>);
int verb_run(const NotifList& c, const Invocation& inv);
int verb_run(const NotifDismiss& c, const Invocation& inv);

// The matches of `qel notif`, holding its chosen subcommand.
qel::Result<NotifAction, argparse::ParseError> parse_notif_action(argparse::Matches& notif);

// The subcommand's name ("list", "dismiss").
std::string command_path(const NotifAction& action);

void define_notif(argparse::CmdDef& notif);

}  // namespace qel::cli
