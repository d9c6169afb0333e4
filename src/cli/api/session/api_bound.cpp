#include "cli/api/session/api_bound.hpp"

#include "cli/core/output.hpp"
#include "cli/route/roster_snap.hpp"
#include "client/notif/notif_surface.hpp"
#include "client/rest/rest_state.hpp"
#include "client/shell/shell_instances.hpp"
#include "live/deliver.hpp"
#include "platform/clock.hpp"
#include "proto/oneline.hpp"
#include "store/identity/node_key.hpp"
#include "store/db/notif_store.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/visibility.hpp"

namespace qel::cli {

runtime::RoleLauncher adapter_launch_context(const runtime::manifest::Manifest& manifest,
                                             const std::vector<runtime::adapters::LoadedAdapter>& adapters) {
  runtime::RoleLauncher l;
  l.manifest = manifest;
  for (const auto& a : adapters) {
    if (a.record.name != manifest.adapter.name) continue;
    l.adapter_dir = a.dir();
    break;
  }
  return l;
}

namespace api {

namespace {

// Shell adapters that other nodes' rows in the roster snapshots offer.
std::vector<client::shellhost::PeerRow> peer_rows() {
  std::vector<client::shellhost::PeerRow> rows;
  for (const auto& [subnet, snap] : read_roster_snapshots(snapshot_dir()))
    for (const auto& [id, instances] : snap.by_id)
      for (const auto& inst : instances)
        rows.push_back({inst.node, inst.status == wire::InstanceStatus::Offline, inst.shell_adapters});
  return rows;
}

std::optional<std::string> shell_listing(std::string_view name,
                                         const std::vector<runtime::adapters::LoadedAdapter>& adapters) {
  namespace sh = client::shellhost;
  const auto vunery = store::perch::vunery_dir();
  if (auto key = store::identity::read_node_key())
    return sh::shell_context_text(vunery, name, adapters, peer_rows(), store::identity::to_hex(key->public_key()));
  // Without this node's key there is no telling its own rows apart: local sections only.
  return client::drivehub::shell_listing_text(name, sh::list_shell_instances(vunery, name, adapters));
}

}  // namespace

void on_session_bound(std::string_view name, const runtime::manifest::Manifest* manifest) {
  const std::string id(name);
  // A session just bound changes this node's rows: the others hear of it now.
  client::registryhost::request_advertise_now();
  const auto vunery = store::perch::vunery_dir();
  auto adapters = runtime::adapters::load_all_adapters(store::perch::adapters_dir());

  bool compliant = manifest && manifest->io && manifest->io->compliance;
  if (auto listing = shell_listing(name, adapters); listing && !compliant)
    (void)live::spool_active_only(name, kShellsSender, *listing);

  auto db = store::notif_store::open_db();
  if (!db) return;
  auto ctx = store::load_subnets_and_visibility();
  auto now = static_cast<std::int64_t>(platform::clock::now_ms());
  auto outcomes = client::notif::drain_undismissed(*db, name, ctx, vunery, now, client::notif::kResurfaceGapMs);
  if (!outcomes) {
    proto::oneline::emit("NOTIF_RESURFACE_SKIP:" + id + ": " + outcomes.error());
    return;
  }
  std::vector<std::string> surfaced;
  for (const auto& o : *outcomes)
    if (const auto* s = std::get_if<client::notif::Surfaced>(&o)) surfaced.push_back(s->notif_id);
  if (!surfaced.empty()) proto::oneline::emit("NOTIFS_RESURFACED:" + id + ":" + std::to_string(surfaced.size()));

  if (!manifest || !manifest->session.notif) return;
  auto launcher = adapter_launch_context(*manifest, adapters);
  for (const auto& notif_id : surfaced) {
    auto row = store::notif_store::get(*db, notif_id);
    if (!row || !*row) continue;
    if (auto pid = client::notif::run_notif_role(launcher, **row))
      proto::oneline::emit("NOTIF_COMMAND:" + notif_id + " pid=" + std::to_string(*pid));
    else
      proto::oneline::emit("NOTIF_COMMAND_FAIL:" + notif_id + ": " + pid.error());
  }
}

}  // namespace api
}  // namespace qel::cli
