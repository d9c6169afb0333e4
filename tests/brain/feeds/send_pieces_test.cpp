// A payload written to a broker of the test's own in pieces of the size a push to a peer
// goes in: none past it, whole and in order, the end of the stream on the last piece
// only, and an exact multiple of the piece size not followed by an empty piece; so too
// a whole push, its stream opened and retired around the pieces.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "brain/feeds/send_pieces.hpp"
#include "brain/pump/pump.hpp"
#include "client/brain_client.hpp"
#include "client/ipc.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/msg_net.hpp"

namespace {
namespace send_pieces_test {

using namespace qel;

struct Piece {
  std::size_t size = 0;
  bool finish = false;
};

TEST(SendPieces, APayloadGoesWholeInPiecesNoneLargerThanThePieceTheLastEndingTheStream) {
  // The piece a push to a peer goes in.
  constexpr std::size_t kPiece = brain::pump::kSendPieceMax;
  constexpr std::uint64_t kStream = 9;
  struct Case {
    std::size_t size;
    std::vector<std::size_t> pieces;
    bool one_shot = false;  // the whole push: the stream opened, the pieces, the stream retired
  };
  const Case cases[] = {
      {0, {0}},
      {1, {1}},
      {kPiece - 1, {kPiece - 1}},
      {kPiece, {kPiece}},
      {kPiece + 1, {kPiece, 1}},
      {2 * kPiece, {kPiece, kPiece}},
      {4 * kPiece + 7, {kPiece, kPiece, kPiece, kPiece, 7}},
      {kPiece, {kPiece}, true},
      {2 * kPiece + 1, {kPiece, kPiece, 1}, true},
  };
  qel::test::TempDir tmp{"qel-pieces"};
  qel::test::EnvGuard env;
  env.set("XDG_RUNTIME_DIR", tmp.path().string());
  platform::ignore_sigpipe();
  auto listener = client::ipc::bind_local_listener("qel-pieces.sock");
  ASSERT_TRUE(listener);
  auto conn = client::BrokerClient::connect("qel-pieces.sock", 0);
  ASSERT_TRUE(conn);
  auto srv = listener->accept();
  ASSERT_TRUE(srv);
  ASSERT_TRUE(client::ipc::expect_hello(*srv, wire::Role::Brain));

  for (const auto& c : cases) {
    SCOPED_TRACE("payload of " + std::to_string(c.size) + " bytes" + (c.one_shot ? ", one shot" : ""));
    std::string payload(c.size, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    std::vector<Piece> got;
    std::string joined;
    bool orderly = true;
    // The broker takes each piece and answers the status ask that follows the last.
    std::thread broker([&, s = *srv] {
      for (;;) {
        auto in = client::ipc::read_envelope(s);
        if (!in) return;
        if (in->kind == wire::msg::NetStreamOpenReq::kind) {
          (void)client::ipc::write_envelope(
              s, wire::envelope_of(wire::msg::NetStreamOpened{kStream, 5, {}, true, true}));
          continue;
        }
        if (in->kind == wire::msg::NetStreamRetireReq::kind) {
          (void)client::ipc::write_envelope(s, wire::envelope_of(wire::msg::NetStreamRetired{kStream, true}));
          return;
        }
        if (in->kind == wire::msg::NetStatusReq::kind) {
          (void)client::ipc::write_envelope(s, wire::envelope_of(wire::msg::NetStatusReply{}));
          if (c.one_shot) continue;
          return;
        }
        auto req = wire::read_msg<wire::msg::NetStreamSendReq>(in->payload);
        if (!req || req->stream_id != kStream) {
          orderly = false;
          return;
        }
        auto data = req->data_b64.decode();
        if (!data) {
          orderly = false;
          return;
        }
        got.push_back({data->size(), req->finish});
        joined += *data;
      }
    });
    auto sent = c.one_shot ? brain::pump::send_one_shot(*conn, 5, payload)
                           : brain::feeds::send_pieces(*conn, kStream, payload, kPiece);
    broker.join();
    ASSERT_TRUE(sent) << sent.error().text;
    ASSERT_TRUE(orderly);
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < got.size(); ++i) {
      sizes.push_back(got[i].size);
      EXPECT_EQ(got[i].finish, i + 1 == got.size()) << "piece " << i;
    }
    EXPECT_EQ(sizes, c.pieces);
    EXPECT_TRUE(joined == payload) << "the pieces differ from the payload";
  }
}

}  // namespace send_pieces_test
}  // namespace
