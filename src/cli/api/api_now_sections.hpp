// The now-signal's section builders about the endpoint's own surroundings.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/api/api_now_signal.hpp"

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

}  // namespace qel::cli::api
