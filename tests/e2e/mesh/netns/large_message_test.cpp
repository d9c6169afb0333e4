// Messages of every size `qel send` takes, sent from A to beta on B, machines in network
// namespaces of their own: each is SENT(WAN) and waits in beta's spool once, byte for
// byte, also one whose text escapes to six times its length on the wire. A first record
// past what any sender writes, put on a stream of A's own, is refused by B at once with
// the too-large answer, and B holds nothing of it afterwards.
//
// Makes the namespaces with ip(8) and removes them at the end; skipped without the
// rights to.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "brain/ops/remote_call.hpp"
#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "e2e/mesh/netns/machines_netns.hpp"
#include "proto/event.hpp"
#include "wire/mesh/cross_node.hpp"

namespace large_message_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;

class LargeMessageNetns : public qel::e2e::TwoMachinesNetns {
 protected:
  std::string beta() const { return "beta@" + b_.id.substr(0, 12); }

  // The bodies waiting in beta's spool on B, each read out of its event.
  std::vector<std::string> bodies_on_b() {
    std::vector<std::string> out;
    auto rows = qel::store::spool::list_undelivered(b_.endpoint_dir("beta"));
    if (rows)
      for (const auto& m : *rows) {
        auto e = qel::proto::event::parse_event(m.body);
        out.push_back(e ? e->body : m.body);
      }
    return out;
  }

  // How many streams from A B's broker holds.
  long b_streams_from_a() {
    auto b = qel::client::BrokerClient::connect(b_.broker_name(), qel::platform::clock::now_ms());
    if (!b) return -1;
    auto rows = qel::client::net_streams(*b);
    if (!rows) return -1;
    return std::count_if(rows->streams.begin(), rows->streams.end(),
                         [&](const auto& s) { return s.remote_id_hex == a_.id; });
  }
};

// Text of `n` bytes with lines, words and a few letters of more than one byte, neither
// starting nor ending with white space (a send trims its body).
std::string text_of(std::size_t n) {
  static const std::string words = "zwölf Boxkämpfer jagen Viktor quer über den großen Sylter Deich\n";
  std::string out;
  while (out.size() < n) out += words;
  out.resize(n);
  while (out.back() == '\n' || out.back() == ' ' || (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80 ||
         static_cast<unsigned char>(out.back()) >= 0xC0)
    out.back() = 'x';
  return out;
}

TEST_F(LargeMessageNetns, AMessageOfEverySizeSendTakesArrivesOnceByteForByte) {
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  struct Case {
    std::string name;
    std::string body;
  } cases[] = {
      {"65,000 bytes", text_of(65000)},
      {"66,000 bytes", text_of(66000)},
      {"200,000 bytes", text_of(200000)},
      {"1,048,576 bytes, the limit", text_of(qel::wire::kMessageBodyMax)},
      // Each quote goes as "&quot;" in the event: six times the body on the wire.
      {"1,048,000 quotes", "a" + std::string(1048000 - 2, '"') + "z"},
  };
  for (const auto& c : cases) {
    auto sent = run(a_, {"send", beta()}, c.body);
    EXPECT_EQ(sent.code, 0) << c.name << "\n" << sent.err << said();
    EXPECT_TRUE(has(sent.err, "SENT(WAN):")) << c.name << "\n" << sent.err;
    auto copies = [&] {
      auto in = bodies_on_b();
      return std::count(in.begin(), in.end(), c.body);
    };
    EXPECT_EQ(copies(), 1) << c.name << said();
  }
  EXPECT_EQ(bodies_on_b().size(), std::size(cases)) << said();
  // Each message's stream is served and retired: B holds none of them on.
  EXPECT_TRUE(eventually([&] { return b_streams_from_a() == 0; }, 60s, 100ms)) << said();
}

// A record past the bound, on a stream A's broker opens to B: B answers it before the
// reply budget ends, with the refusal an older sender too reads as a reply, and lets go
// of the stream. A message sent after it still arrives.
TEST_F(LargeMessageNetns, AFirstRecordPastTheBoundIsRefusedAtOnceAndNothingOfItKept) {
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  auto a = qel::client::BrokerClient::cold_start_pump(a_.broker_name(), qel::platform::clock::now_ms(), 10s, true);
  ASSERT_TRUE(a) << a.error().text;
  auto by_key = qel::proto::json::JsonValue(
      nlohmann::ordered_json{{"id", b_.id}, {"addrs", nlohmann::ordered_json::array()}});
  auto d = qel::client::net_dial(*a, by_key, 0, std::nullopt);
  ASSERT_TRUE(d) << d.error().text << said();

  qel::wire::WanMessage m{"beta", "cli@a", std::string(qel::wire::kFirstRecordMax, 'x'), "op-too-large",
                          std::nullopt, std::nullopt};
  const auto record = qel::wire::ndjson::encode_wan_message(m);
  auto deadline = a->pump_deadline("a send past the bound");
  ASSERT_TRUE(deadline) << deadline.error().text;
  auto opened = qel::client::net_stream_open(*a, d->conn_id, 0, std::nullopt, qel::wire::msg::StreamLifetime::Durable);
  ASSERT_TRUE(opened) << opened.error().text;
  ASSERT_TRUE(qel::client::net_stream_send(*a, opened->stream_id, record, 0, std::nullopt, true)) << said();
  std::optional<qel::wire::WanReply> reply;
  auto end = qel::brain::ops::await_answer(*a, opened->stream_id, "a send past the bound", *deadline,
                                           [&](std::string_view line) {
                                             auto r = qel::wire::WanReply::from_json_line(line);
                                             if (r) reply = std::move(*r);
                                             return r.has_value();
                                           });
  ASSERT_TRUE(end) << end.error().error.text << said();
  EXPECT_EQ(*end, qel::brain::ops::CallEnd::Answered) << "not answered within the reply budget" << said();
  ASSERT_TRUE(reply) << said();
  EXPECT_EQ(reply->outcome, qel::wire::wan_outcome::too_large);
  EXPECT_EQ(reply->detail, std::to_string(qel::wire::kFirstRecordMax));
  // B notes the refusal once it has gone out.
  EXPECT_TRUE(eventually([&] { return has(b_.log(), "STREAM_TOO_LARGE:"); }, 60s, 100ms)) << said();
  EXPECT_TRUE(eventually([&] { return b_streams_from_a() == 0; }, 60s, 100ms)) << said();
  EXPECT_TRUE(bodies_on_b().empty()) << said();

  // A message sent after it still arrives, once.
  const std::string after = "after the refusal";
  auto sent = run(a_, {"send", beta()}, after + "\n");
  EXPECT_EQ(sent.code, 0) << sent.err << said();
  EXPECT_EQ(bodies_on_b(), std::vector<std::string>{after}) << said();
}

// B refuses first records past 150,000 bytes, as a node would one past its bound: a send
// of 200,000 bytes from A is told at once that B took nothing, in words that say so, and
// never that it may still arrive; one within the bound still arrives.
class RefusingReceiverNetns : public LargeMessageNetns {
 protected:
  void SetUp() override {
    LargeMessageNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The daemons started from here inherit it; only B is sent anything that long.
    ::setenv("QEL_TEST_FIRST_RECORD_MAX", "150000", 1);
  }
  void TearDown() override {
    ::unsetenv("QEL_TEST_FIRST_RECORD_MAX");
    LargeMessageNetns::TearDown();
  }
};

TEST_F(RefusingReceiverNetns, ASendPastTheReceiversBoundIsToldNothingWasDelivered) {
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  auto sent = run(a_, {"send", beta()}, text_of(200000));
  EXPECT_EQ(sent.code, 1) << sent.err << said();
  EXPECT_TRUE(has(sent.err, "WAN_TOO_LARGE:beta@")) << sent.err;
  EXPECT_FALSE(has(sent.err, b_.id)) << sent.err;  // named as the listing names it
  EXPECT_TRUE(has(sent.err, "too large")) << sent.err;
  EXPECT_TRUE(has(sent.err, "nothing was delivered")) << sent.err;
  EXPECT_FALSE(has(sent.err, "WAN_PEER_SILENT")) << "answered before the reply budget ended: " << sent.err;
  EXPECT_FALSE(has(sent.err, "may still arrive")) << sent.err;
  EXPECT_TRUE(eventually([&] { return has(b_.log(), "STREAM_TOO_LARGE:"); }, 60s, 100ms)) << said();
  EXPECT_TRUE(bodies_on_b().empty()) << said();
  EXPECT_TRUE(eventually([&] { return b_streams_from_a() == 0; }, 60s, 100ms)) << said();

  const std::string within = text_of(100000);
  auto next = run(a_, {"send", beta()}, within);
  EXPECT_EQ(next.code, 0) << next.err << said();
  EXPECT_EQ(bodies_on_b(), std::vector<std::string>{within}) << said();
}

}  // namespace large_message_test
