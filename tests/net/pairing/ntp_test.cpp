// The ceremony clock against a fake NTP server on 127.0.0.1, and with NTP off.
#include "net/pairing/ntp.hpp"

#include <gtest/gtest.h>

#include "support/env.hpp"
#include "support/fake_ntp.hpp"

namespace qel::net::ntp {
namespace {

using test::FakeNtpServer;

// The tests compare the whole captured output with these lines, so the final newline counts and
// any extra line fails.
constexpr std::string_view kUncorrected =
    "NTP_TOTP_UNCORRECTED: all NTP servers unreachable \u2014 ceremony clock = raw system clock\n";
constexpr std::string_view kCorrected = "NTP_TOTP_CORRECTED: NTP reachable again \u2014 ceremony clock re-synced\n";

std::string offset_line(std::int64_t off) {
  return "NTP_TOTP_OFFSET: ceremony clock corrected by " + std::to_string(off) +
         "s (system clock skewed; OS clock untouched)\n";
}

// The offset cache and the memory of which line was last printed outlive a single test, so both
// ends of each test reset them.
class NtpTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_state(); }
  void TearDown() override { reset_state(); }
  // The offset, and what the call wrote to standard error.
  std::pair<std::int64_t, std::string> offset_with_lines() {
    ::testing::internal::CaptureStderr();
    auto off = ceremony_offset();
    return {off, ::testing::internal::GetCapturedStderr()};
  }
};

// Two separate memories are at work: the cache silences the second call, and after invalidate()
// empties it, the remembered "uncorrected" state still keeps the line from being repeated.
TEST_F(NtpTest, OffIsUncorrectedOnceUntilTheCacheExpires) {
  test::ScopedEnv env("QEL_NTP_SERVER", "off");
  auto [off, lines] = offset_with_lines();
  EXPECT_EQ(off, 0);
  EXPECT_EQ(lines, kUncorrected);
  auto [off2, lines2] = offset_with_lines();
  EXPECT_EQ(off2, 0);
  EXPECT_EQ(lines2, "");
  // An offset of 0 can mean "no answer" or "clock is right"; the corrected flag tells them apart.
  EXPECT_FALSE(offset_status().corrected);
  // A fresh computation that still has no answer says nothing new either.
  invalidate();
  EXPECT_EQ(offset_with_lines().second, "");
}

TEST_F(NtpTest, ServerInTimeGivesNoCorrection) {
  FakeNtpServer ntp;
  test::ScopedEnv env("QEL_NTP_SERVER", ntp.address().c_str());
  auto [off, lines] = offset_with_lines();
  // The fake's second and ours may straddle a boundary.
  EXPECT_TRUE(off == 0 || off == -1) << off;
  // A zero offset prints nothing, while -1, seen when our second ticks over after the server's
  // answer, is reported like any other correction.
  EXPECT_EQ(lines, off == 0 ? std::string() : offset_line(off));
  EXPECT_TRUE(offset_status().corrected);
  EXPECT_EQ(ntp.requests(), 1u);
}

TEST_F(NtpTest, SkewedServersCorrectTheCeremonyClock) {
  for (std::int64_t skew : {75, -10}) {
    // Without this, the second round would reuse the offset cached for 75 and never ask its own
    // server.
    reset_state();
    FakeNtpServer ntp;
    ntp.set_offset(skew);
    test::ScopedEnv env("QEL_NTP_SERVER", ntp.address().c_str());
    auto [off, lines] = offset_with_lines();
    EXPECT_TRUE(off == skew || off == skew - 1) << off;
    EXPECT_EQ(lines, offset_line(off));
    // The cached offset is read without asking again.
    auto raw_step = static_cast<std::uint64_t>(std::time(nullptr)) / 30;
    auto step = ceremony_now() / 30;
    // 75 seconds are two and a half 30-second steps, so the result is 2 or 3 steps ahead: 10 s
    // into a step gives 85, two steps on, and 20 s gives 95, three on. For -10 it is the same step
    // or the one before.
    if (skew > 0) EXPECT_TRUE(step == raw_step + 2 || step == raw_step + 3) << step - raw_step;
    else EXPECT_TRUE(step + 1 == raw_step || step == raw_step) << raw_step - step;
    EXPECT_EQ(ntp.requests(), 1u);
  }
  EXPECT_NE(offset_line(-10).find("by -10s"), std::string::npos);
}

TEST_F(NtpTest, NoAnswerThenAnAnswerAlternatesTheLines) {
  FakeNtpServer ntp;
  ntp.set_mode(FakeNtpServer::Mode::Silent);
  ntp.set_offset(100);
  test::ScopedEnv env("QEL_NTP_SERVER", ntp.address().c_str());
  auto [off, lines] = offset_with_lines();
  EXPECT_EQ(off, 0);
  EXPECT_EQ(lines, kUncorrected);
  // The silent server did get the query, and was asked once without a retry.
  EXPECT_EQ(ntp.requests(), 1u);

  ntp.set_mode(FakeNtpServer::Mode::Answer);
  invalidate();
  // The failed result was cached too, hence the invalidate() before this call. The "reachable
  // again" line precedes the offset line and appears because the uncorrected line was printed
  // earlier.
  auto [off2, lines2] = offset_with_lines();
  EXPECT_TRUE(off2 == 100 || off2 == 99);
  EXPECT_EQ(lines2, std::string(kCorrected) + offset_line(off2));
  EXPECT_TRUE(offset_status().corrected);
}

TEST_F(NtpTest, BrokenRepliesAreNoAnswer) {
  for (auto mode : {FakeNtpServer::Mode::Short, FakeNtpServer::Mode::ZeroTime}) {
    FakeNtpServer ntp;
    ntp.set_mode(mode);
    EXPECT_EQ(query_server(ntp.address(), std::chrono::milliseconds(1500)), std::nullopt);
    EXPECT_EQ(ntp.requests(), 1u);
  }
  FakeNtpServer good;
  good.set_offset(1000);
  auto secs = query_server(good.address(), std::chrono::milliseconds(1500));
  ASSERT_TRUE(secs);
  // query_server returns the server's time in Unix seconds, not a difference. With the fake 1000 s
  // ahead, 900 leaves ample slack for delay.
  EXPECT_GT(*secs, static_cast<std::uint64_t>(std::time(nullptr)) + 900);
}

TEST_F(NtpTest, ServerTextsThatDoNotResolveAreNoAnswer) {
  for (const char* v : {"127.0.0.1", "", "[::1]", ":123"}) {
    // The uncorrected line is printed once per state, so without a reset the later texts would
    // give empty output.
    reset_state();
    test::ScopedEnv env("QEL_NTP_SERVER", v);
    auto [off, lines] = offset_with_lines();
    EXPECT_EQ(off, 0) << v;
    EXPECT_EQ(lines, kUncorrected) << v;
  }
}

TEST_F(NtpTest, DisabledAsksNobody) {
  FakeNtpServer ntp;
  test::ScopedEnv env("QEL_NTP_SERVER", ntp.address().c_str());
  // The switch overrides a server that would answer: no request goes out, and the result is
  // reported like an unreachable server.
  set_enabled(false);
  auto [off, lines] = offset_with_lines();
  EXPECT_EQ(off, 0);
  EXPECT_EQ(lines, kUncorrected);
  EXPECT_EQ(ntp.requests(), 0u);
}

}  // namespace
}  // namespace qel::net::ntp
