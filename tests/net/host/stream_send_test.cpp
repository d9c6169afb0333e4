// A held stream's send over a link that takes its bytes slowly: it goes on for as long
// as the peer keeps taking them, fails and cuts the stream once the peer took nothing
// for the bound, lets a second send follow a first that still moves, and returns a
// request only once the peer holds all of it but the tail; the answer to a peer's
// message goes ahead of the connection's other streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "net/host/errors.hpp"
#include "net/host/pipe.hpp"
#include "net/host/streams.hpp"
#include "wire/mesh/cross_node.hpp"

namespace stream_send_test {

using namespace qel;
using namespace qel::net::nethost;
using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

HeldStream::Params params(bool ours) {
  HeldStream::Params p;
  p.stream_id = 7;
  p.conn_id = 1;
  p.remote_id_hex = std::string(64, 'a');
  p.initiated_locally = ours;
  return p;
}

std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 65536) % 26);
  return out;
}

// A stream over an in-memory pipe, and the peer's end of it.
struct OverPipe {
  TaskGroup tasks;
  std::unique_ptr<StreamReader> peer;
  std::unique_ptr<HeldStream> stream;
  OverPipe() {
    auto [ours, theirs] = duplex_pipe();
    peer = std::move(theirs.reader);
    stream = std::make_unique<HeldStream>(params(false), std::move(ours.writer), tasks);
  }
  ~OverPipe() { EXPECT_TRUE(tasks.wait_idle(10s)); }

  // The peer reads a chunk, then waits `pause` before the next, like a slow link, until
  // the stream ends; `stop_after` bytes read, it takes nothing more until `resume`.
  struct Taken {
    std::string bytes;
    StreamReader::Read::Kind end = StreamReader::Read::Kind::Idle;
  };
  Taken take_slowly(std::chrono::milliseconds pause, const std::atomic<bool>* resume = nullptr,
                    std::size_t stop_after = SIZE_MAX) {
    Taken t;
    for (;;) {
      if (t.bytes.size() >= stop_after && resume)
        resume->wait(false);
      auto r = peer->read(kChunkMax, Clock::now() + 30s);
      if (r.kind == StreamReader::Read::Kind::Idle) continue;
      if (r.kind != StreamReader::Read::Kind::Data) {
        t.end = r.kind;
        return t;
      }
      t.bytes += r.bytes;
      std::this_thread::sleep_for(pause);
    }
  }
};

TEST(StreamSend, GoesOnPastItsBoundForAsLongAsThePeerTakesIt) {
  OverPipe f;
  const auto body = pattern(2u << 20);
  const auto bound = 1000ms;
  OverPipe::Taken got;
  // A tenth of the bound per chunk: the whole takes several bounds.
  std::thread peer([&] { got = f.take_slowly(bound / 10); });
  std::vector<std::uint64_t> told;
  auto sent = f.stream->send(body, true, bound, [&](std::uint64_t taken, bool) {
    told.push_back(taken);
    return true;
  });
  peer.join();
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(got.end, StreamReader::Read::Kind::End);
  EXPECT_TRUE(got.bytes == body);
  ASSERT_FALSE(told.empty());
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
  EXPECT_EQ(told.back(), body.size());
}

TEST(StreamSend, APeerThatTakesNothingForTheBoundCutsTheStream) {
  OverPipe f;
  std::atomic<bool> resume{false};
  OverPipe::Taken got;
  std::thread peer([&] { got = f.take_slowly(0ms, &resume, kChunkMax); });
  auto sent = f.stream->send(pattern(1u << 20), true, 300ms);
  resume = true;
  resume.notify_all();
  peer.join();
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message.find(past_bound("broker QUIC op", 300ms)), std::string::npos)
      << sent.error().message;
  EXPECT_NE(sent.error().message.find(kCutBeforeEnd), std::string::npos) << sent.error().message;
  // What was on its way still comes, and then the reset: never an end that reads as whole.
  EXPECT_EQ(got.end, StreamReader::Read::Kind::Reset);
  EXPECT_LT(got.bytes.size(), std::size_t(1u << 20));
}

TEST(StreamSend, ASecondSendFollowsAFirstThatStillMoves) {
  OverPipe f;
  const auto first = pattern(2u << 20);
  const std::string second = "and then this\n";
  const auto bound = 1000ms;
  OverPipe::Taken got;
  std::thread peer([&] { got = f.take_slowly(bound / 10); });
  std::atomic<bool> moving{false};
  std::optional<qel::Result<void, HostError>> first_sent;
  std::thread writer([&] { first_sent = f.stream->send(first, false, bound, [&](std::uint64_t, bool) {
    moving = true;
    return true;
  }); });
  while (!moving.load()) std::this_thread::sleep_for(1ms);
  // It waits its turn for longer than the bound, for the first send moves all along.
  auto second_sent = f.stream->send(second, true, bound);
  writer.join();
  peer.join();
  ASSERT_TRUE(*first_sent) << first_sent->error().message;
  ASSERT_TRUE(second_sent) << second_sent.error().message;
  EXPECT_TRUE(got.bytes == first + second);
  EXPECT_EQ(got.end, StreamReader::Read::Kind::End);
}

// A writer whose peer acknowledges one chunk each time it is waited for, until `acks_left`
// runs out; then it acknowledges nothing more and a wait ends as past its bound.
class AckingWriter final : public StreamWriter {
 public:
  explicit AckingWriter(std::size_t acks) : acks_left(acks) {}
  qel::Result<void, HostError> write_all(std::string_view bytes, Deadline) override {
    written += bytes.size();
    return {};
  }
  qel::Result<void, HostError> finish(Deadline) override { return {}; }
  void reset() override { was_reset = true; }
  qel::Result<std::uint64_t, HostError> wait_taken(std::uint64_t at_most, std::chrono::milliseconds) override {
    for (;;) {
      const auto left = written - acked;
      if (left <= at_most) return left;
      if (acks_left == 0) return std::unexpected(other_error("write timed out"));
      --acks_left;
      acked += std::min<std::uint64_t>(kChunkMax / 2, left);
      ++waits_answered;
      if (out_after_acks && waits_answered >= out_after_acks) all_out = true;
    }
  }
  bool sent_whole() const override { return all_out; }
  void set_urgent() override { urgent = true; }
  std::uint64_t written = 0, acked = 0;
  std::size_t acks_left, waits_answered = 0, out_after_acks = 0;
  bool was_reset = false;
  bool all_out = true;  // all written and the end went out
  bool urgent = false;
};

// The answer to a peer's message goes as urgent as the message came, ahead of whatever
// bulk this side pushes the peer meanwhile; other answers, and what this side sends on
// its own streams, keep their place.
TEST(StreamSend, OnlyTheAnswerToAPeersMessageGoesUrgent) {
  wire::WanMessage m{"delta", "tester", "<msg>hi</msg>", "op-1", std::nullopt, std::nullopt};
  const auto message = m.to_json() + "\n";
  struct Case {
    const char* what;
    bool ours;
    std::string opener;
    bool urgent;
  } cases[] = {
      {"a peer's message", false, message, true},
      {"a peer's notice page", false, "{\"kind\":\"row\",\"subnet\":\"lab\"}\n", false},
      {"a peer's stream not yet a record", false, "{\"target\":", false},
      {"our own message", true, message, false},
  };
  for (const auto& c : cases) {
    TaskGroup tasks;
    auto w = std::make_unique<AckingWriter>(1000);
    auto* seen = w.get();
    HeldStream s(params(c.ours), std::move(w), tasks);
    s.append(c.opener);
    ASSERT_TRUE(s.send("{\"outcome\":\"delivered\"}\n", true, 1000ms)) << c.what;
    EXPECT_EQ(seen->urgent, c.urgent) << c.what;
  }
}

TEST(StreamSend, ARequestReturnsOnceThePeerHoldsAllButItsTail) {
  TaskGroup tasks;
  auto w = std::make_unique<AckingWriter>(1000);
  auto* seen = w.get();
  HeldStream s(params(true), std::move(w), tasks);
  const auto body = pattern(1u << 20);
  std::vector<std::uint64_t> told;
  int wholes = 0;
  ASSERT_TRUE(s.send(body, true, 1000ms, [&](std::uint64_t t, bool whole) {
    told.push_back(t);
    wholes += whole ? 1 : 0;
    return true;
  }));
  EXPECT_LE(seen->written - seen->acked, kRequestTail);
  // That all of it went out is told once, whoever then loses sight of the send.
  EXPECT_EQ(wholes, 1);
  EXPECT_GT(seen->waits_answered, 0u);
  EXPECT_FALSE(seen->was_reset);
  // The waits for the peer move the progress on too.
  ASSERT_FALSE(told.empty());
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
  EXPECT_LE(told.back(), body.size());
}

// Only a request all of which and its end went out may be held whole by the peer: one the
// peer stops acknowledging before that is cut, and said so, whatever stopped it.
TEST(StreamSend, ARequestThePeerStopsAcknowledgingIsCalledCutUnlessAllOfItWentOut) {
  struct Case {
    const char* what;
    bool all_out;
    std::size_t acks;
    bool cut;
  };
  for (const auto& c : {Case{"its end went out, unacknowledged", true, 3, false},
                        Case{"its end still queued", false, 3, true},
                        Case{"its end queued, nothing acknowledged", false, 0, true}}) {
    SCOPED_TRACE(c.what);
    TaskGroup tasks;
    auto w = std::make_unique<AckingWriter>(c.acks);
    auto* seen = w.get();
    seen->all_out = c.all_out;
    HeldStream s(params(true), std::move(w), tasks);
    bool told_whole = false;
    auto sent = s.send(pattern(1u << 20), true, 1000ms, [&](std::uint64_t, bool whole) {
      told_whole |= whole;
      return true;
    });
    ASSERT_FALSE(sent);
    EXPECT_TRUE(seen->was_reset);
    EXPECT_EQ(sent.error().message.find(kCutBeforeEnd) != std::string::npos, c.cut) << sent.error().message;
    EXPECT_EQ(told_whole, !c.cut);
  }
}

// A request whose tail is acknowledged before all of it went out is waited for until it did.
TEST(StreamSend, ARequestReturnsOnlyOnceAllOfItWentOut) {
  TaskGroup tasks;
  auto w = std::make_unique<AckingWriter>(1000);
  auto* seen = w.get();
  seen->all_out = false;
  seen->out_after_acks = 31;  // one past the wait that leaves only the tail
  HeldStream s(params(true), std::move(w), tasks);
  ASSERT_TRUE(s.send(pattern(1u << 20), true, 1000ms));
  EXPECT_TRUE(seen->sent_whole());
  EXPECT_FALSE(seen->was_reset);
}

// Whoever asked for a request's write and is gone before it was told all of it went out
// takes it for cut: so it is, and the peer is left nothing of it, wherever the asker went.
TEST(StreamSend, ARequestWhoseAskerIsGoneUntoldOfTheWholeIsCut) {
  struct Case {
    const char* what;
    int heard;  // words heard before the asker is gone
    bool cut;
  };
  for (const auto& c : {Case{"gone at once", 0, true}, Case{"gone part way", 5, true},
                        Case{"gone when told the whole", 1000, true}, Case{"there to the end", 1 << 30, false}}) {
    SCOPED_TRACE(c.what);
    TaskGroup tasks;
    auto w = std::make_unique<AckingWriter>(1000);
    auto* seen = w.get();
    HeldStream s(params(true), std::move(w), tasks);
    int words = 0;
    bool told_whole = false;
    auto sent = s.send(pattern(1u << 20), true, 1000ms, [&](std::uint64_t, bool whole) {
      if (whole && c.heard == 1000) return false;
      if (words++ >= c.heard) return false;
      told_whole |= whole;
      return true;
    });
    EXPECT_EQ(!sent, c.cut);
    EXPECT_EQ(seen->was_reset, c.cut);
    EXPECT_EQ(told_whole, !c.cut);
    if (!sent) {
      EXPECT_NE(sent.error().message.find(kCutBeforeEnd), std::string::npos) << sent.error().message;
    }
  }
  // Told the whole, a gone asker knows the peer may hold it: the write stands.
  TaskGroup tasks;
  auto w = std::make_unique<AckingWriter>(1000);
  auto* seen = w.get();
  seen->all_out = false;
  seen->out_after_acks = 20;
  HeldStream s(params(true), std::move(w), tasks);
  bool told_whole = false;
  EXPECT_TRUE(s.send(pattern(1u << 20), true, 1000ms, [&](std::uint64_t, bool whole) {
    told_whole |= whole;
    return !told_whole || whole;
  }));
  EXPECT_TRUE(told_whole);
  EXPECT_FALSE(seen->was_reset);
}

// All of a request went out with its end: that is told at once, not at the peer's next
// acknowledgement, so an asker that loses sight of the send soon after knows it.
TEST(StreamSend, ThatAllOfARequestWentOutIsToldBeforeTheNextAcknowledgement) {
  TaskGroup tasks;
  auto w = std::make_unique<AckingWriter>(1000);
  auto* seen = w.get();
  HeldStream s(params(true), std::move(w), tasks);
  std::optional<std::size_t> acks_at_whole;
  ASSERT_TRUE(s.send(pattern(1u << 20), true, 1000ms, [&](std::uint64_t, bool whole) {
    if (whole) acks_at_whole = seen->waits_answered;
    return true;
  }));
  ASSERT_TRUE(acks_at_whole);
  EXPECT_EQ(*acks_at_whole, 0u);
}

// Over a pipe, a peer that reads on is told the cut: what came is not whole.
TEST(StreamSend, ThePeerOfAForsakenWriteReadsItCut) {
  OverPipe f;
  OverPipe::Taken got;
  std::thread peer([&] { got = f.take_slowly(1ms); });
  int words = 0;
  auto sent = f.stream->send(pattern(1u << 20), true, 1000ms, [&](std::uint64_t, bool) { return ++words < 3; });
  peer.join();
  ASSERT_FALSE(sent);
  EXPECT_EQ(got.end, StreamReader::Read::Kind::Reset);
  EXPECT_LT(got.bytes.size(), std::size_t(1u << 20));
}

// A stream a peer opened is answered without waiting for the peer to acknowledge it.
TEST(StreamSend, AnAnswerToAPeerDoesNotWaitForItsAcknowledgement) {
  TaskGroup tasks;
  auto w = std::make_unique<AckingWriter>(0);
  auto* seen = w.get();
  HeldStream s(params(false), std::move(w), tasks);
  ASSERT_TRUE(s.send(pattern(1u << 20), true, 1000ms));
  EXPECT_EQ(seen->acked, 0u);
  EXPECT_FALSE(seen->was_reset);
}

}  // namespace stream_send_test
