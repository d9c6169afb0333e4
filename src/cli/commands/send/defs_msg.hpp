// `qel msg`: its one subcommand, `show`, and the record `MsgCommand`.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <variant>

#include "cli/args/argparse.hpp"
#include "cli/core/verb_table.hpp"
#include "platform/result.hpp"

namespace qel::cli {

struct MsgShow {
  std::string id;  // as typed; the display judges its length and alphabet
  bool operator==(const MsgShow&) const = default;
};
using MsgCommand = std::variant<MsgShow>;

// The verbs, one file each (msg_show.cpp).
const argparse::Form<MsgShow>& verb_form(std::type_identity<MsgShow>);
int verb_run(const MsgShow& c, const Invocation& inv);

// Takes the chosen subcommand out of the matches of `msg`.
qel::Result<MsgCommand, argparse::ParseError> parse_msg_command(argparse::Matches& msg);
// The subcommand's name.
std::string command_path(const MsgCommand& c);

argparse::CmdDef& msg_show_args(argparse::CmdDef& msg);
void define_msg(argparse::CmdDef& msg);

}  // namespace qel::cli
