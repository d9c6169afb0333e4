// The input/output event journal of a perch, io-events.log: one line per row, the
// sequence number, a tab and the row's compact JSON. Appenders serialise through an
// exclusive lock on .io-events.lock; row readers hold it shared while they read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::store {

// One input or output event of a session.
struct IoLogRow {
  std::uint64_t at_ms = 0;
  std::string kind;
  std::string payload;
  bool truncated = false;
  std::optional<std::uint64_t> digest_seq;
  std::optional<std::string> peer;
  std::optional<std::string> msg_id;
  bool mid = false;
  // How long the payload was before it was cut, as earlier builds wrote it: the stored
  // text's size, an EVENT's markup and escapes included, so it says nothing of the
  // message's own length. Read, never written.
  std::optional<std::uint64_t> whole_bytes;
  // The message's own length when the payload was cut: an EVENT's body unescaped, any
  // other text as it came. None when it was not cut, or a build before this one cut it.
  std::optional<std::uint64_t> body_bytes;

  bool operator==(const IoLogRow&) const = default;
  static const proto::json::RecordDef<IoLogRow>& json_def();
};

}  // namespace qel::store

namespace qel::store::iolog {

using Path = std::filesystem::path;

inline constexpr std::size_t kTrimAbove = 1250;  // lines
inline constexpr std::size_t kTrimTo = 1000;     // lines
inline constexpr std::size_t kTailWindow = 262144;  // bytes read by last_seq

struct IoLogPage {
  std::vector<std::pair<IoLogRow, std::uint64_t>> rows;  // file order
  std::uint64_t last_seq = 0;  // largest number carried by any line, 0 when none
};

// The row's compact JSON (field order, false flags and nones left out).
std::string row_json(const IoLogRow& row);
// Parses the text after a line's tab (surrounding white space allowed).
std::optional<IoLogRow> parse_row(std::string_view json);

// Appends a row and returns its sequence number: the largest present plus one (1 for
// an empty journal). Renumbers a journal whose numbers do not rise, and rewrites one
// that has grown past 1250 lines to its newest 1000. Creates the perch directory.
qel::Result<std::uint64_t, platform::IoError> append(const Path& dir, const IoLogRow& row);

// Rows whose number is above `after`, at most `limit` of them; never fails.
IoLogPage read_rows(const Path& dir, std::uint64_t after,
                    std::optional<std::size_t> limit = std::nullopt);

// The largest sequence number near the end of the journal (its last 256 KiB), without
// a lock; 0 when missing, empty, unreadable or unnumbered.
std::uint64_t last_seq(const Path& dir);

// Rewrites the journal to its newest 1000 lines when `line_count` is above 1250.
qel::Result<void, platform::IoError> trim(const Path& dir, std::string_view text,
                                            std::size_t line_count);

// The number a line carries: a tab, valid UTF-8 before it, and that text (trimmed of
// white space) an unsigned 64-bit decimal with an optional "+".
std::optional<std::uint64_t> line_seq(std::string_view line);

// The largest number at the head of any line of `text`: the text before the first tab,
// or the whole line when it has no tab, trimmed. None when no line has one.
std::optional<std::uint64_t> max_seq(std::string_view text);

}  // namespace qel::store::iolog
