/*
 * Checks the wire format, key derivation and tags of the seed proof against expectations built by
 * hand. Small byte writers assemble messages independently of the encoder, so a layout mistake
 * cannot hide by being made in both encoding and decoding. Derived keys are compared with a second
 * derivation written from the definition, and one key and one tag are also pinned as fixed hex.
 * The tag tests then derive a key, compute a tag over a sample transcript, and change one input at
 * a time to see verification fail. The tests share no mutable state and can run in any order.
 */
#include "net/seedproof/seedproof.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"

namespace qel::net::seedproof {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Different fill values keep same-sized fields apart, so swapping two of them changes the bytes.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t b) {
  std::array<std::uint8_t, N> a{};
  a.fill(b);
  return a;
}

// Emits the most significant byte first: 10 becomes 00 00 00 0a. The shift must be signed, because
// the loop ends when it goes from 0 to -8; an unsigned one would wrap and keep going.
void put_u32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void put_u64(Bytes& b, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void put(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
void put_n(Bytes& b, std::size_t n, std::uint8_t v) { b.insert(b.end(), n, v); }

// Layout: the tag at offset 0, 32 fixed bytes at 1 to 32, the name count at 33 to 36, then each
// name behind its own four-byte length. With no names that is 37 bytes. The malformed cases patch
// the count by these offsets, so a layout change here must be carried over to them.
Bytes offer_bytes(const std::vector<std::string>& names) {
  Bytes b{0x02};
  put_n(b, 32, 0x5a);
  put_u32(b, static_cast<std::uint32_t>(names.size()));
  for (const auto& n : names) {
    put_u32(b, static_cast<std::uint32_t>(n.size()));
    put(b, n);
  }
  return b;
}

// The announced count and the number of entries written are separate, so a header can disagree
// with its body. Each entry takes 40 bytes: an eight-byte number and a 32-byte tag.
Bytes proof_set_bytes(std::uint32_t count, std::size_t entries) {
  Bytes b{0x03};
  put_u32(b, count);
  for (std::size_t i = 0; i < entries; ++i) {
    put_u64(b, 7);
    put_n(b, 32, 0xab);
  }
  return b;
}

TEST(SeedProofMessage, RoundTripsWithTheirExactLayouts) {
  struct Case {
    const char* name;
    SeedProofMessage message;
    std::size_t size;
  };
  // Lengths count bytes, not characters: "café" takes 5, so the offer with four names comes to 37
  // + 16 + 11 = 64. Its empty and repeated names must survive decoding, as must the order of the
  // two proofs, whose epochs run 6 then 5.
  const Case cases[] = {
      {"reserved 0", Reserved0{filled<32>(1)}, 33},
      {"reserved 1", Reserved1{filled<32>(2)}, 33},
      {"offer without names", SubnetOffer{filled<32>(3), {}}, 37},
      {"offer with names", SubnetOffer{filled<32>(4), {"ops", "", "café", "ops"}}, 37 + 4 * 4 + 3 + 0 + 5 + 3},
      {"empty proof set", ProofSet{}, 5},
      {"one proof", ProofSet{{{5, filled<32>(9)}}}, 45},
      {"two proofs", ProofSet{{{6, filled<32>(8)}, {5, filled<32>(7)}}}, 85},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes wire = encode_message(c.message);
    EXPECT_EQ(wire.size(), c.size);
    auto back = decode_message(wire);
    // Stops the test here on a failed decode, since the next line dereferences the result.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.message);
  }
}

TEST(SeedProofMessage, WritesFieldsBigEndianInOrder) {
  Bytes want{0x02};
  put_n(want, 32, 0x03);
  put_u32(want, 0);
  EXPECT_EQ(encode_message(SubnetOffer{filled<32>(3), {}}), want);

  ProofTag tag = filled<32>(0xee);
  Bytes set{0x03};
  put_u32(set, 1);
  // Eight different bytes, so a wrong byte order or a truncated number shows up in the comparison.
  put_u64(set, 0x0102030405060708ULL);
  set.insert(set.end(), tag.begin(), tag.end());
  EXPECT_EQ(encode_message(ProofSet{{{0x0102030405060708ULL, tag}}}), set);

  // Ties the hand-written builder to the encoder, so the refusals tested with altered builder
  // output come from the alteration and not from a bad base message.
  EXPECT_EQ(encode_message(SubnetOffer{filled<32>(0x5a), {"a", "bc"}}), offer_bytes({"a", "bc"}));
}

TEST(SeedProofMessage, RefusesEveryMalformedShape) {
  auto with = [](Bytes b, std::initializer_list<std::uint8_t> extra) {
    b.insert(b.end(), extra);
    return b;
  };
  // Clamps at zero, as subtracting more than the size would wrap to a huge unsigned length.
  auto cut = [](Bytes b, std::size_t n) {
    b.resize(b.size() > n ? b.size() - n : 0);
    return b;
  };
  // The accepted size for tags 0 and 1 is 33 bytes, tag included; these four buffers sit one byte
  // to either side of it.
  Bytes tag0_32{0x00};
  put_n(tag0_32, 31, 1);
  Bytes tag1_34{0x01};
  put_n(tag1_34, 33, 1);
  Bytes tag0_34{0x00};
  put_n(tag0_34, 33, 1);
  Bytes tag1_32{0x01};
  put_n(tag1_32, 31, 1);
  Bytes bad_utf8 = offer_bytes({std::string("o\xff" "s", 3)});
  // A two-byte encoding of '/', which UTF-8 requires in its one-byte form. A check that looks only
  // at lead and continuation bit patterns would let it through.
  Bytes overlong = offer_bytes({std::string("\xc0\xaf", 2)});
  Bytes name_past_end = offer_bytes({});
  name_past_end[36] = 1;  // one name announced
  // The name claims 10 bytes but only 5 follow.
  put_u32(name_past_end, 10);
  put(name_past_end, "short");
  // Announces 4294967295 names with no bytes behind them, so the count cannot be believed before
  // the data is there.
  Bytes huge_count = offer_bytes({});
  huge_count[33] = huge_count[34] = huge_count[35] = huge_count[36] = 0xff;

  // Each entry aims at one reason for refusal. Cutting 4 bytes from the "ops" offer removes the
  // name and one byte of its length, leaving 3 of 4. The buffer of 33 bytes of 0xff has a size
  // that tags 0 and 1 accept, so its tag has to be what fails.
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"unknown tag 4", Bytes{0x04, 0, 0, 0, 0}},
      {"unknown tag 255", Bytes(33, 0xff)},
      {"tag 0 of 32 bytes", tag0_32},
      {"tag 0 of 34 bytes", tag0_34},
      {"tag 1 of 32 bytes", tag1_32},
      {"tag 1 of 34 bytes", tag1_34},
      {"offer of 36 bytes", cut(offer_bytes({}), 1)},
      {"offer with a trailing byte", with(offer_bytes({"ops"}), {0})},
      {"offer cut inside a name", cut(offer_bytes({"ops"}), 1)},
      {"offer cut inside a length", cut(offer_bytes({"ops"}), 4)},
      {"offer name running past the end", name_past_end},
      {"offer name not UTF-8", bad_utf8},
      {"offer name overlong UTF-8", overlong},
      {"offer counting names it lacks", huge_count},
      {"proof set of 4 bytes", Bytes{0x03, 0, 0, 0}},
      {"proof set counting 3", proof_set_bytes(3, 3)},
      {"proof set counting 3, no entries", proof_set_bytes(3, 0)},
      {"proof set short of its entries", proof_set_bytes(2, 1)},
      {"proof set cut inside an entry", cut(proof_set_bytes(1, 1), 1)},
      {"proof set with a trailing byte", with(proof_set_bytes(1, 1), {0})},
      {"empty proof set with a trailing byte", with(proof_set_bytes(0, 0), {0})},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_FALSE(decode_message(bytes).has_value()) << name;
  }
  // The count-3 case of the format: 120 well-formed bytes after it do not help.
  EXPECT_EQ(proof_set_bytes(3, 3).size(), 5u + 120u);
}

// The key as the definition builds it: HKDF-SHA-256 without salt (32 zero bytes) over
// the seed, one expand block with the info string.
MeshKey key_by_definition(std::span<const std::uint8_t> seed, std::string_view name, std::uint64_t epoch) {
  Bytes info;
  put(info, "qel-core/mesh/mk/v1");
  // The length prefix marks where the name ends, so name bytes cannot be read as part of the epoch
  // that follows.
  put_u32(info, static_cast<std::uint32_t>(name.size()));
  put(info, name);
  put_u64(info, epoch);
  // The HKDF block counter for the first block. SHA-256 yields 32 bytes, so a 32-byte key needs no
  // second block.
  info.push_back(0x01);
  std::array<std::uint8_t, 32> zeros{};
  auto prk = crypto::hmac_sha256(zeros, std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
  return MeshKey(crypto::hmac_sha256(prk, std::string_view(reinterpret_cast<const char*>(info.data()), info.size())));
}

std::string hex_of(const MeshKey& k) { return crypto::hex::lower(k.span()); }

TEST(MeshKey, FollowsTheDerivation) {
  std::array<std::uint8_t, 20> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
  auto k = derive_mesh_key(seed, "ops", 5);
  ASSERT_TRUE(k.has_value());
  // Worked out separately from the same definition.
  EXPECT_EQ(hex_of(*k), "b054a2be6436704268cc98fa1c5f3045ca2052aa1011d27e624188a6f1b7a862");

  struct Case {
    Bytes seed;
    std::string name;
    std::uint64_t epoch;
  };
  // Covers the smallest and largest epochs, an empty name, a name whose byte length (9) exceeds
  // its character count (7), and seeds of 16 and 0 bytes. An empty seed must still yield a key,
  // not an error.
  const Case cases[] = {
      {Bytes(seed.begin(), seed.end()), "ops", 0},
      {Bytes(seed.begin(), seed.end()), "", 1},
      {Bytes(seed.begin(), seed.end()), "ünïcode", 0xffffffffffffffffULL},
      {Bytes(16, 0x42), "short seed", 3},
      {Bytes(), "no seed", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = derive_mesh_key(c.seed, c.name, c.epoch);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(hex_of(*got), hex_of(key_by_definition(c.seed, c.name, c.epoch)));
  }
  // Another epoch or another name gives another key.
  EXPECT_NE(hex_of(*derive_mesh_key(seed, "ops", 6)), hex_of(*k));
  EXPECT_NE(hex_of(*derive_mesh_key(seed, "opt", 5)), hex_of(*k));
}

// The four 32-byte fields get different fills; with equal ones, the swapped-ids and swapped-nonces
// cases would leave the transcript unchanged and prove nothing.
ProofTranscript sample_transcript() {
  return {"ops", 5, filled<32>(0x11), filled<32>(0x22), filled<32>(0x33), filled<32>(0x44)};
}

TEST(ProofTag, IsTheHmacOfTheTranscript) {
  std::array<std::uint8_t, 20> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
  auto key = *derive_mesh_key(seed, "ops", 5);
  ProofTag tag = seed_proof_mac(sample_transcript(), key, Role::Dialer);
  EXPECT_EQ(crypto::hex::lower(tag), "d3f9e0ea2edae7bc271341d9c8b091f345bda9c353ae8ff683831f4d666bba05");
  EXPECT_TRUE(verify_mac(sample_transcript(), key, Role::Dialer, tag));
}

TEST(ProofTag, VerifiesOnlyTheExactTranscriptKeyAndRole) {
  std::array<std::uint8_t, 20> seed = filled<20>(0x07);
  auto key = *derive_mesh_key(seed, "ops", 5);
  const ProofTranscript t = sample_transcript();
  const ProofTag dialer_tag = seed_proof_mac(t, key, Role::Dialer);
  const ProofTag acceptor_tag = seed_proof_mac(t, key, Role::Acceptor);
  EXPECT_TRUE(verify_mac(t, key, Role::Dialer, dialer_tag));
  EXPECT_TRUE(verify_mac(t, key, Role::Acceptor, acceptor_tag));
  // A tag reflected back to the other role does not verify.
  EXPECT_FALSE(verify_mac(t, key, Role::Acceptor, dialer_tag));
  EXPECT_FALSE(verify_mac(t, key, Role::Dialer, acceptor_tag));

  // Keys of the next epoch of the same seed, and of another subnet with the same seed.
  EXPECT_FALSE(verify_mac(t, *derive_mesh_key(seed, "ops", 6), Role::Dialer, dialer_tag));
  EXPECT_FALSE(verify_mac(t, *derive_mesh_key(seed, "dev", 5), Role::Dialer, dialer_tag));

  // Works on a copy, so each case differs from the original transcript by its own change alone.
  // "opz" keeps the length of "ops", so the name's content has to count and not just its size.
  auto changed = [&](auto change) {
    ProofTranscript c = t;
    change(c);
    return c;
  };
  const std::pair<const char*, ProofTranscript> others[] = {
      {"ids swapped", changed([](ProofTranscript& c) { std::swap(c.dialer_id, c.acceptor_id); })},
      {"nonces swapped", changed([](ProofTranscript& c) { std::swap(c.dialer_nonce, c.acceptor_nonce); })},
      {"epoch", changed([](ProofTranscript& c) { c.epoch = 6; })},
      {"name", changed([](ProofTranscript& c) { c.subnet = "opz"; })},
      {"one nonce byte", changed([](ProofTranscript& c) { c.acceptor_nonce[31] ^= 1; })},
  };
  for (const auto& [what, other] : others) {
    EXPECT_NE(seed_proof_mac(other, key, Role::Dialer), dialer_tag) << what;
    EXPECT_FALSE(verify_mac(other, key, Role::Dialer, dialer_tag)) << what;
  }

  // Every flipped byte is refused, and so is any other length, even with a matching prefix.
  for (std::size_t i = 0; i < dialer_tag.size(); ++i) {
    ProofTag bad = dialer_tag;
    bad[i] ^= 0x80;
    EXPECT_FALSE(verify_mac(t, key, Role::Dialer, bad)) << i;
  }
  // Lengths of 31, 33 and 0 bytes. A comparison over only the shorter length would accept all
  // three, the empty one without looking at a single byte.
  Bytes shorter(dialer_tag.begin(), dialer_tag.end() - 1);
  Bytes longer(dialer_tag.begin(), dialer_tag.end());
  longer.push_back(0);
  EXPECT_FALSE(verify_mac(t, key, Role::Dialer, shorter));
  EXPECT_FALSE(verify_mac(t, key, Role::Dialer, longer));
  EXPECT_FALSE(verify_mac(t, key, Role::Dialer, Bytes{}));
}

}  // namespace
}  // namespace qel::net::seedproof
