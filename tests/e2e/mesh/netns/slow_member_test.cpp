// One member that takes what it is sent slowly, or not at all, holds up nobody else:
// three machines in network namespaces of their own, A holding twelve notices of
// 1,000,000 bytes that C has. C's link is then held to 256 kbit/s and C's daemon
// restarted, so that A sends it the whole set again, about six minutes' worth; or C's
// daemon is stopped where it stands while that push is on its way. Meanwhile a small
// notice from A reaches B, an endpoint made on A is listed and reached from B, and an
// endpoint A had all along stays listed on B well past the time after which B drops the
// rows of a member it no longer hears from; all the while A's pump is not called
// stalled.
//
// Makes the namespaces with ip(8) and shapes C's link with tc(8); skipped without the
// rights to.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "client/pump_files.hpp"
#include "e2e/mesh/netns/machines_netns.hpp"
#include "support/files.hpp"

namespace slow_member_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;
using Clock = std::chrono::steady_clock;

// How long B keeps the rows of a member it no longer hears from: four of A's registry
// periods.
constexpr auto kEvictAfter = 4s;

class SlowMemberNetns : public qel::e2e::ThreeMachinesNetns {
 protected:
  void SetUp() override {
    ThreeMachinesNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (auto* n : all()) configure(*n, 500ms);
  }
  static void configure(const Node& n, std::chrono::milliseconds notif_period) {
    std::ofstream(n.home / "daemon.json")
        << R"({"relay": "disabled", "registry_pump_period_ms": 1000, "notif_pump_period_ms": )"
        << notif_period.count() << R"(, "registry_evict_after_ms": )"
        << std::chrono::milliseconds(kEvictAfter).count() << "}";
  }
  void TearDown() override {
    for (pid_t p : frozen_) ::kill(p, SIGCONT);
    ThreeMachinesNetns::TearDown();
  }

  std::string shape_c(const std::string& rate) { return shape(c_, rate); }
  std::string unshape_c() { return unshape(c_); }

  // The notices of `subnet` in `n`'s store, by id.
  std::map<std::string, qel::store::NotifRow> notices_in(const Node& n, const std::string& subnet) {
    std::map<std::string, qel::store::NotifRow> out;
    auto db = qel::store::notif_store::open_db_at(identity(n) / "notifs.db");
    if (!db) return out;
    if (auto rows = qel::store::notif_store::list_all(*db, subnet))
      for (auto& r : *rows) out.emplace(r.notif_id, std::move(r));
    return out;
  }

  // `qel endpoint create <id>` on A, in lab (A may hold two subnets); its exit code.
  int create_on_a(const std::string& id) { return run(a_, {"endpoint", "create", id, "--subnet", "lab"}).code; }

  // The large notices issued on A that `n` holds byte for byte.
  std::size_t held_on(const Node& n) {
    const auto on = notices_in(n, large_subnet_);
    std::size_t k = 0;
    for (const auto& [id, body] : large_) {
      auto row = on.find(id);
      if (row != on.end() && row->second.body == body) ++k;
    }
    return k;
  }

  // lab with A, B and C; "base" made on A and listed on B; twelve large notices issued
  // on A and held by B and C. With `apart`, C is a member of A's other subnet lab2
  // only, where the notices go, so that B is no peer of C's and only A's pump meets it.
  void members_holding_the_notices(bool apart = false) {
    ASSERT_NO_FATAL_FAILURE(two_members());
    if (apart) {
      large_subnet_ = "lab2";
      ASSERT_NO_FATAL_FAILURE(create_lab("lab2"));
      ASSERT_EQ(run(c_, {"node", "start"}).code, 0) << said_all();
      ASSERT_EQ(join_by_code(c_, a_, "lab2").code, 0) << said_all();
      c_.id = node_id(c_);
    } else {
      ASSERT_NO_FATAL_FAILURE(c_joins_by_code_of(a_, {&a_, &b_, &c_}));
    }
    ASSERT_EQ(create_on_a("base"), 0) << said_all();
    ASSERT_TRUE(lists(b_, a_, "base")) << said_all();
    for (int i = 0; i < 12; ++i) {
      std::string body = "notice " + std::to_string(i) + " ";
      body += std::string(1'000'000 - body.size() - 1, 'q') + "z";
      const auto before = notices_in(a_, large_subnet_);
      auto r = run(a_, {"subnet", "notify", "--target", large_subnet_, "--from", "tester"}, body);
      ASSERT_EQ(r.code, 0) << r.err << said_all();
      for (const auto& [id, row] : notices_in(a_, large_subnet_))
        if (!before.count(id) && row.body == body) large_.emplace(id, body);
    }
    ASSERT_EQ(large_.size(), 12u) << said_all();
    ASSERT_TRUE(eventually([&] { return (apart || held_on(b_) == 12) && held_on(c_) == 12; }, 180s, 500ms))
        << said_all();
  }

  // C's daemon stopped, its notices gone, and started again: once A's pump holds a
  // connection to it anew, A pushes it the whole set once more, and what C takes of it
  // shows.
  void restart_c_afresh() { restart_afresh(c_, {&a_}); }

  // C's daemon and brain stopped where they stand.
  void freeze_c() {
    const std::string text = qel::test::slurp(c_.home / "daemon.pid");
    if (auto pid = static_cast<pid_t>(std::atol(text.c_str())); pid > 0) frozen_.push_back(pid);
    if (auto brain = c_.brain_pid()) frozen_.push_back(*brain);
    ASSERT_EQ(frozen_.size(), 2u) << said_all();
    for (pid_t p : frozen_) ASSERT_EQ(::kill(p, SIGSTOP), 0);
  }

  // What B gets of A while A's push to C is on its way.
  void b_is_served_beside_c() {
    // A small notice reaches B within a minute.
    small_id_ = notify_on_a(kSmall);
    ASSERT_FALSE(small_id_.empty()) << said_all();
    EXPECT_TRUE(eventually([&] { return holds_small(b_); }, 60s, 250ms)) << said_all();

    // An endpoint made on A now is listed on B and reached from it within 90 s.
    ASSERT_EQ(create_on_a("fresh"), 0) << said_all();
    const std::string fresh = "fresh@" + a_.id.substr(0, 12);
    qel::e2e::Ran sent;
    EXPECT_TRUE(eventually([&] {
      if (!lists_now(b_, a_, "fresh")) return false;
      sent = run(b_, {"send", fresh}, "to the fresh endpoint\n");
      return sent.code == 0;
    }, 90s, 500ms)) << sent.out << sent.err << said_all();
    EXPECT_TRUE(has(sent.out + sent.err, "SENT(WAN):")) << sent.out << sent.err;

    // "base" stays listed on B for three times as long as B keeps a silent member's
    // rows, and A's pump is never called stalled meanwhile: its loop goes on whatever C does.
    const auto until = Clock::now() + 3 * kEvictAfter;
    bool kept = true;
    std::string stalled;
    do {
      kept = eventually([&] { return lists_now(b_, a_, "base"); }, 1500ms, 200ms);
      if (auto status = run(a_, {"node", "status"}).out; has(status, "STALLED") || has(status, "restart the daemon"))
        stalled = status;
    } while (kept && stalled.empty() && Clock::now() < until);
    EXPECT_TRUE(kept) << "B dropped A's endpoint while A pushed to C" << said_all();
    EXPECT_EQ(stalled, "") << said_all();
    auto to_base = run(b_, {"send", "base@" + a_.id.substr(0, 12)}, "to the endpoint A had all along\n");
    EXPECT_EQ(to_base.code, 0) << to_base.out << to_base.err << said_all();
    EXPECT_TRUE(has(to_base.out + to_base.err, "SENT(WAN):")) << to_base.out << to_base.err;
    // A's push to C was still on its way (or C still stopped) all this while.
    EXPECT_LT(held_on(c_), 12u) << said_all();
      }

  // Whether `n` holds the small notice of lab issued on A.
  bool holds_small(const Node& n) {
    auto on = notices_on(n);
    auto row = on.find(small_id_);
    return row != on.end() && row->second.body == kSmall;
  }

  static constexpr const char* kSmall = "a small notice beside the slow member";
  std::string small_id_;
  std::string large_subnet_ = "lab";
  std::map<std::string, std::string> large_;  // id -> body
  std::vector<pid_t> frozen_;
};

TEST_F(SlowMemberNetns, AMemberOnA256KbitLinkTakingTheWholeSetAgainHoldsUpNoOtherMember) {
  ASSERT_NO_FATAL_FAILURE(members_holding_the_notices());
  ASSERT_EQ(shape_c("256kbit"), "") << said_all();
  ASSERT_NO_FATAL_FAILURE(restart_c_afresh());
  ASSERT_NO_FATAL_FAILURE(b_is_served_beside_c());
  // The small notice reaches C too, beside the whole set still on its way there.
  EXPECT_TRUE(eventually([&] { return holds_small(c_); }, 120s, 250ms)) << said_all();
  EXPECT_LT(held_on(c_), 12u) << said_all();
  // A's status names C as slow and says the others go on; nothing says to restart.
  EXPECT_TRUE(eventually([&] {
    const auto out = run(a_, {"node", "status"}).out;
    return has(out, "peer pump: slow to " + c_.label + " ") && has(out, "the other peers go on") &&
           !has(out, "restart the daemon");
  }, 60s, 1s)) << run(a_, {"node", "status"}).out << said_all();
}

// A notice written just after a member's connection began goes on its own, not behind
// the whole set that member is owed. A's notice round comes seldom here, so the notice is
// in A's store before either of A's seats first runs for C's new connection; C shares
// lab2 with A only, so no other member brings it.
TEST_F(SlowMemberNetns, ANoticeWrittenAsAThinMemberConnectsGoesBeforeItsWholeSet) {
  configure(a_, 20s);
  ASSERT_NO_FATAL_FAILURE(members_holding_the_notices(true));
  ASSERT_EQ(shape_c("256kbit"), "") << said_all();
  ASSERT_NO_FATAL_FAILURE(restart_c_afresh());
  auto r = run(a_, {"subnet", "notify", "--target", large_subnet_, "--from", "tester"}, kSmall);
  ASSERT_EQ(r.code, 0) << r.err << said_all();
  auto small_on = [&](const Node& n) {
    for (const auto& [id, row] : notices_in(n, large_subnet_))
      if (row.body == kSmall) return true;
    return false;
  };
  ASSERT_TRUE(small_on(a_)) << said_all();
  // The whole set takes C's link six minutes.
  EXPECT_TRUE(eventually([&] { return small_on(c_); }, 90s, 250ms)) << said_all();
  EXPECT_LT(held_on(c_), 12u) << said_all();
}

// C in a subnet of A's that B is not in: only A's pump meets C, so what B misses is
// what A's pump held back.
TEST_F(SlowMemberNetns, AMemberWhoseDaemonStopsMidPushHoldsUpNoOtherMember) {
  ASSERT_NO_FATAL_FAILURE(members_holding_the_notices(true));
  // Held back only so that the push is still on its way when C stops; then let go.
  ASSERT_EQ(shape_c("256kbit"), "") << said_all();
  ASSERT_NO_FATAL_FAILURE(restart_c_afresh());
  ASSERT_NO_FATAL_FAILURE(freeze_c());
  ASSERT_EQ(unshape_c(), "") << said_all();
  ASSERT_NO_FATAL_FAILURE(b_is_served_beside_c());
}

}  // namespace slow_member_test
