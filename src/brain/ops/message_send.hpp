// Sending a message to an endpoint on another node over a dialled connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "brain/ops/remote_call.hpp"
#include "wire/mesh/cross_node.hpp"

namespace qel::brain::ops {

// 0 delivered, 1 spooled, 2 duplicate, 3 refused, 4 no perch, 5 any other answer or
// none, 6 timed out, 7 the link to this node's broker broke once the message's write
// was asked of it (it may have gone out), 8 this node's broker cut the stream before its
// end went out, and a receiver keeps nothing of a stream its sender cut.
enum class SendResult : std::uint8_t {
  Delivered,
  Spooled,
  Duplicate,
  Refused,
  NoPerch,
  Unconfirmed,
  TimedOut,
  LinkLost,
  Cut
};

struct SendAnswer {
  SendResult result = SendResult::Unconfirmed;
  std::string outcome;  // the reply's text, when one came
  // why a "no_perch" took nothing, when the receiver says; a failed write or wait: its text
  std::optional<std::string> detail;
  // The link to the broker broke under it.
  bool link_lost = false;
  // Unconfirmed: the write ended on its bound after its end went out, while its
  // connection had heard the peer within the reply budget: the peer is neither offline nor
  // silent (a node of any build takes the bytes), only its acknowledgement late.
  bool heard = false;
};

inline constexpr std::string_view send_description = "a cross-node message send";

// A failure is one before any of the message went out: the stream did not open, or the
// broker refused the write before writing any of it.
qel::Result<SendAnswer, platform::IoError> send_message_remote(client::BrokerClient& b, const Peer& peer,
                                                               const wire::WanMessage& m);

// How a failure of the message's write counts: none when the broker refused it before
// writing any of it (nothing went); Cut when the stream was cut, or the link to a broker
// that tells `whole` broke, before all of it and its end went out; LinkLost when the link
// broke later, or under a broker that does not tell it (all may have gone out); Unconfirmed
// otherwise (the end went out, or the broker told of no progress within its bound).
std::optional<SendResult> write_failure_result(const platform::IoError& e);

}  // namespace qel::brain::ops
