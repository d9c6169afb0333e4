#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "cli/commands/endpoint/cmd_endpoint_unlisted.hpp"
#include "support/wait.hpp"

namespace qel::cli {
namespace {

using qel::test::read_until;

std::vector<UnlistedEndpoint> endpoints(std::size_t with_node, std::size_t without) {
  std::vector<UnlistedEndpoint> out;
  for (std::size_t i = 0; i < with_node + without; ++i) {
    UnlistedEndpoint u;
    u.id = "e" + std::to_string(i);
    u.evidence = "this node's own rules name them";
    if (i < with_node) u.node = std::string(64, 'a');
    out.push_back(u);
  }
  return out;
}

TEST(UnlistedProbe, NoNodeMeansNotAskedAndNoThread) {
  std::atomic<int> calls{0};
  auto out = probe_unlisted(endpoints(0, 3), [&](auto&, auto&, auto&, auto&) {
    ++calls;
    return UnlistedPresence::Listening;
  });
  EXPECT_EQ(calls.load(), 0);
  for (const auto& u : out) EXPECT_EQ(u.presence, UnlistedPresence::NotAsked);
}

TEST(UnlistedProbe, WindowsKeepTheListOrderAndAFailureIsUnknown) {
  for (std::size_t n : {16u, 17u}) {
    std::atomic<int> calls{0};
    ::testing::internal::CaptureStderr();
    auto list = endpoints(n, 1);
    auto out = probe_unlisted(list, [&](const std::string& id, auto&, auto&, auto&) {
      ++calls;
      if (id == "e3") throw std::runtime_error("probe failed");
      return id == "e0" ? UnlistedPresence::Busy : UnlistedPresence::Listening;
    });
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls.load(), static_cast<int>(n));
    ASSERT_EQ(out.size(), n + 1);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].id, list[i].id);
    EXPECT_EQ(out[0].presence, UnlistedPresence::Busy);
    EXPECT_EQ(out[3].presence, UnlistedPresence::Unknown);
    EXPECT_EQ(out[1].presence, UnlistedPresence::Listening);
    EXPECT_EQ(out[n].presence, UnlistedPresence::NotAsked);
    if (n == 16)
      EXPECT_EQ(err, "");
    else
      EXPECT_EQ(err, "Probing 17 nodes in batches of 16 — wait may be a small multiple of the probe ceiling.\n");
  }
}

// A node the node view holds offline is not asked: its endpoints are offline at once,
// and the others are still asked.
TEST(UnlistedProbe, ANodeHeldOfflineIsNotAsked) {
  auto list = endpoints(2, 0);
  list[1].node = std::string(64, 'b');
  std::atomic<int> calls{0};
  auto out = probe_unlisted(
      list,
      [&](auto&, const std::string& node, auto&, auto&) {
        ++calls;
        return node == std::string(64, 'a') ? UnlistedPresence::Busy : UnlistedPresence::Listening;
      },
      {std::string(64, 'a')});
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(out[0].presence, UnlistedPresence::Offline);
  EXPECT_EQ(out[1].presence, UnlistedPresence::Listening);
}

TEST(UnlistedProbe, Section) {
  EXPECT_EQ(render_unlisted({}, false), "");
  auto list = endpoints(1, 1);
  list[0].presence = UnlistedPresence::Unknown;
  list[1].provenance = Provenance::RecentTraffic;
  EXPECT_EQ(render_unlisted(list, false),
            "Known to this node, not listed in a shared subnet\n"
            "  e0                       UNLISTED  admits-inbound    aaaaaaaa\u2026          unknown    this node's own rules "
            "name them\n"
            "  e1                       UNLISTED  recent-traffic    node unknown       not asked  this node's own rules "
            "name them\n"
            "  unknown — nobody answered, or their node cannot tell busy from offline\n");
  // A node with a name is named by it.
  list[0].node_label = "nodeB";
  EXPECT_NE(render_unlisted(list, false).find(" nodeB (aaaaaaaa\u2026)  unknown "), std::string::npos)
      << render_unlisted(list, false);
}

// A node that does not answer keeps the listing waiting for the probe's budget: on a
// terminal the wait says whom it asks and counts down, and its line is gone once the
// answers are in.
TEST(UnlistedProbe, AWaitForANodeIsShownOnATerminalUntilTheAnswersAreIn) {
  struct Case {
    std::size_t probes;
    std::optional<std::string> label;
    std::string said;
  };
  for (const auto& c : std::initializer_list<Case>{
           {1, std::nullopt, "Asking aaaaaaaa\u2026 whether e0 is there\u2026 "},
           {1, "nodeB", "Asking nodeB (aaaaaaaa\u2026) whether e0 is there\u2026 "},
           {2, std::nullopt, "Asking 1 node about 2 endpoints known here\u2026 "},
       }) {
    SCOPED_TRACE(c.said);
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const int saved = ::dup(2);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(slave, 2), 2);
    std::promise<void> answer;
    auto answered = answer.get_future().share();
    auto list = endpoints(c.probes, 0);
    list[0].node_label = c.label;
    std::thread listing([&] {
      (void)probe_unlisted(list, [answered](auto&, auto&, auto&, auto&) {
        (void)answered.wait_for(std::chrono::seconds(30));
        return UnlistedPresence::Offline;
      });
    });
    std::string shown;
    const auto has = [](std::string want) { return [want](const std::string& s) { return s.find(want) != s.npos; }; };
    const bool asked = read_until(master, shown, has(c.said));
    const bool counted = asked && read_until(master, shown, has("s left"));
    answer.set_value();
    listing.join();
    // Its last word clears the line.
    const bool cleared = read_until(master, shown, [](const std::string& s) { return s.ends_with("\r\x1b[K"); });
    ::dup2(saved, 2);
    ::close(saved);
    ::close(slave);
    ::close(master);
    EXPECT_TRUE(asked) << shown;
    EXPECT_TRUE(counted) << shown;
    EXPECT_TRUE(cleared) << shown;
  }
}

}  // namespace
}  // namespace qel::cli
