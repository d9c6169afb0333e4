// The free-text logs of an endpoint's perch: history.log and digest.log, appended a
// record at a time without a lock (every write lands at the end of the file).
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

// digest.log grows by a record at a time for as long as its endpoint lives: a record is
// at most kDigestRecordMax bytes (its line feed aside), and once an append takes the
// log past kDigestLogBound its oldest records go, leaving the newest kDigestLogKeep
// bytes' worth of whole records. A reader takes up to kDigestLogReadMax bytes, all the
// log can hold; of a larger one (an older build's) it takes the newest records within
// that, and says so.
inline constexpr std::size_t kDigestRecordMax = std::size_t{1} << 20;
inline constexpr std::size_t kDigestLogBound = std::size_t{24} << 20;
inline constexpr std::size_t kDigestLogKeep = std::size_t{12} << 20;
inline constexpr std::size_t kDigestLogReadMax = kDigestLogBound + kDigestRecordMax + 1;

// The text and one line feed unless it ends with one; the directory made when missing.
qel::Result<void, platform::IoError> append_line(const Path& dir, std::string_view file, std::string_view text);
qel::Result<void, platform::IoError> append_history(const Path& dir, std::string_view text);
qel::Result<void, platform::IoError> append_digest(const Path& dir, std::string_view text);
// A record past kDigestRecordMax is refused (InvalidInput, "the record is <n> bytes,
// past the 1048576 bytes a digest record holds — nothing was kept"), the log untouched.
// {"context_kind","body","ts"} as one compact line of digest.log.
qel::Result<void, platform::IoError> append_digest_entry(const Path& dir, std::string_view kind,
                                                         std::string_view body, std::string_view ts);

// The digest log of the perch at `dir` (empty when missing or unreadable), whole, or
// its newest whole records within kDigestLogReadMax bytes.
std::string read_digest_log(const Path& dir);
// What a reader says of the perch's digest log when it is past kDigestLogReadMax
// ("DIGEST_LOG_TOO_LARGE: <path> is <n> bytes, past the <m> bytes a digest log holds;
// its digest is built from the newest records within that"); none within it or missing.
std::optional<std::string> digest_log_past_bound(const Path& dir);

}  // namespace qel::store::perch_logs
