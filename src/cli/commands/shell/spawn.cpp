// `qel shell spawn`: mint a new shell instance.
#include "cli/commands/shell/defs_shell.hpp"
#include "cli/commands/shell/shell_args.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<ShellSpawn>& verb_form(std::type_identity<ShellSpawn>) {
  static const auto f = argparse::form<ShellSpawn>(
      argparse::cmd("spawn").about(
          "Mint a NEW shell instance of a registered `kind=\"shell\"` adapter: canonical id `<adapter>-<n>` "
          "(smallest free n; teardown frees slots), starting offline (the launch + bind handshake brings it "
          "online)"),
      {
          Arg::pos("adapter", 1, &ShellSpawn::adapter)
              .required()
              .help("The providing shell adapter (must be registered + active)"),
          Arg::opt("alias", &ShellSpawn::alias)
              .help("Optional owner-unique friendly label (interchangeable with the canonical id for "
                    "addressing; never obscures the adapter)"),
          Arg::opt("owner", &ShellSpawn::owner).help("Owning endpoint id (auto-detected from session if omitted)"),
      });
  return f;
}

int verb_run(const ShellSpawn&, const Invocation&) { return not_provided_yet("shell spawn"); }

}  // namespace qel::cli
