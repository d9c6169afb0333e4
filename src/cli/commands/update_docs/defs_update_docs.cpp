// The update group: its verbs listed once (the order of `UpdateAction`), and `qel docs url`.
#include "cli/commands/update_docs/defs_update_docs.hpp"

#include "platform/result.hpp"

namespace qel::cli {

qel::Result<UpdateAction, argparse::ParseError> parse_update_action(argparse::Matches& update) {
  return read_group<UpdateAction>(update);
}

std::string command_path(const UpdateAction& action) { return std::string(verb_name(action)); }

void define_docs(argparse::CmdDef& docs) {
  docs.subs = {argparse::cmd("url").about("Print the resolved node-local docs URL (honoring port overrides)")};
}

}  // namespace qel::cli
