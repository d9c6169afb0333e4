// The command line's in-place changes of an endpoint's info.json: each one reads,
// changes and writes the record under its lock, so that concurrent updates of other
// fields are never lost. No record: "info.json absent or unreadable", nothing written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::cli::info_updates {

using Path = std::filesystem::path;
using platform::IoError;

qel::Result<void, IoError> set_adapter(const Path& dir, std::string_view adapter);
// An absent argument leaves its field as it is.
qel::Result<void, IoError> set_adapter_and_cwd(const Path& dir, const std::optional<std::string>& adapter,
                                                 const std::optional<std::string>& cwd);
qel::Result<void, IoError> set_session_id(const Path& dir, std::string_view session_id);

// What the record held before the swap.
struct Previous {
  std::string session_id;
  std::optional<std::string> cwd;
  std::optional<std::string> adapter;
};
qel::Result<Previous, IoError> swap_session_id(const Path& dir, std::string_view session_id);

}  // namespace qel::cli::info_updates
