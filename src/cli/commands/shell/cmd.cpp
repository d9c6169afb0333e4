// `qel shell cmd`: drive the shell through its durable command channel.
#include "cli/commands/shell/defs_shell.hpp"
#include "cli/commands/shell/shell_args.hpp"
#include "cli/commands/shell/shell_frame.hpp"
#include "client/shell/shell_actions.hpp"
#include "client/shell/shell_close.hpp"
#include "store/perch/perch.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<ShellCmd>& verb_form(std::type_identity<ShellCmd>) {
  // The op takes the rest of the line, dashed words included, so --owner goes before it.
  static const auto f = argparse::form<ShellCmd>(
      argparse::cmd("cmd").about(
          "Drive the shell with a typed capability command (the durable command channel): the op + positional "
          "args are vocabulary-checked against the manifest's `[shell.capabilities]`, spooled on the shell "
          "perch, and drained by the manifest's `command_receipt` mode (relay / stdin)"),
      {
          shell::shell_ref<ShellCmd>("Canonical id or alias"),
          Arg::pos("op", 2, &ShellCmd::op)
              .rest()
              .help("The capability op + args (vocabulary-checked against the manifest)"),
          shell::owner<ShellCmd>(),
      });
  return f;
}

int verb_run(const ShellCmd& a, const Invocation&) {
  using shell::line;
  int code = 1;
  auto owner_r =
      shell::resolve_owner(a.owner, "NO_SELF: shell cmd needs an owner (--owner <id> or $VUN_SESSION_ID)", code);
  if (!owner_r) return code;
  const std::string& owner = *owner_r;
  if (auto remote = shell::split_remote(a.shell_ref))
    return shell::shell_remote_action(owner, remote->second, remote->first, "cmd", a.op, false);
  if (a.op.empty()) {
    line("USAGE: shell cmd <ref> <op> [args…]");
    return 2;
  }
  const std::string& op = a.op.front();
  const std::vector<std::string> args(a.op.begin() + 1, a.op.end());
  const auto vunery = store::perch::vunery_dir();
  auto r = client::shelllink::link_client(vunery, owner, a.shell_ref, op, args);
  if (!r) {
    if (auto* n = std::get_if<client::ShellActionError::NeedsApproval>(&r.error().v)) {
      // An approval lets the next invocation through the gate; this one spools nothing.
      const auto& q = n->request;
      return shell::consent_prompt_with_qualifier({q.capability, q.agent, q.node, q.qualifier}, q.remembered,
                                                  "op '" + op + "' is gated");
    }
    shell::report_shell_link_error("SHELL_CMD", a.shell_ref, owner, r.error());
    return 1;
  }
  const auto& [id, resolved] = *r;
  if (auto woke = client::shellhost::wake_shell(true, vunery, owner, id, resolved.shell))
    line("SHELL_WAKE:" + id + " " + *woke);
  shell::report_shell_delivery(vunery, owner, id, resolved.shell.command_receipt, "op=" + op);
  return 0;
}

}  // namespace qel::cli
