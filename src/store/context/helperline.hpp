// The helper fetch log, helper-fetch.jsonl in an endpoint's perch: which URL on the
// sending node serves each absolute path a message from another node named. Also the
// rule that finds such paths in free text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::store::helperline {

inline constexpr std::string_view kFileName = "helper-fetch.jsonl";
inline constexpr std::size_t kKeepLines = 256;
inline constexpr std::size_t kReadRecords = 64;
inline constexpr std::uint64_t kServeTtlMs = 86400000;

struct HelperLine {
  std::string msg_id;
  std::string path;
  std::string url;
  std::uint64_t at_ms = 0;
  bool operator==(const HelperLine&) const = default;
  static const proto::json::RecordDef<HelperLine>& json_def();
};

struct UserInputPathRecord {
  std::string endpoint;
  std::string session_id;
  std::string msg_id;
  std::string path;
  std::uint64_t ttl_ms = kServeTtlMs;
  bool operator==(const UserInputPathRecord&) const = default;
};

// The distinct absolute-looking words ("~/", "/", or a drive path), trimmed of quotes,
// brackets and trailing dots, in order of appearance, at most `max`.
std::vector<std::string> extract_paths(std::string_view text, std::size_t max);
// One line appended; the file then cut to its newest 256 lines.
qel::Result<void, platform::IoError> append(const std::filesystem::path& dir, const HelperLine& line);
// The newest 64 well-formed records, oldest first.
std::vector<HelperLine> read(const std::filesystem::path& dir);
// The first 16 bytes of SHA-256(a, 0x00, b), in hex.
std::string digest_id(std::string_view a, std::string_view b);
// At most 5, one per distinct path, sharing the msg_id digest_id(session_id, text).
std::vector<UserInputPathRecord> user_input_path_records(std::string_view endpoint, std::string_view session_id,
                                                         std::string_view text,
                                                         const std::vector<std::string>& candidates);

}  // namespace qel::store::helperline
