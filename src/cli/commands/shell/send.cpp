// `qel shell send`: a text or file payload down the durable text and file channel.
#include "cli/commands/shell/defs_shell.hpp"
#include "cli/commands/shell/shell_args.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<ShellSend>& verb_form(std::type_identity<ShellSend>) {
  static const auto f = argparse::form<ShellSend>(
      argparse::cmd("send").about(
          "Send a text and/or file payload down the durable 2-way text+file channel (agent→shell; the shell "
          "answers via ordinary `qel send`). File transfers are progress-queryable by xfer id"),
      {
          shell::shell_ref<ShellSend>("Canonical id or alias"),
          Arg::pos("text", 2, &ShellSend::text).help("The text payload"),
          Arg::opt("file", &ShellSend::file).parser(argparse::path_parser).help("A file to transfer to the shell"),
          shell::owner<ShellSend>(),
      });
  return f;
}

int verb_run(const ShellSend&, const Invocation&) { return not_provided_yet("shell send"); }

}  // namespace qel::cli
