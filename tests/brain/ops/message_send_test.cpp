// What a cross-node send makes of each way its write and its wait can end, against a
// stand-in broker on the state home's broker pipe: nothing went only where the broker
// refused the write before writing any of it; a stream cut before its end is not
// delivered; anything after the write was asked for may have gone.
#include "brain/ops/message_send.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "client/brain_client.hpp"
#include "client/ipc.hpp"
#include "client/pipe_names.hpp"
#include "net/host/errors.hpp"
#include "platform/clock.hpp"
#include "proto/json_codec.hpp"
#include "support/temp_home.hpp"
#include "wire/local/msg_net.hpp"

namespace qel::brain::ops {
namespace {

using namespace std::chrono_literals;
using platform::IoError;
using platform::IoKind;
namespace msg = wire::msg;

const std::string kStalled = net::nethost::past_bound("broker QUIC op", 10s) + " — nothing of the stream moved";

TEST(SendWriteFailure, CountsByWhatTheBrokerHadWritten) {
  const std::string cut = kStalled + "; the stream was " + std::string(net::nethost::kCutBeforeEnd);
  struct Case {
    IoError e;
    std::optional<SendResult> result;
  } cases[] = {
      {{IoKind::Other, 0, net::nethost::no_such_stream(9)}, std::nullopt},
      {{IoKind::Other, 0, "stream 9 " + std::string(net::nethost::kLeaseCanceled) + " (subscriber poisoned)"},
       std::nullopt},
      {{IoKind::Other, 0, cut}, SendResult::Cut},
      // Past the last byte: the peer may hold it whole.
      {{IoKind::Other, 0, kStalled}, SendResult::Unconfirmed},
      {{IoKind::Other, 0, "connection lost"}, SendResult::Unconfirmed},
      {{IoKind::TimedOut, 0, "read deadline elapsed"}, SendResult::Unconfirmed},
      {{IoKind::BrokenPipe, 32, "Broken pipe (os error 32)"}, SendResult::LinkLost},
      {{IoKind::UnexpectedEof, 0, "failed to fill whole buffer"}, SendResult::LinkLost},
  };
  for (const auto& c : cases) EXPECT_EQ(write_failure_result(c.e), c.result) << c.e.text;
}

// How the stand-in answers the write, and then the wait.
enum class Write : std::uint8_t { Refused, HangUp, WentOutThenHangUp, Written };
enum class Wait : std::uint8_t { Reply, Ended, HangUp, Refused, Silent };

struct StandIn {
  Write write = Write::Written;
  std::string refusal;
  Wait wait = Wait::Reply;
  std::string wrote;
  // An older broker says nothing of telling `whole`, and tells progress without it.
  bool tells_whole = true;
  // Asked about the stream past the budget: how long its connection has brought nothing
  // (none: not told), whether it is gone, and at which ask the reply comes (0: never).
  std::optional<std::uint64_t> quiet_ms;
  bool gone_when_asked = false;
  int reply_at_ask = 0;
  int asks = 0;

  void serve(client::ipc::LocalListener& listener) {
    auto conn = listener.accept();
    if (!conn || !client::ipc::expect_hello(*conn, wire::Role::Brain)) return;
    for (;;) {
      auto req = client::ipc::read_envelope(*conn);
      if (!req) return;
      if (req->kind == msg::NetStreamOpenReq::kind) {
        (void)client::ipc::write_envelope(
            *conn, wire::envelope_of(msg::NetStreamOpened{9, 5, std::nullopt, true, tells_whole}));
      } else if (req->kind == msg::NetStreamSendReq::kind) {
        if (auto rec = proto::json::from_value<msg::NetStreamSendReq>(req->payload))
          wrote = rec->data_b64.decode().value_or("");
        if (write == Write::HangUp) {
          if (!tells_whole) (void)client::ipc::write_envelope(*conn, wire::envelope_of(msg::NetStreamTaken{9, 1}));
          return;
        }
        if (write == Write::WentOutThenHangUp) {
          (void)client::ipc::write_envelope(*conn, wire::envelope_of(msg::NetStreamTaken{9, 1, true}));
          return;
        }
        if (write == Write::Refused) (void)client::ipc::write_envelope(*conn, msg::error_event(refusal));
      } else if (req->kind == msg::NetStreamOpenerReq::kind) {
        ++asks;
        if (gone_when_asked) {
          (void)client::ipc::write_envelope(*conn, msg::error_event(net::nethost::no_such_stream(9)));
          continue;
        }
        (void)client::ipc::write_envelope(*conn, wire::envelope_of(msg::NetStreamOpenerReply{9, {}, quiet_ms}));
        if (asks == reply_at_ask)
          (void)client::ipc::write_envelope(*conn, msg::net_stream_data_event(9, 0, "{\"outcome\":\"delivered\"}\n"));
      } else if (req->kind == msg::NetStatusReq::kind) {
        (void)client::ipc::write_envelope(*conn, wire::envelope_of(msg::NetStatusReply{}));
      } else if (req->kind == msg::NetStreamSubscribeReq::kind) {
        if (wait == Wait::HangUp) return;
        if (wait == Wait::Refused) (void)client::ipc::write_envelope(*conn, msg::error_event("subscriber busy"));
        if (wait == Wait::Ended) (void)client::ipc::write_envelope(*conn, msg::net_stream_eof_event(9, 0));
        if (wait == Wait::Reply)
          (void)client::ipc::write_envelope(*conn, msg::net_stream_data_event(9, 0, "{\"outcome\":\"delivered\"}\n"));
      }
    }
  }
};

wire::WanMessage hello() {
  wire::WanMessage m;
  m.target = "beta";
  m.from = "me";
  m.body = "hello";
  return m;
}

// hello() sent against `stand_in` on a state home of its own, with a reply budget of
// `budget`: what the send said.
qel::Result<SendAnswer, IoError> send_against(StandIn& stand_in, std::chrono::seconds budget) {
  test::TempHome home("qel-send-home");
  auto listener = client::ipc::bind_local_listener(client::broker_socket_name());
  if (!listener) return std::unexpected(listener.error());
  std::thread broker([&] { stand_in.serve(*listener); });
  auto b = client::BrokerClient::cold_start_pump(client::broker_socket_name(), platform::clock::now_ms(), budget, true);
  auto a = b ? send_message_remote(*b, {5, std::string(64, 'e')}, hello())
             : qel::Result<SendAnswer, IoError>(std::unexpected(b.error()));
  if (b) b->shutdown();
  listener->shutdown();
  broker.join();
  return a;
}

TEST(SendMessageRemote, SaysWhatTheWriteAndTheWaitLeft) {
  const std::string cut = kStalled + "; the stream was " + std::string(net::nethost::kCutBeforeEnd);
  struct Case {
    std::string name;
    Write write;
    std::string refusal;
    Wait wait;
    std::optional<SendResult> result;  // none: a failure, nothing went
    std::string detail;
    bool tells_whole = true;
  } cases[] = {
      {"refused before writing", Write::Refused, net::nethost::no_such_stream(9), Wait::Reply, std::nullopt, ""},
      {"cut before its end", Write::Refused, cut, Wait::Reply, SendResult::Cut, cut},
      {"failed past its end", Write::Refused, kStalled, Wait::Reply, SendResult::Unconfirmed, kStalled},
      // The broker went before all of it went out, taking its connections with it.
      {"the link broke under the write", Write::HangUp, "", Wait::Reply, SendResult::Cut, ""},
      {"all went out, then the link broke", Write::WentOutThenHangUp, "", Wait::Reply, SendResult::LinkLost, ""},
      // An older broker tells no `whole`: all may have gone out before it went.
      {"an older broker went under the write", Write::HangUp, "", Wait::Reply, SendResult::LinkLost, "", false},
      {"an older broker wrote it, then went", Write::Written, "", Wait::HangUp, SendResult::LinkLost, "", false},
      {"written, then the link broke", Write::Written, "", Wait::HangUp, SendResult::LinkLost, ""},
      {"written, then the wait refused", Write::Written, "", Wait::Refused, SendResult::Unconfirmed, "subscriber busy"},
      {"written, ended unanswered", Write::Written, "", Wait::Ended, SendResult::Unconfirmed, ""},
      {"written and answered", Write::Written, "", Wait::Reply, SendResult::Delivered, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn stand_in{c.write, c.refusal, c.wait, {}, c.tells_whole, {}, false, 0, 0};
    auto a = send_against(stand_in, 10s);
    EXPECT_EQ(stand_in.wrote, wire::ndjson::encode_wan_message(hello()));
    if (!c.result) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().text, c.refusal);
      continue;
    }
    ASSERT_TRUE(a) << a.error().text;
    EXPECT_EQ(a->result, *c.result);
    EXPECT_EQ(a->link_lost, c.write == Write::HangUp || c.write == Write::WentOutThenHangUp || c.wait == Wait::HangUp);
    // Only a broker that tells `whole` leaves the write said cut when it goes first.
    if (c.write == Write::HangUp) {
      EXPECT_EQ(a->detail.value_or("").find(net::nethost::kCutBeforeEnd) != std::string::npos, c.tells_whole)
          << a->detail.value_or("");
    }
    if (!c.detail.empty()) {
      EXPECT_EQ(a->detail.value_or(""), c.detail);
    }
  }
}

// A write that ended on its bound once all of it went out leaves the message unconfirmed,
// and says whether its connection had lately heard the peer (then it is neither offline
// nor silent): as its broker tells, not known being not heard; a cut write is not asked.
TEST(SendMessageRemote, AWriteEndedPastItsEndSaysWhetherTheConnectionHeardThePeer) {
  const std::string cut = kStalled + "; the stream was " + std::string(net::nethost::kCutBeforeEnd);
  struct Case {
    std::string name;
    std::string refusal;
    std::optional<std::uint64_t> quiet_ms;
    bool gone;
    SendResult result;
    bool heard;
    int asks;
  } cases[] = {
      {"heard just now", kStalled, 0, false, SendResult::Unconfirmed, true, 1},
      {"heard within the budget", kStalled, 9'000, false, SendResult::Unconfirmed, true, 1},
      {"quiet for the budget", kStalled, 10'000, false, SendResult::Unconfirmed, false, 1},
      {"a broker that does not tell", kStalled, std::nullopt, false, SendResult::Unconfirmed, false, 1},
      {"the stream gone", kStalled, 0, true, SendResult::Unconfirmed, false, 1},
      {"cut before its end", cut, 0, false, SendResult::Cut, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn stand_in{Write::Refused, c.refusal, Wait::Reply, {}, true, c.quiet_ms, c.gone, 0, 0};
    auto a = send_against(stand_in, 10s);
    ASSERT_TRUE(a) << a.error().text;
    EXPECT_EQ(a->result, c.result);
    EXPECT_EQ(a->heard, c.heard);
    EXPECT_EQ(stand_in.asks, c.asks);
  }
}

// Past its budget a send still waits while the connection its answer comes on keeps
// bringing the peer's bytes, up to a bound; a quiet one, or a broker that cannot tell,
// ends it as silence, as does a stream gone.
TEST(SendMessageRemote, WaitsPastItsBudgetOnlyWhileTheConnectionMoves) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> quiet_ms;
    bool gone = false;
    int reply_at_ask = 0;
    SendResult result;
    int asks;
  } cases[] = {
      {"answered behind a moving connection", 0, false, 1, SendResult::Delivered, 1},
      {"answered on a later look", 200, false, 2, SendResult::Delivered, 2},
      {"a connection quiet for the budget", 1000, false, 1, SendResult::TimedOut, 1},
      {"a broker that cannot tell", std::nullopt, false, 1, SendResult::TimedOut, 1},
      {"the stream gone", 0, true, 0, SendResult::Unconfirmed, 1},
      // Each look moves the wait a budget on, up to the cap: one look a budget.
      {"a peer whose connection moves and never answers", 0, false, 0, SendResult::TimedOut, kMovingReplyBudgets},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn stand_in;
    stand_in.wait = Wait::Silent;
    stand_in.quiet_ms = c.quiet_ms;
    stand_in.gone_when_asked = c.gone;
    stand_in.reply_at_ask = c.reply_at_ask;
    auto a = send_against(stand_in, 1s);
    ASSERT_TRUE(a) << a.error().text;
    EXPECT_EQ(a->result, c.result);
    EXPECT_EQ(stand_in.asks, c.asks);
  }
}

}  // namespace
}  // namespace qel::brain::ops
