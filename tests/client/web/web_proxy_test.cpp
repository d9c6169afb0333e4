// The pieces of the cross-node web exchange that need no second node: the relabelling
// of paths and redirects, the bounded hand-off between a fetch and its listener, and a
// fetch against a broker of the test's own that speaks for the node.
#include "client/web/web_proxy.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <optional>
#include <vector>
#include <thread>

#include "client/ipc.hpp"
#include "proto/identity.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "wire/local/msg_net.hpp"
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

// Whether thread `tid` of this process is blocked in system call `nr` right now.
bool blocked_in(pid_t tid, long nr) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  return (in >> first) && first == std::to_string(nr);
}

// The test's broker, speaking for `node`, up to the fetch's request: it answers the dial
// and the opening of stream `stream`.
std::optional<platform::LocalStream> take_the_request(const platform::LocalListener& listener, const std::string& node,
                                                      std::uint64_t stream) {
  auto s = listener.accept();
  if (!s || !ipc::expect_hello(*s, wire::Role::Brain)) return std::nullopt;
  for (bool asked = false; !asked;) {
    auto e = ipc::read_envelope(*s);
    if (!e) return std::nullopt;
    if (wire::is<wire::msg::NetDialReq>(*e))
      (void)ipc::write_envelope(*s, wire::msg::net_dialed_event(1, node, std::nullopt, true, {}));
    else if (wire::is<wire::msg::NetStreamOpenReq>(*e))
      (void)ipc::write_envelope(*s, wire::envelope_of(wire::msg::NetStreamOpened{stream, 1, std::nullopt, true}));
    else if (auto req = wire::read_msg<wire::msg::NetStreamSendReq>(e->payload))
      asked = req->finish;
  }
  return std::move(*s);
}

// A broker of the test's own in a runtime directory of its own, speaking for one node.
struct TestBroker {
  qel::test::TempDir tmp{"qel-wpx"};
  qel::test::EnvGuard env;
  std::optional<platform::LocalListener> listener;
  const std::string node = std::string(64, 'a');
  TestBroker() {
    env.set("XDG_RUNTIME_DIR", tmp.path().string());
    platform::ignore_sigpipe();
    if (auto l = ipc::bind_local_listener("qel-wpx-broker.sock")) listener.emplace(std::move(*l));
  }
};

// What the requester's client is shown for each answer an owner refuses a fetch with:
// its access rules' refusal as it is, a busy owner as 503 to come back to, any other
// failure (an older owner's busy answer among them) as the node's failure.
TEST(WebProxy, AnOwnersRefusalBecomesTheReplyHead) {
  struct Case {
    wire::web::WebErr err;
    std::uint16_t status;
    std::string body;
    std::optional<std::string> retry_after;
  };
  const std::vector<Case> cases{
      {{std::string(kBusy), false}, 503,
       "NODE_BUSY: peer: the node is busy serving downloads; try again in 5 s\n", "5"},
      {{std::string(kAccessDenied), true}, 403, std::string(kAccessDenied), std::nullopt},
      {{"SOME_FAILURE: " + std::string(kBusy), false}, 502,
       "NODE_UNAVAILABLE: peer: the node could not serve it: SOME_FAILURE: " + std::string(kBusy) + "\n",
       std::nullopt},
  };
  TestBroker b;
  ASSERT_TRUE(b.listener);
  const auto& node = b.node;
  const auto& tmp = b.tmp;
  auto& listener = b.listener;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto pipe = std::make_shared<ProxyPipe>();
    std::thread broker([&] {
      auto s = take_the_request(*listener, node, 5);
      if (s) (void)ipc::write_envelope(*s, wire::msg::net_stream_data_event(
                                               5, 0, wire::write_web_record({cases[i].err}) + "\n"));
    });
    fetch_from_node("qel-wpx-broker.sock", tmp.path(), FetchTarget{"peer", node},
                    FetchRequest{"/peer/f/big.bin", std::nullopt, std::nullopt, false}, pipe);
    broker.join();
    auto head = pipe->wait_head();
    ASSERT_TRUE(head) << "case " << i;
    EXPECT_EQ(head->status, cases[i].status) << "case " << i;
    EXPECT_EQ(head->body, cases[i].body) << "case " << i;
    std::optional<std::string> retry_after;
    for (const auto& [k, v] : head->headers)
      if (k == "retry-after") retry_after = v;
    EXPECT_EQ(retry_after, cases[i].retry_after) << "case " << i;
  }
}

// A listener that stops taking the body (a paused download) holds the fetch in its push
// past the node's silence timeout: the reader was silent, not the node. Once the reader
// takes again, the fetch waits for the node's next bytes as for any others, and the body
// comes whole. The broker is the test's own and speaks for the node.
TEST(WebProxy, AReaderThatPausesPastTheNodesSilenceTimeoutGetsEveryByte) {
  using std::chrono::milliseconds;
  TestBroker b;
  ASSERT_TRUE(b.listener);
  const auto& node = b.node;
  const auto& tmp = b.tmp;
  auto& listener = b.listener;
  constexpr std::uint64_t kStream = 5;
  // One block more than the channel holds, so that the fetch waits holding one; the
  // node's last block comes after the pause.
  constexpr std::size_t kBefore = ProxyPipe::kChunks + 1;
  std::vector<std::string> blocks;
  std::string want;
  for (std::size_t i = 0; i <= kBefore; ++i) want += blocks.emplace_back(1000, static_cast<char>('a' + i));

  auto pipe = std::make_shared<ProxyPipe>();
  std::atomic<pid_t> fetcher{0};
  std::atomic<bool> fetched{false}, resumed{false};
  std::thread fetch([&] {
    fetcher = static_cast<pid_t>(::gettid());
    fetch_from_node("qel-wpx-broker.sock", tmp.path(), FetchTarget{"peer", node},
                    FetchRequest{"/peer/f/big.bin", std::nullopt, std::nullopt, false}, pipe);
    fetched = true;
  });
  std::thread broker([&] {
    auto s = take_the_request(*listener, node, kStream);
    if (!s) return;
    std::uint64_t seq = 0;
    const auto node_sends = [&](const wire::WebRecord& rec) {
      auto line = wire::write_web_record(rec) + "\n";
      return static_cast<bool>(ipc::write_envelope(*s, wire::msg::net_stream_data_event(kStream, seq++, line)));
    };
    const wire::web::WebReply reply{200, {{"content-length", std::to_string(want.size())}}};
    if (!node_sends({reply})) return;
    for (std::size_t i = 0; i < kBefore; ++i)
      if (!node_sends({wire::web::WebChunk{wire::B64::of(blocks[i])}})) return;
    // The rest once the reader takes again and the fetch waits on the node (or gave up).
    (void)qel::test::wait_until([&] { return fetched || (resumed && blocked_in(fetcher, SYS_ppoll)); },
                                std::chrono::seconds(60), milliseconds(5));
    if (node_sends({wire::web::WebChunk{wire::B64::of(blocks[kBefore])}})) (void)node_sends({wire::web::WebDone{}});
  });

  auto head = pipe->wait_head();
  EXPECT_EQ(head ? head->status : 0, 200);
  // The pause starts once the fetch waits on the full channel.
  EXPECT_TRUE(qel::test::wait_until([&] { return blocked_in(fetcher, SYS_futex); }, std::chrono::seconds(30),
                                    milliseconds(5)));
  std::this_thread::sleep_for(kNodeSilence + milliseconds(500));
  resumed = true;
  std::string got, error;
  for (std::string piece;;) {
    const int r = pipe->next(piece);
    if (r < 0) error = piece;
    if (r <= 0) break;
    got += piece;
  }
  pipe->receiver_gone();
  fetch.join();
  broker.join();
  EXPECT_EQ(error, "");
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the body differs";
}

}  // namespace
}  // namespace qel::client::webproxy
