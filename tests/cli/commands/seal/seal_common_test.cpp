/*
 * Checks the two decisions around a seal that need no daemon: which subnet it is bound to, and
 * what output, exit code and error line a ceremony reply becomes.
 */
#include "cli/commands/seal/seal_common.hpp"

#include <gtest/gtest.h>

namespace qel::cli::seal {
namespace {

TEST(SealBindingSubnet, ResolutionRules) {
  struct Case {
    const char* what;
    // An explicit name is used instead of the anchor and never falls back to it: if it fails a
    // check, the result is a refusal.
    std::optional<std::string> explicit_subnet, anchor;
    SubnetSet minter;
    // Unset means no destination has to share the subnet. Once set, the answer must be in both
    // sets, and this holds for an explicit name too.
    std::optional<SubnetSet> destination;
    qel::Result<std::string, SubnetRefusal> want;
  };
  // For anchor a, minter {a, c, d} and destination {b, c, d}, the anchor is not shared, the shared
  // names are c and d, and c comes first. Without a destination the anchor is taken even when the
  // minter set is empty.
  const std::vector<Case> cases = {
      {"explicit member", "b", std::nullopt, {"a", "b"}, std::nullopt, std::string("b")},
      {"explicit non-member, even the anchor", "a", "a", {"b"}, std::nullopt,
       std::unexpected(SubnetRefusal(NotMinterMember{"a"}))},
      {"anchor without any membership", std::nullopt, "a", {}, std::nullopt, std::string("a")},
      {"no anchor", std::nullopt, std::nullopt, {"a"}, std::nullopt, std::unexpected(SubnetRefusal(NoAnchor{}))},
      {"anchor shared with the destination", std::nullopt, "a", {"a", "c"}, SubnetSet{"a", "c"}, std::string("a")},
      {"first shared in byte order", std::nullopt, "a", {"a", "c", "d"}, SubnetSet{"b", "c", "d"}, std::string("c")},
      {"nothing shared", std::nullopt, "a", {"a"}, SubnetSet{"b"}, std::unexpected(SubnetRefusal(NoShared{}))},
      {"explicit the destination lacks", "a", "a", {"a", "b"}, SubnetSet{"b"},
       std::unexpected(SubnetRefusal(NoShared{}))},
      {"explicit both share", "b", "a", {"a", "b"}, SubnetSet{"b"}, std::string("b")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_binding_subnet(c.explicit_subnet, c.anchor, c.minter, c.destination), c.want) << c.what;
}

TEST(SealReplies, OutputOfEachOutcome) {
  using wire::msg::SealCeremonyReply;
  // On success only the token is output; the reply's own words are dropped.
  EXPECT_EQ(mint_reply_output(SealCeremonyReply{"admitted", "seal t minted", "abcdefghjk"}),
            (CommandOutput{"abcdefghjk", 0, ""}));
  // A mint without a token fails although it was admitted, while enrolling has no token to give
  // and succeeds on the same reply.
  EXPECT_EQ(mint_reply_output(SealCeremonyReply{"admitted", "", std::nullopt}),
            (CommandOutput{"", 1,
                           "SEAL_MINT_NO_TOKEN: the ceremony admitted but the reply carried no token — nothing citable "
                           "was returned"}));
  EXPECT_EQ(mint_reply_output(SealCeremonyReply{"throttled", "retry in 2s", std::nullopt}),
            (CommandOutput{"", 1, "retry in 2s"}));
  // With no words in the reply, the error line is built from the outcome in upper case.
  EXPECT_EQ(mint_reply_output(SealCeremonyReply{"refused", "", std::nullopt}), (CommandOutput{"", 1, "SEAL_MINT_REFUSED"}));
  EXPECT_EQ(enroll_reply_output(SealCeremonyReply{"admitted", "", std::nullopt}), (CommandOutput{"", 0, ""}));
  EXPECT_EQ(enroll_reply_output(SealCeremonyReply{"refused", "", std::nullopt}),
            (CommandOutput{"", 1, "SEAL_ENROLL_REFUSED"}));
  // The upper-casing goes beyond ASCII: ß becomes SS, which a byte-wise conversion would not give.
  EXPECT_EQ(enroll_reply_output(SealCeremonyReply{"straße", "", std::nullopt}),
            (CommandOutput{"", 1, "SEAL_ENROLL_STRASSE"}));
}

}  // namespace
}  // namespace qel::cli::seal
