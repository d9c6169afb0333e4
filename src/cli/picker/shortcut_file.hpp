// The launcher a user keeps in a project directory to get to one endpoint whatever
// state it is in: a small shell script that runs `qel go <id>`. Its marker line tells
// a launcher this program wrote (rewritten freely) from a stranger's file of the same
// name (never touched).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qel::cli::picker {

inline constexpr std::string_view kShortcutMarker =
    "qel-generated endpoint shortcut v2 — safe to regenerate (do not remove this line)";
// What launchers made before `go` carried.
inline constexpr std::string_view kShortcutMarkerOld =
    "qel-generated endpoint shortcut — safe to regenerate (do not remove this line)";

struct ShortcutOutcome {
  enum class Kind : std::uint8_t { Created, Updated, Upgraded, Refused, WriteFailed } kind = Kind::Created;
  std::filesystem::path path;
  std::string error;  // WriteFailed
};

// "<prefix>-<id>.sh"
std::string shortcut_file_name(std::string_view prefix, std::string_view endpoint_id);
// The id as one shell word: unchanged when it is plain, else single-quoted.
std::string quote_shortcut_id(std::string_view id);
// Writes (mode 0755) or rewrites dir/<prefix>-<id>.sh.
ShortcutOutcome write_endpoint_shortcut(const std::filesystem::path& dir, std::string_view prefix,
                                        std::string_view endpoint_id);

}  // namespace qel::cli::picker
