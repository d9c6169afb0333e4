// The LAN bootstrap listener's admission pair: two TCP rules in qel's own table, one for
// the tailnet and one for the connected LAN networks, written, verified against the whole
// ruleset and removed by an elevated process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace qel::client::firewall::bootstrap {

inline constexpr std::string_view kTailnetRuleName = "qel-core-bootstrap-inbound-tcp";
inline constexpr std::string_view kLanRuleName = "qel-core-bootstrap-inbound-tcp-lan";
inline constexpr std::string_view kRuleGroup = "qel-core bootstrap TCP";
inline constexpr std::string_view kTailnetScope = "100.64.0.0/10";
inline constexpr std::string_view kBinderPortText = "broker did not supply an absolute binder and actual TCP port";
inline constexpr std::string_view kNoInterfaceText =
    "no connected IPv4 interface: the LAN half of the bootstrap admission pair cannot be scoped,      so LAN "
    "admission is UNVERIFIED. The tailnet half is unaffected. Elevation cannot repair this;      connect the machine "
    "to a network and rerun bootstrap.";

struct RuleSpec {
  std::string name;
  std::string profile;
  std::uint16_t port = 0;
  std::vector<std::string> remotes;
  std::optional<std::string> program;
};

struct Address {
  std::string address;
  std::uint8_t prefix_length = 0;
  std::string address_state;  // "Preferred" for an address in use
};

// One rule of the qel table that carries one of the two names (as its comment).
struct Rule {
  std::string name;
  std::string program;  // always empty: nftables rules carry no program
  std::vector<std::string> ports;
  std::string profile;  // always "Any": nftables has no profiles
  std::vector<std::string> remotes;
  bool hygiene = false;  // in the bootstrap chain, an accept, nothing matched beyond source and port
};

struct Snapshot {
  std::vector<Rule> active;
  std::vector<Address> addresses;
  std::string listing = {};  // the whole ruleset, for what the other tables do
};

std::optional<std::vector<std::string>> lan_scope(const std::vector<Address>& addresses);
std::optional<std::string> normalize_ipv4_scope(std::string_view text);
std::vector<std::string> profile_set(std::string_view profile);
std::vector<RuleSpec> admission_pair(std::uint16_t port, const std::optional<std::vector<std::string>>& lan);
std::string mismatch_error(const std::vector<RuleSpec>& rules);
qel::Result<std::string, std::string> validate_binder(std::string_view binder);

// The rule texts: one nft `add rule` line per rule, a description per rule, the
// remotes made comparable, and the tokens of a comma list (sorted, unique).
void append_rule_lines(const std::vector<RuleSpec>& rules, std::string& script);
std::vector<std::string> describe_rules(const std::vector<RuleSpec>& rules);
std::vector<std::string> normalize_remotes(const std::vector<std::string>& entries);
std::vector<std::string> list_tokens(std::string_view text);

// The evidence of one nft run (the qel table and the host's IPv4 addresses).
qel::Result<Snapshot, std::string> query_evidence();
// Reads the evidence from the JSON of `nft -j list ruleset` and `ip -j -4 addr`.
qel::Result<Snapshot, std::string> parse_evidence(std::string_view ruleset, std::string_view addresses);

qel::Result<void, std::string> reconcile(std::string_view binder, std::uint16_t port);
// True only when the pair is in place and the rest of the ruleset surely lets inbound
// TCP to `port` through; a drop elsewhere, or a ruleset that cannot be judged, is an error.
qel::Result<bool, std::string> verify(std::string_view binder, std::uint16_t port);
qel::Result<void, std::string> cleanup();
qel::Result<bool, std::string> is_clean();
std::string manual_cleanup_command();

}  // namespace qel::client::firewall::bootstrap
