// `qel shell relink`: bring an offline instance back online.
#include "cli/commands/shell/defs_shell.hpp"
#include "cli/commands/shell/shell_args.hpp"
#include "cli/commands/shell/shell_frame.hpp"
#include "client/shell/shell_close.hpp"
#include "store/perch/perch.hpp"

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

int verb_run(const ShellRelink& a, const Invocation&) {
  int code = 1;
  auto owner_r = shell::resolve_owner(
      a.owner, "NO_SELF: shell relink needs an owner (--owner <id> or $VUN_SESSION_ID)", code);
  if (!owner_r) return code;
  const std::string& owner = *owner_r;
  if (auto remote = shell::split_remote(a.shell_ref))
    return shell::shell_remote_action(owner, remote->second, remote->first, "relink",
                                      a.force ? std::vector<std::string>{"--force"} : std::vector<std::string>{},
                                      a.force);
  auto r = client::shellhost::relaunch_shell(true, store::perch::vunery_dir(), owner, a.shell_ref, a.force);
  if (!r) {
    shell::report_shell_link_error("SHELL_RELINK", a.shell_ref, owner, r.error());
    return 1;
  }
  shell::line("SHELL_RELINKED:" + r->shell_id + " owner=" + owner + " pid=" + std::to_string(r->pid) +
              " status=binding (online at bind)");
  return 0;
}

}  // namespace qel::cli
