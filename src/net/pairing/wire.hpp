// The pairing frames: the byte messages that the joiner and the responder exchange on
// one "qel-core/pair/0" stream, their encoders and decoder, the pairing layer's error,
// and the frame transport (a u32 big-endian length of 1 to 65536, then the body).
//
// Order of a ceremony: Hello (joiner), Announce, Spake1 (joiner), Spake2, Confirm
// (joiner), Done, Seed (only after Done true); either side may Abort instead.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/pairing/spake.hpp"
#include "net/seedproof/catchup.hpp"
#include "net/quic/quic.hpp"
#include "platform/result.hpp"
#include "proto/identity.hpp"
#include "store/util/store_enums.hpp"
#include "store/trust/subnet_records.hpp"

namespace qel::net::pairing_wire {

using Bytes = std::vector<std::uint8_t>;
using SeedBytes = store::Seed;  // 20 bytes
using pairing::Tag;

// The most a field's count or a frame's length may be.
inline constexpr std::size_t kMaxField = 65536;
inline constexpr std::size_t kMaxFrame = 65536;

struct Intro {
  std::string label;
  std::string machine_id;
  bool operator==(const Intro&) const = default;
};

struct Hello {
  std::string subnet;
  std::uint64_t step = 0;
  std::optional<Intro> intro;  // written only when the joiner has both values
  bool operator==(const Hello&) const = default;
};

struct Announce {
  std::uint64_t epoch = 0;
  bool operator==(const Announce&) const = default;
};

struct Spake1 {
  Bytes message;
  bool operator==(const Spake1&) const = default;
};

struct SpakeAnswer {
  Bytes message;
  Tag tag{};
  bool operator==(const SpakeAnswer&) const = default;
};

struct Spake2 {
  SpakeAnswer first;                  // the member seed's answer
  std::optional<SpakeAnswer> second;  // the admin seed's answer
  bool operator==(const Spake2&) const = default;
};

struct Confirm {
  Tag tag{};
  bool operator==(const Confirm&) const = default;
};

struct Done {
  bool accepted = false;
  bool operator==(const Done&) const = default;
};

struct Seed {
  SeedBytes seed{};
  std::uint64_t epoch = 0;
  std::vector<store::RosterEntry> roster;  // `subnet` is not sent: empty when decoded
  std::vector<store::Tombstone> tombstones;
  std::optional<SeedBytes> admin_seed;
  std::optional<store::Mode> mode;  // none: not declared
  bool operator==(const Seed&) const = default;
};

struct Abort {
  std::uint8_t reason = 0;
  std::uint64_t value = 0;
  // Revoked: what shuts the key out is a removal whose epoch the member has not heard (a
  // byte after the value; a joiner of an earlier build reads up to the value).
  bool undated = false;
  bool operator==(const Abort&) const = default;
};

// In declaration order; the wire tags differ (Abort is 0, Hello 1, ... Seed 7).
using PairFrame = std::variant<Hello, Announce, Spake1, Spake2, Confirm, Done, Seed, Abort>;

// "Hello", "Announce", "Spake1", "Spake2", "Confirm", "Done", "Seed", "Abort".
std::string_view kind_name(const PairFrame& f);

// The reasons of an Abort frame.
enum class AbortReason : std::uint8_t {
  Busy = 1,               // another ceremony for this subnet is in progress
  RateLimited = 2,        // value: seconds to wait
  StepOutsideWindow = 3,  // the Hello's step is more than one step away
  NoSuchSubnet = 4,
  ResponderSpake = 5,     // no usable seed, or the responder's SPAKE2 step failed
  NoTagVerified = 6,      // the joiner verified no responder tag
  Revoked = 7,            // the joiner's key is removed under a seed no older than the current one
};

// The error of the whole pairing layer.
struct PairingError {
  enum class Kind : std::uint8_t { Io, Protocol, Refused, StepOutsideWindow, NoSuchSubnet, Spake, Revoked };
  Kind kind = Kind::Protocol;
  std::string text;                         // Io, Protocol: the detail; NoSuchSubnet: the name
  std::optional<std::uint64_t> retry_secs;  // Refused: the wait, none when busy
  std::optional<pairing::SpakeError> spake;  // Spake
  std::optional<std::uint64_t> epoch{};      // Revoked: the answering member's seed epoch, where it said
  std::string node{};                        // Revoked, as the answering member tells it: the key it refused
  bool undated = false;                      // Revoked: by a removal of an epoch the member has not heard

  static PairingError io(std::string t) { return {Kind::Io, std::move(t), std::nullopt, std::nullopt}; }
  static PairingError protocol(std::string t) { return {Kind::Protocol, std::move(t), std::nullopt, std::nullopt}; }
  static PairingError refused(std::optional<std::uint64_t> secs) { return {Kind::Refused, {}, secs, std::nullopt}; }
  static PairingError step_outside_window() { return {Kind::StepOutsideWindow, {}, std::nullopt, std::nullopt}; }
  static PairingError no_such_subnet(std::string name) {
    return {Kind::NoSuchSubnet, std::move(name), std::nullopt, std::nullopt};
  }
  static PairingError from_spake(pairing::SpakeError e) { return {Kind::Spake, {}, std::nullopt, std::move(e)}; }
  static PairingError revoked(std::string subnet, std::uint64_t epoch = 0, std::string node = {},
                              bool undated = false) {
    return {Kind::Revoked, std::move(subnet), std::nullopt, std::nullopt,
            epoch ? std::optional<std::uint64_t>(epoch) : std::nullopt, std::move(node), undated};
  }

  // "pairing wire io: {}", "pairing wire protocol error: {}", "pairing refused: {}",
  // "pairing rejected: TOTP step outside the ±1 window", "pairing rejected: unknown
  // subnet {}", the way back of a revoked node (Revoked; with `node`, the refusal as the
  // answering member tells it), or the SPAKE2 error's own text.
  std::string display() const;
  bool operator==(const PairingError&) const = default;
};

// Encoders: each returns the frame body, exactly its size.
Bytes encode_hello(std::string_view subnet, std::uint64_t step, const std::optional<Intro>& intro);
Bytes encode_announce(std::uint64_t epoch);
Bytes encode_spake1(std::span<const std::uint8_t> message);
Bytes encode_spake2(std::span<const std::uint8_t> message, const Tag& tag,
                    const std::optional<SpakeAnswer>& second);
Bytes encode_confirm(const Tag& tag);
Bytes encode_done(bool accepted);
// Always writes the admin seed count (0 or 20) and the mode byte.
Bytes encode_seed(const SeedBytes& seed, std::uint64_t epoch, const std::vector<store::RosterEntry>& roster,
                  const std::vector<store::Tombstone>& tombstones, const std::optional<SeedBytes>& admin_seed,
                  std::optional<store::Mode> mode);
// What encode_seed spends on a roster row, a tombstone, and all else.
net::seedproofx::RowCosts seed_row_costs();
Bytes encode_abort(std::uint8_t reason, std::uint64_t value, bool undated = false);
Bytes encode(const PairFrame& f);

// Every failure is a Protocol error with the decoder's text ("frame truncated", ...).
// Counts in the body are checked against the bytes left before anything is reserved.
qel::Result<PairFrame, PairingError> decode_pairing_frame(std::span<const std::uint8_t> body);

// The error an Abort received while a frame was awaited stands for.
PairingError abort_to_error(std::uint8_t reason, std::uint64_t value, std::string_view requested_subnet,
                            bool undated = false);
// "expected {}, got {}" with the awaited kind's name and the received one's.
PairingError unexpected_frame(std::string_view expected, const PairFrame& received);

// ---- frame transport ----

// One frame: "read len: {}" / "read body: {}" (Io) on a stream failure, "frame length
// {} out of range" (Protocol) for a length of 0 or above 65536 (the body is not read),
// or the decoder's Protocol error.
qel::Result<PairFrame, PairingError> read_frame(quic::RecvStream& recv, quic::Deadline deadline);
// The body's length then the body: "write len: {}" / "write body: {}" (Io).
qel::Result<void, PairingError> write_frame(quic::SendStream& send, std::span<const std::uint8_t> body,
                                           quic::Deadline deadline);
// An Abort as the stream's last frame, then finishes the send side (not checked).
qel::Result<void, PairingError> send_abort(quic::SendStream& send, std::uint8_t reason, std::uint64_t value,
                                          quic::Deadline deadline);

}  // namespace qel::net::pairing_wire

namespace qel::net::pairing {

using pairing_wire::PairingError;

// The joiner's step after Seed: each entry, its subnet set to `subnet`, by
// upsert_member; then each tombstone, as the roster takes a peer's, judged by the epoch
// it was made under or, where the member did not say, by `seed_epoch`, the Seed's.
// Saving the store is the caller's step.
void merge_received_roster(store::RosterStore& roster, std::string_view subnet,
                           const std::vector<store::RosterEntry>& entries,
                           const std::vector<store::Tombstone>& tombstones, std::uint64_t seed_epoch);

// The connection's authenticated remote id as a public key; "invalid remote id: {}".
qel::Result<proto::identity::PublicKey, PairingError> peer_public_key(std::span<const std::uint8_t, 32> remote_id);

}  // namespace qel::net::pairing
