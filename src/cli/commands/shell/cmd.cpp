// `qel shell cmd`: drive the shell through its durable command channel.
#include "cli/commands/shell/defs_shell.hpp"
#include "cli/commands/shell/shell_args.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<ShellCmd>& verb_form(std::type_identity<ShellCmd>) {
  // The op takes the rest of the line, dashed words included, so --owner goes before it.
  static const auto f = argparse::form<ShellCmd>(
      argparse::cmd("cmd").about(
          "Drive the shell with a typed capability command (the durable command channel): the op + positional "
          "args are vocabulary-checked against the manifest's `[shell.capabilities]`, spooled on the shell "
          "perch, and drained by the manifest's `command_receipt` mode (relay / stdin)"),
      {
          shell::shell_ref<ShellCmd>("Canonical id or alias"),
          Arg::pos("op", 2, &ShellCmd::op)
              .rest()
              .help("The capability op + args (vocabulary-checked against the manifest)"),
          shell::owner<ShellCmd>(),
      });
  return f;
}

int verb_run(const ShellCmd&, const Invocation&) { return not_provided_yet("shell cmd"); }

}  // namespace qel::cli
