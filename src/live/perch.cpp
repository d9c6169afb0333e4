/*
 * Brings an endpoint up as a ready agent, serves its messages and takes it down again. Bring-up
 * checks the id and any live owner, writes the record and the ready marker, binds the listener,
 * and last claims what waits in the spool. From then on messages come by two paths: polls of the
 * listener, and spool rows that are claimed first and confirmed later. The Perch holds the backlog
 * beside the ids of its claimed rows, and showing the backlog relies on those two lists running in
 * step. Release takes back the marker, the registry row and the socket, once.
 */
#include "live/perch.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/fs/fs.hpp"
#include "platform/proc/proc.hpp"
#include "platform/utf8.hpp"
#include "proto/addr.hpp"
#include "store/context/engine_room.hpp"
#include "store/context/invalidation.hpp"
#include "store/db/spool.hpp"
#include "store/db/registry.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/iolog/sessions_log.hpp"
#include "store/util/util.hpp"
#include "store/trust/subnet.hpp"
#include "store/trust/visibility.hpp"

namespace qel::live {

namespace {

namespace fs = std::filesystem;
namespace ij = store::info_json;

std::uint32_t self_pid() { return static_cast<std::uint32_t>(::getpid()); }

store::spool::SpoolTaker backlog_taker() {
  return store::spool::taker_stamp(store::spool::TakenLeg::RelayBacklog, std::nullopt, self_pid());
}

std::string unix_secs_text() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return std::to_string(secs < 0 ? 0 : secs);
}

// Ids are appended to `claimed` in the order of the returned deliveries, so a caller can pair the
// two by index. A failed claim leaves `claimed` alone and returns nothing, which looks like an
// empty spool unless `error` is given.
std::vector<Delivery> take_spool(const Path& dir, std::string* error, std::vector<std::int64_t>& claimed) {
  std::vector<Delivery> out;
  auto taken = store::spool::claim_inbox(dir, backlog_taker());
  if (!taken) {
    if (error) *error = taken.error().message;
    return out;
  }
  // Must come before the ids are collected, or a message the listener already took live would be
  // handed out a second time.
  drop_taken_live(dir, *taken);
  for (auto& m : *taken) {
    claimed.push_back(m.id);
    out.emplace_back(std::move(m.from_id), std::move(m.body));
  }
  return out;
}

// Tests stand in the window between a message shown and its confirmation here: with
// QEL_TEST_SHOWN_WINDOW=P set, the process writes the row's id to P and goes on once P
// is gone (after two minutes at most).
void shown_window(std::int64_t row) {
  const char* hold = std::getenv("QEL_TEST_SHOWN_WINDOW");
  if (!hold || !*hold) return;
  const Path at(hold);
  if (!platform::fs::write_file(at, std::to_string(row))) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::error_code ec;
  // An error from exists counts as gone and ends the wait.
  while (fs::exists(at, ec) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The process counts as its own ancestor. With 500 the parent of 510 and 510 the parent of 520, a
// call in 520 for 500 visits 520, 510, 500 and gives true. The walk ends at pid 1, at an unknown
// parent or after 64 steps, all meaning no.
bool is_ancestor(std::uint32_t pid) {
  std::uint32_t cur = self_pid();
  for (int depth = 0; cur > 1 && depth < 64; ++depth) {
    if (cur == pid) return true;
    auto up = platform::proc::parent_of(cur);
    if (!up) break;
    cur = *up;
  }
  return false;
}

// A hosted or listening session that still speaks for the endpoint: a ready perch
// must not take its messages or its record. The session's own processes may.
std::optional<std::string> live_owner(const std::string& id, const std::optional<store::InfoJson>& previous) {
  if (!previous || previous->state == "ready_agent") return std::nullopt;
  if (const char* v = std::getenv("VUN_SESSION_ID"); v && *v && previous->session_id == v) return std::nullopt;
  const auto* pid = previous->pid.number();
  // A bare pid is not enough: the process must also still run as the record describes it.
  const bool running = pid && *pid != self_pid() && ij::runs_as_recorded(*previous);
  if (running && is_ancestor(*pid)) return std::nullopt;
  const bool online = previous->status && *previous->status == "online";
  const bool listening = store::registry::lookup_live_address(id, store::perch::vunery_dir()).has_value();
  // A live registry address blocks by itself, while "online" counts only with a running process. A
  // record left "online" by a process that has died therefore does not hold the endpoint.
  if (!(listening || (online && running))) return std::nullopt;
  return "'" + id + "' is bound to a live " + previous->state + " session" +
         (running ? " (pid " + std::to_string(*pid) + ")" : std::string()) +
         " — `qel ready` does not take over a live endpoint; stop it first (qel endpoint stop " + id +
         ") or pick another id. Nothing was changed.";
}

}  // namespace

Perch::Perch(std::string endpoint_id, PerchListener listener, Path dir, std::vector<Delivery> backlog,
             std::vector<std::int64_t> claimed)
    : endpoint_id_(std::move(endpoint_id)),
      listener_(std::move(listener)),
      dir_(std::move(dir)),
      backlog_(std::move(backlog)),
      claimed_(std::move(claimed)) {}

// Marking the source released keeps its destructor from removing the marker and row that the new
// perch now answers for.
Perch::Perch(Perch&& o) noexcept
    : endpoint_id_(std::move(o.endpoint_id_)),
      listener_(std::move(o.listener_)),
      dir_(std::move(o.dir_)),
      released_(std::exchange(o.released_, true)),
      backlog_(std::move(o.backlog_)),
      claimed_(std::move(o.claimed_)) {}

// A moved-from perch is marked released: it owns nothing to take back.
Perch::~Perch() { release_perch(*this); }

std::string bringup_session_id() {
  // A value that is not valid UTF-8 is passed over like an empty one, and an id is generated.
  if (const char* v = std::getenv("VUN_SESSION_ID"); v && *v && platform::utf8::is_valid_utf8(v)) return v;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return "sess-" + std::to_string(ns < 0 ? 0 : ns) + "-" + std::to_string(self_pid());
}

qel::Result<Perch, std::string> perch_bringup(std::string_view id_v, const std::optional<std::string>& home_subnet) {
  const std::string id(id_v);
  if (auto ok = proto::identity::check_endpoint_id(id); !ok)
    return std::unexpected(proto::identity::fmt_id_error(ok.error()));
  if (auto reserved = store::engine_room::reserved_name_error(id)) return std::unexpected(*reserved);

  const Path dir = store::perch::endpoint_dir(id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("Failed to create perch dir: " + ec.message());

  // Read before write_locked replaces the record: both the owner check and the carry-over need the
  // earlier one.
  auto previous = ij::read(dir);
  if (auto owner = live_owner(id, previous)) return std::unexpected(*owner);
  auto rec = store::InfoJson::make(id, unix_secs_text(), self_pid(), bringup_session_id(), "ready_agent");
  ij::record_identity(rec);
  ij::mark_live_in(dir);
  auto subnets = store::subnet::load_store();
  auto visibility = store::visibility::load();
  auto requested = store::perch::home_subnet_or_parents(id, home_subnet, store::perch::vunery_dir());
  auto carried = ij::carry_over(rec, previous, subnets.subnets, visibility, requested, std::nullopt);
  if (!carried) return std::unexpected("HOME: " + carried.error().text());
  // The visibility store is written back only when carry_over returned true, and a failed save
  // does not stop the bring-up.
  if (*carried) (void)store::visibility::save(visibility);

  if (auto w = ij::write_locked(dir, rec); !w) return std::unexpected("Failed to write info.json: " + w.error().text);
  if (auto w = platform::fs::write_file(store::perch::ready_marker_in(dir), ""); !w)
    return std::unexpected("Failed to write ready marker: " + w.error().text);

  store::SessionEntry entry;
  entry.ts = store::format_utc_now();
  entry.session_id = rec.session_id;
  entry.cwd = rec.cwd;
  entry.adapter = rec.adapter;
  (void)store::sessions_log::append(dir, std::move(entry));
  (void)store::syncmerge::record_invalidation(store::InvalScope::Endpoint{id, rec.cwd});

  // The listener goes up before the spool is claimed. Claiming first would leave a gap in which a
  // message spooled for want of a listener misses the backlog.
  auto listener = bind_perch_listener(id, kPerchPollMs);
  if (!listener) return std::unexpected(listener.error());

  std::string error;
  std::vector<std::int64_t> claimed;
  auto backlog = take_spool(dir, &error, claimed);
  // The text is what tells a failed claim from an empty spool, since both return no deliveries.
  if (!error.empty()) {
    listener->close();
    return std::unexpected("Failed to drain spool backlog: " + error);
  }
  return Perch(id, std::move(*listener), dir, std::move(backlog), std::move(claimed));
}

void drop_taken_live(const Path& dir, std::vector<store::spool::TakenMessage>& rows) {
  auto taken = store::spool::taken_live(dir, rows);
  if (!taken || taken->empty()) return;
  (void)store::spool::confirm_taken(dir, *taken);
  // The rows go whether or not the confirmation succeeded: they were already taken live, and
  // keeping them would deliver them twice.
  std::erase_if(rows, [&](const store::spool::TakenMessage& m) {
    return std::find(taken->begin(), taken->end(), m.id) != taken->end();
  });
}

std::optional<Frame> poll_perch(Perch& perch, const FrameSink& deliver) {
  if (deliver) return serve_perch(perch.listener(), deliver);
  return serve_perch(perch.listener());
}

std::vector<Delivery> drain_backlog(Perch& perch) { return take_spool(perch.dir(), nullptr, perch.claimed_); }

void confirm_backlog(Perch& perch) {
  if (perch.claimed_.empty()) return;
  (void)store::spool::confirm_taken(perch.dir(), perch.claimed_);
  // Clearing makes a second call do nothing until another drain adds claims. Call this only after
  // the messages have been shown.
  perch.claimed_.clear();
}

void show_backlog(Perch& perch, const std::function<void(const Delivery&)>& show) {
  // A backlog already taken out was shown by its taker: its claims end as before.
  if (perch.backlog_.size() != perch.claimed_.size()) {
    // For example, three rows claimed at bring-up and then fetched with take_backlog leave 0
    // deliveries against 3 ids. Nothing is shown here, the three are confirmed, and both lists are
    // empty again before the pairing below.
    for (const auto& d : perch.take_backlog()) show(d);
    confirm_backlog(perch);
  }
  auto rows = perch.take_backlog();
  auto ids = std::exchange(perch.claimed_, {});
  // The drain appends to the same `ids`, so rows[i] still belongs to ids[i]: backlog ids 7 and 8
  // followed by a drained 9 put the new message at index 2 in both.
  auto more = take_spool(perch.dir_, nullptr, ids);
  rows.insert(rows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Showing comes before confirming; the other way round, a crash between the two would lose the
    // message.
    show(rows[i]);
    shown_window(ids[i]);
    (void)perch.listener_.take_log().confirm(ids[i]);
  }
}

void release_perch(Perch& perch) {
  if (perch.released_) return;
  std::error_code ec;
  fs::remove(store::perch::ready_marker_in(perch.dir_), ec);
  perch.listener_.unregister();
  perch.released_ = true;
  // The row is already gone, so close is told to shut only the socket.
  perch.listener_.set_released();
  perch.listener_.close();
}

}  // namespace qel::live
