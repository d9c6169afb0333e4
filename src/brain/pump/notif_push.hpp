// The notification push to a peer, apart from the pump's loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "client/brain_client.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::brain::notif {
class PushLedger;
}

namespace qel::brain::pump {

// The notification push for one peer in one subnet: the shared rows `ledger` says are
// due, in pages of a stream each; nothing when none are. Rows no node would take are
// handed to `unsendable` (id, length) each time and never sent.
using Unsendable = std::function<void(const std::string&, std::size_t)>;
qel::Result<void, platform::IoError> push_notifs(client::BrokerClient& b, std::uint64_t conn_id, std::string_view subnet,
                                                 notif::PushLedger& ledger, const Unsendable& unsendable);

}  // namespace qel::brain::pump
