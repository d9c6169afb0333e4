// The delivery admission gate: every inbound operation toward a local endpoint (a
// message, fork, web request, wake, shell link, digest pull, terminal view or attach)
// passes here first. It reads the access store, the roster and the subnet store afresh
// on each call, the node key only when a step needs it, and keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/access/access_records.hpp"
#include "store/trust/subnet_records.hpp"

namespace qel::store::access {

// 5 is refused; every other value admitted.
enum class AdmitVerdict : std::uint8_t {
  Silent = 0,        // a local sender on the implicit-open tier, or under a degraded store
  Reply = 1,         // a reply to the target's own recent outbound
  ByRule = 2,        // a rule about the sending endpoint or its node
  BySubnetRule = 3,  // a subnet-wildcard rule
  ByPosture = 4,     // any later tier
  Refused = 5,
};

// A verdict, and for verdicts 2 and 3 how the admitting rule came to be.
struct Admission {
  AdmitVerdict verdict = AdmitVerdict::Refused;
  std::optional<RuleProvenance> provenance;
};

// The gate. `sender_node` is the sending node's key in hexadecimal (may be empty);
// `surface` is compared exactly; `caller_class` "user" (exactly) is the user class,
// anything else or none the agent class.
AdmitVerdict admit_delivery(std::string_view target, std::string_view sender_node,
                            std::string_view surface, bool reply,
                            std::optional<std::string_view> sender_endpoint,
                            std::optional<std::string_view> caller_class);
Admission admit_delivery_by(std::string_view target, std::string_view sender_node, std::string_view surface,
                            bool reply, std::optional<std::string_view> sender_endpoint,
                            std::optional<std::string_view> caller_class);
// The gate with neither sender endpoint nor caller class.
AdmitVerdict admit_operation(std::string_view target, std::string_view sender_node,
                             std::string_view surface, bool reply);
// The gate for a sender on this node, with the reply test before it and the outbound
// record after it (when a sender endpoint is given and it was admitted).
AdmitVerdict admit_message(std::string_view target, std::string_view surface,
                           std::optional<std::string_view> sender_endpoint);

// The subnets, in subnet-store order, in which the roster holds a live (not
// tombstoned) member row of `node`.
std::vector<std::string> shared_subnets(const RosterStore& roster, const SubnetStore& subnets,
                                        std::string_view node);

// The target is "engine-room", or a valid endpoint id whose directory resolves to the
// engine room's. An id that fails the endpoint-id rules is never joined into a path.
bool is_engine_room(std::string_view target);

}  // namespace qel::store::access
