// last-msg-in.json and last-msg-out.json in a perch: when, with whom and the first
// words of the last message that reached the endpoint and of the last one it sent.
// Also the observation logs under logs/obs: one "t=<ms> text" line per observation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/util/util.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}

namespace qel::store {

struct LastMsg {
  std::uint64_t at_ms = 0;
  std::optional<std::string> peer;
  std::string excerpt;
  bool truncated = false;
  static const proto::json::RecordDef<LastMsg>& json_def();
  bool operator==(const LastMsg&) const = default;
};

}  // namespace qel::store

namespace qel::store::last_msg {

// The first ten words (of an EVENT msg's body, else of the whole text), joined by
// single spaces; true when there were more.
std::pair<std::string, bool> excerpt(std::string_view text);
// Creates the perch, then replaces the file of that direction (compact, no peer member
// when there is none).
IoResult<void> write(const std::filesystem::path& perch, bool inbound, const std::optional<std::string>& peer,
                     std::string_view message, std::uint64_t at_ms);
// None for a missing, unreadable or malformed file.
std::optional<LastMsg> read(const std::filesystem::path& perch, bool inbound);

}  // namespace qel::store::last_msg

namespace qel::store::obs {

// A file past this size is no longer appended to.
inline constexpr std::uint64_t kLogCap = 0x1FFFFFF;

// Appends "t=<now ms> <text>\n" to logs/obs/<file> under the state home. Every failure
// is swallowed: an observation that cannot be written is lost.
void append_line(std::string_view file, std::string_view text);
void append_line_in(const std::filesystem::path& obs_dir, std::string_view file, std::string_view text,
                    std::uint64_t now_ms);

}  // namespace qel::store::obs
