#include "brain/ops/digest_pull.hpp"

#include "wire/codec/codec_util.hpp"
#include "wire/mesh/peer_records.hpp"
#include "wire/mesh/refusal.hpp"

namespace qel::brain::ops {

qel::Result<PullResult, platform::IoError> digest_pull_remote(client::BrokerClient& b, const Peer& peer, std::uint64_t op,
                                                              wire::msg::Minter minter, std::string endpoint,
                                                              std::optional<std::uint64_t> window_turns,
                                                              std::string op_id) {
  wire::DigestPullRequest req{std::move(endpoint), true, window_turns, std::move(op_id)};
  std::optional<wire::DigestPullReply> reply;
  auto end = call_remote(
      b, peer, digest_pull_description, wire::ndjson::encode_digest_pull_record({req}),
      [&](std::string_view line) {
        auto r = wire::DigestPullRecord::from_json_line(line);
        if (!r) return false;
        auto* rep = std::get_if<wire::DigestPullReply>(&r->v);  // our own request line is skipped
        if (rep) reply = std::move(*rep);
        return rep != nullptr;
      },
      op, minter);
  if (!end) return std::unexpected(end.error());
  if (*end == CallEnd::TimedOut)
    return PullResult{PullFailed{std::string(digest_unanswered_text)}};
  if (*end == CallEnd::NoReply) return PullResult{PullEnded{}};
  if (reply->outcome == "no_digest") return PullResult{PullNoDigest{}};
  if (reply->outcome == wire::refusal::outcome)
    return PullResult{PullRefused{wire::refusal::surface_of(reply->payload)}};
  if (reply->outcome != "ok") return PullResult{PullFailed{reply->payload}};
  auto snap = wire::parse_msg<wire::msg::SnapshotPayload>(reply->payload);
  if (!snap) return PullResult{PullUnreadable{"unreadable snapshot payload: " + snap.error().text()}};
  return PullResult{std::move(*snap)};
}

}  // namespace qel::brain::ops
