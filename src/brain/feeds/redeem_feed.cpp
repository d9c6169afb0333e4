/*
 * Redeems invite codes that a peer presents on a stream and answers each request with one JSON
 * line. serve_redemption works inside the knock store's modify: it claims the code, saves the
 * granted rules to the access store, consumes the code and records the exchange so that a repeat
 * can be answered by replay. The notice to the code's target and the code's note follow after
 * modify returns, and their failures are only reported.
 */
#include "brain/feeds/redeem_feed.hpp"

#include "brain/dispatch/feed.hpp"
#include "client/notif/notif_post.hpp"
#include "platform/clock.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/access/access.hpp"
#include "store/knock/knock_codes.hpp"
#include "store/knock/knock_grant.hpp"
#include "store/access/surfaces.hpp"
#include "store/context/monic.hpp"

namespace qel::brain::feeds {

namespace {

// The code's note about the redeemer, in its owner's own mind; a note the owner holds
// about the redeemer already is kept.
void impart_code_monic(const store::MonicImprint& m, const std::string& redeemer, std::uint64_t now_ms) {
  // The access rules are already saved when this runs, so a failure here is emitted and not passed
  // back to the caller.
  auto cs = store::contextstore::open();
  if (!cs) {
    proto::oneline::emit("MONIC_IMPART_FAIL:" + m.owner + ": context store: " + cs.error().text + " (the grant stands)");
    return;
  }
  if (auto r = store::monic::upsert_monic(*cs, m.owner, redeemer, m.text, now_ms); !r)
    proto::oneline::emit("MONIC_IMPART_FAIL:" + m.owner + ": " + redeemer + ": " + r.error().text +
                         " (the grant stands)");
}

}  // namespace

namespace {

using proto::oneline::emit;

wire::RedeemReply refused() { return wire::RedeemReply{"refused", std::nullopt, {}, false, false, false}; }

wire::RedeemReply redeemed_reply(const store::KnockCode& code, bool admit_node, bool reverse_requested) {
  wire::RedeemReply r{"redeemed", code.target, code.surfaces, admit_node, false, reverse_requested};
  // A code without listed surfaces is answered with the name of each control surface, so the
  // redeemer sees what the empty list stands for.
  if (r.granted.empty())
    for (const auto& s : store::access::CONTROL_SURFACES) r.granted.emplace_back(s.name);
  return r;
}

// A request that repeats a redemption that already completed gets the same answer.
wire::RedeemReply replay(const store::KnockStore& store, const wire::RedeemRecord& rec, std::string_view name,
                         std::string_view peer) {
  // The lookup takes code, request id, name and peer together, and both the exchange and the code
  // must still be found. The reverse flag comes from the exchange because the code does not hold
  // it.
  const auto* done = store.find_exchange(rec.code, rec.id, name, peer);
  const auto* code = store.find_code(rec.code);
  if (!done || !code) return refused();
  return redeemed_reply(*code, code->admit_node, done->reverse_requested);
}

}  // namespace

std::optional<wire::RedeemReply> serve_redemption(const wire::RedeemRecord& rec, std::string_view peer,
                                                  std::uint64_t now_ms) {
  store::knock::RedeemerIdentity who{std::nullopt, std::string(peer)};
  if (!rec.as_user) {
    // Trimming is only a blank test; the name is used further on exactly as it was sent. A blank
    // one is refused before any store is opened.
    if (proto::text::trim(rec.redeemer).empty()) return refused();
    who.endpoint = rec.redeemer;
  }
  // A human redeemer has no endpoint id, so the peer's node id stands in as the name in the claim,
  // the exchange and the notices.
  const std::string name = rec.as_user ? std::string(peer) : rec.redeemer;

  // Check, grant, spend and record under the knock store's lock, so that two
  // redemptions of one code (from any process of this node) cannot both spend it.
  std::optional<wire::RedeemReply> reply;
  // Set only as the callback's last step, so afterwards it tells a finished redemption from a
  // refused, replayed or abandoned one.
  std::optional<store::KnockCode> spent;
  auto done = store::knock::modify([&](store::KnockStore& ks) -> qel::Result<bool, std::string> {
    auto claim = ks.redeem_code(rec.code, name, peer, now_ms, store::knock::redeem_limit);
    if (!claim) {
      // A peer that lost the first answer and sends the same request again lands here and gets
      // "redeemed" again; without a matching exchange it gets "refused".
      reply = replay(ks, rec, name, peer);
      return false;
    }
    // A copy, because it is still needed after consume_code and, through spent, after the callback
    // has ended.
    const store::KnockCode code = *ks.find_code(rec.code);
    const auto grant = store::knock::rules_for_grant(code, who);

    auto access = store::access::load_store();
    // Leaving with reply unset makes the whole call return nullopt, which sends no answer, unlike
    // a refusal.
    if (!access) return false;
    // write_grant yields a value on failure. Returning from the loop skips save_store, so rules
    // added before the failing one are not saved here.
    for (const auto& spec : grant.rules)
      if (store::knock::write_grant(*access, grant.target, store::knock::grant_rule(spec), grant.engine_room,
                                    grant.admit_node))
        return false;
    // The rules are saved before the code is consumed: a failed save must leave the code unspent,
    // or the redeemer would lose it and get nothing.
    if (!store::access::save_store(*access)) return false;

    if (!ks.consume_code(*claim)) {
      reply = replay(ks, rec, name, peer);
      return false;
    }
    bool reverse_requested = false, opened = false;
    // A request on the RequestsReverse side only sets a flag for the reply. The other side adds a
    // rule at once that lets its subject reach its owner, with node admission passed as false.
    for (const auto& o : ks.open_reverse_requests(rec.code, name, code.surfaces)) {
      if (o.side == store::PreAuthSide::RequestsReverse) {
        reverse_requested = true;
        continue;
      }
      store::knock::GrantRuleSpec spec{store::Subject{store::Subject::SenderEndpoint{o.subject}}, o.surfaces,
                                       store::RuleOrigin::Any};
      // A rule that cannot be written is skipped by itself; the redemption goes on, since the code
      // is already consumed.
      if (!store::knock::write_grant(*access, o.owner, store::knock::grant_rule(spec), grant.engine_room, false))
        opened = true;
    }
    if (opened) (void)store::access::save_store(*access);
    // Recorded within the same modify call as the spending, with the reverse flag, so that replay
    // can rebuild this very reply.
    ks.record_exchange({rec.code, rec.id, name, std::string(peer), reverse_requested});
    reply = redeemed_reply(code, grant.admit_node, reverse_requested);
    spent = code;
    return true;
  });
  // The callback finished but modify reported failure. The reply still says "redeemed" because the
  // access rules were saved separately.
  if (!done && spent)
    emit("REDEEM_STORE_UNSAVED:" + spent->target + ": " + name +
         " redeemed this code but the knock store did not save \xE2\x80\x94 the grant stands and the code may still "
         "read as unspent");
  if (spent) {
    auto sent = client::notif::send(spent->target, name, std::nullopt, std::nullopt,
                                                 "your invite code was redeemed by " + name);
    if (!sent) emit("KNOCK_NOTICE_UNPRODUCED:" + spent->target + ": " + sent.error() + " \xE2\x80\x94 the grant stands, the courtesy did not surface");
    if (spent->monic && rec.as_user)
      emit("MONIC_NOT_AN_ENDPOINT: this came from a human at " + std::string(peer) +
           ", which holds no endpoint id to classify \xE2\x80\x94 the grant stands, the note was not recorded");
    else if (spent->monic)
      impart_code_monic(*spent->monic, name, now_ms);
  }
  return reply;
}

WorkerOutcome redeem_stream(dispatch::StreamCall& call) {
  const std::string peer = call.row.remote_id_hex;
  return dispatch::run_feed(call.conn, call.row.stream_id, "redeem feed: {} record(s)",
                            [&](std::string_view line) -> std::optional<dispatch::Acted> {
                              auto rec = wire::RedeemRecord::from_json_line(dispatch::trim_json_ws(line));
                              if (!rec) return std::nullopt;
                              auto reply = serve_redemption(*rec, peer, platform::clock::now_ms());
                              // No decision gives an Acted without text, whereas a refusal is a
                              // real reply and is written out.
                              if (!reply) return dispatch::Acted{};
                              return dispatch::Acted{reply->to_json() + "\n"};
                            });
}

}  // namespace qel::brain::feeds
