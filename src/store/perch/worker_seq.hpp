// Numbering of worker endpoints under a parent: vunery/<parent>/nested/.wseq holds the
// last number handed out, and .wseq.lock beside it serialises the count between
// processes, so two callers never get the same name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::store::perch {

// "<parent>-w<n>"; a missing or damaged .wseq restarts at 1.
qel::Result<std::string, platform::IoError> next_worker_seq_in(const std::filesystem::path& vunery,
                                                               std::string_view parent);
qel::Result<std::string, platform::IoError> next_worker_seq(std::string_view parent);

}  // namespace qel::store::perch
