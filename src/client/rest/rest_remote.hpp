// The asking side of a rest stream: one wake or suspend of an endpoint that another
// node hosts, and the wake the shells forward to the node where an owner lives.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "client/brain_client.hpp"
#include "platform/result.hpp"
#include "proto/json.hpp"
#include "wire/local/minter.hpp"
#include "wire/mesh/peer_records.hpp"

namespace qel::client::rest {

// On a connection to the hosting node: opens a stream under `op` and `minter`, sends
// the request with finish, and reads up to the first reply. None when the node ended
// the stream without one (what a refusal looks like from here).
qel::Result<std::optional<wire::RestReply>, platform::IoError> rest_request(BrokerClient& b, std::uint64_t conn_id,
                                                                            const wire::RestRequest& req,
                                                                            std::uint64_t op,
                                                                            wire::msg::Minter minter);

// Dials `target` and asks it to wake `endpoint`, the op id made of this node's id and
// `at_ms`. A request that lost its connection's lease is sent once more.
qel::Result<std::optional<wire::RestReply>, platform::IoError> forward_wake(BrokerClient& b,
                                                                            const proto::json::JsonValue& target,
                                                                            std::string_view endpoint,
                                                                            std::uint64_t at_ms);

}  // namespace qel::client::rest
