// Seal ceremonies: a requester asks the broker to have a human approve one exact text
// (or an authenticator enrollment) at the terminal of the endpoint's live session. The
// broker pushes the overlay to that session's controller, judges the code or signature
// the controller sends back, mints into the seal store (or enrolls), and answers the
// requester exactly once.
//
// Lock order: the ceremony lock may be held while the session table or a session's
// state lock is taken, never the reverse. No store I/O, push or reply under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/broker/broker.hpp"
#include "wire/local/msg_seal.hpp"

namespace qel::daemon {
struct SessionTable;
}

namespace qel::daemon::broker::seal_ceremony {

struct PendingEnrollment {
  std::string pubkey_hex;
  std::string backend_kind;
};

// The minter and instant an authenticator signs over, fixed when the ceremony opens.
struct Fido2Pin {
  std::string minter;
  std::uint64_t minted_at_ms = 0;
};

struct PendingCeremony {
  std::string endpoint;
  std::string subnet;
  std::string content;
  std::optional<PendingEnrollment> enrollment;
  std::optional<Fido2Pin> fido2_pin;
  std::shared_ptr<BoundedConn> requester;
  std::uint64_t session_id = 0;
  std::uint64_t requester_conn_id = 0;
  std::uint64_t controller_conn_id = 0;
};

struct Fido2Offer {
  std::string minter;
  std::uint64_t minted_at_ms = 0;
  std::string payload_to_sign;  // the signing text, sent in base64
  std::string fido2_node;
};
struct SigningChallenge {
  std::optional<Fido2Offer> offer;
  bool offer_enroll = false;
};

struct CeremonyOutcome {
  std::string outcome;
  std::string detail;
  std::optional<std::string> token;
};

struct SealComponent : BrokerComponent {
  std::mutex mu;  // the ceremony lock
  std::map<std::uint64_t, PendingCeremony> table;
  std::atomic<std::uint64_t> next_id{1};
};
SealComponent& ceremonies(Broker& b);
// A copy of the ceremony's row, taken under the ceremony lock; none once it has ended.
std::optional<PendingCeremony> pending_copy(Broker& b, std::uint64_t id);

// "seal-ceremony", "seal-ceremony-code", "seal-enroll", the abort on a connection's
// end and on an unsubscribe.
void register_seal_handlers(Broker& b);

// Nothing, or the refusal text. On success the requester's reply comes at the end.
std::optional<std::string> open(Broker& b, const std::string& endpoint, const std::string& subnet,
                                const std::string& content, const std::optional<std::string>& destination,
                                std::optional<PendingEnrollment> enrollment, const SigningChallenge& challenge,
                                const std::shared_ptr<BoundedConn>& requester);
void push_result(Broker& b, std::uint64_t id, std::string_view outcome, std::string_view detail);
void finish(Broker& b, std::uint64_t id, CeremonyOutcome out);
void abort_for_conn(Broker& b, std::uint64_t conn_id);
void refuse(std::string_view endpoint, BoundedConn& requester, std::string_view detail);
void send_reply(BoundedConn& conn, std::string_view outcome, std::string_view detail,
                std::optional<std::string> token);
CeremonyOutcome mint_totp(Broker& b, std::uint64_t id, std::uint64_t now_ms);
CeremonyOutcome mint_fido2(Broker& b, std::uint64_t id, const std::string& signature_hex);
void refuse_fido2_proof(std::uint64_t id, Broker& b, std::string_view message);
std::string subnet_of(Broker& b, std::uint64_t id);

SigningChallenge build_signing_challenge(const std::string& endpoint, const std::string& subnet,
                                         std::string_view content, std::uint64_t now_ms);
// The subnet is on record here with a current or an admin seed.
bool holds_seed(std::string_view subnet);
std::optional<std::uint64_t> session_for_endpoint(SessionTable& table, std::string_view endpoint);
// The first 8 hex digits of this node's key, or the key error's text.
qel::Result<std::string, std::string> node_short_id();
// "{subnet}:{endpoint}@{node short id}"
std::string minter_address(std::string_view subnet, std::string_view endpoint, std::string_view node_short);

// The code gate: judges a code for a pending ceremony and acts on the verdict.
void check_code(Broker& b, std::uint64_t id, const std::string& code, const std::optional<std::string>& enroll_pubkey,
                const std::optional<std::string>& enroll_backend);

// Enrollment ceremonies.
void handle_enroll(Broker& b, const wire::msg::SealEnrollReq& req, ConnState& cs);
CeremonyOutcome run_enrollment(Broker& b, std::uint64_t id, std::uint64_t now_ms);
CeremonyOutcome mint_totp_and_enroll(Broker& b, std::uint64_t id, std::uint64_t now_ms,
                                     const std::string& pubkey_hex, const std::string& backend_kind);

// The alert text after `count` wrong codes, logged (and posted where a notification
// service runs).
void raise_guess_alert(std::string_view subnet, std::uint32_t count);

}  // namespace qel::daemon::broker::seal_ceremony
