// The plain-text and JSON faces of a digest, as the commands print them.
#pragma once

#include <string>
#include <vector>

#include "wire/local/msg_digest.hpp"

namespace qel::client::digesthub {

// One line per input, agent reply, tool sprint, boundary and context note, each ended
// by a line feed; no turns give the empty text.
std::string render_digest_text(const std::vector<wire::msg::Turn>& turns);

// Two-space indent; "{}" should writing ever fail.
std::string digest_to_pretty_json(const wire::msg::Digest& digest);
// Compact, one line without its line feed, for a reader at a terminal: control and bidi
// characters as JSON escapes; "{}" should writing ever fail.
std::string update_to_json(const wire::msg::DigestUpdate& update);

}  // namespace qel::client::digesthub
