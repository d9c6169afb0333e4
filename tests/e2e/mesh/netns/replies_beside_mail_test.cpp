// Digests answered to one member over a slow link never keep out the mail: three
// machines, A's way out held to 3 Mbit/s, B asking A for a large digest ten times at
// once. While the answers trickle out to B, C's message and B's own to A's endpoint are
// each served and arrive once, and each of B's asks is answered in full.
//
// Makes the namespaces with ip(8) and removes them at the end; skipped without the
// rights to.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "client/brain_requests.hpp"
#include "e2e/mesh/netns/beside_mail.hpp"
#include "e2e/mesh/netns/held_on_node.hpp"
#include "wire/mesh/peer_records.hpp"

namespace replies_beside_mail_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;
using qel::e2e::spooled_copies;

// More asks than the slots every stream starts in.
constexpr int kAsks = 10;

class RepliesBesideMailNetns : public qel::e2e::BesideMailNetns {
 protected:
  // alpha's digest on A: three turns, each an input of 100000 bytes of U+0001, which JSON
  // writes in six: about 2 MB an answer.
  void large_digest() {
    std::ofstream log(a_.endpoint_dir("alpha") / "digest.log", std::ios::trunc);
    const std::string escaped = [] {
      std::string s;
      for (int i = 0; i < 100000; ++i) s += "\\u0001";
      return s;
    }();
    for (int i = 0; i < 3; ++i) log << R"({"role":"input","text":")" << escaped << "\"}\n";
    std::ofstream(a_.endpoint_dir("alpha") / ".idle");
  }
};

TEST_F(RepliesBesideMailNetns, MessagesOfEveryMemberAreServedWhileDigestsTrickleToOne) {
  ASSERT_NO_FATAL_FAILURE(two_members());
  ASSERT_NO_FATAL_FAILURE(c_joins_by_code_of(a_, {&a_, &b_}));
  ASSERT_EQ(run(a_, {"endpoint", "create", "alpha"}).code, 0) << said_all();
  ASSERT_EQ(run(a_, {"endpoint", "start", "alpha"}).code, 0) << said_all();
  ASSERT_TRUE(lists(b_, a_, "alpha")) << said_all();
  ASSERT_TRUE(lists(c_, a_, "alpha")) << said_all();
  large_digest();
  ASSERT_EQ(shape_a("3mbit"), "") << said_all();

  // B's asks, through B's own broker under B's key, each a stream of its own.
  auto link = dial_by_hand(b_, a_);
  ASSERT_TRUE(link.broker);
  auto& b = link.broker;
  std::vector<std::uint64_t> asks;
  for (int i = 0; i < kAsks; ++i) {
    const auto stream = open_on(link);
    ASSERT_NE(stream, 0u) << "ask " << i;
    const auto ask = qel::wire::ndjson::encode_digest_pull_record(
        {qel::wire::DigestPullRequest{"alpha", true, std::nullopt, "ask-" + std::to_string(i)}});
    auto w = qel::client::net_stream_send(*b, stream, ask, 0, std::nullopt, true);
    ASSERT_TRUE(w) << "ask " << i << ": " << w.error().text << said_all();
    asks.push_back(stream);
  }
  ASSERT_TRUE(eventually([&] { return qel::e2e::streams_from(a_, b_.id) >= kAsks; }, 60s, 100ms)) << said_all();

  // C's message and B's own: each served and spooled on A once, while the answers go out.
  EXPECT_TRUE(sends_to(c_, "alpha", a_, "from c beside the digests"));
  EXPECT_EQ(spooled_copies(a_, "alpha", "from c beside the digests"), 1) << said_all();
  EXPECT_TRUE(sends_to(b_, "alpha", a_, "from b beside its digests"));
  EXPECT_EQ(spooled_copies(a_, "alpha", "from b beside its digests"), 1) << said_all();

  // Every ask is answered whole: one "ok" reply line each, to the stream's end.
  for (std::size_t i = 0; i < asks.size(); ++i) {
    std::string got;
    ASSERT_TRUE(qel::client::net_stream_subscribe(*b, asks[i], 0));
    for (;;) {
      auto in = b->await_reply(std::chrono::steady_clock::now() + 300s);
      ASSERT_TRUE(in) << "ask " << i << ": " << in.error().text << said_all();
      if (auto* e = std::get_if<qel::client::InboundStreamData>(&*in); e && e->event.stream_id == asks[i])
        got += e->data;
      if (auto* e = std::get_if<qel::wire::msg::NetStreamEof>(&*in); e && e->stream_id == asks[i]) break;
    }
    (void)qel::client::net_stream_unsubscribe(*b, asks[i]);
    auto reply = qel::wire::DigestPullRecord::from_json_line(got.substr(0, got.find('\n')));
    ASSERT_TRUE(reply) << "ask " << i << ": " << got.size() << " bytes" << said_all();
    auto* r = std::get_if<qel::wire::DigestPullReply>(&reply->v);
    ASSERT_TRUE(r) << "ask " << i;
    EXPECT_EQ(r->outcome, "ok") << "ask " << i << ": " << r->payload.substr(0, 200);
    EXPECT_GT(r->payload.size(), 1'500'000u) << "ask " << i;
  }
}

}  // namespace replies_beside_mail_test
