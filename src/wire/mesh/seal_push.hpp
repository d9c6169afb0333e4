// Pushing one subnet's seals and seal enrollments to a peer, and the reply record of a
// shell-link stream.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "proto/json.hpp"
#include "wire/mesh/peer_records.hpp"

namespace qel::wire {

// A stored seal as the push needs it: its minter text and the whole stored record.
struct StoredSeal {
  std::string minter;
  proto::json::JsonValue record;
};
// A stored enrollment: its subnet and the whole stored record.
struct StoredEnrollment {
  std::string subnet;
  proto::json::JsonValue record;
};

// The payload for subnet `subnet`: one seal wire line ({"kind":"seal","record":...})
// per seal whose minter is a fully qualified address in exactly that subnet, in store
// order, then one ({"kind":"seal_enrollment","record":...}) per enrollment of that
// subnet. Empty when nothing belongs to the subnet.
std::string seal_push_payload(std::span<const StoredSeal> seals,
                              std::span<const StoredEnrollment> enrollments,
                              std::string_view subnet);

// Opens a stream on the peer connection, sends the payload and retires the stream.
using OneShotSend = std::function<qel::Result<void, std::string>(std::string_view payload)>;

// Sends the payload as one one-shot stream; sends nothing when it is empty. The
// send's failure is returned unchanged.
qel::Result<void, std::string> push_seals(std::span<const StoredSeal> seals,
                                            std::span<const StoredEnrollment> enrollments,
                                            std::string_view subnet, const OneShotSend& send);

// The `reply` variant of a shell-link record.
ShellLinkReply shell_link_reply(std::string_view outcome, std::string detail);

}  // namespace qel::wire
