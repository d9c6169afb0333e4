// The joiner's side of the rendezvous meet: from a subnet name and a step, the three
// meet endpoints of the step window are probed at once on "qel-core/pair-meet/0" and
// the first member's node address that comes back wins.
//
// Probe: one byte 1, then the send side finished. Reply: u32 big-endian length (at
// most 4096), then the address record's JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/endpoint/peer_addr.hpp"
#include "net/quic/quic.hpp"
#include "platform/result.hpp"

namespace qel::net::meet {

using endpoint::MeetError;
using endpoint::PeerAddr;

inline constexpr std::size_t kMaxReply = 4096;
inline constexpr std::uint8_t kProbeByte = 1;
inline constexpr std::string_view kWindowEmpty = "rendezvous window empty";
inline constexpr std::string_view kOwnMeet = "the meeting point that answered is this node's own";

// "rendezvous meet protocol error: {}" or "rendezvous meet: {}".
std::string display_meet_error(const MeetError& e);

// One probe of one meet endpoint id, until the deadline.
qel::Result<PeerAddr, MeetError> probe_member(quic::Endpoint& ep, const quic::NodeId& id, quic::Deadline deadline);
// The same under the 7-second limit: past it, "meet probe timed out".
qel::Result<PeerAddr, MeetError> probe_with_deadline(quic::Endpoint& ep, const quic::NodeId& id);

// The first address answered in the window of `step`, or the last probe's error
// ("rendezvous window empty" when none reported anything).
qel::Result<PeerAddr, MeetError> rendezvous_find_peer(quic::Endpoint& ep, std::string_view text, std::uint64_t step);

}  // namespace qel::net::meet
