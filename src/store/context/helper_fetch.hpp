// helper-fetch.jsonl in an endpoint's perch: files mentioned in messages from other
// nodes that the sending node serves, with where to fetch each, oldest first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::store {

struct HelperLine {
  std::string msg_id;  // empty: the message had none
  std::string path;
  std::string url;
  std::uint64_t at_ms = 0;
  bool operator==(const HelperLine&) const = default;
  static const proto::json::RecordDef<HelperLine>& json_def();
};

}  // namespace qel::store

namespace qel::store::helperline {

inline constexpr std::string_view kFetchLog = "helper-fetch.jsonl";
inline constexpr std::size_t kReadNewest = 64;

// The newest 64 well-formed rows of the perch's log, oldest first; none when the file
// is missing or unreadable.
std::vector<HelperLine> read_helper_fetch(const std::filesystem::path& dir);

}  // namespace qel::store::helperline
