// identity/inbound.json: whether the host firewall admits inbound peer traffic to the
// daemon, as the daemon found at start-up. Trusted only while the daemon that wrote it
// still runs the same binary.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/trust/trust_unions.hpp"

namespace qel::store::inbound {

std::filesystem::path record_path();

// Writes the record with this process's id and the given executable path (pretty,
// not durable). Failures are dropped: the previous record stays.
void record_verdict(std::string_view exe_path, const InboundVerdict& verdict);
inline void save_verdict(std::string_view exe_path, const InboundVerdict& verdict) {
  record_verdict(exe_path, verdict);
}

// The record, or none when it is missing, unreadable, does not parse, or its process
// is gone or now runs a program at another path (ASCII case aside).
std::optional<InboundRecord> load_verdict();
// The loaded record's verdict, or Unknown when there is none.
InboundVerdict verdict_or_unknown();

// The warning for Missing, PathMismatch, Blocked and Unverified, ending in a line
// feed; none for Ok and Unknown.
std::optional<std::string> verdict_warning(const InboundVerdict& verdict);

}  // namespace qel::store::inbound
