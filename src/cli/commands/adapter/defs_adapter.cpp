// The adapter group: its verbs listed once, in the order of `AdapterCommand`.
#include "cli/commands/adapter/defs_adapter.hpp"

#include "platform/result.hpp"


namespace qel::cli {

qel::Result<AdapterCommand, argparse::ParseError> parse_adapter_command(argparse::Matches& m) {
  return read_group<AdapterCommand>(m);
}

std::string command_path(const AdapterCommand& c) {
  std::string path(verb_name(c));
  if (const auto* service = std::get_if<AdapterService>(&c)) {
    path += " ";
    path += verb_name(service->action);
  }
  return path;
}

void define_adapter(argparse::CmdDef& adapter) {
  adapter.subs = verb_defs<AdapterCommand>();
  // The service group's own verbs, listed by its record.
  if (argparse::CmdDef* service = adapter.find_sub("service")) service->subs = verb_defs<AdapterServiceCommand>();
}

}  // namespace qel::cli
