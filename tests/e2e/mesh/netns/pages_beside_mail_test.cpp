// Pages of notices trickling in from one member never keep out the mail: three
// machines, A opening a dozen pages to B and pausing each part way through a record.
// Meanwhile C's message and A's own to B's endpoint are each served and arrive once;
// once A writes the rest, B takes in every row of every page.
//
// Makes the namespaces with ip(8) and removes them at the end; skipped without the
// rights to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/brain_requests.hpp"
#include "e2e/mesh/netns/beside_mail.hpp"
#include "e2e/mesh/netns/held_on_node.hpp"

namespace pages_beside_mail_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;
using qel::e2e::spooled_copies;
using qel::e2e::streams_from;

// More pages than the slots every stream starts in.
constexpr int kPages = 12;

class PagesBesideMailNetns : public qel::e2e::BesideMailNetns {
 protected:
  std::string row_record(int i) {
    return notice_row(a_, "page-" + std::to_string(i), "a notice on a page that trickles in " + std::to_string(i));
  }
};

TEST_F(PagesBesideMailNetns, MessagesOfEveryMemberAreServedWhileOneMembersPagesTrickleIn) {
  ASSERT_NO_FATAL_FAILURE(two_members());
  ASSERT_NO_FATAL_FAILURE(c_joins_by_code_of(a_, {&a_, &b_}));
  ASSERT_EQ(run(b_, {"endpoint", "create", "beta"}).code, 0) << said_all();
  ASSERT_TRUE(lists(c_, b_, "beta")) << said_all();
  ASSERT_TRUE(lists(a_, b_, "beta")) << said_all();

  // A's pages to B, through A's own broker under A's key: each a whole row and most of
  // the next, and then nothing, as from a writer that stopped part way.
  auto a = dial_by_hand(a_, b_);
  ASSERT_TRUE(a.broker);
  std::vector<std::pair<std::uint64_t, std::string>> pages;  // stream, what is left to write
  for (int i = 0; i < kPages; ++i) {
    const auto stream = open_on(a);
    ASSERT_NE(stream, 0u) << "page " << i;
    const auto next = row_record(100 + i);
    const auto cut = next.size() / 2;
    auto w = qel::client::net_stream_send(*a.broker, stream, row_record(i) + next.substr(0, cut), 0, std::nullopt, false);
    ASSERT_TRUE(w) << "page " << i << ": " << w.error().text << said_all();
    pages.emplace_back(stream, next.substr(cut));
  }
  ASSERT_TRUE(eventually([&] { return streams_from(b_, a_.id) >= kPages; }, 60s, 100ms)) << said_all();

  // C's message and A's own: each served and spooled on B once, while the pages wait.
  EXPECT_TRUE(sends_to(c_, "beta", b_, "from c beside the pages"));
  EXPECT_EQ(spooled_copies(b_, "beta", "from c beside the pages"), 1) << said_all();
  EXPECT_TRUE(sends_to(a_, "beta", b_, "from a beside its own pages"));
  EXPECT_EQ(spooled_copies(b_, "beta", "from a beside its own pages"), 1) << said_all();
  EXPECT_GE(streams_from(b_, a_.id), kPages) << "the pages are still coming in" << said_all();

  // A writes the rest of each page: B takes in every row of each and lets it go.
  for (auto& [stream, rest] : pages) {
    auto w = qel::client::net_stream_send(*a.broker, stream, rest, 0, std::nullopt, true);
    ASSERT_TRUE(w) << w.error().text << said_all();
  }
  EXPECT_TRUE(eventually([&] { return streams_from(b_, a_.id) == 0; }, 120s, 200ms))
      << streams_from(b_, a_.id) << " pages still held\n" << said_all();
  const auto on_b = notices_on(b_);
  for (int i = 0; i < kPages; ++i)
    for (int row : {i, 100 + i})
      EXPECT_TRUE(on_b.contains("page-" + std::to_string(row))) << "row " << row << " of page " << i << said_all();
}

}  // namespace pages_beside_mail_test
