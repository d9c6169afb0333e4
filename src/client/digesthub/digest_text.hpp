// The plain-text and JSON faces of a digest, as the commands print them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "wire/local/msg_digest.hpp"

namespace qel::client::digesthub {

// One line per input, agent reply, tool sprint, boundary and context note, each ended
// by a line feed; no turns give the empty text.
std::string render_digest_text(const std::vector<wire::msg::Turn>& turns);

// The positions, in order, of the lines of `now` that `before` did not have: those a
// longest common subsequence of the two leaves out. Lines that left the front or stayed
// are not among them; a line changed in place is, in its new form.
std::vector<std::size_t> new_lines(const std::vector<std::string>& before, const std::vector<std::string>& now);

// What a plain follow prints, as `tail -f` would: the first document whole, then of each
// update only the lines the document before it did not have. Keeps the digest as the
// updates leave it, since an update carries only the turns from its `from` on.
class FollowText {
 public:
  std::string take(const wire::msg::DigestUpdate& update);

 private:
  std::vector<wire::msg::Turn> turns_;
  std::vector<std::string> lines_;
};

// Two-space indent; "{}" should writing ever fail.
std::string digest_to_pretty_json(const wire::msg::Digest& digest);
// Compact, one line without its line feed, for a reader at a terminal: control and bidi
// characters as JSON escapes; "{}" should writing ever fail.
std::string update_to_json(const wire::msg::DigestUpdate& update);

}  // namespace qel::client::digesthub
