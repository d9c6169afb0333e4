/*
 * Checks one-time codes against known vectors, then what rests on them: verification, the window
 * of rendezvous ids, the provisioning URI and the rendezvous key pair. Seconds divided by 30 give
 * a step, and the step is the HOTP counter, so hotp, code_for_step and current_code must agree for
 * one seed. The cases share rfc_seed, which builds a new value on each call, so they do not depend
 * on their order.
 */
#include "net/pairing/totp.hpp"

#include <gtest/gtest.h>

#include "crypto/hex.hpp"

namespace qel::net::totp {
namespace {

// RFC 4226 Appendix D: the secret "12345678901234567890".
Seed rfc_seed() {
  Seed s{};
  std::string_view t = "12345678901234567890";
  std::copy(t.begin(), t.end(), s.begin());
  return s;
}

TEST(TotpTest, HotpMatchesRfc4226) {
  const std::uint32_t want[] = {755224, 287082, 359152, 969429, 338314, 254676, 287922, 162583, 399871, 520489};
  auto seed = rfc_seed();
  for (std::uint64_t c = 0; c < 10; ++c) EXPECT_EQ(hotp(seed, c, 6), want[c]) << c;
  // With no digits asked for, the modulus is 10^0 = 1, which leaves 0 whatever the hash.
  EXPECT_EQ(hotp(seed, 1, 0), 0u);
  // RFC 6238's SHA-1 vector at T = 59 s, eight digits: 94287082.
  EXPECT_EQ(hotp(seed, 59 / 30, 8), 94287082u);
  // 59 / 30 is step 1, so this is want[1] as text, and also the last six digits of 94287082.
  EXPECT_EQ(current_code(seed, 59), "287082");
  EXPECT_EQ(current_code(seed, 1111111109), code_for_step(seed, 1111111109 / 30));
  // In eight digits this is 07081804. hotp returns a number, so the leading zero is lost here, and
  // padding is left to the functions that return text.
  EXPECT_EQ(hotp(seed, 1111111109 / 30, 8), 7081804u);
}

TEST(TotpTest, CodesAreZeroPaddedToSixDigits) {
  auto seed = rfc_seed();
  // Looks for a value under 1000, whose six-digit text must begin with three zeros. About one
  // counter in a thousand gives one.
  std::uint64_t c = 0;
  while (hotp(seed, c, 6) >= 1000) ++c;
  auto code = code_for_step(seed, c);
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(code.substr(0, 3), "000");
  EXPECT_EQ(std::stoul(code), hotp(seed, c, 6));
}

TEST(TotpTest, VerifyAcceptsOneStepEitherWayAndTrims) {
  auto seed = rfc_seed();
  // 30007 / 30 = 1000, so steps 999 to 1001 are in the window.
  const std::uint64_t t = 30 * 1000 + 7;  // step 1000
  struct Case {
    std::string code;
    bool ok;
  };
  std::vector<Case> cases = {
      {code_for_step(seed, 1000), true},
      {code_for_step(seed, 999), true},
      {code_for_step(seed, 1001), true},
      {code_for_step(seed, 998), false},
      {code_for_step(seed, 1002), false},
      {"  " + code_for_step(seed, 1000) + " ", true},
      {code_for_step(seed, 1000) + "\r\n", true},
      {"\u3000" + code_for_step(seed, 1000), true},  // ideographic space
      {code_for_step(seed, 1000).substr(0, 5), false},
      {code_for_step(seed, 1000) + "0", false},
      {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(verify_code(seed, c.code, t), c.ok) << "'" << c.code << "'";
}

TEST(TotpTest, StepZeroWindowRepeatsItself) {
  auto seed = rfc_seed();
  EXPECT_TRUE(verify_code(seed, code_for_step(seed, 0), 29));
  EXPECT_TRUE(verify_code(seed, code_for_step(seed, 1), 0));
  // The second argument is a step, not seconds. The low end stops at 0, where an unsigned 0 - 1
  // would wrap: step 0 gives 0, 0, 1, and step 9 runs from 8 to 10.
  auto w = pairing::rendezvous_window_ids("lab", 0);
  EXPECT_EQ(w[0], pairing::rendezvous_id("lab", 0));
  EXPECT_EQ(w[1], pairing::rendezvous_id("lab", 0));
  EXPECT_EQ(w[2], pairing::rendezvous_id("lab", 1));
  auto w9 = pairing::rendezvous_window_ids("lab", 9);
  EXPECT_EQ(w9[0], pairing::rendezvous_id("lab", 8));
  EXPECT_EQ(w9[2], pairing::rendezvous_id("lab", 10));
}

TEST(TotpTest, ProvisioningUriEncodesLabelAndSecret) {
  // Twenty bytes are 160 bits, exactly 32 base32 characters, so the secret needs no = padding.
  EXPECT_EQ(provisioning_uri(rfc_seed(), "qel", "lab"),
            "otpauth://totp/qel:lab?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=qel&algorithm=SHA1&digits=6&period=30");
  EXPECT_EQ(percent_encode("my lab"), "my%20lab");
  EXPECT_EQ(percent_encode("caf\u00e9"), "caf%C3%A9");
  // A colon or slash inside a name is escaped, so it cannot be taken for the URI's own separators.
  EXPECT_EQ(percent_encode("a-b.c_d~e:f/g"), "a-b.c_d~e%3Af%2Fg");
  auto uri = provisioning_uri(rfc_seed(), "q l", "\u00fc");
  EXPECT_EQ(uri.substr(0, 30), "otpauth://totp/q%20l:%C3%BC?se");
  EXPECT_NE(uri.find("&issuer=q%20l&"), std::string::npos);
}

// Frozen values (computed independently of this code).
TEST(TotpTest, RendezvousIdAndKeyAreFixed) {
  auto id = pairing::rendezvous_id("lab", 58000000);
  EXPECT_EQ(crypto::hex::lower(id), "5ea68575416e9e32ed9210f1eae4bd1ae7711d0f2abb9d88a2c85ce85b64cefd");
  auto kp = rendezvous_keypair(id);
  EXPECT_EQ(proto::identity::to_hex(kp.public_key()), "f37245c31fe185f02f6bb934628b7f5d48beda8f8be4d77a30d163753b48adde");
  EXPECT_EQ(rendezvous_keypair(pairing::rendezvous_id("lab", 58000000)).public_key(), kp.public_key());
  EXPECT_NE(pairing::rendezvous_id("lab2", 58000000), id);
  EXPECT_NE(pairing::rendezvous_id("lab", 58000001), id);
  EXPECT_NE(rendezvous_keypair(pairing::rendezvous_id("lab", 58000001)).public_key(), kp.public_key());
}

}  // namespace
}  // namespace qel::net::totp
