// Small text helpers shared by the session link, the io-log and shell-link sinks and
// the agent api: tagged context blocks in a companion's reply, the words that name
// io events and session triggers, the 16 KiB event-text limit and line endings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qel::proto {

namespace envelope {

// Content of the first "<tag>" ... "</tag>" block (the closing mark searched after the
// opening one), trimmed of Unicode White_Space; none when either mark is missing.
std::optional<std::string> extract_block(std::string_view text, std::string_view tag);

struct SplitContexts {
  std::optional<std::string> live;
  std::optional<std::string> project;
};

// The "live-context" and "project-context" blocks, in either order. A reply with
// neither block is, trimmed, all live context.
SplitContexts split_contexts(std::string_view text);

}  // namespace envelope

// MSG_IN, MSG_OUT, COMMUNE, TOOL_USE, USER_INPUT, AGENT_OUTPUT, COMMUNE_FAIL (exact).
bool is_io_event_kind(std::string_view word);
// boot, clear, compact (exact, lower case).
bool is_session_trigger(std::string_view word);

inline constexpr std::size_t kEventTextLimit = 16384;

// The text whole when it is at most 16384 bytes; else its longest prefix of at most
// 16384 bytes that does not split a UTF-8 character, with the flag true.
std::pair<std::string_view, bool> truncate_16k(std::string_view text);
// The same cut at any limit: at most `limit` bytes, backing off at most three bytes to
// the start of a character that the limit would split.
std::pair<std::string_view, bool> truncate_at_char(std::string_view text, std::size_t limit);

// A copy of `text` with one line feed appended, unless its last byte already is one.
std::string with_trailing_newline(std::string_view text);

}  // namespace qel::proto
