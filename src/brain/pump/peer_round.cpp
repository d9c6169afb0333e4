/*
 * Tracks for each peer whether it is connected, being dialled or waiting out a back-off, and moves
 * it between those tables as presence events arrive. A run serves or dials each target and then
 * reads events, while take_events only drains what has arrived; both pass every event through
 * take(). Nothing here locks, so one thread at a time may use a PeerRound. A returned string ends
 * the whole run, whereas one peer's failure goes to the hooks and mostly into that peer's
 * back-off.
 */
#include "brain/pump/peer_round.hpp"

#include <algorithm>

#include "brain/pump/pump.hpp"
#include "platform/clock.hpp"

namespace qel::brain::pump {

using platform::IoError;
using platform::IoKind;

namespace {

class SystemClock final : public PumpClock {
 public:
  RoundClock::time_point now() const override { return RoundClock::now(); }
  std::uint64_t wall_ms() const override { return platform::clock::now_ms(); }
};

}  // namespace

const PumpClock& system_clock() {
  static const SystemClock c;
  return c;
}

std::map<std::string, std::vector<std::string>> pump_targets(const store::SubnetStore& subnets,
                                                             const store::SubnetDetachments& detached,
                                                             const store::RosterStore& roster,
                                                             std::string_view self_node) {
  std::map<std::string, std::vector<std::string>> targets;
  for (const auto& s : subnets.subnets) {
    if (store::subnet_detachments::is_detached(detached, s.name)) continue;
    for (const auto& m : roster.members) {
      if (m.subnet != s.name || m.pubkey_hex == self_node) continue;
      if (roster.is_tombstoned(s.name, m.pubkey_hex)) continue;
      auto& list = targets[m.pubkey_hex];
      // A second roster row for the same member and subnet adds nothing; otherwise the peer would
      // be served twice there in one round.
      if (std::find(list.begin(), list.end(), s.name) == list.end()) list.push_back(s.name);
    }
  }
  return targets;
}

std::string registry_payload(const std::vector<wire::RegistryFeedRecord>& advert, std::string_view subnet,
                             const std::function<bool(std::string_view endpoint)>& discoverable) {
  std::string payload;
  for (const auto& rec : advert) {
    // Stays null for a record that is neither of the two kinds below, and such a record is left
    // out.
    const std::string* s = nullptr;
    if (auto* u = std::get_if<wire::RegistryUpdate>(&rec.v)) {
      // An endpoint the peer may not discover is not named to it at all.
      if (!discoverable(u->endpoint_id)) continue;
      s = &u->subnet;
    }
    if (auto* l = std::get_if<wire::NodeLabelUpdate>(&rec.v)) s = &l->subnet;
    if (s && *s == subnet) payload += rec.to_json() + "\n";
  }
  return payload;
}

std::vector<std::string> PeerRound::connected_ids() const {
  std::vector<std::string> v;
  for (const auto& [k, _] : conns_) v.push_back(k);
  return v;
}

// With next_backoff, failures in a row wait 5, 10, 20 s and so on up to 300 s. A late failure
// after a 20 s wait gives 20 s again; with no earlier wait it gets the first 5 s.
void PeerRound::back_off(const std::string& peer, RoundClock::time_point now, bool late) {
  auto it = backoff_.find(peer);
  std::optional<std::chrono::milliseconds> previous;
  if (it != backoff_.end()) previous = it->second.delay;
  const auto d = late && previous ? *previous : next_backoff(previous);
  backoff_[peer] = Backoff{now + d, d};
}

void PeerRound::drop_conn(std::uint64_t conn_id) {
  auto gone = live_.find(conn_id);
  if (gone == live_.end()) return;
  // Copied because erasing the row destroys the string it refers to.
  const std::string peer = gone->second;
  live_.erase(gone);
  auto c = conns_.find(peer);
  // Only the loss of the connection in use changes conns_. With 4 and 7 live and 7 in use, losing
  // 4 changes nothing, while losing 7 falls back to 4.
  if (c == conns_.end() || c->second != conn_id) return;
  std::uint64_t next = 0;
  for (const auto& [id, p] : live_)
    if (p == peer) next = std::max(next, id);
  if (next)
    c->second = next;
  else
    conns_.erase(c);
}

std::optional<std::string> PeerRound::serve(const std::string& peer, RoundClock::time_point now, RoundHooks& hooks) {
  auto it = targets_.find(peer);
  if (it == targets_.end()) return std::nullopt;
  for (const auto& subnet : it->second) {
    auto c = conns_.find(peer);
    if (c == conns_.end()) return std::nullopt;
    auto r = hooks.serve_jobs(c->second, peer, subnet);
    if (!r) {
      // Nothing moved for the peer's write: the peer's stall, not the pump's.
      hooks.job_failed(peer, r.error());
      // live_ goes first, since `c` points into the conns_ row erased next. The subnets after the
      // failed one are not tried on this connection.
      live_.erase(c->second);
      conns_.erase(peer);
      back_off(peer, now, false);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> PeerRound::take(const wire::msg::NetPresenceEvent& e, RoundClock::time_point now,
                                           RoundHooks& hooks) {
  const std::string& peer = e.remote_id_hex;
  if (e.change == "connected") {
    if (ended_early_.erase(e.conn_id)) {
      // Over before it was announced: the dial is answered, and the peer is not connected.
      pending_.erase(peer);
      legs_.erase(peer);
      return std::nullopt;
    }
    live_[e.conn_id] = peer;
    // A peer seen for the first time starts from 0, so the new id wins. If 7 is held and 5 is
    // announced late, 7 stays in use.
    conns_[peer] = std::max(conns_[peer], e.conn_id);
    backoff_.erase(peer);
    // legs_ keeps its row here, so a dial-failed that arrives after the peer's own connection can
    // still name its leg.
    pending_.erase(peer);
    // Must come before serve: the pump's hook marks the peer as fresh, which makes serve_jobs owe
    // it the registry rows at once.
    hooks.connected(e);
    if (targets_.count(peer))
      if (auto fatal = serve(peer, now, hooks)) return fatal;
  } else if (e.change == "disconnected") {
    if (live_.contains(e.conn_id)) {
      drop_conn(e.conn_id);
    } else {
      // Its "connected" may still be on its way; ids only grow, so the oldest go first.
      ended_early_.insert(e.conn_id);
      if (ended_early_.size() > kEndedEarlyKept) ended_early_.erase(ended_early_.begin());
    }
    hooks.disconnected(e);
  } else if (e.change == "dial-failed") {
    auto leg = legs_.find(peer);
    const std::string stage = leg == legs_.end() ? "unknown" : std::string(stage_text(leg->second));
    pending_.erase(peer);
    legs_.erase(peer);
    // A dial that lost the race to the peer's own dial says nothing of the live path.
    const bool connected = conns_.count(peer) > 0;
    if (!connected) back_off(peer, now, failure_is_late(e.reason.value_or("")));
    hooks.dial_failed(e, stage, connected);
  }
  return std::nullopt;
}

std::optional<std::string> PeerRound::take_events(PeerTransport& net, const PumpClock& clock, RoundHooks& hooks) {
  for (;;) {
    // A deadline of now asks only for what has already arrived, so TimedOut is the normal end of
    // the drain.
    auto in = net.next_event(clock.now());
    if (!in) return in.error().is(IoKind::TimedOut) ? std::nullopt : std::optional(in.error().text);
    if (auto fatal = take(*in, clock.now(), hooks)) return fatal;
  }
}

std::optional<std::string> PeerRound::run(PeerTransport& net, const PumpClock& clock, RoundHooks& hooks) {
  // One stamp serves the whole round: the age of dials, the back-offs that are due and the 12 s
  // limit are all measured from it.
  dial_start_ = clock.now();
  std::erase_if(pending_, [&](const auto& p) { return dial_start_ - p.second >= kDialInFlight; });
  std::set<std::string> submitted;
  // This loop walks targets_, so a hook must not call set_targets during a round; the pump's hook
  // sets a flag and reads the targets again in a later cycle.
  for (const auto& [peer, _] : targets_) {
    if (conns_.count(peer)) {
      if (auto fatal = serve(peer, dial_start_, hooks)) return fatal;
      continue;
    }
    if (pending_.count(peer)) continue;
    if (auto b = backoff_.find(peer); b != backoff_.end() && b->second.next_at > dial_start_) continue;
    auto r = hooks.resolve(peer);
    if (!r.addr) {
      // No back-off is set here, so the address is looked up again on the next round.
      hooks.no_route(peer, r.stage);
      continue;
    }
    hooks.dialing(peer, r.stage, *r.addr);
    if (auto d = net.dial_submit(*r.addr); !d) {
      // A submit that times out ends the run, unlike a job that times out, which costs only its
      // peer.
      if (d.error().is(IoKind::TimedOut)) return d.error().text;
      hooks.submit_failed(peer, r.stage, d.error());
      back_off(peer, dial_start_, false);
      continue;
    }
    // Recorded only once the submit succeeded, so a refused dial is held back by its back-off and
    // not by kDialInFlight.
    pending_[peer] = dial_start_;
    legs_[peer] = r.stage;
    submitted.insert(peer);
  }

  // Events until every dial submitted here is answered, at most 12 s after the dial
  // phase; the answers to older dials are taken as they come.
  const auto slice = hooks.wait_slice();
  const auto waiting = [&] {
    return std::any_of(submitted.begin(), submitted.end(), [&](const auto& p) { return pending_.count(p) > 0; });
  };
  for (;;) {
    // Once the last dial is answered, or when the hooks do not await dials, the deadline becomes
    // now: events already there are still taken, then the loop ends.
    auto deadline = waiting() && hooks.awaits_dials() ? dial_start_ + std::chrono::seconds(12) : clock.now();
    // With dials unanswered, no events and a 5 s slice, the waits end at about 5, 10 and 12 s; the
    // first two call still_waiting and the last ends the round.
    auto until = slice ? std::min(deadline, clock.now() + *slice) : deadline;
    auto in = net.next_event(until);
    if (!in) {
      if (!in.error().is(IoKind::TimedOut)) return in.error().text;
      // Only a slice ran out: the round waits on.
      if (until < deadline && clock.now() >= until) {
        hooks.still_waiting();
        continue;
      }
      break;
    }
    // Back-offs set here count from the start of the dial phase, so a first failure heard 8 s in
    // has already outlived its 5 s wait.
    if (auto fatal = take(*in, dial_start_, hooks)) return fatal;
  }
  return std::nullopt;
}

}  // namespace qel::brain::pump
