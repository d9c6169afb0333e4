#include "client/notif/notif_post.hpp"

#include <filesystem>
#include <functional>

#include "platform/clock.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/visibility.hpp"

namespace qel::client {

std::string self_node_id_hex() {
  // Tested first so that asking for the id never mints a key.
  std::error_code ec;
  if (!std::filesystem::exists(store::perch::node_key_path(), ec)) return {};
  return store::identity::own_node_hex().value_or("");
}

}  // namespace qel::client

namespace qel::client::notif {

namespace ns = store::notif_store;
using wire::InstanceStatus;

std::optional<std::string> outcome_line(const store::NotifRow& row, const DeliverOutcome& outcome) {
  const auto& id = row.notif_id;
  if (const auto* l = std::get_if<Local>(&outcome)) return "NOTIFIED:" + id + " -> " + l->endpoint;
  if (const auto* r = std::get_if<Remote>(&outcome))
    return "NOTIF_ROUTED:" + id + " -> " + r->endpoint + "@" + r->node + " (surfaces there via replication)";
  if (std::holds_alternative<NoTarget>(outcome))
    return "NOTIF_PENDING:" + id + " (no live endpoint in " + row.subnet + "; surfaces at the next boundary)";
  if (std::holds_alternative<Expired>(outcome)) return "NOTIF_EXPIRED:" + id + " (TTL passed; auto-dismissed)";
  return std::nullopt;
}

namespace {

const bool* hide_default(const store::SubnetVisibility& ctx, std::string_view subnet) {
  for (const auto& [name, hide] : ctx.subnets)
    if (name == subnet) return &hide;
  return nullptr;
}

// Visible on the subnet; a subnet this node does not hold hides everyone.
bool visible_on(const store::SubnetVisibility& ctx, std::string_view endpoint, std::string_view subnet) {
  const bool* hide = hide_default(ctx, subnet);
  return hide && !store::visibility::is_hidden(ctx.visibility, endpoint, subnet, *hide);
}

std::optional<LocalTarget> best_local(const Path& vunery, const std::function<bool(const std::string&)>& wanted) {
  std::optional<LocalTarget> best;
  for (const auto& name : store::perch::list_endpoint_names(vunery)) {
    if (!wanted(name)) continue;
    auto dir = store::perch::endpoint_dir_in(vunery, name);
    if (!store::info_json::is_live(dir)) continue;
    std::uint64_t recency = 0;
    if (auto info = store::info_json::read(dir)) recency = info->last_active_ms.value_or(0);
    if (!best || recency > best->last_active_ms) best = LocalTarget{name, std::move(dir), recency};
  }
  return best;
}

std::optional<RouteTarget> as_route(std::optional<LocalTarget> local, std::string_view self_id) {
  if (!local) return std::nullopt;
  RouteTarget t{local->name, std::string(self_id), std::nullopt, local->last_active_ms};
  t.local = std::move(local);
  return t;
}

// Remote instances of the subnet's registry (of one endpoint id when `only` is set)
// challenge `best`; the winner keeps its place on ties.
void challenge_remote(std::optional<RouteTarget>& best, const RegistryRows& rows, std::string_view self_id,
                      const store::SubnetVisibility& ctx, std::string_view subnet,
                      std::optional<std::string_view> only) {
  if (ctx.subnets.empty()) return;
  auto reg = rows.find(std::string(subnet));
  if (reg == rows.end()) return;
  for (const auto& [id, instances] : reg->second.by_id) {
    if (only && id != *only) continue;
    if (!visible_on(ctx, id, subnet)) continue;
    for (const auto& inst : instances) {
      if (inst.node == self_id || inst.status == InstanceStatus::Offline || !inst.last_active_ms) continue;
      if (best && *inst.last_active_ms <= best->recency) continue;
      best = RouteTarget{id, inst.node, std::nullopt, *inst.last_active_ms};
    }
  }
}

}  // namespace

std::optional<LocalTarget> local_target_named(const Path& vunery, std::string_view name,
                                              const store::SubnetVisibility& ctx, std::string_view subnet) {
  return best_local(vunery, [&](const std::string& n) { return n == name && visible_on(ctx, n, subnet); });
}

std::optional<LocalTarget> local_target_on_subnet(const Path& vunery, const store::SubnetVisibility& ctx,
                                                  std::string_view subnet) {
  return best_local(vunery, [&](const std::string& n) { return visible_on(ctx, n, subnet); });
}

std::optional<LocalTarget> most_recent_local_endpoint(const Path& vunery) {
  return best_local(vunery, [](const std::string&) { return true; });
}

std::optional<RouteTarget> route_node_scope(const Path& vunery, std::string_view self_id,
                                            const store::SubnetVisibility& ctx, std::string_view subnet) {
  return as_route(local_target_on_subnet(vunery, ctx, subnet), self_id);
}

std::optional<RouteTarget> route_subnet_scope(const Path& vunery, const RegistryRows& rows, std::string_view self_id,
                                              const store::SubnetVisibility& ctx, std::string_view subnet) {
  auto best = route_node_scope(vunery, self_id, ctx, subnet);
  challenge_remote(best, rows, self_id, ctx, subnet, std::nullopt);
  return best;
}

std::optional<RouteTarget> route_addressed(const Path& vunery, const RegistryRows& rows, std::string_view self_id,
                                           const store::SubnetVisibility& ctx, std::string_view subnet,
                                           std::string_view to_id) {
  auto best = as_route(local_target_named(vunery, to_id, ctx, subnet), self_id);
  challenge_remote(best, rows, self_id, ctx, subnet, to_id);
  return best;
}

std::optional<std::string> pick_subnet(const store::SubnetVisibility& ctx, const RegistryRows& rows,
                                       std::string_view endpoint, const std::optional<std::string>& target_node) {
  const bool by_node = target_node && !target_node->empty();
  for (const auto& [subnet, hide] : ctx.subnets) {
    if (store::visibility::is_hidden(ctx.visibility, endpoint, subnet, hide)) continue;
    if (!by_node) return subnet;
    auto reg = rows.find(subnet);
    if (reg == rows.end()) continue;
    for (const auto& [id, instances] : reg->second.by_id)
      for (const auto& inst : instances)
        if (inst.node == *target_node) return subnet;
  }
  return std::nullopt;
}

DeliverOutcome deliver_one(ns::NotifStore& db, const store::NotifRow& row, const store::SubnetVisibility& ctx,
                           const Path& vunery, std::string_view self_id, const RegistryRows& rows,
                           std::int64_t now_ms) {
  if (row.expires_ms && now_ms >= *row.expires_ms) {
    if (auto r = ns::dismiss(db, row.notif_id); !r) return Error{"expire dismiss: " + r.error().text()};
    return Expired{row.notif_id};
  }
  std::optional<RouteTarget> target;
  const bool node_scope = row.scope == store::NotifScope::Node;
  if (row.to_id) {
    // A node-scoped notice may only land on this node's own perch.
    static const RegistryRows none;
    target = route_addressed(vunery, node_scope ? none : rows, self_id, ctx, row.subnet, *row.to_id);
  } else if (node_scope) {
    target = route_node_scope(vunery, self_id, ctx, row.subnet);
  } else {
    target = route_subnet_scope(vunery, rows, self_id, ctx, row.subnet);
  }
  if (!target) return NoTarget{};
  if (!target->local) return Remote{target->endpoint, target->node};
  auto code = surface_step(db, target->endpoint, row, vunery, now_ms);
  if (!code) return Error{code.error()};
  return Local{target->endpoint, *code};
}

DeliverOutcome deliver(ns::NotifStore& db, const store::NotifRow& row, const store::SubnetVisibility& ctx,
                       const Path& vunery, std::int64_t now_ms) {
  return deliver_one(db, row, ctx, vunery, self_node_id_hex(), net::registry::read_rows_dir(net::registry::rows_dir()),
                     now_ms);
}

qel::Result<DeliverOutcome, std::string> surface_row(ns::NotifStore& db, const store::NotifRow& row,
                                                     const store::SubnetVisibility& ctx, const Path& vunery,
                                                     std::string_view self_id, const Path& rows_dir,
                                                     std::int64_t now_ms) {
  auto outcome = deliver_one(db, row, ctx, vunery, self_id, net::registry::read_rows_dir(rows_dir), now_ms);
  if (const auto* e = std::get_if<Error>(&outcome)) return std::unexpected(e->text);
  return outcome;
}

namespace {

qel::Result<PostedNotif, std::string> deliver_stored(ns::Result<store::NotifRow> stored, ns::NotifStore& db,
                                                     const store::SubnetVisibility& ctx, const Path& vunery,
                                                     std::int64_t now_ms) {
  if (!stored) return std::unexpected("notif produce: " + stored.error().text());
  auto outcome = deliver(db, *stored, ctx, vunery, now_ms);
  if (const auto* e = std::get_if<Error>(&outcome)) return std::unexpected(e->text);
  return PostedNotif{std::move(*stored), std::move(outcome)};
}

}  // namespace

std::optional<std::string> notice_body_too_large(std::string_view body) {
  if (body.size() <= kNoticeBodyMax) return std::nullopt;
  return "notice body is " + std::to_string(body.size()) + " bytes; the limit is " + std::to_string(kNoticeBodyMax) +
         " (nothing was stored)";
}

qel::Result<PostedNotif, std::string> post(ns::NotifStore& db, std::string_view prefix,
                                           store::epoch::EpochCounter& epoch, ns::NewNotif draft,
                                           const store::SubnetVisibility& ctx, const Path& vunery,
                                           std::int64_t now_ms) {
  if (auto big = notice_body_too_large(draft.body)) return std::unexpected(*big);
  return deliver_stored(ns::post_unaddressed(db, prefix, epoch, std::move(draft)), db, ctx, vunery, now_ms);
}

qel::Result<PostedNotif, std::string> post_to(ns::NotifStore& db, std::string_view prefix,
                                              store::epoch::EpochCounter& epoch, ns::NewNotif draft,
                                              std::string to_id, const store::SubnetVisibility& ctx,
                                              const Path& vunery, std::int64_t now_ms) {
  if (auto big = notice_body_too_large(draft.body)) return std::unexpected(*big);
  return deliver_stored(ns::post_to(db, prefix, epoch, std::move(draft), std::move(to_id)), db, ctx, vunery, now_ms);
}

qel::Result<void, std::string> send(std::string_view to, std::string_view from,
                                    const std::optional<std::string>& target_node,
                                    const std::optional<std::string>& coalesce_key, std::string_view body) {
  auto db = ns::open_db();
  if (!db) return std::unexpected("notif store: " + db.error().text());
  auto key = store::identity::load_or_mint_node_key();
  if (!key) return std::unexpected("node identity: " + store::identity::fmt_node_key_error(key.error()));
  const auto prefix = store::identity::to_hex(key->public_key());
  const auto ctx = store::load_subnets_and_visibility();
  const auto rows = net::registry::read_rows_dir(net::registry::rows_dir());
  auto subnet = pick_subnet(ctx, rows, to, target_node);
  if (!subnet) return std::unexpected("no member subnet surfaces " + std::string(to));
  auto epoch = store::epoch::load();
  const auto now = static_cast<std::int64_t>(platform::clock::now_ms());
  ns::NewNotif draft;
  draft.subnet = *subnet;
  draft.kind = "knock";
  draft.from_id = from;
  draft.body = body;
  draft.scope = store::NotifScope::Node;
  draft.coalesce_key = coalesce_key;
  auto posted = post_to(*db, prefix, epoch, std::move(draft), std::string(to), ctx, store::perch::vunery_dir(), now);
  if (!posted) return std::unexpected(posted.error());
  return {};
}

qel::Result<void, std::string> post_engine_room_notice(std::string_view subnet, std::string_view body, bool node_scope,
                                                       const std::optional<std::string>& coalesce_key) {
  auto key = store::identity::load_or_mint_node_key();
  if (!key) return std::unexpected(store::identity::fmt_node_key_error(key.error()));
  const std::string prefix = store::identity::to_hex(key->public_key());
  auto db = ns::open_db();
  if (!db) return std::unexpected(db.error().text());
  auto epoch = store::epoch::load();
  const auto ctx = store::load_subnets_and_visibility();
  ns::NewNotif draft;
  draft.subnet = std::string(subnet);
  draft.kind = "agent";
  draft.from_id = "qel-engine-room";
  draft.body = std::string(body);
  draft.scope = node_scope ? store::NotifScope::Node : store::NotifScope::Subnet;
  draft.coalesce_key = coalesce_key;
  auto posted = post(*db, prefix, epoch, std::move(draft), ctx, store::perch::vunery_dir(),
                     static_cast<std::int64_t>(platform::clock::now_ms()));
  if (!posted) return std::unexpected(posted.error());
  return {};
}

}  // namespace qel::client::notif
