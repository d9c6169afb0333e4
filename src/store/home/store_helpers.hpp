// Small helpers many callers share: this node's machine label, a path containment test
// that ignores case and separator style, whether a directory holds anything, and the
// punctuation trimmed from paths quoted in helper lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::store::identity {

// COMPUTERNAME trimmed (on this platform the host name stands in when it is unset).
std::optional<std::string> machine_label_from_env();
// The explicit label trimmed when given and not blank, else machine_label_from_env.
std::optional<std::string> machine_label(std::optional<std::string_view> explicit_label);

}  // namespace qel::store::identity

namespace qel::store {

// The path as text, "\" turned to "/", trailing slashes dropped, letter case kept.
std::string forward_slashes(const std::filesystem::path& p);
// The path as text, "\" turned to "/", trailing slashes dropped, lower-cased.
std::string normalize_slashes(const std::filesystem::path& p);
// P equals R or lies below it, by the normalised texts; never within an empty root.
bool path_is_within(const std::filesystem::path& p, const std::filesystem::path& root);
// False when the directory cannot be opened or is empty; true when it has a first
// entry, even one that cannot be read.
bool dir_has_entry(const std::filesystem::path& dir);

}  // namespace qel::store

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
