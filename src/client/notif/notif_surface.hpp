// Putting stored notifications in front of a local endpoint: a notify EVENT queued in
// its spool for its own poll, and the `notif` role of the shell adapters of its linked
// shells; and the drain that resurfaces the undismissed ones when a session binds.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "runtime/launch/role_launcher.hpp"
#include "store/db/notif_store.hpp"
#include "store/trust/visibility.hpp"

namespace qel::client::notif {

using Path = std::filesystem::path;

inline constexpr std::uint64_t kResurfaceGapMs = 3'600'000;

// What surfacing one row to one endpoint did.
enum class SurfaceCode : std::uint8_t {
  Queued = 1,    // in the spool with window active_only
  NoPerch = 2,
  Empty = 3,     // the EVENT trimmed to nothing
  Refused = 4,   // the endpoint's rules refuse MSG; nothing queued
};

struct Surfaced {
  std::string notif_id;
  SurfaceCode code = SurfaceCode::Queued;
};
struct AlreadySeen {
  std::string notif_id;
};
struct TooSoon {
  std::string notif_id;
};
struct NotEntitled {
  std::string notif_id;
};
struct OtherRecipient {
  std::string notif_id;
};
using SurfaceOutcome = std::variant<Surfaced, AlreadySeen, TooSoon, NotEntitled, OtherRecipient>;

// <EVENT type="notify" from=.. notif_id=.. subnet=..>body</EVENT>
std::string notify_event(const store::NotifRow& row);
SurfaceCode surface_local(std::string_view endpoint, const store::NotifRow& row, const Path& vunery);

runtime::TemplateValues role_keys(const store::NotifRow& row);
// Starts the launcher's `notif` role detached; the pid or the launcher's error text.
qel::Result<std::uint32_t, std::string> run_notif_role(const runtime::RoleLauncher& launcher,
                                                         const store::NotifRow& row);
// One `notif` role per shell adapter among the endpoint's linked shells; the count
// started. A failed start is reported and the others still run.
std::size_t render_to_linked_shells(const Path& vunery, std::string_view endpoint, const store::NotifRow& row);

// Surfaces the row to one local endpoint, then marks it seen by the endpoint, raises its
// surfacing time and renders it to the linked shells; the marks are made whatever the
// code, refusal included. Fails with "mark seen: {}" or "touch surfaced: {}".
qel::Result<SurfaceCode, std::string> surface_step(store::notif_store::NotifStore& db, std::string_view endpoint,
                                                   const store::NotifRow& row, const Path& vunery,
                                                   std::int64_t now_ms);

// Per subnet: expire what is due, then surface each undismissed row the endpoint may
// see, is addressed by, has not seen, and that nobody was shown within `gap_ms`.
qel::Result<std::vector<SurfaceOutcome>, std::string> drain_undismissed(
    store::notif_store::NotifStore& db, std::string_view endpoint, const store::SubnetVisibility& ctx,
    const Path& vunery, std::int64_t now_ms, std::uint64_t gap_ms);

}  // namespace qel::client::notif
