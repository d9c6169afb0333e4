// Writing a program file in place of another.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::platform::fs {

// write_file_atomic, durable, for a program: the temporary is made mode 0755 (whatever
// the umask) before the bytes go in, so the name never points at a torn or
// non-executable program.
qel::Result<void, IoError> write_executable_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qel::platform::fs
