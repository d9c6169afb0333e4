// Establishing one attach stream to a hosted session, and re-dialling it after the
// connection is lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/attach/attach_input.hpp"
#include "cli/attach/attach_link.hpp"
#include "client/brain_client.hpp"
#include "wire/local/attach_record.hpp"

namespace qel::cli::rc {

using wire::msg::AttachIntent;

struct Established {
  std::unique_ptr<client::BrokerClient> broker;
  std::optional<std::string> remote;  // the remote node's name; none for a local attach
  std::optional<std::string> remote_node;  // and its id
  std::unique_ptr<std::atomic<std::uint64_t>> ops;
  AttachLink link;
  std::deque<client::BrokerInbound> early;  // events that arrived with the answer
};

struct EstablishError {
  // Unreachable: the target's node is known but could not be dialled; nothing was
  // attached, so it is a failure, its text shown unchanged. Nowhere: no session of the
  // target runs here or on any visible subnet; said as a refusal, and no success.
  enum class Kind : std::uint8_t { Refused, DaemonDown, Failed, Unreachable, Nowhere };
  Kind kind = Kind::Failed;
  std::string text;
};

using EstablishResult = std::variant<Established, EstablishError>;

// The endpoint id of an address, or the text itself.
std::string endpoint_part(std::string_view target);

// With `show_wait` a long dial to the target's node is told on the terminal meanwhile
// (not while the attach screen is up).
EstablishResult rc_establish(std::string_view target, AttachIntent intent, std::optional<client::BrokerClient> conn,
                             std::optional<std::string> code, bool show_wait = false);

// The re-dial loop: a new establishment, a detach, or a loss.
struct Redialed {
  std::variant<Established, bool> v;  // bool: true = detached
  std::string lost_reason;
  bool daemon_down = false;
  // What the remote node said of this node's revocation ("this node was revoked from
  // subnet 'lab'"): no re-dial can succeed, so the loop ends at once.
  std::string revoked;
};
Redialed redial(std::string_view target, AttachIntent intent, std::string_view reason, const Established& current,
                KeyReader& keys, int out_fd);
// The remote node's word that it revoked this node, when `current` is a remote attach and
// this node holds its own tombstone there or `failure` says so; empty otherwise.
std::string revocation_of(const Established& current, std::string_view failure);
// The way back of a node whose revocation `revoked` tells: "this node comes back only
// by joining with a code a member shows after the seed rotates (...)", naming the
// subnet when it tells one.
std::string way_back_words(std::string_view revoked);

inline constexpr int kRedialWindowSecs = 30;

}  // namespace qel::cli::rc
