/*
 * Turns a subnet's seed into a key for one epoch, makes and checks the tags that prove knowledge
 * of that seed, and converts the exchange's messages to and from bytes. A tag is checked by
 * computing it again from the same transcript, so both sides must feed identical fields in
 * identical order. The encoder and the decoders mirror each other in the same way, and a change to
 * one needs the same change in the other. No state is kept between calls.
 */
#include "net/seedproof/seedproof.hpp"

#include <algorithm>

#include "crypto/hkdf.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "net/seedproof/bytes.hpp"
#include "platform/utf8.hpp"

namespace qel::net::seedproof {

namespace {

// Both labels are hashed input: a node with a different label derives other keys or tags, and its
// proofs fail against this one.
constexpr std::string_view kKeyLabel = "qel-core/mesh/mk/v1";
constexpr std::string_view kTagLabel = "qel-core/mesh/seedproof/v1";
// Room reserved for names before any is read, whatever the count claims.
constexpr std::size_t kNameReserve = 64;

// These are the first byte of each encoded message, so both peers must agree on the values.
constexpr std::uint8_t kTagReserved0 = 0;
constexpr std::uint8_t kTagReserved1 = 1;
constexpr std::uint8_t kTagOffer = 2;
constexpr std::uint8_t kTagProofSet = 3;

// T needs room for 32 bytes, since the copy does not check the size of its target.
template <class T>
std::optional<T> fixed32(bytes::Reader& r) {
  auto b = r.raw(32);
  if (!b) return std::nullopt;
  T out{};
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

std::optional<SeedProofMessage> decode_offer(bytes::Reader& r) {
  // Covers the nonce and the four-byte count, which is why both are dereferenced unchecked below.
  if (r.left() < kNonceLen + 4) return std::nullopt;
  SubnetOffer offer;
  offer.nonce = *fixed32<Nonce>(r);
  std::uint32_t count = *r.u32();
  // A claimed count of 1,000,000 reserves room for 64 names; the loop then stops at the first name
  // that is not there.
  offer.names.reserve(std::min<std::size_t>(count, kNameReserve));
  for (std::uint32_t i = 0; i < count; ++i) {
    auto name = r.field();
    if (!name) return std::nullopt;
    std::string_view text = bytes::as_text(*name);
    if (!platform::utf8::is_valid_utf8(text)) return std::nullopt;
    offer.names.emplace_back(text);
  }
  // Bytes left after the last name make the whole offer invalid.
  if (!r.at_end()) return std::nullopt;
  return offer;
}

std::optional<SeedProofMessage> decode_proof_set(bytes::Reader& r) {
  auto count = r.u32();
  // The bound is checked before any entry is read. A count of 0 passes and gives an empty set,
  // which proves nothing.
  if (!count || *count > kMaxProofEntries) return std::nullopt;
  ProofSet set;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto epoch = r.u64();
    if (!epoch) return std::nullopt;
    auto tag = fixed32<ProofTag>(r);
    if (!tag) return std::nullopt;
    set.entries.push_back({*epoch, *tag});
  }
  if (!r.at_end()) return std::nullopt;
  return set;
}

}  // namespace

std::string_view role_text(Role role) { return role == Role::Dialer ? "dialer" : "acceptor"; }

MeshKey::~MeshKey() { crypto::random::wipe(b_); }

// The name and epoch enter the derivation, so one seed gives a separate key for each subnet and
// epoch.
qel::Result<MeshKey, std::string> derive_mesh_key(std::span<const std::uint8_t> seed, std::string_view name,
                                                  std::uint64_t epoch) {
  bytes::Writer info;
  info.raw(kKeyLabel);
  info.field(name);
  info.u64(epoch);
  std::array<std::uint8_t, kKeyLen> out{};
  auto done = crypto::hkdf_sha256({}, seed, info.bytes(), out);
  if (!done) {
    return std::unexpected("mesh key derivation failed: " + done.error());
  }
  MeshKey key(out);
  // Otherwise the key bytes would stay behind in the local array after the return.
  crypto::random::wipe(out);
  return key;
}

// The role is that of the side the tag speaks for, so a dialer's tag sent back to it does not pass
// as the acceptor's. Ids and nonces go in as dialer then acceptor, never as own then peer, or the
// two sides would compute different tags.
ProofTag seed_proof_mac(const ProofTranscript& t, const MeshKey& key, Role role) {
  bytes::Writer msg;
  msg.raw(kTagLabel);
  msg.raw(role_text(role));
  msg.field(t.subnet);
  msg.u64(t.epoch);
  msg.raw(t.dialer_id);
  msg.raw(t.acceptor_id);
  msg.raw(t.dialer_nonce);
  msg.raw(t.acceptor_nonce);
  return crypto::hmac_sha256(key.span(), bytes::as_text(msg.bytes()));
}

bool verify_mac(const ProofTranscript& transcript, const MeshKey& key, Role role,
                std::span<const std::uint8_t> received) {
  if (received.size() != kTagLen) return false;
  ProofTag want = seed_proof_mac(transcript, key, role);
  bool same = crypto::random::secret_equal(bytes::as_text(want), bytes::as_text(received));
  // The expected tag is itself a valid proof for that role, so it is not left in memory.
  crypto::random::wipe(want);
  return same;
}

std::vector<std::uint8_t> encode_message(const SeedProofMessage& message) {
  bytes::Writer w;
  std::visit(
      [&w](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Reserved0>) {
          w.u8(kTagReserved0);
          w.raw(m.bytes);
        } else if constexpr (std::is_same_v<M, Reserved1>) {
          w.u8(kTagReserved1);
          w.raw(m.bytes);
        } else if constexpr (std::is_same_v<M, SubnetOffer>) {
          w.u8(kTagOffer);
          w.raw(m.nonce);
          w.u32(static_cast<std::uint32_t>(m.names.size()));
          for (const auto& name : m.names) w.field(name);
        } else {
          // ProofSet is the alternative left here. With two entries it takes 1 + 4 + 2 * (8 + 32)
          // = 85 bytes.
          w.u8(kTagProofSet);
          w.u32(static_cast<std::uint32_t>(m.entries.size()));
          for (const auto& e : m.entries) {
            w.u64(e.epoch);
            w.raw(e.tag);
          }
        }
      },
      message);
  return w.take();
}

std::optional<SeedProofMessage> decode_message(std::span<const std::uint8_t> in) {
  bytes::Reader r(in);
  auto tag = r.u8();
  if (!tag) return std::nullopt;
  switch (*tag) {
    case kTagReserved0:
    case kTagReserved1: {
      // The size includes the tag byte already read, 1 + 32, so the dereference below has its 32
      // bytes.
      if (in.size() != 33) return std::nullopt;
      auto b = *fixed32<std::array<std::uint8_t, 32>>(r);
      if (*tag == kTagReserved0) return Reserved0{b};
      return Reserved1{b};
    }
    case kTagOffer:
      return decode_offer(r);
    case kTagProofSet:
      return decode_proof_set(r);
    default:
      return std::nullopt;
  }
}

}  // namespace qel::net::seedproof
