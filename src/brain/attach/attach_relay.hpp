// The hosting side of a remote attach: a terminal on another node opened a mesh stream
// to a session hosted here, and the brain relays between that stream and the broker's
// session, as a local attach client would, naming the peer node as the subscriber.
// Viewing needs RC_VIEW, control RC_ATTACH, both checked for the connection's proven
// peer; the endpoint wakes when the relay takes control and goes idle when it ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/brain_client.hpp"
#include "platform/result.hpp"
#include "wire/local/attach_record.hpp"
#include "wire/mesh/attach_lines.hpp"

namespace qel::brain::attach {

struct AttachEnd {
  enum class Kind : std::uint8_t { Exited, Refused, Detached, Displaced } kind = Kind::Detached;
  std::optional<std::int32_t> code;  // Exited
  // Exited(Some(0)), Exited(None), Refused, Detached, Displaced.
  std::string debug() const;
};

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

qel::Result<AttachEnd, platform::IoError> serve_attach(AttachCall& call);

}  // namespace qel::brain::attach
