// `qel shell rename`: set or replace an instance's alias.
#include "cli/commands/shell/defs_shell.hpp"
#include "cli/commands/shell/shell_args.hpp"
#include "cli/core/verdicts.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<ShellRename>& verb_form(std::type_identity<ShellRename>) {
  static const auto f =
      argparse::form<ShellRename>(argparse::cmd("rename").about("Set/replace an instance's alias (owner-unique)"),
                                  {
                                      shell::shell_ref<ShellRename>("Canonical id or current alias"),
                                      Arg::pos("alias", 2, &ShellRename::alias).required().help("The new alias"),
                                      shell::owner<ShellRename>(),
                                  });
  return f;
}

int verb_run(const ShellRename&, const Invocation&) { return not_provided_yet("shell rename"); }

}  // namespace qel::cli
