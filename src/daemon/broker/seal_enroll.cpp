// Enrollment ceremonies: a platform authenticator's public key joins the enrollment
// store for this node and a subnet once a human admits it with the subnet's code, either
// on its own ("seal-enroll") or together with an ordinary seal (mint and enroll).
#include "daemon/broker/seal_ceremony.hpp"
#include "proto/oneline.hpp"
#include "store/trust/enrollments.hpp"
#include "store/trust/seals.hpp"

namespace qel::daemon::broker::seal_ceremony {

using proto::oneline::emit;
using wire::msg::seal_admitted;
using wire::msg::seal_cancelled;
using wire::msg::seal_refused;

namespace {

CeremonyOutcome refused(std::string detail) { return {std::string(seal_refused), std::move(detail), std::nullopt}; }

}  // namespace

void handle_enroll(Broker& b, const wire::msg::SealEnrollReq& req, ConnState& cs) {
  if (!holds_seed(req.subnet))
    return refuse(req.endpoint, *cs.conn,
                  "this node holds no key material for subnet '" + req.subnet +
                      "' — the enrollment's binding subnet must be one this node is a member of.");
  auto node = node_short_id();
  if (!node)
    return refuse(req.endpoint, *cs.conn,
                  "this node's identity key could not be read (" + node.error() +
                      ") — the enrollment record's node half cannot be composed; nothing was enrolled.");
  auto store = store::enroll::load();
  if (auto* have = store::enroll::find(store, *node, req.subnet))
    return refuse(req.endpoint, *cs.conn, store::enroll::already_enrolled_text(*have));
  auto text = wire::msg::enrollment_statement(*node, req.subnet, req.backend_kind, req.pubkey_hex);
  if (auto r = open(b, req.endpoint, req.subnet, text, std::nullopt, PendingEnrollment{req.pubkey_hex, req.backend_kind},
                    SigningChallenge{}, cs.conn))
    refuse(req.endpoint, *cs.conn, *r);
}

CeremonyOutcome run_enrollment(Broker& b, std::uint64_t id, std::uint64_t now_ms) {
  std::string subnet;
  PendingEnrollment want;
  {
    auto& c = ceremonies(b);
    std::lock_guard g(c.mu);
    auto it = c.table.find(id);
    if (it == c.table.end())
      return {std::string(seal_cancelled), "the ceremony ended before the enrollment could run.", std::nullopt};
    if (!it->second.enrollment) return refused("not an enrollment ceremony — nothing was enrolled.");
    subnet = it->second.subnet;
    want = *it->second.enrollment;
  }
  auto node = node_short_id();
  if (!node)
    return refused("this node's identity key could not be read (" + node.error() +
                   ") — the enrollment record's node half cannot be composed; nothing was enrolled.");
  std::lock_guard w(store::seal::writers_lock());
  auto store = store::enroll::load_for_update();
  if (!store) return refused("the enrollment store could not be written (" + store.error() + ") — nothing was enrolled.");
  auto rec = store::enroll::add_enrollment(*store, want.pubkey_hex, *node, subnet, want.backend_kind, now_ms);
  if (!rec) {
    auto text = store::enroll::fmt_enroll_error(rec.error());
    if (rec.error().kind == store::EnrollError::Kind::AlreadyEnrolled)
      return refused("SEAL_ENROLL_ALREADY_ENROLLED: " + text + " — nothing was persisted.");
    return refused("the enrollment refused: " + text + " — nothing was persisted.");
  }
  if (auto s = store::enroll::save(*store); !s)
    return refused("the enrollment store could not be written (" + s.error() + ") — nothing was enrolled.");
  emit("SEAL_ENROLL_MINTED: ceremony=" + std::to_string(id) + " node=" + rec->node + " subnet=" + rec->subnet +
       " backend=" + rec->backend_kind);
  return {std::string(seal_admitted),
          "SEAL_ENROLLED\npubkey_hex: " + rec->pubkey_hex + "\nnode: " + rec->node + "\nsubnet: " + rec->subnet +
              "\nenrolled_at: " + std::to_string(rec->enrolled_at) + "\nbackend_kind: " + rec->backend_kind,
          std::nullopt};
}

CeremonyOutcome mint_totp_and_enroll(Broker& b, std::uint64_t id, std::uint64_t now_ms,
                                     const std::string& pubkey_hex, const std::string& backend_kind) {
  static constexpr std::string_view kNothing = " — nothing was enrolled and nothing was minted.";
  const std::string nothing(kNothing);
  auto pending = pending_copy(b, id);
  if (!pending) return {std::string(seal_cancelled), "the ceremony ended before the mint could run.", std::nullopt};
  const std::string subnet = pending->subnet, endpoint = pending->endpoint, content = pending->content;
  auto node = node_short_id();
  if (!node) return refused("this node's identity key could not be read (" + node.error() + ")" + nothing);
  const std::string minter = minter_address(subnet, endpoint, *node);
  std::lock_guard w(store::seal::writers_lock());
  auto enrollments = store::enroll::load_for_update();
  if (!enrollments) return refused("the enrollment store could not be written (" + enrollments.error() + ")" + nothing);
  auto rec = store::enroll::add_enrollment(*enrollments, pubkey_hex, *node, subnet, backend_kind, now_ms);
  if (!rec) {
    auto text = store::enroll::fmt_enroll_error(rec.error());
    if (rec.error().kind == store::EnrollError::Kind::AlreadyEnrolled)
      return refused("SEAL_ENROLL_ALREADY_ENROLLED: " + text + nothing);
    return refused("the enrollment refused: " + text + nothing);
  }
  auto seals = store::seal::load_store_for_update();
  if (!seals) return refused("the seal store could not be written (" + seals.error() + ")" + nothing);
  auto seal = store::seal::mint_plain(*seals, content, minter, store::seal::kTotp, now_ms);
  if (!seal) return refused("the mint refused: " + seal.error().text() + nothing);
  if (auto s = store::enroll::save(*enrollments); !s)
    return refused("the enrollment store could not be written (" + s.error() + ")" + nothing);
  if (auto s = store::seal::save_store(*seals); !s) {
    auto undo = [&]() -> qel::Result<void, std::string> {
      auto again = store::enroll::load_for_update();
      if (!again) return std::unexpected(again.error());
      store::enroll::remove(*again, *node, subnet);
      return store::enroll::save(*again);
    }();
    if (!undo)
      emit("SEAL_E_HALF_STATE: ceremony=" + std::to_string(id) + " — the seal store failed (" + s.error() +
           ") and the enrollment undo also failed (" + undo.error() + "); node " + *node + " x subnet '" + subnet +
           "' holds an enrollment whose seal never minted.");
    return refused("the seal store could not be written (" + s.error() + ")" + nothing);
  }
  emit("SEAL_CEREMONY_MINTED: ceremony=" + std::to_string(id) + " minter=" + minter + " token=" + seal->token +
       " kind=totp enrolled_e=1");
  return {std::string(seal_admitted),
          "seal " + seal->token + " minted by " + minter + "; authenticator enrolled for node " + *node + " x subnet '" +
              subnet + "' (" + backend_kind + ").",
          seal->token};
}

}  // namespace qel::daemon::broker::seal_ceremony
