// Notices past what one record of the local pipe holds, issued on A, machines in network
// namespaces of their own: eighteen of 1,000,000 bytes (two of them control bytes, six
// times as long on the wire), then a small one and a dismissal. All reach B within a
// minute, the large ones byte for byte, and A's pump says no frame was too large.
//
// Makes the namespaces with ip(8) and removes them at the end; skipped without the
// rights to.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "e2e/mesh/netns/machines_netns.hpp"
#include "store/db/notif_store.hpp"

namespace notice_flood_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;

class NoticeFloodNetns : public qel::e2e::TwoMachinesNetns {};

// A body of `n` bytes, told apart by `tag`, neither starting nor ending with white space.
std::string body_of(std::size_t n, int tag, char fill) {
  std::string out = "notice " + std::to_string(tag) + " ";
  out += std::string(n - out.size() - 1, fill);
  return out + "z";
}

TEST_F(NoticeFloodNetns, ASmallNoticeAndADismissalReachTheOtherMachineAfterEighteenLargeOnes) {
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  std::map<std::string, std::string> large;  // id -> body
  for (int i = 0; i < 18; ++i) {
    const auto body = body_of(1'000'000, i, i % 9 == 4 ? '\x01' : 'q');
    const auto id = notify_on_a(body);
    ASSERT_FALSE(id.empty()) << said();
    large.emplace(id, body);
  }
  const std::string small = "after eighteen large notices";
  const auto small_id = notify_on_a(small);
  ASSERT_FALSE(small_id.empty()) << said();
  const auto dismissed_id = large.begin()->first;
  auto dismissed = run(a_, {"notif", "dismiss", dismissed_id});
  ASSERT_EQ(dismissed.code, 0) << dismissed.err << said();

  // The pages cross side by side, so the rows may come in any order: all are waited for.
  const auto arrived = [&] {
    const auto on_b = notices_on(b_);
    auto s = on_b.find(small_id);
    auto d = on_b.find(dismissed_id);
    for (const auto& [id, _] : large)
      if (!on_b.count(id)) return false;
    return s != on_b.end() && s->second.body == small && d != on_b.end() && d->second.dismissed;
  };
  EXPECT_TRUE(eventually(arrived, 60s, 250ms)) << said();
  const auto on_b = notices_on(b_);
  for (const auto& [id, body] : large) {
    auto row = on_b.find(id);
    ASSERT_NE(row, on_b.end()) << id << said();
    EXPECT_TRUE(row->second.body == body) << id << ": " << row->second.body.size() << " bytes on B";
  }
  EXPECT_FALSE(has(a_.log(), "frame too large")) << said();
}

}  // namespace notice_flood_test
