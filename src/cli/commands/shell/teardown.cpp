// `qel shell teardown`: destroy an instance.
#include "cli/commands/shell/defs_shell.hpp"
#include "cli/commands/shell/shell_args.hpp"
#include "cli/commands/shell/shell_frame.hpp"
#include "client/shell/shell_close.hpp"
#include "client/shell/shell_consent.hpp"
#include "runtime/launch/shell_adapters.hpp"
#include "store/perch/perch.hpp"
#include "store/perch/shell_records.hpp"

namespace qel::cli {

const argparse::Form<ShellTeardown>& verb_form(std::type_identity<ShellTeardown>) {
  static const auto f = argparse::form<ShellTeardown>(
      argparse::cmd("teardown").about("Destroy an instance (perch removed; mint slot + alias freed)"),
      {shell::shell_ref<ShellTeardown>("Canonical id or alias"), shell::owner<ShellTeardown>()});
  return f;
}

int verb_run(const ShellTeardown& a, const Invocation&) {
  using shell::line;
  int code = 1;
  auto owner_r = shell::resolve_owner(a.owner, "NO_SELF: shell teardown needs an owner (--owner <id>)", code);
  if (!owner_r) return code;
  const std::string& owner = *owner_r;
  const auto vunery = store::perch::vunery_dir();
  if (auto found = store::shellinfo::find_shell(vunery, owner, a.shell_ref)) {
    const auto& [id, info] = *found;
    std::optional<runtime::manifest::Shell> settings;
    if (auto r = runtime::adapters::resolve_adapter_spec(store::perch::adapters_dir(), info.adapter_name);
        r && r->manifest.adapter.kind == runtime::manifest::AdapterKind::Shell && r->manifest.shell)
      settings = *r->manifest.shell;
    auto closed = client::shellhost::close_shell(vunery, owner, id, settings);
    if (!closed) {
      line("SHELL_CLOSE_WARN:" + id + ": " + closed.error() + " (force teardown proceeds)");
      client::shellhost::kill_recorded_shell(store::perch::shell_dir(vunery, owner, id));
    } else if (!*closed) {
      client::consent::revoke_owner_shutdown(id);
      line("SHELL_TORNDOWN:" + id + " (ephemeral close — slot + alias freed)");
      return 0;
    }
  }
  auto removed = store::shellinfo::remove_shell(vunery, owner, a.shell_ref);
  if (!removed) {
    line("SHELL_TEARDOWN_FAIL: " + removed.error().text());
    return 1;
  }
  client::consent::revoke_owner_shutdown(*removed);
  line("SHELL_TORNDOWN:" + *removed + " (slot + alias freed)");
  return 0;
}

}  // namespace qel::cli
