// Whether a node serves a subnet, asked over a mesh stream: the answering side for the
// dispatch worker and the asking side on a dialled connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "brain/dispatch/serve.hpp"
#include "client/brain_client.hpp"
#include "platform/result.hpp"

namespace qel::brain::feeds {

// True when this node holds the subnet and is not detached from it.
bool serves_subnet(std::string_view name);

// The subnet asked about and the answer sent; "stream ended before a request" when the
// peer ended the stream first.
qel::Result<std::pair<std::string, bool>, platform::IoError> answer_serve_probe(client::BrokerClient& b,
                                                                             std::uint64_t stream_id);

// False when the node ends the stream without an answer.
qel::Result<bool, platform::IoError> probe_serving(client::BrokerClient& b, std::uint64_t conn_id,
                                                   std::string_view name);

WorkerOutcome serve_probe_stream(dispatch::StreamCall& call);

}  // namespace qel::brain::feeds
