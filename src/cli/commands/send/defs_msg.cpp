// The msg group: its verbs listed once, in the order of `MsgCommand`.
#include "cli/commands/send/defs_msg.hpp"

#include "platform/result.hpp"


namespace qel::cli {

qel::Result<MsgCommand, argparse::ParseError> parse_msg_command(argparse::Matches& msg) {
  return read_group<MsgCommand>(msg);
}

std::string command_path(const MsgCommand& c) { return std::string(verb_name(c)); }

argparse::CmdDef& msg_show_args(argparse::CmdDef& msg) {
  for (auto& v : verb_defs<MsgCommand>()) msg.subs.push_back(std::move(v));
  return msg;
}

void define_msg(argparse::CmdDef& msg) {
  msg_show_args(msg);
  msg.sub_mode = argparse::SubMode::Required;
}

}  // namespace qel::cli
