// `qel shell tunnel`: the shell's opaque byte tunnel.
#include "cli/commands/shell/defs_shell.hpp"
#include "cli/commands/shell/shell_args.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<ShellTunnel>& verb_form(std::type_identity<ShellTunnel>) {
  static const auto f = argparse::form<ShellTunnel>(
      argparse::cmd("tunnel").about(
          "Use the shell's opaque byte TUNNEL: a held, reliable-ordered QUIC stream the channel taxonomy never "
          "reinterprets (first consumer: USB/IP URB traffic). `send` pipes raw stdin bytes into the tunnel; "
          "`recv` drains buffered bytes to stdout. The shell opts in via `[shell.tunnel]`; the tunnel lives "
          "for the link (a link-break closes it). Poll-drained at the surface"),
      {
          shell::shell_ref<ShellTunnel>("Canonical id or alias"),
          Arg::pos("direction", 2, &ShellTunnel::direction)
              .required()
              .help("`send` (raw stdin → tunnel) or `recv` (tunnel → raw stdout)"),
          shell::owner<ShellTunnel>(),
      });
  return f;
}

int verb_run(const ShellTunnel&, const Invocation&) { return not_provided_yet("shell tunnel"); }

}  // namespace qel::cli
