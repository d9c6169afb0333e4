// The sending half of a remote attach against a broker of the test's own: lines that
// come faster than they go are gathered into a few sends, whole and in order, and the
// end of the stream goes after all of them.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "brain/attach/stream_sender.hpp"
#include "client/brain_client.hpp"
#include "client/ipc.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/msg_net.hpp"

namespace {

using namespace qel;
using namespace std::chrono_literals;

struct Sent {
  std::string data;
  bool finish = false;
};

TEST(StreamSender, LinesFasterThanTheBrokerReadsGoInFewSendsWholeInOrderTheEndLast) {
  qel::test::TempDir tmp{"qel-sender"};
  qel::test::EnvGuard env;
  env.set("XDG_RUNTIME_DIR", tmp.path().string());
  platform::ignore_sigpipe();
  auto listener = client::ipc::bind_local_listener("qel-sender.sock");
  ASSERT_TRUE(listener);
  auto conn = client::BrokerClient::connect("qel-sender.sock", 0);
  ASSERT_TRUE(conn);
  auto srv = listener->accept();
  ASSERT_TRUE(srv);
  ASSERT_TRUE(client::ipc::expect_hello(*srv, wire::Role::Brain));

  constexpr std::uint64_t kStream = 9;
  constexpr int kLines = 2000;
  std::string want;
  for (int i = 0; i < kLines; ++i) want += "line " + std::to_string(i) + " " + std::string(i % 90, 'x') + "\n";

  brain::attach::StreamSender out(std::move(*conn), kStream);
  // The broker reads nothing until every line was given: they cannot go one by one.
  std::size_t at = 0;
  for (int i = 0; i < kLines; ++i) {
    auto end = want.find('\n', at) + 1;
    ASSERT_TRUE(out.send(std::string_view(want).substr(at, end - at)));
    at = end;
  }
  std::vector<Sent> sent;
  std::thread broker([&, s = *srv] {
    for (;;) {
      auto env = client::ipc::read_envelope(s);
      if (!env) return;
      auto req = wire::read_msg<wire::msg::NetStreamSendReq>(env->payload);
      if (!req || req->stream_id != kStream) return;
      auto data = req->data_b64.decode();
      if (!data) return;
      sent.push_back({std::move(*data), req->finish});
      if (req->finish) return;
    }
  });
  ASSERT_TRUE(out.send("", true));
  broker.join();

  ASSERT_FALSE(sent.empty());
  std::string got;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    got += sent[i].data;
    EXPECT_EQ(sent[i].finish, i + 1 == sent.size()) << "send " << i;
  }
  EXPECT_TRUE(got == want) << "the sends differ from the lines given";
  EXPECT_LT(sent.size(), static_cast<std::size_t>(kLines / 2)) << "lines were not gathered";
}

}  // namespace
