#include "net/codeseal/codeseal.hpp"

#include <gtest/gtest.h>

namespace qel::net::codeseal {
namespace {

store::Seed seed_of(std::uint8_t v) {
  store::Seed s{};
  s.fill(v);
  return s;
}

const std::array<std::uint8_t, 4> kRoute = {0xde, 0xad, 0xbe, 0xef};
const std::array<std::uint8_t, 10> kToken = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// Frozen: computed by an independent implementation of HKDF, HMAC and ChaCha20.
TEST(CodeSealTest, SealIsFixed) {
  EXPECT_EQ(seal_knock_code({seed_of(7)}, kRoute, kToken), "qelkc_csjumjhnlfokkfhnnpozfw6ekdmabeg56qua");
  auto three = seal_knock_code({seed_of(7), seed_of(8), seed_of(9)}, kRoute, kToken);
  EXPECT_EQ(three,
            "qelkc_csjumjhnlfokkfhnnpozfw6ekdmabeg56quljmouvhav2gsphsfwxqkg3m2boteghwngyqlzcdgvwimjtxt6xqusojvarmgsbvrn"
            "madyda");
  EXPECT_EQ(three.size(), 112u);
  EXPECT_EQ(seal_knock_code({seed_of(7), seed_of(8)}, kRoute, kToken).size(), 6u + 71u);
}

TEST(CodeSealTest, EachSeedOpensItsOwnEntry) {
  std::vector<store::Seed> seeds = {seed_of(7), seed_of(8), seed_of(9)};
  auto entries = parse_sealed_code(seal_knock_code(seeds, kRoute, kToken));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  for (std::size_t s = 0; s < seeds.size(); ++s)
    for (std::size_t e = 0; e < entries->size(); ++e) {
      auto plain = open_knock_code(seeds[s], (*entries)[e]);
      EXPECT_EQ(plain.has_value(), s == e) << s << "/" << e;
      if (plain) {
        EXPECT_EQ(route_hex(*plain), "deadbeef");
        EXPECT_EQ(token_hex(*plain), "0102030405060708090a");
      }
    }
  for (auto& e : *entries) EXPECT_FALSE(open_knock_code(seed_of(1), e));
}

TEST(CodeSealTest, AnyFlippedBitFailsToOpen) {
  auto e = (*parse_sealed_code(seal_knock_code({seed_of(7)}, kRoute, kToken)))[0];
  for (std::size_t byte = 0; byte < kEntryLen; ++byte) {
    auto bad = e;
    bad[byte] ^= 0x10;
    EXPECT_FALSE(open_knock_code(seed_of(7), bad)) << byte;
  }
}

TEST(CodeSealTest, ParsingIsStrict) {
  std::string body = "csjumjhnlfokkfhnnpozfw6ekdmabeg56qua";
  std::string upper = body;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(parse_sealed_code("qelkc_" + body));
  EXPECT_EQ(parse_sealed_code("qelkc_" + upper), parse_sealed_code("qelkc_" + body));
  EXPECT_FALSE(parse_sealed_code("qelkc_"));
  EXPECT_FALSE(parse_sealed_code("QELKC_" + body));
  EXPECT_FALSE(parse_sealed_code("qelkc_" + body.substr(0, 35) + "1"));  // '1' is not base32
  EXPECT_FALSE(parse_sealed_code("qelkc_" + body.substr(0, 35) + "b"));  // non-zero unused bits
  EXPECT_FALSE(parse_sealed_code("qelkc_" + body + "a"));                // 23 bytes
  EXPECT_FALSE(parse_sealed_code("qelkc"));
  EXPECT_TRUE(is_sealed_code("qelkc_"));
  EXPECT_FALSE(is_sealed_code("qelk"));
  EXPECT_FALSE(is_sealed_code("xqelkc_"));
}

}  // namespace
}  // namespace qel::net::codeseal
