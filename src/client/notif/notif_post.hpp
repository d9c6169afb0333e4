// Posting a notification: the row is stored in notifs.db, then delivered at once to
// the best live endpoint of its subnet. A local target is surfaced here; a remote one is
// only reported, since the row reaches that node by the pump's replication and is
// surfaced there. Every call reads the state files afresh; nothing is cached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/notif/notif_surface.hpp"
#include "net/registry/registry.hpp"
#include "platform/result.hpp"
#include "store/db/notif_store.hpp"
#include "store/trust/epoch.hpp"
#include "store/trust/visibility.hpp"
#include "wire/mesh/cross_node.hpp"

namespace qel::client {

// This node's id as 64 lower-case hex digits, or empty when node.key is missing or
// unreadable. Never mints a key.
std::string self_node_id_hex();

}  // namespace qel::client

namespace qel::client::notif {

// The longest body a notice takes, that of a message: a row travels as one record, and
// with every byte of its body escaped it still stays within what every node takes.
inline constexpr std::size_t kNoticeBodyMax = wire::kMessageBodyMax;
// Why a body is refused as a notice's, in words that give the bound; none within it.
std::optional<std::string> notice_body_too_large(std::string_view body);

using RegistryRows = std::map<std::string, net::registry::SubnetRegistry>;

struct LocalTarget {
  std::string name;
  Path dir;
  std::uint64_t last_active_ms = 0;  // 0 when info.json has none or cannot be read
  bool operator==(const LocalTarget&) const = default;
};

struct RouteTarget {
  std::string endpoint;
  std::string node;
  std::optional<LocalTarget> local;  // present exactly when the target is on this node
  std::uint64_t recency = 0;
  bool operator==(const RouteTarget&) const = default;
};

struct Local {
  std::string endpoint;
  SurfaceCode code = SurfaceCode::Queued;
};
struct Remote {
  std::string endpoint;
  std::string node;
};
struct NoTarget {};
struct Expired {
  std::string notif_id;
};
struct Error {
  std::string text;
};
using DeliverOutcome = std::variant<Local, Remote, NoTarget, Expired, Error>;

struct PostedNotif {
  store::NotifRow row;
  DeliverOutcome outcome;
};

// The line a notifying command prints for an outcome; none for Error.
std::optional<std::string> outcome_line(const store::NotifRow& row, const DeliverOutcome& outcome);

// Stores the row (draft.to_id is ignored), then delivers it. A body past kNoticeBodyMax
// is refused and nothing stored; a store failure is "notif produce: {}"; a delivery Error
// is its text, and the row stays stored.
qel::Result<PostedNotif, std::string> post(store::notif_store::NotifStore& db, std::string_view prefix,
                                           store::epoch::EpochCounter& epoch, store::notif_store::NewNotif draft,
                                           const store::SubnetVisibility& ctx, const Path& vunery,
                                           std::int64_t now_ms);
qel::Result<PostedNotif, std::string> post_to(store::notif_store::NotifStore& db, std::string_view prefix,
                                              store::epoch::EpochCounter& epoch, store::notif_store::NewNotif draft,
                                              std::string to_id, const store::SubnetVisibility& ctx,
                                              const Path& vunery, std::int64_t now_ms);

// An "agent" notice from "qel-engine-room" about `subnet`, posted on this node's own
// store and keys and delivered; the error is the display text of what failed.
qel::Result<void, std::string> post_engine_room_notice(std::string_view subnet, std::string_view body, bool node_scope,
                                                       const std::optional<std::string>& coalesce_key);

// A node-scoped "knock" notice addressed to `to`, posted and delivered on this node's
// own store, keys and files.
qel::Result<void, std::string> send(std::string_view to, std::string_view from,
                                    const std::optional<std::string>& target_node,
                                    const std::optional<std::string>& coalesce_key, std::string_view body);

// The first subnet, in subnet.json order, on which `endpoint` is visible; with a target
// node, the first such subnet whose registry has an instance on that node.
std::optional<std::string> pick_subnet(const store::SubnetVisibility& ctx, const RegistryRows& rows,
                                       std::string_view endpoint, const std::optional<std::string>& target_node);

DeliverOutcome deliver(store::notif_store::NotifStore& db, const store::NotifRow& row,
                       const store::SubnetVisibility& ctx, const Path& vunery, std::int64_t now_ms);
DeliverOutcome deliver_one(store::notif_store::NotifStore& db, const store::NotifRow& row,
                           const store::SubnetVisibility& ctx, const Path& vunery, std::string_view self_id,
                           const RegistryRows& rows, std::int64_t now_ms);

// A row a peer's feed has just brought: delivered as at posting time, with the
// registries read from `rows_dir`; an Error outcome is the failure.
qel::Result<DeliverOutcome, std::string> surface_row(store::notif_store::NotifStore& db, const store::NotifRow& row,
                                                     const store::SubnetVisibility& ctx, const Path& vunery,
                                                     std::string_view self_id, const Path& rows_dir,
                                                     std::int64_t now_ms);

// Candidates compete by last_active_ms: the first found holds until one is strictly
// more recent, so a local endpoint beats a remote instance of equal recency.
std::optional<RouteTarget> route_addressed(const Path& vunery, const RegistryRows& rows, std::string_view self_id,
                                           const store::SubnetVisibility& ctx, std::string_view subnet,
                                           std::string_view to_id);
std::optional<RouteTarget> route_node_scope(const Path& vunery, std::string_view self_id,
                                            const store::SubnetVisibility& ctx, std::string_view subnet);
std::optional<RouteTarget> route_subnet_scope(const Path& vunery, const RegistryRows& rows, std::string_view self_id,
                                              const store::SubnetVisibility& ctx, std::string_view subnet);

// Live perches directly under `vunery`, in directory order, the most recent kept.
std::optional<LocalTarget> local_target_named(const Path& vunery, std::string_view name,
                                              const store::SubnetVisibility& ctx, std::string_view subnet);
std::optional<LocalTarget> local_target_on_subnet(const Path& vunery, const store::SubnetVisibility& ctx,
                                                  std::string_view subnet);
std::optional<LocalTarget> most_recent_local_endpoint(const Path& vunery);

}  // namespace qel::client::notif
