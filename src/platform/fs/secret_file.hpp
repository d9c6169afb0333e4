// Files that hold secrets (link tokens): created readable and writable by the owner
// only, and replaced atomically so that a reader never sees a torn value.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::platform::fs {

// Writes `bytes` to a fresh temporary sibling created with mode 0600, flushes it,
// renames it over `path` and flushes the directory. On failure the temporary is
// removed and `path` keeps its content.
qel::Result<void, IoError> write_secret_atomic(const std::filesystem::path& path, std::string_view bytes);

// Renames `from` to `to`, replacing `to`; the mode of the file is kept.
qel::Result<void, IoError> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qel::platform::fs
