// The relay core's rules against a port of the test's own: for an output sequence that
// jumps, a controlling relay subscribes again from where it was, once per place, and the
// subscription that answers the resume is not taken for a new lease, while a viewer
// ends; typing that comes before the session answers waits for control, within a bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/rattach/relay_core.hpp"
#include "support/temp_home.hpp"
#include "wire/mesh/attach_lines.hpp"

namespace {

using namespace qel;
namespace msg = wire::msg;
using client::rattach::BrokerAsk;
using client::rattach::RelayCore;
using client::rattach::RelayError;
using client::rattach::Step;

constexpr std::uint64_t kSession = 7;
constexpr std::uint64_t kGen = 1234;

// Stands in for the relay's port and records what the core does. Sends and asks succeed here, so
// an error that a test sees comes from the core itself.
struct Port final : client::rattach::RelayPort {
  std::string sent;
  bool finished = false;
  std::vector<msg::SubscribeReq> subscribes;
  std::vector<msg::InputReq> inputs;
  int resumes = 0;

  qel::Result<void, RelayError> send(std::string_view bytes, bool finish) override {
    sent.append(bytes);
    finished = finished || finish;
    return {};
  }
  qel::Result<void, RelayError> ask(BrokerAsk req) override {
    // The request is kept only if it is a subscription or typed input; another kind of ask is
    // answered with success and leaves no trace.
    if (auto* s = std::get_if<msg::SubscribeReq>(&req)) subscribes.push_back(*s);
    if (auto* i = std::get_if<msg::InputReq>(&req)) inputs.push_back(*i);
    return {};
  }
  void resuming() override { ++resumes; }

  // Decodes the whole of what was sent with a fresh decoder on each call, so a record split over
  // two sends is still read in one piece, and a second call gives the full list again.
  std::vector<msg::AttachRecord> records() const {
    wire::ndjson::AttachRecordDecoder d;
    return d.decode(sent);
  }
};

// An output of the session, or the broker's answer to a subscription.
struct Ev {
  enum class Kind : std::uint8_t { Output, Reply } kind = Kind::Output;
  std::uint64_t seq = 0;
  bool sync = false;
};
Ev out(std::uint64_t seq, bool sync = false) { return {Ev::Kind::Output, seq, sync}; }
const Ev kReply{Ev::Kind::Reply};

struct Case {
  const char* name;
  msg::AttachIntent intent;
  std::vector<Ev> events;
  std::vector<std::uint64_t> forwarded;  // output sequences that reached the peer
  // Where each subscription after the first began, in order. An empty list means the relay never
  // resumed.
  std::vector<std::uint64_t> resumed_from;
  std::optional<std::string> failure;
};

TEST(RelayCore, AnOutputGapIsResumedOncePerPlaceByAControllerAndEndsAViewer) {
  qel::test::TempHome home;
  // In the first case 3 is expected after 1 and 2, so 5 is a jump: it is not forwarded and the
  // core subscribes from 3. After the reply 3, 4 and 5 arrive, so 5 reaches the peer once. In the
  // second case 4 arrives while 2 is expected, the core subscribes from 2, and 4 comes again. No
  // progress was made from 2, so the relay ends instead of asking for ever.
  const std::vector<Case> cases = {
      {"a controller resumes a jump from the sequence it expected",
       msg::AttachIntent::Control,
       {out(1), out(2), out(5), kReply, out(3), out(4), out(5)},
       {1, 2, 3, 4, 5},
       {3},
       std::nullopt},
      {"a second jump at the same place ends the controller",
       msg::AttachIntent::Control,
       {out(1), out(4), kReply, out(4)},
       {1},
       {2},
       "output gap again at seq 2 right after a resume"},
      {"a jump at a new place is resumed again",
       msg::AttachIntent::Control,
       {out(1), out(3), kReply, out(2), out(5), kReply, out(3)},
       {1, 2, 3},
       {2, 3},
       std::nullopt},
      {"a viewer ends on a jump",
       msg::AttachIntent::Viewer,
       {out(1), out(3)},
       {1},
       {},
       "output gap: got seq 3 want 2"},
      {"a repaint may jump and an older sequence is dropped",
       msg::AttachIntent::Control,
       {out(1), out(9, true), out(10), out(4)},
       {1, 9, 10},
       {},
       std::nullopt},
      {"a repaint at a sequence passed on already reaches the peer, and the sequence goes on from there",
       msg::AttachIntent::Control,
       {out(1), out(2), out(2, true), out(1, true), out(3), out(2)},
       {1, 2, 2, 1, 3},
       {},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Port port;
    RelayCore core(port, {"beta", "", kSession});
    msg::attach::Request req;
    req.intent = c.intent;
    // The core expects sequence 1 first, so the opening out(1) of each case is no gap.
    req.from_seq = 1;
    req.gen = kGen;
    // A step is empty while the relay goes on, and holds a result once it has ended.
    ASSERT_FALSE(core.begin(req));
    ASSERT_EQ(port.subscribes.size(), 1u);
    const auto held = c.intent == msg::AttachIntent::Viewer ? msg::SubscribeOutcome::viewer()
                                                            : msg::SubscribeOutcome::controller();
    // Answers the subscription made by begin, before any output. For a controller this is the
    // answer that yields the one notice counted below.
    ASSERT_FALSE(core.broker(msg::SubscribedReply{kSession, held, "held"}));

    Step ended;
    for (const auto& e : c.events) {
      // The reply can be fixed as a controller's, since only the control cases contain one.
      if (e.kind == Ev::Kind::Reply)
        ended = core.broker(msg::SubscribedReply{kSession, msg::SubscribeOutcome::controller(), "held"});
      else
        ended = core.broker(msg::OutputEvent{kSession, e.seq, wire::B64::of("o" + std::to_string(e.seq)), e.sync});
      // Stops at the first step that holds a result, so that the ending is what the checks below
      // see and not a later step.
      if (ended) break;
    }

    std::vector<std::uint64_t> forwarded;
    int notices = 0;
    for (const auto& r : port.records()) {
      if (auto* o = std::get_if<msg::attach::Output>(&r.v)) {
        forwarded.push_back(o->seq);
        EXPECT_EQ(o->data_b64, wire::B64::of("o" + std::to_string(o->seq)));
      }
      if (std::holds_alternative<msg::attach::Notice>(r.v)) ++notices;
    }
    EXPECT_EQ(forwarded, c.forwarded);
    // A viewer's subscription carries no notice; a resume's answer is no new lease.
    EXPECT_EQ(notices, c.intent == msg::AttachIntent::Viewer ? 0 : 1);

    std::vector<std::uint64_t> resumed_from;
    // Starts at 1 because entry 0 is the subscription made by begin, not a resume.
    for (std::size_t i = 1; i < port.subscribes.size(); ++i) {
      const auto& s = port.subscribes[i];
      // A resume keeps the intent, generation and session of the first request; only the starting
      // sequence differs.
      EXPECT_EQ(s.intent, msg::AttachIntent::Control);
      EXPECT_EQ(s.gen, kGen);
      EXPECT_EQ(s.session_id, kSession);
      resumed_from.push_back(s.from_seq);
    }
    EXPECT_EQ(resumed_from, c.resumed_from);
    // The port is told of each resume once, including the one that is followed by the relay's end.
    EXPECT_EQ(port.resumes, static_cast<int>(c.resumed_from.size()));

    if (c.failure) {
      ASSERT_TRUE(ended);
      // The step must hold an error; an ending without one would also pass the check before this.
      ASSERT_FALSE(*ended);
      EXPECT_EQ(ended->error().text, *c.failure);
    } else {
      EXPECT_FALSE(ended);
    }
  }
}

// One input record encoded as the peer would send it. Results can be joined to put several records
// in a single read.
std::string typed(std::string_view bytes, std::uint64_t op) {
  return wire::ndjson::encode_attach_record({msg::attach::Input{wire::B64::of(bytes), op}});
}

TEST(RelayCore, TypingBeforeTheSessionAnswersWaitsForControlWithinABound) {
  qel::test::TempHome home;
  struct InputCase {
    const char* name;
    msg::SubscribeOutcome answer;
    std::vector<std::pair<std::string, std::uint64_t>> sent;  // bytes and operation, in order
    // Whether each input asked the broker for an acknowledgement, in the same order as sent.
    std::vector<bool> acked;
  };
  const std::vector<InputCase> cases = {
      {"control holds: what was held goes first, acknowledged, then live typing",
       msg::SubscribeOutcome::took_control(),
       {{"ab", 1}, {"c", 2}, {"d", 3}},
       {true, true, false}},
      {"only viewing: what was held is dropped and typing goes nowhere", msg::SubscribeOutcome::viewer(), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Port port;
    RelayCore core(port, {"beta", "", kSession});
    msg::attach::Request req;
    req.gen = kGen;
    ASSERT_FALSE(core.begin(req));
    // Two records arrive in one call. They must stay two inputs with their own operation numbers,
    // not be merged into "abc".
    ASSERT_FALSE(core.peer_data(typed("ab", 1) + typed("c", 2)));
    EXPECT_TRUE(port.inputs.empty()) << "typing went before the session answered";
    // This answer decides what becomes of the held typing: with control it is sent on at once,
    // before the live "d" below; for a viewer it is dropped.
    ASSERT_FALSE(core.broker(msg::SubscribedReply{kSession, c.answer, std::nullopt}));
    ASSERT_FALSE(core.peer_data(typed("d", 3)));
    std::vector<std::pair<std::string, std::uint64_t>> sent;
    std::vector<bool> acked;
    for (const auto& in : port.inputs) {
      EXPECT_EQ(in.session_id, kSession);
      EXPECT_EQ(in.minter, msg::Minter::Rc);
      // The fallbacks "?" and 0 match no expected pair, so data that can't be decoded or a missing
      // operation number shows up as a mismatch.
      sent.emplace_back(in.data_b64.decode().value_or("?"), in.op_id.value_or(0));
      acked.push_back(in.ack);
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(acked, c.acked);
  }

  // More held than any terminal types ends the relay.
  Port port;
  RelayCore core(port, {"beta", "", kSession});
  ASSERT_FALSE(core.begin(msg::attach::Request{}));
  // The bound is inclusive: exactly kQueuedInputMax bytes are held. It counts decoded bytes, since
  // the base64 text of this record is already longer than that.
  ASSERT_FALSE(core.peer_data(typed(std::string(RelayCore::kQueuedInputMax, 'x'), 1)));
  // A single byte more goes over, which shows that the bound is on the sum of what is held and not
  // on each record.
  auto over = core.peer_data(typed("y", 2));
  ASSERT_TRUE(over);
  ASSERT_FALSE(*over);
  EXPECT_EQ(over->error().text, "attach input held before the session answered is over 1048576 bytes");
  // Going over the bound does not flush what was held: no input reaches the broker.
  EXPECT_TRUE(port.inputs.empty());
}

}  // namespace
