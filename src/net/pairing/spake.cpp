/*
 * Runs both sides of a password-based key exchange and confirms the key with tags in each
 * direction. The initiator sends one message; the responder derives its key from it and answers
 * with its own message and tag. The initiator checks that tag before it makes its own, which the
 * responder checks last. Both sides must build the same context and the same bytes for identities
 * and tags, or the keys or tags will not match.
 */
#include "net/pairing/spake.hpp"

#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "proto/text.hpp"

namespace qel::net::pairing {

namespace {

// These labels separate the uses of the hash and identity inputs. The first two must be the same
// on both sides, so changing either breaks pairing with peers that keep the old text.
constexpr std::string_view kIdLabel = "qel-core/pairing/id/v1";
constexpr std::string_view kConfirmLabel = "qel-core/pairing/confirm/v1";
constexpr std::string_view kScalarLabel = "qel/pairing/spake2-initiator-scalar/v1";

// Writes the low 32 bits only; 300 becomes 00 00 01 2c.
void put_be32(Bytes& out, std::uint64_t n) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>((n >> s) & 0xff));
}
void put_be64(Bytes& out, std::uint64_t n) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>((n >> s) & 0xff));
}
void put(Bytes& out, std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
void put(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// A tag of any length but 32 is refused before the comparison.
bool tag_matches(const Tag& expected, std::span<const std::uint8_t> received) {
  if (received.size() != kTagLen) return false;
  return crypto::random::secret_equal(
      std::string_view(reinterpret_cast<const char*>(expected.data()), expected.size()),
      std::string_view(reinterpret_cast<const char*>(received.data()), received.size()));
}

qel::Result<InitiatorStart, SpakeError> start_from(const PairingContext& ctx, std::string_view password,
                                                  const ScalarSeed& seed) {
  // Only the initiator trims. The responder uses its password as given, so its caller must pass
  // the code without surrounding white space.
  auto code = proto::text::trim(password);
  auto id_a = spake2_transcript_id(ctx, Role::Initiator);
  auto id_b = spake2_transcript_id(ctx, Role::Responder);
  // Each start gets its own source, so both streams begin at block 0 and yield the same scalar.
  // One shared source would give the second state other bytes, and it would no longer fit the
  // single message that is sent. Two states are needed because finishing one consumes it.
  auto a1 = crypto::spake2::start(crypto::spake2::Side::A, code, id_a, id_b, initiator_scalar_source(seed));
  auto a2 = crypto::spake2::start(crypto::spake2::Side::A, code, id_a, id_b, initiator_scalar_source(seed));
  if (!a1) return std::unexpected(SpakeError::handshake(a1.error().text));
  if (!a2) return std::unexpected(SpakeError::handshake(a2.error().text));
  Bytes msg(a1->message().begin(), a1->message().end());
  return InitiatorStart{InitiatorState{ctx, std::move(*a1)}, InitiatorState{ctx, std::move(*a2)}, std::move(msg)};
}

}  // namespace

std::string_view role_text(Role role) { return role == Role::Initiator ? "initiator" : "responder"; }

std::string SpakeError::display() const {
  if (kind == Kind::ConfirmationFailed) return "key confirmation failed \u2014 pairing aborted";
  return "SPAKE2 handshake failed: " + detail;
}

// The two identities of a ceremony differ only in the role. The length prefixes keep field borders
// unambiguous, and the literal 8 and 32 must equal the sizes of the fields that follow. A subnet
// named "lab" gives 138 bytes.
Bytes spake2_transcript_id(const PairingContext& ctx, Role role) {
  Bytes out;
  put(out, kIdLabel);
  auto r = role_text(role);
  put_be32(out, r.size());
  put(out, r);
  put_be32(out, ctx.subnet.size());
  put(out, ctx.subnet);
  put_be32(out, 8);
  put_be64(out, ctx.epoch);
  put_be32(out, 8);
  put_be64(out, ctx.step);
  put_be32(out, 32);
  put(out, ctx.initiator_key.span());
  put_be32(out, 32);
  put(out, ctx.responder_key.span());
  return out;
}

// The role makes the two directions' tags differ, so a responder's tag sent back does not pass as
// the initiator's. It needs no length prefix because both role texts have 9 bytes. Message A goes
// before B on both sides, whoever computes the tag.
Tag confirmation_tag(const SharedKey& k, const PairingContext& ctx, Role role, std::span<const std::uint8_t> message_a,
                     std::span<const std::uint8_t> message_b) {
  Bytes msg;
  put(msg, kConfirmLabel);
  put(msg, role_text(role));
  put_be32(msg, message_a.size());
  put(msg, message_a);
  put_be32(msg, message_b.size());
  put(msg, message_b);
  put_be32(msg, ctx.subnet.size());
  put(msg, ctx.subnet);
  put_be64(msg, ctx.epoch);
  put_be64(msg, ctx.step);
  put(msg, ctx.initiator_key.span());
  put(msg, ctx.responder_key.span());
  return crypto::hmac_sha256(k, std::string_view(reinterpret_cast<const char*>(msg.data()), msg.size()));
}

crypto::spake2::ByteSource initiator_scalar_source(const ScalarSeed& seed) {
  struct Stream {
    ScalarSeed seed;
    std::uint64_t block = 0;
    crypto::Sha256Digest buf{};
    // Starts as if the buffer were used up, so the first byte requested computes block 0.
    std::size_t used = crypto::sha256_len;
    ~Stream() {
      crypto::random::wipe(seed);
      crypto::random::wipe(buf);
    }
  };
  // Copies of the returned source share this state and so one position in the stream. It holds its
  // own copy of the seed, and both seed and buffer are wiped when the last copy goes.
  auto st = std::make_shared<Stream>();
  st->seed = seed;
  return [st](std::span<std::uint8_t> out) {
    for (auto& byte : out) {
      // Bytes left in a block serve the next call, so the stream does not depend on how reads are
      // split. A first read of 40 bytes takes block 0 and 8 bytes of block 1.
      if (st->used == st->buf.size()) {
        crypto::Sha256 h;
        h.update(kScalarLabel);
        h.update(st->seed);
        h.update_be64(st->block++);
        st->buf = h.final();
        st->used = 0;
      }
      byte = st->buf[st->used++];
    }
  };
}

qel::Result<InitiatorStart, SpakeError> initiator_start(const PairingContext& ctx, std::string_view password) {
  ScalarSeed seed{};
  crypto::random::fill(seed);
  auto r = start_from(ctx, password, seed);
  // Wiped on success and failure alike; start_from has already finished with it.
  crypto::random::wipe(seed);
  return r;
}

qel::Result<InitiatorStart, SpakeError> initiator_start_seeded(const PairingContext& ctx, std::string_view password,
                                                               const ScalarSeed& seed) {
  return start_from(ctx, password, seed);
}

qel::Result<InitiatorDone, SpakeError> initiator_finish(InitiatorState&& state, std::span<const std::uint8_t> message_b,
                                                        std::span<const std::uint8_t> received_tag) {
  // Taking the state over means it is spent even when the exchange fails.
  InitiatorState st = std::move(state);
  // Copied first, because finish consumes the state that holds the message, and both tags cover
  // it.
  Bytes a(st.spake.message().begin(), st.spake.message().end());
  auto k = crypto::spake2::finish(std::move(st.spake), message_b);
  if (!k) return std::unexpected(SpakeError::handshake(k.error().text));
  // A wrong code usually shows here, not in finish: SPAKE2 then simply yields a different key, and
  // the tags disagree.
  auto expected = confirmation_tag(*k, st.context, Role::Responder, a, message_b);
  if (!tag_matches(expected, received_tag)) {
    crypto::random::wipe(*k);
    crypto::random::wipe(expected);
    return std::unexpected(SpakeError::confirmation_failed());
  }
  // Made only after the responder's tag has matched, so a peer with the wrong code gets no tag
  // from this side.
  auto mine = confirmation_tag(*k, st.context, Role::Initiator, a, message_b);
  return InitiatorDone{*k, st.context.responder_key, mine};
}

// Declaring a destructor suppresses the implicit move operations, so returning or passing on a
// state copies the key, and each copy wipes its own.
ResponderState::~ResponderState() { crypto::random::wipe(key); }

qel::Result<ResponderState, SpakeError> responder_respond(const PairingContext& ctx, std::string_view password,
                                                          std::span<const std::uint8_t> message_a,
                                                          const crypto::spake2::ByteSource& source) {
  auto id_a = spake2_transcript_id(ctx, Role::Initiator);
  auto id_b = spake2_transcript_id(ctx, Role::Responder);
  auto b = crypto::spake2::start(crypto::spake2::Side::B, password, id_a, id_b, source);
  if (!b) return std::unexpected(SpakeError::handshake(b.error().text));
  // Must precede finish, which consumes the state.
  Bytes msg_b(b->message().begin(), b->message().end());
  auto k = crypto::spake2::finish(std::move(*b), message_a);
  if (!k) return std::unexpected(SpakeError::handshake(k.error().text));
  Bytes msg_a(message_a.begin(), message_a.end());
  auto tag = confirmation_tag(*k, ctx, Role::Responder, msg_a, msg_b);
  ResponderState st{ctx, *k, std::move(msg_a), std::move(msg_b), tag};
  crypto::random::wipe(*k);
  return st;
}

qel::Result<ResponderDone, SpakeError> responder_verify_confirm(const ResponderState& state,
                                                                std::span<const std::uint8_t> received_tag) {
  // Computed for the initiator's role from the stored messages; state.tag is this side's own and
  // would not match. The state is not changed by a failed check.
  auto expected = confirmation_tag(state.key, state.context, Role::Initiator, state.message_a, state.message_b);
  bool ok = tag_matches(expected, received_tag);
  crypto::random::wipe(expected);
  if (!ok) return std::unexpected(SpakeError::confirmation_failed());
  return ResponderDone{state.key, state.context.initiator_key};
}

}  // namespace qel::net::pairing
