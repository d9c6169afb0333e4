// The brain's road for the hosting side of a remote attach, taken when the daemon
// leaves the stream to the brain (as an older daemon does): the stream comes through
// the handler's broker connection, and the relay core's rules decide.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/brain_client.hpp"
#include "client/rattach/relay_core.hpp"
#include "platform/result.hpp"
#include "wire/local/attach_record.hpp"

namespace qel::brain::attach {

using client::rattach::AttachEnd;
using client::rattach::RelayError;

// The two built-in client policies.
std::vector<wire::msg::AttachClientPolicy> attach_client_policies();

// The session of the first hosted session whose endpoint is `endpoint`; none when the
// listing fails or nothing matches.
std::optional<std::uint64_t> session_for_endpoint(client::BrokerClient& b, std::string_view endpoint);

struct AttachCall {
  client::BrokerClient& conn;  // the handler's connection: events, and requests to the broker
  std::string pipe;     // the broker's socket name, for the send connection
  std::uint64_t stream_id = 0;
  std::string endpoint;
  std::string peer;  // the connection's proven node
  std::uint64_t floor_seq = 0;
  bool found_by_endpoint = false;
  std::uint64_t session_id = 0;
  qel::Result<wire::msg::AttachRecord, std::string> first;
};

qel::Result<AttachEnd, RelayError> serve_attach(AttachCall& call);

}  // namespace qel::brain::attach
