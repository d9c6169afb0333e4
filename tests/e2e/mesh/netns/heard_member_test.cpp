// A member that can hear another does not call it offline: two machines in network
// namespaces of their own, so that a daemon that restarts comes back on a socket its
// peer never dialled.
//
// Makes the namespaces with ip(8) and removes them at the end; skipped without the
// rights to.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "client/pump_files.hpp"
#include "e2e/mesh/netns/machines_netns.hpp"
#include "support/files.hpp"

namespace heard_member_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;
namespace fs = std::filesystem;

// As between machines on networks of their own: nothing on the local network tells A
// where B went (the machines speak no multicast DNS), and B pairs with A by its address.
class HeardMemberNetns : public qel::e2e::TwoMachinesNetns {
 protected:
  // `peer`'s place in `n`'s pump record: "connected", "failing" or "" while it holds neither.
  std::string in_pump(const Node& n, const Node& peer) {
    const auto h = qel::client::pump::load_health(identity(n) / "pump-health.json");
    if (std::find(h.connected.begin(), h.connected.end(), peer.id) != h.connected.end()) return "connected";
    return h.failing.count(peer.id) ? "failing" : "";
  }
  std::string b_in_a_pump() { return in_pump(a_, b_); }
};

// B restarts on a new socket and connects to A from there, while A's book still holds
// where B was; A's brain then starts again, its pump knowing of no connection, and B
// dials nothing new. A reaches B where B came from: its pump holds B connected, A lists
// B online, learns where B is now and its send to B goes, rather than dialling where B
// was and holding B offline while B is connected to it.
TEST_F(HeardMemberNetns, APeerConnectedToUsIsReachedOverItsConnection) {
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  ASSERT_EQ(run(a_, {"endpoint", "create", "alpha"}).code, 0) << said();
  const auto book = identity(a_) / "peer-addrs.json";
  const std::string before = qel::test::slurp(book);
  const std::string was = book_entry(a_, b_.id);
  ASSERT_FALSE(was.empty()) << said();

  ASSERT_EQ(run(b_, {"node", "stop"}).code, 0) << said();
  ASSERT_EQ(run(b_, {"node", "start"}).code, 0) << said();
  const std::string alpha = "alpha@" + a_.id.substr(0, 12);
  qel::e2e::Ran up;
  ASSERT_TRUE(eventually([&] {
    up = run(b_, {"send", alpha}, "from B\n");
    return up.code == 0;
  }, 120s, 1s)) << said();
  ASSERT_NE(book_entry(a_, b_.id), was) << "B came back where it was; nothing here tells the two apart" << said();

  // B's brain holds still (its daemon keeps the connection, and no new one is dialled
  // from B); A's book is as it was before B's restart, and A's brain starts again.
  ASSERT_TRUE(eventually([&] { return in_pump(b_, a_) == "connected"; }, 60s, 100ms)) << said();
  std::optional<pid_t> b_brain, brain;
  ASSERT_TRUE(eventually([&] { return (b_brain = b_.brain_pid()) && (brain = a_.brain_pid()); }, 60s, 100ms))
      << said();
  ASSERT_EQ(::kill(*b_brain, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{*b_brain};
  std::ofstream(book, std::ios::trunc) << before;
  ASSERT_EQ(::kill(*brain, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(*brain)); }, 30s, 50ms));
  std::error_code ec;
  fs::remove(identity(a_) / "pump-health.json", ec);
  ASSERT_TRUE(eventually([&] { return !b_in_a_pump().empty(); }, 90s, 100ms)) << said();
  EXPECT_EQ(b_in_a_pump(), "connected") << said();
  EXPECT_NE(book_entry(a_, b_.id), was) << said();

  ASSERT_EQ(::kill(*b_brain, SIGCONT), 0);
  EXPECT_TRUE(b_row(a_).starts_with("online")) << b_row(a_) << said();
  const auto sent = run(a_, {"send", beta_at()}, "from A\n");
  EXPECT_EQ(sent.code, 0) << said();
  EXPECT_TRUE(has(sent.out + sent.err, "SENT(WAN):")) << said();
}

// A starts again; this run has heard nothing of B yet. With B up, A's first send goes:
// B is not refused for being unheard. With B stopped while A was down (A heard nothing
// of the stop), A's node listing calls B offline once it asked it, and A's send says the
// same in the listing's words, rather than dialling out its whole bound first.
TEST_F(HeardMemberNetns, ASendToAMemberThisRunHasNotHeardGoesOrSaysWhatTheListingSays) {
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  ASSERT_EQ(run(a_, {"node", "stop"}).code, 0) << said();
  ASSERT_EQ(run(a_, {"node", "start"}).code, 0) << said();
  const auto live = run(a_, {"send", beta_at()}, "from A, B up\n");
  EXPECT_EQ(live.code, 0) << said();
  EXPECT_TRUE(has(live.out + live.err, "SENT(WAN):")) << said();

  ASSERT_EQ(run(a_, {"node", "stop"}).code, 0) << said();
  ASSERT_EQ(run(b_, {"node", "stop"}).code, 0) << said();
  ASSERT_EQ(run(a_, {"node", "start"}).code, 0) << said();
  const auto sent = run(a_, {"send", beta_at()}, "from A, B stopped\n");
  EXPECT_NE(sent.code, 0) << said();
  EXPECT_TRUE(has(sent.err, "is offline, as `qel subnet status --nodes` lists it: nothing was sent")) << said();
  // Not the dial's own verdict at the end of its bound.
  EXPECT_FALSE(has(sent.err, "bound")) << said();
  EXPECT_TRUE(b_row(a_).starts_with("offline")) << b_row(a_) << said();
}

}  // namespace heard_member_test
