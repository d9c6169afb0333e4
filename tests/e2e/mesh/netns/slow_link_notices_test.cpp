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

class SlowLinkNoticesNetns : public qel::e2e::TwoMachinesNetns {};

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
    const auto on_b = notices_on(b_);
    for (const auto& [id, body] : sent) {
      auto row = on_b.find(id);
      if (row == on_b.end() || row->second.body != body) return false;
    }
    return true;
  };
  EXPECT_TRUE(eventually(all_there, 240s, 250ms)) << said();
  EXPECT_FALSE(has(a_.log(), "PUMP_FEED_FAIL")) << said();
}

}  // namespace slow_link_notices_test
