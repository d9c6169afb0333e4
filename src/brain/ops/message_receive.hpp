// A message another node sent to an endpoint here: admitted on MSG against the stream's
// proven peer, de-duplicated by its op id, and handed over by the first road that takes
// (live mailbox link, terminal injection through the broker, spool).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "brain/dispatch/outcome.hpp"
#include "brain/dispatch/serve.hpp"
#include "store/trust/trust_warn.hpp"
#include "wire/mesh/cross_node.hpp"

namespace qel::brain {

// StoreHeld and StoreFailed: the endpoint is there, but its spool could not be read or
// written (its write lock held by a stopped process, or anything else), so nothing was
// taken; both answer "no_perch" with the reason as the reply's detail.
enum class WanDelivery : std::uint8_t {
  Live = 0,
  Injected = 1,
  Spooled = 2,
  Duplicate = 3,
  Refused = 4,
  NoPerch = 5,
  StoreHeld = 6,
  StoreFailed = 7,
};
// The reply's outcome text for a delivery result.
std::string_view wan_outcome_text(WanDelivery d);
// The reply for a delivery result: its outcome text, and the detail of a store failure.
wire::WanReply wan_reply_of(WanDelivery d);

// What the receiver remembers of a message it took: its op id with a digest of its
// sender and body, so that only the same message under the same id is a repeat.
std::string wan_seen_key(const wire::WanMessage& m);

// `sender_node` is the connection's authenticated peer; the record's `from` and
// `sender_proven` are what that peer says. `feed`'s registry rows tell a gateway.
WanDelivery deliver_wan_message(const wire::WanMessage& m, std::string_view sender_node,
                                const std::filesystem::path& vunery, const FeedContext& feed);

// A warning delivered on its own ahead of a message that cannot carry it, from
// "qel-access" by the first road that takes; the subject is marked warned in the
// target's session once it is delivered.
void deliver_trust_warning(std::string_view warning, std::string_view target, std::string_view sender_node,
                           const std::filesystem::path& dir, const std::filesystem::path& vunery,
                           const store::trustwarn::WarnSender& subject, const std::optional<std::string>& session);

// The sender a delivered message shows: the claimed `from` qualified with the node that
// really sent it (once: a `from` that ends in that node's name is kept as it is), or
// that node's display name alone when `from` is empty.
std::string shown_sender(std::string_view from, std::string_view sender_node);

// The handler of WanMsg streams: one `WanReply` for the first message, "wan feed: {} record(s)".
WorkerOutcome feed_wan(dispatch::StreamCall& call);

}  // namespace qel::brain
