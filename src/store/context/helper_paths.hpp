// The paths quoted in helper lines and user input: the punctuation trimmed from them,
// the absolute-looking ones picked from a text, and the grant records they would need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::store::helperline {

// Without the runs of " ' ( ) , ; < > ` at either end.
std::string_view trim_path_punctuation(std::string_view text);
// The distinct absolute-looking paths among the text's words ("~/...", "/...", a drive
// path such as "C:/x"), each trimmed of quoting punctuation and trailing dots, in order
// of appearance, at most `max`.
std::vector<std::string> extract_paths(std::string_view text, std::size_t max);

// The first 32 lower-case hex digits of SHA-256(a, a zero byte, b).
std::string digest_id(std::string_view a, std::string_view b);

// A path the user's input names, as the grant it would need.
struct UserInputPathRecord {
  std::string endpoint;
  std::string session_id;
  std::string msg_id;  // digest_id(session_id, text), shared by one call's records
  std::string path;
  std::uint64_t ttl_ms = 86'400'000;
  bool operator==(const UserInputPathRecord&) const = default;
};
// One record per distinct path text, at most five.
std::vector<UserInputPathRecord> user_input_path_records(std::string_view endpoint, std::string_view session_id,
                                                         std::string_view text, const std::vector<std::string>& paths);

}  // namespace qel::store::helperline
