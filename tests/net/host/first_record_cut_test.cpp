// Hosts on loopback, b (and c) writing first records to a: a stream its sender resets,
// or that ends before its first line does, is let go at once and never offered; one
// whose first record stops coming is reset after the bound, while one that keeps coming,
// however slowly, is not; one peer holding the pool of records still coming in keeps
// no other peer's record out, and its own records wait rather than go.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "net/host/fake_sink.hpp"
#include "net/host/host.hpp"
#include "net/host/loopback_host.hpp"
#include "support/wait.hpp"

namespace first_record_cut_test {

using namespace qel::net::nethost;
using namespace qel::net::nethost::testing;
using namespace std::chrono_literals;
namespace quic = qel::net::quic;
using qel::test::wait_until;

struct Limits {
  std::chrono::milliseconds idle = 600s;  // far past every wait here: only a cut ends a stream
  std::uint64_t pool = kFirstRecordsHeldMax;
};

std::shared_ptr<NetHost> start(Limits l = {}) {
  auto s = loopback_member_settings();
  s.op_bound = 120s;
  s.first_record_idle = l.idle;
  s.first_records_held_max = l.pool;
  return started(std::move(s));
}

// `from` dials `to` by key; the connection's id at `from`.
std::uint64_t dial(NetHost& from, NetHost& to) {
  auto d = from.dial(key_only(to.own_node_hex()));
  EXPECT_TRUE(d) << d.error();
  return d ? d->conn_id : 0;
}

// The first lines a's process was offered; it holds each stream as any other.
struct Offers {
  std::mutex mu;
  std::vector<std::string> lines;
  void take_at(NetHost& h) {
    h.set_stream_taker([this](const StreamHead& head) -> std::shared_ptr<StreamTaker> {
      std::lock_guard g(mu);
      lines.emplace_back(head.first_line);
      return nullptr;
    });
  }
  std::vector<std::string> got() {
    std::lock_guard g(mu);
    return lines;
  }
};

std::uint64_t conn_held(NetHost& h) {
  std::lock_guard g(h.shared().conns_mu);
  std::uint64_t n = 0;
  for (auto& [id, row] : h.shared().conns) n += row.held_bytes->load();
  return n;
}

// a holds nothing of what its peers sent: no stream, no first record coming in, no bytes.
bool holds_nothing(NetHost& a) {
  return a.stream_counts().first == 0 && a.first_record_bytes() == 0 && conn_held(a) == 0;
}

// What a holds of its peers' first records still coming in, however it holds them.
std::uint64_t arriving(NetHost& a, bool taking) { return taking ? a.first_record_bytes() : conn_held(a); }

bool held_whole(NetHost& a, std::string_view line) {
  for (auto& i : a.list_streams())
    if (a.stream_opener(i.stream_id).opener == line) return true;
  return false;
}

const std::string kHead = "{\"target\":\"beta\",\"from\":\"cli@b\",\"body\":\"";

TEST(FirstRecordCut, AStreamResetOrEndedBeforeItsFirstLineIsLetGoAtOnceAndNeverOffered) {
  enum class How { Reset, Finish };
  for (bool taking : {true, false})
    for (How how : {How::Reset, How::Finish}) {
      SCOPED_TRACE(std::string(taking ? "a takes streams" : "a holds every stream") +
                   (how == How::Reset ? ", b resets" : ", b finishes mid-line"));
      auto a = start(), b = start();
      ASSERT_TRUE(a && b);
      Offers offers;
      if (taking) offers.take_at(*a);
      const auto conn = dial(*b, *a);
      ASSERT_TRUE(wait_until([&] { return a->conn_count() == 1; }, 10s));

      // More than one chunk of a message whose line never ends.
      const std::string cut = kHead + std::string(300000, 'r');
      auto s = b->open_stream(conn, StreamLifetime::Durable);
      ASSERT_TRUE(s && b->send_on_stream(*s, cut, false));
      ASSERT_TRUE(wait_until([&] { return arriving(*a, taking) >= cut.size(); }, 30s));
      if (how == How::Reset)
        ASSERT_TRUE(b->retire_stream_terminal(*s)) << "b's stream goes unfinished: its sending half is reset";
      else
        ASSERT_TRUE(b->send_on_stream(*s, "", true));

      EXPECT_TRUE(wait_until([&] { return holds_nothing(*a); }, 30s))
          << "streams " << a->stream_counts().first << ", arriving " << a->first_record_bytes() << ", held "
          << conn_held(*a);
      EXPECT_TRUE(offers.got().empty()) << "no part of a record is offered as a record";

      // The connection goes on: a whole message after it is held as ever.
      const std::string whole = kHead + "after\"}";
      auto t = b->open_stream(conn, StreamLifetime::Durable);
      ASSERT_TRUE(t && b->send_on_stream(*t, whole + "\n", true));
      EXPECT_TRUE(wait_until([&] { return held_whole(*a, whole); }, 30s));
      a->stop();
      b->stop();
    }
}

TEST(FirstRecordCut, AFirstRecordThatStopsComingIsResetAfterTheBoundAndOneThatKeepsComingIsNot) {
  for (bool taking : {true, false}) {
    SCOPED_TRACE(taking ? "a takes streams" : "a holds every stream");
    const auto bound = 1s;
    auto a = start({.idle = bound}), b = start();
    ASSERT_TRUE(a && b);
    Offers offers;
    if (taking) offers.take_at(*a);
    const auto conn = dial(*b, *a);
    ASSERT_TRUE(wait_until([&] { return a->conn_count() == 1; }, 10s));

    // A record that comes a few bytes at a time, each once a has the last, for three
    // times the bound: it comes whole.
    auto slow = b->open_stream(conn, StreamLifetime::Durable);
    ASSERT_TRUE(slow && b->send_on_stream(*slow, kHead, false));
    std::string line = kHead;
    const auto until = std::chrono::steady_clock::now() + 3 * bound;
    for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < until; ++i) {
      const auto before = arriving(*a, taking);
      ASSERT_TRUE(b->send_on_stream(*slow, "slow ", false)) << "piece " << i;
      line += "slow ";
      ASSERT_TRUE(wait_until([&] { return arriving(*a, taking) > before; }, 30s)) << "piece " << i;
    }
    ASSERT_TRUE(b->send_on_stream(*slow, "\"}\n", true));
    line += "\"}";
    ASSERT_TRUE(wait_until([&] { return held_whole(*a, line); }, 30s)) << "a record that kept coming is held whole";
    for (auto& i : a->list_streams()) EXPECT_TRUE(a->retire_stream_terminal(i.stream_id));

    // One that stops: a resets it, and b hears that the stream ended.
    auto stuck = b->open_stream(conn, StreamLifetime::Durable);
    ASSERT_TRUE(stuck);
    auto at_b = std::make_shared<FakeSink>();
    ASSERT_TRUE(b->attach_stream_subscriber(*stuck, at_b, 0));
    ASSERT_TRUE(b->send_on_stream(*stuck, kHead + std::string(100000, 's'), false));
    EXPECT_TRUE(wait_until([&] { return holds_nothing(*a); }, 60s))
        << "streams " << a->stream_counts().first << ", arriving " << a->first_record_bytes();
    EXPECT_TRUE(wait_until([&] { return seen(at_b->got()).eof_next >= 0; }, 30s)) << "b is told";
    EXPECT_TRUE(seen(at_b->got()).data.empty()) << "a answered nothing";
    EXPECT_TRUE(wait_until([&] { return !b->send_on_stream(*stuck, "more", false); }, 30s))
        << "b's next write hears that a let the stream go";
    EXPECT_EQ(offers.got().size(), taking ? 1u : 0u) << "only the whole record was offered";
    a->stop();
    b->stop();
  }
}

// Behind a thin link one sender's stream can fill the way in while another's packets
// are dropped: a first record that brings nothing while another peer's stream moves is
// not reset, and once the way in carries nothing of the others for the bound, it is.
TEST(FirstRecordCut, AFirstRecordWaitsWhileAnotherPeersStreamMovesAndIsResetOnceTheWayInIsQuiet) {
  const auto bound = 1s;
  auto a = start({.idle = bound}), b = start(), c = start();
  ASSERT_TRUE(a && b && c);
  Offers offers;
  offers.take_at(*a);
  const auto from_b = dial(*b, *a), from_c = dial(*c, *a);
  ASSERT_TRUE(wait_until([&] { return a->conn_count() == 2; }, 10s));

  // b's record comes a piece at a time, past what a small feed carries at once, and
  // goes on coming for four times the bound after c's stops.
  auto slow = b->open_stream(from_b, StreamLifetime::Durable);
  ASSERT_TRUE(slow && b->send_on_stream(*slow, kHead + std::string(kMovesBesideFrom, 's'), false));
  const auto of_b = [&] { return a->first_record_bytes(b->own_node_hex()); };
  ASSERT_TRUE(wait_until([&] { return of_b() > kMovesBesideFrom; }, 30s));

  auto stuck = c->open_stream(from_c, StreamLifetime::Durable);
  const std::string part = kHead + std::string(1000, 'c');
  ASSERT_TRUE(stuck && c->send_on_stream(*stuck, part, false));
  const auto of_c = [&] { return a->first_record_bytes(c->own_node_hex()); };
  ASSERT_TRUE(wait_until([&] { return of_c() == part.size(); }, 30s));

  const auto until = std::chrono::steady_clock::now() + 4 * bound;
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    const auto before = of_b();
    ASSERT_TRUE(b->send_on_stream(*slow, "slow ", false)) << "piece " << i;
    ASSERT_TRUE(wait_until([&] { return of_b() > before; }, 30s)) << "piece " << i;
    ASSERT_EQ(of_c(), part.size()) << "c's record is kept while b's moves, piece " << i;
  }
  ASSERT_TRUE(b->send_on_stream(*slow, "\"}\n", true));
  ASSERT_TRUE(wait_until([&] { return of_b() == 0; }, 30s));

  EXPECT_TRUE(wait_until([&] { return of_c() == 0; }, 30s)) << "once b's is in, c's silence is its own";
  for (const auto& line : offers.got()) EXPECT_EQ(line.find("ccc"), std::string::npos) << "c's part is never offered";
  a->stop();
  b->stop();
  c->stop();
}

// A host as a daemon starts it, with no bound of the test's own: a first record that
// stops coming is reset after its own 30 s, and the line says so.
TEST(FirstRecordCut, AFirstRecordThatStopsComingIsResetAtTheHostsOwnBound) {
  auto s = loopback_member_settings();
  ASSERT_EQ(s.first_record_idle, kFirstRecordIdle);
  ::testing::internal::CaptureStderr();
  auto a = started(std::move(s)), b = start();
  if (!a || !b) (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a && b);
  Offers offers;
  offers.take_at(*a);
  const auto conn = dial(*b, *a);
  ASSERT_TRUE(wait_until([&] { return a->conn_count() == 1; }, 10s));
  auto stuck = b->open_stream(conn, StreamLifetime::Durable);
  const std::string part = kHead + std::string(1000, 's');
  ASSERT_TRUE(stuck && b->send_on_stream(*stuck, part, false));
  ASSERT_TRUE(wait_until([&] { return a->first_record_bytes() == part.size(); }, 30s));
  const bool reset = wait_until([&] { return holds_nothing(*a); }, 120s);
  a->stop();
  b->stop();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(reset) << "streams " << a->stream_counts().first << ", arriving " << a->first_record_bytes();
  EXPECT_NE(said.find(" brought no byte of its first record for 30000 ms after " + std::to_string(part.size()) +
                      " bytes; reset; nothing of it kept\n"),
            std::string::npos)
      << said;
  EXPECT_TRUE(offers.got().empty());
}

TEST(FirstRecordCut, APeerHoldingThePoolKeepsNoOtherPeersRecordOutAndItsOwnRecordsWait) {
  constexpr std::uint64_t kPool = 2u << 20;
  auto a = start({.pool = kPool}), b = start(), c = start();
  ASSERT_TRUE(a && b && c);
  Offers offers;
  offers.take_at(*a);
  const auto from_b = dial(*b, *a), from_c = dial(*c, *a);
  ASSERT_TRUE(wait_until([&] { return a->conn_count() == 2; }, 10s));

  // b writes four records past the pool together and holds back their ends.
  const std::string part = kHead + std::string(3u << 20, 'b');
  std::atomic<bool> finish{false};
  std::vector<std::future<bool>> bs;
  for (int i = 0; i < 4; ++i) {
    auto s = b->open_stream(from_b, StreamLifetime::Durable);
    ASSERT_TRUE(s);
    bs.push_back(std::async(std::launch::async, [&, id = *s, i] {
      if (!b->send_on_stream(id, part, false)) return false;
      if (!wait_until([&] { return finish.load(); }, 120s)) return false;
      return b->send_on_stream(id, std::to_string(i) + "\"}\n", true).has_value();
    }));
  }
  ASSERT_TRUE(wait_until([&] { return a->first_record_bytes(b->own_node_hex()) >= kPool; }, 60s));

  // c's record gets in while b holds the pool.
  const std::string from_c_line = kHead + std::string(3u << 20, 'c') + "\"}";
  auto cs = c->open_stream(from_c, StreamLifetime::Durable);
  ASSERT_TRUE(cs);
  auto sent = std::async(std::launch::async, [&] { return c->send_on_stream(*cs, from_c_line + "\n", true).has_value(); });
  const auto offered = [&](const std::string& l) {
    auto got = offers.got();
    return std::count(got.begin(), got.end(), l);
  };
  EXPECT_TRUE(wait_until([&] { return offered(from_c_line) == 1; }, 60s))
      << "b holds " << a->first_record_bytes(b->own_node_hex()) << " of " << a->first_record_bytes();
  EXPECT_LT(a->first_record_bytes(b->own_node_hex()), 4 * part.size()) << "b's records past its share wait";

  // b's records then come whole, each of them: they waited, nothing of them went.
  finish = true;
  for (auto& f : bs) EXPECT_TRUE(f.get());
  EXPECT_TRUE(sent.get());
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(wait_until([&] { return offered(part + std::to_string(i) + "\"}") == 1; }, 60s)) << "record " << i;
  EXPECT_EQ(a->first_record_bytes(), 0u);
  a->stop();
  b->stop();
  c->stop();
}

}  // namespace first_record_cut_test
