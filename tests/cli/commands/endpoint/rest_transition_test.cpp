#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "cli/commands/endpoint/cmd_endpoint_stop.hpp"
#include "cli/home.hpp"
#include "store/trust/subnet.hpp"
#include "store/trust/visibility.hpp"

namespace qel::cli {
namespace {

using Nodes = std::vector<std::string>;

class RestTransition : public ::testing::Test {
 protected:
  const std::string a_ = std::string(64, 'a'), b_ = std::string(64, 'b');

  static std::string inst(const std::string& node, const std::string& status) {
    return "{\"node\":\"" + node + "\",\"status\":\"" + status + "\",\"epoch\":1}";
  }
  // One subnet's snapshot naming `id` with the given instances.
  void snapshot(const std::string& subnet, const std::string& id, const std::vector<std::string>& instances) {
    std::string rows;
    for (const auto& i : instances) rows += (rows.empty() ? "" : ",") + i;
    home_.write("identity/registry/" + subnet + ".json", "{\"by_id\":{\"" + id + "\":[" + rows + "]}}");
  }
  RestTransitionOutcome outcome(RestKind kind, const std::string& id, bool fallback = true) {
    return rest_transition_local(kind, fallback, id, client::DaemonConfig{}, false);
  }

  testing::TempHome home_;
};

TEST_F(RestTransition, ClassifiesTheNodesThatHoldAnEndpointHostedElsewhere) {
  struct Case {
    const char* name;
    RestKind kind;
    std::vector<std::string> rows;
    std::variant<Nodes, std::string> want;  // a list: AlreadyThere (tag "already") or HostedOnSeveral
    bool already = false;
  };
  const Case cases[] = {
      {"wake: awake on A wins over dormant on B", RestKind::Wake, {inst(a_, "Active"), inst(b_, "Dormant")},
       Nodes{a_}, true},
      {"wake: dormant on A and suspended on B", RestKind::Wake, {inst(a_, "Dormant"), inst(b_, "Suspended")},
       Nodes{a_, b_}, false},
      {"suspend: suspended on A, active on B", RestKind::Suspend, {inst(a_, "Suspended"), inst(b_, "Active")},
       std::string(b_)},
      {"suspend: suspended on both", RestKind::Suspend, {inst(a_, "Suspended"), inst(b_, "Suspended")},
       Nodes{a_, b_}, true},
      {"wake: an offline row is dropped", RestKind::Wake, {inst(a_, "Offline"), inst(b_, "Dormant")},
       std::string(b_)},
  };
  for (const auto& c : cases) {
    snapshot("lab", "x", c.rows);
    auto got = outcome(c.kind, "x");
    if (auto* node = std::get_if<std::string>(&c.want)) {
      auto* one = std::get_if<RestHostedElsewhere>(&got);
      ASSERT_NE(one, nullptr) << c.name;
      EXPECT_EQ(one->node, *node) << c.name;
    } else if (c.already) {
      auto* there = std::get_if<RestAlreadyThere>(&got);
      ASSERT_NE(there, nullptr) << c.name;
      EXPECT_EQ(there->nodes, std::get<Nodes>(c.want)) << c.name;
    } else {
      auto* several = std::get_if<RestHostedOnSeveral>(&got);
      ASSERT_NE(several, nullptr) << c.name;
      EXPECT_EQ(several->nodes, std::get<Nodes>(c.want)) << c.name;
    }
  }
}

TEST_F(RestTransition, ANodeSeenThroughTwoSubnetsCountsOnceAndHiddenRowsStillCount) {
  snapshot("lab", "x", {inst(a_, "Dormant")});
  snapshot("work", "x", {inst(a_, "Dormant")});
  // Hiding x in both subnets does not hide where it lives from the rest verbs.
  store::VisibilityStore vis;
  vis.overrides["x"]["lab"] = true;
  vis.overrides["x"]["work"] = true;
  ASSERT_TRUE(store::visibility::save(vis));
  auto got = outcome(RestKind::Wake, "x");
  ASSERT_TRUE(std::holds_alternative<RestHostedElsewhere>(got));
  EXPECT_EQ(std::get<RestHostedElsewhere>(got).node, a_);
}

TEST_F(RestTransition, NoInstanceWhenOnlyOfflineRowsOrNoSnapshotOrAnUnreadableOne) {
  EXPECT_TRUE(std::holds_alternative<RestNoInstance>(outcome(RestKind::Suspend, "x")));
  snapshot("lab", "x", {inst(a_, "Offline")});
  home_.write("identity/registry/broken.json", "{\"by_id\":");
  EXPECT_TRUE(std::holds_alternative<RestNoInstance>(outcome(RestKind::Wake, "x")));
  EXPECT_TRUE(std::holds_alternative<RestNoInstance>(outcome(RestKind::Suspend, "x")));
}

TEST_F(RestTransition, AnEndpointHostedHereMovesHereWhateverTheSnapshotsSay) {
  home_.perch("x", ",\"status\":\"online\"");
  snapshot("lab", "x", {inst(b_, "Active")});
  auto got = outcome(RestKind::Suspend, "x");
  ASSERT_TRUE(std::holds_alternative<RestDone>(got));
  // Without the fallback a refusal is passed on word for word.
  auto failed = outcome(RestKind::Suspend, "ghost", false);
  ASSERT_TRUE(std::holds_alternative<RestFailed>(failed));
  EXPECT_NE(std::get<RestFailed>(failed).text.find("is not hosted on this node"), std::string::npos);
}

TEST_F(RestTransition, OtherTransitionsHaveNoRosterFallback) {
  // The snapshots would name a node, but only suspend and wake may be handed on.
  snapshot("lab", "x", {inst(b_, "Active")});
  for (auto request : {client::rest::RestRequest::Idle, client::rest::RestRequest::Shift,
                       client::rest::RestRequest::AutoSuspend}) {
    auto got = rest_transition_local(request, true, "x", client::DaemonConfig{}, false);
    EXPECT_TRUE(std::holds_alternative<RestNotHostedHere>(got)) << static_cast<int>(request);
    // Without the fallback the refusal itself is passed on.
    auto bare = rest_transition_local(request, false, "x", client::DaemonConfig{}, false);
    EXPECT_TRUE(std::holds_alternative<RestFailed>(bare)) << static_cast<int>(request);
  }
  // The general entry with suspend still looks at the snapshots.
  auto routed = rest_transition_local(client::rest::RestRequest::Suspend, true, "x", client::DaemonConfig{}, false);
  ASSERT_TRUE(std::holds_alternative<RestHostedElsewhere>(routed));
  EXPECT_EQ(std::get<RestHostedElsewhere>(routed).node, b_);
}

}  // namespace
}  // namespace qel::cli
