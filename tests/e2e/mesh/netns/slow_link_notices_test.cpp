// Notices on A while A's way out is held to 512 kbit/s by a token bucket: five of
// 1,000,000 bytes issued before B joins, so that A's first push to B is more than one full
// page of its notice feed, then a small one after. A full page takes over a minute to
// drain, far longer than the pump waits for any one answer; yet every notice reaches B
// byte for byte and A's pump tells of no feed failing.
//
// Makes the namespaces with ip(8) and shapes A's link with tc(8); skipped without the
// rights to.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "e2e/mesh/netns/machines_netns.hpp"
#include "store/db/notif_store.hpp"

namespace slow_link_notices_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;
namespace ns = qel::store::notif_store;

class SlowLinkNoticesNetns : public qel::e2e::TwoMachinesNetns {
 protected:
  std::map<std::string, std::string> bodies_on(const Node& n) {
    std::map<std::string, std::string> out;
    auto db = ns::open_db_at(identity(n) / "notifs.db");
    if (!db) return out;
    if (auto rows = ns::list_all(*db, "lab"))
      for (auto& r : *rows) out.emplace(r.notif_id, std::move(r.body));
    return out;
  }

  // `qel subnet notify` on A with `body`; the id of the row it made.
  std::string notify_on_a(const std::string& body) {
    const auto before = bodies_on(a_);
    auto r = run(a_, {"subnet", "notify", "--target", "lab", "--from", "tester"}, body);
    EXPECT_EQ(r.code, 0) << r.err;
    for (const auto& [id, b] : bodies_on(a_))
      if (!before.count(id) && b == body) return id;
    ADD_FAILURE() << "no row for the notice on A\n" << r.out << r.err;
    return "";
  }

  std::string shape_a(const std::string& rate) {
    qel::platform::SpawnOptions o;
    o.program = "ip";
    o.args = {"netns", "exec", ns_.a, "tc", "qdisc", "replace", "dev", ns_.veths[0], "root", "tbf", "rate", rate,
              "burst", "32kbit", "latency", "400ms"};
    auto r = qel::e2e::run_child(o, {std::nullopt, true, true}, 20s);
    return r.code == 0 ? "" : "tc: " + r.err + r.trouble;
  }
};

std::string body_of(std::size_t n, int tag) {
  std::string out = "notice " + std::to_string(tag) + " ";
  out += std::string(n - out.size() - 1, 'q');
  return out + "z";
}

TEST_F(SlowLinkNoticesNetns, LargeNoticesThenASmallOneAllReachBOverAHalfMegabitLink) {
  ASSERT_NO_FATAL_FAILURE(create_lab());
  ASSERT_EQ(shape_a("512kbit"), "");
  std::map<std::string, std::string> sent;  // id -> body
  for (int i = 0; i < 5; ++i) {
    const auto body = body_of(1'000'000, i);
    const auto id = notify_on_a(body);
    ASSERT_FALSE(id.empty()) << said();
    sent.emplace(id, body);
  }
  ASSERT_NO_FATAL_FAILURE(start_b());
  ASSERT_NO_FATAL_FAILURE(join_by_address());
  const std::string small = "after five large notices";
  const auto small_id = notify_on_a(small);
  ASSERT_FALSE(small_id.empty()) << said();
  sent.emplace(small_id, small);

  const auto all_there = [&] {
    const auto on_b = bodies_on(b_);
    for (const auto& [id, body] : sent) {
      auto row = on_b.find(id);
      if (row == on_b.end() || row->second != body) return false;
    }
    return true;
  };
  EXPECT_TRUE(eventually(all_there, 240s, 250ms)) << said();
  EXPECT_FALSE(has(a_.log(), "PUMP_FEED_FAIL")) << said();
}

}  // namespace slow_link_notices_test
