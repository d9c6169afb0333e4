// A message to a member behind a thin link, beside the other members' pushes to it: four
// machines in network namespaces, a notice of the notice bound from each of A, C and D
// held by all four, and B's link held to 256 kbit/s both ways. B's daemon starts again
// with its notices gone, so that A, C and D each push it the whole set anew (its own
// notice whole, the others' as a list); while those pushes are on their
// way A sends beta on B a pretty-printed JSON document of 1,000,000 bytes and then 1 MiB
// of quotes (about 6.3 MB on the wire). Each arrives once, its send saying SENT(WAN), or
// that the peer was silent and then arriving; the whole set reaches B too. How long each
// send took, the bytes B's link took in (and A's sent) meanwhile and the link's own time
// for them are kept as the test's properties, for the bench notes.
//
// Makes the namespaces with ip(8) and shapes B's link with tc(8); skipped without the
// rights to.
#include <gtest/gtest.h>

#include "e2e/mesh/netns/heavy_bodies.hpp"
#include "e2e/mesh/netns/thin_link.hpp"

namespace thin_link_members_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;

using qel::e2e::json_document;
using qel::e2e::quotes;

class ThinLinkMembersNetns : public qel::e2e::ThinLinkNetns {};

TEST_F(ThinLinkMembersNetns, MessagesToAMemberBehind256KbitArriveBesideTheOtherMembersPushes) {
  ASSERT_NO_FATAL_FAILURE(notice_held_by_all());

  ASSERT_EQ(shape(b_, "256kbit"), "") << said_all();
  ASSERT_NO_FATAL_FAILURE(restart_afresh(b_, {&a_, &c_, &d_}));
  // The pushes are on their way: C's and D's streams are arriving at B, and none of the
  // whole set has reached it yet.
  ASSERT_TRUE(eventually([&] {
    return qel::e2e::streams_from(b_, c_.id) > 0 && qel::e2e::streams_from(b_, d_.id) > 0;
  }, 120s, 100ms)) << said_all();
  ASSERT_FALSE(holds_notice(b_)) << said_all();

  send_arrives_once("json_document", json_document());
  send_arrives_once("quotes", quotes());
  EXPECT_EQ(qel::e2e::spooled_bodies(b_, "beta").size(), 2u) << said_all();
  // The whole set reached B too.
  EXPECT_TRUE(eventually([&] { return holds_notice(b_); }, 300s, 500ms)) << said_all();
}

}  // namespace thin_link_members_test
