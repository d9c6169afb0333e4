#include "store/iolog/sessions_log.hpp"

#include "store/util/lines.hpp"

#include "platform/fs/fs.hpp"
#include "platform/result.hpp"
#include "proto/json_codec.hpp"
#include "proto/text.hpp"
#include "store/util/util.hpp"

namespace qel::store {

const proto::json::RecordDef<SessionEntry>& SessionEntry::json_def() {
  using namespace proto::json;
  static const RecordDef<SessionEntry> d{
      "SessionEntry",
      {
          field("ts", &SessionEntry::ts),
          field("session_id", &SessionEntry::session_id),
          field("trigger", &SessionEntry::trigger),
          field("cwd", &SessionEntry::cwd, Read::OptionalDefaultNone, Write::SkipNone),
          field("ordinal", &SessionEntry::ordinal, Read::OptionalDefaultNone, Write::SkipNone),
          field("adapter", &SessionEntry::adapter, Read::OptionalDefaultNone, Write::SkipNone),
      }};
  return d;
}

}  // namespace qel::store

namespace qel::store::sessions_log {

namespace {

Path log_path(const Path& dir) { return dir / "sessions.log"; }

// Entries without an ordinal take their position in the whole list.
void number_from_position(std::vector<SessionEntry>& all) {
  for (std::size_t i = 0; i < all.size(); ++i)
    if (!all[i].ordinal) all[i].ordinal = i;
}

std::vector<SessionEntry> tail(std::vector<SessionEntry> all, std::size_t n) {
  if (all.size() > n) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(n));
  return all;
}

}  // namespace

std::optional<SessionEntry> parse_line(std::string_view line) {
  auto r = proto::store_json::parse_record<SessionEntry>(line);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string entry_text(const SessionEntry& entry) { return proto::store_json::to_compact(entry); }

std::vector<SessionEntry> read_all(const Path& dir) {
  std::vector<SessionEntry> out;
  auto text = platform::fs::read_file(log_path(dir));
  if (!text || !platform::fs::is_utf8(*text)) return out;
  return parse_jsonl<SessionEntry>(*text, parse_line);
}

std::vector<SessionEntry> read_last(const Path& dir, std::size_t n) {
  if (n == 0) return {};
  return tail(read_all(dir), n);
}

std::vector<SessionEntry> number_entries(const std::vector<SessionEntry>& run, std::uint64_t base) {
  std::vector<SessionEntry> out = run;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (!out[i].ordinal) out[i].ordinal = base + i;
  return out;
}

std::vector<SessionEntry> read_last_numbered(const Path& dir, std::size_t n) {
  if (n == 0) return {};
  auto all = read_all(dir);
  const std::size_t before = all.size() > n ? all.size() - n : 0;
  return number_entries(tail(std::move(all), n), before);
}

qel::Result<bool, platform::IoError> append(const Path& dir, SessionEntry entry) {
  auto all = read_all(dir);
  if (!all.empty() && all.back().session_id == entry.session_id) return false;
  number_from_position(all);
  entry.ordinal = all.empty() ? 0 : *all.back().ordinal + 1;
  all.push_back(std::move(entry));
  all = tail(std::move(all), kKeep);
  std::string text;
  for (const auto& e : all) {
    text += entry_text(e);
    text += '\n';
  }
  if (auto made = platform::fs::create_dirs(dir); !made) return std::unexpected(made.error());
  if (auto w = write_file_atomic_fast(log_path(dir), text); !w) return std::unexpected(w.error());
  return true;
}

}  // namespace qel::store::sessions_log
