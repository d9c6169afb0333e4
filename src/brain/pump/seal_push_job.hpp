// The pump's seal push: every seal and seal enrollment this node keeps for a subnet,
// sent to one peer of that subnet in one stream, so that the peer's nodes can verify
// the seals that travel in messages to them. Run on the notification period, for each
// connected peer and each subnet it is served in.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "wire/mesh/seal_push.hpp"

namespace qel::brain::pump {

// Reads seals.json and enrollments.json (missing or unreadable stores are empty) and
// hands the subnet's payload to `send`; sends nothing when the subnet has none.
qel::Result<void, std::string> push_subnet_seals(std::string_view subnet, const wire::OneShotSend& send);

}  // namespace qel::brain::pump
