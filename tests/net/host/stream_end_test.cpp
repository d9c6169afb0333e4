// Hosts on loopback, b opening streams to a with a whole first record on each: a stream
// b resets once its opener is gone is let go at a, and a's reader hears it cut, not
// ended; one that b finished is left alone. A stream nobody at a serves or answers,
// that brings nothing more, is reset after the bound; one a serves, answers, or that
// ended is not.
#include <gtest/gtest.h>

#include <algorithm>

#include "net/host/fake_sink.hpp"
#include "net/host/host.hpp"
#include "net/host/loopback_host.hpp"
#include "wire/local/msg_session.hpp"
#include "support/wait.hpp"

namespace stream_end_test {

using namespace qel::net::nethost;
using namespace qel::net::nethost::testing;
using namespace std::chrono_literals;
using qel::test::wait_until;

std::shared_ptr<NetHost> start(std::chrono::milliseconds idle) {
  auto s = loopback_member_settings();
  s.op_bound = 120s;
  s.first_record_idle = idle;
  return started(std::move(s));
}

const std::string kRecord = "{\"notif\":\"row\",\"body\":\"a whole first record\"}\n";

bool held(NetHost& h, std::uint64_t id) {
  auto rows = h.list_streams();
  return std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.stream_id == id; });
}

// a's id of the stream that b opened as `n`-th on the connection, once it holds it whole.
std::optional<std::uint64_t> at_a(NetHost& a, std::size_t n) {
  std::optional<std::uint64_t> id;
  EXPECT_TRUE(wait_until(
      [&] {
        auto rows = a.list_streams();
        std::erase_if(rows, [&](const auto& r) { return !a.stream_opener(r.stream_id).opener; });
        std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.stream_id < y.stream_id; });
        if (rows.size() <= n) return false;
        id = rows[n].stream_id;
        return true;
      },
      30s));
  return id;
}

bool told_cut(FakeSink& sink, std::string_view tag) {
  const auto got = sink.got();
  return std::any_of(got.begin(), got.end(), [&](const auto& e) {
    if (e.kind != "error") return false;
    auto m = qel::wire::read_payload<qel::wire::msg::ErrorEvent>(e);
    return m && m->message.find(tag) != std::string::npos;
  });
}

TEST(StreamEnd, AnUnfinishedStreamWhoseOpenerWentIsResetAndItsReaderHearsItCut) {
  auto a = start(600s), b = start(600s);
  ASSERT_TRUE(a && b);
  auto d = b->dial(qel::net::nethost::testing::key_only(a->own_node_hex()));
  ASSERT_TRUE(d) << d.error();
  auto open = b->open_stream(d->conn_id, StreamLifetime::Durable);
  auto done = b->open_stream(d->conn_id, StreamLifetime::Durable);
  ASSERT_TRUE(open && done);
  ASSERT_TRUE(b->send_on_stream(*open, kRecord, false));
  auto open_a = at_a(*a, 0);
  ASSERT_TRUE(b->send_on_stream(*done, kRecord, true));
  auto done_a = at_a(*a, 1);
  ASSERT_TRUE(open_a && done_a);
  auto reader = std::make_shared<FakeSink>();
  ASSERT_TRUE(a->attach_stream_subscriber(*open_a, reader, 0));

  EXPECT_FALSE(b->reset_unfinished_stream(*done)) << "a finished stream outlives its opener";
  EXPECT_FALSE(b->reset_unfinished_stream(*open_a + 1000)) << "nothing held: nothing to reset";
  b->open_ledger_record(qel::wire::msg::Minter::Cli, 4, *open);
  EXPECT_TRUE(b->reset_unfinished_stream(*open));
  EXPECT_FALSE(b->holds_stream(*open));
  // A repeat of the op that opened it hears why it went, not that the broker restarted.
  EXPECT_EQ(b->open_ledger_ended(qel::wire::msg::Minter::Cli, 4),
            "it was reset when the client that opened it left before finishing it");
  EXPECT_TRUE(b->holds_stream(*done));

  EXPECT_TRUE(wait_until([&] { return !held(*a, *open_a); }, 30s)) << "a lets the reset stream go";
  EXPECT_TRUE(wait_until([&] { return told_cut(*reader, "STREAM_RESET:"); }, 30s)) << "its reader hears it cut";
  // Its first record had come whole, which its reader may have acted on: not "nothing kept".
  EXPECT_TRUE(told_cut(*reader, "after " + std::to_string(kRecord.size()) +
                                    " bytes, its first record whole; what its reader took of it stands"));
  EXPECT_FALSE(told_cut(*reader, "nothing of it kept"));
  EXPECT_LT(seen(reader->got()).eof_next, 0) << "a cut stream never reads as ended whole";
  EXPECT_TRUE(held(*a, *done_a)) << "the finished one is a's to serve";
  a->stop();
  b->stop();
}

// The same reset of a stream no reader took: what it brought is let go unread, and the
// line says nothing of it was kept, not that a reader's take stands.
TEST(StreamEnd, AResetStreamNoReaderTookKeepsNothing) {
  auto a = start(600s), b = start(600s);
  ASSERT_TRUE(a && b);
  auto d = b->dial(qel::net::nethost::testing::key_only(a->own_node_hex()));
  ASSERT_TRUE(d) << d.error();
  auto open = b->open_stream(d->conn_id, StreamLifetime::Durable);
  ASSERT_TRUE(open);
  ASSERT_TRUE(b->send_on_stream(*open, kRecord, false));
  auto open_a = at_a(*a, 0);
  ASSERT_TRUE(open_a);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(b->reset_unfinished_stream(*open));
  const bool gone = wait_until([&] { return !held(*a, *open_a); }, 30s);
  a->stop();
  b->stop();
  const auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(gone) << "a lets the reset stream go";
  EXPECT_NE(err.find("STREAM_RESET:" + std::to_string(*open_a) + ": "), std::string::npos) << err;
  EXPECT_NE(err.find("after " + std::to_string(kRecord.size()) + " bytes, its first record whole; nothing of it kept"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("what its reader took of it stands"), std::string::npos) << err;
}

TEST(StreamEnd, AStreamNobodyServesThatBringsNothingMoreIsResetAfterTheBound) {
  const auto bound = 1s;
  auto a = start(bound), b = start(600s);
  ASSERT_TRUE(a && b);
  auto d = b->dial(qel::net::nethost::testing::key_only(a->own_node_hex()));
  ASSERT_TRUE(d) << d.error();

  // Three streams that a takes care of, each left as it is: one a reads, one a answers,
  // one that b ended. Then one nobody serves, opened last: once it is reset, the others
  // have brought nothing for longer.
  enum Role { Read, Answered, Ended, Unserved };
  std::vector<std::uint64_t> at, mine;
  auto reader = std::make_shared<FakeSink>();
  for (Role r : {Read, Answered, Ended, Unserved}) {
    auto s = b->open_stream(d->conn_id, StreamLifetime::Durable);
    ASSERT_TRUE(s && b->send_on_stream(*s, kRecord, r == Ended));
    mine.push_back(*s);
    auto id = at_a(*a, at.size());
    ASSERT_TRUE(id) << "stream " << r;
    at.push_back(*id);
    if (r == Read) {
      ASSERT_TRUE(a->attach_stream_subscriber(*id, reader, 0));
    }
    if (r == Answered) {
      ASSERT_TRUE(a->send_on_stream(*id, "{\"outcome\":\"taking it\"}\n", false));
    }
  }

  EXPECT_TRUE(wait_until([&] { return !held(*a, at[Unserved]); }, 60s)) << "the unserved stream is reset";
  for (Role r : {Read, Answered, Ended}) EXPECT_TRUE(held(*a, at[r])) << "stream " << r << " stays";
  EXPECT_TRUE(wait_until([&] { return !b->send_on_stream(mine[Unserved], "more", false); }, 30s))
      << "b's next write hears that a let the stream go";
  EXPECT_FALSE(told_cut(*reader, "STREAM_STALLED:")) << "the read one's reader is told nothing";
  a->stop();
  b->stop();
}

}  // namespace stream_end_test
