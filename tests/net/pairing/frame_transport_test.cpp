// The pairing frame transport over a real QUIC stream on loopback.
#include <gtest/gtest.h>

#include "net/pairing/wire.hpp"
#include "net/quic/quic.hpp"
#include "net/quic/quic_test_util.hpp"

namespace qel::net::pairing_wire {
namespace {

using namespace quic::testing;

// Two connected endpoints and one stream: the writer's raw side and the reader's.
struct StreamPair {
  // Builds the connection step by step: the client dials the server and opens the stream, and the
  // server accepts both. The checks are EXPECT because gtest's ASSERT macros return from the
  // function, which a constructor does not allow.
  StreamPair() {
    auto a = quic::Endpoint::bind(loopback_config(proto::identity::generate_keypair()));
    auto b = quic::Endpoint::bind(loopback_config(proto::identity::generate_keypair()));
    EXPECT_TRUE(a && b);
    server.emplace(std::move(*a));
    client.emplace(std::move(*b));
    auto conn = client->connect(server->id(), server->local_addrs(), "qel-core/pair/0", soon());
    EXPECT_TRUE(conn) << conn.error().text;
    out_conn.emplace(*conn);
    auto bi = out_conn->open_bi(soon());
    EXPECT_TRUE(bi);
    writer.emplace(*bi);
    // The peer sees the stream once something is written on it.
    EXPECT_TRUE(writer->send.write_all(std::string_view("\0\0\0\x02\x06\x01", 6), soon()));
    auto in = server->accept(soon());
    EXPECT_TRUE(in);
    in_conn.emplace(*in);
    auto got = in_conn->accept_bi(soon());
    EXPECT_TRUE(got);
    reader.emplace(*got);
    // Taking this frame off leaves the stream at a frame boundary, so the next read_frame in a
    // test starts at that test's own first byte.
    auto first = read_frame(reader->recv, soon());  // the Done frame written above
    EXPECT_TRUE(first);
  }
  // Bypasses write_frame and adds no length prefix, so a test can send prefixes and bodies that do
  // not match.
  void raw(const Bytes& b) { EXPECT_TRUE(writer->send.write_all(b, soon())); }

  // Members are destroyed in reverse order: streams go first, then their connections, then the
  // endpoints beneath them.
  std::optional<quic::Endpoint> server, client;
  std::optional<quic::Connection> out_conn, in_conn;
  std::optional<quic::BiStream> writer, reader;
};

TEST(FrameTransportTest, LengthsOutOfRangeAreRefusedUnread) {
  for (std::uint32_t len : {0u, 65537u, 4294967295u}) {
    StreamPair s;
    // The length goes out big-endian with just two body bytes behind it, and the stream stays
    // open. For 65537, a reader that waited for the body would time out instead of reporting the
    // length.
    s.raw({static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 8),
           static_cast<std::uint8_t>(len), 6, 1});
    auto r = read_frame(s.reader->recv, soon());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PairingError::Kind::Protocol);
    EXPECT_EQ(r.error().text, "frame length " + std::to_string(len) + " out of range");
  }
}

TEST(FrameTransportTest, FramesFollowEachOtherAndTheLargestFits) {
  StreamPair s;
  // The encoding adds 5 bytes to the message, so 65531 message bytes make a body of exactly 65536,
  // the largest length accepted.
  Bytes big = encode_spake1(Bytes(65536 - 5, 9));
  ASSERT_EQ(big.size(), 65536u);
  ASSERT_TRUE(write_frame(s.writer->send, big, soon()));
  ASSERT_TRUE(write_frame(s.writer->send, encode_announce(77), soon()));
  // write_frame does not check the tag, so this one-byte body is sent normally and refused by the
  // reader.
  ASSERT_TRUE(write_frame(s.writer->send, Bytes{9}, soon()));
  auto first = read_frame(s.reader->recv, soon());
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(std::get<Spake1>(*first).message.size(), 65536u - 5);
  auto second = read_frame(s.reader->recv, soon());
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<Announce>(*second).epoch, 77u);
  auto third = read_frame(s.reader->recv, soon());
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind, PairingError::Kind::Protocol);
  EXPECT_EQ(third.error().text, "unknown frame tag 9");
}

TEST(FrameTransportTest, StreamsEndingEarlyAreIoErrors) {
  {
    StreamPair s;
    // Half of the four-byte length, then the end of the stream.
    s.raw({0, 0});
    ASSERT_TRUE(s.writer->send.finish());
    auto r = read_frame(s.reader->recv, soon());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PairingError::Kind::Io);
    // rfind(prefix, 0) == 0 means "starts with"; the rest of the text is not pinned.
    EXPECT_EQ(r.error().text.rfind("read len: ", 0), 0u) << r.error().text;
    EXPECT_EQ(r.error().display().rfind("pairing wire io: read len: ", 0), 0u);
  }
  {
    StreamPair s;
    // The length promises 9 bytes but 3 follow, so the prefix is read in full and the failure
    // falls in the body.
    s.raw({0, 0, 0, 9, 2, 0, 0});
    ASSERT_TRUE(s.writer->send.finish());
    auto r = read_frame(s.reader->recv, soon());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PairingError::Kind::Io);
    EXPECT_EQ(r.error().text.rfind("read body: ", 0), 0u) << r.error().text;
  }
}

TEST(FrameTransportTest, AbortIsTheLastFrame) {
  StreamPair s;
  ASSERT_TRUE(send_abort(s.writer->send, 2, 8, soon()));
  // read_to_end returns once the sender has finished the stream, so success here also shows that
  // send_abort ended it.
  auto all = s.reader->recv.read_to_end(1024, soon());
  ASSERT_TRUE(all) << all.error().text;
  // The length 0x0a covers 10 bytes: tag 0, the argument 2 in one byte, and the argument 8 as
  // eight big-endian bytes.
  EXPECT_EQ(*all, (Bytes{0, 0, 0, 0x0a, 0, 2, 0, 0, 0, 0, 0, 0, 0, 8}));
}

TEST(FrameTransportTest, WritingOnAResetStreamFails) {
  StreamPair s;
  s.reader->recv.stop(0);
  // The stop reaches the writer after a round trip; writes fail from then on.
  bool failed = false;
  for (int i = 0; i < 200 && !failed; ++i) {
    auto r = write_frame(s.writer->send, encode_announce(1), in(std::chrono::milliseconds(50)));
    if (!r) {
      failed = true;
      EXPECT_EQ(r.error().kind, PairingError::Kind::Io);
      // Length and body are separate writes, and the stop may arrive before either one.
      EXPECT_TRUE(r.error().text.rfind("write len: ", 0) == 0 || r.error().text.rfind("write body: ", 0) == 0)
          << r.error().text;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace qel::net::pairing_wire
