// The now-signal's section builders about the endpoint's own surroundings.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/api/api_now_signal.hpp"
#include "wire/local/serve.hpp"

namespace qel::cli::api {

// Runs of Unicode letters and digits, "_" and "-", ASCII-lowered.
std::set<std::string> mention_words(std::string_view text);
// The endpoints named in this turn's words, once per status (their description once).
std::vector<std::string> endpoint_mentions_section(const NowSignalContext& ctx, SeenSet& seen);
// Endpoint statuses and subnet members new to this session; the first call seeds.
std::vector<std::string> edge_transitions_section(const NowSignalContext& ctx, SeenSet& seen);

// The harness adapter's hint first, then one per shell adapter in name order (the
// teaser form for an adapter the endpoint has no shell of).
std::vector<std::string> hints_section(const NowSignalContext& ctx, SeenSet& seen);
// "{name} ({adapter}) — {status}", once per shell and status.
std::vector<std::string> shells_section(const NowSignalContext& ctx, SeenSet& seen);
// The endpoint's monics whose user-input or agent-output trigger this turn matches, once
// per session and kind.
std::vector<std::string> monics_section(const NowSignalContext& ctx, SeenSet& seen);

// "just now", "{m}m ago", "{h}h ago" or "{d}d ago" (whole units; the future is now).
std::string age_text(std::uint64_t now_ms, std::uint64_t at_ms);
// The last message sent and the last received, each once per session.
std::vector<std::string> last_msgs_section(const NowSignalContext& ctx, SeenSet& seen);
// The outcome of each dispatch the agent's turns made, once per row.
std::vector<std::string> dispatch_results_section(const NowSignalContext& ctx, SeenSet& seen);
// Core, harness adapter and shell adapter versions, each once per session.
std::vector<std::string> updates_section(const NowSignalContext& ctx, SeenSet& seen);
std::vector<std::string> seal_brief_section(const NowSignalContext& ctx, SeenSet& seen);
// The LAN listener's notice, on every call while it runs.
std::vector<std::string> lan_exposed_lines(const std::optional<wire::serve::res::LanUp>& up);
std::vector<std::string> lan_exposed_section(const NowSignalContext& ctx, SeenSet& seen);
// How to reach the files this endpoint heard of: attachments of its last 32 io events,
// the recorded helper fetches, then the user's local paths, each once per session.
std::vector<std::string> file_access_helper_section(const NowSignalContext& ctx, SeenSet& seen);

}  // namespace qel::cli::api
