/*
 * Checks that bytes become lower-case hex with two digits each, from strings, a 32-byte array and
 * a seed.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "store/util/util.hpp"
#include "store/trust/subnet.hpp"

namespace {

TEST(HexEncode, TwoLowerCaseDigitsPerByte) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The explicit lengths matter: without one, the literal starting with a zero byte would become
  // an empty string.
  const Case cases[] = {
      {"", ""},
      {std::string("\x05", 1), "05"},
      {std::string("\x00\xab\xff", 3), "00abff"},
  };
  for (const auto& c : cases) EXPECT_EQ(qel::store::hex_encode(c.bytes), c.text);
  std::array<std::uint8_t, 32> digest{};
  digest.fill(0xa0);
  std::string want;
  for (int i = 0; i < 32; ++i) want += "a0";
  EXPECT_EQ(qel::store::hex_encode(digest), want);
  qel::store::Seed seed{};
  // A byte below 0x10 shows whether the leading zero is kept.
  seed.fill(0x0c);
  EXPECT_EQ(qel::store::subnet::seed_hex(seed), "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c");
}

}  // namespace
