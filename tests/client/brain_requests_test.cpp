// The typed client operations against a real broker with the session arms.
#include <gtest/gtest.h>

#include "client/brain_requests.hpp"
#include "client/ipc.hpp"
#include "daemon/session_fixture.hpp"

using namespace qel;
using namespace qel::client;
using namespace qel::daemon::testing;

TEST_F(SessionBrokerTest, ClientSpawnsListsAndAdoptsSessions) {
  auto c = client();
  EXPECT_FALSE(c.active_session);
  auto in = send_input(c, "x", 1, std::nullopt, true);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().kind, platform::IoKind::NotFound);
  EXPECT_EQ(in.error().text, "no active session");
  EXPECT_EQ(resize(c, 10, 10).error().text, "no active session");

  auto sp = spawn_session(c, shell("sleep 30", "ep-client"));
  ASSERT_TRUE(sp) << sp.error().text;
  EXPECT_EQ(c.active_session, sp->session_id);

  auto fresh = spawn_fresh(c, shell("sleep 30", "ep-client"));
  ASSERT_TRUE(fresh) << fresh.error().text;
  ASSERT_TRUE(std::holds_alternative<SpawnFreshConflict>(*fresh));
  EXPECT_EQ(std::get<SpawnFreshConflict>(*fresh).session_id, sp->session_id);

  auto other = spawn_fresh(c, shell("sleep 30", "ep-client-2"));
  ASSERT_TRUE(other);
  ASSERT_TRUE(std::holds_alternative<wire::msg::Spawned>(*other));
  EXPECT_EQ(c.active_session, std::get<wire::msg::Spawned>(*other).session_id);

  auto d = client();
  auto ids = adopt_sessions(d);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 2u);
  EXPECT_EQ(d.output_next_by_session.size(), 2u);
}

TEST_F(SessionBrokerTest, ClientFailuresAndFallbacksOfKindsThisBrokerLacks) {
  auto c = client();
  auto err = spawn_session(c, [] {
    auto r = shell("true");
    r.program = "/nonexistent/qel-nothing";
    return r;
  }());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, platform::IoKind::Other);
  EXPECT_EQ(err.error().text.rfind("spawn failed: ", 0), 0u);

  auto bu = bring_up(c, "engine-room", std::nullopt);
  ASSERT_FALSE(bu);
  EXPECT_EQ(bu.error().text,
            "this node's daemon does not know how to bring the engine room up (unknown command kind bring-up) — it "
            "predates the bring-up verb. Restart the daemon onto the current build: `qel node stop`, then `qel node "
            "start` (an operator stop is lifted only by an explicit start).");
  auto net = net_status(c);
  ASSERT_FALSE(net);
  EXPECT_EQ(net.error().text, "unknown command kind net-status");

  auto img = broker_image(c);
  ASSERT_TRUE(img);
  EXPECT_FALSE(*img);
  auto coord = coordinator_image(c);
  ASSERT_TRUE(coord);
  EXPECT_FALSE(*coord);
  auto ann = announce_coordinator_image(c, "0.69.0", 1);
  ASSERT_TRUE(ann);
  EXPECT_FALSE(*ann);
  // adapter-apply is the sessions' own now: a staging tree that does not exist swaps nothing in.
  auto apply = adapter_apply(c, "a", "/s", "/i");
  EXPECT_TRUE(apply) << apply.error().text;

  // The blocking carrier refuses a deadline; nothing goes out, so the next answer is
  // still the next request's.
  auto whole = BrokerClient::connect(pipe_, 0);
  ASSERT_TRUE(whole);
  auto within = broker_image_within(*whole, std::chrono::steady_clock::now() + 1s);
  ASSERT_FALSE(within);
  EXPECT_EQ(within.error().kind, platform::IoKind::Unsupported);
  // And without one it reads inline.
  auto listed = list_sessions(*whole);
  ASSERT_TRUE(listed) << listed.error().text;
}

TEST_F(SessionBrokerTest, ClientAttachAndWatchTrackers) {
  auto c = client();
  auto sp = spawn_session(c, shell("printf 'x\\n'; sleep 30"));
  ASSERT_TRUE(sp);

  auto v = client();
  ASSERT_TRUE(attach(v, sp->session_id, 5, AttachIntent::Viewer, 0, std::string("w"), std::nullopt, false));
  EXPECT_EQ(v.active_session, sp->session_id);
  EXPECT_EQ(v.output_next, 5u);
  EXPECT_FALSE(v.output_first_pending);

  auto w = client();
  ASSERT_TRUE(watch_live(w, sp->session_id, std::string("live")));
  EXPECT_EQ(w.output_next_by_session.at(sp->session_id), 0u);
  bool subscribed = false;
  for (int i = 0; i < 3 && !subscribed; ++i) {  // the size event may come first
    auto r = w.await_reply(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(r);
    subscribed = std::holds_alternative<wire::msg::SubscribedReply>(*r);
  }
  EXPECT_TRUE(subscribed);

  auto x = client();
  ASSERT_TRUE(watch_from(x, sp->session_id, 3, std::nullopt));
  EXPECT_EQ(x.output_next_by_session.at(sp->session_id), 3u);
  ASSERT_TRUE(unsubscribe(x, sp->session_id, 0));
}

TEST(BrainReaders, OutcomeTexts) {
  using brain::WanOutcome;
  EXPECT_EQ(brain::read_wan_outcome("delivered"), WanOutcome::Delivered);
  EXPECT_EQ(brain::read_wan_outcome("no_perch"), WanOutcome::NoPerch);
  EXPECT_EQ(brain::read_wan_outcome("Delivered"), WanOutcome::Unknown);
  EXPECT_EQ(brain::read_wan_outcome("blocked"), WanOutcome::Unknown);
  auto k = brain::read_knock_outcome("blocked");
  EXPECT_EQ(k.kind, brain::KnockOutcome::Kind::Other);
  EXPECT_EQ(k.text, "blocked");
  EXPECT_EQ(brain::read_knock_outcome("rate_limited").kind, brain::KnockOutcome::Kind::RateLimited);
  EXPECT_EQ(brain::read_knock_outcome("").kind, brain::KnockOutcome::Kind::Other);
  EXPECT_EQ(brain::read_answer_outcome("ignored"), brain::AnswerOutcome::Ignored);
  EXPECT_EQ(brain::read_answer_outcome("x"), brain::AnswerOutcome::Other);
  EXPECT_EQ(brain::ms_until(std::chrono::steady_clock::now() - 1s), 0u);
  EXPECT_GT(brain::ms_until(std::chrono::steady_clock::now() + 10s), 9000u);
}
