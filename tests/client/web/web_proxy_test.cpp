// The pieces of the cross-node web exchange that need no second node: the relabelling
// of paths and redirects, and the bounded hand-off between a fetch and its listener.
#include "client/web/web_proxy.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "proto/identity.hpp"
#include "support/temp_home.hpp"
#include "wire/local/node_address.hpp"

namespace qel::client::webproxy {
namespace {

TEST(WebProxy, PathsAndRedirectsStayUnderTheOwnersLabel) {
  EXPECT_EQ(prefix_path("/Other/f/x", "My Node"), "/my%20node/f/x");
  EXPECT_EQ(prefix_path("//other", "Peer"), "/peer");
  EXPECT_EQ(prefix_path("/other/", "Peer"), "/peer/");
  EXPECT_EQ(prefix_path("///", "Peer"), "///");
  EXPECT_EQ(prefix_path("", "Peer"), "");

  struct Case {
    std::uint16_t status;
    std::string location;
    std::string want;
  };
  const std::vector<Case> cases = {
      {302, "/box/docs/", "/peer/docs/"}, {302, "/", "/"},
      {302, "//evil/x", "//evil/x"},      {301, "http://a/b", "http://a/b"},
      {200, "/box/x", "/box/x"},
  };
  for (const auto& c : cases) {
    ProxyReplyHead h{c.status, {{"Location", c.location}}, std::nullopt};
    rewrite_location(h, "Peer");
    EXPECT_EQ(h.headers.at(0).second, c.want) << c.status << " " << c.location;
  }
}

// A node whose address this one has not learnt yet (no peer-addrs entry, no roster
// row: the first fetch after the two met) is dialed by its bare key, an address the
// broker reads, not a record it refuses.
TEST(WebProxy, ANodeNotYetInTheAddressBookIsDialedByItsKey) {
  qel::test::TempDir home{"qel-wpx"};
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  const std::string node = proto::identity::to_hex(proto::identity::keypair_from_seed(seed).public_key());
  auto target = dial_target(home.path(), node);
  auto read = wire::msg::read_node_address(target);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(wire::msg::write_node_address(*read), target);
  EXPECT_TRUE(read->addrs.empty());
}

TEST(WebProxy, TheChunkChannelHoldsEightAndEndsOnClose) {
  auto pipe = std::make_shared<ProxyPipe>();
  std::atomic<int> pushed{0};
  std::thread sender([&] {
    pipe->put_head(text_reply(200, "x"));
    pipe->put_head(text_reply(500, "ignored"));
    for (int i = 0; i < 12; ++i) {
      if (!pipe->push(std::to_string(i))) break;
      ++pushed;
    }
    pipe->close();
  });
  auto head = pipe->wait_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // Nobody reads yet: the sender stops at eight.
  while (pushed.load() < 8) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pushed.load(), 8);
  std::string piece, all;
  while (pipe->next(piece) == 1) all += piece;
  sender.join();
  EXPECT_EQ(all, "01234567891011");

  // A receiver that went away makes the next push fail instead of blocking.
  auto gone = std::make_shared<ProxyPipe>();
  gone->receiver_gone();
  EXPECT_FALSE(gone->push("x"));
  gone->drop_head();
  EXPECT_EQ(gone->wait_head(), std::nullopt);
}

}  // namespace
}  // namespace qel::client::webproxy
