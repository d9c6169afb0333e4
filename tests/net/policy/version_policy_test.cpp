// The attach client version policy: which policies apply to an attaching client.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "wire/local/attach_record.hpp"

namespace qel::wire {
namespace {

using msg::AttachClientIdentity;
using msg::AttachClientPolicy;
using msg::AttachIntent;
using Triple = std::array<std::uint64_t, 3>;

// A number may start with 0 only if it is 0 itself, and signs, spaces and prefixes are refused, so
// a version has just one accepted spelling.
TEST(DottedVersion, ParsesExactlyThreeCanonicalNumbers) {
  struct Case {
    std::string text;
    std::optional<Triple> want;
  };
  // Overflow has to be found by value and not by length: 18446744073709551615 is 2^64 - 1 and
  // fits, while the refused number of nines has 20 digits as well.
  const std::vector<Case> cases = {
      {"1.2.3", Triple{1, 2, 3}},
      {"0.0.0", Triple{0, 0, 0}},
      {"10.20.30", Triple{10, 20, 30}},
      {"18446744073709551615.0.1", Triple{18446744073709551615ull, 0, 1}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1..3", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1.02.3", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.2.00", std::nullopt},
      {"1.2.-3", std::nullopt},
      {"+1.2.3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},  // 20 digits, past 64 bits
  };
  // The quotes make a leading or trailing space visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(version::parse_triple(c.text), c.want) << '"' << c.text << '"';
}

TEST(ClientBelowMinimum, EveryConditionMustHold) {
  // Matches a control client on linux below 0.69.0. Each row varies the client or the policy from
  // here, so that one condition decides the result.
  const AttachClientPolicy base{"0.69.0", {"windows", "linux"}, {AttachIntent::Control}, "please update"};
  struct Case {
    const char* name;
    std::string version;
    std::string platform;
    AttachIntent intent;
    AttachClientPolicy policy;
    bool below;
  };
  // Changes a copy, so that one row's edit does not reach base or the other rows.
  auto with = [&](auto change) {
    AttachClientPolicy p = base;
    change(p);
    return p;
  };
  // 0.69.9 is below 0.69.10 only when compared as numbers; as text, 9 sorts after 1. Take is
  // looked up as control, so a policy that lists only take does not match it. A version that does
  // not parse, on either side, means the policy does not apply: 0.068.0 is refused for its leading
  // zero, though read loosely it would be below 0.69.0.
  const std::vector<Case> cases = {
      {"lower patch row", "0.68.9", "linux", AttachIntent::Control, base, true},
      {"equal is not lower", "0.69.0", "linux", AttachIntent::Control, base, false},
      {"components compare as numbers", "0.70.0", "linux", AttachIntent::Control,
       with([](auto& p) { p.minimum_version = "0.69.10"; }), false},
      {"0.69.9 below 0.69.10", "0.69.9", "linux", AttachIntent::Control,
       with([](auto& p) { p.minimum_version = "0.69.10"; }), true},
      {"take counts as control", "0.1.0", "linux", AttachIntent::Take, base, true},
      {"take does not match a take-only policy", "0.1.0", "linux", AttachIntent::Take,
       with([](auto& p) { p.roles = {AttachIntent::Take}; }), false},
      {"viewer not listed", "0.1.0", "linux", AttachIntent::Viewer, base, false},
      {"viewer listed", "0.1.0", "linux", AttachIntent::Viewer,
       with([](auto& p) { p.roles = {AttachIntent::Viewer}; }), true},
      {"platform compared byte for byte", "0.1.0", "Linux", AttachIntent::Control, base, false},
      {"blank reason never applies", "0.1.0", "linux", AttachIntent::Control,
       with([](auto& p) { p.reason = "   "; }), false},
      {"unreadable minimum never applies", "0.1.0", "linux", AttachIntent::Control,
       with([](auto& p) { p.minimum_version = "0.69"; }), false},
      {"unreadable client version", "0.068.0", "linux", AttachIntent::Control, base, false},
      {"no platforms", "0.1.0", "linux", AttachIntent::Control,
       with([](auto& p) { p.platforms.clear(); }), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(version::client_below_minimum(AttachClientIdentity{c.version, c.platform}, c.intent, c.policy),
              c.below)
        << c.name;
}

}  // namespace
}  // namespace qel::wire
