// Sending a message to an endpoint on another node over a dialled connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "brain/ops/remote_call.hpp"
#include "wire/mesh/cross_node.hpp"

namespace qel::brain::ops {

// 0 delivered, 1 spooled, 2 duplicate, 3 refused, 4 no perch, 5 any other answer or
// none, 6 timed out, 7 the link to this node's broker broke after the message was handed
// to it (it may have gone out).
enum class SendResult : std::uint8_t {
  Delivered,
  Spooled,
  Duplicate,
  Refused,
  NoPerch,
  Unconfirmed,
  TimedOut,
  LinkLost
};

struct SendAnswer {
  SendResult result = SendResult::Unconfirmed;
  std::string outcome;  // the reply's text, when one came
  std::optional<std::string> detail;  // why a "no_perch" took nothing, when the receiver says; LinkLost: the failure
};

inline constexpr std::string_view send_description = "a cross-node message send";

// A failure is one before the message was handed to the broker: nothing went out.
qel::Result<SendAnswer, platform::IoError> send_message_remote(client::BrokerClient& b, const Peer& peer,
                                                               const wire::WanMessage& m);

}  // namespace qel::brain::ops
