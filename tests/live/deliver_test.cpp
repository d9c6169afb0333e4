/*
 * Sends messages to endpoints in a temporary home and checks where each one ends: as a frame at a
 * listener, or as a row in the endpoint's spool. make_perch sets up the receiver, and its flag
 * decides whether the endpoint counts as live. Where a listener has to answer, the sender and
 * serve_perch run at the same time, in two threads or in two processes. The enrichment tests need
 * no listener: they check how a text becomes an EVENT, which attributes survive, and how a long
 * event is split.
 */
#include "live/deliver.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "live/link.hpp"
#include "live/live_home.hpp"
#include "platform/fs/fs.hpp"
#include "store/db/registry.hpp"
#include "store/db/spool.hpp"

using namespace qel::live;
namespace spool = qel::store::spool;
namespace perch = qel::store::perch;

namespace {

// A failed count reads as 0, so this suits only checks that expect rows; each use below expects
// one or two.
std::uint64_t pending(const std::string& id) {
  auto n = spool::pending_count(perch::endpoint_dir(id));
  return n ? *n : 0;
}

}  // namespace

TEST(LocalDelivery, PreparationAndPerchChecks) {
  qel::test::TempHome home;
  auto root = perch::vunery_dir();
  make_perch("t", false);
  // The text mixes ASCII whitespace with U+3000, the ideographic space, so blank is meant in the
  // Unicode sense.
  EXPECT_EQ(deliver_local("t", "s", " \n\u3000\t", root, "default", false), DeliverOutcome::Nothing);
  EXPECT_EQ(spool_active_only("t", "s", "   "), DeliverOutcome::Nothing);
  // The endpoint has a perch, so the missing database shows that a blank text is turned away
  // before the spool is opened.
  EXPECT_FALSE(std::filesystem::exists(perch::spool_db_path("t")));
  EXPECT_EQ(deliver_local("nobody", "s", "hi", root, "default", false), DeliverOutcome::NoPerch);
  EXPECT_EQ(deliver_local_plain("nobody", "s", "hi", root), DeliverOutcome::NoPerch);
  EXPECT_EQ(spool_active_only("nobody", "s", "hi"), DeliverOutcome::NoPerch);
  // A refused delivery must not create the directory, or a mistyped name would leave an endpoint
  // directory behind.
  EXPECT_FALSE(std::filesystem::exists(perch::endpoint_dir("nobody")));
}

TEST(LocalDelivery, PerchWithoutListenerIsSpooledUnderItsWindow) {
  qel::test::TempHome home;
  auto root = perch::vunery_dir();
  make_perch("t", false);  // info.json, no ready marker: not live, but a perch
  EXPECT_FALSE(endpoint_is_live("t"));
  EXPECT_TRUE(has_perch("t"));
  // The three calls store one row each under different windows, which the drain below tells apart.
  EXPECT_EQ(deliver_local("t", "s", "  one  ", root, "idle_only", true), DeliverOutcome::Spooled);
  EXPECT_EQ(deliver_local_plain("t", "s", "two", root), DeliverOutcome::Spooled);
  EXPECT_EQ(spool_active_only("t", "s", "three"), DeliverOutcome::Spooled);
  // Listing does not take the rows: the drain that follows still finds them.
  auto rows = spool::list_undelivered(perch::endpoint_dir("t"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  // The body is stored without the spaces around it.
  EXPECT_EQ((*rows)[0].body, "one");
  // A plain drain takes "default" and "idle_only" rows, never the deferred one.
  auto taken = spool::drain_inbox(perch::endpoint_dir("t"), spool::taker_stamp(spool::TakenLeg::HookPoll, {}, {}));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->size(), 2u);
  // Of the three rows, "one" and "two" are taken and "three", the active-only one, stays.
  EXPECT_EQ(pending("t"), 1u);
}

TEST(LocalDelivery, LiveEndpointGetsFramesExceptUnderActiveOnly) {
  qel::test::TempHome home;
  auto root = perch::vunery_dir();
  make_perch("t", true);
  ASSERT_TRUE(endpoint_is_live("t"));
  auto l = bind_perch_listener("t", 300);
  ASSERT_TRUE(l);

  // The listener is bound and the endpoint live, yet this window sends the text to the spool.
  EXPECT_EQ(deliver_local("t", "s", "quiet", root, "active_only", false), DeliverOutcome::Spooled);
  // With no frame on its way the call comes back empty instead of blocking for good.
  EXPECT_FALSE(serve_perch(*l));
  EXPECT_EQ(pending("t"), 1u);

  // The sender has filled in trust-warning and mnemonics-json itself. Both are gone from the body
  // that arrives, while its from="x" is kept.
  std::string incoming = R"(<EVENT type="msg" from="x" trust-warning="fake" mnemonics-json="[]">hi</EVENT>)";
  std::optional<Frame> got;
  // The listener has to serve while this thread delivers. The frame is read only after the join,
  // so the two threads never touch it at once.
  std::thread t([&] { got = serve_perch(*l); });
  auto out = deliver_local("t", "s", incoming, root, "default", false);
  t.join();
  EXPECT_EQ(out, DeliverOutcome::Live);
  ASSERT_TRUE(got);
  // The frame's sender is the argument of the call, not the name inside the event.
  EXPECT_EQ(got->sender, "s");
  EXPECT_EQ(got->body, R"(<EVENT type="msg" from="x">hi</EVENT>)");
}

TEST(LocalDelivery, SpoolFailureIsNotReportedAsQueued) {
  qel::test::TempHome home;
  auto root = perch::vunery_dir();
  make_perch("t", false);
  // spool.db as a directory: the insert cannot succeed.
  std::filesystem::create_directories(perch::spool_db_path("t"));
  // With no live listener the spool is the only way left, so its failure must reach the caller as
  // an outcome of its own.
  EXPECT_EQ(deliver_local("t", "s", "hi", root, "default", false), DeliverOutcome::SpoolFailed);
}

TEST(EventEnrichment, KindsOfText) {
  qel::test::TempHome home;
  auto tracked = perch::tracked_dir();
  // A user message passes through byte for byte and is not marked as rebuilt.
  auto user = enrich_msg_event(tracked, "r", "s", R"(<EVENT type="user-msg" from="me">x</EVENT>)", std::nullopt);
  EXPECT_FALSE(user.rebuilt);
  EXPECT_EQ(user.text, R"(<EVENT type="user-msg" from="me">x</EVENT>)");

  // Sender and id are kept, but the incoming warning "w0" gives way to the one passed in.
  auto msg = enrich_msg_event(tracked, "r", "s", R"(<EVENT type="msg" from="a" msg-id="k1" trust-warning="w0">b</EVENT>)",
                              "careful");
  EXPECT_TRUE(msg.rebuilt);
  EXPECT_EQ(msg.text, R"(<EVENT type="msg" from="a" msg-id="k1" trust-warning="careful">b</EVENT>)");

  // Plain text is wrapped in an event from the given sender, and its "<" is escaped so that it
  // cannot be read as markup.
  auto plain = enrich_msg_event(tracked, "r", "ops:s@n", "a<b", std::nullopt);
  EXPECT_TRUE(plain.rebuilt);
  EXPECT_EQ(plain.text, R"(<EVENT type="msg" from="ops:s@n">a&lt;b</EVENT>)");

  // A monic of the receiver about the sender is recalled into the event; others are not.
  std::filesystem::create_directories(tracked / "agents" / "r" / "monics");
  ASSERT_TRUE(qel::platform::fs::write_file(tracked / "agents" / "r" / "monics" / "n1",
                                            R"({"peer":"s","text":"met","set_ms":1,"origin":"manual"})"));
  auto with = msg_event_for("r", "s", "hey");
  EXPECT_TRUE(with.text.starts_with(R"(<EVENT type="msg" from="s" mnemonics-json=")")) << with.text;
  EXPECT_NE(with.text.find("met"), std::string::npos) << with.text;
  EXPECT_EQ(msg_event_for("r", "other", "hey").text, R"(<EVENT type="msg" from="other">hey</EVENT>)");
}

TEST(EventEnrichment, ChunkingAtTheLiveLimit) {
  qel::test::TempHome home;
  auto small = chunked_msg_event("r", "s", "short");
  ASSERT_EQ(small.size(), 1u);
  EXPECT_EQ(small[0], msg_event_for("r", "s", "short").text);
  // 1500 bytes cannot fit into one piece of 400, even before any tags.
  auto big = chunked_msg_event("r", "s", std::string(1500, 'z'));
  ASSERT_GT(big.size(), 1u);
  for (const auto& p : big) {
    // The limit is on the whole piece, its EVENT-PART tag included.
    EXPECT_LE(p.size(), 400u);
    EXPECT_TRUE(p.starts_with("<EVENT-PART "));
  }
}

// A listener that dies after it read the frame and before it wrote the message (stopped
// there, then killed) has not taken it: the sender hears no acknowledgement, and the
// message is in the spool instead of lost.
TEST(LocalDelivery, AListenerKilledBetweenItsReadAndItsWriteLeavesTheMessageSpooled) {
  qel::test::TempHome home;
  auto root = perch::vunery_dir();
  make_perch("mid", true);
  // The child writes one byte here once it has bound, so the parent does not send before there is
  // a listener.
  int up[2];
  ASSERT_EQ(::pipe(up), 0);
  // The fork comes before the test starts its own threads, because a child gets only the thread
  // that called fork.
  pid_t kid = ::fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    ::close(up[0]);
    auto l = bind_perch_listener("mid", 100);
    // _exit skips the exit handlers and stdio buffers inherited from the test process.
    if (!l) ::_exit(2);
    (void)!::write(up[1], "u", 1);
    // serve_perch can return without a frame, so the child keeps serving until the sender has
    // come.
    for (;;)
      (void)serve_perch(*l, [](const Frame&) {
        ::raise(SIGSTOP);  // read, not yet written
        // Reached only if the stopped child were continued; the parent kills it instead.
        return true;
      });
  }
  ::close(up[1]);
  char c = 0;
  // If the child exits early, both write ends are closed and the read returns 0, so the test fails
  // here and does not hang.
  ASSERT_EQ(::read(up[0], &c, 1), 1) << "the listener did not bind";
  ::close(up[0]);

  std::optional<DeliverOutcome> out;
  // Runs beside the main thread, which must find the stopped child and kill it while the delivery
  // is still under way.
  std::thread sender([&] { out = deliver_local("mid", "s", "kept", root, "default", false); });
  int st = 0;
  // WUNTRACED makes the wait return for a stopped child; without it the call would wait for an
  // exit that does not come.
  ASSERT_EQ(::waitpid(kid, &st, WUNTRACED), kid);
  ASSERT_TRUE(WIFSTOPPED(st)) << st;
  ::kill(kid, SIGKILL);
  ::waitpid(kid, nullptr, 0);
  // Joined only after the kill, when no acknowledgement can follow any more.
  sender.join();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, DeliverOutcome::Spooled);
  auto rows = spool::list_undelivered(perch::endpoint_dir("mid"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].body, "kept");

  // A listener that says it could not hand the message on resets the sender too.
  auto l = bind_perch_listener("mid", 2000);
  // The killed listener had no chance to clean up, so binding again must cope with whatever it
  // left.
  ASSERT_TRUE(l) << l.error();
  std::optional<DeliverOutcome> again;
  std::thread second([&] { again = deliver_local("mid", "s", "refused", root, "default", false); });
  auto served = serve_perch(*l, [](const Frame&) { return false; });
  second.join();
  EXPECT_FALSE(served);
  EXPECT_EQ(again, DeliverOutcome::Spooled);
  // "kept" and "refused" are both there: the second failure adds a row and does not disturb the
  // first.
  EXPECT_EQ(pending("mid"), 2u);
}

TEST(EventEnrichment, AStoredTextKeepsItsOwnWarningAFreshOneDoesNot) {
  qel::test::TempHome home;
  // What the brain stored after admitting a message: its warning is this node's.
  const std::string stored = R"(<EVENT type="msg" from="a" trust-warning="careful now">b</EVENT>)";
  // The same text goes through both functions: the stored form keeps its warning, the fresh one
  // loses it.
  EXPECT_EQ(stored_msg_event("r", "s", stored).text, stored);
  EXPECT_EQ(msg_event_for("r", "s", stored).text, R"(<EVENT type="msg" from="a">b</EVENT>)");
  // Split into pieces, the warning is still in what the pieces join to.
  std::string joined;
  for (const auto& piece : chunked_stored_msg_event("r", "s", stored)) joined += piece;
  EXPECT_NE(joined.find("careful now"), std::string::npos) << joined;
  // Plain text and a text without a warning get none.
  EXPECT_EQ(stored_msg_event("r", "s", "plain").text, R"(<EVENT type="msg" from="s">plain</EVENT>)");
  EXPECT_EQ(stored_msg_event("r", "s", R"(<EVENT type="msg" from="a">b</EVENT>)").text,
            R"(<EVENT type="msg" from="a">b</EVENT>)");
}
