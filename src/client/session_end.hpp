// How a hosted session ended, left in its endpoint's perch by the daemon so that the
// command that started it can tell a harness that died at once from one that runs:
// the session number, its exit code and the last output it printed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::client::session_end {

struct SessionEnd {
  std::uint64_t session_id = 0;
  std::optional<std::int32_t> code;  // none when the wait failed
  std::uint64_t lived_ms = 0;
  std::string tail;  // the last output bytes, repaired to UTF-8
  bool operator==(const SessionEnd&) const = default;
};

// Kept small: a few lines of a harness's last words, not its transcript.
inline constexpr std::size_t kTailBytes = 4096;

std::filesystem::path record_path(const std::filesystem::path& perch);
// Replaces the record atomically; failures are the caller's to ignore.
bool write(const std::filesystem::path& perch, const SessionEnd& e);
std::optional<SessionEnd> read(const std::filesystem::path& perch);

// The last `n` lines of terminal output with escape sequences and other controls
// taken out, blank lines dropped.
std::vector<std::string> last_lines(std::string_view output, std::size_t n);

}  // namespace qel::client::session_end
