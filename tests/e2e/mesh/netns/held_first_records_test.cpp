// A member that opens many streams to B and writes most of a message's first record on
// each without ending any fills what B keeps of first records still coming in. Another
// member's message of the longest body still arrives meanwhile, once, byte for byte; the
// held streams, bringing nothing more, are reset after the bound, and B holds nothing of
// them afterwards; the member that held them then sends as any other.
//
// Makes the namespaces with ip(8) and removes them at the end; skipped without the
// rights to.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "e2e/mesh/netns/held_on_node.hpp"
#include "e2e/mesh/netns/machines_netns.hpp"
#include "net/host/streams.hpp"
#include "wire/mesh/cross_node.hpp"

namespace held_first_records_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;

using HeldFirstRecordsNetns = qel::e2e::ThreeMachinesNetns;
using qel::e2e::spooled_bodies;
using qel::e2e::spooled_copies;
using qel::e2e::occurrences;
using qel::e2e::streams_from;

// Text of `n` bytes that a send keeps as it is (no white space at either end).
std::string text_of(std::size_t n) {
  static const std::string words = "the quick brown fox jumps over the lazy dog\n";
  std::string out;
  while (out.size() < n) out += words;
  out.resize(n);
  out.front() = 'a';
  out.back() = 'z';
  return out;
}

TEST_F(HeldFirstRecordsNetns, OneMemberHoldingThePoolKeepsNoOtherMembersMessageOutAndIsCutAfterTheBound) {
  ASSERT_NO_FATAL_FAILURE(two_members());
  ASSERT_NO_FATAL_FAILURE(c_joins_by_code_of(a_, {&a_, &b_}));
  ASSERT_EQ(run(b_, {"endpoint", "create", "beta"}).code, 0) << said_all();
  ASSERT_TRUE(lists(c_, b_, "beta")) << said_all();
  ASSERT_TRUE(lists(a_, b_, "beta")) << said_all();
  const std::string beta = "beta@" + b_.id.substr(0, 12);

  // A's streams to B, through A's own broker under A's key: each the start of a message
  // whose first line never ends, as long as any sender writes, until together they are
  // all B keeps of first records still coming in.
  auto a = qel::client::BrokerClient::cold_start_pump(a_.broker_name(), qel::platform::clock::now_ms(), 120s, true);
  ASSERT_TRUE(a) << a.error().text;
  auto by_key = qel::proto::json::JsonValue(
      nlohmann::ordered_json{{"id", b_.id}, {"addrs", nlohmann::ordered_json::array()}});
  auto d = qel::client::net_dial(*a, by_key, 0, std::nullopt);
  ASSERT_TRUE(d) << d.error().text << said_all();
  const std::string head = R"({"target":"beta","from":"cli@a","op_id":"held","body":")";
  const std::string part = head + std::string(qel::wire::kFirstRecordMax - head.size(), 'h');
  const auto streams = qel::net::nethost::kFirstRecordsHeldMax / part.size();
  ASSERT_EQ(streams * part.size(), qel::net::nethost::kFirstRecordsHeldMax);
  std::vector<std::uint64_t> held;
  for (std::uint64_t i = 0; i < streams; ++i) {
    auto s = qel::client::net_stream_open(*a, d->conn_id, 0, std::nullopt, qel::wire::msg::StreamLifetime::Durable);
    ASSERT_TRUE(s) << "stream " << i << ": " << s.error().text << said_all();
    held.push_back(s->stream_id);
  }
  // A piece of each in turn, so that none of them goes quiet for B's bound while the
  // others are still being written, however slow a loaded machine moves the whole.
  constexpr std::size_t kPieces = 16;
  const auto piece = (part.size() + kPieces - 1) / kPieces;
  for (std::size_t at = 0; at < part.size(); at += piece)
    for (auto id : held) {
      auto w = qel::client::net_stream_send(*a, id, std::string_view(part).substr(at, piece), 0, std::nullopt, false);
      ASSERT_TRUE(w) << "stream " << id << ": " << w.error().text << said_all();
    }
  long seen = 0;
  ASSERT_TRUE(eventually([&] { return (seen = streams_from(b_, a_.id)) == static_cast<long>(streams); }, 60s, 100ms))
      << seen << " of " << streams << " held\n" << said_all();

  // C's message of the longest body gets in beside them, once, byte for byte.
  const auto body = text_of(qel::wire::kMessageBodyMax);
  auto sent = run(c_, {"send", beta}, body);
  EXPECT_EQ(sent.code, 0) << sent.err << said_all();
  EXPECT_TRUE(has(sent.err, "SENT(WAN):")) << sent.err;
  EXPECT_EQ(spooled_copies(b_, "beta", body), 1) << said_all();

  // A's streams bring nothing more: B resets each once the bound has passed, and keeps
  // nothing of them.
  EXPECT_TRUE(eventually([&] { return streams_from(b_, a_.id) == 0; }, 240s, 500ms))
      << streams_from(b_, a_.id) << " still held\n" << said_all();
  EXPECT_EQ(occurrences(b_.log(), "STREAM_STALLED:"), static_cast<long>(streams)) << said_all();
  EXPECT_EQ(spooled_bodies(b_, "beta"), std::vector<std::string>{body}) << "nothing of A's streams was served" << said_all();

  // A hears each of them end (or has let it go), unanswered.
  auto open_at_a = [&] {
    auto rows = qel::client::net_streams(*a);
    if (!rows) return -1L;
    long open = 0;
    for (const auto& r : rows->streams)
      if (std::find(held.begin(), held.end(), r.stream_id) != held.end()) {
        EXPECT_EQ(r.next_seq, 0u) << "stream " << r.stream_id << " was answered";
        open += r.finished ? 0 : 1;
      }
    return open;
  };
  EXPECT_TRUE(eventually([&] { return open_at_a() == 0; }, 60s, 100ms)) << open_at_a() << said_all();

  // A sends as any other member afterwards.
  const auto after = text_of(qel::wire::kMessageBodyMax - 1);
  auto next = run(a_, {"send", beta}, after);
  EXPECT_EQ(next.code, 0) << next.err << said_all();
  EXPECT_EQ(spooled_copies(b_, "beta", after), 1) << said_all();
  EXPECT_TRUE(eventually([&] { return streams_from(b_, a_.id) == 0 && streams_from(b_, c_.id) == 0; }, 60s, 100ms))
      << said_all();
}

}  // namespace held_first_records_test
