// The serve group: its verbs listed once, in the order of `ServeCommand`.
#include "cli/commands/serve/defs_serve.hpp"

#include "platform/result.hpp"


namespace qel::cli {

qel::Result<ServeCommand, argparse::ParseError> parse_serve_command(argparse::Matches& serve) {
  return read_group<ServeCommand>(serve);
}

std::string command_path(const ServeCommand& c) { return std::string(verb_name(c)); }

argparse::CmdDef& serve_args(argparse::CmdDef& serve) {
  for (auto& v : verb_defs<ServeCommand>()) serve.subs.push_back(std::move(v));
  return serve;
}

void define_serve(argparse::CmdDef& serve) {
  serve_args(serve);
  serve.sub_mode = argparse::SubMode::Required;
}

}  // namespace qel::cli
