// B's brain stopped where it stands: B's daemon still holds the connection and takes in
// what A's pump asks of it (the pulls of what beta on B holds), but nothing answers.
// A's `node status` names B as a peer whose pages are dropped again and again and says
// its connection stands, never that all is healthy; once B's brain goes on, the line goes.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "e2e/mesh/pump_nodes.hpp"

namespace {

using namespace std::chrono_literals;
using qel::e2e::eventually;

class DroppedPages : public qel::e2e::TwoNodes {
 protected:
  // A's pulls of what B's endpoints hold come every few seconds: each waits on B's answer.
  static qel::e2e::MeshOptions pulling() {
    auto o = pump_options();
    o.daemon_json = R"({"relay": "disabled", "registry_pump_period_ms": 1000, "sync_pull_period_ms": 3000})";
    return o;
  }
  DroppedPages() : TwoNodes(pulling()) {}

  void TearDown() override {
    // A stopped brain is let go before the daemons are ended.
    if (frozen_) (void)::kill(*frozen_, SIGCONT);
    TwoNodes::TearDown();
  }
  std::optional<pid_t> frozen_;
};

TEST_F(DroppedPages, APeerWhosePagesAreDroppedAgainAndAgainIsNamedInNodeStatus) {
  ASSERT_NO_FATAL_FAILURE(host_on_b("beta"));
  ASSERT_TRUE(eventually([&] { return a_connected_to_b(); }, 90s, 250ms)) << a_.log() << b_.log();
  frozen_ = b_.brain_pid();
  ASSERT_TRUE(frozen_);
  ASSERT_EQ(::kill(*frozen_, SIGSTOP), 0);

  // The line names B as the listings do, its short id beside its label.
  const auto names_b_dropped = [&](const std::string& text) {
    const auto at = text.find("peer pump: what it sends ");
    if (at == std::string::npos) return false;
    const auto line = text.substr(at, text.find('\n', at) - at);
    return line.find(b_.id.substr(0, 8)) != std::string::npos &&
           line.find("is dropped again and again") != std::string::npos;
  };
  std::string status;
  EXPECT_TRUE(eventually([&] {
    status = qel_on(a_, {"node", "status"}).out;
    return names_b_dropped(status);
  }, 300s, 1s)) << status << a_.log();
  EXPECT_NE(status.find("its connection stands"), std::string::npos) << status;
  EXPECT_EQ(status.find("peer reachability: healthy"), std::string::npos) << status;
  EXPECT_TRUE(a_connected_to_b()) << "the connection stands";

  ASSERT_EQ(::kill(*frozen_, SIGCONT), 0);
  frozen_.reset();
  EXPECT_TRUE(eventually([&] {
    status = qel_on(a_, {"node", "status"}).out;
    return status.find("dropped again and again") == std::string::npos;
  }, 120s, 1s)) << status;
}

}  // namespace
