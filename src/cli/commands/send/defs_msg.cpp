#include "cli/commands/send/defs_msg.hpp"

#include <array>

#include "cli/core/defs_reading.hpp"

namespace qel::cli {

using argparse::Matches;
using argparse::ParseError;

namespace {

std::expected<MsgCommand, ParseError> read_show(Matches& s) {
  QEL_DEFS_TAKE(id, s.take_text("id"));
  return MsgShow{std::move(id)};
}

constexpr std::array<defs_reading::SubReader<MsgCommand>, 1> readers = {{{"show", read_show}}};
static_assert(readers.size() == std::variant_size_v<MsgCommand>);

}  // namespace

std::expected<MsgCommand, ParseError> parse_msg_command(Matches& msg) {
  return defs_reading::read_group<MsgCommand>(msg, readers);
}

std::string command_path(const MsgCommand& c) { return std::string(readers[c.index()].name); }

}  // namespace qel::cli

namespace qel::cli::defs {

using argparse::Arg;
using argparse::CmdDef;
using argparse::SubMode;

CmdDef& msg_show_args(CmdDef& msg) {
  CmdDef show = argparse::cmd("show").about("Render one message by its short-ID, with its attachment links");
  show.args = {Arg::pos("id", 1).required().help("The 8-character (or longer, if it lengthened) short-ID")};
  msg.subs.push_back(std::move(show));
  return msg;
}

void define_msg(CmdDef& msg) {
  msg_show_args(msg);
  msg.sub_mode = SubMode::Required;
}

}  // namespace qel::cli::defs
