// Network requests: a broker bound without a network host answers every kind as a
// net-less node does; the subscriber seats (replay, live data, end, busy seats,
// overflow, the opener, the presence feed) over real sockets; and the arms' own
// rules (op ids, connection-bound streams, subscription lists) against a host that
// holds a stream table but has no transport.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>
#include <nlohmann/json.hpp>

#include "client/brain_requests.hpp"
#include "client/ipc.hpp"
#include "daemon/nethost/net_requests.hpp"
#include "daemon/nethost/mesh_host.hpp"
#include "net/host/streams.hpp"
#include "daemon/inject_fixture.hpp"
#include "platform/result.hpp"
#include "proto/identity.hpp"
#include "daemon/session_fixture.hpp"

using namespace qel;
using namespace qel::daemon;
using namespace qel::daemon::testing;
using namespace std::chrono_literals;
namespace msg = wire::msg;
using nlohmann::ordered_json;

namespace {

proto::json::JsonValue jv(ordered_json j) { return proto::json::JsonValue(std::move(j)); }

// A fresh keypair is made on each call, so two calls name two different nodes. A test that needs
// the same peer twice keeps the string, as the dial test does with `peer`.
std::string some_node_hex() { return proto::identity::to_hex(proto::identity::generate_keypair().public_key()); }

// A node address with an id and an empty address list, so the peer is named by key alone.
// TableHost builds its own and its peers' addresses with it too.
ordered_json net_addr_of(const std::string& hex) { return ordered_json{{"id", hex}, {"addrs", ordered_json::array()}}; }

// ---- a net-less broker ----

class NetlessBrokerTest : public SessionBrokerTest {
 protected:
  // Registering without a host argument is what makes this broker net-less. The base SetUp comes
  // first because broker_ is dereferenced right after it.
  void SetUp() override {
    SessionBrokerTest::SetUp();
    nethost::register_net_handlers(*broker_);
  }
  // Sends one request and takes the very next frame, within 5 s, as its answer. The connection
  // must therefore have no unread frames when this is called. A frame of another kind fails the
  // test but its message is still returned, so the caller's comparison shows what came instead.
  std::string error_for(client::BrokerClient& c, std::string_view kind, proto::json::JsonValue payload) {
    EXPECT_TRUE(c.send_request(kind, std::move(payload)));
    auto f = c.read_frame(std::chrono::steady_clock::now() + 5s);
    EXPECT_TRUE(f);
    // EXPECT_TRUE records a failure and carries on, so this return is what keeps the next line
    // from dereferencing a missing frame. The empty text then fails the caller's comparison as
    // well.
    if (!f) return {};
    EXPECT_EQ(f->kind, msg::ErrorEvent::kind) << kind;
    return message_of(*f);
  }
};

TEST_F(NetlessBrokerTest, StatusReportsDisabledWithZeroCounts) {
  auto c = client();
  ASSERT_TRUE(send<msg::NetStatusReq>(c));
  auto f = wait_for<msg::NetStatusReply>(c);
  ASSERT_TRUE(f);
  const auto& p = f->payload.get();
  // The fallbacks handed to value() are deliberately not the expected answers: true where false is
  // wanted, 9 where 0 is. A key missing from the reply fails here instead of passing by default.
  EXPECT_EQ(p.value("enabled", true), false);
  // The id has to be left out of the reply altogether, which the client operation then reads as an
  // empty optional.
  EXPECT_FALSE(p.contains("node_id_hex"));
  EXPECT_EQ(p.value("conn_count", 9), 0);
  EXPECT_EQ(p.value("streams_held", 9), 0);
  EXPECT_EQ(p.value("stream_seats", 9), 0);
  // The client operation reads the same answer.
  auto s = client::net_status(c);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_FALSE(s->enabled);
  EXPECT_FALSE(s->node_id_hex);
}

TEST_F(NetlessBrokerTest, EveryOtherKindAnswersNetDisabled) {
  auto c = client();
  // Two texts are in use: the dial kinds answer with the long one, the stream and presence kinds
  // with the short one. Each row below names the text it expects, with and without an op id for a
  // dial.
  const std::string longer(nethost::kNetDisabledLong), shorter(nethost::kNetDisabled);
  auto addr = net_addr_of(some_node_hex());
  struct Case {
    std::string_view kind;
    ordered_json payload;
    std::string message;
  } cases[] = {
      {msg::NetDialReq::kind, {{"addr", addr}}, longer},
      {msg::NetDialReq::kind, {{"addr", addr}, {"op_id", 5}, {"minter", "cli"}}, longer},
      {msg::NetDialSubmitReq::kind, {{"addr", addr}}, longer},
      {msg::NetDialLoopbackReq::kind, nullptr, longer},
      {msg::NetStreamOpenReq::kind, {{"conn_id", 1}, {"lifetime", "durable"}}, shorter},
      {msg::NetStreamSendReq::kind, {{"stream_id", 1}, {"data_b64", "aGk="}, {"finish", false}}, shorter},
      {msg::NetStreamOpenerReq::kind, {{"stream_id", 1}}, shorter},
      {msg::NetStreamRetireReq::kind, {{"stream_id", 1}, {"terminal", true}}, shorter},
      {msg::NetStreamsReq::kind, nullptr, shorter},
      {msg::NetStreamsWaitReq::kind, {{"after", 0}, {"wait_ms", 0}}, shorter},
      {msg::NetStreamSubscribeReq::kind, {{"stream_id", 1}, {"from_seq", 0}}, shorter},
      {msg::NetStreamUnsubscribeReq::kind, {{"stream_id", 1}}, shorter},
      {msg::NetPresenceSubscribeReq::kind, {{"from_seq", 0}}, shorter},
  };
  // The cases share one connection, so a refusal must also leave it fit for the next request. A
  // nullptr payload goes out as JSON null, for the kinds sent without fields.
  for (auto& cs : cases) EXPECT_EQ(error_for(c, cs.kind, jv(cs.payload)), cs.message) << cs.kind;

  // Client operations report the same texts.
  auto streams = client::net_streams(c);
  ASSERT_FALSE(streams);
  EXPECT_EQ(streams.error().text, shorter);
  auto dial = client::net_dial(c, jv(addr), 9, Minter::Cli);
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().text, longer);
}

// This broker has no host, so if the host were checked first these requests would come back with
// the net-disabled text. Seeing the decode error proves the order.
TEST_F(NetlessBrokerTest, DecodeAndBase64ErrorsComeBeforeTheHostCheck) {
  auto c = client();
  // The rows cover a missing field, a field of the wrong type and a negative number where an
  // unsigned one is read. One send row decodes as JSON but carries a single base64 character,
  // which is no whole group, so it gets the base64 error instead of the payload one.
  struct Case {
    std::string_view kind;
    ordered_json payload;
    std::string prefix;
  } cases[] = {
      {msg::NetDialReq::kind, ordered_json::object(), "bad net-dial payload: "},
      {msg::NetDialSubmitReq::kind, {{"op_id", "x"}}, "bad net-dial-submit payload: "},
      {msg::NetStreamOpenReq::kind, {{"conn_id", "one"}}, "bad net-stream-open payload: "},
      {msg::NetStreamSendReq::kind, {{"stream_id", 1}}, "bad net-stream-send payload: "},
      {msg::NetStreamSendReq::kind, {{"stream_id", 1}, {"data_b64", "a"}, {"finish", false}}, "bad net-stream-send base64: "},
      {msg::NetStreamOpenerReq::kind, ordered_json::object(), "bad net-stream-opener payload: "},
      {msg::NetStreamRetireReq::kind, {{"stream_id", 1}, {"terminal", "yes"}}, "bad net-stream-retire payload: "},
      {msg::NetStreamSubscribeReq::kind, ordered_json::object(), "bad net-stream-subscribe payload: "},
      {msg::NetStreamUnsubscribeReq::kind, ordered_json::object(), "bad net-stream-unsubscribe payload: "},
      {msg::NetPresenceSubscribeReq::kind, {{"from_seq", -1}}, "bad net-presence-subscribe payload: "},
  };
  for (auto& cs : cases) {
    auto m = error_for(c, cs.kind, jv(cs.payload));
    // Just the fixed prefix is compared, since what follows it is the decoder's own wording. A
    // message shorter than the prefix is taken whole by substr and fails the comparison without
    // throwing.
    EXPECT_EQ(m.substr(0, cs.prefix.size()), cs.prefix) << cs.kind << ": " << m;
  }
}

TEST_F(NetlessBrokerTest, OpenerKindCanPlayAnOlderDaemon) {
  ScopedEnv old("QEL_TEST_STREAM_OPENER_UNSUPPORTED", "");
  auto c = client();
  // The broker has no host here either, yet the answer is the unknown-command text and not the
  // net-disabled one. The switch is therefore looked at before the host is.
  EXPECT_EQ(error_for(c, msg::NetStreamOpenerReq::kind, jv({{"stream_id", 1}})), "unknown command kind net-stream-opener");
}

// ---- subscriber seats over a real socket pair ----

struct Pair {
  // The broker's end. It is shared because the sinks made from it keep their own reference, so the
  // connection can outlive this Pair while a seat still uses it.
  std::shared_ptr<BoundedConn> conn;
  platform::LocalStream peer;
  static Pair make(std::chrono::milliseconds bound = 10s) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Reads on the test's end give up after 5 s, so a frame that never comes shows as an empty
    // next() and not as a hung test.
    timeval tv{5, 0};
    ::setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Pair p;
    p.conn = BoundedConn::make(platform::LocalStream(platform::Fd(sv[0])), bound);
    p.peer = platform::LocalStream(platform::Fd(sv[1]));
    return p;
  }
  // Timeout, closed socket and unreadable frame all come back as nullopt. data_of and eof_of
  // accept that directly, so a test can compare the result without checking it first.
  std::optional<wire::Envelope> next() {
    auto e = client::ipc::read_envelope(peer);
    if (!e) return std::nullopt;
    return *e;
  }
  // Nothing arrives within `quiet`.
  bool silent(std::chrono::milliseconds quiet = 200ms) {
    // The wait goes wholly into the microseconds field, 200 ms becoming 200000. That field must
    // stay under 1000000, so `quiet` has to be shorter than one second.
    timeval tv{0, static_cast<suseconds_t>(quiet.count() * 1000)};
    ::setsockopt(peer.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A failed read counts as silence, whatever made it fail. A frame that does arrive is consumed
    // by this check, so nothing can be read from it afterwards.
    bool none = !client::ipc::read_envelope(peer);
    // The 5 s limit is put back, or later next() calls on this pair would give up after the short
    // quiet time.
    timeval back{5, 0};
    ::setsockopt(peer.fd(), SOL_SOCKET, SO_RCVTIMEO, &back, sizeof back);
    return none;
  }
};

// One data frame with its payload already decoded. The defaulted equality lets a test check
// stream, sequence number and bytes in a single comparison, for example {4, 1, "bb"}.
struct DataFrame {
  std::uint64_t stream = 0, seq = 0;
  std::string bytes;
  bool operator==(const DataFrame&) const = default;
};
// Gives nullopt for a missing frame, another kind, a payload that does not parse or bad base64.
// Compared with a DataFrame, each of these is a plain mismatch.
std::optional<DataFrame> data_of(const std::optional<wire::Envelope>& e) {
  if (!e || e->kind != msg::NetStreamData::kind) return std::nullopt;
  auto r = wire::read_msg<msg::NetStreamData>(e->payload);
  if (!r) return std::nullopt;
  auto d = r->data_b64.decode();
  if (!d) return std::nullopt;
  return DataFrame{r->stream_id, r->seq, *d};
}
std::optional<msg::NetStreamEof> eof_of(const std::optional<wire::Envelope>& e) {
  if (!e || e->kind != msg::NetStreamEof::kind) return std::nullopt;
  auto r = wire::read_msg<msg::NetStreamEof>(e->payload);
  return r ? std::optional(*r) : std::nullopt;
}

namespace nh = net::nethost;

// The host's held streams and presence feed, seated on real broker connections.
struct Seats {
  // The streams and the hub are handed this group, so each test declares its Seats first. Locals
  // are destroyed in reverse order: the pairs and streams go before the destructor below waits for
  // the writers to finish.
  nh::TaskGroup tasks;
  ~Seats() { EXPECT_TRUE(tasks.wait_idle(10s)) << "seat writers still running"; }
  // Each call makes a new sink on the same connection. A seat taken with one is later released by
  // the bare connection pointer, so the holder is known by its connection and not by the sink
  // object.
  static nh::SinkPtr sink(const Pair& p) { return std::make_shared<BoundedConnSink>(p.conn); }
  // Builds a stream with no transport behind it (the nullptr), so the tests play the peer by
  // calling append and mark_finished themselves. `ring` is how many chunks are kept for replay;
  // the connection id and the remote id are fillers.
  std::unique_ptr<nh::HeldStream> stream(std::uint64_t id, std::uint64_t ring = nh::kDefaultRingChunks) {
    nh::HeldStream::Params p;
    p.stream_id = id;
    p.conn_id = 1;
    p.remote_id_hex = std::string(64, 'a');
    p.ring_cap = ring;
    return std::make_unique<nh::HeldStream>(p, nullptr, tasks);
  }
};

TEST(StreamSeats, ReplayThenEndThenNothing) {
  Seats f;
  auto s = f.stream(4);
  // Sequence numbers count chunks, not bytes. These three appends take 0, 1 and 2, so the end
  // frame says next_seq 3 although six bytes were written.
  s->append("a");
  s->append("bb");
  s->append("ccc");
  s->mark_finished();
  auto p = Pair::make();
  ASSERT_TRUE(s->attach_subscriber(Seats::sink(p), 0));
  EXPECT_EQ(data_of(p.next()), (DataFrame{4, 0, "a"}));
  EXPECT_EQ(data_of(p.next()), (DataFrame{4, 1, "bb"}));
  EXPECT_EQ(data_of(p.next()), (DataFrame{4, 2, "ccc"}));
  auto eof = eof_of(p.next());
  ASSERT_TRUE(eof);
  EXPECT_EQ(eof->next_seq, 3u);
  // The subscriber came after the finish, so both the replay and the end are made at attach.
  // Silence here shows that the end is sent once.
  EXPECT_TRUE(p.silent());
  auto info = s->info();
  EXPECT_TRUE(info.finished);
  EXPECT_EQ(info.next_seq, 3u);
  EXPECT_EQ(info.floor_seq, 0u);
}

TEST(StreamSeats, RingKeepsTheNewestAndLiveDataFollowsTheReplay) {
  Seats f;
  auto s = f.stream(7, 2);
  // With room for two chunks, five appends push out c0, c1 and c2, which leaves the floor at 3.
  // The subscription from 0 below is still accepted and starts at 3, so a reader learns of the gap
  // from the first sequence number it sees.
  for (int i = 0; i < 5; ++i) s->append("c" + std::to_string(i));
  EXPECT_EQ(s->info().floor_seq, 3u);
  auto p = Pair::make();
  ASSERT_TRUE(s->attach_subscriber(Seats::sink(p), 0));
  EXPECT_EQ(data_of(p.next()), (DataFrame{7, 3, "c3"}));
  EXPECT_EQ(data_of(p.next()), (DataFrame{7, 4, "c4"}));
  s->append("live");
  EXPECT_EQ(data_of(p.next()), (DataFrame{7, 5, "live"}));
  s->mark_finished();
  EXPECT_EQ(eof_of(p.next())->next_seq, 6u);

  // Subscribing from a later seq replays only from there.
  auto keep = f.stream(8, 16);
  // All five chunks fit in a ring of 16, so the start at 3 is the subscriber's choice and not an
  // eviction. The floor still reads 0 at the end, as a replay takes nothing out of the ring.
  for (int i = 0; i < 5; ++i) keep->append("k" + std::to_string(i));
  auto p2 = Pair::make();
  ASSERT_TRUE(keep->attach_subscriber(Seats::sink(p2), 3));
  EXPECT_EQ(data_of(p2.next()), (DataFrame{8, 3, "k3"}));
  EXPECT_EQ(data_of(p2.next()), (DataFrame{8, 4, "k4"}));
  EXPECT_EQ(keep->info().floor_seq, 0u);
}

TEST(StreamSeats, OneSeatPerStreamTheNewestAttachHoldsIt) {
  Seats f;
  auto s = f.stream(5);
  auto a = Pair::make();
  auto b = Pair::make();
  ASSERT_TRUE(s->attach_subscriber(Seats::sink(a), 0));
  // The holder may subscribe again; a stranger's release changes nothing.
  ASSERT_TRUE(s->attach_subscriber(Seats::sink(a), 0));
  EXPECT_FALSE(s->release_subscriber(b.conn.get()));
  EXPECT_TRUE(s->seat_taken());
  s->append("x");
  // One frame reaches the holder even though it attached twice. The stream was empty at both
  // attaches, so this is live data and not a replay.
  EXPECT_EQ(data_of(a.next()), (DataFrame{5, 0, "x"}));
  // A healthy seat of another connection is displaced by the newest attach.
  ASSERT_TRUE(s->attach_subscriber(Seats::sink(b), 0));
  // `a` has read this chunk already, but reading does not use it up. The newcomer attached from 0
  // and gets it again from the ring.
  EXPECT_EQ(data_of(b.next()), (DataFrame{5, 0, "x"}));
  s->append("y");
  EXPECT_EQ(data_of(b.next()), (DataFrame{5, 1, "y"}));
  EXPECT_TRUE(a.silent());
  // A displaced connection may still release late, as it does when it closes after losing its
  // seat. That must answer false and leave the new holder in place.
  EXPECT_FALSE(s->release_subscriber(a.conn.get()));
  EXPECT_TRUE(s->release_subscriber(b.conn.get()));
  EXPECT_FALSE(s->seat_taken());
  // A retire empties the seat once.
  ASSERT_TRUE(s->attach_subscriber(Seats::sink(a), 0));
  // Retiring tells its caller whether it was this call that did it: true the first time, false
  // after that. The same result is what the broker passes on as `removed`.
  EXPECT_TRUE(s->retire());
  EXPECT_FALSE(s->retire());
  EXPECT_FALSE(s->seat_taken());
}

TEST(StreamSeats, ASlowSubscriberLosesItsSeatWithoutStallingTheStream) {
  Seats f;
  auto s = f.stream(9);
  auto p = Pair::make();
  ASSERT_TRUE(s->attach_subscriber(Seats::sink(p), 0));
  ::testing::internal::CaptureStderr();
  std::string chunk(8192, 'z');
  // Nobody reads the other end, so the chunks pile up until the seat is dropped and the loop
  // stops. The limit of 2000 chunks of 8192 bytes, about 16 MB, ends the loop if that never
  // happens. The appends run on the test's own thread, so they must not wait for the reader.
  for (int i = 0; i < 2000 && s->seat_taken(); ++i) s->append(chunk);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(s->seat_taken());
  // Checking the reason matters: the connection also has a 10 s write bound, and the test wants
  // the seat lost because its backlog overflowed, not because that time ran out.
  EXPECT_NE(err.find("event=stream-sub-halt stream=9 reason=Overflow"), std::string::npos) << err;
  // The seat's writer ends once the socket is gone.
  { auto gone = std::move(p); }
}

TEST(StreamSeats, OpenerIsTheFirstLineWithinTheLimit) {
  Seats f;
  // The line is put together across chunks: "ab" and "c" give no opener yet, and the newline that
  // begins the third chunk completes "abc". The newline itself is left out, and later lines do not
  // change the result.
  auto s = f.stream(1);
  s->append("ab");
  s->append("c");
  EXPECT_FALSE(s->opener());
  s->append("\nrest\n");
  EXPECT_EQ(s->opener(), "abc");
  s->append("second line\n");
  EXPECT_EQ(s->opener(), "abc");

  auto big = f.stream(2);
  // One byte over the limit before the newline means no opener, and the newline that follows
  // cannot bring it back.
  big->append(std::string(nh::kOpenerMax + 1, 'x'));
  big->append("\n");
  EXPECT_FALSE(big->opener());

  auto edge = f.stream(3);
  // The limit counts the bytes before the newline, so a line of exactly kOpenerMax bytes still
  // qualifies although the chunk is one byte longer.
  edge->append(std::string(nh::kOpenerMax, 'y') + "\n");
  EXPECT_EQ(edge->opener()->size(), nh::kOpenerMax);
}

// The event's seq is left at its default because the hub numbers events as they are published,
// from 0 in the test below.
msg::NetPresenceEvent presence(std::string kind, std::uint64_t conn) {
  msg::NetPresenceEvent e;
  e.change = std::move(kind);
  e.conn_id = conn;
  e.remote_id_hex = std::string(64, 'b');
  return e;
}

TEST(PresenceFeed, ReplayFromASeqAndOneSeat) {
  Seats f;
  nh::PresenceHub hub(f.tasks);
  hub.publish(presence("connected", 1));
  hub.publish(presence("disconnected", 1));
  hub.publish(presence("connected", 2));
  auto a = Pair::make();
  // The three events hold seqs 0, 1 and 2. Attaching from 1 skips the first "connected" and begins
  // with the "disconnected".
  ASSERT_TRUE(hub.attach(Seats::sink(a), 1));
  // Returns a default event when the read or the parse fails, so the caller's checks fail on its
  // fields without dereferencing anything empty. It is for use when a presence event is due, as it
  // waits for one.
  auto read = [](Pair& p) {
    auto e = p.next();
    EXPECT_TRUE(e && e->kind == msg::NetPresenceEvent::kind);
    auto r = e ? wire::read_msg<msg::NetPresenceEvent>(e->payload) : std::unexpected(proto::json::Error{});
    return r ? *r : msg::NetPresenceEvent{};
  };
  auto e1 = read(a);
  EXPECT_EQ(e1.seq, 1u);
  EXPECT_EQ(e1.change, "disconnected");
  EXPECT_EQ(read(a).seq, 2u);
  hub.publish(presence("connected", 3));
  EXPECT_EQ(read(a).conn_id, 3u);
  // A second connection takes the seat from a live one: the replay, then what follows.
  auto b = Pair::make();
  ASSERT_TRUE(hub.attach(Seats::sink(b), 3));
  EXPECT_EQ(read(b).seq, 3u);
  hub.publish(presence("disconnected", 3));
  EXPECT_EQ(read(b).seq, 4u);
  EXPECT_TRUE(a.silent());
  // `a` has already lost the seat, so dropping it changes nothing. Just the holder's own
  // connection empties the seat.
  hub.drop_for(a.conn.get());
  EXPECT_TRUE(hub.seat_taken());
  hub.drop_for(b.conn.get());
  EXPECT_FALSE(hub.seat_taken());
  // Five events were published in all, so the next number is 5. Changing or losing the subscriber
  // does not restart the count.
  EXPECT_EQ(hub.next_seq(), 5u);
}

// ---- the arms against a host with a stream table and no transport ----

qel::Result<void, std::string> as_text(qel::Result<void, nh::HostError> r) {
  // The stream and hub calls fail with a HostError while the NetHost interface speaks in plain
  // text, so the message alone is carried over.
  if (!r) return std::unexpected(r.error().message);
  return {};
}

// A host kept in memory. Dials, sends and op records are just written into maps for the tests to
// inspect, while the streams and the presence hub are the real HeldStream and PresenceHub, so
// seats, replay and retiring behave as in those classes. mu_ guards the connection and stream
// tables, which the broker and the test both reach.
class TableHost : public NetHost {
 public:
  // The seats have to go before the wait: closing the hub's seat and dropping the streams lets
  // their writers end, and wait_idle then sees them off. The inner block frees mu_ before waiting.
  ~TableHost() override {
    hub.close_seat();
    {
      std::lock_guard g(mu_);
      streams_.clear();
    }
    EXPECT_TRUE(tasks_.wait_idle(10s)) << "seat writers still running";
  }
  std::string own_node_hex() override { return own_; }
  proto::json::JsonValue own_addr() override { return jv(net_addr_of(own_)); }
  // Each call makes a new connection, even to a peer already dialled. The `dials` count therefore
  // shows whether a repeated op id got as far as the host.
  qel::Result<Dialed, std::string> dial(const msg::NodeAddress& a) override {
    std::lock_guard g(mu_);
    auto id = next_conn_++;
    conns_[id] = proto::identity::to_hex(a.id);
    ++dials;
    return Dialed{id, conns_[id]};
  }
  void submit_dial(const msg::NodeAddress&, std::string key_hex) override {
    std::lock_guard g(mu_);
    submitted.push_back(std::move(key_hex));
  }
  // The connection to itself is made on the first call and handed out again later. It takes its
  // number from the same counter as ordinary dials.
  Dialed dial_loopback() override {
    std::lock_guard g(mu_);
    if (!loop_) {
      loop_ = next_conn_++;
      conns_[*loop_] = own_;
    }
    return Dialed{*loop_, own_};
  }
  // Streams are numbered from 1 by their own counter, apart from connections. An unknown
  // connection is refused with a bare text, in front of which the broker puts "net-stream-open
  // failed: " when the request carried an op id.
  qel::Result<std::uint64_t, std::string> open_stream(std::uint64_t conn, msg::StreamLifetime life) override {
    std::lock_guard g(mu_);
    if (!conns_.contains(conn)) return std::unexpected("no such conn " + std::to_string(conn));
    auto id = next_stream_++;
    nh::HeldStream::Params p;
    p.stream_id = id;
    p.conn_id = conn;
    p.remote_id_hex = conns_[conn];
    p.initiated_locally = true;
    p.lifetime = life;
    streams_[id] = std::make_shared<nh::HeldStream>(p, nullptr, tasks_);
    return id;
  }
  // Bytes are added up per stream, so a write applied twice shows as doubled text. A finish is
  // noted in `fins`, which reset_unfinished_stream consults; the HeldStream itself is not marked
  // finished. It locks mu_, so a caller must not already hold it.
  qel::Result<void, std::string> send_on_stream(std::uint64_t id, std::string_view bytes, bool finish) override {
    std::lock_guard g(mu_);
    if (!streams_.contains(id)) return std::unexpected("no such stream " + std::to_string(id));
    sent[id] += bytes;
    if (finish) fins.push_back(id);
    return {};
  }
  // "slow" is written in eight steps of 600 ms, each told as the peer taking more;
  // "stuck" takes nothing until the test lets it go; "forsaken" goes on, told in steps
  // of 20 ms, until its teller says the asker is gone, and is then cut.
  qel::Result<void, std::string> send_on_stream_watched(std::uint64_t id, std::string_view bytes, bool finish,
                                                          const std::function<bool(std::uint64_t, bool)>& taken) override {
    // The waits in this method run without mu_, so the broker can still use the host for other
    // requests while a write is under way.
    if (bytes == "slow")
      for (std::uint64_t i = 1; i <= 8; ++i) {
        std::this_thread::sleep_for(600ms);
        if (taken) taken(i, false);
      }
    // The count stops short of 3000 steps of 20 ms, about a minute, so the write ends even if the
    // asker stays. In that case it goes through as an ordinary send and `forsaken` remains false.
    // Without a teller the loop is skipped.
    if (bytes == "forsaken")
      for (std::uint64_t i = 1; taken && i < 3000; ++i) {
        // A false from the teller is the sign that the asker has gone. The write returns an error
        // before send_on_stream, so neither the bytes nor the finish are recorded.
        if (!taken(i, false)) {
          forsaken = true;
          return std::unexpected(std::string("cut: its asker went away"));
        }
        std::this_thread::sleep_for(20ms);
      }
    if (bytes == "stuck") {
      std::unique_lock lk(stuck_mu_);
      stuck_cv_.wait(lk, [&] { return !stuck_; });
    }
    return send_on_stream(id, bytes, finish);
  }
  // Atomic because the write sets it while the test polls it from its own thread.
  std::atomic<bool> forsaken{false};
  // Lets the waiting write go on, for good: `stuck_` is not set again, so a later "stuck" write
  // would pass straight through.
  void unstick() {
    std::lock_guard g(stuck_mu_);
    stuck_ = false;
    stuck_cv_.notify_all();
  }
  // Ops are keyed by minter and op id together, so the same number from two minters names two
  // separate ops.
  void record_dial_op(Minter m, std::uint64_t op, std::uint64_t conn) override { dial_ops_[{m, op}] = conn; }
  void record_open_op(Minter m, std::uint64_t op, std::uint64_t s) override { open_ops_[{m, op}] = s; }
  std::optional<std::uint64_t> conn_for_op(Minter m, std::uint64_t op) override { return find(dial_ops_, m, op); }
  std::optional<std::uint64_t> stream_for_op(Minter m, std::uint64_t op) override { return find(open_ops_, m, op); }
  std::optional<std::string> remote_id_hex(std::uint64_t conn) override {
    std::lock_guard g(mu_);
    auto it = conns_.find(conn);
    return it == conns_.end() ? std::nullopt : std::optional(it->second);
  }
  proto::json::JsonValue remote_addr(std::uint64_t conn) override {
    auto hex = remote_id_hex(conn);
    return hex ? jv(net_addr_of(*hex)) : proto::json::JsonValue();
  }
  std::uint64_t conn_count() override {
    std::lock_guard g(mu_);
    return conns_.size();
  }
  std::pair<std::uint64_t, std::uint64_t> stream_counts() override {
    std::lock_guard g(mu_);
    std::uint64_t seats = 0;
    // seat_taken() is a bool and adds 0 or 1. The streams counted here include connection-bound
    // ones, which list_streams leaves out, so the two can differ in size.
    for (auto& [id, s] : streams_) seats += s->seat_taken();
    return {streams_.size(), seats};
  }
  std::vector<msg::NetStreamInfo> list_streams() override {
    std::lock_guard g(mu_);
    std::vector<msg::NetStreamInfo> out;
    for (auto& [id, s] : streams_)
      if (s->lifetime() == msg::StreamLifetime::Durable) out.push_back(s->info());
    return out;
  }
  qel::Result<std::optional<std::string>, std::string> stream_opener(std::uint64_t id) override {
    auto s = stream(id);
    if (!s) return std::unexpected("no such stream " + std::to_string(id));
    return s->opener();
  }
  // A plain retire leaves the stream in the table, where it is still listed and can still be
  // looked up. The terminal one below takes it out.
  bool retire_stream(std::uint64_t id) override {
    auto s = stream(id);
    return s && s->retire();
  }
  bool retire_stream_terminal(std::uint64_t id) override {
    std::shared_ptr<nh::HeldStream> s;
    {
      std::lock_guard g(mu_);
      auto it = streams_.find(id);
      if (it == streams_.end()) return false;
      // The stream is moved out of the table under the lock and wound up after the lock is let go.
      // The result is that of retire_terminal, so a stream retired before answers false even
      // though this call removed it.
      s = std::move(it->second);
      streams_.erase(it);
    }
    s->remove();
    return s->retire_terminal();
  }
  // As the host does: only a stream this node did not finish is reset.
  bool reset_unfinished_stream(std::uint64_t id) override {
    {
      std::lock_guard g(mu_);
      // Unknown and finished streams both answer false. As a reset erases the entry, a second
      // reset of the same id does too, and `resets_` holds it once.
      if (!streams_.contains(id) || std::find(fins.begin(), fins.end(), id) != fins.end()) return false;
      streams_.erase(id);
      resets_.push_back(id);
    }
    return true;
  }
  std::vector<std::uint64_t> resets() {
    std::lock_guard g(mu_);
    return resets_;
  }
  bool holds_stream(std::uint64_t id) override { return stream(id) != nullptr; }
  qel::Result<void, std::string> attach_stream_subscriber(std::uint64_t id, std::shared_ptr<BoundedConn> conn,
                                                            std::uint64_t from_seq) override {
    auto s = stream(id);
    if (!s) return std::unexpected("no such stream " + std::to_string(id));
    return as_text(s->attach_subscriber(std::make_shared<BoundedConnSink>(std::move(conn)), from_seq));
  }
  bool release_stream_subscriber(std::uint64_t id, const BoundedConn& conn) override {
    auto s = stream(id);
    return s && s->release_subscriber(&conn);
  }
  // Used when a connection ends, so there is nobody to answer, and a stream that has already gone
  // is passed over.
  void release_subscriber_on_exit(std::uint64_t id, const BoundedConn& conn) override {
    if (auto s = stream(id)) s->drop_subscriber_for(&conn);
  }
  qel::Result<void, std::string> attach_presence_subscriber(std::shared_ptr<BoundedConn> conn,
                                                              std::uint64_t from_seq) override {
    return as_text(hub.attach(std::make_shared<BoundedConnSink>(std::move(conn)), from_seq));
  }
  void release_presence_subscriber(const BoundedConn& conn) override { hub.drop_for(&conn); }

  // Hands out a shared reference taken under the lock. The caller can then use the stream with the
  // lock free, and it stays alive even if a terminal retire erases its entry meanwhile.
  std::shared_ptr<nh::HeldStream> stream(std::uint64_t id) {
    std::lock_guard g(mu_);
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  // Forgets the in-memory op records, as a restarted daemon would.
  void forget_ops() {
    // The connections and streams themselves stay; just the links from op ids to them go. The
    // broker's journal still knows the op, and it is that mismatch which the dial test is after.
    dial_ops_.clear();
    open_ops_.clear();
  }
  std::optional<std::string> conn_op_ended(Minter, std::uint64_t) override { return ended; }
  std::optional<std::string> stream_op_ended(Minter, std::uint64_t) override { return ended; }
  // While empty, the broker's refusal says "broker restarted"; when set, its text takes that place
  // in the brackets.
  std::optional<std::string> ended;  // what the host says became of a forgotten op's id

 private:
  nh::TaskGroup tasks_;  // outlives the hub and the streams, whose seat writers it counts

 public:
  nh::PresenceHub hub{tasks_};
  int dials = 0;
  std::vector<std::string> submitted;
  std::map<std::uint64_t, std::string> sent;
  std::vector<std::uint64_t> fins;

 private:
  using Ops = std::map<std::pair<Minter, std::uint64_t>, std::uint64_t>;
  static std::optional<std::uint64_t> find(const Ops& ops, Minter m, std::uint64_t op) {
    auto it = ops.find({m, op});
    return it == ops.end() ? std::nullopt : std::optional(it->second);
  }
  std::mutex mu_;
  std::mutex stuck_mu_;
  std::condition_variable stuck_cv_;
  bool stuck_ = true;
  std::string own_ = some_node_hex();
  std::uint64_t next_conn_ = 1, next_stream_ = 1;
  std::optional<std::uint64_t> loop_;
  std::map<std::uint64_t, std::string> conns_;
  std::map<std::uint64_t, std::shared_ptr<nh::HeldStream>> streams_;
  std::vector<std::uint64_t> resets_;
  Ops dial_ops_, open_ops_;
};

class NetArmsTest : public SessionBrokerTest {
 protected:
  void SetUp() override {
    SessionBrokerTest::SetUp();
    host_ = std::make_shared<TableHost>();
    nethost::register_net_handlers(*broker_, host_);
  }
  // Sends one request and returns the next frame, whatever its kind. It suits kinds that answer,
  // on a connection with nothing left unread; a send without an op id that works answers nothing
  // and would leave this waiting 5 s. On failure it returns a blank envelope.
  template <wire::Kinded Req>
  wire::Envelope ask(client::BrokerClient& c, ordered_json payload = nullptr) {
    EXPECT_TRUE(send<Req>(c, jv(std::move(payload))));
    auto f = c.read_frame(std::chrono::steady_clock::now() + 5s);
    EXPECT_TRUE(f) << Req::kind;
    return f ? *f : wire::Envelope{};
  }
  std::shared_ptr<TableHost> host_;
};

// The dispatcher's wait: a host that cannot tell answers as an older broker would (the
// dispatcher then asks on its timer); one that can answers with its count, the wait it
// was asked for held to the broker's bound.
TEST_F(NetArmsTest, AStreamsWaitIsAnsweredWithTheHostsCountOrAsUnknown) {
  // TableHost does not override wait_stream_arrival, so this first call shows the answer that
  // comes from the base class's default.
  auto c = client();
  auto plain = client::net_streams_wait(c, 0, std::chrono::milliseconds(10));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text, "unknown command kind net-streams-wait");

  struct Telling : TableHost {
    std::optional<std::uint64_t> wait_stream_arrival(std::uint64_t after, std::chrono::milliseconds wait) override {
      asked = wait;
      // Returning after + 2 ties the answer to the request: 5 went in, so 7 must come out.
      return after + 2;
    }
    std::chrono::milliseconds asked{0};
  };
  auto telling = std::make_shared<Telling>();
  // Registered again on the running broker, and the new host takes over from the one given in
  // SetUp. The answer 7 can come from nowhere else.
  nethost::register_net_handlers(*broker_, telling);
  auto told = client::net_streams_wait(c, 5, std::chrono::hours(2));
  ASSERT_TRUE(told) << told.error().text;
  EXPECT_EQ(*told, 7u);
  // Asked in slices, so that a waiter that goes is seen: none past the bound.
  EXPECT_GT(telling->asked, std::chrono::milliseconds(0));
  EXPECT_LE(telling->asked, std::chrono::milliseconds(60000));
}

TEST_F(NetArmsTest, DialOpIdsApplyOnceAndSurviveOnlyWhileRecorded) {
  auto c = client();
  auto peer = some_node_hex();
  auto first = ask<msg::NetDialReq>(c, {{"addr", net_addr_of(peer)}, {"op_id", 11}, {"minter", "pump"}});
  ASSERT_EQ(first.kind, msg::NetDialed::kind) << message_of(first);
  auto d1 = wire::read_msg<msg::NetDialed>(first.payload).value();
  EXPECT_EQ(d1.remote_id_hex, peer);
  EXPECT_TRUE(d1.applied_now);
  EXPECT_EQ(d1.op_id, 11u);
  auto again = wire::read_msg<msg::NetDialed>(ask<msg::NetDialReq>(c, {{"addr", net_addr_of(peer)}, {"op_id", 11}, {"minter", "pump"}}).payload).value();
  EXPECT_EQ(again.conn_id, d1.conn_id);
  EXPECT_FALSE(again.applied_now);
  // The count is still 1, so the repeat was answered from the op record without reaching the
  // host's dial.
  EXPECT_EQ(host_->dials, 1);
  // The same number 11, but sent without a minter, is not taken for the pump's op: it dials again
  // and gets a connection of its own.
  auto other = wire::read_msg<msg::NetDialed>(ask<msg::NetDialReq>(c, {{"addr", net_addr_of(peer)}, {"op_id", 11}}).payload).value();
  EXPECT_NE(other.conn_id, d1.conn_id);
  EXPECT_EQ(host_->dials, 2);

  host_->forget_ops();
  // The op is known as done but no connection can be named for it. The broker refuses instead of
  // quietly dialling again, which could apply the op twice.
  EXPECT_EQ(message_of(ask<msg::NetDialReq>(c, {{"addr", net_addr_of(peer)}, {"op_id", 11}, {"minter", "pump"}})),
            "net-dial op already applied but its connection is no longer held (broker restarted); retry with a fresh "
            "op_id");
  // Where the host saw it end, the words say so, not that the broker restarted.
  host_->ended = "it ended";
  EXPECT_EQ(message_of(ask<msg::NetDialReq>(c, {{"addr", net_addr_of(peer)}, {"op_id", 11}, {"minter", "pump"}})),
            "net-dial op already applied but its connection is no longer held (it ended); retry with a fresh op_id");
  host_->ended.reset();
  // The journal holds the dial, so a new broker on the same home knows it too.
  auto journal = test::slurp(home_ / "daemon-effects.log");
  EXPECT_NE(journal.find("DONE 0 pump 11"), std::string::npos) << journal;

  // The first address is not an object at all; the second has the right shape but an id that is
  // not hex. The 19 below is the length of the prefix being compared.
  for (auto addr : {ordered_json(5), ordered_json{{"id", "zz"}, {"addrs", ordered_json::array()}}}) {
    auto bad = message_of(ask<msg::NetDialReq>(c, {{"addr", addr}}));
    EXPECT_EQ(bad.substr(0, 19), "bad net-dial addr: ") << bad;
  }
  auto bad_id = message_of(ask<msg::NetDialSubmitReq>(c, {{"addr", ordered_json{{"id", "zz"}, {"addrs", ordered_json::array()}}}}));
  EXPECT_EQ(bad_id.substr(0, 29), "bad net-dial-submit addr id: ") << bad_id;

  // Loopback: one connection to itself, the same id every time.
  auto l1 = wire::read_msg<msg::NetDialed>(ask<msg::NetDialLoopbackReq>(c).payload).value();
  auto l2 = wire::read_msg<msg::NetDialed>(ask<msg::NetDialLoopbackReq>(c).payload).value();
  EXPECT_EQ(l1.conn_id, l2.conn_id);
  EXPECT_EQ(l1.remote_id_hex, host_->own_node_hex());

  // A submitted dial is answered without a connection id, as the null payload shows. What the host
  // did get is the peer's key in hex.
  auto sub = ask<msg::NetDialSubmitReq>(c, {{"addr", net_addr_of(peer)}, {"op_id", 1}});
  EXPECT_EQ(sub.kind, msg::NetDialSubmitted::kind);
  EXPECT_TRUE(sub.payload.get().is_null());
  EXPECT_EQ(host_->submitted, std::vector<std::string>{peer});
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa". The needle must not be empty.
long occurrences(const std::string& text, const std::string& needle) {
  long n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(NetArmsTest, StreamsOpenSendRetireAndConnectionBoundCleanup) {
  auto c = client();
  auto conn = wire::read_msg<msg::NetDialed>(ask<msg::NetDialReq>(c, {{"addr", net_addr_of(some_node_hex())}}).payload).value().conn_id;
  auto unknown = ask<msg::NetStreamOpenReq>(c, {{"conn_id", 999}, {"lifetime", "durable"}});
  EXPECT_EQ(message_of(unknown), "no such conn 999");
  EXPECT_EQ(message_of(ask<msg::NetStreamOpenReq>(c, {{"conn_id", 999}, {"lifetime", "durable"}, {"op_id", 3}})),
            "net-stream-open failed: no such conn 999");

  // The streams are opened on a client of their own, so that ending it sets off the clean-up while
  // `c` stays connected to ask about the result.
  auto opener = client();
  auto open = [&](std::string lifetime) {
    auto r = ask<msg::NetStreamOpenReq>(opener, {{"conn_id", conn}, {"lifetime", lifetime}});
    EXPECT_EQ(r.kind, msg::NetStreamOpened::kind) << message_of(r);
    return wire::read_msg<msg::NetStreamOpened>(r.payload).value().stream_id;
  };
  auto b1 = open("connection-bound");
  auto b2 = open("connection-bound");
  auto durable = open("durable");

  // An op-less send that works answers nothing: the next frame answers the next request.
  ASSERT_TRUE(send<msg::NetStreamSendReq>(c, jv({{"stream_id", durable}, {"data_b64", "aGk="}, {"finish", false}})));
  // Stream 777 does not exist, and a retire still answers Retired rather than an error. Had the
  // send before it answered, that frame would have been read here and the kind check would fail.
  auto retired = ask<msg::NetStreamRetireReq>(c, {{"stream_id", 777}, {"terminal", false}});
  EXPECT_EQ(retired.kind, msg::NetStreamRetired::kind);
  EXPECT_EQ(host_->sent[durable], "hi");
  auto sent = ask<msg::NetStreamSendReq>(c, {{"stream_id", durable}, {"data_b64", "IQ=="}, {"finish", true}, {"op_id", 4}});
  ASSERT_EQ(sent.kind, msg::NetSent::kind);
  EXPECT_TRUE(wire::read_msg<msg::NetSent>(sent.payload).value().applied_now);
  // The bytes end up as "hi!" and not "hi!!", so the repeat under op id 4 was answered without
  // writing again.
  auto resent = ask<msg::NetStreamSendReq>(c, {{"stream_id", durable}, {"data_b64", "IQ=="}, {"finish", true}, {"op_id", 4}});
  EXPECT_FALSE(wire::read_msg<msg::NetSent>(resent.payload).value().applied_now);
  EXPECT_EQ(host_->sent[durable], "hi!");
  // A send without an op id is silent just when it works; a refusal still comes back as an error.
  EXPECT_EQ(message_of(ask<msg::NetStreamSendReq>(c, {{"stream_id", 555}, {"data_b64", ""}, {"finish", false}})),
            "no such stream 555");

  // Opener: none until a whole first line came in.
  auto s = host_->stream(durable);
  // Appending straight to the held stream plays the part of bytes arriving from the peer, as this
  // host has no transport.
  s->append("abc");
  auto o1 = wire::read_msg<msg::NetStreamOpenerReply>(ask<msg::NetStreamOpenerReq>(c, {{"stream_id", durable}}).payload).value();
  EXPECT_FALSE(o1.opener_b64);
  s->append("\n");
  auto o2 = wire::read_msg<msg::NetStreamOpenerReply>(ask<msg::NetStreamOpenerReq>(c, {{"stream_id", durable}}).payload).value();
  ASSERT_TRUE(o2.opener_b64);
  EXPECT_EQ(o2.opener_b64->decode().value(), "abc");
  EXPECT_EQ(message_of(ask<msg::NetStreamOpenerReq>(c, {{"stream_id", 4242}})), "no such stream 4242");

  auto status = [&] { return wire::read_msg<msg::NetStatusReply>(ask<msg::NetStatusReq>(c).payload).value(); };
  auto st = status();
  EXPECT_TRUE(st.enabled);
  EXPECT_EQ(st.node_id_hex, host_->own_node_hex());
  EXPECT_EQ(st.conn_count, 1u);
  EXPECT_EQ(st.streams_held, 3u);

  // Closing the opener's connection finishes and retires its two bound streams. Each
  // line is written just after its stream goes, so the test waits for the lines too.
  StderrTap tap;
  { auto gone = std::move(opener); }
  ASSERT_TRUE(eventually([&] {
    return status().streams_held == 1 && occurrences(tap.text(), "STREAM_CONNBOUND_RETIRE:") >= 2;
  })) << tap.text();
  const std::string err = tap.text();
  for (auto id : {b1, b2})
    EXPECT_NE(err.find("STREAM_CONNBOUND_RETIRE:" + std::to_string(id) + ": opener conn exited — FIN + terminal retire"),
              std::string::npos)
        << err;
  // The durable stream comes first because its finish went out with op id 4 above. The bound ones
  // follow in the order they were opened.
  EXPECT_EQ(host_->fins, (std::vector<std::uint64_t>{durable, b1, b2}));
  auto listed = wire::read_msg<msg::NetStreamsReply>(ask<msg::NetStreamsReq>(c).payload).value();
  ASSERT_EQ(listed.streams.size(), 1u);
  EXPECT_EQ(listed.streams[0].stream_id, durable);

  // Retire: non-terminal once; a terminal one then removes it but answers false, as it
  // was retired before; after that the stream is gone.
  auto retire = [&](std::uint64_t id, bool terminal) {
    return wire::read_msg<msg::NetStreamRetired>(ask<msg::NetStreamRetireReq>(c, {{"stream_id", id}, {"terminal", terminal}}).payload)
        .value()
        .removed;
  };
  EXPECT_TRUE(retire(durable, false));
  EXPECT_FALSE(retire(durable, false));
  EXPECT_FALSE(retire(durable, true));
  EXPECT_FALSE(retire(durable, true));
  EXPECT_EQ(message_of(ask<msg::NetStreamOpenerReq>(c, {{"stream_id", durable}})),
            "no such stream " + std::to_string(durable));
  // A stream not retired before answers true to a terminal retire, unlike the durable one above,
  // whose plain retire had already used up the true.
  auto fresh = wire::read_msg<msg::NetStreamOpened>(ask<msg::NetStreamOpenReq>(c, {{"conn_id", conn}, {"lifetime", "durable"}}).payload)
                   .value()
                   .stream_id;
  EXPECT_TRUE(retire(fresh, true));
  EXPECT_FALSE(retire(fresh, true));
}

// A client that goes leaves none of the durable streams it opened unfinished: each is
// reset, once; what it finished or let go itself stays as it left it.
TEST_F(NetArmsTest, AClientThatGoesResetsTheDurableStreamsItLeftUnfinished) {
  auto c = client();
  auto conn = wire::read_msg<msg::NetDialed>(ask<msg::NetDialReq>(c, {{"addr", net_addr_of(some_node_hex())}}).payload).value().conn_id;
  auto opener = client();
  auto open = [&](ordered_json extra = ordered_json::object()) {
    extra["conn_id"] = conn;
    auto r = ask<msg::NetStreamOpenReq>(opener, extra);
    EXPECT_EQ(r.kind, msg::NetStreamOpened::kind) << message_of(r);
    return wire::read_msg<msg::NetStreamOpened>(r.payload).value().stream_id;
  };
  // The declarators run from left to right, so the ids rise in this order, and the reset list
  // checked below can be compared in the same order.
  const auto left = open(), ended = open(), let_go = open(), by_op = open({{"op_id", 9}, {"minter", "pump"}});
  // The repeat comes from the same connection, so the broker meets this id twice. It must still be
  // reset and reported once, which the counts below check.
  EXPECT_EQ(open({{"op_id", 9}, {"minter", "pump"}}), by_op) << "a retry names the same stream";
  auto sent = ask<msg::NetStreamSendReq>(opener, {{"stream_id", ended}, {"data_b64", "aGk="}, {"finish", true}, {"op_id", 5}});
  ASSERT_EQ(sent.kind, msg::NetSent::kind) << message_of(sent);
  ASSERT_EQ(ask<msg::NetStreamRetireReq>(opener, {{"stream_id", let_go}, {"terminal", false}}).kind,
            msg::NetStreamRetired::kind);

  // Each line is written just after its stream is reset, so the test waits for the lines too.
  StderrTap tap;
  { auto gone = std::move(opener); }
  ASSERT_TRUE(eventually([&] {
    return host_->resets().size() >= 2 && occurrences(tap.text(), "STREAM_OPENER_GONE:") >= 2;
  })) << tap.text();
  const std::string err = tap.text();
  // TableHost would agree to reset `let_go`, as it was never finished. Its absence shows that the
  // broker stopped tracking the stream once the opener had retired it.
  EXPECT_EQ(host_->resets(), (std::vector<std::uint64_t>{left, by_op}));
  for (auto id : {left, by_op})
    EXPECT_EQ(occurrences(err, "STREAM_OPENER_GONE:" + std::to_string(id) +
                                ": opener conn exited before finishing it — reset on the wire + terminal retire"),
              1)
        << err;
  EXPECT_EQ(occurrences(err, "STREAM_OPENER_GONE:"), 2) << err;
  auto listed = wire::read_msg<msg::NetStreamsReply>(ask<msg::NetStreamsReq>(c).payload).value();
  std::vector<std::uint64_t> ids;
  for (auto& r : listed.streams) ids.push_back(r.stream_id);
  // `let_go` is still listed because a plain retire keeps the stream in the table, and `ended`
  // because finishing a stream does not remove it.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{ended, let_go}));
}

TEST_F(NetArmsTest, SubscriptionsReplayAndReleaseWithTheConnection) {
  auto c = client();
  auto conn = wire::read_msg<msg::NetDialed>(ask<msg::NetDialReq>(c, {{"addr", net_addr_of(some_node_hex())}}).payload).value().conn_id;
  auto id = wire::read_msg<msg::NetStreamOpened>(ask<msg::NetStreamOpenReq>(c, {{"conn_id", conn}, {"lifetime", "durable"}}).payload)
                .value()
                .stream_id;
  auto s = host_->stream(id);
  s->append("one");
  s->append("two");
  s->append("three");
  s->mark_finished();

  // The whole ring, then the end, on one connection.
  auto replayed = [&](client::BrokerClient& b) {
    // A subscription that works has no reply of its own: the first frame must already be chunk 0.
    // Exactly four frames are read, three chunks and the end, and a missing or misplaced one gives
    // false.
    for (std::uint64_t seq = 0; seq < 3; ++seq) {
      auto f = b.read_frame(std::chrono::steady_clock::now() + 5s);
      if (!f) return false;
      auto d = data_of(*f);
      EXPECT_TRUE(d) << f->kind;
      if (!d || d->seq != seq) return false;
    }
    auto e = b.read_frame(std::chrono::steady_clock::now() + 5s);
    return e && eof_of(*e) && eof_of(*e)->next_seq == 3u;
  };
  auto sub = client();
  ASSERT_TRUE(send<msg::NetStreamSubscribeReq>(sub, jv({{"stream_id", id}, {"from_seq", 0}})));
  ASSERT_TRUE(replayed(sub));

  // Another connection takes the seat from a healthy one and gets the replay itself.
  auto other = client();
  ASSERT_TRUE(send<msg::NetStreamSubscribeReq>(other, jv({{"stream_id", id}, {"from_seq", 0}})));
  ASSERT_TRUE(replayed(other));
  EXPECT_EQ(message_of(ask<msg::NetStreamSubscribeReq>(c, {{"stream_id", 31337}, {"from_seq", 0}})), "no such stream 31337");
  // `sub` lost its seat when `other` subscribed, so its unsubscribe reports nothing removed and
  // must not empty the new holder's seat.
  auto not_mine = ask<msg::NetStreamUnsubscribeReq>(sub, {{"stream_id", id}});
  EXPECT_FALSE(wire::read_msg<msg::NetStreamUnsubscribed>(not_mine.payload).value().removed);
  EXPECT_TRUE(s->seat_taken());
  EXPECT_EQ(wire::read_msg<msg::NetStatusReply>(ask<msg::NetStatusReq>(c).payload).value().stream_seats, 1u);

  // The subscriber's connection ends: its seat is released.
  { auto gone = std::move(other); }
  ASSERT_TRUE(eventually([&] { return !s->seat_taken(); }));

  // Presence: the subscriber gets the kept events and nothing answers the request.
  host_->hub.publish(presence("connected", conn));
  auto p = client();
  ASSERT_TRUE(send<msg::NetPresenceSubscribeReq>(p, jv({{"from_seq", 0}})));
  auto ev = p.read_frame(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, msg::NetPresenceEvent::kind);
  EXPECT_TRUE(host_->hub.seat_taken());
  { auto gone = std::move(p); }
  ASSERT_TRUE(eventually([&] { return !host_->hub.seat_taken(); }));
}

// A whole send is answered once the host has written it: the wait goes on for as long as
// the host tells of the peer taking more, however long the write takes in all, and ends
// once it told nothing for the bound; the host's refusal is the answer.
TEST_F(NetArmsTest, AWholeSendIsAnsweredOnceWrittenForAsLongAsItMoves) {
  auto c = client(1s);
  auto conn = wire::read_msg<msg::NetDialed>(ask<msg::NetDialReq>(c, {{"addr", net_addr_of(some_node_hex())}}).payload)
                  .value()
                  .conn_id;
  auto stream = client::net_stream_open(c, conn, 0, std::nullopt, msg::StreamLifetime::Durable);
  ASSERT_TRUE(stream) << stream.error().text;
  const auto id = stream->stream_id;

  // 4.8 s of writing against a wait of 1 s (and the grace) from each word of progress.
  auto slow = client::net_stream_send_whole(c, id, "slow");
  ASSERT_TRUE(slow) << slow.error().text;
  EXPECT_EQ(host_->sent[id], "slow");
  // A whole send finishes the stream as well as writing it, so the id shows up among the finishes,
  // once.
  EXPECT_EQ(host_->fins, std::vector<std::uint64_t>{id});

  auto refused = client::net_stream_send_whole(c, 555, "x");
  ASSERT_FALSE(refused);
  // A refusal by the host is reported as Other, which lets a caller tell it apart from the
  // TimedOut of a wait that heard nothing.
  EXPECT_EQ(refused.error().kind, platform::IoKind::Other);
  EXPECT_EQ(refused.error().text, "no such stream 555");

  // Nothing told: the wait ends as past its bound, saying so.
  auto other = client(1s);
  auto stuck = client::net_stream_send_whole(other, id, "stuck");
  // Done before the assertions, because a failed ASSERT leaves the test at once and the write
  // would then stay blocked when the broker is torn down.
  host_->unstick();
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().kind, platform::IoKind::TimedOut);
  EXPECT_NE(stuck.error().text.find("told of no progress"), std::string::npos) << stuck.error().text;

  // An asker that wants no progress hears none: the next frame answers its next request.
  ASSERT_TRUE(send<msg::NetStreamSendReq>(c, jv({{"stream_id", id}, {"data_b64", "aGk="}, {"finish", false}})));
  EXPECT_EQ(ask<msg::NetStatusReq>(c).kind, msg::NetStatusReply::kind);
}

// A write whose asker asked to be told of it and went away before it was told the whole
// is cut: that asker takes it for cut. The stream's open says this broker does so.
TEST_F(NetArmsTest, AToldWriteWhoseAskerLeavesUntoldIsCut) {
  auto c = client(1s);
  auto conn = wire::read_msg<msg::NetDialed>(ask<msg::NetDialReq>(c, {{"addr", net_addr_of(some_node_hex())}}).payload)
                  .value()
                  .conn_id;
  auto stream = client::net_stream_open(c, conn, 0, std::nullopt, msg::StreamLifetime::Durable);
  ASSERT_TRUE(stream) << stream.error().text;
  EXPECT_TRUE(stream->tells_whole);
  {
    auto asker = client(1s);
    // Sent as a bare request, not through the client operation, so that the asker can leave in the
    // middle of the write instead of waiting for its end.
    ASSERT_TRUE(send<msg::NetStreamSendReq>(asker, jv({{"stream_id", stream->stream_id},
                                                       {"data_b64", "Zm9yc2FrZW4="},
                                                       {"finish", true},
                                                       {"progress", true}})));
    // Told the write goes on, then gone.
    auto f = asker.read_frame(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, msg::NetStreamTaken::kind);
    // With the asker still connected the write must be going on; the cut may come only once this
    // block closes its connection.
    EXPECT_FALSE(host_->forsaken.load());
  }
  // The 30 s allowed here is less than the minute or so the write would run by itself, and the
  // flag is set just where the write is cut, so a write that simply ended cannot pass for a cut
  // one.
  EXPECT_TRUE(eventually([&] { return host_->forsaken.load(); }, 30s));
}

}  // namespace
