// The host firewall rules the node would own: the inbound UDP rule for peer traffic
// and the pair that admits the LAN bootstrap listener's TCP port. This platform has no
// per-program rule to manage, so every rule reports itself not applicable: nothing is
// probed, written or claimed, and the verdict on inbound reachability stays unknown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/result.hpp"
#include "store/trust/trust_unions.hpp"

namespace qel::client::firewall {

inline constexpr std::string_view kUdpRuleName = "qel-core inbound UDP";
inline constexpr std::string_view kOptOutText = "QEL_INSTALL_NO_FIREWALL disables host firewall mutation";

// "FIREWALL_NOT_APPLICABLE: rule '{name}' — ...": the one answer of every rule
// operation on this platform.
std::string not_applicable_text(std::string_view rule_name);

// The opt-out text while QEL_INSTALL_NO_FIREWALL is set (to anything, empty included).
std::optional<std::string> opt_out_reason();

// What the install command reports about the inbound UDP rule.
namespace install_outcome {
struct Unchanged {  // nothing was probed or written
  bool operator==(const Unchanged&) const = default;
};
struct Gated {  // QEL_INSTALL_NO_FIREWALL is set
  bool operator==(const Gated&) const = default;
};
}  // namespace install_outcome
using UdpRuleInstallOutcome = std::variant<install_outcome::Unchanged, install_outcome::Gated>;

UdpRuleInstallOutcome ensure_udp_rule_for_install(std::string_view program_path);
// Always unknown here: no rule is looked at, so none is claimed present or missing.
store::InboundVerdict ensure_udp_rule_for_daemon(std::string_view program_path);

}  // namespace qel::client::firewall

namespace qel::client::bootstrap_firewall {

inline constexpr std::string_view kTailnetRuleName = "qel-core-bootstrap-inbound-tcp";
inline constexpr std::string_view kLanRuleName = "qel-core-bootstrap-inbound-tcp-lan";
inline constexpr std::string_view kBinderPortText = "broker did not supply an absolute binder and actual TCP port";

// Each operation checks its preconditions first (the opt-out for the writing ones,
// an absolute binder and a non-zero port for reconcile and verify), then answers
// with the not-applicable text: no rule is written, verified or removed.
qel::Result<void, std::string> reconcile(std::string_view binder, std::uint16_t port);
qel::Result<bool, std::string> verify(std::string_view binder, std::uint16_t port);
qel::Result<void, std::string> cleanup();
qel::Result<bool, std::string> is_clean();

}  // namespace qel::client::bootstrap_firewall
