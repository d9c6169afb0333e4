// dispatch-results.jsonl in an endpoint's directory: one compact JSON row per outcome of
// a dispatch made on the endpoint's behalf (a message handed on, a seal minted or
// refused), appended by whoever made it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "store/util/store_enums.hpp"

namespace qel::proto::json {
template <class T>
struct RecordDef;
}  // namespace qel::proto::json

namespace qel::store {

struct DispatchResult {
  std::string from;
  std::optional<std::string> target;  // none for sealed directives
  DispatchStatus status;
  std::uint64_t at_ms = 0;
  bool operator==(const DispatchResult&) const = default;
  static const proto::json::RecordDef<DispatchResult>& json_def();
};

namespace dispatchlog {

inline constexpr std::string_view kFileName = "dispatch-results.jsonl";

// Nothing for an empty list; else the directory is made when missing and each row is
// appended as one line. Rows written before a failure stay.
qel::Result<void, std::string> append_results(const std::filesystem::path& dir,
                                              const std::vector<DispatchResult>& rows);
// The readable rows in file order; blank, unreadable and truncated lines are skipped,
// and a missing file reads as empty.
std::vector<DispatchResult> read_results(const std::filesystem::path& dir);

}  // namespace dispatchlog
}  // namespace qel::store
