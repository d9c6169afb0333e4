// The monic verbs, listed once by `MonicAction`.
#include "cli/commands/endpoint/defs_endpoint_monic.hpp"

namespace qel::cli {

std::expected<MonicAction, argparse::ParseError> parse_monic_command(argparse::Matches& monic) {
  return read_group<MonicAction>(monic);
}

std::string command_path(const MonicAction& action) { return std::string(verb_name(action)); }

bool monic_has_subcommand(std::string_view name) { return names_verb<MonicAction>(name); }

}  // namespace qel::cli

namespace qel::cli::defs {

using argparse::CmdDef;
using argparse::SubMode;

CmdDef& add_monic_command(CmdDef& endpoint) {
  CmdDef monic;
  monic.name = "monic";
  monic.sub_mode = SubMode::Optional;
  CmdDef& added = endpoint.add_sub(std::move(monic));
  added.subs = verb_defs<MonicAction>();
  added.help = "Reactionary strings which reveal helpful context when detected in this endpoint's session";
  added.long_help =
      "Reactionary strings which reveal helpful context when detected in this endpoint's session\n\n"
      "A monic is a set of triggers plus a body. When something in the session matches a trigger, the body is "
      "revealed. Triggers can watch the sender of a message, its content, or a custom payload — so classifying a "
      "peer is one thing a monic can do, not what a monic is. Monics live in the agent's own mind and travel with it. "
      "Bare `monic` lists them.";
  return added;
}

}  // namespace qel::cli::defs
