// The other one-request, one-reply operations on a node that hosts their target: a
// fork, a knock, a knock-answer receipt, a code redemption and a presence probe. Each
// gives the reply as received, or how the call ended without one.
#pragma once

#include "brain/ops/remote_call.hpp"
#include "client/brain_requests.hpp"
#include "wire/mesh/knock_records_wire.hpp"
#include "wire/mesh/peer_records.hpp"

namespace qel::brain::ops {

// "forked", or any other outcome and its detail as the node wrote them.
qel::Result<Answer<wire::ForkReply>, platform::IoError> fork_remote(client::BrokerClient& b, const Peer& peer,
                                                                   const wire::ForkRecord& r);

qel::Result<Answer<client::brain::KnockOutcome>, platform::IoError> knock_remote(client::BrokerClient& b, const Peer& peer,
                                                                                const wire::KnockRecord& r);

// 0 applied, 1 ignored, 2 any other outcome or no reply, 3 timed out.
enum class ReceiptResult : std::uint8_t { Applied, Ignored, Other, TimedOut };
qel::Result<ReceiptResult, platform::IoError> answer_receipt_remote(client::BrokerClient& b, const Peer& peer,
                                                                   const wire::AnswerRecord& r);

struct Redeemed {
  std::string target;
  std::vector<std::string> granted;
  bool admit_node = false;
  bool reverse_requested = false;
};
struct RedeemRefused {};
struct RedeemUnrecognised {};
using RedeemResult = std::variant<Redeemed, RedeemRefused, RedeemUnrecognised, TimedOut>;
qel::Result<RedeemResult, platform::IoError> redeem_remote(client::BrokerClient& b, const Peer& peer,
                                                           const wire::RedeemRecord& r);

// 0 listening, 1 busy, 2 offline, 3 any other text or no reply, 4 timed out.
enum class PresenceResult : std::uint8_t { Listening, Busy, Offline, Unknown, TimedOut };
qel::Result<PresenceResult, platform::IoError> presence_probe_remote(client::BrokerClient& b, const Peer& peer,
                                                                     const wire::PresenceRecord& r);

}  // namespace qel::brain::ops
