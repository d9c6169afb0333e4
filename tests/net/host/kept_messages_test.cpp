// Messages a peer sent whole stay held after their connection ends, until they are
// served: at most 1,024 of them and 64 MiB in all. These tests fill the bound exactly,
// then go one past it, and see what is kept, what goes, and that retiring lets it go.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/host/host.hpp"
#include "net/host/loopback_host.hpp"
#include "support/wait.hpp"

namespace qel::net::nethost::kept_messages_test {
namespace {

using namespace std::chrono_literals;
namespace msg = qel::wire::msg;
using qel::test::wait_until;

constexpr std::size_t kKeptMax = 1024;
constexpr std::uint64_t kKeptBytesMax = 64ULL << 20;

std::shared_ptr<NetHost> start() {
  auto s = testing::loopback_member_settings();
  s.op_bound = 60s;
  return testing::started(std::move(s));
}

using testing::key_only;

// A whole message record of exactly `line_bytes` bytes, its newline included.
std::string message_line(std::size_t line_bytes, std::size_t n) {
  const std::string head = "{\"target\":\"beta\",\"from\":\"x\",\"op_id\":\"o" + std::to_string(n) + "\",\"body\":\"";
  const std::string tail = "\"}\n";
  return head + std::string(line_bytes - head.size() - tail.size(), 'm') + tail;
}

// A peer of its own dials `a`, sends each line as a whole message, waits until `a` holds
// them all, and goes; true once its connection is gone at `a`.
bool send_then_go(NetHost& a, const std::vector<std::string>& lines, std::size_t held_before) {
  auto b = start();
  if (!b) return false;
  auto d = b->dial(key_only(a.own_node_hex()));
  EXPECT_TRUE(d) << d.error();
  if (!d) return false;
  for (const auto& line : lines) {
    auto s = b->open_stream(d->conn_id, StreamLifetime::Durable, /*urgent=*/true);  // as a send opens a message
    EXPECT_TRUE(s && b->send_on_stream(*s, line, true));
  }
  const bool all_in = wait_until([&] {
    auto l = a.list_streams();
    return l.size() == held_before + lines.size() &&
           std::all_of(l.begin(), l.end(), [](const auto& i) { return i.finished; });
  }, 120s);
  EXPECT_TRUE(all_in) << "a holds " << a.list_streams().size();
  b->stop();
  return all_in && wait_until([&] { return a.conn_count() == 0; }, 30s);
}

std::vector<std::string> openers(NetHost& a) {
  std::vector<std::string> out;
  for (const auto& i : a.list_streams()) out.push_back(a.stream_opener(i.stream_id).opener.value_or(""));
  return out;
}

std::string without_newline(const std::string& line) { return line.substr(0, line.size() - 1); }

// Whole messages that hold exactly 64 MiB are all kept past their connection; the one
// after them is dropped with the connection, and nothing else of it stays.
TEST(KeptMessages, ExactlyTheByteBoundIsKeptAndTheNextMessageGoes) {
  auto a = start();
  ASSERT_TRUE(a);
  auto b = start();
  ASSERT_TRUE(b);
  auto d = b->dial(key_only(a->own_node_hex()));
  ASSERT_TRUE(d) << d.error();
  ASSERT_TRUE(wait_until([&] { return a->conn_count() == 1; }, 10s));
  auto held = [&] { return a->shared().conns.begin()->second.held_bytes->load(); };
  auto send = [&](const std::string& line, std::size_t count) {
    auto s = b->open_stream(d->conn_id, StreamLifetime::Durable, /*urgent=*/true);  // as a send opens a message
    ASSERT_TRUE(s && b->send_on_stream(*s, line, true));
    ASSERT_TRUE(wait_until([&] {
      auto l = a->list_streams();
      return l.size() == count && std::all_of(l.begin(), l.end(), [](const auto& i) { return i.finished; });
    }, 60s));
  };

  std::vector<std::string> lines;
  for (std::size_t n = 0; n < 31; ++n) {
    lines.push_back(message_line(1u << 20, n));
    send(lines.back(), lines.size());
  }
  // A held message counts its bytes and its pinned first line: 2L - 1 for a line of L.
  const std::uint64_t rest = kKeptBytesMax - held();
  ASSERT_EQ(rest % 2, 1u) << "held bytes " << held();
  lines.push_back(message_line((rest + 1) / 2, 31));
  send(lines.back(), lines.size());
  ASSERT_EQ(held(), kKeptBytesMax) << "the messages hold exactly the bound";
  const auto past = message_line(200, 32);
  send(past, lines.size() + 1);

  b->stop();
  ASSERT_TRUE(wait_until([&] { return a->conn_count() == 0; }, 30s));
  std::vector<std::string> want;
  for (const auto& l : lines) want.push_back(without_newline(l));
  EXPECT_EQ(openers(*a), want) << "the first 64 MiB are kept, the message past them is not";

  // Served and retired, they let the bound go: the next peer's message is kept again.
  for (const auto& i : a->list_streams()) EXPECT_TRUE(a->retire_stream_terminal(i.stream_id));
  ASSERT_TRUE(send_then_go(*a, {past}, 0));
  EXPECT_EQ(openers(*a), std::vector<std::string>{without_newline(past)});
  a->stop();
}

// Over several connections, 1,024 small messages are kept past their ends and not one
// more; a connection's messages beyond it go with it.
TEST(KeptMessages, ExactlyTheCountBoundIsKeptAcrossConnectionsAndNoMore) {
  auto a = start();
  ASSERT_TRUE(a);
  // A connection holds at most 128 streams open at once: each peer sends fewer.
  constexpr std::size_t kPerPeer = 120;
  std::size_t n = 0;
  std::vector<std::string> kept;
  while (kept.size() < kKeptMax) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < kPerPeer; ++i) lines.push_back(message_line(120, n++));
    ASSERT_TRUE(send_then_go(*a, lines, kept.size()));
    for (const auto& l : lines)
      if (kept.size() < kKeptMax) kept.push_back(without_newline(l));
    ASSERT_EQ(a->list_streams().size(), kept.size()) << "after " << n << " messages";
  }
  ASSERT_GT(n, kKeptMax) << "the last connection went past the bound";
  auto now = openers(*a);
  std::sort(now.begin(), now.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(now, kept);

  // At the bound, a further connection's whole message is not kept past it.
  ASSERT_TRUE(send_then_go(*a, {message_line(120, n++)}, kKeptMax));
  EXPECT_EQ(a->list_streams().size(), kKeptMax);
  a->stop();
}

}  // namespace
}  // namespace qel::net::nethost::kept_messages_test
