#include "crypto/ed25519.hpp"
#include "crypto/ed25519_group.hpp"
#include "crypto/hex.hpp"

#include <gtest/gtest.h>

#include <string>


namespace qel::crypto::ed25519 {
namespace {

Key key_of(std::string_view hex_text) {
  Key k{};
  for (std::size_t i = 0; i < key_len; ++i) k[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex_text.substr(2 * i, 2)), nullptr, 16));
  return k;
}

TEST(Ed25519, PublicKeyOfSecretMatchesRfc8032) {
  struct Case {
    std::string_view secret, pub;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    const Key secret = key_of(c.secret);
    EXPECT_EQ(hex::lower(public_from_secret(secret)), c.pub);
  }
}

TEST(Ed25519, PointDecoding) {
  struct Case {
    std::string_view enc;
    bool decodes;
  };
  const Case cases[] = {
      {"5866666666666666666666666666666666666666666666666666666666666666", true},   // base point
      {"0100000000000000000000000000000000000000000000000000000000000000", true},   // identity (small order)
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},   // y = p - 1
      {"0200000000000000000000000000000000000000000000000000000000000000", false},  // y = 2 has no x
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p
      {"0100000000000000000000000000000000000000000000000000000000000080", false},  // x = 0, sign bit set
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},  // y = p - 1, sign bit set
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p + 1: the identity, not canonical
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = 2^255 - 1
      {"58666666666666666666666666666666666666666666666666666666666666e6", true},   // minus the base point
      {"0000000000000000000000000000000000000000000000000000000000000000", true},   // y = 0 (order 4)
      {"0000000000000000000000000000000000000000000000000000000000000080", true},   // y = 0, the other x
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enc);
    EXPECT_EQ(decodes_to_point(key_of(c.enc)), c.decodes);
  }
}

// Multiples of the base point plus a point of order 1, 2 or 4 (mixed order among them):
// each decodes, and so does its negation (the sign bit flipped).
TEST(Ed25519, PointsOfAnyOrderDecodeWithEitherSign) {
  const Key torsion[] = {key_of("0100000000000000000000000000000000000000000000000000000000000000"),
                         key_of("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
                         key_of("0000000000000000000000000000000000000000000000000000000000000000"),
                         key_of("0000000000000000000000000000000000000000000000000000000000000080")};
  for (std::uint8_t k : {1, 2, 7, 200}) {
    group::Scalar s{};
    s[0] = k;
    auto kb = group::mul_base(s);
    ASSERT_TRUE(kb);
    for (const auto& t : torsion) {
      auto p = group::add(*kb, t);
      ASSERT_TRUE(p);
      Key neg = *p;
      neg[31] ^= 0x80;
      EXPECT_TRUE(decodes_to_point(*p)) << hex::lower(*p);
      EXPECT_TRUE(decodes_to_point(neg)) << hex::lower(neg);
    }
  }
}

}  // namespace
}  // namespace qel::crypto::ed25519
