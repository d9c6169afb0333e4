// The subnets one node holds are bounded: one short of the bound leaves room, at the
// bound `subnet create` and `subnet join` are refused in words before anything is
// minted or any member is asked, and the store is left as it was. And a join whose
// member was found late says the code may have expired meanwhile.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>

#include "cli/commands/subnet/elevation.hpp"
#include "cli/commands/subnet/subnet_cmds.hpp"
#include "cli/commands/subnet/subnet_common.hpp"
#include "net/pairing/meet_server.hpp"
#include "store/trust/subnet.hpp"
#include "support/temp_home.hpp"

namespace qel::cli {
namespace {

using net::pairhost::kMaxSubnets;

store::SubnetStore holding(std::size_t n) {
  store::SubnetStore s;
  for (std::size_t i = 0; i < n; ++i)
    s.subnets.push_back({.name = "s" + std::to_string(i), .seed_hex = std::string(40, 'a'), .created = "1"});
  return s;
}

TEST(SubnetBound, RoomUpToTheBoundAndWordsAtIt) {
  EXPECT_EQ(subnet_bound_refusal(holding(0), "lab", false), std::nullopt);
  EXPECT_EQ(subnet_bound_refusal(holding(kMaxSubnets - 1), "lab", true), std::nullopt);
  const std::string bound = std::to_string(kMaxSubnets);
  EXPECT_EQ(subnet_bound_refusal(holding(kMaxSubnets), "lab", false),
            "SUBNET_LIMIT:lab: this node holds " + bound + " subnets, and one node holds at most " + bound +
                " (each keeps meeting points of its own up for joiners) — nothing was created; leave a subnet this "
                "node no longer needs (`qel subnet leave <subnet>`), then create again");
  // A store an older build filled past the bound is told what it holds.
  EXPECT_EQ(subnet_bound_refusal(holding(kMaxSubnets + 3), "lab\nx", true),
            "SUBNET_LIMIT:lab\\nx: this node holds " + std::to_string(kMaxSubnets + 3) +
                " subnets, and one node holds at most " + bound +
                " (each keeps meeting points of its own up for joiners) — no member was contacted; leave a subnet "
                "this node no longer needs (`qel subnet leave <subnet>`), then join again");
}

TEST(SubnetBound, CreateAndJoinAtTheBoundAreRefusedWithNothingChanged) {
  if (!is_elevated()) GTEST_SKIP() << "the trust verbs need an elevated run";
  test::TempHome home;
  ::setenv("NO_COLOR", "1", 1);
  ASSERT_TRUE(store::subnet::save_store(holding(kMaxSubnets)));
  const auto before = store::subnet::load_store();
  const std::pair<const char*, std::function<int()>> verbs[] = {
      {"nothing was created", [] { return cmd_subnet_create("one-more", true, false); }},
      {"no member was contacted", [] { return cmd_subnet_join(std::string("one-more"), std::string("123456"), false); }},
  };
  for (const auto& [said, verb] : verbs) {
    ::testing::internal::CaptureStderr();
    const int code = verb();
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1) << err;
    EXPECT_NE(err.find("SUBNET_LIMIT:one-more: this node holds " + std::to_string(kMaxSubnets) + " subnets"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(said), std::string::npos) << err;
    EXPECT_EQ(store::subnet::load_store(), before);
  }
}

// A code refused once the search had run two steps past the moment it was given is
// told as one that may have expired meanwhile; sooner, it is the usual wrong code.
TEST(SubnetJoinVerdicts, ACodeRefusedAfterALongSearchMayHaveExpired) {
  constexpr std::uint64_t step = 1000 * 30;
  const struct {
    std::uint64_t given, answered;
    bool outlived;
  } cases[] = {
      {step, step, false},           {step + 29, step + 30, false}, {step, step + 59, false},
      {step + 29, step + 60, true},  {step, step + 60, true},       {step, step + 75, true},
      {step + 10, step + 5, false},
  };
  for (const auto& c : cases) {
    const auto text = code_outlived_text("lab", c.given, c.answered);
    EXPECT_EQ(text.has_value(), c.outlived) << c.given << " " << c.answered;
    if (!text) continue;
    EXPECT_EQ(*text, "JOIN_FAIL:lab: the member did not take the code — it was found only " +
                         std::to_string(c.answered - c.given) +
                         " s after the code was given, and a code holds only for its own 30-second step and the "
                         "next, so it may have expired while the member was looked for. Read the CURRENT code off "
                         "the member machine (`qel subnet show-code`) and retry\n");
  }
}

}  // namespace
}  // namespace qel::cli
