// A message to a member that has just come back behind a thin downlink, beside the other
// members' pushes to it: four machines in network namespaces, a notice of the notice
// bound from each of A, C and D held by all four, and only the way into B held to
// 256 kbit/s with a burst of 32 kB (what a member on a slow line has; its way out is
// whole). B's daemon starts again with its notices gone, so A, C and D each push it the
// whole set anew (its own notice whole, the others' as a list), and the
// standing connection between A and B is the one B dialled. 20 s after B's start A
// sends beta on B a pretty-printed JSON document of 1,000,000 bytes and then 1 MiB of
// quotes: each arrives once, its send saying SENT(WAN), or that the peer was silent and
// then arriving. How long each took against the link's own time is kept as properties.
//
// Makes the namespaces with ip(8) and shapes B's downlink with tc(8); skipped without
// the rights to.
#include <gtest/gtest.h>

#include "e2e/mesh/netns/heavy_bodies.hpp"
#include "e2e/mesh/netns/thin_link.hpp"

namespace thin_downlink_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;

class ThinDownlinkNetns : public qel::e2e::ThinLinkNetns {};

TEST_F(ThinDownlinkNetns, MessagesToAMemberJustBackBehindAThinDownlinkArriveBesideThePushes) {
  ASSERT_NO_FATAL_FAILURE(notice_held_by_all());

  ASSERT_EQ(shape_into(b_, "256kbit", "32kb"), "") << said_all();
  ASSERT_NO_FATAL_FAILURE(restart_afresh(b_, {&a_, &c_, &d_}));
  ASSERT_TRUE(eventually([&] {
    return qel::e2e::streams_from(b_, c_.id) > 0 && qel::e2e::streams_from(b_, d_.id) > 0;
  }, 120s, 100ms)) << said_all();
  // The sends begin 20 s after B's start, the pushes still on their way.
  ASSERT_TRUE(eventually([&] { return std::chrono::steady_clock::now() >= restarted_at_ + 20s; }, 60s, 100ms));
  ASSERT_FALSE(holds_notice(b_)) << said_all();

  send_arrives_once("json_document", qel::e2e::json_document());
  send_arrives_once("quotes", qel::e2e::quotes());
  EXPECT_EQ(qel::e2e::spooled_bodies(b_, "beta").size(), 2u) << said_all();
  EXPECT_TRUE(eventually([&] { return holds_notice(b_); }, 300s, 500ms)) << said_all();
}

}  // namespace thin_downlink_test
