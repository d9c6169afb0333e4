#include "client/firewall.hpp"

#include <cstdlib>

namespace qel::client::firewall {

std::string not_applicable_text(std::string_view rule_name) {
  return "FIREWALL_NOT_APPLICABLE: rule '" + std::string(rule_name) +
         "' — this platform has no host firewall rule of this kind; nothing was checked or changed";
}

std::optional<std::string> opt_out_reason() {
  if (std::getenv("QEL_INSTALL_NO_FIREWALL")) return std::string(kOptOutText);
  return std::nullopt;
}

UdpRuleInstallOutcome ensure_udp_rule_for_install(std::string_view /*program_path*/) {
  if (std::getenv("QEL_INSTALL_NO_FIREWALL")) return install_outcome::Gated{};
  return install_outcome::Unchanged{};
}

store::InboundVerdict ensure_udp_rule_for_daemon(std::string_view /*program_path*/) {
  return store::InboundVerdict::Unknown{};
}

}  // namespace qel::client::firewall

namespace qel::client::bootstrap_firewall {

namespace {

bool absolute(std::string_view binder) { return !binder.empty() && binder.front() == '/'; }

// The pair as one subject of the not-applicable answer.
std::string pair_not_applicable() {
  return firewall::not_applicable_text(std::string(kTailnetRuleName) + "' and '" + std::string(kLanRuleName));
}

}  // namespace

qel::Result<void, std::string> reconcile(std::string_view binder, std::uint16_t port) {
  if (auto why = firewall::opt_out_reason()) return std::unexpected(*why);
  if (!absolute(binder) || port == 0) return std::unexpected(std::string(kBinderPortText));
  return std::unexpected(pair_not_applicable());
}

qel::Result<bool, std::string> verify(std::string_view binder, std::uint16_t port) {
  if (!absolute(binder) || port == 0) return std::unexpected(std::string(kBinderPortText));
  return std::unexpected(pair_not_applicable());
}

qel::Result<void, std::string> cleanup() {
  if (auto why = firewall::opt_out_reason()) return std::unexpected(*why);
  return std::unexpected(pair_not_applicable());
}

qel::Result<bool, std::string> is_clean() { return std::unexpected(pair_not_applicable()); }

}  // namespace qel::client::bootstrap_firewall
