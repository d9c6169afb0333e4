/*
 * Finds marked blocks in text, matches fixed event words and bounds text length by bytes.
 * `split_contexts` builds on `extract_block`, and `truncate_16k` on `truncate_at_char`, whose
 * result still points into the caller's text.
 */
#include "proto/envelope.hpp"

#include <array>

#include "proto/text.hpp"

namespace qel::proto {

namespace envelope {

// Marks match literally, so an opening mark with attributes or inner spaces is not found. A
// present but blank block gives an empty string, not none.
std::optional<std::string> extract_block(std::string_view text, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  auto a = text.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  a += open.size();
  auto b = text.find(close, a);
  if (b == std::string_view::npos) return std::nullopt;
  return std::string(text::trim(text.substr(a, b - a)));
}

SplitContexts split_contexts(std::string_view text) {
  SplitContexts out{extract_block(text, "live-context"), extract_block(text, "project-context")};
  if (!out.live && !out.project) out.live = std::string(text::trim(text));
  return out;
}

}  // namespace envelope

bool is_io_event_kind(std::string_view word) {
  static constexpr std::array<std::string_view, 7> kKinds{"MSG_IN",     "MSG_OUT",      "COMMUNE",     "TOOL_USE",
                                                          "USER_INPUT", "AGENT_OUTPUT", "COMMUNE_FAIL"};
  for (auto k : kKinds)
    if (k == word) return true;
  return false;
}

bool is_session_trigger(std::string_view word) { return word == "boot" || word == "clear" || word == "compact"; }

std::pair<std::string_view, bool> truncate_at_char(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return {text, false};
  // `text[cut]` is the first byte left out. With limit 4, "abc€" has the sign in bytes 3 to 5, so
  // the cut moves from 4 to 3 and keeps "abc".
  std::size_t cut = limit;
  // Back off continuation bytes (10xxxxxx) so the kept prefix ends on a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80 && limit - cut < 3) --cut;
  return {text.substr(0, cut), true};
}

std::pair<std::string_view, bool> truncate_16k(std::string_view text) { return truncate_at_char(text, kEventTextLimit); }

std::string with_trailing_newline(std::string_view text) {
  std::string out(text);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return out;
}

}  // namespace qel::proto
