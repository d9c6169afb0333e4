// The notification push to a peer, apart from the pump's loop.
#pragma once

#include <cstdint>
#include <string_view>

#include "brain/feeds/notif_feed.hpp"
#include "client/brain_client.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::brain::pump {

// The notification push for one peer in one subnet on the connection `conn_id`: the
// shared rows written since `ledger` says the peer got them, in pages of a stream each;
// nothing, and no row read, when there are none. Rows no node would take are handed to
// `unsendable` (id, length) whenever they are read, and never sent. `urgent`: the pages
// go before the connection's bulk (the rows written since the connection began), and
// carry none of the rows the peer asked for: those go with the bulk. What this node
// knows `peer` holds goes not at all (see push_rows).
using Unsendable = notif::Unsendable;
qel::Result<void, platform::IoError> push_notifs(client::BrokerClient& b, std::uint64_t conn_id, std::string_view subnet,
                                                 notif::PushLedger& ledger, const Unsendable& unsendable,
                                                 std::string_view peer, bool urgent = false);

}  // namespace qel::brain::pump
