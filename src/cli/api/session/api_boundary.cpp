#include "cli/api/session/api_boundary.hpp"

#include <string>
#include <system_error>
#include <variant>

#include "cli/api/session/api_auth.hpp"
#include "cli/api/session/api_bound.hpp"
#include "cli/api/api_io.hpp"
#include "cli/core/output.hpp"
#include "client/rest/rest_state.hpp"
#include "platform/clock.hpp"
#include "platform/decimal.hpp"
#include "platform/fs/fs.hpp"
#include "proto/oneline.hpp"
#include "store/context/invalidation.hpp"
#include "store/db/registry.hpp"
#include "store/db/spool.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/iolog/sessions_log.hpp"
#include "store/util/util.hpp"
#include "store/context/engine_room.hpp"
#include "store/trust/empowerments.hpp"

namespace qel::cli::api {

namespace fs = std::filesystem;
namespace info_json = store::info_json;
namespace perch = store::perch;

namespace {

struct Rebound {
  std::string previous_session;
  std::optional<std::string> cwd;
  std::optional<std::string> adapter;
};

// Under the record's lock: the new session in, the old session, cwd and adapter out.
qel::Result<Rebound, platform::IoError> rebind_session(const fs::path& dir, std::string_view to_session) {
  if (!fs::is_directory(dir))
    return std::unexpected(platform::io_error(platform::IoKind::NotFound, std::string(info_json::kAbsentOrUnreadable)));
  auto held = info_json::lock(dir);
  if (!held) return std::unexpected(held.error());
  auto rec = info_json::read(dir);
  if (!rec)
    return std::unexpected(platform::io_error(platform::IoKind::NotFound, std::string(info_json::kAbsentOrUnreadable)));
  Rebound out{rec->session_id, rec->cwd, rec->adapter};
  rec->session_id = std::string(to_session);
  if (auto w = info_json::write(dir, *rec); !w) return std::unexpected(w.error());
  return out;
}

constexpr std::uint64_t kWorkerMaxAgeSecs = 86400;

// Removes the worker children that are too old, or stopped with nothing left to drain.
void reap_stale_workers(const fs::path& dir) {
  std::error_code ec;
  const std::uint64_t now = platform::clock::now_secs();
  for (const auto& entry : fs::directory_iterator(dir / "nested", ec)) {
    std::error_code dec;
    if (!entry.is_directory(dec)) continue;
    auto rec = info_json::read(entry.path());
    if (!rec || rec->state != "worker") continue;
    bool stale = false;
    if (auto started = platform::parse_u64_decimal(rec->started); started && now > *started)
      stale = now - *started > kWorkerMaxAgeSecs;
    if (!stale && !fs::exists(perch::ready_marker_in(entry.path()), dec)) {
      auto pending = store::spool::pending_count(entry.path());
      stale = !pending || *pending == 0;
    }
    if (stale) fs::remove_all(entry.path(), dec);
  }
}

// The engine room's subnet authority belongs to its session, so it follows the rebind.
void carry_empowerment(const std::string& id, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  namespace emp = store::empowerments;
  auto t = emp::transfer(from, to);
  if (const auto* m = std::get_if<store::EmpowermentTransfer::Moved>(&t.v)) {
    if (m->emptied)
      proto::oneline::emit("EMPOWER_CARRY_EMPTIED:" + id +
                     " the previous session's empowerment record could not be removed and was emptied in place "
                     "instead — it grants nothing; the authority moved to " + to);
    std::string subnets;
    for (const auto& s : m->subnets) subnets += (subnets.empty() ? "" : ",") + s;
    proto::oneline::emit("EMPOWER_CARRIED:" + id + " " + from + " -> " + to + " (" + subnets + ")");
  } else if (const auto* d = std::get_if<store::EmpowermentTransfer::SaveFailed>(&t.v)) {
    proto::oneline::emit("EMPOWER_CARRY_DROPPED:" + id + " the empowerment could not be moved to " + to + " (" + d->error +
                   ") — it was DROPPED rather than left at " + from +
                   ", so nothing survives to be re-acquired. Re-prove the subnet's admin code with: qel api empower "
                   "<subnet> " + id + " --admin-code <CODE>");
  } else if (const auto* k = std::get_if<store::EmpowermentTransfer::OldKept>(&t.v)) {
    proto::oneline::emit("EMPOWER_CARRY_STRANDED:" + id +
                   " the previous session's empowerment record could neither be removed nor emptied (" + k->error +
                   ") and MAY STILL GRANT: " + k->old_path + ". Nothing was written at " + to +
                   ". Delete that file by hand.");
  }
}

}  // namespace

int boundary(std::string_view mode, std::string_view id, std::string_view to_session) {
  const std::string name(id), to(to_session);
  if (to.empty()) {
    proto::oneline::emit("USAGE: boundary requires a non-empty --to-session-id");
    return 1;
  }
  if (auto psyche = find_psyche_by_session(perch::vunery_dir(), to)) {
    proto::oneline::emit("PSYCHE_CUSTODY_SQUAT:" + name + " boundary rotate refused — --to-session-id is psyche " +
                   *psyche + "'s own custody sid");
    return 1;
  }
  const fs::path dir = perch::endpoint_dir(id);
  auto rebound = rebind_session(dir, to);
  if (!rebound) {
    if (rebound.error().is(platform::IoKind::NotFound))
      proto::oneline::emit("NO_ENDPOINT:" + name + " has no perch to rebind");
    else
      proto::oneline::emit("BOUNDARY_FAIL:" + name + ": " + rebound.error().text);
    return 1;
  }
  if (id == store::engine_room::id) carry_empowerment(name, rebound->previous_session, to);
  client::rest::touch_marker(perch::ready_marker_in(dir));
  (void)info_json::set_status(dir, "online");
  const bool compact = mode == "compact";
  store::SessionEntry entry;
  entry.ts = store::format_utc_now();
  entry.session_id = to;
  entry.trigger = compact ? store::SessionTrigger::Compact : store::SessionTrigger::Clear;
  entry.cwd = rebound->cwd;
  entry.adapter = rebound->adapter;
  if (auto appended = store::sessions_log::append(dir, std::move(entry)); appended && *appended)
    record_event(new_row(id, compact ? "compact" : "clear", ""));
  (void)store::syncmerge::record_invalidation(store::InvalScope{store::InvalScope::Endpoint{name, rebound->cwd}});
  if (!rebound->previous_session.empty() && rebound->previous_session != to) {
    perch::set_boundary_echo(dir, rebound->previous_session);
    client::rest::touch_marker(perch::echo_edge_path(id));
  }
  proto::oneline::emit("BOUNDARY:" + std::string(mode) + ":" + name + " -> " + to);
  on_session_bound(id, nullptr);
  return 0;
}

std::vector<fs::path> live_nested_children(std::string_view id) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(perch::endpoint_dir(id) / "nested", ec)) {
    std::error_code dec;
    if (!entry.is_directory(dec)) continue;
    if (!info_json::read(entry.path())) continue;
    if (!fs::exists(perch::ready_marker_in(entry.path()), dec)) continue;
    out.push_back(entry.path());
  }
  return out;
}

int session_end(std::string_view id, bool erase) {
  const std::string name(id);
  const fs::path dir = perch::endpoint_dir(id);
  const fs::path vunery = perch::vunery_dir();
  std::error_code ec;
  if (!erase) {
    fs::remove(perch::ready_marker_in(dir), ec);
    auto pid = store::registry::lookup_pid(id, vunery);
    if (!pid) (void)store::registry::remove(id, vunery);
    else if (!info_json::is_live_in(vunery, id, *pid))
      (void)store::registry::remove_row(id, *pid, std::nullopt, vunery);
    proto::oneline::emit("SESSION_END:" + name + " (soft; spool + history preserved)");
    return 0;
  }
  reap_stale_workers(dir);
  auto children = live_nested_children(id);
  if (!children.empty()) {
    fs::remove(perch::ready_marker_in(dir), ec);
    proto::oneline::emit("CASCADE_GUARD:" + name + " hosts " + std::to_string(children.size()) +
                   " live child perch(es) — soft-cleaned, not erased:");
    for (const auto& c : children) proto::oneline::emit("  " + c.string());
    return 1;
  }
  (void)store::registry::remove(id, vunery);
  fs::remove_all(dir, ec);
  if (ec) {
    proto::oneline::emit("SESSION_END_FAIL:" + name + ": " + platform::from_errno(ec.value()).text);
    return 1;
  }
  proto::oneline::emit("SESSION_END:" + name + " (erased)");
  return 0;
}

}  // namespace qel::cli::api
