#include "crypto/hkdf.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"

namespace qel::crypto {
namespace {

std::vector<std::uint8_t> bytes_of(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

std::vector<std::uint8_t> range(int from, int to) {
  std::vector<std::uint8_t> out;
  for (int b = from; b < to; ++b) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

struct Vector {
  const char* name;
  std::vector<std::uint8_t> salt, ikm, info;
  std::size_t len;
  const char* okm_hex;
};

// RFC 5869, appendix A, test cases 1-3.
TEST(Hkdf, StandardVectors) {
  const std::vector<std::uint8_t> ikm(22, 0x0b);
  const Vector cases[] = {
      {"basic", range(0x00, 0x0d), ikm, range(0xf0, 0xfa), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"long inputs", range(0x60, 0xb0), range(0x00, 0x50), range(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"no salt, no info", {}, ikm, {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> out(c.len);
    ASSERT_TRUE(hkdf_sha256(c.salt, c.ikm, c.info, out).has_value());
    EXPECT_EQ(hex::lower(out), c.okm_hex);
  }
}

// The extract-then-expand definition written out with HMAC, for one block: an empty
// salt is 32 zero bytes, and short or empty key material is taken as it is.
TEST(Hkdf, MatchesTheDefinitionForOneBlock) {
  const std::vector<std::uint8_t> zeros(32, 0);
  const std::vector<std::uint8_t> infos[] = {{}, bytes_of({'x'}), range(0, 40)};
  const std::vector<std::uint8_t> ikms[] = {{}, bytes_of({1, 2, 3}), range(0, 20)};
  for (const auto& ikm : ikms) {
    for (const auto& info : infos) {
      SCOPED_TRACE(std::to_string(ikm.size()) + "/" + std::to_string(info.size()));
      auto prk = hmac_sha256(zeros, std::string_view(reinterpret_cast<const char*>(ikm.data()), ikm.size()));
      std::string msg(info.begin(), info.end());
      msg.push_back('\x01');
      auto want = hmac_sha256(prk, msg);
      std::vector<std::uint8_t> out(32);
      ASSERT_TRUE(hkdf_sha256({}, ikm, info, out).has_value());
      EXPECT_EQ(hex::lower(out), hex::lower(want));
    }
  }
}

TEST(Hkdf, RefusesLengthsOutsideTheStandard) {
  const std::vector<std::uint8_t> ikm(20, 7);
  for (std::size_t len : {std::size_t{0}, std::size_t{255 * 32 + 1}}) {
    std::vector<std::uint8_t> out(len);
    EXPECT_FALSE(hkdf_sha256({}, ikm, {}, out).has_value()) << len;
  }
  std::vector<std::uint8_t> most(255 * 32);
  EXPECT_TRUE(hkdf_sha256({}, ikm, {}, most).has_value());
}

}  // namespace
}  // namespace qel::crypto
