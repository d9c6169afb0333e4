// The harness sessions a perch has run, sessions.log: one compact SessionEntry per
// line, newest last, at most 64 kept, each with a running ordinal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "store/util/store_enums.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::store {

struct SessionEntry {
  std::string ts;
  std::string session_id;
  SessionTrigger trigger = SessionTrigger::Boot;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> ordinal;
  std::optional<std::string> adapter;

  bool operator==(const SessionEntry&) const = default;
  static const proto::json::RecordDef<SessionEntry>& json_def();
};

}  // namespace qel::store

namespace qel::store::sessions_log {

using Path = std::filesystem::path;

inline constexpr std::size_t kKeep = 64;

// One line read as a whole document; none when it is not exactly one entry.
std::optional<SessionEntry> parse_line(std::string_view line);
// The entry's compact JSON text, members in declaration order, nones left out.
std::string entry_text(const SessionEntry& entry);

// Appends `entry` with the next ordinal unless the newest entry has the same session
// id (false, nothing written). Rewrites the whole file atomically, keeping the
// newest 64 entries and dropping lines that do not parse.
qel::Result<bool, platform::IoError> append(const Path& dir, SessionEntry entry);

// Every readable entry in file order; an unreadable file reads as empty.
std::vector<SessionEntry> read_all(const Path& dir);
// The last n readable entries in file order (all when fewer).
std::vector<SessionEntry> read_last(const Path& dir, std::size_t n);
// Copies of the run, each without an ordinal of its own numbered base + its position.
std::vector<SessionEntry> number_entries(const std::vector<SessionEntry>& run, std::uint64_t base);
// As read_last, every entry numbered: one without an ordinal gets its position.
std::vector<SessionEntry> read_last_numbered(const Path& dir, std::size_t n);

}  // namespace qel::store::sessions_log
