// `qel shell teardown`: destroy an instance.
#include "cli/commands/shell/defs_shell.hpp"
#include "cli/commands/shell/shell_args.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

const argparse::Form<ShellTeardown>& verb_form(std::type_identity<ShellTeardown>) {
  static const auto f = argparse::form<ShellTeardown>(
      argparse::cmd("teardown").about("Destroy an instance (perch removed; mint slot + alias freed)"),
      {shell::shell_ref<ShellTeardown>("Canonical id or alias"), shell::owner<ShellTeardown>()});
  return f;
}

int verb_run(const ShellTeardown&, const Invocation&) { return not_provided_yet("shell teardown"); }

}  // namespace qel::cli
