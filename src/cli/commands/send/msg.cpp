// `qel msg`: read a message back by its short id.
#include "cli/core/commands.hpp"
#include "platform/result.hpp"

namespace qel::cli {

// The binding list is empty because Msg has no arguments of its own; verb_read below fills it from
// the matches. The form is a function-local static, built on the first call, so the returned
// reference stays valid.
const argparse::Form<Msg>& verb_form(std::type_identity<Msg>) {
  static const auto f = argparse::form<Msg>(argparse::cmd("msg")
                                                .subcommands(argparse::SubMode::Required)
                                                .about("Read one message back by its short-ID (`qel msg show <id>`)"),
                                            {});
  return f;
}

qel::Result<Msg, argparse::ParseError> verb_read(std::type_identity<Msg>, argparse::Matches& m) {
  QEL_TRY(command, parse_msg_command(m));
  return Msg{std::move(command)};
}

// The group adds nothing to the result: its exit code is what run_verb returns for the chosen
// subcommand.
int verb_run(const Msg& m, const Invocation& inv) { return run_verb(m.command, inv); }

}  // namespace qel::cli
