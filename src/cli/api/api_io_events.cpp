#include "cli/api/api_io_events.hpp"

#include <limits>

#include "cli/core/output.hpp"
#include "platform/term_raw.hpp"
#include "platform/fs/fs.hpp"
#include "platform/utf8.hpp"
#include "proto/json_build.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/perch/perch.hpp"
#include "store/util/util.hpp"

namespace qel::cli::api {

namespace perch = store::perch;
namespace js = proto::json;

std::filesystem::path io_events_cursor_path(std::string_view session_id, std::string_view id) {
  return perch::session_dir(session_id) / "io-events" / (std::string(id) + ".cursor");
}

IoEventsPage io_events_read(const std::filesystem::path& endpoint_dir, std::uint64_t cursor,
                            std::optional<std::uint64_t> limit) {
  auto page = store::iolog::read_rows(endpoint_dir, cursor);
  IoEventsPage out;
  out.last_seq = page.last_seq;
  out.rows = std::move(page.rows);
  if (limit && out.rows.size() > *limit) {
    out.more = true;
    out.rows.resize(static_cast<std::size_t>(*limit));
  }
  return out;
}

void io_events_write_cursor(std::string_view session_id, std::string_view id, std::uint64_t value) {
  const auto path = io_events_cursor_path(session_id, id);
  (void)platform::fs::create_dirs(path.parent_path());
  (void)store::save_state(path, std::to_string(value), false);
}

std::string io_event_preview(std::string_view payload) {
  const std::string_view line = proto::text::first_line(payload);
  std::size_t pos = 0;
  for (std::size_t n = 0; pos < line.size() && n < 120; ++n) pos += platform::utf8::decode_utf8(line, pos).len;
  return std::string(line.substr(0, pos));
}

namespace {

// The cursor after a read: the last row answered while more remain, else the log's end.
std::uint64_t next_cursor(const IoEventsPage& page, std::uint64_t old) {
  if (!page.more) return page.last_seq;
  return page.rows.empty() ? old : page.rows.back().second;
}

std::optional<std::uint64_t> read_cursor_file(const std::filesystem::path& path) {
  auto text = store::read_state(path);
  if (!text) return std::nullopt;
  return store::parse_u64_decimal(proto::text::trim(*text));
}

js::JsonValue event_json(const store::IoLogRow& row, std::uint64_t seq) {
  auto o = js::make_object();
  js::set(o, "seq", js::make_number(seq));
  js::set(o, "at_ms", js::make_number(row.at_ms));
  js::set(o, "kind", js::make_string(row.kind));
  js::set(o, "payload", js::make_string(row.payload));
  if (row.mid) js::set(o, "mid", js::make_bool(true));
  if (row.truncated) js::set(o, "truncated", js::make_bool(true));
  if (row.digest_seq) js::set(o, "digest_seq", js::make_number(*row.digest_seq));
  if (row.peer) js::set(o, "peer", js::make_string(*row.peer));
  if (row.msg_id) js::set(o, "msg_id", js::make_string(*row.msg_id));
  return o;
}

void answer(const IoEventsPage& page, std::uint64_t cursor, bool seeded, bool json) {
  if (json) {
    auto o = js::make_object();
    js::set(o, "cursor", js::make_number(cursor));
    js::set(o, "seeded", js::make_bool(seeded));
    js::set(o, "more", js::make_bool(page.more));
    auto events = js::make_array();
    for (const auto& [row, seq] : page.rows) js::push(events, event_json(row, seq));
    js::set(o, "events", std::move(events));
    print_json(o);
    return;
  }
  if (page.rows.empty()) return;
  std::string text;
  for (const auto& [row, seq] : page.rows) {
    text += std::to_string(seq) + " " + row.kind;
    if (row.peer) text += " peer=" + *row.peer;
    if (row.truncated) text += " (truncated)";
    text += " " + io_event_preview(row.payload) + "\n";
  }
  if (page.more) text += "… more rows remain past --limit; poll again to continue\n";
  (void)platform::term::write_all(1, text);
}

}  // namespace

int io_events(std::string_view id, const std::optional<std::string>& session_id, std::optional<std::uint64_t> after,
              std::optional<std::uint64_t> limit, bool json) {
  if (!session_id && !after) {
    proto::oneline::emit("IO_EVENTS_NO_CURSOR:" + std::string(id) +
                   " needs --session-id (a per-session cursor) or --after <seq> (your own cursor) — a poll with no "
                   "cursor could only replay the whole log");
    return 2;
  }
  const auto dir = perch::endpoint_dir(id);
  if (after) {
    auto page = io_events_read(dir, *after, limit);
    answer(page, next_cursor(page, *after), false, json);
    return 0;
  }
  auto old = read_cursor_file(io_events_cursor_path(*session_id, id));
  if (!old) {
    auto seen = io_events_read(dir, std::numeric_limits<std::uint64_t>::max(), std::nullopt);
    io_events_write_cursor(*session_id, id, seen.last_seq);
    answer(IoEventsPage{}, seen.last_seq, true, json);
    return 0;
  }
  auto page = io_events_read(dir, *old, limit);
  const auto cursor = next_cursor(page, *old);
  if (cursor != *old) io_events_write_cursor(*session_id, id, cursor);
  answer(page, cursor, false, json);
  return 0;
}

}  // namespace qel::cli::api
