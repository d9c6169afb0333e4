/*
 * Handles both directions of a knock: requests from other nodes to reach an endpoint here, and
 * their answers to knocks sent from here. Each stream handler parses a line and passes it on with
 * the connection's proven peer. Both paths hold the knock store's update lock from load to save
 * and work on a loaded copy, so a return without a save leaves the stored state as it was. An
 * approved answer may also write a rule into the access store.
 */
#include "brain/feeds/knock_feed.hpp"

#include "brain/dispatch/feed.hpp"
#include "client/notif/notif_post.hpp"
#include "platform/clock.hpp"
#include "proto/oneline.hpp"
#include "store/util/store_lock.hpp"
#include "store/access/access.hpp"
#include "store/knock/knock_grant.hpp"
#include "store/knock/knock_records.hpp"

namespace qel::brain::feeds {

namespace {

using store::KnockStore;
namespace knock = store::knock;

}  // namespace

// Returns the word sent back to the knocker: "queued" once the knock is saved, "rate_limited" when
// the peer has used up its arrivals, and "degraded" when the store cannot be locked, read or
// written.
std::string accept_knock(const wire::KnockRecord& r, std::string_view peer) {
  // One load-change-save at a time, so a knock from another stream or the command
  // line in between is never written over.
  const auto path = knock::store_path();
  auto lock = store::lock_for_update(path);
  if (!lock) {
    proto::oneline::emit("KNOCK_STORE_DEGRADED: " + lock.error().text);
    return "degraded";
  }
  auto s = knock::read_store_at(path);
  if (!s) {
    proto::oneline::emit("KNOCK_STORE_DEGRADED: " + s.error().text());
    return "degraded";
  }
  const std::uint64_t now = platform::clock::now_ms();
  s->expire_due(now);
  // Arrivals are counted against the proven peer, not the knocker named in the record, so changing
  // that name does not get round the limit. This return saves nothing, so the expiry above is
  // dropped with the copy.
  if (!s->note_arrival(peer, now, store::arrival_limit)) return "rate_limited";
  s->upsert_knock(store::Knock::create(r.id, r.knocker, std::string(peer), r.target, store::KnockTier::Endpoint,
                                       r.surfaces, r.mutual, r.as_user, now));
  if (auto w = knock::save_store_at(path, *s); !w) {
    proto::oneline::emit("KNOCK_STORE_WRITE_FAIL: " + w.error().text);
    return "degraded";
  }
  return "queued";
}

// An empty result means that the answer could not be carried out, and the asker gets no reply
// line. "ignored" is a reply: the outcome is neither "approved" nor "denied", or no
// pre-authorization matches.
std::optional<wire::AnswerReply> apply_knock_answer(const wire::AnswerRecord& r, std::string_view peer) {
  const bool approved = r.outcome == "approved";
  if (!approved && r.outcome != "denied") return wire::AnswerReply{"ignored"};

  const auto path = knock::store_path();
  auto lock = store::lock_for_update(path);
  if (!lock) return std::nullopt;
  auto s = knock::read_store_at(path);
  if (!s) return std::nullopt;

  KnockStore::PreAuthTaken taken;
  // Changes only the loaded copy; the pre-authorization stays in the stored file until a save
  // below succeeds.
  const auto take = s->take_pre_auth(r.id, r.answerer, peer, approved, &taken);

  if (approved) {
    // The notice needs an outbound knock that matches id, answerer and peer. It does not need a
    // pre-authorization: with none, the knocker is still told of the approval, while the reply is
    // "ignored".
    if (const auto* out = s->find_outbound(r.id, r.answerer, peer)) {
      const std::string body = r.answerer + (take == KnockStore::Take::NotFound
                                                 ? " approved your knock — you may now reach them"
                                                 : " approved your knock — your side opened to them as you asked");
      auto sent = client::notif::send(out->knocker, r.answerer, std::nullopt, "qel-core:knock-answered:" + r.id, body);
      // A notice that cannot be sent is only logged, and the answer is carried on.
      if (!sent)
        proto::oneline::emit("KNOCK_NOTICE_UNPRODUCED:" + out->knocker + ": " + sent.error() +
                             " — the grant stands, the courtesy did not surface");
    }
  }

  switch (take) {
    case KnockStore::Take::NotFound: return wire::AnswerReply{"ignored"};
    case KnockStore::Take::Removed:
      // No rule is written in this case, so the save is the whole effect, and "applied" may be
      // said only if it succeeds.
      if (!knock::save_store_at(path, *s)) return std::nullopt;
      return wire::AnswerReply{"applied"};
    case KnockStore::Take::Taken: break;
  }

  // Subject and surfaces come from the stored pre-authorization and not from the answer, so the
  // answering node cannot widen what was agreed to here.
  store::AccessRule rule{store::Subject::SenderEndpoint{taken.subject}, taken.surfaces, store::RuleOrigin::Any,
                         store::RuleProvenance::KnockApprove, store::RuleDecision::Allow};
  // Set only after write_grant has accepted the rule; a declined grant leaves it false.
  bool written = false;
  auto changed = store::access::modify([&](store::AccessStore& a) -> qel::Result<bool, std::string> {
    if (auto declined = knock::write_grant(a, taken.owner, rule, true, false)) return std::unexpected(*declined);
    written = true;
    return true;
  });
  // Returning before the save keeps the stored pre-authorization when no rule was written. Saving
  // first could use it up with nothing granted.
  if (!changed || !written) return std::nullopt;
  // The rule already stands at this point, so a failed save is logged and the reply is still
  // "applied".
  if (!knock::save_store_at(path, *s))
    proto::oneline::emit("ANSWER_STORE_UNSAVED:" + taken.owner +
                         ": the reverse rule is written but the knock store did not save — the pre-authorization "
                         "may still read as armed");
  return wire::AnswerReply{"applied"};
}

WorkerOutcome knock_stream(dispatch::StreamCall& call) {
  const std::string peer = call.row.remote_id_hex;
  return dispatch::run_feed(call.conn, call.row.stream_id, "knock feed: {} record(s)",
                            [&](std::string_view line) -> std::optional<dispatch::Acted> {
                              auto r = wire::KnockRecord::from_json_line(dispatch::trim_json_ws(line));
                              if (!r) return std::nullopt;
                              // Each parsed knock gets a reply line, the rate-limited and degraded
                              // ones included.
                              return dispatch::Acted{wire::ndjson::encode_knock_reply({accept_knock(*r, peer)})};
                            });
}

WorkerOutcome answer_stream(dispatch::StreamCall& call) {
  const std::string peer = call.row.remote_id_hex;
  return dispatch::run_feed(call.conn, call.row.stream_id, "answer feed: {} receipt(s)",
                            [&](std::string_view line) -> std::optional<dispatch::Acted> {
                              auto r = wire::AnswerRecord::from_json_line(dispatch::trim_json_ws(line));
                              if (!r) return std::nullopt;
                              auto reply = apply_knock_answer(*r, peer);
                              // No reply line is sent for an answer that could not be carried out,
                              // though the record counts as read and not as malformed.
                              if (!reply) return dispatch::Acted{};
                              return dispatch::Acted{wire::ndjson::encode_answer_reply(*reply)};
                            });
}

}  // namespace qel::brain::feeds
