// `qel shell drive`: an ephemeral control payload for the shell.
#include "cli/commands/shell/defs_shell.hpp"
#include "cli/commands/shell/shell_args.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<ShellDrive>& verb_form(std::type_identity<ShellDrive>) {
  static const auto f = argparse::form<ShellDrive>(
      argparse::cmd("drive").about(
          "Drive the shell with a typed, EPHEMERAL control payload: the owner→shell mirror of sensory. The "
          "drive-type is vocabulary-checked against `[shell.drive]`, held in a single latest-wins in-memory "
          "slot on the daemon, and drained by the shell's `api drive-poll --link`. NEVER spooled — an offline "
          "shell drops the payload with a diagnostic (control is live-or-drop, never replayed)"),
      {
          shell::shell_ref<ShellDrive>("Canonical id or alias"),
          Arg::opt("drive_type", &ShellDrive::drive_type)
              .long_name("type")
              .required()
              .help("The drive payload type (vocabulary-checked against `[shell.drive]`)"),
          Arg::pos("payload", 2, &ShellDrive::payload)
              .required()
              .help("The opaque control payload (descriptive text / encoded blob reference)"),
          shell::owner<ShellDrive>(),
      });
  return f;
}

int verb_run(const ShellDrive&, const Invocation&) { return not_provided_yet("shell drive"); }

}  // namespace qel::cli
