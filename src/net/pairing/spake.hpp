// The pairing ceremony's SPAKE2: the context both sides bind into the SPAKE2
// identities and the key-confirmation tags, the joiner's deterministic scalar source
// (so that one message of its own can answer two responder messages), and the two
// sides' steps. The joiner is SPAKE2 side A ("initiator"), the responder side B.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/spake2.hpp"
#include "platform/result.hpp"
#include "proto/identity.hpp"

namespace qel::net::pairing {

using Bytes = std::vector<std::uint8_t>;
inline constexpr std::size_t kTagLen = 32;
using Tag = std::array<std::uint8_t, kTagLen>;
using SharedKey = crypto::spake2::Key;
using ScalarSeed = std::array<std::uint8_t, 32>;

// Built alike by both sides before SPAKE2 starts.
struct PairingContext {
  std::string subnet;
  std::uint64_t epoch = 0;
  std::uint64_t step = 0;
  proto::identity::PublicKey initiator_key;
  proto::identity::PublicKey responder_key;
};

enum class Role : std::uint8_t { Initiator, Responder };
// "initiator" or "responder", 9 bytes each.
std::string_view role_text(Role role);

struct SpakeError {
  enum class Kind : std::uint8_t { Handshake, ConfirmationFailed };
  Kind kind = Kind::Handshake;
  std::string detail;  // the SPAKE2 layer's text, for Handshake

  static SpakeError handshake(std::string t) { return {Kind::Handshake, std::move(t)}; }
  static SpakeError confirmation_failed() { return {Kind::ConfirmationFailed, {}}; }
  // "SPAKE2 handshake failed: {}" or "key confirmation failed — pairing aborted".
  std::string display() const;
  bool operator==(const SpakeError&) const = default;
};

// The identity of one side: the label, then the role, subnet, epoch, step and both
// keys, each after its u32 big-endian length; 135 bytes plus the name's length.
Bytes spake2_transcript_id(const PairingContext& ctx, Role role);

// HMAC-SHA-256 under K over the label, the role, A, B, the subnet, epoch, step and keys.
Tag confirmation_tag(const SharedKey& k, const PairingContext& ctx, Role role, std::span<const std::uint8_t> message_a,
                     std::span<const std::uint8_t> message_b);

// The joiner's scalar bytes: SHA-256 blocks of the label, the seed and the block number.
crypto::spake2::ByteSource initiator_scalar_source(const ScalarSeed& seed);

// One joiner side-A state with the context it was started for.
struct InitiatorState {
  PairingContext context;
  crypto::spake2::State spake;
};

struct InitiatorStart {
  InitiatorState first;   // answers the member seed's message
  InitiatorState second;  // answers the admin seed's message
  Bytes message_a;        // sent once, in Spake1
};

// Two identical side-A states from one fresh random seed. The code is trimmed of
// surrounding white space first: a pasted code with a line break still matches.
qel::Result<InitiatorStart, SpakeError> initiator_start(const PairingContext& ctx, std::string_view password);
// The same from a given seed (the seed is the caller's to wipe).
qel::Result<InitiatorStart, SpakeError> initiator_start_seeded(const PairingContext& ctx, std::string_view password,
                                                               const ScalarSeed& seed);

struct InitiatorDone {
  SharedKey key{};
  proto::identity::PublicKey responder_key;
  Tag joiner_tag{};  // sent in Confirm
};

// Finishes one state with one responder answer; ConfirmationFailed unless the answer's
// tag is exactly 32 bytes and the expected one.
qel::Result<InitiatorDone, SpakeError> initiator_finish(InitiatorState&& state, std::span<const std::uint8_t> message_b,
                                                        std::span<const std::uint8_t> received_tag);

// The responder after answering one joiner message; K is wiped when it goes.
struct ResponderState {
  PairingContext context;
  SharedKey key{};
  Bytes message_a;
  Bytes message_b;
  Tag tag{};  // the responder's tag, sent in Spake2

  ~ResponderState();
};

// Side B from fresh system randomness (or `source`, for known answers), finished with A.
qel::Result<ResponderState, SpakeError> responder_respond(const PairingContext& ctx, std::string_view password,
                                                          std::span<const std::uint8_t> message_a,
                                                          const crypto::spake2::ByteSource& source = {});

struct ResponderDone {
  SharedKey key{};
  proto::identity::PublicKey initiator_key;
};

qel::Result<ResponderDone, SpakeError> responder_verify_confirm(const ResponderState& state,
                                                                std::span<const std::uint8_t> received_tag);

}  // namespace qel::net::pairing
