#include "crypto/hex.hpp"
#include "crypto/sha256.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>


namespace qel::crypto {
namespace {

const std::string kLong = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

struct HashCase {
  std::string input;
  std::string_view hex;
};

const HashCase kHashCases[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {kLong, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownDigests) {
  for (const auto& c : kHashCases) {
    SCOPED_TRACE(c.input.substr(0, 16));
    EXPECT_EQ(hex::lower(sha256(c.input)), c.hex);
  }
}

TEST(Sha256, PiecesHashAsTheirConcatenation) {
  for (const auto& c : kHashCases) {
    for (std::size_t cut : {std::size_t{0}, c.input.size() / 3, c.input.size()}) {
      SCOPED_TRACE(std::to_string(c.input.size()) + " cut at " + std::to_string(cut));
      Sha256 h;
      h.update(std::string_view(c.input).substr(0, cut));
      h.update(std::string_view(c.input).substr(cut));
      EXPECT_EQ(hex::lower(h.final()), c.hex);
    }
  }
}

TEST(Sha256, Be64IsEightBytesMostSignificantFirst) {
  Sha256 h;
  h.update_be64(0x0102030405060708ull);
  EXPECT_EQ(h.final(), sha256(std::string_view("\x01\x02\x03\x04\x05\x06\x07\x08", 8)));
}

TEST(Sha256, FileDigestEqualsDigestOfItsBytes) {
  const auto dir = std::filesystem::temp_directory_path() / ("qel-sha256-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& c : kHashCases) {
    SCOPED_TRACE(c.input.size());
    const auto file = dir / "f";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.input;
    auto d = sha256_file(file);
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(hex::lower(*d), c.hex);
  }
  auto missing = sha256_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(platform::IoKind::NotFound));
  auto directory = sha256_file(dir);
  EXPECT_FALSE(directory);
  std::filesystem::remove_all(dir);
}

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::string key, message;
    std::string_view hex;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      // A key longer than the block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto key = std::span(reinterpret_cast<const std::uint8_t*>(c.key.data()), c.key.size());
    EXPECT_EQ(hex::lower(hmac_sha256(key, c.message)), c.hex);
  }
}

}  // namespace
}  // namespace qel::crypto
