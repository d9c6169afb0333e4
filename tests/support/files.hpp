// Whole-file reads and writes for tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qel::test {

// The file's bytes; none when it cannot be read.
std::optional<std::string> read(const std::filesystem::path& p);
// The file's bytes; `absent` when it cannot be read.
std::string slurp(const std::filesystem::path& p, std::string_view absent = "");
// Writes `text` as the whole file, making its directory first; the file's path.
std::filesystem::path put(const std::filesystem::path& p, std::string_view text);

namespace marked {
// The file's bytes, or "<absent>" when it cannot be read, so that a missing file never
// passes for an empty one.
std::string slurp(const std::filesystem::path& p);
}  // namespace marked

}  // namespace qel::test
