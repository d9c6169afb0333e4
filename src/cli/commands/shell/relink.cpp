// `qel shell relink`: bring an offline instance back online.
#include "cli/commands/shell/defs_shell.hpp"
#include "cli/commands/shell/shell_args.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<ShellRelink>& verb_form(std::type_identity<ShellRelink>) {
  static const auto f = argparse::form<ShellRelink>(
      argparse::cmd("relink").about(
          "Bring an existing offline (persistent) instance back online: re-spawns the binary with a fresh link "
          "token; the perch onlines at its bind. A RUNNING instance refuses — `--force` stops it first, then "
          "relinks"),
      {
          shell::shell_ref<ShellRelink>("Canonical id or alias"),
          shell::owner<ShellRelink>(),
          Arg::flag("force", &ShellRelink::force)
              .help("Relink an instance whose binary is STILL RUNNING: stop it first (the ordinary link-break "
                    "close — pre-close instruction, termination window, authenticated kill), then re-spawn and "
                    "link. Without it, a running instance refuses (relink is the online switch). Refused on "
                    "`ephemeral` instances, whose close IS a teardown, and refused if the binary cannot be "
                    "proven stopped — never launches a second one"),
      });
  return f;
}

int verb_run(const ShellRelink&, const Invocation&) { return not_provided_yet("shell relink"); }

}  // namespace qel::cli
