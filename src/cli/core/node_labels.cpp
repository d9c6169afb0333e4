#include "cli/core/node_labels.hpp"

#include <algorithm>
#include <cctype>

namespace qel::cli {

std::string short_node_label(std::string_view node_id) { return std::string(node_id.substr(0, 8)) + "\u2026"; }

std::uint8_t member_class(bool is_self, bool quiet, std::optional<std::uint64_t> last_seen_ms,
                          std::uint64_t now_ms, std::uint64_t window_ms) {
  if (is_self) return 0;
  if (!quiet) return 1;
  if (!last_seen_ms) return 2;
  // A clock that stepped back makes the member just seen, never stale.
  const std::uint64_t since = now_ms > *last_seen_ms ? now_ms - *last_seen_ms : 0;
  return since > window_ms ? 2 : 0;
}

std::vector<NodeNameCandidate> node_name_candidates(const store::RosterStore& roster) {
  std::vector<NodeNameCandidate> out;
  std::vector<std::string> seen;
  for (const auto& row : roster.members) {
    if (roster.is_tombstoned(row.subnet, row.pubkey_hex)) continue;
    if (std::find(seen.begin(), seen.end(), row.pubkey_hex) != seen.end()) continue;
    seen.push_back(row.pubkey_hex);
    std::string prefix = row.pubkey_hex.substr(0, 8);
    std::transform(prefix.begin(), prefix.end(), prefix.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out.push_back({row.label, std::move(prefix)});
  }
  return out;
}

}  // namespace qel::cli
