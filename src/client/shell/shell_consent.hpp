// Consent to gated capabilities, the drain of parked messages into an idle hosted
// session, and the injection of one message into a live session through the broker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/notif/notif_post.hpp"
#include "store/access/access_records.hpp"
#include "store/iolog/iolog.hpp"

namespace qel::client {

using Path = std::filesystem::path;

namespace consent {

struct ConsentRequest {
  std::string capability;
  std::string agent;
  std::string node;
  std::optional<std::string> qualifier;
  bool operator==(const ConsentRequest&) const = default;
};

// The most recently active live endpoint of this node: who is asked.
using LiveEndpoint = notif::LocalTarget;

struct ConsentVerdict {
  enum class Kind : std::uint8_t { Allowed, Refused, NotGranted };
  Kind kind = Kind::NotGranted;
  std::optional<LiveEndpoint> ask;  // NotGranted only
};

enum class Answer : std::uint8_t { Once, Always, Deny };

inline constexpr std::string_view kOwnerShutdown = "owner-shutdown";

std::optional<LiveEndpoint> latest_live_endpoint(const Path& vunery);

ConsentVerdict grant_allows(const Path& vunery, std::string_view capability, std::string_view agent,
                            std::string_view node, const std::optional<std::string>& qualifier);
ConsentVerdict grant_allows_in(const store::GrantStore& store, std::string_view capability, std::string_view agent,
                               std::string_view node, const std::optional<std::string>& qualifier,
                               std::optional<LiveEndpoint> ask);
Answer record_always_answer(store::GrantStore& store, const ConsentRequest& req, Answer answer);
std::string consent_text(const ConsentRequest& req);
// A consent notification (kind "consent", from the asking agent) for a request no
// console could ask, stored and delivered on the anchor subnet; its id, or the error.
// A repeat of the same pending request replaces the earlier one.
qel::Result<std::string, std::string> notify_grant_request(const ConsentRequest& req,
                                                           store::notif_store::NotifStore& db,
                                                           store::epoch::EpochCounter& epoch,
                                                           std::string_view anchor,
                                                           const store::SubnetVisibility& ctx,
                                                           std::string_view prompt_text, std::int64_t now_ms);
void allow_owner_shutdown(store::GrantStore& store, std::string_view agent, std::string_view node);
void revoke_owner_shutdown(std::string_view agent);

}  // namespace consent

namespace nethost {

struct InjectOutcome {
  enum class Kind : std::uint8_t { Delivered, NotDelivered, Unreachable };
  Kind kind = Kind::Unreachable;
  bool spool_deferred = false;
};

bool can_inject(std::string_view endpoint, const Path& vunery);
// `stored`: the body is a text this node stored or admitted itself (a spool row, a
// message the brain admitted), whose own trust warning is kept.
InjectOutcome inject_message(std::string_view endpoint, std::string_view sender, std::string_view body,
                             const Path& vunery, bool native, bool stored = false);

}  // namespace nethost

namespace shelllink {
// The io sink "shell-link": an io event of an endpoint, as an "io" (or, for the
// session triggers boot, clear and compact, a "boundary") record tagged into the spool
// of every shell of that endpoint that holds a link token.
void sink_io_event(const Path& vunery, std::string_view endpoint, const store::IoLogRow& row,
                   std::optional<std::uint64_t> seq);
}  // namespace shelllink

namespace shellhost {

enum class DrainMode : std::uint8_t { IdleParked, NativeParked };
std::string_view drain_mode_tag(DrainMode m);

std::size_t drain_parked_messages(std::string_view endpoint, const Path& vunery, DrainMode mode);
inline std::size_t drain_parked_messages_idle(std::string_view endpoint, const Path& vunery) {
  return drain_parked_messages(endpoint, vunery, DrainMode::IdleParked);
}
bool has_idle_parked_messages(std::string_view endpoint, const Path& vunery);

}  // namespace shellhost
}  // namespace qel::client
