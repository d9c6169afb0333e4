// The endpoint verbs and their nested groups, listed once by their records.
#include "cli/commands/endpoint/defs_endpoint.hpp"

#include "platform/result.hpp"


namespace qel::cli {

using argparse::Matches;
using argparse::ParseError;

// The parse, the name test and define_endpoint are all instantiated on the one variant
// EndpointCommand, so a verb added to it reaches all three.
qel::Result<EndpointCommand, ParseError> parse_endpoint_command(Matches& m) { return read_group<EndpointCommand>(m); }

qel::Result<EndpointAccessCommand, ParseError> parse_endpoint_access_command(Matches& m) {
  return read_group<EndpointAccessCommand>(m);
}

qel::Result<DescriptionCommand, ParseError> parse_description_command(Matches& m) {
  return read_group<DescriptionCommand>(m);
}

qel::Result<TrustWarningCommand, ParseError> parse_trust_warning_command(Matches& m) {
  return read_group<TrustWarningCommand>(m);
}

bool endpoint_has_subcommand(std::string_view name) { return names_verb<EndpointCommand>(name); }

bool endpoint_access_has_subcommand(std::string_view name) { return names_verb<EndpointAccessCommand>(name); }

bool description_has_subcommand(std::string_view name) { return names_verb<DescriptionCommand>(name); }

bool trust_warning_has_subcommand(std::string_view name) { return names_verb<TrustWarningCommand>(name); }

// Four alternatives carry a nested action; for the others, or when the action is empty, the verb's
// own word is the whole path. EndpointAccess holding EndpointAccessAllow gives "access allow", and
// without an action just "access".
std::string command_path(const EndpointCommand& c) {
  std::string path(verb_name(c));
  auto nested = [&](std::string_view word) {
    path += " ";
    path += word;
  };
  // get_if gives null unless that alternative is held, so the pointer is tested before its action.
  if (const auto* a = std::get_if<EndpointAccess>(&c); a && a->action) {
    nested(verb_name(*a->action));
  } else if (const auto* d = std::get_if<EndpointDescription>(&c); d && d->action) {
    nested(verb_name(*d->action));
  } else if (const auto* mo = std::get_if<EndpointMonic>(&c); mo && mo->action) {
    // Picks the MonicAction overload of command_path, so this is no recursion.
    nested(command_path(*mo->action));
  } else if (const auto* t = std::get_if<EndpointTrustWarning>(&c); t && t->action) {
    nested(verb_name(*t->action));
  }
  return path;
}

// Assigns the list, replacing subs already there.
void define_endpoint(argparse::CmdDef& endpoint) { endpoint.subs = verb_defs<EndpointCommand>(); }

}  // namespace qel::cli
