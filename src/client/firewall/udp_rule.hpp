// The daemon's inbound UDP: the ruleset is judged for its bound port, and the verdict
// is only read and reported, with the command that admits the port where it is dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "store/trust/trust_unions.hpp"

namespace qel::client::firewall {

// The whole ruleset as JSON text, or nothing when nft cannot be run or read.
struct UdpRuleQuery {
  std::optional<std::string> listing;  // none: unavailable
  std::string failure = {};            // why there is no listing
};
UdpRuleQuery query_udp_rule();

// What the ruleset does to inbound UDP to `port` (judge_admission):
//   ok: admitted;
//   blocked: a chain drops it (firewall "nftables (table T, chain C, WHERE)", fix the
//     commands that admit the port in every chain that drops it, then "   # run
//     elevated", so that the whole text runs in a shell as it stands);
//   unknown, with the reason: nft could not be run or read, or the ruleset cannot be
//     judged with certainty.
store::InboundVerdict udp_rule_verdict(const UdpRuleQuery& q, std::uint16_t port);

namespace install_outcome {
struct Unchanged {
  bool operator==(const Unchanged&) const = default;
};
struct Gated {
  bool operator==(const Gated&) const = default;
};
// The port is dropped by a table qel does not own; nothing was changed.
struct Skipped {
  std::string fix;
  store::InboundVerdict verdict;
  bool operator==(const Skipped&) const = default;
};
}  // namespace install_outcome
using UdpRuleInstallOutcome = std::variant<install_outcome::Unchanged, install_outcome::Gated, install_outcome::Skipped>;

// The verdict for the daemon's `port`, read afresh; when the ruleset cannot be read
// here (an unelevated install), the verdict the daemon recorded, when there is one.
// Nothing is written, elevated or not: only a blocked verdict gives Skipped, with its
// fix. Without a port (no daemon has bound one yet) nothing is probed: Unchanged.
UdpRuleInstallOutcome ensure_udp_rule_for_install(std::string_view program_path, std::optional<std::uint16_t> port,
                                                  const std::optional<store::InboundVerdict>& recorded = std::nullopt);
// The daemon's verdict for its `port`. Never reads QEL_INSTALL_NO_FIREWALL.
store::InboundVerdict ensure_udp_rule_for_daemon(std::string_view program_path, std::uint16_t port);

}  // namespace qel::client::firewall
