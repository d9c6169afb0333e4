// The free-text logs of an endpoint's perch: history.log and digest.log, appended a
// record at a time without a lock (every write lands at the end of the file).
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::store::perch_logs {

using Path = std::filesystem::path;

// The text and one line feed unless it ends with one; the directory made when missing.
qel::Result<void, platform::IoError> append_line(const Path& dir, std::string_view file, std::string_view text);
qel::Result<void, platform::IoError> append_history(const Path& dir, std::string_view text);
qel::Result<void, platform::IoError> append_digest(const Path& dir, std::string_view text);
// {"context_kind","body","ts"} as one compact line of digest.log.
qel::Result<void, platform::IoError> append_digest_entry(const Path& dir, std::string_view kind,
                                                         std::string_view body, std::string_view ts);

}  // namespace qel::store::perch_logs
