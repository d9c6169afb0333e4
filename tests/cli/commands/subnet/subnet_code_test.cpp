#include "cli/commands/subnet/subnet_code.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/commands/subnet/qr.hpp"
#include "cli/commands/subnet/subnet_cmds.hpp"
#include "proto/totp.hpp"

namespace qel::cli {
namespace {

store::Seed seed_of(std::uint8_t fill) {
  store::Seed s{};
  s.fill(fill);
  return s;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::size_t columns(const std::string& line) {
  std::size_t n = 0;
  for (unsigned char c : line) n += (c & 0xC0) != 0x80;
  return n;
}

constexpr std::uint64_t kNow = 1700049629;

TEST(SubnetCode, SelectionFailuresGiveTheirVerdictsAndNoBody) {
  struct Case {
    SubnetSeeds selection;
    std::string verdict;
    int code;
  } cases[] = {
      {SeedsAmbiguous{{"lab", "home"}},
       "AMBIGUOUS_SUBNET: this node holds 2 subnets (lab, home) — name one: `qel subnet show-code <name>`", 2},
      {SeedsNoSubnets{}, "NO_SUBNETS: this node belongs to no subnet — mint one with `qel subnet create <name>`", 2},
      {SeedsNoSuchSubnet{"Lab"}, "NO_SUCH_SUBNET:Lab", 2},
      {SeedsAlreadyExists{"lab"}, "SUBNET_EXISTS:lab — already a member; `qel subnet show-code lab` shows its code", 2},
      {SeedsUnusable{"lab"}, "CORRUPT_SEED:lab — stored seed is unreadable; re-pair to re-provision", 1},
  };
  for (const auto& c : cases) {
    auto out = show_subnet_code(c.selection, kNow, Elevation::Elevated);
    EXPECT_EQ(out, (SubnetCodeOutput{c.verdict, std::nullopt, c.code, false}));
  }
}

TEST(SubnetCode, NotElevatedOrUnknownShowsNoCodeEvenWithTheSeedAtHand) {
  for (auto e : {Elevation::NotElevated, Elevation::Unknown}) {
    auto out = show_subnet_code(SeedsResolved{"lab", seed_of(1), std::nullopt}, kNow, e);
    EXPECT_EQ(out.exit_code, 3);
    EXPECT_FALSE(out.body);
    EXPECT_EQ(out.verdict.rfind("ELEVATION_REQUIRED: showing the code for subnet 'lab' off this node needs", 0), 0u);
  }
}

TEST(SubnetCode, ShownCodeBody) {
  const auto seed = seed_of(7);
  auto out = show_subnet_code(SeedsResolved{"lab", seed, std::nullopt}, kNow, Elevation::Elevated);
  EXPECT_EQ(out.verdict, "TOTP:lab (elevated)");
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_FALSE(out.fresh);
  ASSERT_TRUE(out.body);
  auto lines = lines_of(*out.body);
  ASSERT_GT(lines.size(), 4u);
  EXPECT_EQ(lines[0], proto::totp::current_code(seed, kNow));
  EXPECT_EQ(lines[1], proto::totp::provisioning_uri(seed, "qel", "lab"));
  EXPECT_EQ(lines.back(), "Code expires at " + code_expiry_text(kNow) +
                              ". Codes rotate every 30s — re-run for the next one, or scan the QR into your auth app.");
  // Between the URI and the expiry: the picture of the URI, every line as wide.
  auto qr = render_qr(lines[1]);
  ASSERT_TRUE(qr);
  EXPECT_EQ(*out.body, lines[0] + "\n" + lines[1] + "\n" + *qr + "\n" + lines.back() + "\n");
}

TEST(SubnetCode, CreateShowsTheMemberKeyBlockOfAFreshSubnetOnly) {
  const auto seed = seed_of(3);
  SubnetSeeds fresh = SeedsResolved{"lab", seed, seed_of(4)};
  auto out = render_subnet_material(fresh, kNow, Elevation::Elevated, false);
  EXPECT_EQ(out.verdict, "SUBNET CREATED: lab (this node is the sole seed-holder)");
  EXPECT_TRUE(out.fresh);
  ASSERT_TRUE(out.body);
  const std::string head = "--- MEMBER KEY ---\n" + proto::totp::current_code(seed, kNow) + "\n" +
                           proto::totp::provisioning_uri(seed, "qel", "lab") + "\n";
  EXPECT_EQ(out.body->rfind(head, 0), 0u);
  for (const char* part : {"\nWhat this key is for:\n- join new nodes to this subnet from anywhere\n",
                           "- view the key again using `qel subnet show-code [lab]`\n",
                           "- scan the QR above with your auth app to pair again later\n\nRun `qel subnet join lab` on "
                           "other machines to have them join.\nCode expires at "})
    EXPECT_NE(out.body->find(part), std::string::npos) << part;
  EXPECT_EQ(out.body->find(proto::totp::provisioning_uri(seed_of(4), "qel", "lab (admin)")), std::string::npos)
      << "the admin key is not part of the member block";

  auto refused = render_subnet_material(fresh, kNow, Elevation::Unknown, false);
  EXPECT_EQ(refused, (SubnetCodeOutput{"ELEVATION_REQUIRED: creating subnet 'lab' reveals its joining secret — re-run "
                                       "elevated (run as administrator / root)",
                                       std::nullopt, 3, false}));
  // A held subnet is the code display's.
  SubnetSeeds held = SeedsResolved{"lab", seed, std::nullopt};
  EXPECT_EQ(render_subnet_material(held, kNow, Elevation::Elevated, false),
            show_subnet_code(held, kNow, Elevation::Elevated));
}

// How to heal a subnet that captured no mode is told only on a node that holds one.
TEST(SubnetCode, CreateTellsHowToHealAnUncapturedSubnetOnlyWhereThereIsOne) {
  SubnetSeeds fresh = SeedsResolved{"lab", seed_of(3), seed_of(4)};
  const std::string captured =
      "This node captured that mode as its own enforced fallback, exactly as a joining node does.";
  const std::string heal = " A subnet minted by an older build captured nothing — heal one by running `qel api "
                           "access-refresh <subnet>` from that node's engine room.";
  auto plain = render_subnet_material(fresh, kNow, Elevation::Elevated, false);
  ASSERT_TRUE(plain.body);
  EXPECT_TRUE(plain.body->ends_with("\n" + captured + "\n")) << *plain.body;
  auto healing = render_subnet_material(fresh, kNow, Elevation::Elevated, true);
  ASSERT_TRUE(healing.body);
  EXPECT_TRUE(healing.body->ends_with("\n" + captured + heal + "\n")) << *healing.body;
}

TEST(SubnetCode, QrPictureOfAVersionOneCode) {
  auto m = qr_matrix("HELLO");
  ASSERT_TRUE(m) << "the QR encoder could not be loaded";
  ASSERT_EQ(m->size(), 21u);
  // The finder pattern's top row sits in the top-left corner.
  for (int x = 0; x < 7; ++x) EXPECT_TRUE((*m)[0][x]);
  EXPECT_FALSE((*m)[0][7]);
  auto pic = qr_picture(*m);
  auto lines = lines_of(pic);
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_NE(pic.back(), '\n');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(columns(lines[i]), 29u) << i;
    EXPECT_EQ(lines[i].substr(0, 4), "    ") << i;
    EXPECT_EQ(lines[i].substr(lines[i].size() - 4), "    ") << i;
  }
  for (std::size_t i : {0u, 1u, 13u, 14u}) EXPECT_EQ(lines[i], std::string(29, ' ')) << i;
  // Line 2 holds module rows 0 and 1: the finder's top row over its light ring.
  EXPECT_EQ(lines[2].substr(4, 7 * 3), "\u2588\u2580\u2580\u2580\u2580\u2580\u2588");
}

TEST(SubnetCode, QrPictureCharacters) {
  // One dark module: the picture is the quiet zone around it, the module in an upper half.
  QrMatrix one{{true}};
  EXPECT_EQ(qr_picture(one), std::string(9, ' ') + "\n" + std::string(9, ' ') + "\n    \u2580    \n" +
                                 std::string(9, ' ') + "\n" + std::string(9, ' '));
  QrMatrix two{{true, false}, {true, true}};
  auto lines = lines_of(qr_picture(two));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "    \u2588\u2584    ");
}

TEST(SubnetCode, TextTooLongForAnyVersionLeavesThePictureOut) {
  const std::string huge(8000, 'x');
  EXPECT_FALSE(render_qr(huge));
  auto out = show_subnet_code(SeedsResolved{huge, seed_of(1), std::nullopt}, kNow, Elevation::Elevated);
  ASSERT_TRUE(out.body);
  auto lines = lines_of(*out.body);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].rfind("Code expires at ", 0), 0u);
}

TEST(SubnetCode, ShowCodeJson) {
  auto shown = show_subnet_code(SeedsResolved{"lab", seed_of(2), std::nullopt}, kNow, Elevation::Elevated);
  auto j = nlohmann::ordered_json::parse(show_code_json(shown));
  EXPECT_EQ(j.dump(), nlohmann::ordered_json({{"subnet", "lab"},
                                              {"code", proto::totp::current_code(seed_of(2), kNow)},
                                              {"otpauth_uri", proto::totp::provisioning_uri(seed_of(2), "qel", "lab")}})
                          .dump());
  auto single = nlohmann::ordered_json::parse(show_code_json({"TOTP:x (elevated)", "123456\n", 0, false}));
  EXPECT_EQ(single["subnet"], "x");
  EXPECT_EQ(single["code"], "123456");
  EXPECT_TRUE(single["otpauth_uri"].is_null());
}

}  // namespace
}  // namespace qel::cli
