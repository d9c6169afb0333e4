// Held streams on their own: the ring and its bounds, the opener, the seats that
// replay and then follow a stream, the lease, and the in-memory pipe under them.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "net/host/fake_sink.hpp"
#include "net/host/pipe.hpp"
#include "net/host/streams.hpp"
#include "proto/event.hpp"
#include "support/env.hpp"
#include "support/wait.hpp"
#include "wire/mesh/cross_node.hpp"
#include "wire/mesh/mesh_records.hpp"

using namespace qel;
using namespace qel::net::nethost;
using namespace qel::net::nethost::testing;
using namespace std::chrono_literals;

namespace {

HeldStream::Params params(std::uint64_t id, std::uint64_t ring = kDefaultRingChunks) {
  HeldStream::Params p;
  p.stream_id = id;
  p.conn_id = 1;
  p.remote_id_hex = std::string(64, 'a');
  p.ring_cap = ring;
  return p;
}

struct Fixture {
  TaskGroup tasks;
  ~Fixture() { EXPECT_TRUE(tasks.wait_idle(10s)) << "seat writers still running"; }
};

TEST(RingSize, SettingIsStrictAndBounded) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t want;
  } cases[] = {
      {std::nullopt, 4096}, {"", 4096},    {"0", 4096},   {"-1", 4096},           {" 64", 4096},
      {"64 ", 4096},        {"0x40", 4096}, {"x", 4096}, {"64", 64},    {"+64", 64},            {"123456789012345678901", 4096},
      {"16384", 16384},     // the highest count a ring may hold
      {"65536", kRingChunksMax}, {"4294967295", kRingChunksMax},
  };
  for (auto& c : cases) {
    qel::test::ScopedEnv env("QEL_STREAM_RING_CHUNKS", c.value);
    EXPECT_EQ(ring_chunks_setting(), c.want) << (c.value ? *c.value : "<unset>");
  }
}

TEST(Ring, KeepsTheNewestChunksWithinItsCountAndByteBounds) {
  Fixture f;
  HeldStream s(params(5), nullptr, f.tasks);
  for (int i = 0; i < 5000; ++i) s.append("x");
  auto info = s.info();
  EXPECT_EQ(info.floor_seq, 904u);
  EXPECT_EQ(info.next_seq, 5000u);
  EXPECT_EQ(s.ring_seqs().size(), 4096u);

  // Full-size chunks: the byte bound holds before the count does.
  HeldStream big(params(6), nullptr, f.tasks);
  std::string chunk(kChunkMax, 'y');
  for (int i = 0; i < 2000; ++i) big.append(chunk);
  EXPECT_LE(big.held_bytes(), kRingBytesMax);
  EXPECT_EQ(big.info().next_seq, 2000u);
  EXPECT_EQ(big.ring_seqs().back(), 1999u);
}

TEST(Ring, StreamsOfOneConnectionShareOneByteBudget) {
  Fixture f;
  auto budget = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<std::unique_ptr<HeldStream>> streams;
  std::string chunk(kChunkMax, 'z');
  for (std::uint64_t id = 1; id <= 8; ++id) {
    auto p = params(id);
    p.conn_bytes = budget;
    streams.push_back(std::make_unique<HeldStream>(p, nullptr, f.tasks));
    for (int i = 0; i < 1000; ++i) streams.back()->append(chunk);
  }
  std::uint64_t sum = 0;
  for (auto& s : streams) sum += s->held_bytes();
  EXPECT_EQ(sum, budget->load());
  // Each stream keeps at least its newest chunk.
  EXPECT_LE(sum, kConnHeldBytesMax + streams.size() * kChunkMax);
  // Retiring gives the bytes back.
  for (auto& s : streams) s->remove();
  EXPECT_EQ(budget->load(), 0u);
}

TEST(Ring, HoldLimitPausesInsteadOfDropping) {
  Fixture f;
  HeldStream s(params(7), nullptr, f.tasks);
  s.set_hold_limit(3);
  EXPECT_TRUE(s.wait_for_hold_room(std::chrono::steady_clock::now()));
  for (int i = 0; i < 3; ++i) s.append("abc");
  EXPECT_FALSE(s.wait_for_hold_room(std::chrono::steady_clock::now() + 50ms));
  std::thread drainer([&] {
    std::this_thread::sleep_for(50ms);
    auto [bytes, finished] = s.drain();
    EXPECT_EQ(bytes, "abcabcabc");
    EXPECT_FALSE(finished);
  });
  EXPECT_TRUE(s.wait_for_hold_room(std::chrono::steady_clock::now() + 10s));
  drainer.join();
  auto info = s.info();
  EXPECT_EQ(info.floor_seq, 3u);
  s.mark_finished();
  auto [rest, done] = s.drain();
  EXPECT_EQ(rest, "");
  EXPECT_TRUE(done);
}

TEST(Opener, FirstLineWithinTheLimit) {
  Fixture f;
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::optional<std::string> want;
  } cases[] = {
      {"line in the first chunk", {"abc\ndef"}, "abc"},
      {"line across chunks", {"ab", "c", "d\nrest"}, "abcd"},
      {"no line yet", {"abc"}, std::nullopt},
      {"exactly the limit", {std::string(kOpenerMax, 'a'), "\n"}, std::string(kOpenerMax, 'a')},
      {"past the limit, line later", {std::string(kOpenerMax + 1, 'a'), "\n"}, std::nullopt},
      {"long first line", {std::string(kOpenerMax, 'a') + "b\n"}, std::nullopt},
      {"empty first line", {"\n{}\n"}, ""},
  };
  std::uint64_t id = 1;
  for (auto& c : cases) {
    HeldStream s(params(id++), nullptr, f.tasks);
    for (auto& ch : c.chunks) s.append(ch);
    EXPECT_EQ(s.opener(), c.want) << c.name;
    EXPECT_EQ(s.info().next_seq, c.chunks.size()) << c.name << ": every chunk is kept";
  }
}

// The bound is the longest record a sender writes: a message of the longest body, its
// every byte written at its longest, comes in chunks and is pinned whole.
TEST(Opener, TheLongestMessageASenderWritesIsPinnedWhole) {
  Fixture f;
  const std::size_t n = wire::kMessageBodyMax;
  struct Case {
    std::string name;
    std::string body;
    std::size_t grown;  // at least this many times the body on the wire
  } cases[] = {
      {"plain text", std::string(n, 'a'), 1},
      {"quotes inside an event",
       proto::event::write_event("msg", {{"from", "cli@a"}, {"msg-id", "m1"}}, std::string(n, '"')), 6},
      {"control characters", std::string(n, '\x01'), 6},
  };
  std::uint64_t id = 1;
  for (auto& c : cases) {
    const auto line = wire::ndjson::encode_wan_message({"beta", "cli@a", c.body, "op-1", "alpha", "agent"});
    ASSERT_GT(line.size(), c.grown * n) << c.name;
    HeldStream s(params(id++), nullptr, f.tasks);
    for (std::size_t at = 0; at < line.size(); at += kChunkMax) s.append(std::string_view(line).substr(at, kChunkMax));
    EXPECT_EQ(s.opener(), line.substr(0, line.size() - 1)) << c.name;
  }
}

// What the opener keeps is counted with the ring in the connection's budget and given
// back with it, however the stream goes; the answer on a stream this node opened is
// pinned only as far as a chunk.
TEST(Opener, ItsBytesAreHeldBytesUntilTheStreamGoes) {
  Fixture f;
  const std::string line = std::string(1u << 20, 'm') + "\n";
  struct Case {
    std::string name;
    void (*end)(HeldStream&);
  } cases[] = {
      {"retired", [](HeldStream& s) { (void)s.retire(); }},
      {"removed", [](HeldStream& s) { s.remove(); }},
      {"given back", [](HeldStream& s) { s.give_back(); }},
  };
  std::uint64_t id = 1;
  for (auto& c : cases) {
    auto budget = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto p = params(id++);
    p.conn_bytes = budget;
    HeldStream s(p, nullptr, f.tasks);
    s.append(line);
    EXPECT_EQ(budget->load(), 2 * line.size() - 1) << c.name << ": the line and its opener";
    EXPECT_EQ(s.held_bytes(), budget->load()) << c.name;
    c.end(s);
    EXPECT_EQ(budget->load(), 0u) << c.name;
    s.append(line);
    if (c.name == "given back") {
      EXPECT_EQ(budget->load(), 0u) << "nothing more is kept of a stream given back";
    }
  }
  auto budget = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto p = params(id++);
  p.conn_bytes = budget;
  p.initiated_locally = true;
  HeldStream mine(p, nullptr, f.tasks);
  mine.append(line);
  EXPECT_EQ(mine.opener(), std::nullopt);
  EXPECT_EQ(budget->load(), line.size());
  HeldStream short_answer(p, nullptr, f.tasks);
  short_answer.append("{\"outcome\":\"delivered\"}\n");
  EXPECT_EQ(short_answer.opener(), "{\"outcome\":\"delivered\"}");
}

TEST(Seats, ReplayFromASeqThenLiveThenTheEnd) {
  Fixture f;
  HeldStream s(params(5, 3), nullptr, f.tasks);
  for (auto part : {"a", "b", "c", "d"}) s.append(part);  // seq 0 dropped
  auto sink = std::make_shared<FakeSink>();
  ASSERT_TRUE(s.attach_subscriber(sink, 0));  // below the floor: starts at 1
  s.append("e");
  s.mark_finished();
  ASSERT_TRUE(sink->wait_count(5));
  auto got = seen(sink->got());
  EXPECT_EQ(got.seqs, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(got.data, (std::vector<std::string>{"b", "c", "d", "e"}));
  EXPECT_EQ(got.eof_next, 5);
  EXPECT_EQ(sink->trail(), std::vector<std::string>{"stream-subscriber stream=5"});
  EXPECT_EQ(sink->lines().front(), "stream-sub-attach stream=5 from_seq=0");

  // A later attach from next_seq replays nothing but the end.
  auto late = std::make_shared<FakeSink>();
  ASSERT_TRUE(s.attach_subscriber(late, 5));
  ASSERT_TRUE(late->wait_count(1));
  EXPECT_EQ(seen(late->got()).eof_next, 5);
  EXPECT_TRUE(seen(late->got()).seqs.empty());
  EXPECT_TRUE(s.release_subscriber(late->key()));
}

TEST(Seats, AttachRulesOneSeatPerStream) {
  Fixture f;
  HeldStream s(params(9), nullptr, f.tasks);
  auto a = std::make_shared<FakeSink>(), b = std::make_shared<FakeSink>();
  ASSERT_TRUE(s.attach_subscriber(a, 0));
  ASSERT_TRUE(s.attach_subscriber(a, 0));  // the same connection again: still one seat
  ASSERT_TRUE(s.attach_subscriber(b, 0));  // a healthy seat of another connection is displaced
  EXPECT_FALSE(s.release_subscriber(a->key())) << "a no longer holds the seat";
  s.append("x");
  ASSERT_TRUE(b->wait_count(1));
  EXPECT_TRUE(a->got().empty());
  EXPECT_TRUE(s.seat_taken());
  EXPECT_TRUE(s.release_subscriber(b->key()));
  EXPECT_FALSE(s.seat_taken());
  EXPECT_TRUE(b->wait_line("stream-sub-release stream=9"));
}

TEST(Seats, AStalledSubscriberOverflowsAndResumesWithoutLoss) {
  Fixture f;
  auto [mine, theirs] = duplex_pipe();
  HeldStream s(params(3), std::move(mine.writer), f.tasks);
  auto sink = std::make_shared<FakeSink>();
  sink->stall(true);
  ASSERT_TRUE(s.attach_subscriber(sink, 0));
  // One event is taken by the stalled writer, 1024 wait; the next halts the seat.
  std::uint64_t n = 0;
  while (s.seat_taken() && n < 3000) s.append("c" + std::to_string(n++));
  EXPECT_FALSE(s.seat_taken());
  EXPECT_GE(n, kSeatQueue + 1);
  EXPECT_LE(n, kSeatQueue + 2);
  sink->stall(false);
  EXPECT_TRUE(sink->wait_line("stream-sub-halt stream=3 reason=Overflow"));
  // Overflow leaves the lease: sends still work.
  EXPECT_TRUE(s.send("still", false, 2s));
  // Attaching again one above the last seq received resumes with nothing missing.
  ASSERT_TRUE(f.tasks.wait_idle(10s));
  auto got = seen(sink->got());
  auto again = std::make_shared<FakeSink>();
  ASSERT_TRUE(s.attach_subscriber(again, got.seqs.back() + 1));
  ASSERT_TRUE(again->wait_count(n - got.seqs.size()));
  auto rest = seen(again->got());
  EXPECT_EQ(rest.seqs.front(), got.seqs.back() + 1);
  EXPECT_EQ(rest.seqs.back(), n - 1);
  EXPECT_TRUE(s.release_subscriber(again->key()));
}

TEST(Seats, AFailedWriteCancelsTheLeaseUntilTheNextAttach) {
  Fixture f;
  auto [mine, theirs] = duplex_pipe();
  HeldStream s(params(4), std::move(mine.writer), f.tasks);
  auto gone = std::make_shared<FakeSink>();
  gone->fail(true);
  s.append("first");
  ASSERT_TRUE(s.attach_subscriber(gone, 0));
  ASSERT_TRUE(gone->wait_line("stream-sub-writer-poison replay write failed"));
  auto refused = s.send("reply", false, 2s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "stream 4 lease canceled (subscriber poisoned) — serve leg terminated");
  auto r = theirs.reader->read(100, std::chrono::steady_clock::now() + 50ms);
  EXPECT_NE(r.kind, StreamReader::Read::Kind::Data) << "nothing was written";
  // The next chunk finds the writer failed and halts the seat as Poisoned.
  s.append("second");
  EXPECT_FALSE(s.seat_taken());
  EXPECT_TRUE(gone->wait_line("stream-sub-halt stream=4 reason=Poisoned"));
  auto fresh = std::make_shared<FakeSink>();
  ASSERT_TRUE(s.attach_subscriber(fresh, 0));
  EXPECT_TRUE(s.send("reply", true, 2s));
  auto got = theirs.reader->read(100, std::chrono::steady_clock::now() + 2s);
  EXPECT_EQ(got.bytes, "reply");
  EXPECT_EQ(theirs.reader->read(100, std::chrono::steady_clock::now() + 2s).kind, StreamReader::Read::Kind::End);
  EXPECT_TRUE(s.release_subscriber(fresh->key()));
}

// Each attach holds a lease of its own: a displaced writer that fails afterwards
// cancels only its own, never the seat that replaced it.
TEST(Seats, ADisplacedWriterThatFailsLaterLeavesTheNewLease) {
  Fixture f;
  auto [mine, theirs] = duplex_pipe();
  HeldStream s(params(6), std::move(mine.writer), f.tasks);
  s.append("first");
  auto old = std::make_shared<FakeSink>();
  old->stall(true);
  old->fail(true);
  ASSERT_TRUE(s.attach_subscriber(old, 0));
  auto fresh = std::make_shared<FakeSink>();
  ASSERT_TRUE(s.attach_subscriber(fresh, 0)) << "a writer not yet failed is displaced";
  ASSERT_TRUE(fresh->wait_count(1));
  old->stall(false);
  ASSERT_TRUE(old->wait_line("stream-sub-writer-poison replay write failed"));
  EXPECT_TRUE(s.send("reply", false, 2s));
  EXPECT_EQ(theirs.reader->read(100, std::chrono::steady_clock::now() + 2s).bytes, "reply");
  s.append("second");
  EXPECT_TRUE(s.seat_taken()) << "the new seat still stands";
  EXPECT_TRUE(s.release_subscriber(fresh->key()));
}

TEST(Seats, RetiresEmptyTheRingAndTheSeat) {
  Fixture f;
  HeldStream s(params(2), nullptr, f.tasks);
  s.append("a");
  s.append("b");
  auto sink = std::make_shared<FakeSink>();
  ASSERT_TRUE(s.attach_subscriber(sink, 0));
  EXPECT_TRUE(s.retire());
  EXPECT_FALSE(s.retire());
  EXPECT_FALSE(s.seat_taken());
  auto info = s.info();
  EXPECT_EQ(info.floor_seq, 2u);
  EXPECT_EQ(info.next_seq, 2u);
  // Still readable: what arrives after the retire is replayed to a new subscriber.
  s.append("c");
  auto later = std::make_shared<FakeSink>();
  ASSERT_TRUE(s.attach_subscriber(later, 0));
  ASSERT_TRUE(later->wait_count(1));
  EXPECT_EQ(seen(later->got()).seqs, std::vector<std::uint64_t>{2});
  EXPECT_FALSE(s.retire_terminal()) << "already retired";
  EXPECT_FALSE(s.seat_taken());
}

// A paced stream's seat waits for its client to read, for as long as it takes; a retire
// gives the write in flight up instead of waiting on it.
TEST(Seats, APacedStreamWaitsForItsClientUntilARetireGivesItUp) {
  Fixture f;
  auto p = params(3);
  p.initiated_locally = true;
  HeldStream s(p, nullptr, f.tasks);
  auto sink = std::make_shared<FakeSink>();
  ASSERT_TRUE(s.attach_subscriber(sink, 0));
  s.append("before");
  ASSERT_TRUE(sink->wait_count(1));
  s.pace();
  sink->stall(true);
  s.append("after");
  ASSERT_TRUE(sink->wait_patient(1)) << "a paced stream's frames are written patiently";
  EXPECT_EQ(sink->got().size(), 1u) << "what came before the pace was written as any other";
  EXPECT_TRUE(s.retire());
  EXPECT_TRUE(sink->given_up());
  EXPECT_FALSE(s.seat_taken());
  for (const auto& l : sink->lines()) EXPECT_FALSE(l.starts_with("stream-sub-writer-poison")) << l;
}

TEST(Pipe, BytesCrossBothWaysAndEndsAreSeen) {
  auto [a, b] = duplex_pipe(8);
  auto soon = [] { return std::chrono::steady_clock::now() + 2s; };
  std::thread writer([&] { EXPECT_TRUE(a.writer->write_all("0123456789abcdef", soon())); });
  std::string got;
  while (got.size() < 16) got += b.reader->read(5, soon()).bytes;
  writer.join();
  EXPECT_EQ(got, "0123456789abcdef");
  EXPECT_TRUE(b.writer->write_all("back", soon()));
  EXPECT_EQ(a.reader->read(100, soon()).bytes, "back");
  EXPECT_TRUE(a.writer->finish(soon()));
  EXPECT_EQ(b.reader->read(100, soon()).kind, StreamReader::Read::Kind::End);
  // Nobody reads the other way: a full buffer times out, a gone reader is write-zero.
  auto full = b.writer->write_all(std::string(20, 'x'), std::chrono::steady_clock::now() + 50ms);
  ASSERT_FALSE(full);
  a.reader->stop();
  auto zero = b.writer->write_all("y", soon());
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, HostError::Kind::WriteZero);
}

TEST(Send, ABlockedWriterFailsWithTheBoundText) {
  Fixture f;
  auto [mine, theirs] = duplex_pipe(4);
  HeldStream s(params(8), std::move(mine.writer), f.tasks);
  auto r = s.send("more than four bytes", false, 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "broker QUIC op exceeded the 200ms bound (peer unresponsive) — nothing of the stream moved for that long; "
            "failing as an ordinary per-peer error; the stream was cut before its end, so the peer keeps nothing of it");
  EXPECT_EQ(bound_text(10s), "10s");
}

// What answers a peer's web fetch is read at its client's pace: its send outlasts the
// bound that ends any other stream's, and every byte arrives once the reader reads.
TEST(Send, TheAnswerToAPeersWebFetchWaitsForItsReaderPastTheBound) {
  Fixture f;
  auto [web_mine, web_theirs] = duplex_pipe(4);
  auto [ping_mine, ping_theirs] = duplex_pipe(4);
  HeldStream web(params(8), std::move(web_mine.writer), f.tasks);
  HeldStream ping(params(9), std::move(ping_mine.writer), f.tasks);
  web.append(wire::write_web_record(wire::WebRecord{wire::web::Web{"/f/big.bin", std::nullopt, false, std::nullopt}}) +
             "\n");
  ping.append("{\"kind\":\"ping\"}\n");
  std::atomic<bool> started{false};
  auto answer = std::async(std::launch::async, [&] {
    started = true;
    return web.send("more than four bytes", true, 200ms);
  });
  ASSERT_TRUE(qel::test::wait_until([&] { return started.load(); }, 10s));
  // The other stream's send, begun after, fails by the bound: the answer's has passed too.
  auto other = ping.send("more than four bytes", false, 200ms);
  ASSERT_FALSE(other);
  EXPECT_TRUE(names_past_bound(other.error().message)) << other.error().message;
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "the answer still waits for its reader";
  std::string got;
  for (;;) {
    auto r = web_theirs.reader->read(100, std::chrono::steady_clock::now() + 10s);
    if (r.kind != StreamReader::Read::Kind::Data) break;
    got += r.bytes;
  }
  EXPECT_EQ(got, "more than four bytes");
  auto sent = answer.get();
  EXPECT_TRUE(sent) << sent.error().message;
}

}  // namespace
