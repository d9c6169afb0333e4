/*
 * Answers another node's digest request with one reply line. serve_digest_stream takes the
 * request, checks the peer's access, fetches from the digest hub and hands the result to reply,
 * which bounds the line's length and sends it. Its error result means that the broker connection
 * failed. A hub failure, a missing digest, a refusal or a bad request is instead an ordinary
 * outcome, which digest_stream reports as Served, so the stream is done with.
 */
#include "brain/feeds/digest_feed.hpp"

#include "brain/feeds/one_request.hpp"
#include "brain/feeds/send_pieces.hpp"
#include "client/brain_requests.hpp"
#include "client/digesthub/digest_hub.hpp"
#include "client/pipe_names.hpp"
#include "platform/memory.hpp"
#include "proto/ndjson.hpp"
#include "proto/text.hpp"
#include "store/access/gate.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/mesh/peer_records.hpp"

namespace qel::brain::feeds {

using platform::IoError;
using K = DigestServeOutcome::Kind;

std::string DigestServeOutcome::debug() const {
  using proto::text::debug_str;
  switch (kind) {
    case K::Ok: return "Ok { endpoint: " + debug_str(endpoint) + ", turns: " + std::to_string(turns) + " }";
    case K::NoDigest: return "NoDigest(" + debug_str(endpoint) + ")";
    case K::Failed: return "Failed(" + debug_str(text) + ")";
    case K::Refused: return "Refused";
    case K::BadRequest: return "BadRequest(" + debug_str(text) + ")";
  }
  // Reached only by a value outside the enum, since each named kind returns above.
  return "Refused";
}

namespace {

std::string reply_line(std::string outcome, std::string payload) {
  return wire::ndjson::encode_digest_pull_record({wire::DigestPullReply{std::move(outcome), std::move(payload)}});
}

// Measures the line without its line feed: one of kMaxLineBuffer + 1 bytes with the feed still
// passes. The line must not be empty, as 0 - 1 wraps to the largest size.
bool past_line(const std::string& line) { return line.size() - 1 > proto::ndjson::kMaxLineBuffer; }

std::string snapshot_text(const wire::msg::SnapshotPayload& snap) {
  return proto::json::to_compact(wire::write_msg(snap));
}

}  // namespace

// Encodes the last turn as a full reply of its own to choose the advice. If that alone is past the
// bound, asking for fewer turns cannot help, so the text names the command to run on the
// endpoint's own node. Without a snapshot, or with no turns in it, the general text is used.
std::string past_line_text(std::size_t line_bytes, const wire::msg::SnapshotPayload* snap, std::string_view endpoint) {
  const std::string bound = std::to_string(proto::ndjson::kMaxLineBuffer);
  if (snap && !snap->digest.turns.empty()) {
    const wire::msg::SnapshotPayload alone{wire::msg::Digest{{snap->digest.turns.back()}}, snap->version};
    const auto latest = reply_line("ok", snapshot_text(alone));
    if (past_line(latest))
      return "the digest's latest turn alone makes a reply of " + std::to_string(latest.size()) + " bytes, past the " +
             bound + " bytes a line between nodes carries: this turn is too long to cross to another node, and is "
             "read on its own node (`qel endpoint digest " + std::string(endpoint) + " --last 1` there)";
  }
  return "the digest's reply is " + std::to_string(line_bytes) + " bytes, past the " + bound +
         " bytes a line between nodes carries; ask for fewer turns (--last)";
}

namespace {

// Encodes first and measures after, because the bound applies to the encoded line and not to the
// payload. `out` is returned only once the line has been sent; `snap` and `endpoint` serve only to
// word a refusal for length.
qel::Result<DigestServeOutcome, IoError> reply(client::BrokerClient& b, std::uint64_t stream, std::string outcome,
                                               std::string payload, DigestServeOutcome out,
                                               const wire::msg::SnapshotPayload* snap = nullptr,
                                               std::string_view endpoint = {}) {
  auto line = reply_line(std::move(outcome), std::move(payload));
  // The puller drops a line past its bound unread (its line feed aside), so such a
  // digest is refused in words.
  if (past_line(line)) {
    const std::string why = past_line_text(line.size(), snap, endpoint);
    // The second pass carries just the explanation, under "fail", and replaces the caller's
    // outcome: an "ok" with 40 turns that is too long is reported as Failed, with the same words
    // the asker gets.
    return reply(b, stream, "fail", why, {K::Failed, {}, 0, why});
  }
  // A big digest goes in several sends: one send is one frame of the local pipe.
  constexpr std::size_t kSend = 8u * 1024u * 1024u;
  if (auto s = send_pieces(b, stream, line, kSend); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace

qel::Result<DigestServeOutcome, IoError> serve_digest_stream(client::BrokerClient& b, std::uint64_t stream_id,
                                                             std::string_view peer, std::string_view digest_pipe) {
  auto req = take_request<wire::DigestPullRequest, wire::ndjson::DigestPullRecordDecoder>(b, stream_id);
  if (!req) return std::unexpected(req.error());
  if (!*req) return DigestServeOutcome{K::BadRequest, {}, 0, std::string(no_request_text)};
  const std::string endpoint = (*req)->endpoint;
  // The check uses `peer`, not a name from the request, and comes before the hub is asked, so a
  // refused node causes no fetch.
  if (store::access::admit_operation(endpoint, peer, "DIGEST", false) == store::access::AdmitVerdict::Refused) {
    if (auto s = refuse_stream(b, stream_id, wire::StreamKind::DigestPull, "DIGEST"); !s)
      return std::unexpected(s.error());
    return DigestServeOutcome{K::Refused, {}, 0, {}};
  }
  wire::msg::DigestOverride over;
  over.window_turns = (*req)->window_turns;
  auto got = client::digesthub::fetch_digest(digest_pipe, endpoint, over);
  // The hub's error text goes to the asker and into the outcome alike. This is still a successful
  // return unless the send itself fails.
  if (!got) return reply(b, stream_id, "fail", got.error().text, {K::Failed, {}, 0, got.error().text});
  if (!got->digest) return reply(b, stream_id, "no_digest", "", {K::NoDigest, endpoint, 0, {}});
  // Counted before the digest is moved into the snapshot on the next line.
  const std::size_t turns = got->digest->turns.size();
  wire::msg::SnapshotPayload snap{std::move(*got->digest), got->version};
  return reply(b, stream_id, "ok", snapshot_text(snap), {K::Ok, endpoint, turns, {}}, &snap, endpoint);
}

WorkerOutcome digest_stream(dispatch::StreamCall& call) {
  auto r = serve_digest_stream(call.conn, call.row.stream_id, call.row.remote_id_hex, client::digest_socket_name());
  // The digest and its reply line, several times its size, are freed by now: give them back.
  platform::give_back_free_memory();
  if (!r) return Failed{r.error().text};
  return Served{r->debug()};
}

}  // namespace qel::brain::feeds
