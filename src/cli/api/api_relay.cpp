#include "cli/api/api_relay.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>

#include "cli/api/api_io.hpp"
#include "cli/core/output.hpp"
#include "live/context.hpp"
#include "live/deliver.hpp"
#include "live/link.hpp"
#include "live/perch.hpp"
#include "platform/clock.hpp"
#include "proto/event.hpp"
#include "proto/oneline.hpp"
#include "store/db/notif_store.hpp"
#include "store/perch/perch.hpp"

namespace qel::cli::api {

namespace ev = proto::event;

namespace {

struct NotifyRef {
  bool is_notify = false;
  std::optional<std::string> notif_id;
};

NotifyRef notify_ref(std::string_view body) {
  auto e = ev::parse_event(body);
  if (!e || e->type != std::optional<std::string>("notify")) return {};
  NotifyRef r{true, std::nullopt};
  if (auto id = ev::attr(*e, "notif_id")) r.notif_id = std::string(*id);
  return r;
}

// Writes everything or gives up; false when the text did not all go out.
bool write_stdout_raw(std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
}

template <class Row>
std::vector<Row> filter_notify(std::vector<Row> rows) {
  bool any = false;
  for (const auto& m : rows)
    if (notify_ref(m.body).is_notify) { any = true; break; }
  if (!any) return rows;

  auto db = store::notif_store::open_db();
  auto now = static_cast<std::int64_t>(platform::clock::now_ms());
  std::set<std::string> seen;
  std::vector<Row> kept;
  kept.reserve(rows.size());
  for (auto& m : rows) {
    auto ref = notify_ref(m.body);
    if (!ref.is_notify || !ref.notif_id) {
      kept.push_back(std::move(m));
      continue;
    }
    if (!seen.insert(*ref.notif_id).second) {
      proto::oneline::emit("NOTIF_DRAIN_DEDUPED: a second copy of one notif in this drain");
      continue;
    }
    bool valid = false;
    if (db) {
      auto row = store::notif_store::get(*db, *ref.notif_id);
      if (row && *row) valid = !(*row)->dismissed && (!(*row)->expires_ms || now < *(*row)->expires_ms);
    }
    if (valid) kept.push_back(std::move(m));
    else proto::oneline::emit("NOTIF_DRAIN_DROPPED_STALE: a spooled notify outlived its row");
  }
  return kept;
}

}  // namespace

std::optional<std::string> event_msg_id(std::string_view body) {
  auto e = ev::parse_event(body);
  if (!e) return std::nullopt;
  if (auto id = ev::attr(*e, "msg-id")) return std::string(*id);
  return std::nullopt;
}

std::vector<Message> filter_notify_rows(std::vector<Message> rows) { return filter_notify(std::move(rows)); }

bool relay_deliver(std::string_view id, std::string_view from_id, std::string_view body) {
  bool written = true;
  for (const auto& chunk : live::chunked_stored_msg_event(id, from_id, body)) {
    written = written && write_stdout_raw(proto::oneline::visible(chunk));
    written = written && write_stdout_raw("\n");
  }
  written = std::fflush(stdout) == 0 && written && !std::ferror(stdout);
  if (!written) return false;
  live::append_context_record(id, "vun_message", live::stored_msg_event(id, from_id, body).text);
  IoEvent e = new_row(id, "MSG_IN", body);
  e.peer = std::string(from_id);
  e.msg_id = event_msg_id(body);
  record_event(e);
  return true;
}

void relay_drain_backlog(const std::filesystem::path& dir, std::string_view id, SpoolMaking making) {
  std::error_code gone;
  if (making == SpoolMaking::Kept && !std::filesystem::exists(dir / "spool.db", gone)) return;
  auto taker = store::spool::taker_stamp(store::spool::TakenLeg::RelayBacklog, std::nullopt,
                                         static_cast<std::uint32_t>(::getpid()));
  // Claimed, then delivered row by row once written: a drainer that dies on the way
  // leaves the rest claimed by a dead pid, and the next take puts them back.
  auto rows = store::spool::claim_inbox(dir, taker);
  if (!rows || rows->empty()) return;
  live::drop_taken_live(dir, *rows);
  std::vector<std::int64_t> all;
  for (const auto& m : *rows) all.push_back(m.id);
  std::vector<std::int64_t> done;
  auto kept = filter_notify(std::move(*rows));
  std::set<std::int64_t> shown;
  for (const auto& m : kept) shown.insert(m.id);
  // Rows the notify filter dropped are finished with, not waiting.
  for (std::int64_t i : all)
    if (!shown.contains(i)) done.push_back(i);
  std::vector<std::int64_t> back;
  bool failed = false;
  for (const auto& m : kept) {
    if (!failed && relay_deliver(id, m.from_id, m.body)) {
      const std::int64_t one[] = {m.id};
      (void)store::spool::confirm_taken(dir, one);
    } else {
      failed = true;
      back.push_back(m.id);
    }
  }
  (void)store::spool::confirm_taken(dir, done);
  (void)store::spool::untake(dir, back);
}

void relay_once(live::PerchListener& listener, std::string_view id) {
  (void)live::serve_perch(listener, [id](const live::Frame& f) { return relay_deliver(id, f.sender, f.body); });
  relay_drain_backlog(store::perch::endpoint_dir(id), id, SpoolMaking::Kept);
}

void relay_loop(live::PerchListener& listener, const std::atomic<bool>& stop, std::string_view id) {
  auto dir = store::perch::endpoint_dir(id);
  relay_drain_backlog(dir, id);
  while (!stop.load()) {
    (void)live::serve_perch(listener, [id](const live::Frame& f) { return relay_deliver(id, f.sender, f.body); });
    relay_drain_backlog(dir, id, SpoolMaking::Kept);
  }
}

}  // namespace qel::cli::api
