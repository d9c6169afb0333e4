/*
 * Checks Ed25519 keys as hex text and as raw bytes: parsing and its errors, the points accepted as
 * public keys, and the making and wiping of key pairs. from_hex turns literals into bytes without
 * the code under test, so parse_public_key_hex and public_key_from_bytes can be checked
 * separately. The expected values for points and for the seed follow RFC 8032.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <new>
#include <set>
#include <string>

#include "proto/identity.hpp"

using namespace qel::proto::identity;

namespace {

// Expects 64 hex digits and does not check them fully: std::stoi reads a pair such as "1z" as 1
// and throws if a pair has no digit at all. Use it for literals only.
KeyBytes from_hex(std::string_view h) {
  KeyBytes b{};
  for (std::size_t i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(std::stoi(std::string(h.substr(2 * i, 2)), nullptr, 16));
  return b;
}

const std::string k64(64, 'a');

}  // namespace

// The checks run in a fixed order: odd length, bad digits anywhere in the text, byte count, and
// last the curve point. So 63 digits report bad hex, 66 good digits report 33 bytes, and a bad
// pair after 32 good bytes is still bad hex.
TEST(KeyText, ParseFaultsInOrder) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string valid = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  const Case cases[] = {
      {"", "bad length: expected 32 bytes, got 0"},
      {std::string(63, 'a'), "invalid hex"},  // odd length wins over the length check
      {std::string(66, 'a'), "bad length: expected 32 bytes, got 33"},
      {std::string(62, 'a'), "bad length: expected 32 bytes, got 31"},
      {"zz", "invalid hex"},
      {"00", "bad length: expected 32 bytes, got 1"},
      {valid + "\n", "invalid hex"},                     // odd
      {valid.substr(0, 63) + "\n", "invalid hex"},       // even, last pair bad
      {" " + valid.substr(1), "invalid hex"},            // not trimmed
      {"0x" + valid.substr(2), "invalid hex"},
      {valid + "zz", "invalid hex"},                     // a bad pair beyond 32 bytes still is bad hex
      {"0200000000000000000000000000000000000000000000000000000000000000", "invalid ed25519 public key"},
  };
  for (const Case& c : cases) {
    auto r = parse_public_key_hex(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    EXPECT_EQ(fmt_key_parse_error(r.error()), c.message);
  }
}

TEST(KeyText, ErrorVariantsAndDebugForms) {
  auto e = parse_public_key_hex(std::string(62, '0')).error();
  // The extra parentheses are needed because the preprocessor would take the comma in {32, 31} for
  // one between macro arguments.
  EXPECT_EQ(e, (KeyParseError{KeyParseError::BadLength{32, 31}}));
  EXPECT_EQ(e.debug(), "BadLength { expected: 32, got: 31 }");
  EXPECT_EQ(parse_public_key_hex("zz").error().debug(), "BadHex");
  EXPECT_EQ(KeyParseError{KeyParseError::BadPublicKey{}}.debug(), "BadPublicKey");
}

// Case is accepted in either form but not preserved, so compare keys by their bytes or by to_hex,
// not by the text they were read from.
TEST(KeyText, UpperCaseReadsAndWritesBackLowerCase) {
  const std::string lower = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto k = parse_public_key_hex(upper);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(to_hex(*k), lower);
  EXPECT_EQ(k->bytes(), from_hex(lower));
}

TEST(KeyText, ToHexTakesAnyBytes) {
  EXPECT_EQ(to_hex(KeyBytes{}), std::string(64, '0'));
  KeyBytes b{};
  // The bytes run 0f, 17, 1f and so on up to ff, and the last one, 31 * 8 + 15 = 263, wraps to 07.
  // Both 0f and 07 show that a small byte keeps its leading zero.
  for (std::size_t i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(i * 8 + 0x0f);
  const std::string h = to_hex(b);
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(h.substr(0, 8), "0f171f27");
  EXPECT_EQ(h.substr(56), "eff7ff07");
  KeyBytes ff;
  ff.fill(0xff);
  EXPECT_EQ(to_hex(ff), std::string(64, 'f'));
}

// Every encoding that decodes under RFC 8032 is a key, including the small-order and
// mixed-order points that stricter validators refuse.
TEST(PublicKey, AcceptsEveryDecodablePoint) {
  // An encoding is y in little-endian order with the sign of x in the top bit of the last byte.
  // The pairs that differ just in that byte, such as 05 and 85, are therefore the same y with
  // opposite x.
  const char* accepted[] = {
      "5866666666666666666666666666666666666666666666666666666666666666",  // base point
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",  // RFC 8032 test 1
      "0100000000000000000000000000000000000000000000000000000000000000",  // identity
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
      "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
      "0000000000000000000000000000000000000000000000000000000000000080",  // order 4
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",  // order 8
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",  // order 8
      "5252cc0a7f208133b620acbd4537eba2a4123bf0a8c2e4f980c3b31bb69765ea",  // base + order 4
  };
  for (const char* h : accepted) {
    EXPECT_TRUE(public_key_from_bytes(from_hex(h)).has_value()) << h;
    EXPECT_TRUE(parse_public_key_hex(h).has_value()) << h;
  }
}

TEST(PublicKey, RefusesWhatDoesNotDecode) {
  // Each point must have a single encoding. y = p would be a second form of 0 and p + 1 a second
  // form of 1, and a set sign has no meaning when x is 0. All of these must be refused and not
  // reduced to the accepted form.
  const char* refused[] = {
      "0200000000000000000000000000000000000000000000000000000000000000",  // y = 2 has no x
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = 2^255 - 1
      "0100000000000000000000000000000000000000000000000000000000000080",  // x = 0, sign set
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // x = 0, sign set
  };
  for (const char* h : refused) {
    auto r = public_key_from_bytes(from_hex(h));
    ASSERT_FALSE(r.has_value()) << h;
    EXPECT_EQ(r.error().message(), "invalid ed25519 public key");
  }
}

TEST(KeyPair, DerivesRfc8032PublicKeyFromSeed) {
  const KeyBytes seed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const KeyPair a = keypair_from_seed(seed);
  const KeyPair b = keypair_from_seed(seed);
  EXPECT_EQ(to_hex(a.public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(a.public_key(), b.public_key());
  // secret() gives back the 32-byte seed itself, not the hash that signing derives from it, so it
  // can be stored and passed to keypair_from_seed again.
  EXPECT_TRUE(std::equal(a.secret().begin(), a.secret().end(), seed.begin()));
}

TEST(KeyPair, GeneratedPairsAreFreshAndValid) {
  std::set<std::string> secrets;
  for (int i = 0; i < 20; ++i) {
    const KeyPair kp = generate_keypair();
    secrets.insert(to_hex(kp.secret()));
    EXPECT_TRUE(public_key_from_bytes(kp.public_key().bytes()).has_value());
    // Deriving the pair again from its secret ties the two halves together. A public key that was
    // valid but belonged to another secret would pass the check above.
    EXPECT_EQ(keypair_from_seed(kp.secret()).public_key(), kp.public_key());
  }
  EXPECT_EQ(secrets.size(), 20u);
}

TEST(KeyPair, SecretIsZeroedOnDestruction) {
  const KeyPair src = generate_keypair();
  // The pair is built in a raw buffer so that its bytes can still be looked at after the
  // destructor has run. The buffer has no destructor of its own, so the explicit call below is the
  // only one for this object.
  alignas(KeyPair) unsigned char storage[sizeof(KeyPair)];
  auto* kp = new (storage) KeyPair(src);
  const auto offset = reinterpret_cast<const unsigned char*>(kp->secret().data()) - storage;
  // This makes the last check meaningful: it shows that the secret really lies inside the object
  // at this offset, so the zeros found later are the result of the destructor.
  ASSERT_TRUE(std::memcmp(storage + offset, src.secret().data(), 32) == 0);
  kp->~KeyPair();
  EXPECT_EQ(std::memcmp(storage + offset, KeyBytes{}.data(), 32), 0);
}
