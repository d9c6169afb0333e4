// File access shared by the trust stores: reading a whole file as UTF-8 text and
// saving a whole document next to a created parent directory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "store/util/util.hpp"

namespace qel::store::trust_files {

// The whole file, refused past platform::fs::state_file_limit bytes; a file that is not
// valid UTF-8 is an InvalidData error with the
// text "stream did not contain valid UTF-8".
IoResult<std::string> read_utf8(const std::filesystem::path& path);

// Creates the parent directory and its ancestors, then replaces the file atomically.
IoResult<void> save(const std::filesystem::path& path, std::string_view bytes, bool durable);

}  // namespace qel::store::trust_files
