// Judging the whole nftables ruleset for one kind of inbound traffic. Linux filters by
// port, not by program: nftables runs the input chains of every table and a drop in any
// of them is final, so an accept of qel's own could open nothing that another table drops.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace qel::client::firewall {

// The JSON of a listing such as `nft -j list ruleset` prints; nothing when it is none.
std::optional<nlohmann::json> parse_json(std::string_view text);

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

}  // namespace qel::client::firewall
