/*
 * Serves pairing in one step, a join with a code, or in two: a meet stores the member it found
 * under a session id, and a later code submit joins that same member. The handlers share the
 * meeting table under its mutex, which is released while the network host pairs.
 */
#include "daemon/nethost/pair_requests.hpp"

#include "daemon/nethost/net_requests.hpp"
#include "proto/identity.hpp"
#include "wire/codec/codec_util.hpp"

namespace qel::daemon {

namespace msg = wire::msg;

msg::PairJoinReply NetHost::pair_join(const std::string&, const std::string&, const std::optional<msg::NodeAddress>&) {
  return msg::pair_failure(msg::PairFailureClass::Other, "this network host does not pair");
}

qel::Result<msg::NodeAddress, msg::PairJoinReply> NetHost::pair_meet(const std::string&, bool) {
  return std::unexpected(msg::pair_failure(msg::PairFailureClass::Other, "this network host does not pair"));
}

}  // namespace qel::daemon

namespace qel::daemon::nethost {

namespace {

void answer(ConnState& cs, const msg::PairJoinReply& r) { broker::send(*cs.conn, wire::envelope_of(r)); }

void handle_join(Broker& b, const msg::PairJoinReq& req, ConnState& cs) {
  auto h = host_of(b);
  if (!h) return broker::send_error(*cs.conn, std::string(kNetDisabledLong));
  // Stays empty when the request names no address. A malformed address ends the request before any
  // pairing starts.
  std::optional<msg::NodeAddress> responder;
  if (req.responder_addr) {
    auto a = msg::read_node_address(*req.responder_addr);
    if (!a) return broker::send_error(*cs.conn, "bad pair-join responder_addr: " + a.error().message);
    responder = std::move(*a);
  }
  answer(cs, h->pair_join(req.subnet, req.code, responder));
}

void handle_meet(Broker& b, const msg::PairMeetReq& req, ConnState& cs) {
  auto h = host_of(b);
  if (!h) return broker::send_error(*cs.conn, std::string(kNetDisabledLong));
  auto met = h->pair_meet(req.subnet, req.verbose);
  if (!met) return answer(cs, met.error());
  msg::MetMember reply;
  // The hex id is filled in only when the met id is a valid public key.
  if (proto::identity::public_key_from_bytes(met->id)) reply.member_hex = proto::identity::to_hex(met->id);
  auto& m = b.component<PairMeetings>();
  {
    std::lock_guard g(m.mu);
    auto now = m.now();
    // Each new meeting first sweeps out the expired ones. A deadline equal to now counts as
    // expired, as it does when a code is submitted.
    std::erase_if(m.table, [&](const auto& kv) { return kv.second.deadline <= now; });
    reply.session_id = m.next_id++;
    m.table[reply.session_id] = {req.subnet, *met, now + kMeetingLife};
  }
  broker::send(*cs.conn, wire::envelope_of(reply));
}

void handle_code_submit(Broker& b, const msg::PairCodeSubmit& req, ConnState& cs) {
  auto& m = b.component<PairMeetings>();
  // Copied out so that the lock need not be held through the blocking join, and so that a sweep
  // meanwhile cannot invalidate it.
  std::optional<PairMeetings::Meeting> meeting;
  {
    std::lock_guard g(m.mu);
    auto it = m.table.find(req.session_id);
    if (it != m.table.end()) {
      if (it->second.deadline > m.now())
        meeting = it->second;
      else
        m.table.erase(it);
    }
  }
  // An unknown session id and an expired one get the same answer.
  if (!meeting) return answer(cs, msg::pair_failure(msg::PairFailureClass::Other, std::string(msg::meet_expired_detail)));
  auto h = host_of(b);
  if (!h) return broker::send_error(*cs.conn, std::string(kNetDisabledLong));
  auto r = h->pair_join(meeting->subnet, req.code, meeting->member);
  // A mistyped code may be typed again within the meeting's life.
  if (r.ok || r.class_ != msg::spelling(msg::PairFailureClass::WrongCode)) {
    std::lock_guard g(m.mu);
    // Erased by id, not by the earlier iterator, because the lock was released in between; an
    // entry already gone is harmless. Failures other than a wrong code end the meeting too.
    m.table.erase(req.session_id);
  }
  answer(cs, r);
}

}  // namespace

void register_pair_handlers(Broker& b) {
  b.on<msg::PairJoinReq>(handle_join);
  b.on<msg::PairMeetReq>(handle_meet);
  b.on<msg::PairCodeSubmit>(handle_code_submit);
}

}  // namespace qel::daemon::nethost
