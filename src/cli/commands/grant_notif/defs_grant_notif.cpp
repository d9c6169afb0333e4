// The notif group: its verbs listed once, in the order of `NotifAction`.
#include "cli/commands/grant_notif/defs_grant_notif.hpp"

#include "platform/result.hpp"


namespace qel::cli {

qel::Result<NotifAction, argparse::ParseError> parse_notif_action(argparse::Matches& notif) {
  return read_group<NotifAction>(notif);
}

std::string command_path(const NotifAction& action) { return std::string(verb_name(action)); }

void define_notif(argparse::CmdDef& notif) { notif.subs = verb_defs<NotifAction>(); }

}  // namespace qel::cli
