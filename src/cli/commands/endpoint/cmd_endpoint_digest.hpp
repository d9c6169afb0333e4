// `qel endpoint digest`: an endpoint's digest from this node's digest hub, or pulled
// from the node that hosts it; the `--after` cursor; the text and JSON renderings; and
// the live subscription of `--follow`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "wire/local/msg_digest.hpp"

namespace qel::cli {

int cmd_endpoint_digest(std::string_view endpoint, bool follow, bool json, std::optional<std::uint64_t> last,
                        std::optional<std::uint64_t> after);

// The refusal of `--follow` beside `--last` (`last`) or `--after`.
std::string follow_window_line(std::string_view endpoint, bool last);

// Agent replies and tool sprints whose seq is above the cut-off (none without a seq),
// and every boundary and context note; in order, copied whole.
std::vector<wire::msg::DigestEntry> digest_entries_after(const std::vector<wire::msg::DigestEntry>& entries,
                                                         std::uint64_t cutoff);
// Entries newer than the cursor; `predates` when the cursor lies below every seq of the
// window, and then every turn unfiltered.
struct AfterCursor {
  std::vector<wire::msg::Turn> turns;
  bool predates = false;
};
AfterCursor digest_after_cursor(std::vector<wire::msg::Turn> turns, std::uint64_t cursor);

// The text for standard output and the notes for standard error.
struct RenderedDigest {
  std::string text;
  std::vector<std::string> notes;
};
RenderedDigest render_endpoint_digest(const std::vector<wire::msg::Turn>& turns, bool predates,
                                      std::uint64_t version, bool json, std::string_view endpoint);

// Subscribes on the digest pipe and prints every update as it comes: in JSON each
// update as it came, in text only the lines each one made new. It ends only with a
// failure: the connection's, a write's, an unreadable update's, the hub's refusal or
// the daemon ending the stream.
qel::Result<void, std::string> digest_subscribe(std::string_view pipe, std::string_view endpoint,
                                                std::uint64_t from_version, bool as_json);

}  // namespace qel::cli
