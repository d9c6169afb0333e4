#include "client/notif/notif_surface.hpp"

#include <algorithm>
#include <optional>

#include "platform/result.hpp"
#include "runtime/launch/shell_adapters.hpp"
#include "live/deliver.hpp"
#include "proto/event.hpp"
#include "proto/oneline.hpp"
#include "store/access/gate.hpp"
#include "store/perch/perch.hpp"
#include "store/perch/shell_records.hpp"
#include "store/db/spool.hpp"

namespace qel::client::notif {

namespace ns = store::notif_store;

std::string notify_event(const store::NotifRow& row) {
  return proto::event::write_event("notify",
                                   {{"from", row.from_id}, {"notif_id", row.notif_id}, {"subnet", row.subnet}},
                                   row.body);
}

SurfaceCode surface_local(std::string_view endpoint, const store::NotifRow& row, const Path& vunery) {
  if (store::access::admit_message(endpoint, "MSG", std::nullopt) == store::access::AdmitVerdict::Refused)
    return SurfaceCode::Refused;
  // Window active_only: never pushed live, taken only by the agent's own poll.
  switch (live::deliver_local(endpoint, row.from_id, notify_event(row), vunery, store::spool::kWindowActiveOnly,
                              false)) {
    case live::DeliverOutcome::NoPerch: return SurfaceCode::NoPerch;
    case live::DeliverOutcome::Nothing: return SurfaceCode::Empty;
    default: return SurfaceCode::Queued;
  }
}

runtime::TemplateValues role_keys(const store::NotifRow& row) {
  return {{"notif_id", row.notif_id},
          {"notif_from", row.from_id},
          {"notif_subnet", row.subnet},
          {"notif_body", row.body}};
}

qel::Result<std::uint32_t, std::string> run_notif_role(const runtime::RoleLauncher& launcher,
                                                         const store::NotifRow& row) {
  auto pid = runtime::spawn_role_detached(launcher, "notif", role_keys(row));
  if (!pid) return std::unexpected(pid.error().text());
  return *pid;
}

namespace {

// The shell adapters of the endpoint's linked shells that declare a `notif` role.
std::vector<runtime::adapters::LoadedAdapter> notif_shell_adapters(const Path& vunery, std::string_view endpoint) {
  auto shells = store::shellinfo::list_shells(vunery, endpoint);
  if (shells.empty()) return {};
  std::vector<std::string> names;
  for (const auto& [id, info] : shells) names.push_back(info.adapter_name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  std::vector<runtime::adapters::LoadedAdapter> out;
  for (auto& a : runtime::adapters::load_all_adapters(store::perch::adapters_dir())) {
    if (a.manifest.adapter.kind != runtime::manifest::AdapterKind::Shell || !a.manifest.session.notif) continue;
    if (std::binary_search(names.begin(), names.end(), a.record.name)) out.push_back(std::move(a));
  }
  return out;
}

std::size_t render_with(const std::vector<runtime::adapters::LoadedAdapter>& targets, const store::NotifRow& row) {
  std::size_t started = 0;
  for (const auto& a : targets) {
    runtime::RoleLauncher launcher{a.manifest, a.dir(), a.record.name, std::nullopt, {}, std::nullopt};
    if (auto pid = run_notif_role(launcher, row)) ++started;
    else proto::oneline::emit("NOTIF_SHELL_RENDER_DROP:" + row.notif_id + ":" + a.record.name + ": " + pid.error());
  }
  return started;
}

}  // namespace

std::size_t render_to_linked_shells(const Path& vunery, std::string_view endpoint, const store::NotifRow& row) {
  return render_with(notif_shell_adapters(vunery, endpoint), row);
}

qel::Result<SurfaceCode, std::string> surface_step(ns::NotifStore& db, std::string_view endpoint,
                                                   const store::NotifRow& row, const Path& vunery,
                                                   std::int64_t now_ms) {
  SurfaceCode code = surface_local(endpoint, row, vunery);
  if (auto r = ns::mark_seen(db, row.notif_id, endpoint); !r) return std::unexpected("mark seen: " + r.error().text());
  if (auto r = ns::touch_surfaced(db, row.notif_id, now_ms); !r)
    return std::unexpected("touch surfaced: " + r.error().text());
  render_to_linked_shells(vunery, endpoint, row);
  return code;
}

qel::Result<std::vector<SurfaceOutcome>, std::string> drain_undismissed(
    ns::NotifStore& db, std::string_view endpoint, const store::SubnetVisibility& ctx, const Path& vunery,
    std::int64_t now_ms, std::uint64_t gap_ms) {
  std::vector<SurfaceOutcome> out;
  const std::string me(endpoint);
  for (const auto& [subnet, hide_new] : ctx.subnets) {
    if (auto r = ns::expire(db, subnet, now_ms); !r) return std::unexpected("expire_due: " + r.error().text());
    auto rows = ns::list_active(db, subnet);
    if (!rows) return std::unexpected("undismissed: " + rows.error().text());
    bool entitled = !store::visibility::is_hidden(ctx.visibility, endpoint, subnet, hide_new);
    for (const auto& row : *rows) {
      if (!entitled) {
        out.emplace_back(NotEntitled{row.notif_id});
        continue;
      }
      if (row.to_id && *row.to_id != me) {
        out.emplace_back(OtherRecipient{row.notif_id});
        continue;
      }
      if (row.seen.contains(me)) {
        out.emplace_back(AlreadySeen{row.notif_id});
        continue;
      }
      std::uint64_t since = row.last_surfaced_ms > now_ms ? 0 : static_cast<std::uint64_t>(now_ms - row.last_surfaced_ms);
      if (since < gap_ms) {
        out.emplace_back(TooSoon{row.notif_id});
        continue;
      }
      auto code = surface_step(db, endpoint, row, vunery, now_ms);
      if (!code) return std::unexpected(code.error());
      out.emplace_back(Surfaced{row.notif_id, *code});
    }
  }
  return out;
}

}  // namespace qel::client::notif
