// Streams between two real endpoints on loopback: framing over FIN, flow control,
// resets and stops, closing after finished data, and writes bounded by time without
// progress rather than by a deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include "net/quic/quic.hpp"
#include "net/quic/quic_test_util.hpp"
#include "net/quic/slow_relay.hpp"

namespace qel::net::quic {
namespace {

using namespace testing;
using proto::identity::generate_keypair;

// A connected pair: `dialled` on the client side, `accepted` on the server side.
struct StreamPair {
  Endpoint server;
  Endpoint client;
  Connection dialled;
  Connection accepted;
};

StreamPair connect_pair() {
  auto server = Endpoint::bind(loopback_config(generate_keypair()));
  auto client = Endpoint::bind(loopback_config(generate_keypair()));
  EXPECT_TRUE(server && client);
  std::optional<Result<Connection>> accepted;
  std::thread acceptor([&] { accepted = server->accept(soon()); });
  auto conn = client->connect(server->id(), server->local_addrs(), "qel-core/net/0", soon());
  acceptor.join();
  EXPECT_TRUE(conn) << conn.error().text;
  EXPECT_TRUE(*accepted);
  return StreamPair{*server, *client, *conn, **accepted};
}

Bytes frame(std::string_view body) {
  Bytes out;
  out.reserve(4 + body.size());
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(body.size() >> shift));
  for (char ch : body) out.push_back(static_cast<std::uint8_t>(ch));
  return out;
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + i / 977) & 0xff);
  return b;
}

// Writes until the stream refuses; true when it did so within the bound.
bool wait_for_error(SendStream& s, Result<void>& out) {
  auto until = Clock::now() + std::chrono::seconds(10);
  Bytes chunk(16 * 1024, 1);
  while (Clock::now() < until) {
    out = s.write_all(chunk, until);
    if (!out) return out.error().kind != Error::Kind::TimedOut;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Stream, ReadExactFindsFrameBoundariesAndTheFinish) {
  auto p = connect_pair();
  auto bi = p.dialled.open_bi(soon());
  ASSERT_TRUE(bi) << bi.error().text;
  // Frames of assorted sizes in one write, then a torn frame and the finish.
  std::vector<std::string> bodies = {"a", std::string(65536, 'x'), "", "hello", std::string(1500, 'q')};
  Bytes all;
  for (auto& b : bodies) {
    auto f = frame(b);
    all.insert(all.end(), f.begin(), f.end());
  }
  all.push_back(0);
  all.push_back(0);  // half a length
  ASSERT_TRUE(bi->send.write_all(all, soon()));
  ASSERT_TRUE(bi->send.finish());

  auto sbi = p.accepted.accept_bi(soon());
  ASSERT_TRUE(sbi) << sbi.error().text;
  for (auto& want : bodies) {
    std::uint8_t len[4];
    ASSERT_TRUE(sbi->recv.read_exact(len, soon()));
    std::size_t n = (std::size_t(len[0]) << 24) | (std::size_t(len[1]) << 16) | (std::size_t(len[2]) << 8) | len[3];
    ASSERT_EQ(n, want.size());
    Bytes body(n);
    ASSERT_TRUE(sbi->recv.read_exact(body, soon()));
    EXPECT_EQ(text(body), want);
  }
  std::uint8_t len[4];
  auto torn = sbi->recv.read_exact(len, soon());
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error().kind, Error::Kind::Finished);
  // Once finished, a chunk read says so without waiting.
  auto after = sbi->recv.read_chunk(100, in(std::chrono::seconds(30)));
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
}

TEST(Stream, ReadToEndStopsAtItsLimit) {
  auto p = connect_pair();
  auto bi = p.dialled.open_bi(soon());
  ASSERT_TRUE(bi);
  ASSERT_TRUE(bi->send.write_all(std::string(5000, 'z'), soon()));
  ASSERT_TRUE(bi->send.finish());
  auto sbi = p.accepted.accept_bi(soon());
  ASSERT_TRUE(sbi);
  auto got = sbi->recv.read_to_end(4096, soon());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Error::Kind::TooLarge);
}

class BulkWrite : public ::testing::TestWithParam<std::size_t> {};

// More than the stream and connection windows: the writer blocks until the reader
// consumes, and every byte arrives in order.
TEST_P(BulkWrite, ArrivesWholeUnderFlowControl) {
  auto p = connect_pair();
  auto data = pattern(GetParam());
  auto bi = p.dialled.open_bi(soon());
  ASSERT_TRUE(bi);
  std::thread writer([&] {
    EXPECT_TRUE(bi->send.write_all(data, in(std::chrono::seconds(30))));
    EXPECT_TRUE(bi->send.finish());
  });
  auto sbi = p.accepted.accept_bi(soon());
  ASSERT_TRUE(sbi);
  Bytes got;
  for (;;) {
    auto chunk = sbi->recv.read_chunk(65536, in(std::chrono::seconds(30)));
    ASSERT_TRUE(chunk) << chunk.error().text;
    if (!chunk->has_value()) break;
    EXPECT_LE(p.accepted.buffered_bytes(), 4u * 1024 * 1024);
    got.insert(got.end(), (*chunk)->begin(), (*chunk)->end());
  }
  writer.join();
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BulkWrite, ::testing::Values(std::size_t(1) << 20, (std::size_t(6) << 20) + 17));

TEST(Stream, CloseAfterFinishDeliversTheFinishedData) {
  auto p = connect_pair();
  auto data = pattern(512 * 1024);
  auto bi = p.dialled.open_bi(soon());
  ASSERT_TRUE(bi);
  ASSERT_TRUE(bi->send.write_all(data, soon()));
  ASSERT_TRUE(bi->send.finish());
  p.dialled.close(0, "done");
  auto sbi = p.accepted.accept_bi(soon());
  ASSERT_TRUE(sbi) << sbi.error().text;
  auto got = sbi->recv.read_to_end(data.size(), soon());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_TRUE(*got == data);
  auto info = p.accepted.closed(soon());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->text, "closed by peer: 0 (done)");
}

TEST(Stream, ResetAndStopWakeTheOtherSide) {
  auto p = connect_pair();
  auto bi = p.dialled.open_bi(soon());
  ASSERT_TRUE(bi);
  ASSERT_TRUE(bi->send.write_all("x", soon()));
  auto sbi = p.accepted.accept_bi(soon());
  ASSERT_TRUE(sbi);
  auto first = sbi->recv.read_chunk(10, soon());
  ASSERT_TRUE(first && first->has_value());

  // A reader blocked on the stream learns of the reset.
  std::optional<Result<std::optional<Bytes>>> blocked;
  std::thread reader([&] { blocked = sbi->recv.read_chunk(10, in(std::chrono::seconds(30))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  bi->send.reset(7);
  reader.join();
  ASSERT_FALSE(*blocked);
  EXPECT_EQ((*blocked).error().kind, Error::Kind::Reset);

  // A writer whose reader stopped learns of it instead of writing into the void.
  sbi->recv.stop(5);
  ASSERT_TRUE(sbi->send.write_all("y", soon()));
  auto r = bi->recv.read_chunk(10, soon());
  ASSERT_TRUE(r && r->has_value());
  bi->recv.stop(9);
  Result<void> w;
  ASSERT_TRUE(wait_for_error(sbi->send, w));
  EXPECT_EQ(w.error().kind, Error::Kind::Reset);
}

// Several readers wait on one endpoint at once: one of them reads the sockets for all,
// and each still gets its own stream's bytes, in order, as the writers take turns.
TEST(Stream, ReadersWaitingTogetherEachGetTheirOwnBytes) {
  auto p = connect_pair();
  constexpr int kStreams = 4;
  constexpr int kRounds = 50;
  std::vector<BiStream> mine, theirs;
  for (int i = 0; i < kStreams; ++i) {
    auto bi = p.dialled.open_bi(soon());
    ASSERT_TRUE(bi);
    ASSERT_TRUE(bi->send.write_all(std::string(1, static_cast<char>('a' + i)), soon()));
    mine.push_back(*bi);
  }
  // Each accepted stream is known by its first byte.
  std::vector<std::optional<BiStream>> by_tag(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    auto sbi = p.accepted.accept_bi(soon());
    ASSERT_TRUE(sbi);
    std::uint8_t tag = 0;
    ASSERT_TRUE(sbi->recv.read_exact({&tag, 1}, soon()));
    ASSERT_TRUE(tag >= 'a' && tag < 'a' + kStreams && !by_tag[tag - 'a']);
    by_tag[tag - 'a'] = *sbi;
  }
  for (auto& b : by_tag) theirs.push_back(*b);
  std::vector<std::string> got(kStreams);
  std::vector<std::thread> readers;
  for (int i = 0; i < kStreams; ++i) {
    readers.emplace_back([&, i] {
      while (got[i].size() < kRounds * 3) {
        auto c = theirs[i].recv.read_chunk(64, soon());
        if (!c || !c->has_value()) return;
        got[i] += text(**c);
      }
    });
  }
  // One stream at a time, so that a reader whose bytes came is often not the one that
  // was reading the sockets.
  for (int r = 0; r < kRounds; ++r)
    for (int i = 0; i < kStreams; ++i) {
      char tag = static_cast<char>('a' + i);
      ASSERT_TRUE(mine[i].send.write_all(std::string{tag, static_cast<char>('0' + r % 10), '.'}, soon()));
    }
  for (auto& t : readers) t.join();
  for (int i = 0; i < kStreams; ++i) {
    std::string want;
    for (int r = 0; r < kRounds; ++r) want += std::string{static_cast<char>('a' + i), static_cast<char>('0' + r % 10), '.'};
    EXPECT_EQ(got[i], want) << "stream " << i;
  }
}

// A reader waiting when its own endpoint is closed is told at once that it is closed,
// whether it was reading the sockets for the endpoint or sleeping.
TEST(Stream, ReadersWaitingWhenTheirEndpointClosesAreToldItIsClosed) {
  auto p = connect_pair();
  std::vector<BiStream> mine, theirs;
  for (int i = 0; i < 2; ++i) {
    auto bi = p.dialled.open_bi(soon());
    ASSERT_TRUE(bi);
    ASSERT_TRUE(bi->send.write_all("x", soon()));
    mine.push_back(*bi);
    auto sbi = p.accepted.accept_bi(soon());
    ASSERT_TRUE(sbi);
    auto first = sbi->recv.read_chunk(1, soon());
    ASSERT_TRUE(first && first->has_value());
    theirs.push_back(*sbi);
  }
  std::vector<std::optional<Result<std::optional<Bytes>>>> ends(2);
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i)
    readers.emplace_back([&, i] { ends[i] = theirs[i].recv.read_chunk(10, in(std::chrono::seconds(60))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  p.server.close();
  for (auto& t : readers) t.join();
  for (auto& e : ends) {
    ASSERT_TRUE(e.has_value());
    ASSERT_FALSE(*e);
    EXPECT_EQ(e->error().kind, Error::Kind::Closed) << e->error().text;
  }
}

// What the peer reads of `s` until its end, a chunk at a time with `pause` after each
// `every` bytes, like a slow link; the error that ended it, when one did.
struct ReadOut {
  Bytes bytes;
  std::optional<Error> error;
};
ReadOut read_slowly(RecvStream& s, std::chrono::milliseconds pause, std::size_t every) {
  ReadOut out;
  std::size_t since = 0;
  for (;;) {
    auto r = s.read_chunk(64 * 1024, in(std::chrono::seconds(60)));
    if (!r) {
      out.error = r.error();
      return out;
    }
    if (!*r) return out;
    out.bytes.insert(out.bytes.end(), (*r)->begin(), (*r)->end());
    if ((since += (*r)->size()) >= every) {
      since = 0;
      std::this_thread::sleep_for(pause);
    }
  }
}

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(TakenWrite, GoesOnPastItsStallForAsLongAsThePeerTakesTheBytes) {
  auto p = connect_pair();
  auto bi = p.dialled.open_bi(soon());
  ASSERT_TRUE(bi);
  const auto stall = std::chrono::milliseconds(1000);
  // A tenth of the stall per 256 KiB read: the whole takes several stalls.
  const auto data = as_text(pattern(8u << 20));
  ASSERT_TRUE(bi->send.write_all(data.substr(0, 1), soon()));
  auto sbi = p.accepted.accept_bi(soon());
  ASSERT_TRUE(sbi);
  ReadOut got;
  std::thread peer([&] { got = read_slowly(sbi->recv, stall / 10, 256 * 1024); });
  // Each time the peer takes more while the write waits for room, it is told.
  std::atomic<int> told{0};
  auto w = bi->send.write_while_taken(std::string_view(data).substr(1), stall, [&] { ++told; });
  EXPECT_TRUE(w) << (w ? "" : w.error().text);
  EXPECT_GT(told.load(), 0);
  ASSERT_TRUE(bi->send.finish());
  // Once the peer has read it all, nothing waits for its acknowledgement.
  auto left = bi->send.wait_taken(0, std::chrono::seconds(30));
  peer.join();
  ASSERT_TRUE(left) << left.error().text;
  EXPECT_EQ(*left, 0u);
  EXPECT_FALSE(got.error) << got.error->text;
  EXPECT_TRUE(as_text(got.bytes) == data);
}

TEST(TakenWrite, FailsOnceThePeerTakesNothingForTheStall) {
  auto p = connect_pair();
  auto bi = p.dialled.open_bi(soon());
  ASSERT_TRUE(bi);
  // More than the peer's window and the send buffer together: the peer never reads.
  auto w = bi->send.write_while_taken(as_text(pattern(4u << 20)), std::chrono::milliseconds(300));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, Error::Kind::TimedOut) << w.error().text;
}

// Many streams written at once on one connection take turns: when the first of them is
// all in, every other has come a long way too, none left waiting behind the others for
// as long as its writer's stall.
TEST(TakenWrite, StreamsWrittenAtOnceTakeTurns) {
  auto p = connect_pair();
  constexpr std::size_t kStreams = 24;
  const auto data = as_text(pattern(6u << 20));
  std::vector<BiStream> sent;
  for (std::size_t i = 0; i < kStreams; ++i) {
    auto bi = p.dialled.open_bi(soon());
    ASSERT_TRUE(bi);
    ASSERT_TRUE(bi->send.write_all(data.substr(0, 1), soon()));
    sent.push_back(std::move(*bi));
  }
  std::vector<BiStream> got;
  for (std::size_t i = 0; i < kStreams; ++i) {
    auto sbi = p.accepted.accept_bi(soon());
    ASSERT_TRUE(sbi);
    got.push_back(std::move(*sbi));
  }
  std::vector<std::atomic<std::size_t>> arrived(kStreams);
  std::mutex mu;
  std::optional<std::vector<std::size_t>> at_first_end;
  std::vector<std::thread> threads;
  // The writes begin together: on a loaded machine the first writer would otherwise be
  // done before the last thread is made, and the turns would go untried.
  std::latch start(static_cast<std::ptrdiff_t>(kStreams));
  for (std::size_t i = 0; i < kStreams; ++i) {
    threads.emplace_back([&, i] {
      for (;;) {
        auto r = got[i].recv.read_chunk(64 * 1024, in(std::chrono::seconds(120)));
        if (!r || !*r) return;
        if ((arrived[i] += (*r)->size()) < data.size()) continue;
        std::lock_guard g(mu);
        if (!at_first_end) {
          at_first_end.emplace();
          for (auto& n : arrived) at_first_end->push_back(n.load());
        }
      }
    });
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto w = sent[i].send.write_while_taken(std::string_view(data).substr(1), std::chrono::seconds(60));
      EXPECT_TRUE(w) << (w ? "" : w.error().text);
      EXPECT_TRUE(sent[i].send.finish());
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(at_first_end);
  for (std::size_t i = 0; i < kStreams; ++i) {
    EXPECT_EQ(arrived[i].load(), data.size()) << "stream " << i;
    EXPECT_GE((*at_first_end)[i], data.size() / 3) << "stream " << i << " when the first was all in";
  }
}

// Writes that wait on a peer that holds their streams back (read, their credit withheld,
// as the network host holds a stream waiting for room) each hold only their own stream and
// calling thread: beside many of them a new stream of the same connection and another
// connection still go both ways, and closing the connection ends the waits.
TEST(TakenWrite, OtherWorkGoesOnBesideManyHeldBackWrites) {
  auto p = connect_pair();
  constexpr std::size_t kHeld = 16;
  constexpr std::size_t kStreamWindow = 1u << 20;  // what a peer may send before credit
  const auto data = as_text(pattern(4u << 20));
  std::vector<BiStream> sent;
  for (std::size_t i = 0; i < kHeld; ++i) {
    auto bi = p.dialled.open_bi(soon());
    ASSERT_TRUE(bi);
    ASSERT_TRUE(bi->send.write_all(data.substr(0, 1), soon()));
    sent.push_back(std::move(*bi));
  }
  std::vector<BiStream> held;
  for (std::size_t i = 0; i < kHeld; ++i) {
    auto sbi = p.accepted.accept_bi(soon());
    ASSERT_TRUE(sbi);
    sbi->recv.pace();
    held.push_back(std::move(*sbi));
  }
  std::atomic<std::size_t> ended{0};
  std::vector<std::optional<Error>> why(kHeld);
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < kHeld; ++i)
    writers.emplace_back([&, i] {
      auto w = sent[i].send.write_while_taken(std::string_view(data).substr(1), std::chrono::seconds(120));
      if (!w) why[i] = w.error();
      ++ended;
    });
  auto round_trip = [](Connection& from, Connection& to) {
    auto bi = from.open_bi(soon());
    ASSERT_TRUE(bi);
    ASSERT_TRUE(bi->send.write_all(std::string_view("ping"), soon()));
    ASSERT_TRUE(bi->send.finish());
    auto sbi = to.accept_bi(soon());
    ASSERT_TRUE(sbi);
    auto asked = sbi->recv.read_to_end(1024, soon());
    ASSERT_TRUE(asked);
    EXPECT_EQ(text(*asked), "ping");
    ASSERT_TRUE(sbi->send.write_all(std::string_view("pong"), soon()));
    ASSERT_TRUE(sbi->send.finish());
    auto answer = bi->recv.read_to_end(1024, soon());
    ASSERT_TRUE(answer);
    EXPECT_EQ(text(*answer), "pong");
  };
  // Whatever fails in here, the writers still end below.
  auto beside = [&] {
    // Each held stream's window is all in, so its writer waits. They are read side by
    // side, since the connection's own window is shared by them all.
    std::vector<std::size_t> got(kHeld, 0);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < kHeld; ++i)
      readers.emplace_back([&, i] {
        while (got[i] < kStreamWindow) {
          auto r = held[i].recv.read_chunk(64 * 1024, in(std::chrono::seconds(60)));
          if (!r || !*r) return;
          got[i] += (*r)->size();
        }
      });
    for (auto& t : readers) t.join();
    for (std::size_t i = 0; i < kHeld; ++i) ASSERT_EQ(got[i], kStreamWindow) << "stream " << i;
    round_trip(p.dialled, p.accepted);
    round_trip(p.accepted, p.dialled);
    auto other = connect_pair();
    round_trip(other.dialled, other.accepted);
    EXPECT_EQ(ended.load(), 0u) << "a held-back write ended on its own";
  };
  beside();
  p.dialled.close(0, "done");
  for (auto& t : writers) t.join();
  for (std::size_t i = 0; i < kHeld; ++i) {
    ASSERT_TRUE(why[i]) << "stream " << i << " was written whole";
    EXPECT_EQ(why[i]->kind, Error::Kind::Closed) << why[i]->text;
  }
}

// Over a link that holds each datagram 700 ms, every acknowledgement comes past a stall
// of 300 ms: a write the path holds goes on for as long as the peer is heard, and one
// whose peer takes nothing (its window full, all that went out acknowledged) still ends
// at its stall, the connection standing.
TEST(TakenWrite, PastItsStallAWriteGoesOnWhileThePathHoldsItNotWhileThePeerDoes) {
  struct Case {
    const char* what;
    bool peer_reads;
  } cases[] = {{"the peer reads", true}, {"the peer reads nothing", false}};
  for (const auto& c : cases) {
    auto pair = relayed_pair(std::chrono::milliseconds(700));
    ASSERT_TRUE(pair->ok()) << (pair->conn && !*pair->conn ? pair->conn->error().text : "");
    auto& conn = *pair->conn;
    auto& accepted = pair->accepted;
    auto bi = conn->open_bi(soon());
    ASSERT_TRUE(bi);
    // More than the peer's window and the send buffer together.
    const auto data = as_text(pattern(3u << 20));
    ASSERT_TRUE(bi->send.write_all(data.substr(0, 1), soon()));
    auto sbi = (*accepted)->accept_bi(in(std::chrono::seconds(30)));
    ASSERT_TRUE(sbi) << c.what;
    ReadOut got;
    std::thread peer([&] {
      if (c.peer_reads) got = read_slowly(sbi->recv, std::chrono::milliseconds(0), SIZE_MAX);
    });
    auto w = bi->send.write_while_taken(std::string_view(data).substr(1), std::chrono::milliseconds(300));
    if (c.peer_reads) {
      EXPECT_TRUE(w) << c.what << ": " << (w ? "" : w.error().text);
      EXPECT_TRUE(bi->send.finish());
    } else {
      ASSERT_FALSE(w) << c.what;
      EXPECT_EQ(w.error().kind, Error::Kind::TimedOut) << c.what << ": " << w.error().text;
      EXPECT_FALSE(conn->close_info()) << c.what;
      bi->send.reset(0);
    }
    peer.join();
    if (c.peer_reads) {
      EXPECT_FALSE(got.error) << c.what << ": " << got.error->text;
      EXPECT_TRUE(as_text(got.bytes) == data) << c.what << ": " << got.bytes.size() << " bytes";
    }
  }
}

TEST(TakenWrite, AFinishedStreamThePeerLacksPartOfIsStillReset) {
  auto p = connect_pair();
  auto bi = p.dialled.open_bi(soon());
  ASSERT_TRUE(bi);
  // The peer reads nothing yet: its window takes the first mebibyte, the rest waits here.
  const auto data = as_text(pattern((3u << 20) / 2));
  ASSERT_TRUE(bi->send.write_while_taken(data, std::chrono::seconds(10)));
  ASSERT_TRUE(bi->send.finish());
  bi->send.reset(7);
  auto sbi = p.accepted.accept_bi(soon());
  ASSERT_TRUE(sbi);
  auto got = read_slowly(sbi->recv, std::chrono::milliseconds(0), SIZE_MAX);
  ASSERT_TRUE(got.error) << "read " << got.bytes.size() << " bytes and the end";
  EXPECT_EQ(got.error->kind, Error::Kind::Reset) << got.error->text;
  EXPECT_LT(got.bytes.size(), data.size());
}

}  // namespace
}  // namespace qel::net::quic
