// The hosting side of a digest pull: another node asks for the digest of one of this
// node's endpoints and gets this node's digest hub's snapshot as one reply line. The
// asker is the connection's proven node; one that the endpoint's DIGEST rules refuse
// gets no reply at all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "brain/dispatch/serve.hpp"
#include "client/brain_client.hpp"
#include "platform/result.hpp"
#include "wire/local/msg_digest.hpp"

namespace qel::brain::feeds {

struct DigestServeOutcome {
  enum class Kind : std::uint8_t { Ok, NoDigest, Failed, Refused, BadRequest } kind = Kind::Refused;
  std::string endpoint;  // Ok, NoDigest
  std::size_t turns = 0;  // Ok
  std::string text;       // Failed, BadRequest
  // Ok { endpoint: "e", turns: 2 }, NoDigest("e"), Failed("..."), Refused, BadRequest("...").
  std::string debug() const;
};

qel::Result<DigestServeOutcome, platform::IoError> serve_digest_stream(client::BrokerClient& b, std::uint64_t stream_id,
                                                                       std::string_view peer,
                                                                       std::string_view digest_pipe);

// Why a reply of `line_bytes` cannot cross a line between nodes: fewer turns help only
// while the latest one alone fits, else the words say to read `endpoint` on its node.
std::string past_line_text(std::size_t line_bytes, const wire::msg::SnapshotPayload* snap, std::string_view endpoint);

WorkerOutcome digest_stream(dispatch::StreamCall& call);

}  // namespace qel::brain::feeds
