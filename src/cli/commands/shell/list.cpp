// `qel shell list`: this owner's instances.
#include "cli/commands/shell/defs_shell.hpp"
#include "cli/commands/shell/shell_args.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

const argparse::Form<ShellList>& verb_form(std::type_identity<ShellList>) {
  static const auto f = argparse::form<ShellList>(
      argparse::cmd("list").about("List this owner's instances: canonical id, alias, adapter, status"),
      {shell::owner<ShellList>()});
  return f;
}

int verb_run(const ShellList&, const Invocation&) { return not_provided_yet("shell list"); }

}  // namespace qel::cli
