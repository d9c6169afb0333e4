// The host firewall as the node sees it, in nftables. The node keeps one table of the
// system's own name ("inet qel-core"), which holds only the LAN bootstrap listener's
// TCP pair; nothing else in the ruleset is written. Linux filters by port, not by
// program, so the checks judge the daemon's bound UDP port: nftables runs the input
// chains of every table and a drop in any of them is final, so an accept of qel's own
// could open nothing that another table drops. The inbound UDP verdict is only read and
// reported, with the command that admits the port where it is dropped. The ruleset is
// read with `nft -j`; the bootstrap pair is changed only by an elevated process, and
// never while QEL_INSTALL_NO_FIREWALL is set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/result.hpp"
#include "store/trust/trust_unions.hpp"

namespace qel::client::firewall {

inline constexpr std::string_view kOptOutText = "QEL_INSTALL_NO_FIREWALL disables host firewall mutation";
inline constexpr std::string_view kFamily = "inet";
inline constexpr std::string_view kTable = "qel-core";
inline constexpr std::string_view kBootstrapChain = "bootstrap-tcp";

// The opt-out text while QEL_INSTALL_NO_FIREWALL is set (to anything, empty included).
std::optional<std::string> opt_out_reason();

// One finished `nft` run.
struct NftOutput {
  std::string out, err;
  int code = -1;
};
// Runs nft with `args` (one argument each, no shell) and `input` on its standard input,
// waiting at most 3 s; nothing when it could not start or did not finish in time.
std::optional<NftOutput> run_nft(const std::vector<std::string>& args, const std::string& input = "");
// The same for any program of the firewall layer (`ip`); `start_error` says why nothing came back.
std::optional<NftOutput> run_program(const std::string& program, const std::vector<std::string>& args,
                                     const std::string& input = "", std::string* start_error = nullptr);

// Where the tests point the commands: a prefix such as {"ip", "netns", "exec", "ns1"}
// put before every `nft` and `ip` run, and a fixed answer to "is this elevated".
void set_command_prefix(std::vector<std::string> prefix);
void set_elevation_override(std::optional<bool> elevated);
bool is_elevated();

// The whole ruleset as JSON text, or nothing when nft cannot be run or read.
struct UdpRuleQuery {
  std::optional<std::string> listing;  // none: unavailable
  std::string failure = {};            // why there is no listing
};
UdpRuleQuery query_udp_rule();

// What the whole ruleset does to `protocol` ("udp" or "tcp") traffic to `port` from
// another machine. It passes the base chains of the ingress, prerouting and input hooks
// of every table (ip, ip6, inet, netdev, bridge; qel's own among them), new flows and
// established ones, over IPv4 and IPv6: an accept ends one chain, a drop is final.
// Admitted only when every such chain surely lets it through; Dropped when one surely
// drops it; Undecided when a rule that matters cannot be evaluated with certainty.
namespace admission {
struct Admitted {
  bool operator==(const Admitted&) const = default;
};
struct Dropped {
  std::string table;  // "inet fw": the family, then the name
  std::string chain;  // the base chain, where an accept would go
  std::string where;  // "rule handle 7", "rule handle 9 in chain sub" or "drop policy"
  bool operator==(const Dropped&) const = default;
};
struct Undecided {
  std::string reason;
  bool operator==(const Undecided&) const = default;
};
}  // namespace admission
using Admission = std::variant<admission::Admitted, admission::Dropped, admission::Undecided>;
Admission judge_admission(const nlohmann::json& ruleset, std::string_view protocol, std::uint16_t port);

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

namespace qel::client::bootstrap_firewall {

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

}  // namespace qel::client::bootstrap_firewall
