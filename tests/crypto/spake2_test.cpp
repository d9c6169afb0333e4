#include "crypto/spake2.hpp"

#include <gtest/gtest.h>

#include <string>

#include "crypto/chacha20.hpp"
#include "crypto/ed25519_group.hpp"
#include "crypto/hex.hpp"
#include "crypto/sha1.hpp"

namespace qel::crypto {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

group::Point point_hex(std::string_view h) {
  group::Point p{};
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(std::stoi(std::string(h.substr(2 * i, 2)), nullptr, 16));
  return p;
}

spake2::ByteSource counting_source() {
  return [](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
  };
}

const std::string kIdA = "id of side A";
const std::string kIdB = "id of side B";

spake2::Message message_with(std::uint8_t side, const group::Point& p) {
  spake2::Message m{};
  m[0] = side;
  std::copy(p.begin(), p.end(), m.begin() + 1);
  return m;
}

// The constants are the points their seed texts generate, so they cannot silently be
// another library's pair.
TEST(Spake2Test, MAndNAreTheirSeedsPoints) {
  auto m = group::point_from_seed(spake2::kSeedM);
  auto n = group::point_from_seed(spake2::kSeedN);
  EXPECT_EQ(m.point, spake2::point_m());
  EXPECT_EQ(n.point, spake2::point_n());
  EXPECT_EQ(m.iterations, 21u);
  EXPECT_EQ(n.iterations, 7u);
  EXPECT_EQ(hex::lower(spake2::point_m()), "d048032c6ea0b6d697ddc2e86bda85a33adac920f1bf18e1b0c6d166a5cecdaf");
  EXPECT_EQ(hex::lower(spake2::point_n()), "d3bfb518f44f3430f29d0c92af503865a1ed3281dc69b35dd868ba85f886c4ab");
}

TEST(Spake2Test, SamePasswordAgreesOtherPasswordDoesNot) {
  for (auto [pw_a, pw_b, agree] : {std::tuple{"123456", "123456", true}, {"123456", "123457", false}, {"", "", true}}) {
    auto a = spake2::start(spake2::Side::A, pw_a, bytes(kIdA), bytes(kIdB));
    auto b = spake2::start(spake2::Side::B, pw_b, bytes(kIdA), bytes(kIdB));
    ASSERT_TRUE(a && b);
    auto ma = a->message(), mb = b->message();
    EXPECT_EQ(ma[0], 'A');
    EXPECT_EQ(mb[0], 'B');
    auto ka = spake2::finish(std::move(*a), mb);
    auto kb = spake2::finish(std::move(*b), ma);
    ASSERT_TRUE(ka && kb);
    EXPECT_EQ(*ka == *kb, agree) << pw_a << " / " << pw_b;
  }
}

TEST(Spake2Test, IdentitiesEnterTheKey) {
  auto a = spake2::start(spake2::Side::A, "1", bytes(kIdA), bytes(kIdB));
  auto b = spake2::start(spake2::Side::B, "1", bytes(kIdA), bytes("another B"));
  ASSERT_TRUE(a && b);
  auto ma = a->message(), mb = b->message();
  EXPECT_NE(*spake2::finish(std::move(*a), mb), *spake2::finish(std::move(*b), ma));
}

// A side B whose message is chosen to make the shared point degenerate, or that is not
// a point of the prime-order group, is refused with the layer's text.
TEST(Spake2Test, MalformedPeerMessagesAreRefused) {
  const std::string pw = "654321";
  auto w = spake2::password_scalar(pw);
  auto w_n = *group::mul(w, spake2::point_n());
  auto identity = point_hex("0100000000000000000000000000000000000000000000000000000000000000");
  auto order2 = point_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  auto order4 = point_hex("0000000000000000000000000000000000000000000000000000000000000000");
  auto good = *group::mul_base(group::reduce32(std::array<std::uint8_t, 32>{5}));
  auto torsioned = *group::add(good, order2);
  spake2::Message short_msg{};

  struct Case {
    std::string name;
    std::vector<std::uint8_t> msg;
    std::string text;
  };
  auto v = [](const spake2::Message& m) { return std::vector<std::uint8_t>(m.begin(), m.end()); };
  std::vector<Case> cases = {
      {"empty", {}, "bad message length 0"},
      {"32 bytes", std::vector<std::uint8_t>(short_msg.begin(), short_msg.end() - 1), "bad message length 32"},
      {"34 bytes", [&] { auto m = v(message_with('B', good)); m.push_back(0); return m; }(), "bad message length 34"},
      {"side A's byte", v(message_with('A', good)), "wrong side byte"},
      {"identity", v(message_with('B', identity)), "invalid group element"},
      {"order 2", v(message_with('B', order2)), "invalid group element"},
      {"order 4", v(message_with('B', order4)), "invalid group element"},
      {"torsion component", v(message_with('B', torsioned)), "invalid group element"},
      {"not on the curve", v(message_with('B', point_hex("0200000000000000000000000000000000000000000000000000000000000000"))),
       "invalid group element"},
      {"w times N", v(message_with('B', w_n)), "invalid group element"},
  };
  for (auto& c : cases) {
    auto a = spake2::start(spake2::Side::A, pw, bytes(kIdA), bytes(kIdB));
    ASSERT_TRUE(a);
    auto k = spake2::finish(std::move(*a), c.msg);
    ASSERT_FALSE(k) << c.name;
    EXPECT_EQ(k.error().text, c.text) << c.name;
  }
  // The torsioned point itself still decodes: only the subgroup check stops it.
  EXPECT_TRUE(group::add(torsioned, good).has_value());
  EXPECT_FALSE(group::is_valid_point(torsioned));
}

// Side B's message w·M (from A's point of view the mirror case) is refused on side B.
TEST(Spake2Test, SideBRefusesWTimesM) {
  auto w = spake2::password_scalar("1");
  auto w_m = *group::mul(w, spake2::point_m());
  auto b = spake2::start(spake2::Side::B, "1", bytes(kIdA), bytes(kIdB));
  ASSERT_TRUE(b);
  auto k = spake2::finish(std::move(*b), message_with('A', w_m));
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().text, "invalid group element");
}

// Frozen: the same password and scalar bytes give the same message on every node.
TEST(Spake2Test, MessageFromAGivenScalarIsFixed) {
  auto a = spake2::start(spake2::Side::A, "123456", bytes(kIdA), bytes(kIdB), counting_source());
  auto b = spake2::start(spake2::Side::B, "123456", bytes(kIdA), bytes(kIdB), counting_source());
  ASSERT_TRUE(a && b);
  auto again = spake2::start(spake2::Side::A, "123456", bytes("x"), bytes("y"), counting_source());
  EXPECT_EQ(a->message(), again->message());  // identities enter only the key
  EXPECT_NE(std::vector<std::uint8_t>(a->message().begin() + 1, a->message().end()),
            std::vector<std::uint8_t>(b->message().begin() + 1, b->message().end()));
}

TEST(HashTest, HmacSha1AndChaCha20MatchTheirStandards) {
  // RFC 2202 test case 2.
  auto mac = hmac_sha1(bytes("Jefe"), bytes("what do ya want for nothing?"));
  EXPECT_EQ(hex::lower(mac), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(hex::lower(sha1(bytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // RFC 8439 2.4.2: the keystream of block 1 under key 00..1f.
  ChaChaKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  ChaChaNonce nonce{0, 0, 0, 0, 0, 0, 0, 0x4a, 0, 0, 0, 0};
  std::array<std::uint8_t, 16> ks{};
  chacha20_xor(key, nonce, 1, ks);
  EXPECT_EQ(hex::lower(ks), "224f51f3401bd9e12fde276fb8631ded");
}

}  // namespace
}  // namespace qel::crypto
