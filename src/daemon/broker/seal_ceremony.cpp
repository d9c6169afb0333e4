#include "daemon/broker/seal_ceremony.hpp"

#include <cstdio>
#include <utility>
#include <vector>

#include "daemon/broker/engine_room.hpp"
#include "daemon/sessions/session_exit.hpp"
#include "daemon/sessions/sessions.hpp"
#include "net/registry/registry.hpp"
#include "platform/clock.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/trust/enrollments.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/seals.hpp"
#include "store/trust/subnet.hpp"
#include "wire/codec/codec_util.hpp"

namespace qel::daemon::broker::seal_ceremony {

using proto::oneline::emit;
using wire::msg::seal_admitted;
using wire::msg::seal_cancelled;
using wire::msg::seal_refused;

namespace {

std::string str(std::uint64_t v) { return std::to_string(v); }

// The controller slot of a session as open and push_result need it.
struct ControllerSeat {
  platform::chan::Sender<ControllerItem> queue;
  std::shared_ptr<BoundedConn> conn;
  bool seal_ceremony = false;
};

std::shared_ptr<SessionState> session_state(Broker& b, std::uint64_t session_id) {
  auto& table = *sessionhost::sessions(b).table;
  std::lock_guard g(table.mu);
  auto it = table.rows.find(session_id);
  if (it == table.rows.end()) return nullptr;
  return it->second.state;
}

std::optional<ControllerSeat> controller_of(SessionState& s) {
  auto g = sessionhost::repair_output_ring(s);
  if (!s.controller) return std::nullopt;
  return ControllerSeat{s.controller->queue, s.controller->conn, s.controller->seal_ceremony};
}

void deliver(ControllerSeat& seat, const wire::Envelope& env) {
  sessionhost::deliver_to_controller(seat.queue, ControllerItem{ControllerItem::Kind::Plain, 0, env}, *seat.conn);
}

// The first character that a terminal would act on rather than show (C0 and C1
// controls and DEL; line feeds, tabs and a carriage return before a line feed are
// text), with its place counted in characters.
std::optional<std::pair<char32_t, std::size_t>> first_control(std::string_view s) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < s.size(); ++at) {
    auto c = proto::text::decode_utf8(s, i);
    const char32_t ch = c.ch;
    const bool crlf = ch == U'\r' && i + 1 < s.size() && s[i + 1] == '\n';
    if (((ch < 0x20 && ch != U'\n' && ch != U'\t' && !crlf) || (ch >= 0x7f && ch <= 0x9f))) return std::pair{ch, at};
    i += c.len;
  }
  return std::nullopt;
}

std::string scalar_name(char32_t ch) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(ch));
  return buf;
}

void handle_ceremony(Broker& b, const wire::msg::SealCeremonyReq& req, ConnState& cs) {
  auto content = req.content_b64.decode();
  if (!content) return broker::send_error(*cs.conn, "bad seal-ceremony content base64: " + content.error());
  if (content->empty())
    return refuse(req.endpoint, *cs.conn, "refusing to seal empty content — a seal over nothing proves nothing.");
  if (!proto::text::is_valid_utf8(*content))
    return refuse(req.endpoint, *cs.conn,
                  "SEAL_CEREMONY_CONTENT_NOT_UTF8: ceremony content must be valid UTF-8 — the overlay shows the human "
                  "exactly what they seal, and bytes it cannot display verbatim are bytes nobody can consent to.");
  // Terminal controls in the overlay could show the operator other words than those sealed.
  const std::string destination = req.destination.value_or("");
  for (auto [what, text] : {std::pair<std::string_view, std::string_view>{"ceremony content", *content},
                            {"the destination", destination}})
    if (auto ctl = first_control(text))
      return refuse(req.endpoint, *cs.conn,
                    "SEAL_CEREMONY_CONTENT_CONTROL: " + std::string(what) + " holds the control character " +
                        scalar_name(ctl->first) + " (character " + str(ctl->second + 1) +
                        ") — a terminal acts on it instead of showing it, so the overlay could not show the human "
                        "exactly what they seal (the content is refused whole).");
  if (auto n = proto::text::char_count(*content); n > 500)
    return refuse(req.endpoint, *cs.conn,
                  "SEAL_CEREMONY_CONTENT_TOO_LONG: " + str(n) +
                      " characters exceed the ceremony's 500-character cap — seal a shorter statement (the content "
                      "is refused whole, never truncated).");
  if (!holds_seed(req.subnet))
    return refuse(req.endpoint, *cs.conn,
                  "this node holds no key material for subnet '" + req.subnet +
                      "' — the seal's binding subnet must be one this node is a member of.");
  auto challenge = build_signing_challenge(req.endpoint, req.subnet, *content, platform::clock::now_ms());
  if (auto r = open(b, req.endpoint, req.subnet, *content, req.destination, std::nullopt, challenge, cs.conn))
    refuse(req.endpoint, *cs.conn, *r);
}

void fido2_proof(Broker& b, std::uint64_t id, const std::string& signature_hex) {
  auto pending = pending_copy(b, id);
  if (!pending) return;
  const std::optional<Fido2Pin> pin = pending->fido2_pin;
  const std::string subnet = pending->subnet, content = pending->content;
  if (!pin) return refuse_fido2_proof(id, b, "no FIDO2 offer was made on this ceremony — enter the TOTP code instead.");
  auto node = node_short_id();
  if (!node)
    return refuse_fido2_proof(id, b,
                              "this node's identity key could not be read (" + node.error() +
                                  ") — the enrollment to verify against cannot be named.");
  auto store = store::enroll::load();
  auto* rec = store::enroll::find(store, *node, subnet);
  if (!rec)
    return refuse_fido2_proof(id, b,
                              "no enrollment record for node " + *node + " x subnet '" + subnet +
                                  "' — the offer has no key to verify against.");
  auto payload = store::seal::fido2_signing_payload(store::seal::content_hash(content), pin->minter, pin->minted_at_ms);
  if (auto v = store::enroll::verify_signature(rec->backend_kind, rec->pubkey_hex, payload, signature_hex); !v)
    return refuse_fido2_proof(id, b, store::enroll::fmt_verify_error(v.error()) + " — fall back to the TOTP code.");
  finish(b, id, mint_fido2(b, id, signature_hex));
}

void handle_code(Broker& b, const wire::msg::SealCeremonyCodeReq& req, ConnState& cs) {
  const auto conn_id = cs.conn->id();
  {
    auto& c = ceremonies(b);
    std::lock_guard g(c.mu);
    auto it = c.table.find(req.ceremony_id);
    if (it == c.table.end()) {
      emit("SEAL_CEREMONY_CODE_LATE: ceremony=" + str(req.ceremony_id) + " conn=" + str(conn_id) +
           " — no pending ceremony");
      return;
    }
    if (it->second.controller_conn_id != conn_id)
      return broker::send_error(*cs.conn, "seal-ceremony-code for ceremony " + str(req.ceremony_id) +
                                              " is honored only from the controller conn that hosts its overlay");
  }
  if (req.signature_hex) return fido2_proof(b, req.ceremony_id, *req.signature_hex);
  if (req.code) return check_code(b, req.ceremony_id, *req.code, req.enroll_pubkey_hex, req.enroll_backend_kind);
  finish(b, req.ceremony_id,
         {std::string(seal_cancelled),
          "the operator cancelled the seal ceremony at the overlay — nothing was minted, and no attempt was counted.",
          std::nullopt});
}

}  // namespace

qel::Result<std::string, std::string> node_short_id() {
  auto key = store::identity::load_or_mint_node_key();
  if (!key) return std::unexpected(store::identity::fmt_node_key_error(key.error()));
  return net::registry::short_id(proto::identity::to_hex(key->public_key()));
}

SealComponent& ceremonies(Broker& b) { return b.component<SealComponent>(); }

std::optional<PendingCeremony> pending_copy(Broker& b, std::uint64_t id) {
  auto& c = ceremonies(b);
  std::lock_guard g(c.mu);
  auto it = c.table.find(id);
  if (it == c.table.end()) return std::nullopt;
  return it->second;
}

std::string minter_address(std::string_view subnet, std::string_view endpoint, std::string_view node_short) {
  return std::string(subnet) + ":" + std::string(endpoint) + "@" + std::string(node_short);
}

bool holds_seed(std::string_view subnet) {
  auto store = store::subnet::load_store();
  auto* rec = store::subnet::find_record(store, subnet);
  return rec && (rec->seed() || rec->admin_seed());
}

std::optional<std::uint64_t> session_for_endpoint(SessionTable& table, std::string_view endpoint) {
  std::lock_guard g(table.mu);
  for (auto& [id, row] : table.rows)
    if (row.endpoint == endpoint) return id;
  return std::nullopt;
}

SigningChallenge build_signing_challenge(const std::string& endpoint, const std::string& subnet,
                                         std::string_view content, std::uint64_t now_ms) {
  auto node = node_short_id();
  if (!node) return {};
  auto store = store::enroll::load();
  if (!store::enroll::find(store, *node, subnet)) return {std::nullopt, true};
  Fido2Offer offer;
  offer.minter = minter_address(subnet, endpoint, *node);
  offer.minted_at_ms = now_ms;
  offer.payload_to_sign =
      store::seal::fido2_signing_payload(store::seal::content_hash(content), offer.minter, now_ms);
  offer.fido2_node = *node;
  return {std::move(offer), false};
}

std::optional<std::string> open(Broker& b, const std::string& endpoint, const std::string& subnet,
                                const std::string& content, const std::optional<std::string>& destination,
                                std::optional<PendingEnrollment> enrollment, const SigningChallenge& challenge,
                                const std::shared_ptr<BoundedConn>& requester) {
  auto& table = *sessionhost::sessions(b).table;
  auto sid = session_for_endpoint(table, endpoint);
  if (!sid)
    return "SEAL_NO_CEREMONY_SURFACE: no live session hosts '" + endpoint +
           "' on this node, so there is no viewport to run the ceremony on. Have the operator attach (`qel rc " +
           endpoint + "`) and retry.";
  auto state = session_state(b, *sid);
  if (!state) return sessionhost::no_such_session(*sid);
  auto seat = controller_of(*state);
  if (!seat)
    return "SEAL_NO_CEREMONY_SURFACE: '" + endpoint +
           "' is live but no controller is attached — nobody's terminal can host the ceremony overlay. Have the "
           "operator attach (`qel rc " + endpoint + "`) and retry.";
  if (!seat->seal_ceremony)
    return "SEAL_NO_CEREMONY_SURFACE: '" + endpoint +
           "' has an attached controller, but its rc client predates the seal ceremony (it did not declare the "
           "capability) — pushing the overlay would hang the mint on records that client cannot decode. Update qel "
           "there, re-attach, and retry.";
  auto& c = ceremonies(b);
  const std::uint64_t id = c.next_id.fetch_add(1);
  PendingCeremony p{endpoint, subnet, content, std::move(enrollment), std::nullopt, requester, *sid,
                    requester->id(), seat->conn->id()};
  if (challenge.offer) p.fido2_pin = Fido2Pin{challenge.offer->minter, challenge.offer->minted_at_ms};
  {
    std::lock_guard g(c.mu);
    c.table.emplace(id, std::move(p));
  }
  wire::msg::SealCeremonyOpenEvent ev;
  ev.session_id = *sid;
  ev.ceremony_id = id;
  ev.content_b64 = wire::B64::of(content);
  ev.subnet = subnet;
  ev.destination = destination;
  if (challenge.offer) {
    ev.payload_to_sign_b64 = wire::B64::of(challenge.offer->payload_to_sign);
    ev.fido2_node = challenge.offer->fido2_node;
  }
  ev.offer_enroll = challenge.offer_enroll;
  deliver(*seat, wire::envelope_of(ev));
  emit("SEAL_CEREMONY_OPEN: ceremony=" + str(id) + " session=" + str(*sid) + " endpoint=" + endpoint +
       " subnet=" + subnet + " requester_conn=" + str(requester->id()) + " controller_conn=" +
       str(seat->conn->id()));
  return std::nullopt;
}

void refuse(std::string_view endpoint, BoundedConn& requester, std::string_view detail) {
  emit("SEAL_CEREMONY_REFUSED: endpoint=" + std::string(endpoint) + " outcome=refused — " + std::string(detail));
  send_reply(requester, seal_refused, detail, std::nullopt);
}

void send_reply(BoundedConn& conn, std::string_view outcome, std::string_view detail,
                std::optional<std::string> token) {
  wire::msg::SealCeremonyReply r{std::string(outcome), std::string(detail), std::move(token)};
  (void)conn.write(wire::envelope_of(r));
}

void push_result(Broker& b, std::uint64_t id, std::string_view outcome, std::string_view detail) {
  std::optional<ControllerSeat> seat;
  std::uint64_t session_id = 0;
  {
    auto& c = ceremonies(b);
    std::lock_guard g(c.mu);
    auto it = c.table.find(id);
    if (it == c.table.end()) return;
    session_id = it->second.session_id;
    auto state = session_state(b, session_id);
    if (!state) return;
    seat = controller_of(*state);
    if (!seat || seat->conn->id() != it->second.controller_conn_id) return;
  }
  wire::msg::SealCeremonyResultEvent ev{session_id, id, std::string(outcome), std::string(detail)};
  deliver(*seat, wire::envelope_of(ev));
}

void finish(Broker& b, std::uint64_t id, CeremonyOutcome out) {
  push_result(b, id, out.outcome, out.detail);
  std::optional<PendingCeremony> gone;
  {
    auto& c = ceremonies(b);
    std::lock_guard g(c.mu);
    auto it = c.table.find(id);
    if (it == c.table.end()) return;
    gone = std::move(it->second);
    c.table.erase(it);
  }
  emit("SEAL_CEREMONY_END: ceremony=" + str(id) + " session=" + str(gone->session_id) + " outcome=" + out.outcome);
  send_reply(*gone->requester, out.outcome, out.detail, std::move(out.token));
}

void abort_for_conn(Broker& b, std::uint64_t conn_id) {
  std::vector<std::uint64_t> ids;
  auto& c = ceremonies(b);
  {
    std::lock_guard g(c.mu);
    for (auto& [id, p] : c.table)
      if (p.requester_conn_id == conn_id || p.controller_conn_id == conn_id) ids.push_back(id);
  }
  for (auto id : ids) {
    push_result(b, id, seal_cancelled, "the seal ceremony was aborted — a participant disconnected.");
    std::optional<PendingCeremony> gone;
    {
      std::lock_guard g(c.mu);
      auto it = c.table.find(id);
      if (it == c.table.end()) continue;
      gone = std::move(it->second);
      c.table.erase(it);
    }
    emit("SEAL_CEREMONY_ABORTED: ceremony=" + str(id) + " session=" + str(gone->session_id) + " conn=" + str(conn_id));
    if (gone->requester_conn_id != conn_id)
      send_reply(*gone->requester, seal_cancelled,
                 "the controller detached mid-ceremony — nothing was minted, nothing was spent. Have the operator "
                 "re-attach and retry.",
                 std::nullopt);
  }
}

std::string subnet_of(Broker& b, std::uint64_t id) {
  auto& c = ceremonies(b);
  std::lock_guard g(c.mu);
  auto it = c.table.find(id);
  return it == c.table.end() ? std::string() : it->second.subnet;
}

CeremonyOutcome mint_totp(Broker& b, std::uint64_t id, std::uint64_t now_ms) {
  auto pending = pending_copy(b, id);
  if (!pending) return {std::string(seal_cancelled), "the ceremony ended before the mint could run.", std::nullopt};
  const std::string subnet = pending->subnet, endpoint = pending->endpoint, content = pending->content;
  auto node = node_short_id();
  if (!node)
    return {std::string(seal_refused),
            "this node's identity key could not be read (" + node.error() +
                ") — the fully-qualified minter cannot be composed; nothing was minted.",
            std::nullopt};
  const std::string minter = minter_address(subnet, endpoint, *node);
  std::lock_guard w(store::seal::writers_lock());
  auto store = store::seal::load_store_for_update();
  if (!store)
    return {std::string(seal_refused), "the seal store could not be written (" + store.error() + ") — nothing was minted.",
            std::nullopt};
  auto rec = store::seal::mint_plain(*store, content, minter, store::seal::kTotp, now_ms);
  if (!rec)
    return {std::string(seal_refused), "the mint refused: " + rec.error().text() + " — nothing was persisted.",
            std::nullopt};
  if (auto s = store::seal::save_store(*store); !s)
    return {std::string(seal_refused), "the seal store could not be written (" + s.error() + ") — nothing was minted.",
            std::nullopt};
  emit("SEAL_CEREMONY_MINTED: ceremony=" + str(id) + " minter=" + minter + " token=" + rec->token);
  return {std::string(seal_admitted), "seal " + rec->token + " minted by " + minter + ".", rec->token};
}

CeremonyOutcome mint_fido2(Broker& b, std::uint64_t id, const std::string& signature_hex) {
  std::string content;
  Fido2Pin pin;
  {
    auto& c = ceremonies(b);
    std::lock_guard g(c.mu);
    auto it = c.table.find(id);
    if (it == c.table.end())
      return {std::string(seal_cancelled), "the ceremony ended before the mint could run.", std::nullopt};
    if (!it->second.fido2_pin)
      return {std::string(seal_refused), "no FIDO2 offer is pinned on this ceremony — nothing was minted.",
              std::nullopt};
    content = it->second.content;
    pin = *it->second.fido2_pin;
  }
  std::lock_guard w(store::seal::writers_lock());
  auto store = store::seal::load_store_for_update();
  if (!store)
    return {std::string(seal_refused), "the seal store could not be written (" + store.error() + ") — nothing was minted.",
            std::nullopt};
  auto rec = store::seal::mint_fido2(*store, content, pin.minter, pin.minted_at_ms, signature_hex);
  if (!rec)
    return {std::string(seal_refused), "the mint refused: " + rec.error().text() + " — nothing was persisted.",
            std::nullopt};
  if (auto s = store::seal::save_store(*store); !s)
    return {std::string(seal_refused), "the seal store could not be written (" + s.error() + ") — nothing was minted.",
            std::nullopt};
  emit("SEAL_CEREMONY_MINTED: ceremony=" + str(id) + " minter=" + pin.minter + " token=" + rec->token + " kind=fido2");
  return {std::string(seal_admitted), "seal " + rec->token + " minted by " + pin.minter + " (fido2).", rec->token};
}

void refuse_fido2_proof(std::uint64_t id, Broker& b, std::string_view message) {
  emit("SEAL_FIDO2_PROOF_REFUSED: ceremony=" + str(id) + " — " + std::string(message));
  push_result(b, id, seal_refused, "SEAL_FIDO2_PROOF_REFUSED: " + std::string(message));
}

void raise_guess_alert(std::string_view subnet, std::uint32_t count) {
  engine_room::raise_alert(engine_room::seal_alert, subnet, count);
}

void register_seal_handlers(Broker& b) {
  using namespace wire::msg;
  b.on<SealCeremonyReq>(handle_ceremony);
  b.on<SealCeremonyCodeReq>(handle_code);
  b.on<SealEnrollReq>(handle_enroll);
  b.on_tail([](Broker& b, ConnState& cs) { abort_for_conn(b, cs.conn->id()); });
  sessionhost::session_hooks(b).cancel_seal_ceremonies = [](Broker& b, ConnState& cs) { abort_for_conn(b, cs.conn->id()); };
}

}  // namespace qel::daemon::broker::seal_ceremony
