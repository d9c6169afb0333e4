// Attachments of `qel send`: each file is checked, snapshotted and served by the
// daemon for a lifetime, and the message carries only the links.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "store/serving/serving.hpp"

namespace qel::cli {

using store::serving::AttachmentRef;

// 30 days.
inline constexpr std::uint64_t kDefaultAttachmentTtlMs = 2'592'000'000;

// Absolute, lexically normalized paths of regular files, in order; the first refusal
// is one complete line naming the path as typed.
qel::Result<std::vector<std::string>, std::string> snapshot_attachment(const std::vector<std::string>& paths);

// Lexical normalization of an absolute path: "." dropped, ".." takes back the last
// component kept (nothing at the root).
std::string normalize_lexically(std::string_view absolute);

// Registers each path with the daemon's serving (op "attach"), in order; the first
// failure ends it and is one complete line. Earlier registrations stay.
qel::Result<std::vector<AttachmentRef>, std::string> register_attachment(const std::vector<std::string>& paths,
                                                                           std::uint64_t ttl_ms,
                                                                           std::optional<std::string> origin,
                                                                           std::optional<std::string> audience);

// The compact JSON array of the `attachments` attribute; none for no links.
std::optional<std::string> attachment_links(const std::vector<AttachmentRef>& refs);

}  // namespace qel::cli
