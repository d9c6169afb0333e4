#include "net/pairing/ceremony.hpp"

#include <algorithm>
#include <variant>

#include "net/pairing/spake.hpp"
#include "net/pairing/totp.hpp"
#include "store/trust/subnet.hpp"

namespace qel::net::pairing {

namespace {

namespace w = pairing_wire;
using w::PairFrame;

PairingError confirmation_failed() { return PairingError::from_spake(SpakeError::confirmation_failed()); }

// The responder's last frame is an Abort; its stream is finished only once the ceremony
// is settled (see run_responder), so a joiner that reads to the end can go again at once.
PairingError refuse_with(quic::SendStream& send, w::AbortReason reason, std::uint64_t value, PairingError then,
                         quic::Deadline deadline, bool undated = false) {
  if (auto r = w::write_frame(send, w::encode_abort(static_cast<std::uint8_t>(reason), value, undated), deadline); !r)
    return r.error();
  return then;
}

// An Abort as the last frame, then `then` — unless the send failed, whose error wins.
PairingError abort_with(quic::SendStream& send, w::AbortReason reason, std::uint64_t value, PairingError then,
                        quic::Deadline deadline) {
  if (auto r = w::send_abort(send, static_cast<std::uint8_t>(reason), value, deadline); !r) return r.error();
  return then;
}

qel::Result<void, PairingError> write(quic::SendStream& send, const w::Bytes& body, quic::Deadline deadline) {
  return w::write_frame(send, body, deadline);
}

std::string key_hex(const proto::identity::PublicKey& k) { return proto::identity::to_hex(k); }

}  // namespace

std::uint64_t joiner_step(std::uint64_t now_secs, std::uint64_t steps_back) {
  auto step = now_secs / totp::kStepSecs;
  return step > steps_back ? step - steps_back : 0;
}

// ---- the responder ----

namespace {

struct Admitted {
  const store::SubnetRecord* record;
  w::Hello hello;
  proto::identity::PublicKey joiner;
};

// Steps after admission; every failure here counts against the subnet in the gate.
qel::Result<void, PairingError> respond(quic::BiStream& bi, const Admitted& a, const proto::identity::PublicKey& own,
                                        const store::RosterStore& roster, std::uint64_t now_secs,
                                        quic::Deadline deadline) {
  const auto& rec = *a.record;
  auto seed = rec.seed();
  auto admin = rec.admin_seed();
  auto view = roster.for_subnet(rec.name);

  auto current = now_secs / totp::kStepSecs;
  auto distance = a.hello.step > current ? a.hello.step - current : current - a.hello.step;
  if (distance > 1)
    return std::unexpected(
        refuse_with(bi.send, w::AbortReason::StepOutsideWindow, 0, PairingError::step_outside_window(), deadline));
  if (!seed)
    return std::unexpected(refuse_with(bi.send, w::AbortReason::ResponderSpake, 0,
                                      PairingError::protocol("stored seed is malformed"), deadline));
  auto member_code = totp::code_for_step(*seed, a.hello.step);
  std::optional<std::string> admin_code;
  if (admin) admin_code = totp::code_for_step(*admin, a.hello.step);

  QEL_TRY_VOID(write(bi.send, w::encode_announce(rec.epoch), deadline));

  QEL_TRY(f1, w::read_frame(bi.recv, deadline));
  if (std::holds_alternative<w::Abort>(f1)) return std::unexpected(confirmation_failed());
  auto* sp1 = std::get_if<w::Spake1>(&f1);
  if (!sp1) return std::unexpected(w::unexpected_frame("Spake1", f1));

  PairingContext ctx{rec.name, rec.epoch, a.hello.step, a.joiner, own};
  auto member = responder_respond(ctx, member_code, sp1->message);
  if (!member)
    return std::unexpected(
        refuse_with(bi.send, w::AbortReason::ResponderSpake, 0, PairingError::from_spake(member.error()), deadline));
  std::optional<ResponderState> admin_session;
  if (admin_code) {
    auto s = responder_respond(ctx, *admin_code, sp1->message);
    if (!s)
      return std::unexpected(
          refuse_with(bi.send, w::AbortReason::ResponderSpake, 0, PairingError::from_spake(s.error()), deadline));
    admin_session.emplace(std::move(*s));
  }

  std::optional<w::SpakeAnswer> second;
  if (admin_session) second = w::SpakeAnswer{admin_session->message_b, admin_session->tag};
  QEL_TRY_VOID(write(bi.send, w::encode_spake2(member->message_b, member->tag, second), deadline));

  QEL_TRY(f2, w::read_frame(bi.recv, deadline));
  if (std::holds_alternative<w::Abort>(f2)) return std::unexpected(confirmation_failed());
  auto* confirm = std::get_if<w::Confirm>(&f2);
  if (!confirm) return std::unexpected(w::unexpected_frame("Confirm", f2));

  bool accepted = static_cast<bool>(responder_verify_confirm(*member, confirm->tag));
  if (!accepted && admin_session) accepted = static_cast<bool>(responder_verify_confirm(*admin_session, confirm->tag));
  if (!accepted) {
    QEL_TRY_VOID(write(bi.send, w::encode_done(false), deadline));
    return std::unexpected(confirmation_failed());
  }
  QEL_TRY_VOID(write(bi.send, w::encode_done(true), deadline));
  // Not finished here: run_responder finishes the stream once the gate is settled, or
  // a joiner going again at once would find the ceremony still running.
  // A subnet of a few hundred members outgrows one frame: the newest rows go, and the
  // joiner learns the rest from the members it then meets.
  auto rows = net::seedproofx::fit_roster({std::move(view.members), std::move(view.tombstones)},
                                          proto::identity::to_hex(own), w::kMaxFrame, w::seed_row_costs());
  return write(bi.send, w::encode_seed(*seed, rec.epoch, rows.members, rows.tombstones, admin, rec.mode), deadline);
}

}  // namespace

qel::Result<quic::BiStream, PairingError> accept_ceremony(quic::Connection& conn, quic::Deadline deadline) {
  auto bi = conn.accept_bi(deadline);
  if (!bi) return std::unexpected(PairingError::io("accept_bi: " + bi.error().text));
  return std::move(*bi);
}

qel::Result<PairedJoiner, PairingError> run_responder(quic::Connection& conn, const proto::identity::PublicKey& own,
                                                      const store::SubnetStore& subnets,
                                                      const store::RosterStore& roster, proto::gate::CeremonyGate& gate,
                                                      std::uint64_t now_secs, quic::Deadline deadline,
                                                      const std::function<void(const PairedJoiner*)>& settled) {
  QEL_TRY(bi, accept_ceremony(conn, deadline));
  return run_responder(conn, bi, own, subnets, roster, gate, now_secs, deadline, settled);
}

qel::Result<PairedJoiner, PairingError> run_responder(quic::Connection& conn, quic::BiStream& bi,
                                                      const proto::identity::PublicKey& own,
                                                      const store::SubnetStore& subnets,
                                                      const store::RosterStore& roster, proto::gate::CeremonyGate& gate,
                                                      std::uint64_t now_secs, quic::Deadline deadline,
                                                      const std::function<void(const PairedJoiner*)>& settled) {
  // Whatever the outcome, what was sent is delivered: the stream is finished, not reset,
  // and only after the gate and the caller have settled the ceremony (`settled` gets
  // the joiner, or none when it failed).
  struct Finish {
    quic::SendStream& s;
    ~Finish() { (void)s.finish(); }
  } finish{bi.send};
  struct Settle {
    const std::function<void(const PairedJoiner*)>& f;
    std::optional<PairedJoiner> paired{};
    ~Settle() {
      if (f) f(paired ? &*paired : nullptr);
    }
  } settle{settled};
  QEL_TRY(joiner, peer_public_key(conn.remote_id()));
  QEL_TRY(first, w::read_frame(bi.recv, deadline));
  auto* hello = std::get_if<w::Hello>(&first);
  if (!hello) return std::unexpected(w::unexpected_frame("Hello", first));

  const auto* rec = store::subnet::find_record(subnets, hello->subnet);
  if (!rec)
    return std::unexpected(refuse_with(bi.send, w::AbortReason::NoSuchSubnet, 0,
                                      PairingError::no_such_subnet(hello->subnet), deadline));
  // A removed key comes back only under a seed newer than its removal: the seed it held
  // then still gives it codes.
  if (roster.shut_out_at(rec->name, key_hex(joiner), rec->epoch)) {
    // Told apart for the joiner: a removal whose epoch is not heard here yet may be
    // lifted by the next word of a member, one under the seed held here is not.
    const bool undated = std::none_of(roster.tombstones.begin(), roster.tombstones.end(), [&](const store::Tombstone& t) {
      return t.subnet == rec->name && t.pubkey_hex == key_hex(joiner) && !t.local && t.epoch != 0 &&
             t.epoch >= rec->epoch;
    });
    return std::unexpected(
        refuse_with(bi.send, w::AbortReason::Revoked, rec->epoch,
                    PairingError::revoked(hello->subnet, rec->epoch, key_hex(joiner), undated), deadline, undated));
  }
  // The back-off is the caller's: another caller's wrong codes do not hold this one back.
  const auto caller = proto::gate::caller_of(conn.remote_addr());
  auto admitted = gate.try_begin(hello->subnet, caller, now_secs);
  using K = proto::gate::GateDecision::Kind;
  if (admitted.kind == K::Busy)
    return std::unexpected(refuse_with(bi.send, w::AbortReason::Busy, 0, PairingError::refused(std::nullopt), deadline));
  if (admitted.kind == K::RateLimited)
    return std::unexpected(refuse_with(bi.send, w::AbortReason::RateLimited, admitted.retry_in_secs,
                                      PairingError::refused(admitted.retry_in_secs), deadline));

  auto r = respond(bi, Admitted{rec, *hello, joiner}, own, roster, now_secs, deadline);
  if (!r) {
    gate.record_failure(hello->subnet, caller, now_secs);
    return std::unexpected(r.error());
  }
  gate.record_success(hello->subnet, caller);
  // Held by Settle, and copied into the answer, so it outlives the settling.
  settle.paired.emplace(PairedJoiner{hello->subnet, hello->intro, key_hex(joiner)});
  return *settle.paired;
}

// ---- the initiator ----

qel::Result<void, PairingError> apply_seed(store::SubnetStore& subnets, store::RosterStore& roster,
                                          std::string_view subnet, const w::Seed& seed) {
  if (const auto* held = store::subnet::find_record(subnets, subnet)) {
    // The same subnet already held: kept as it is. Another one of that name: refused,
    // rather than mixing its roster into ours.
    auto held_seed = held->seed();
    if (!held_seed || *held_seed != seed.seed)
      return std::unexpected(PairingError::protocol(
          "seed store: " + store::subnet::SubnetStoreError{store::subnet::SubnetStoreError::Kind::AlreadyExists,
                                                           std::string(subnet)}
                               .text()));
  } else {
    auto made = store::subnet::create_with_seed(subnets, subnet, seed.seed, seed.epoch, seed.admin_seed, seed.mode);
    if (!made) return std::unexpected(PairingError::protocol("seed store: " + made.error().text()));
  }
  merge_received_roster(roster, subnet, seed.roster, seed.tombstones, seed.epoch);
  return {};
}

qel::Result<Joined, PairingError> run_initiator(quic::Connection& conn, const proto::identity::PublicKey& own,
                                                std::string_view subnet, std::string_view code,
                                                std::uint64_t now_secs, std::uint64_t steps_back,
                                                const std::optional<Intro>& intro, store::SubnetStore& subnets,
                                                store::RosterStore& roster, quic::Deadline deadline) {
  auto bi = conn.open_bi(deadline);
  if (!bi) return std::unexpected(PairingError::io("open_bi: " + bi.error().text));
  // Whatever the outcome, the responder's side is read to its end: it ends once the
  // responder has settled the ceremony, so the joiner's answer never races it.
  struct Drain {
    quic::RecvStream& r;
    quic::Deadline deadline;
    ~Drain() { (void)r.read_to_end(64 * 1024, deadline); }
  } drain{bi->recv, deadline};
  QEL_TRY(responder, peer_public_key(conn.remote_id()));
  auto step = joiner_step(now_secs, steps_back);
  QEL_TRY_VOID(write(bi->send, w::encode_hello(subnet, step, intro), deadline));

  auto refused = [&](const PairFrame& f) {
    const auto& a = std::get<w::Abort>(f);
    return w::abort_to_error(a.reason, a.value, subnet, a.undated);
  };
  QEL_TRY(f1, w::read_frame(bi->recv, deadline));
  if (std::holds_alternative<w::Abort>(f1)) return std::unexpected(refused(f1));
  auto* announce = std::get_if<w::Announce>(&f1);
  if (!announce) return std::unexpected(w::unexpected_frame("Announce", f1));

  PairingContext ctx{std::string(subnet), announce->epoch, step, own, responder};
  auto start = initiator_start(ctx, code);
  if (!start) return std::unexpected(PairingError::from_spake(start.error()));
  QEL_TRY_VOID(write(bi->send, w::encode_spake1(start->message_a), deadline));

  QEL_TRY(f2, w::read_frame(bi->recv, deadline));
  if (std::holds_alternative<w::Abort>(f2)) return std::unexpected(refused(f2));
  auto* sp2 = std::get_if<w::Spake2>(&f2);
  if (!sp2) return std::unexpected(w::unexpected_frame("Spake2", f2));

  auto member = initiator_finish(std::move(start->first), sp2->first.message, sp2->first.tag);
  std::optional<qel::Result<InitiatorDone, SpakeError>> admin;
  if (sp2->second) admin = initiator_finish(std::move(start->second), sp2->second->message, sp2->second->tag);
  const InitiatorDone* done = member ? &*member : (admin && *admin) ? &**admin : nullptr;
  if (!done)
    return std::unexpected(abort_with(bi->send, w::AbortReason::NoTagVerified, 0,
                                      PairingError::from_spake(member.error()), deadline));

  QEL_TRY_VOID(write(bi->send, w::encode_confirm(done->joiner_tag), deadline));
  (void)bi->send.finish();

  QEL_TRY(f3, w::read_frame(bi->recv, deadline));
  if (std::holds_alternative<w::Abort>(f3)) return std::unexpected(refused(f3));
  auto* verdict = std::get_if<w::Done>(&f3);
  if (!verdict) return std::unexpected(w::unexpected_frame("Done", f3));
  if (!verdict->accepted) return std::unexpected(confirmation_failed());

  QEL_TRY(f4, w::read_frame(bi->recv, deadline));
  auto* seed = std::get_if<w::Seed>(&f4);
  if (!seed) return std::unexpected(w::unexpected_frame("Seed", f4));

  QEL_TRY_VOID(apply_seed(subnets, roster, subnet, *seed));
  return Joined{std::move(*seed)};
}

}  // namespace qel::net::pairing
