// The free-text logs of an endpoint's perch: history.log and digest.log, appended a
// record (a line) at a time, and bounded.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::store::perch_logs {

using Path = std::filesystem::path;

// history.log and digest.log grow by a record at a time for as long as their endpoint
// lives: a record is at most kLogRecordMax bytes (its line feed aside), and once an
// append takes a log past kLogBound its oldest records go, leaving the newest kLogKeep
// bytes' worth of whole records. A reader takes up to kLogReadMax bytes, all a log can
// hold; of a larger one (an older build's) it takes the newest records within that, and
// says so.
inline constexpr std::size_t kLogRecordMax = std::size_t{1} << 20;
inline constexpr std::size_t kLogBound = std::size_t{24} << 20;
inline constexpr std::size_t kLogKeep = std::size_t{12} << 20;
inline constexpr std::size_t kLogReadMax = kLogBound + kLogRecordMax + 1;
inline constexpr std::string_view kHistoryLog = "history.log";
inline constexpr std::string_view kDigestLog = "digest.log";

// The text and one line feed unless it ends with one, the directory made when missing,
// under the log's lock (`<file>.lock`). A record past kLogRecordMax is refused
// (InvalidInput, "the record is <n> bytes, past the 1048576 bytes a <history|digest>
// record holds — nothing was kept"), the log untouched.
qel::Result<void, platform::IoError> append_line(const Path& dir, std::string_view file, std::string_view text);
qel::Result<void, platform::IoError> append_history(const Path& dir, std::string_view text);
qel::Result<void, platform::IoError> append_digest(const Path& dir, std::string_view text);
// {"context_kind","body","ts"} as one compact line of digest.log.
qel::Result<void, platform::IoError> append_digest_entry(const Path& dir, std::string_view kind,
                                                         std::string_view body, std::string_view ts);

// The log `file` of the perch at `dir`, whole, or its newest whole records within
// kLogReadMax bytes; none when missing, an error when it cannot be read.
qel::Result<std::string, platform::IoError> read_log(const Path& dir, std::string_view file);
// The digest log: empty when missing or unreadable.
std::string read_digest_log(const Path& dir);
// What a reader says of a log past kLogReadMax ("DIGEST_LOG_TOO_LARGE: <path> is <n>
// bytes, past the <m> bytes a digest log holds; its digest is built from the newest
// records within that"; HISTORY_LOG_TOO_LARGE … "its history is read from …"); none
// within it or missing.
std::optional<std::string> log_past_bound(const Path& dir, std::string_view file);
inline std::optional<std::string> digest_log_past_bound(const Path& dir) { return log_past_bound(dir, kDigestLog); }

}  // namespace qel::store::perch_logs
