// `qel shell drive`: an ephemeral control payload for the shell.
#include "cli/commands/shell/defs_shell.hpp"
#include "cli/commands/shell/shell_args.hpp"
#include "cli/commands/shell/shell_frame.hpp"
#include "client/shell/shell_actions.hpp"
#include "client/shell/shell_channel.hpp"
#include "store/perch/perch.hpp"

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

int verb_run(const ShellDrive& a, const Invocation&) {
  using shell::line;
  int code = 1;
  auto owner_r =
      shell::resolve_owner(a.owner, "NO_SELF: shell drive needs an owner (--owner <id> or $VUN_SESSION_ID)", code);
  if (!owner_r) return code;
  const std::string& owner = *owner_r;
  if (auto remote = shell::split_remote(a.shell_ref))
    return shell::shell_remote_action(owner, remote->second, remote->first, "drive", {a.drive_type, a.payload},
                                      false);
  if (auto d = client::shellhost::daemon_autostart(); !d) {
    line("SHELL_DRIVE_FAIL: daemon start: " + d.error());
    return 1;
  }
  auto r = client::shelllink::drive_action(store::perch::vunery_dir(), owner, a.shell_ref, a.drive_type, a.payload);
  if (!r) {
    if (r.error().is<client::ShellActionError::NoShell>()) {
      line("NO_SHELL:" + a.shell_ref + ": no such instance for " + owner);
    } else {
      line("SHELL_DRIVE_FAIL:" + a.shell_ref + ": " + r.error().text());
    }
    return 1;
  }
  if (r->written)
    line("SHELL_DRIVEN:" + r->shell_id + " type=" + r->drive_type +
         " (latest-wins slot; drains via api drive-poll --link)");
  else
    line("DRIVE_DROPPED:" + r->shell_id + " type=" + r->drive_type + " (shell offline — drive is never spooled)");
  return 0;
}

}  // namespace qel::cli
