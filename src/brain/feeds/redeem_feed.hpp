// The redeem feed: another node presents an invite code minted here. The code is
// checked, the rules it grants written, the code spent and the redeemer answered;
// the peer is the connection's proven node, never the record's claim.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "brain/dispatch/serve.hpp"
#include "wire/mesh/knock_records_wire.hpp"

namespace qel::brain::feeds {

// None when nothing can be decided (a store that cannot be read or written): the peer
// then sees the stream end unanswered and the code stays unspent.
std::optional<wire::RedeemReply> serve_redemption(const wire::RedeemRecord& rec, std::string_view peer,
                                                  std::uint64_t now_ms);

WorkerOutcome redeem_stream(dispatch::StreamCall& call);

}  // namespace qel::brain::feeds
