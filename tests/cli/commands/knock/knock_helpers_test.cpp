/*
 * Checks the helpers behind a knock: reading the list of surfaces asked for, making ids, and
 * deciding what an approval still needs. The parser turns free text into canonical upper-case
 * names, the form in which the approval tests then pass surfaces to a knock. In both places an
 * empty list stands for all surfaces. The approval tests build their access stores in memory, so
 * nothing here needs a state home.
 */
#include "cli/commands/knock/knock_helpers.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace qel;
using cli::knock::parse_surfaces;

TEST(KnockHelpers, SurfaceListsAreTrimmedCanonicalAndRefusedByTheirFirstUnknownName) {
  struct Case {
    // Empty optional means that no list was given, which parses like ALL.
    std::optional<std::string> text;
    std::vector<std::string> want;
  };
  // Blanks are trimmed, empty items dropped and names upper-cased in the order written: " msg , ,
  // web ," has four items, two of them empty, and gives MSG, WEB.
  const Case ok[] = {
      {std::nullopt, {}}, {" msg , , web ,", {"MSG", "WEB"}},    {"ALL", {}},
      {"  all ", {}},     {"Rc_View,FORK", {"RC_VIEW", "FORK"}},
  };
  for (const auto& c : ok) {
    auto r = parse_surfaces(c.text);
    ASSERT_TRUE(r) << c.text.value_or("<none>") << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.text.value_or("<none>");
  }
  // One unknown name refuses the whole list even beside a valid one, and ALL counts only as a
  // whole word, so "allx" is unknown.
  for (const char* bad : {"msg,foo", "allx", "XFER"}) {
    auto r = parse_surfaces(std::string(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("KNOCK_NO_SUCH_SURFACE: ")) << r.error();
    EXPECT_TRUE(
        r.error().ends_with(" is not a control surface. Known surfaces: MSG, RC_VIEW, RC_ATTACH, DIGEST, WAKE, "
                            "SUSPEND, SHELL_LINK, DISCOVER, WEB, FORK (or ALL). Case does not matter"))
        << r.error();
  }
  // With two unknown names the error cites the first, foo, and not bar.
  EXPECT_TRUE(parse_surfaces(std::string("msg,foo,bar")).error().starts_with("KNOCK_NO_SUCH_SURFACE: foo is"));
}

TEST(KnockHelpers, IdsAreFreshLowerHexOfAtMostThirtyTwoBytes) {
  // The request for 40 bytes is capped at 32, and each byte gives two hex digits, hence 64.
  EXPECT_EQ(cli::knock::random_hex_id(40).size(), 64u);
  EXPECT_EQ(cli::knock::random_hex_id(0), "");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = cli::knock::new_knock_id();
    // Two characters of prefix and 12 hex digits, which is 6 random bytes.
    ASSERT_EQ(id.size(), 14u);
    EXPECT_TRUE(id.starts_with("k-"));
    // The search starts at index 2 because neither character of the prefix is a hex digit.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(KnockHelpers, ApprovalNeedsTheAdmitNodeConfirmationOnlyForWholeMachineSurfaces) {
  using namespace cli::knock;
  const std::string node(64, 'a');
  // Every knock comes from the same node to endpoint "beta"; the cases vary just the surfaces and
  // the as_user flag.
  auto knock = [&](std::vector<std::string> surfaces, bool as_user = false) {
    return store::Knock::create("k-1", "alice", node, "beta", store::KnockTier::Endpoint, std::move(surfaces), false,
                                as_user, 1);
  };
  store::AccessStore open;
  store::AccessStore closed_msg;
  {
    store::EndpointAcl acl;
    acl.endpoint = "beta";
    // Closes the endpoint's mode for all, not for a single surface, yet the DISCOVER case below
    // still ends in AdmitNode.
    acl.modes.all = store::Mode::Closed;
    closed_msg.endpoints.push_back(acl);
  }
  store::AccessStore unreadable;
  // A set husk marks a store that could not be read, as opposed to one that is merely empty.
  unreadable.husk = store::AccessStoreError{"p", "bad"};

  auto admits = [](const ApprovalNeed& n) { return std::holds_alternative<AdmitNode>(n); };
  EXPECT_TRUE(std::holds_alternative<NothingMore>(approval_needs(open, knock({"MSG"}), std::nullopt, false, false)));
  // WEB is what raises the need, since MSG alone passed above. The node to admit is the one the
  // knock came from.
  auto need = approval_needs(open, knock({"MSG", "WEB"}), std::nullopt, false, false);
  ASSERT_TRUE(admits(need));
  EXPECT_EQ(std::get<AdmitNode>(need).node, node);
  // Approving only MSG of that knock needs nothing more.
  EXPECT_TRUE(std::holds_alternative<NothingMore>(
      approval_needs(open, knock({"MSG", "WEB"}), std::vector<std::string>{"MSG"}, false, false)));
  // No surfaces named means all of them, the whole-machine ones included.
  EXPECT_TRUE(admits(approval_needs(open, knock({}), std::nullopt, false, false)));
  // Either of the two flags alone lifts the need for a confirmation, and so does a knock made as
  // user.
  EXPECT_TRUE(std::holds_alternative<NothingMore>(approval_needs(open, knock({"WEB"}), std::nullopt, false, true)));
  EXPECT_TRUE(std::holds_alternative<NothingMore>(approval_needs(open, knock({"WEB"}), std::nullopt, true, false)));
  EXPECT_TRUE(
      std::holds_alternative<NothingMore>(approval_needs(open, knock({"WEB"}, true), std::nullopt, false, false)));
  // A closed posture keeps the endpoint from widening to a machine on a closed surface.
  EXPECT_TRUE(
      std::holds_alternative<EngineRoomOnly>(approval_needs(closed_msg, knock({"WAKE"}), std::nullopt, false, false)));
  EXPECT_TRUE(admits(approval_needs(closed_msg, knock({"DISCOVER"}), std::nullopt, false, false)));
  // Even MSG, which needs nothing on an open store, cannot be decided when the store is
  // unreadable.
  EXPECT_TRUE(std::holds_alternative<Unknown>(approval_needs(unreadable, knock({"MSG"}), std::nullopt, false, false)));
}

}  // namespace
