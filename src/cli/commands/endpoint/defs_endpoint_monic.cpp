// The monic verbs, listed once by `MonicAction`.
#include "cli/commands/endpoint/defs_endpoint_monic.hpp"

#include "platform/result.hpp"


namespace qel::cli {

qel::Result<MonicAction, argparse::ParseError> parse_monic_command(argparse::Matches& monic) {
  return read_group<MonicAction>(monic);
}

// Copies the name into a string of its own; the EndpointCommand overload appends it after the
// group's word, giving "monic add".
std::string command_path(const MonicAction& action) { return std::string(verb_name(action)); }

bool monic_has_subcommand(std::string_view name) { return names_verb<MonicAction>(name); }

}  // namespace qel::cli
