// The brain's road of a remote attach against a broker of the test's own: an output
// gap under a controlling relay is resumed from the sequence it expected (the relay's
// own check, whatever the connection's error texts say), the subscription that answers
// the resume is no new lease, and the session's exit ends the stream.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brain/attach/attach_relay.hpp"
#include "client/brain_client.hpp"
#include "client/ipc.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/msg_net.hpp"
#include "wire/local/msg_session.hpp"
#include "wire/mesh/attach_lines.hpp"

namespace {

using namespace qel;
namespace msg = wire::msg;

constexpr std::uint64_t kStream = 9;
constexpr std::uint64_t kSession = 7;
constexpr std::uint64_t kGen = 4321;

// Every read of the test's broker is bounded: a relay that stops talking fails the test.
void bound_reads(const platform::LocalStream& s) {
  timeval tv{30, 0};
  (void)::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The next request of `kind` on `s`, the others before it skipped.
std::optional<wire::Envelope> next_of(const platform::LocalStream& s, std::string_view kind) {
  for (;;) {
    auto env = client::ipc::read_envelope(s);
    if (!env) return std::nullopt;
    if (env->kind == kind) return std::move(*env);
  }
}

TEST(BrainAttachRelay, AControllersOutputGapIsResumedFromWhereItWasAndTheExitEndsTheStream) {
  qel::test::TempHome home{"qel-relay-home"};
  qel::test::TempDir run{"qel-relay"};
  home.env().set("XDG_RUNTIME_DIR", run.path().string());
  platform::ignore_sigpipe();
  auto listener = client::ipc::bind_local_listener("qel-relay.sock");
  ASSERT_TRUE(listener);
  auto conn = client::BrokerClient::connect("qel-relay.sock", 0);
  ASSERT_TRUE(conn);
  auto srv = listener->accept();
  ASSERT_TRUE(srv);
  bound_reads(*srv);
  ASSERT_TRUE(client::ipc::expect_hello(*srv, wire::Role::Brain));

  msg::attach::Request req;
  req.session_id = kSession;
  req.from_seq = 1;
  req.intent = msg::AttachIntent::Control;
  req.gen = kGen;
  brain::attach::AttachCall call{*conn, "qel-relay.sock", kStream, "beta", "", 0, true, kSession, msg::AttachRecord{req}};
  std::promise<std::string> ended;
  auto end = ended.get_future();
  std::thread relay([&] {
    auto r = brain::attach::serve_attach(call);
    ended.set_value(r ? r->debug() : "failed: " + r.error().text);
  });
  // Whatever fails below, the relay's connection ends and so does the relay.
  struct Join {
    platform::LocalStream& s;
    std::thread& t;
    ~Join() {
      s.shutdown_both();
      t.join();
    }
  } join{*srv, relay};

  ASSERT_TRUE(next_of(*srv, msg::NetStreamSubscribeReq::kind));
  auto accepted = std::async(std::launch::async, [&] { return listener->accept(); });
  if (accepted.wait_for(std::chrono::seconds(30)) != std::future_status::ready) listener->shutdown();
  auto sender = accepted.get();
  ASSERT_TRUE(sender) << "the relay opened no send connection";
  bound_reads(*sender);
  ASSERT_TRUE(client::ipc::expect_hello(*sender, wire::Role::Brain));

  auto subscribed_from = [&]() -> std::optional<msg::SubscribeReq> {
    auto env = next_of(*srv, msg::SubscribeReq::kind);
    if (!env) return std::nullopt;
    auto s = wire::read_msg<msg::SubscribeReq>(env->payload);
    if (!s) return std::nullopt;
    return *s;
  };
  auto output = [](std::uint64_t seq) {
    return wire::envelope_of(msg::OutputEvent{kSession, seq, wire::B64::of("o" + std::to_string(seq)), false});
  };
  auto first = subscribed_from();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->from_seq, 1u);
  EXPECT_EQ(first->intent, msg::AttachIntent::Control);

  // The session answers, then skips sequences 2 and 3.
  const auto held = msg::subscribed_reply(kSession, msg::SubscribeOutcome::controller(), "held");
  for (const auto& env : {held, output(1), output(4)}) ASSERT_TRUE(client::ipc::write_envelope(*srv, env));
  auto resumed = subscribed_from();
  ASSERT_TRUE(resumed) << "the gap was not resumed";
  EXPECT_EQ(resumed->from_seq, 2u);
  EXPECT_EQ(resumed->intent, msg::AttachIntent::Control);
  EXPECT_EQ(resumed->gen, kGen);

  for (const auto& env : {held, output(2), wire::envelope_of(msg::ExitEvent{kSession, 0})})
    ASSERT_TRUE(client::ipc::write_envelope(*srv, env));
  std::string sent;
  for (bool finished = false; !finished;) {
    auto env = next_of(*sender, msg::NetStreamSendReq::kind);
    ASSERT_TRUE(env) << "the stream was not finished; sent so far: " << sent;
    auto s = wire::read_msg<msg::NetStreamSendReq>(env->payload);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->stream_id, kStream);
    auto data = s->data_b64.decode();
    ASSERT_TRUE(data);
    sent += *data;
    finished = s->finish;
  }
  ASSERT_EQ(end.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(end.get(), "Exited(Some(0))");

  wire::ndjson::AttachRecordDecoder lines;
  std::vector<std::uint64_t> outputs;
  int notices = 0;
  bool exited = false;
  for (const auto& r : lines.decode(sent)) {
    if (auto* o = std::get_if<msg::attach::Output>(&r.v)) outputs.push_back(o->seq);
    if (std::holds_alternative<msg::attach::Notice>(r.v)) ++notices;
    if (auto* x = std::get_if<msg::attach::Exit>(&r.v)) exited = x->code == 0;
  }
  EXPECT_EQ(outputs, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(notices, 1) << "the resume's answer was taken for a new lease";
  EXPECT_TRUE(exited);
}

}  // namespace
