// `qel shell spawn`: mint a new shell instance.
#include "cli/commands/shell/defs_shell.hpp"
#include "cli/commands/shell/shell_args.hpp"
#include "cli/commands/shell/shell_frame.hpp"
#include "client/shell/shell_consent.hpp"
#include "client/shell/shell_launch.hpp"
#include "client/shell/shell_spawn.hpp"
#include "proto/addr.hpp"
#include "runtime/launch/shell_adapters.hpp"
#include "store/perch/perch.hpp"
#include "store/perch/shell_records.hpp"
#include "store/trust/grants.hpp"
#include "store/identity/node_key.hpp"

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

namespace {

using runtime::manifest::AdapterKind;
using runtime::manifest::OverCap;
using runtime::manifest::ShellApproval;
using shell::line;

std::string_view adapter_name_of(std::string_view spec) { return spec.substr(0, spec.find(':')); }

// This node's id for a node-scoped grant tuple; none after the refusal line.
std::optional<std::string> spawn_approval_node_id(std::string_view adapter) {
  if (auto node = store::identity::own_node_hex()) return *node;
  line("SHELL_APPROVAL_NO_IDENTITY:" + std::string(adapter) +
       ": this spawn is approval-gated and grant tuples are node-scoped, but this node has no identity yet (run a "
       "pairing or any daemon-starting command first)");
  return std::nullopt;
}

store::GrantRow spawn_grant_row(std::string_view owner, std::string_view adapter, std::string_view node) {
  return {"spawn-shell", std::string(owner), std::string(node), std::string(adapter)};
}

}  // namespace

int verb_run(const ShellSpawn& a, const Invocation&) {
  int code = 1;
  auto owner_r =
      shell::resolve_owner(a.owner, "NO_SELF: shell spawn needs an owner (--owner <id> or $VUN_SESSION_ID)", code);
  if (!owner_r) return code;
  const std::string& owner = *owner_r;
  if (a.alias) {
    if (auto ok = proto::identity::check_endpoint_id(*a.alias); !ok) {
      line("INVALID_ALIAS:" + *a.alias + ": " + proto::identity::fmt_id_error(ok.error()));
      return 2;
    }
  }
  const auto adapters_root = store::perch::adapters_dir();
  auto resolved = runtime::adapters::resolve_adapter_spec(adapters_root, a.adapter);
  if (!resolved) {
    line("SHELL_ADAPTER_UNREGISTERED:" + a.adapter +
         ": not an active registered kind=\"shell\" adapter / valid profile on this node (" + resolved.error().text +
         "; qel adapter list)");
    return 1;
  }
  if (resolved->manifest.adapter.kind != AdapterKind::Shell || !resolved->manifest.shell) {
    line("SHELL_ADAPTER_UNREGISTERED:" + a.adapter +
         ": not an active registered kind=\"shell\" adapter on this node (qel adapter list)");
    return 1;
  }
  const auto& settings = *resolved->manifest.shell;
  const auto vunery = store::perch::vunery_dir();

  if (settings.max_instances_per_owner) {
    const std::uint32_t cap = *settings.max_instances_per_owner;
    std::uint32_t count = 0;
    for (const auto& [id, info] : store::shellinfo::list_shells(vunery, owner))
      if (adapter_name_of(info.adapter_name) == adapter_name_of(a.adapter)) ++count;
    if (count >= cap) {
      if (settings.over_cap == OverCap::Reject) {
        line("SHELL_CAP_REACHED:" + a.adapter + ": " + std::to_string(count) + "/" + std::to_string(cap) +
             " instance(s) exist for " + owner + " (over_cap=reject; teardown one to free a slot)");
        return 1;
      }
      auto node = spawn_approval_node_id(a.adapter);
      if (!node) return 1;
      if (shell::consent_prompt(spawn_grant_row(owner, a.adapter, *node), false,
                                "at cap " + std::to_string(count) + "/" + std::to_string(cap) + " (over_cap=approve)") != 0)
        return 1;
    }
  }

  if (settings.require_approval != ShellApproval::None) {
    auto node = spawn_approval_node_id(a.adapter);
    if (!node) return 1;
    auto row = spawn_grant_row(owner, a.adapter, *node);
    if (settings.require_approval == ShellApproval::Always) {
      if (shell::consent_prompt(row, false, "require_approval=always") != 0) return 1;
    } else {
      auto v = client::consent::grant_allows(vunery, row.capability, row.agent, row.node, row.qualifier);
      if (v.kind != client::consent::ConsentVerdict::Kind::Allowed &&
          shell::consent_prompt(row, true, "require_approval=remembered, ungranted") != 0)
        return 1;
    }
  }

  auto minted = store::shellinfo::create_shell(vunery, owner, a.adapter, a.alias);
  if (!minted) {
    line("SHELL_SPAWN_FAIL: " + minted.error().text());
    return 1;
  }
  const std::string& id = *minted;
  auto adapter_dir = client::shellhost::adapter_dir_of(adapters_root, a.adapter);
  auto out = client::shellhost::launch_shell(true, vunery, owner, id, a.adapter, adapter_dir, settings);
  using K = client::shellhost::LaunchOutcome::Kind;
  switch (out.kind) {
    case K::Launched: {
      if (settings.can_shutdown) {
        if (auto node = store::identity::own_node_hex()) {
          auto grants = store::grants::load_store();
          client::consent::allow_owner_shutdown(grants, id, *node);
          if (auto s = store::grants::save_store(grants); !s) line("CAN_SHUTDOWN_GRANT_WARN:" + id + ": " + s.error().text);
        } else {
          line("CAN_SHUTDOWN_GRANT_WARN:" + id + ": no node identity — grant not authored; api owner-shutdown will refuse");
        }
      }
      line("SHELL_SPAWNED:" + id + " owner=" + owner + " pid=" + std::to_string(out.pid) +
           " status=offline (online at bind)");
      return 0;
    }
    case K::OutcomeUnknown:
      line("SHELL_SPAWN_INDETERMINATE:" + id + ": the daemon accepted the launch and never reported its outcome (" +
           out.text +
           ") — the binary MAY be running and MAY never have started. The instance record is KEPT, NOT rolled back: "
           "run `qel shell list` to see whether it came online, `qel shell relink " +
           id + "` to bring the binary up if it did not, or `qel shell teardown " + id + "` to drop the instance.");
      return 1;
    case K::Failed: break;
  }
  (void)store::shellinfo::remove_shell(vunery, owner, id);
  line("SHELL_SPAWN_FAIL:" + id + ": launch: " + out.text + " (rolled back)");
  return 1;
}

}  // namespace qel::cli
