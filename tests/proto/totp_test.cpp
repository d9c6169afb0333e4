/*
 * Checks one-time codes against the published HOTP and TOTP vectors, then the layers built on
 * them: the acceptance window, trimming of pasted codes, the provisioning URI and the displayed
 * expiry time. Every code comes from one fixed seed and an explicit time, so no result depends on
 * the clock. The expiry test changes the process-wide TZ variable and restores it at the end.
 */
#include "proto/totp.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace qel::proto::totp {
namespace {

// The seed of the published test vectors: the ASCII digits "12345678901234567890".
Seed rfc_seed() {
  Seed s{};
  const char* digits = "12345678901234567890";
  // Stops at 20, so the literal's terminating zero is not copied.
  for (int i = 0; i < 20; ++i) s[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(digits[i]);
  return s;
}

TEST(Totp, HotpMatchesRfc4226AppendixD) {
  const std::uint32_t expected[] = {755224, 287082, 359152, 969429, 338314, 254676, 287922, 162583, 399871, 520489};
  for (std::uint64_t c = 0; c < 10; ++c) EXPECT_EQ(hotp(rfc_seed(), c, 6), expected[c]) << "counter " << c;
  // With zero digits the modulus is 10^0 = 1, which leaves 0 for every counter.
  EXPECT_EQ(hotp(rfc_seed(), 1, 0), 0u);
}

TEST(Totp, CodesMatchRfc6238CutToSixDigits) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
  };
  // Time 59 falls in step 59 / 30 = 1, hence the same 287082 as counter 1 above.
  for (auto [t, code] : cases) EXPECT_EQ(current_code(rfc_seed(), t), code) << "time " << t;
}

TEST(Totp, WindowTakesNeighbourStepsAndExactTextOnly) {
  const Seed s = rfc_seed();
  const std::uint64_t now = 1111111111;  // step 37037037
  const std::uint64_t step = now / 30;
  struct Case {
    std::string candidate;
    bool ok;
  } cases[] = {
      {step_code(s, step), true},
      {step_code(s, step - 1), true},
      {step_code(s, step + 1), true},
      {step_code(s, step - 2), false},
      {step_code(s, step + 2), false},
      {" " + step_code(s, step), false},
      {step_code(s, step) + "\n", false},
      {"50471", false},  // the current code without its leading zero
      {"", false},
  };
  ASSERT_EQ(step_code(s, step), "050471");
  for (const auto& c : cases) EXPECT_EQ(code_in_window(s, c.candidate, now), c.ok) << "'" << c.candidate << "'";
}

TEST(Totp, WindowAtTheStartOfTimeChecksStepZeroAndOne) {
  const Seed s = rfc_seed();
  // Time 5 lies in step 0, which has no step before it; subtracting 1 from an unsigned step would
  // wrap around.
  EXPECT_TRUE(code_in_window(s, step_code(s, 0), 5));
  EXPECT_TRUE(code_in_window(s, step_code(s, 1), 5));
  EXPECT_FALSE(code_in_window(s, step_code(s, 2), 5));
}

TEST(Totp, PastedCodesLoseTheirWhiteSpace) {
  for (std::string_view pasted : {"123456", " 123456", "123456 ", "123456\n", "\t123456\r\n"})
    EXPECT_EQ(trim_code(pasted), "123456") << pasted;
  EXPECT_EQ(trim_code(" 12 34 "), "12 34");
  EXPECT_EQ(trim_code("  \n"), "");
}

TEST(Totp, ProvisioningUri) {
  // The 20 seed bytes are 160 bits, exactly 32 base32 characters, so the secret needs no padding.
  EXPECT_EQ(provisioning_uri(rfc_seed(), "qel", "lab"),
            "otpauth://totp/qel:lab?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=qel&algorithm=SHA1&digits=6"
            "&period=30");
  EXPECT_EQ(provisioning_uri(rfc_seed(), "qel", "lab (admin)").substr(0, 30), "otpauth://totp/qel:lab%20%28ad");
  EXPECT_EQ(percent_encode("a-b.c_d~e f"), "a-b.c_d~e%20f");
  // Encoding works byte by byte: é is C3 A9 in UTF-8 and gives two escapes.
  EXPECT_EQ(percent_encode("é/:"), "%C3%A9%2F%3A");
}

TEST(Totp, ExpiryIsTheEndOfTheNextStepInLocalTime) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; afterwards old only tells
  // whether TZ was set at all.
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::uint64_t noon = 1700049600;  // 12:00:00 UTC
  // Noon starts a step, so the next one ends at noon + 60. From noon + 30 that end is noon + 90,
  // still shown as 12:01 because seconds are dropped.
  EXPECT_EQ(expiry_clock_text(noon + 29), "12:01");
  EXPECT_EQ(expiry_clock_text(noon + 59), "12:01");
  EXPECT_EQ(expiry_clock_text(noon + 60), "12:02");
  EXPECT_EQ(expiry_clock_text(1000), "00:17");  // the instant 1050
  // No clock time can be given for this instant, so a placeholder of the same width is expected.
  EXPECT_EQ(expiry_clock_text(UINT64_MAX), "??:??");
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace qel::proto::totp
