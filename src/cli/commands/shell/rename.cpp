// `qel shell rename`: set or replace an instance's alias.
#include "cli/commands/shell/defs_shell.hpp"
#include "cli/commands/shell/shell_args.hpp"
#include "cli/commands/shell/shell_frame.hpp"
#include "proto/addr.hpp"
#include "store/perch/perch.hpp"
#include "store/perch/shell_records.hpp"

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

int verb_run(const ShellRename& a, const Invocation&) {
  using shell::line;
  int code = 1;
  auto owner_r = shell::resolve_owner(a.owner, "NO_SELF: shell rename needs an owner (--owner <id>)", code);
  if (!owner_r) return code;
  if (auto ok = proto::identity::check_endpoint_id(a.alias); !ok) {
    line("INVALID_ALIAS:" + a.alias + ": " + proto::identity::fmt_id_error(ok.error()));
    return 2;
  }
  auto set = store::shellinfo::set_alias(store::perch::vunery_dir(), *owner_r, a.shell_ref, a.alias);
  if (!set) {
    line("SHELL_RENAME_FAIL: " + set.error().text());
    return 1;
  }
  line("SHELL_RENAMED:" + *set + " alias=" + a.alias);
  return 0;
}

}  // namespace qel::cli
