// Pulling the digest of an endpoint that another node hosts, over a dialled connection:
// one request line, one reply line, the snapshot read back from the reply's payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "brain/ops/remote_call.hpp"
#include "wire/local/minter.hpp"
#include "wire/local/msg_digest.hpp"

namespace qel::brain::ops {

inline constexpr std::string_view digest_pull_description = "cross-node digest pull";

// What an ask no answer came to within the reply wait says: the owner may be of this
// build and still making a large digest, which the next ask then takes.
inline constexpr std::string_view digest_unanswered_text =
    "the node did not answer within the reply wait — a large digest may still be in the making there (ask again), "
    "or it may be running a version without cross-node digest";

struct PullNoDigest {};
struct PullFailed {
  std::string text;  // the reply's payload, or the never-answered text
};
struct PullUnreadable {
  std::string text;  // "unreadable snapshot payload: " and the reader's error
};
struct PullEnded {};
struct PullRefused {
  std::string surface;  // the surface the refusal names, or empty
};
using PullResult =
    std::variant<wire::msg::SnapshotPayload, PullNoDigest, PullFailed, PullUnreadable, PullEnded, PullRefused>;

// A failure of the broker connection is the transport error.
qel::Result<PullResult, platform::IoError> digest_pull_remote(client::BrokerClient& b, const Peer& peer, std::uint64_t op,
                                                              wire::msg::Minter minter, std::string endpoint,
                                                              std::optional<std::uint64_t> window_turns,
                                                              std::string op_id);

}  // namespace qel::brain::ops
