// A brain killed in the middle of its push leaves nothing open at the peer: two machines
// in network namespaces, A holding twelve notices of 1,000,000 bytes, B's link held to
// 1 Mbit/s and B's daemon started again without its notices, so that A pushes it the
// whole set anew. A's brain is killed three times, or six, while that push is on its way
// (A's daemon starts it again each time). Afterwards a small notice from A reaches B
// within a minute, and every stream from A that B held unmoving is gone or moved again
// within the bound.
//
// Makes the namespaces with ip(8) and shapes B's link with tc(8); skipped without the
// rights to.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "client/brain_requests.hpp"
#include "e2e/mesh/netns/held_on_node.hpp"
#include "e2e/mesh/netns/machines_netns.hpp"

namespace killed_brain_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;

class KilledBrainNetns : public qel::e2e::ThreeMachinesNetns {
 protected:
  void SetUp() override {
    ThreeMachinesNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (auto* n : all())
      std::ofstream(n->home / "daemon.json")
          << R"({"relay": "disabled", "registry_pump_period_ms": 1000, "notif_pump_period_ms": 500})";
  }

  // The notices issued on A that `n` holds.
  std::size_t held_on(const Node& n) {
    const auto on = notices_on(n);
    std::size_t k = 0;
    for (const auto& id : large_) k += on.contains(id);
    return k;
  }

  // The streams from A that B holds and that A has not ended, by id, with how far each came.
  std::map<std::uint64_t, std::uint64_t> open_from_a() {
    std::map<std::uint64_t, std::uint64_t> out;
    auto b = qel::client::BrokerClient::connect(b_.broker_name(), qel::platform::clock::now_ms());
    if (!b) return out;
    auto rows = qel::client::net_streams(*b);
    if (!rows) return out;
    for (const auto& r : rows->streams)
      if (r.remote_id_hex == a_.id && !r.finished && !r.initiated_locally) out[r.stream_id] = r.next_seq;
    return out;
  }

  // A's brain killed `times` times while its push to B goes on, each once A's daemon has
  // started the last one again.
  void push_survives_killed_brains(int times) {
    ASSERT_NO_FATAL_FAILURE(two_members());
    for (int i = 0; i < 12; ++i) {
      std::string body = "notice " + std::to_string(i) + " ";
      body += std::string(1'000'000 - body.size() - 1, 'q') + "z";
      auto id = notify_on_a(body);
      ASSERT_FALSE(id.empty()) << said_all();
      large_.push_back(id);
    }
    ASSERT_TRUE(eventually([&] { return held_on(b_) == 12; }, 180s, 500ms)) << said_all();
    ASSERT_EQ(shape(b_, "1mbit"), "") << said_all();
    ASSERT_NO_FATAL_FAILURE(restart_afresh(b_, {&a_}));
    ASSERT_TRUE(eventually([&] { return !open_from_a().empty() || held_on(b_) > 0; }, 120s, 100ms))
        << "A's push to B began" << said_all();

    for (int k = 0; k < times; ++k) {
      auto brain = a_.brain_pid();
      ASSERT_TRUE(brain) << said_all();
      ASSERT_EQ(::kill(*brain, SIGKILL), 0) << "kill " << k;
      ASSERT_TRUE(eventually([&] { return a_.brain_pid() && *a_.brain_pid() != *brain && pump_connected(a_, b_); },
                             120s, 200ms))
          << "A's daemon starts its brain again after kill " << k << said_all();
      // Into the next push before the next kill.
      ASSERT_TRUE(eventually([&] { return !open_from_a().empty() || held_on(b_) == 12; }, 60s, 100ms)) << said_all();
    }

    // A small notice of A's reaches B within a minute.
    const auto small = notify_on_a("a small notice after the killed brains");
    ASSERT_FALSE(small.empty()) << said_all();
    const auto t0 = std::chrono::steady_clock::now();
    const bool arrived = eventually([&] { return notices_on(b_).contains(small); }, 60s, 250ms);
    EXPECT_TRUE(arrived) << said_all();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    RecordProperty("small_notice_ms", std::to_string(took.count()));
    std::printf("after %d kills the small notice %s B in %lld ms\n", times, arrived ? "reached" : "had not reached",
                static_cast<long long>(took.count()));

    // No stream from A stays at B unmoving: each seen now is gone or has moved on within
    // the bound (and some slack for a loaded machine).
    const auto seen = open_from_a();
    EXPECT_TRUE(eventually(
        [&] {
          const auto now = open_from_a();
          for (const auto& [id, at] : seen)
            if (auto it = now.find(id); it != now.end() && it->second == at) return false;
          return true;
        },
        90s, 500ms))
        << seen.size() << " seen, still unmoving among " << open_from_a().size() << said_all();
    EXPECT_EQ(unshape(b_), "") << said_all();
  }

  std::vector<std::string> large_;
};

class KilledBrainsNetns : public KilledBrainNetns, public ::testing::WithParamInterface<int> {};

TEST_P(KilledBrainsNetns, KillsMidPushLeaveNoStreamHeldAtThePeerAndALaterNoticeArrives) {
  push_survives_killed_brains(GetParam());
}

INSTANTIATE_TEST_SUITE_P(KilledBrainNetns, KilledBrainsNetns, ::testing::Values(3, 6),
                         [](const auto& info) { return std::to_string(info.param) + "Kills"; });

}  // namespace killed_brain_test
