// Appending to the helper fetch log, helper-fetch.jsonl in an endpoint's perch: which
// URL on the sending node serves each absolute path a message from another node named.
#pragma once

#include <cstddef>
#include <filesystem>

#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "store/context/helper_fetch.hpp"

namespace qel::store::helperline {

inline constexpr std::size_t kKeepLines = 256;

// One line appended; the file then cut to its newest 256 lines.
qel::Result<void, platform::IoError> append(const std::filesystem::path& dir, const HelperLine& line);

}  // namespace qel::store::helperline
