// What keeps the mesh live never waits behind a notice, and a node is judged by its
// connection: three machines in network namespaces of their own.
//
// - A writes twelve notices of 1,000,000 bytes to B behind 256 kbit/s (both ways), about
//   six minutes of B's link. All the while, well past the time after which B drops the
//   rows of a member it no longer hears from, B lists A's endpoint and a send from B
//   reaches it.
// - Only the way into B is held, to 24 kbit/s, and A writes one notice of 1,000,000
//   bytes: what A sends B, and every reply B's pump reads from A, crawls. From the time
//   a third of it has crossed (about 100 s) to 400 s, B lists A online with its endpoint,
//   and every send from B to it says SENT: A's answer to it never waits behind the notice.
// - C behind 1 Mbit/s, holding the twelve notices, is restarted: it pushes each member
//   its whole set again. A small notice it writes as soon as it is up reaches every
//   member within a minute.
//
// Makes the namespaces with ip(8) and shapes links with tc(8); skipped without the
// rights to.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "e2e/mesh/netns/held_on_node.hpp"
#include "e2e/mesh/netns/machines_netns.hpp"

namespace live_beside_notices_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;
using Clock = std::chrono::steady_clock;

class LiveBesideNoticesNetns : public qel::e2e::ThreeMachinesNetns {
 protected:
  void SetUp() override {
    ThreeMachinesNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    configure({});
  }
  // Every daemon's config; `evict_after`: how long a member keeps a silent node's rows.
  void configure(std::optional<std::chrono::milliseconds> evict_after) {
    for (auto* n : all()) {
      std::ofstream out(n->home / "daemon.json");
      out << R"({"relay": "disabled")";
      if (evict_after) out << R"(, "registry_evict_after_ms": )" << evict_after->count();
      out << "}";
    }
  }

  // lab with A, B and C; "delta" made on A and listed on B and C.
  void three_members_and_delta() {
    ASSERT_NO_FATAL_FAILURE(two_members());
    ASSERT_NO_FATAL_FAILURE(c_joins_by_code_of(a_, {&a_, &b_, &c_}));
    ASSERT_EQ(run(a_, {"endpoint", "create", "delta", "--subnet", "lab"}).code, 0) << said_all();
    ASSERT_TRUE(lists(b_, a_, "delta")) << said_all();
    ASSERT_TRUE(lists(c_, a_, "delta")) << said_all();
  }

  // `count` notices of 1,000,000 bytes written on `n`; their ids.
  std::map<std::string, std::string> large_notices(const Node& n, int count) {
    std::map<std::string, std::string> out;
    for (int i = 0; i < count; ++i) {
      std::string body = "large notice " + std::to_string(i) + " ";
      body += std::string(1'000'000 - body.size() - 1, 'q') + "z";
      const auto before = notices_on(n);
      auto r = run(n, {"subnet", "notify", "--target", "lab", "--from", "tester"}, body);
      EXPECT_EQ(r.code, 0) << r.err;
      for (const auto& [id, row] : notices_on(n))
        if (!before.count(id) && row.body == body) out.emplace(id, body);
    }
    EXPECT_EQ(out.size(), static_cast<std::size_t>(count)) << said_all();
    return out;
  }
  std::size_t held_of(const Node& n, const std::map<std::string, std::string>& sent) {
    const auto on = notices_on(n);
    std::size_t k = 0;
    for (const auto& [id, body] : sent)
      if (auto row = on.find(id); row != on.end() && row->second.body == body) ++k;
    return k;
  }

  // Whether `n`'s `subnet status lab --nodes` calls `who` online.
  bool online_on(const Node& n, const Node& who) {
    auto j = nlohmann::json::parse(run(n, {"--json", "subnet", "status", "lab", "--nodes"}).out, nullptr, false);
    for (const auto& g : j.is_object() ? j.value("subnets", nlohmann::json::array()) : nlohmann::json::array())
      for (const auto& e : g.value("nodes", nlohmann::json::array()))
        if (g.value("name", "") == "lab" && e.value("node", "") == who.id) return e.value("online", false);
    return false;
  }
  // The status `n`'s endpoint listing gives "delta" on A: empty when it lists none.
  std::string delta_status_on(const Node& n) {
    auto j = nlohmann::json::parse(run(n, {"endpoint", "list", "--json"}).out, nullptr, false);
    for (const auto& g : j.is_object() ? j.value("subnets", nlohmann::json::array()) : nlohmann::json::array())
      for (const auto& e : g.value("endpoints", nlohmann::json::array()))
        if (g.value("name", "") == "lab" && e.value("id", "") == "delta" && e.value("node", "") == a_.id)
          return e.value("status", "?");
    return "";
  }
  std::string delta() const { return "delta@" + a_.id.substr(0, 12); }

  // Until `until` after `t0`, one check after another: B lists delta live (and A
  // online, with `online`), and a send from B to delta says SENT(WAN) and is there once.
  // A send whose answer came past its reply budget (WAN_PEER_SILENT) must then be there
  // once, and is a failure unless `silent_ok`. A check that fails otherwise ends the
  // test; `beside` is told the time of each that passed. The sends that were silent are
  // counted in the test's properties.
  void b_reaches_delta(Clock::time_point t0, std::chrono::seconds until, bool online, bool silent_ok,
                       const std::function<void(std::chrono::seconds)>& beside) {
    int checks = 0, silent = 0;
    while (Clock::now() < t0 + until) {
      const auto at = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0);
      const auto status = delta_status_on(b_);
      ASSERT_TRUE(!status.empty() && status != "Offline")
          << "at " << at.count() << " s B lists delta as '" << status << "'" << said_all();
      if (online) {
        ASSERT_TRUE(online_on(b_, a_)) << "at " << at.count() << " s B calls A offline" << said_all();
      }
      const auto body = "check " + std::to_string(checks) + " from B";
      auto sent = run(b_, {"send", delta()}, body);
      const auto said = sent.out + sent.err;
      if (has(said, "WAN_PEER_SILENT:")) {
        ++silent;
        if (!silent_ok) ADD_FAILURE() << "at " << at.count() << " s: " << said;
        ASSERT_TRUE(eventually([&] { return qel::e2e::spooled_copies(a_, "delta", body) >= 1; }, 60s, 500ms))
            << "at " << at.count() << " s: " << said << said_all();
      } else {
        ASSERT_TRUE(sent.code == 0 && has(said, "SENT(WAN):")) << "at " << at.count() << " s: " << said << said_all();
      }
      EXPECT_EQ(qel::e2e::spooled_copies(a_, "delta", body), 1) << "at " << at.count() << " s";
      beside(at);
      ++checks;
    }
    EXPECT_GT(checks, 0);
    if (!silent_ok) {
      EXPECT_EQ(silent, 0) << said_all();
    }
    RecordProperty("sends", std::to_string(checks));
    RecordProperty("sends_silent", std::to_string(silent));
    std::printf("%d sends from B to delta, %d of them silent and then there\n", checks, silent);
  }
};

class RegistryBesideNotices : public LiveBesideNoticesNetns,
                              public ::testing::WithParamInterface<std::optional<std::chrono::milliseconds>> {};

TEST_P(RegistryBesideNotices, BListsAsEndpointAndReachesItWhileTwelveLargeNoticesCrossItsThinLink) {
  configure(GetParam());
  ASSERT_NO_FATAL_FAILURE(three_members_and_delta());
  ASSERT_EQ(shape(b_, "256kbit"), "") << said_all();
  const auto large = large_notices(a_, 12);
  ASSERT_EQ(large.size(), 12u);
  const auto t0 = Clock::now();
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(GetParam().value_or(300s));
  bool lacking_past_age = false;
  ASSERT_NO_FATAL_FAILURE(b_reaches_delta(t0, 420s, false, true, [&](std::chrono::seconds at) {
    if (at > age && held_of(b_, large) < large.size()) lacking_past_age = true;
  }));
  // The notices were still on their way to B past the age after which it drops the rows of
  // a member it no longer hears from.
  EXPECT_TRUE(lacking_past_age) << said_all();
  EXPECT_FALSE(has(b_.log(), "REGISTRY_EVICT:lab")) << said_all();
}

INSTANTIATE_TEST_SUITE_P(LiveBesideNoticesNetns, RegistryBesideNotices,
                         ::testing::Values(std::nullopt, std::optional(std::chrono::milliseconds(90'000))),
                         [](const auto& info) { return info.param ? std::string("EvictAfter90s") : "EvictAfterDefault"; });

TEST_F(LiveBesideNoticesNetns, ANodeWhoseNoticeCrawlsIntoBIsOnlineThereAndEverySendToItGoes) {
  ASSERT_NO_FATAL_FAILURE(three_members_and_delta());
  ASSERT_EQ(shape_into(b_, "24kbit", "32kbit"), "") << said_all();
  const auto rx = link_bytes(b_, "rx");
  const auto large = large_notices(a_, 1);
  ASSERT_EQ(large.size(), 1u);
  const auto t0 = Clock::now();
  // Checked once the link has carried a third of the notice, about 100 s of it: from then
  // on every reply B's pump reads from A waits behind the rest.
  ASSERT_TRUE(eventually([&] { return link_bytes(b_, "rx") - rx >= 300'000; }, 240s, 1s)) << said_all();
  bool lacking_late = false;
  ASSERT_NO_FATAL_FAILURE(b_reaches_delta(t0, 400s, true, false, [&](std::chrono::seconds at) {
    if (at > 300s && held_of(b_, large) == 0) lacking_late = true;
  }));
  // The notice was still on its way to B after five minutes.
  EXPECT_TRUE(lacking_late) << said_all();
}

TEST_F(LiveBesideNoticesNetns, ANoticeAMemberWritesAsItStartsGoesAheadOfTheWholeSetsItPushes) {
  ASSERT_NO_FATAL_FAILURE(two_members());
  ASSERT_NO_FATAL_FAILURE(c_joins_by_code_of(a_, {&a_, &b_, &c_}));
  const auto large = large_notices(a_, 12);
  ASSERT_TRUE(eventually([&] { return held_of(b_, large) == 12 && held_of(c_, large) == 12; }, 180s, 500ms))
      << said_all();
  ASSERT_EQ(shape(c_, "1mbit"), "") << said_all();
  ASSERT_EQ(run(c_, {"node", "stop"}).code, 0) << said_all();
  for (const auto* p : {&a_, &b_})
    ASSERT_TRUE(eventually([&] { return !pump_connected(*p, c_); }, 90s, 200ms)) << p->name << said_all();
  ASSERT_EQ(run(c_, {"node", "start"}).code, 0) << said_all();
  const std::string small = "written as C starts";
  auto r = run(c_, {"subnet", "notify", "--target", "lab", "--from", "tester"}, small);
  ASSERT_EQ(r.code, 0) << r.err << said_all();
  const auto t0 = Clock::now();
  const auto holds_small = [&](const Node& n) {
    for (const auto& [id, row] : notices_on(n))
      if (row.body == small) return true;
    return false;
  };
  for (const auto* n : {&a_, &b_})
    EXPECT_TRUE(eventually([&] { return holds_small(*n); },
                           std::chrono::duration_cast<std::chrono::milliseconds>(t0 + 60s - Clock::now()), 250ms))
        << n->name << said_all();
}

}  // namespace live_beside_notices_test
