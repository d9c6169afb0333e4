// How the node judgement reads the pump's record: a peer whose feeds the pump let go for
// a stalled write still holds its connection, so the listings and the send take it for
// online; a peer the pump lost is offline.
#include "cli/route/node_presence.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "client/pipe_names.hpp"
#include "client/pump_files.hpp"
#include "support/temp_home.hpp"

namespace qel::cli {
namespace {

TEST(NodePresence, APeerWhoseWriteStalledIsConnectedAndOneThePumpLostIsOffline) {
  const std::string peer(64, 'b'), self(64, 'a');
  struct Case {
    const char* reason;
    NodeState want;
  };
  for (const auto& c : {Case{"stalled", NodeState::Online}, Case{"dropped", NodeState::Online},
                        Case{"disconnected", NodeState::Offline},
                        Case{"stage=quic-connect", NodeState::Offline}, Case{"address-resolution", NodeState::Offline}}) {
    SCOPED_TRACE(c.reason);
    qel::test::TempHome home;
    // The daemon began before the pump wrote its record.
    std::ofstream(client::pid_path()) << "1\n";
    client::pump::PumpHealth h;
    h.targets = {peer};
    h.failing = {{peer, c.reason}};
    ASSERT_TRUE(client::pump::write_health(client::pump::health_path(), h));

    const auto reach = pump_reach(h);
    EXPECT_EQ(reach.unreachable.contains(peer), c.want == NodeState::Offline);
    EXPECT_EQ(reach.connected.contains(peer), c.want == NodeState::Online);
    EXPECT_EQ(NodeJudge(true).judge(peer, self, NodeRows{1, true}), c.want);
  }
}

// A node the pump holds a connection to is online though every row heard of it says
// Offline (its orderly stop's, before the rows of its new start come over a slow link);
// without the connection such a node is offline.
TEST(NodePresence, AConnectedNodeIsOnlineWhateverItsRowsSay) {
  const std::string peer(64, 'b'), self(64, 'a');
  for (const bool connected : {true, false}) {
    SCOPED_TRACE(connected ? "connected" : "not connected");
    qel::test::TempHome home;
    std::ofstream(client::pid_path()) << "1\n";
    client::pump::PumpHealth h;
    h.targets = {peer};
    if (connected) h.connected = {peer};
    ASSERT_TRUE(client::pump::write_health(client::pump::health_path(), h));
    EXPECT_EQ(NodeJudge(true).judge(peer, self, NodeRows{2, false}), connected ? NodeState::Online : NodeState::Offline);
  }
}

// A failure the pump records of a node it no longer serves says nothing of it.
TEST(NodePresence, AFailureOfANodeThePumpDoesNotServeIsLeftOpen) {
  client::pump::PumpHealth h;
  h.failing = {{std::string(64, 'c'), "stalled"}, {std::string(64, 'd'), "disconnected"}};
  const auto reach = pump_reach(h);
  EXPECT_TRUE(reach.unreachable.empty());
  EXPECT_TRUE(reach.connected.empty());
}

}  // namespace
}  // namespace qel::cli
