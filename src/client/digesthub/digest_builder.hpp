// One endpoint's digest, built afresh from its perch on every request: the records an
// adapter's extractor makes of the last few harness sessions, or else the records
// pushed into digest.log, with the context notes of digest.log merged in by time stamp.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "live/projection.hpp"
#include "wire/local/msg_digest.hpp"

namespace qel::client::digesthub {

// Never fails: what cannot be read only leaves less input. Reads files only; writes a
// DIGEST_SKIP line to standard error when records had to be dropped, or adds it to
// `skips` when given.
wire::msg::Digest build_digest(std::string_view id, const wire::msg::DigestOverride& over,
                               std::vector<std::string>* skips = nullptr);

// The entries of an endpoint's perch that its digest is built from.
inline constexpr std::array<std::string_view, 4> kPerchSources{"digest.log", ".idle", "info.json", "sessions.log"};
// Whether the endpoint's adapter makes its digest with an extractor: that reads the
// harness's own logs, outside the perch, which no look at the perch sees change.
bool built_by_extractor(std::string_view id);

// A record's identity across sessions: role, ts, text and tool joined by U+0000.
std::string record_key(const live::projection::DigestRecord& record);

// The items in the order the projection gets them: the main items keep their order
// among themselves, and each note goes before the first main item whose time stamp
// text sorts above its own (an item without one borrows the previous item's).
std::vector<live::projection::ProjectionItem> merge_notes(std::vector<live::projection::ProjectionItem> main,
                                                          std::vector<live::projection::ContextRecord> notes);

}  // namespace qel::client::digesthub
